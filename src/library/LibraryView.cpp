/*
 * Composes the library window: a notice area above a splitter with the sidebar, content and detail
 * columns, the detail having an inspector beside it. Signals of the model and the app state lead
 * to refresh functions, which work out from the current state what each place should show and hand
 * its slot a key and a function that builds the view. The session viewer's model is made and let
 * go apart from its view, in updateViewerModel(), which has to run before refreshDetail().
 * Construction builds the widgets before it connects signals; destruction cuts the connections and
 * tasks first, then deletes the widgets, and lets the models go last.
 */
#include "library/LibraryView.h"

#include "viewer/SessionViewerViewModel.h"

#include "core/library/LibraryViewModel.h"
#include "library/LibraryActivityPublisher.h"
#include "library/LibraryActivityViews.h"
#include "library/LibraryAppState.h"
#include "library/LibraryContentSlot.h"
#include "library/LibraryNotices.h"
#include "library/LibraryTaskProgress.h"
#include "platform/Clock.h"
#include "platform/FocusedValues.h"
#include "platform/UndoManager.h"
#include "platform/UserDefaults.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QSplitter>
#include <QVBoxLayout>

namespace orvella {

using core::LibraryWorkspacePane;

namespace {
// The ideal widths are only starting sizes for the splitter; the minimum and maximum widths are
// set on the columns and hold while the user drags.
constexpr int kContentMinimumWidth = 280;
constexpr int kContentIdealWidth = 320;
constexpr int kContentMaximumWidth = 360;
constexpr int kDetailMinimumWidth = 420;
// The detail's own minimum plus the inspector: 420 + 250 = 670. A change to one of the three has
// to be carried into the others.
constexpr int kDetailWithInspectorMinimumWidth = 670;
constexpr int kDetailIdealWidth = 900;
constexpr int kInspectorWidth = 250;
constexpr int kSidebarMinimumWidth = 268;
constexpr int kSidebarMaximumWidth = 360;

// Makes an empty column filled with the palette colour of the given role. A plain QWidget fills
// itself with the Window role, so the wanted colour is copied into that role of the widget's own
// palette.
QWidget *column(const QString &name, QPalette::ColorRole background, QWidget *parent)
{
    auto *widget = new QWidget(parent);
    widget->setObjectName(name);
    widget->setAutoFillBackground(true);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, palette.color(background));
    widget->setPalette(palette);
    // An empty column can still hold the keyboard focus.
    widget->setFocusPolicy(Qt::ClickFocus);
    return widget;
}
} // namespace

// The notification center, the defaults and the clock fall back to shared instances when the
// inputs leave them null.
LibraryView::LibraryView(Inputs inputs, LibraryViewFactories factories, QWidget *parent)
    : QMainWindow(parent)
    , m_model(std::move(inputs.model))
    , m_sessionService(std::move(inputs.sessionService))
    , m_audioProvider(std::move(inputs.audioProvider))
    , m_libraryReady(inputs.libraryReady)
    , m_appState(inputs.appState)
    , m_updaterController(inputs.updaterController)
    , m_routeDelivery(std::move(inputs.routeDelivery))
    , m_setRouteDelivery(std::move(inputs.setRouteDelivery))
    , m_notificationCenter(inputs.notificationCenter ? inputs.notificationCenter : &NotificationCenter::defaultCenter())
    , m_dialogs(inputs.dialogs)
    , m_defaults(inputs.defaults ? inputs.defaults : &UserDefaults::standard())
    , m_clock(inputs.clock ? inputs.clock : &Clock::system())
    , m_factories(std::move(factories))
{
    // The model is required: the functions called from here on use it without a check.
    Q_ASSERT(m_model);
    setObjectName(QStringLiteral("library-view"));
    // One undo manager for the whole window; updateViewerModel() passes it to each viewer model it
    // makes.
    m_undoManager = new UndoManager(this);
    // The content of the scene's window, not a window of its own.
    setWindowFlags(Qt::Widget);
    // What the inputs bring wins, and the app state only fills a gap. With neither, the pointer
    // stays null and is passed on to the viewer's model like that.
    if (!m_sessionService && m_appState)
        m_sessionService = m_appState->makeWindowSessionService();
    if (!m_audioProvider && m_appState)
        m_audioProvider = m_appState->audioPlaybackProvider();

    // Made now, so that menus added by the application land in this window's bar.
    menuBar()->setObjectName(QStringLiteral("library-menu-bar"));
    menuBar()->setAccessibleName(QCoreApplication::translate("LibraryView", "Menu Bar", "Accessible name of the library window's menu bar"));
    // Keeps the bar inside the window instead of handing it to the desktop's global menu.
    menuBar()->setNativeMenuBar(false);

    buildWorkspace();
    // Needs buildWorkspace() first, because it adds to the layout of the sidebar column.
    buildSidebar();

    // Records the state found at opening, before signals are connected, so that later values can
    // be compared with it.
    m_lastPane = pane();
    if (m_routeDelivery)
        m_lastRouteRevision = m_routeDelivery().revision;
    if (m_appState && m_appState->hasSpeakerIdentification()) {
        m_lastAttributionRevision = m_appState->speakerAttributionPresentation().routeRevision;
        m_lastPrepareError = m_appState->speakerAttributionPrepareError();
    }
    m_lastErrorMessage = m_model->errorMessage();
    m_lastDiarizationError = m_model->diarizationError();
    m_lastIsDiarizing = m_model->isDiarizing();

    connectModel();
    connectAppState();
    m_sessionDataObserver = m_notificationCenter->addObserver(NotificationNames::sessionDataDidChange(), this,
                                                              [this](const Notification &) { sessionDataDidChange(); });
    // A filter on the application object sees the events of all its objects, not just those of
    // this window.
    qApp->installEventFilter(this);
    connect(qApp, &QApplication::focusChanged, this, &LibraryView::focusChanged);
    publishFocusedValues();

    // Runs once the widgets, the menu bar and the connections are there, since the factory is
    // given the whole window to work with.
    if (m_factories.installCommands)
        m_factories.installCommands(*this);
    // The first filling of the slots: nothing has been put into them so far, and signals report
    // only later changes.
    refreshColumns();
    refreshActivityViews();
}

LibraryView::~LibraryView()
{
    // The published values read the model, which goes before the widgets do.
    FocusedValues::shared().withdrawAll(this);
    qApp->removeEventFilter(this);
    m_notificationCenter->removeObserver(m_sessionDataObserver);
    // What the model and the views report while they go away is no change of the navigation.
    m_syncHeld = true;
    // From here on no model signal reaches a window that is partly taken down, whatever the
    // clean-up below changes in the model.
    m_model->disconnect(this);
    // The window's tasks end with it.
    m_readyTask.cancel();
    m_preloadTask.cancel();
    m_flashTask.cancel();
    m_reloadTask.cancel();
    m_pendingSpeakerReanalysis.reset();
    m_speakerAttributionFocusReturn.reset();
    if (m_model)
        m_model->clearCachedSessionAudio();
    // The views (and sheets, menus and bars) go before the model they read.
    const QList<QWidget *> children = findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    // Left to QObject, the children would be deleted in the base class destructor, when this
    // class's members, the models among them, are already gone. The list holds direct children
    // only, as each of them deletes its own descendants; a deeper search would delete those twice.
    qDeleteAll(children);
    m_root = nullptr;
    // After the widgets, because the viewer's view was given a plain pointer to this model.
    m_viewerModel.reset();
}

// Worked out from the selected sidebar item at each call, so it cannot differ from the model;
// m_lastPane is a separate record of an earlier value.
LibraryWorkspacePane LibraryView::pane() const { return m_model->selectedSidebarItem().pane(); }

// ---- Composition -----------------------------------------------------------------------------------

void LibraryView::buildWorkspace()
{
    m_root = new QWidget(this);
    m_root->setObjectName(QStringLiteral("library-root"));
    auto *stack = new QVBoxLayout(m_root);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    // The factory may be missing, or may return null; in both cases the layout simply starts with
    // the notice slot.
    if (m_factories.saveFailureNotice) {
        if (QWidget *notice = m_factories.saveFailureNotice(*this)) {
            notice->setParent(m_root);
            stack->addWidget(notice);
        }
    }
    m_noticeSlot = new LibraryContentSlot(QStringLiteral("library-notice"), m_root);
    stack->addWidget(m_noticeSlot);

    m_workspace = new QWidget(m_root);
    m_workspace->setObjectName(QStringLiteral("library-workspace"));
    // The width has room for the columns' minimums with the inspector open: 268 + 280 + 670 =
    // 1218, which leaves 32 for the splitter's handles.
    m_workspace->setMinimumSize(1250, 500);
    auto *workspaceLayout = new QVBoxLayout(m_workspace);
    workspaceLayout->setContentsMargins(0, 0, 0, 0);
    m_splitter = new QSplitter(Qt::Horizontal, m_workspace);
    m_splitter->setObjectName(QStringLiteral("library-split"));
    m_splitter->setChildrenCollapsible(true);
    m_splitter->installEventFilter(this);
    workspaceLayout->addWidget(m_splitter);
    // The stretch gives the workspace the height that the notices above it leave over.
    stack->addWidget(m_workspace, 1);

    m_sidebarColumn = column(QStringLiteral("library-sidebar-column"), QPalette::Window, m_splitter);
    m_sidebarColumn->setAccessibleName(QCoreApplication::translate("LibraryView", "Sidebar", "Accessible name of the Library sidebar column"));
    m_sidebarColumn->setMinimumWidth(kSidebarMinimumWidth);
    m_sidebarColumn->setMaximumWidth(kSidebarMaximumWidth);
    // A layout made with a widget as its parent installs itself there; buildSidebar() later
    // reaches it through layout().
    new QVBoxLayout(m_sidebarColumn);
    m_sidebarColumn->layout()->setContentsMargins(0, 0, 0, 0);

    m_contentColumn = column(QStringLiteral("library-content-column"), QPalette::AlternateBase, m_splitter);
    m_contentColumn->setAccessibleName(QCoreApplication::translate("LibraryView", "Content", "Accessible name of the Library list column"));
    m_contentColumn->setMinimumWidth(kContentMinimumWidth);
    m_contentColumn->setMaximumWidth(kContentMaximumWidth);
    auto *contentLayout = new QVBoxLayout(m_contentColumn);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->setSpacing(0);
    m_contentSlot = new LibraryContentSlot(QStringLiteral("library-content"), m_contentColumn);
    contentLayout->addWidget(m_contentSlot, 1);
    // Placed beside the slot and not inside it, so the footer stays when the list is exchanged.
    m_statusFooter = new LibraryStatusFooter(*this, m_contentColumn);
    contentLayout->addWidget(m_statusFooter);

    m_detailColumn = column(QStringLiteral("library-detail-column"), QPalette::Base, m_splitter);
    m_detailColumn->setAccessibleName(QCoreApplication::translate("LibraryView", "Detail", "Accessible name of the Library detail column"));
    m_detailColumn->setMinimumWidth(kDetailMinimumWidth);
    auto *detailLayout = new QHBoxLayout(m_detailColumn);
    detailLayout->setContentsMargins(0, 0, 0, 0);
    detailLayout->setSpacing(0);
    m_detailSlot = new LibraryContentSlot(QStringLiteral("library-detail"), m_detailColumn);
    m_detailSlot->setMinimumWidth(kDetailMinimumWidth);
    detailLayout->addWidget(m_detailSlot, 1);
    // Follows the activities inside the detail. Both a change within the present view and the
    // arrival of another view lead to detailActivitiesDidChange().
    m_detailCollector = new LibraryActivityCollector(m_detailSlot);
    connect(m_detailCollector, &LibraryActivityCollector::changed, this, &LibraryView::detailActivitiesDidChange);
    connect(m_detailSlot, &LibraryContentSlot::viewChanged, this, &LibraryView::detailActivitiesDidChange);
    m_inspectorDivider = new QFrame(m_detailColumn);
    static_cast<QFrame *>(m_inspectorDivider)->setFrameShape(QFrame::VLine);
    static_cast<QFrame *>(m_inspectorDivider)->setFrameShadow(QFrame::Sunken);
    detailLayout->addWidget(m_inspectorDivider);
    m_inspectorSlot = new LibraryContentSlot(QStringLiteral("library-inspector"), m_detailColumn);
    // The inspector belongs to the detail column and not to the splitter, so it has no handle and
    // keeps this width.
    m_inspectorSlot->setFixedWidth(kInspectorWidth);
    m_inspectorSlot->setAutoFillBackground(true);
    detailLayout->addWidget(m_inspectorSlot);

    // The detail's corner ring is made when work first runs while only the detail shows
    // (refreshActivityViews).

    // The drop banner is made when files are first dragged over the window (refreshBanner).

    m_splitter->addWidget(m_sidebarColumn);
    m_splitter->addWidget(m_contentColumn);
    m_splitter->addWidget(m_detailColumn);
    // The detail, at index 2, cannot be dragged shut. The other two can, and splitterMoved() takes
    // a width of 0 as a hidden column.
    m_splitter->setCollapsible(2, false);
    // Only the detail stretches, so the width a growing window gains goes to it while the other
    // two keep theirs.
    m_splitter->setStretchFactor(0, 0);
    m_splitter->setStretchFactor(1, 0);
    m_splitter->setStretchFactor(2, 1);
    // The sidebar starts from the width stored in the defaults. QSplitter treats the three numbers
    // as wishes and fits them to its real width.
    m_splitter->setSizes({librarySidebarInitialWidth(m_defaults->value(QLatin1String(sidebarWidthKey))), kContentIdealWidth,
                          kDetailIdealWidth});
    connect(m_splitter, &QSplitter::splitterMoved, this, &LibraryView::splitterMoved);

    setCentralWidget(m_root);
}

// The dock is made first and offered to the sidebar factory. Whether it has a parent afterwards
// tells the cases apart: a sidebar that placed it has given it one, and otherwise a holder puts it
// underneath. In each case the dock ends up in the column.
void LibraryView::buildSidebar()
{
    m_activityDock = new LibraryActivityDock(*this);
    QWidget *sidebar = m_factories.sidebar ? m_factories.sidebar(*this, m_activityDock) : nullptr;
    if (!sidebar) {
        // Until the outline is there, the column holds only the dock, at its bottom.
        sidebar = new QWidget;
        sidebar->setObjectName(QStringLiteral("library-sidebar"));
        auto *layout = new QVBoxLayout(sidebar);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addStretch(1);
        layout->addWidget(m_activityDock);
    } else if (!m_activityDock->parent()) {
        // A sidebar that did not place the dock still shows it below itself.
        auto *holder = new QWidget;
        auto *layout = new QVBoxLayout(holder);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        layout->addWidget(sidebar, 1);
        layout->addWidget(m_activityDock);
        sidebar = holder;
    }
    // Adding to the layout makes the column the parent, so the sidebar, made without one here, is
    // deleted together with it.
    m_sidebarColumn->layout()->addWidget(sidebar);
}

// One change may call several of these functions, and some signals stand in more than one list.
// The refresh functions set the state from what the model holds now, so being called again does
// not add anything up.
void LibraryView::connectModel()
{
    core::LibraryViewModel *model = m_model.get();
    using M = core::LibraryViewModel;
    // What picks the columns' views.
    for (auto signal : {&M::selectedSidebarItemChanged, &M::primarySessionIdChanged, &M::selectedSessionIdsChanged,
                        &M::sessionsChanged, &M::filteredSessionsChanged, &M::isLoadingChanged, &M::sessionLoadErrorChanged,
                        &M::unavailableSessionsChanged, &M::showInspectorChanged, &M::speakersChanged,
                        &M::filteredSpeakersChanged, &M::selectedSpeakerIdsChanged, &M::selectedSectionChanged})
        connect(model, signal, this, &LibraryView::refreshColumns);
    // Qt calls directly connected slots in the order of connection, so refreshColumns() has
    // already put the new pane's views in place when this runs.
    connect(model, &M::selectedSidebarItemChanged, this, &LibraryView::paneDidChange);
    connect(model, &M::isImportDropTargetedChanged, this, &LibraryView::refreshBanner);
    // The footer's counts.
    for (auto signal : {&M::totalsChanged, &M::selectedSectionChanged, &M::filteredSpeakersChanged})
        connect(model, signal, this, &LibraryView::refreshFooter);
    // The navigation record follows the model.
    for (auto signal : {&M::selectedSidebarItemChanged, &M::selectedSectionChanged, &M::primarySessionIdChanged,
                        &M::selectedSessionIdsChanged, &M::selectedSpeakerIdsChanged, &M::showInspectorChanged,
                        &M::sessionSearchTextChanged, &M::speakerSearchTextChanged})
        connect(model, signal, this, &LibraryView::syncWorkspaceNavigationFromViewModel);
    // The running work and the footer's phase.
    for (auto signal : {&M::isMergingChanged, &M::mergeProgressChanged, &M::isDiarizingChanged, &M::diarizationProgressChanged,
                        &M::isImportingChanged, &M::importProgressValueChanged, &M::importProgressLabelChanged,
                        &M::isLoadingChanged, &M::diarizationErrorChanged, &M::errorMessageChanged})
        connect(model, signal, this, &LibraryView::refreshActivityViews);
    connect(model, &M::filteredSessionsChanged, this, &LibraryView::restartPreload);
    // From the event loop, as a sheet comes up after the update that asked for it.
    connect(model, &M::errorMessageChanged, this, &LibraryView::presentLibraryErrorIfNeeded, Qt::QueuedConnection);
    connect(model, &M::showDeleteConfirmationChanged, this, &LibraryView::refreshModelSheets);
    connect(model, &M::commentEditorSessionChanged, this, &LibraryView::refreshModelSheets);
    connect(model, &M::showMergeSheetChanged, this, &LibraryView::refreshModelSheets);
    connect(model, &M::closedSessionNoticeChanged, this, &LibraryView::refreshNotice);
}

// Without an app state nothing is connected here, and readiness starts as the inputs gave it.
void LibraryView::connectAppState()
{
    if (!m_appState)
        return;
    connect(m_appState, &LibraryAppState::libraryIsReadyChanged, this, &LibraryView::setLibraryReady);
    connect(m_appState, &LibraryAppState::libraryRecoveryNeedsAttentionChanged, this, &LibraryView::refreshColumns);
    connect(m_appState, &LibraryAppState::soundServerNoticeChanged, this, &LibraryView::refreshNotice);
    // The configuration also bears on speaker identification, so both signals lead to the same
    // function.
    connect(m_appState, &LibraryAppState::speakerIdentificationChanged, this, &LibraryView::speakerIdentificationDidChange);
    connect(m_appState, &LibraryAppState::configurationChanged, this, &LibraryView::speakerIdentificationDidChange);
}

void LibraryView::setLibraryReady(bool ready)
{
    // Passing the present value again ends here, so libraryReadyChanged stands for a real change.
    if (ready == m_libraryReady)
        return;
    // Stored before the signal goes out, because listeners such as the toolbar ask
    // isLibraryReady() in their handlers.
    m_libraryReady = ready;
    // The scene would build the window's inputs again: a session store over the library as it
    // is now.
    if (ready && m_appState) {
        // Exchanged before refreshColumns() below, which may make a viewer model with this
        // service. When the app state returns null, the service in use stays.
        if (std::shared_ptr<SessionServiceProtocol> service = m_appState->makeWindowSessionService())
            m_sessionService = std::move(service);
    }
    emit libraryReadyChanged(ready);
    refreshColumns();
    refreshActivityViews();
    // Before the window has appeared, the task is not started from here.
    if (m_hasAppeared)
        startLibraryReadyTask();
}

// Gathers what the choice of views depends on into plain values. The functions that pick the
// detail and the inspector then decide from the facts alone, and the viewer model, the detail and
// the inspector follow the same rules.
LibraryDetailFacts LibraryView::detailFacts() const
{
    const core::LibraryViewModel &model = *m_model;
    LibraryDetailFacts facts;
    facts.pane = pane();
    facts.libraryReady = m_libraryReady;
    facts.hasAppState = !m_appState.isNull();
    facts.hasUpdaterController = m_updaterController != nullptr;
    facts.recoveryNeedsAttention = m_appState && m_appState->libraryRecoveryNeedsAttention();
    facts.hasPrimarySession = model.primarySessionId().has_value();
    facts.selectedSessionCount = int(model.selectedSessionIds().size());
    facts.hasSelectedSession = model.selectedSession().has_value();
    facts.sessionsEmpty = model.sessions().isEmpty();
    facts.filteredSessionsEmpty = model.filteredSessions().isEmpty();
    facts.isLoading = model.isLoading();
    facts.hasSessionLoadError = model.sessionLoadError().has_value();
    facts.showsUnavailableSessionWarning = model.showsUnavailableSessionWarning();
    facts.showInspector = model.showInspector();
    // The speaker is looked up only in the speakers pane; elsewhere this stays false even if a
    // speaker is still selected.
    facts.hasShownSpeaker = facts.pane == LibraryWorkspacePane::speakers && libraryShownSpeaker(model).has_value();
    return facts;
}

// Brings the whole window in line with the model. It runs on many signals and keeps no record of
// what changed; the slots get keys that carry the identity of what they show.
void LibraryView::refreshColumns()
{
    refreshNotice();
    refreshContent();
    // Must come before refreshDetail(), whose viewer factory receives m_viewerModel. The other way
    // round, a new view would be built on the model of the session being left.
    updateViewerModel();
    refreshDetail();
    refreshInspector();
    refreshBanner();
    refreshFooter();
}

// One notice shows at a time, in a fixed order: setup or recovery, then the sound server, then the
// closed session. With the last two both waiting, the sound server's text shows first and the
// other follows once that is dismissed. Neither of them shows in settings.
void LibraryView::refreshNotice()
{
    const LibraryNoticeKind kind = libraryNoticeKind(m_libraryReady, pane(), !m_appState.isNull(),
                                                     m_appState && m_appState->libraryRecoveryNeedsAttention());
    switch (kind) {
    case LibraryNoticeKind::setup:
        m_noticeSlot->show(QStringLiteral("setup"), [this]() -> QWidget * {
            return m_factories.setupNotice ? m_factories.setupNotice(*this) : nullptr;
        });
        break;
    case LibraryNoticeKind::recovery:
        m_noticeSlot->show(QStringLiteral("recovery"), [this]() -> QWidget * {
            return m_factories.recoveryNotice ? m_factories.recoveryNotice(*this) : nullptr;
        });
        break;
    case LibraryNoticeKind::none:
        // Below the library's own notices: the sound server that a recording needs.
        if (const std::optional<QString> sound = m_appState ? m_appState->soundServerNotice() : std::nullopt;
            sound && pane() != LibraryWorkspacePane::settings) {
            // The message is part of the key, so a new text counts as another notice. The function
            // gets a copy of the text, as the optional lives only in this statement.
            m_noticeSlot->show(QStringLiteral("sound-server:") + *sound, [this, text = *sound]() -> QWidget * {
                // The notice's buttons may be used long after this call, so they hold a guarded
                // pointer that turns null if the app state goes first.
                QPointer<LibraryAppState> state = m_appState;
                return new LibrarySoundServerNotice(
                    text,
                    [state] {
                        if (state)
                            state->startListening();
                    },
                    [state] {
                        if (state)
                            state->dismissSoundServerNotice();
                    });
            });
            break;
        }
        // Then the open session deleted elsewhere.
        if (const std::optional<QString> closed = m_model->closedSessionNotice(); closed && pane() != LibraryWorkspacePane::settings) {
            m_noticeSlot->show(QStringLiteral("closed-session:") + *closed, [this, text = *closed]() -> QWidget * {
                return new LibraryClosedSessionNotice(text, [model = QPointer<core::LibraryViewModel>(m_model.get())] {
                    if (model)
                        model->dismissClosedSessionNotice();
                });
            });
            break;
        }
        m_noticeSlot->show(QStringLiteral("none"), {});
        break;
    }
    // An empty slot is hidden, so it takes no height above the workspace. This also covers a
    // factory that is missing or returns null.
    m_noticeSlot->setVisible(m_noticeSlot->view() != nullptr);
}

void LibraryView::refreshContent()
{
    // Turns a factory that wants the window into a function without arguments. A missing factory
    // gives an empty function and not a wrapper around one, since calling an empty std::function
    // throws.
    auto viewOf = [this](const std::function<QWidget *(LibraryView &)> &factory) -> std::function<QWidget *()> {
        if (!factory)
            return {};
        return [this, factory] { return factory(*this); };
    };
    switch (libraryContentKind(pane(), m_libraryReady, !m_appState.isNull())) {
    case LibraryContentKind::sessionList:
        m_contentSlot->show(QStringLiteral("sessions"), viewOf(m_factories.sessionList));
        break;
    case LibraryContentKind::speakerList:
        m_contentSlot->show(QStringLiteral("speakers"), viewOf(m_factories.speakerList));
        break;
    case LibraryContentKind::settingsCategories:
        m_contentSlot->show(QStringLiteral("settings"), viewOf(m_factories.settingsCategories));
        break;
    case LibraryContentKind::clear:
        m_contentSlot->show(QStringLiteral("clear"), {});
        break;
    case LibraryContentKind::nothing:
        m_contentSlot->show(QStringLiteral("nothing"), {});
        break;
    }
    // The footer has counts to show only beside a session or speaker list, so it goes in settings
    // and until the library is ready.
    m_statusFooter->setVisible(pane() != LibraryWorkspacePane::settings && m_libraryReady);
}

// Keeps the viewer's model in step with the session that the detail shows. Going from session A to
// settings makes session empty, so A's model is let go and its place kept; coming back to A makes
// a new model that resumes there.
void LibraryView::updateViewerModel()
{
    const LibraryDetailFacts facts = detailFacts();
    std::optional<QString> session;
    if (libraryDetailKind(facts) == LibraryDetailKind::sessionViewer)
        session = m_model->primarySessionId();
    // Two empty values count as equal too, so refreshes without a viewer end here and emit
    // nothing.
    if (session == m_viewerSessionId)
        return;
    // The new id is stored at once, while the old one is still needed below to label the place
    // that is kept.
    const std::optional<QString> leftSession = std::exchange(m_viewerSessionId, session);
    // The old viewer is deleted from the event loop; its model goes after it, once no work
    // that must reach its end (an edit writing the store) holds it. Its place is kept for the
    // next viewer of its session: a pane change builds the viewer anew, and the session the user
    // paused in the sessions pane is still paused there when they come back.
    if (m_viewerModel) {
        // Gives up ownership without deleting, because the view on screen still uses this model
        // until refreshDetail() exchanges it. The calls below are queued for the event loop, after
        // the present update is over.
        QObject *old = m_viewerModel.release();
        if (auto *viewerModel = qobject_cast<SessionViewerViewModel *>(old)) {
            if (leftSession)
                m_leftViewerPlace = ViewerPlace{*leftSession, viewerModel->playbackClockTime()};
            QMetaObject::invokeMethod(viewerModel, &SessionViewerViewModel::releaseWhenIdle, Qt::QueuedConnection);
        } else {
            old->deleteLater();
        }
    }
    // Without a session the pointer stays empty after the release above, and a kept place waits
    // for the next viewer.
    if (session && m_factories.makeSessionViewerModel) {
        m_viewerModel = m_factories.makeSessionViewerModel(
            LibraryViewerModelInputs{*session, m_sessionService, m_audioProvider, m_appState.data(), m_undoManager,
                                     m_notificationCenter});
        // The place is taken out whether or not it fits. Leaving A at 42 seconds for settings and
        // returning resumes at 42; going from A straight to B uses up A's place here, the ids
        // differ, and B starts without it.
        const std::optional<ViewerPlace> place = std::exchange(m_leftViewerPlace, std::nullopt);
        auto *viewerModel = qobject_cast<SessionViewerViewModel *>(m_viewerModel.get());
        if (viewerModel && place && place->sessionId == *session && place->time > 0)
            viewerModel->resumePlaybackAt(place->time);
    }
    // Sent when a viewer closes as well, so listeners must expect a null model.
    emit sessionViewerModelChanged();
}

void LibraryView::refreshDetail()
{
    const LibraryDetailFacts facts = detailFacts();
    const LibraryDetailKind kind = libraryDetailKind(facts);
    // For views that need only the window: their key is a fixed word, so they are not built anew
    // when the data changes.
    auto simple = [this](const QString &key, const std::function<QWidget *(LibraryView &)> &factory) {
        m_detailSlot->show(key, factory ? std::function<QWidget *()>([this, factory] { return factory(*this); })
                                        : std::function<QWidget *()>());
    };
    switch (kind) {
    case LibraryDetailKind::nothing:
        m_detailSlot->show(QStringLiteral("nothing"), {});
        break;
    case LibraryDetailKind::clear:
        m_detailSlot->show(QStringLiteral("clear"), {});
        break;
    case LibraryDetailKind::sessionViewer: {
        // Relies on libraryDetailKind() choosing this kind only when the facts say there is a
        // primary session.
        const QString id = *m_model->primarySessionId();
        // m_viewerModel is read when the function runs and not captured, so the view gets the
        // model that is current at that time.
        m_detailSlot->show(QStringLiteral("viewer:") + id, [this, id]() -> QWidget * {
            return m_factories.sessionViewer ? m_factories.sessionViewer(*this, m_viewerModel.get(), id) : nullptr;
        });
        break;
    }
    case LibraryDetailKind::multipleSessions: {
        const int count = int(m_model->selectedSessionIds().size());
        const qint64 size = librarySelectedSessionsSize(m_model->sessions(), m_model->selectedSessionIds());
        // The key holds all that the view is given: 3 sessions with a total size of 2048 make
        // "multiple:3:2048". Another selection with the same two numbers has the same key, and its
        // view would be given the same values.
        m_detailSlot->show(QStringLiteral("multiple:%1:%2").arg(count).arg(size), [this, count, size]() -> QWidget * {
            return m_factories.multipleSessionsSelected ? m_factories.multipleSessionsSelected(*this, count, size) : nullptr;
        });
        break;
    }
    case LibraryDetailKind::onboarding:
        simple(QStringLiteral("onboarding"), m_factories.emptyLibraryOnboarding);
        break;
    case LibraryDetailKind::emptyCatalogPlaceholder:
        simple(QStringLiteral("empty-catalog"), m_factories.emptyCatalogPlaceholder);
        break;
    case LibraryDetailKind::noSessionSelected:
        simple(QStringLiteral("no-session"), m_factories.noSessionSelected);
        break;
    case LibraryDetailKind::speakerDetail: {
        // As with the viewer, the value must exist: hasShownSpeaker in the facts comes from the
        // same lookup.
        const core::StoredSpeaker speaker = *libraryShownSpeaker(*m_model);
        // A changed record shows anew: a rename, a move, a voice recognised in another session
        // (last seen), more speech enrolled or merged in, and the sessions that name it.
        const QString key = QStringLiteral("speaker:") + libraryShownSpeakerKey(*m_model, speaker);
        m_detailSlot->show(key, [this, speaker]() -> QWidget * {
            return m_factories.speakerDetail ? m_factories.speakerDetail(*this, speaker) : nullptr;
        });
        break;
    }
    case LibraryDetailKind::noSpeakerSelected:
        simple(QStringLiteral("no-speaker"), m_factories.noSpeakerSelected);
        break;
    case LibraryDetailKind::settingsDetail:
        simple(QStringLiteral("settings"), m_factories.settingsDetail);
        break;
    }
    // The column's minimum grows with the inspector, so opening it does not squeeze the view
    // beside it below its own 420.
    m_detailColumn->setMinimumWidth(facts.isSessionInspectorVisible() ? kDetailWithInspectorMinimumWidth : kDetailMinimumWidth);
}

// Chooses the inspector from the same facts as the detail. The divider shows and hides together
// with the slot, or a stray line would remain at the edge.
void LibraryView::refreshInspector()
{
    const LibraryDetailFacts facts = detailFacts();
    const LibraryInspectorKind kind = libraryInspectorKind(facts);
    const bool visible = kind != LibraryInspectorKind::hidden;
    m_inspectorSlot->setVisible(visible);
    m_inspectorDivider->setVisible(visible);
    switch (kind) {
    // A hidden inspector is emptied as well, so it keeps no view of an earlier session and builds
    // its content afresh when it is shown again.
    case LibraryInspectorKind::hidden:
    case LibraryInspectorKind::clear:
        m_inspectorSlot->show(QStringLiteral("clear"), {});
        break;
    case LibraryInspectorKind::sessionDetail: {
        // Relies on libraryInspectorKind() choosing this kind only when a selected session was
        // found.
        const core::LibrarySession session = *m_model->selectedSession();
        // The record changes with a rename or a comment: the inspector shows it anew.
        const QString key = QStringLiteral("session:%1:%2:%3:%4")
                                .arg(session.id, session.title.value_or(QString()), session.comment.value_or(QString()),
                                     session.folderId.value_or(QString()));
        // The key is filled by a single arg() call with four strings, which replaces all the
        // markers in one pass. With chained calls, a title that contains "%3" would have that part
        // replaced by the comment.
        m_inspectorSlot->show(key, [this, session]() -> QWidget * {
            return m_factories.sessionInspector ? m_factories.sessionInspector(*this, session) : nullptr;
        });
        break;
    }
    case LibraryInspectorKind::multipleSessions: {
        const int count = int(m_model->selectedSessionIds().size());
        const qint64 size = librarySelectedSessionsSize(m_model->sessions(), m_model->selectedSessionIds());
        m_inspectorSlot->show(QStringLiteral("multiple:%1:%2").arg(count).arg(size), [this, count, size]() -> QWidget * {
            return m_factories.multipleSessionsSelected ? m_factories.multipleSessionsSelected(*this, count, size) : nullptr;
        });
        break;
    }
    }
}

void LibraryView::refreshBanner()
{
    // A drag over the settings pane, or over a library that is not ready, brings up no banner even
    // though the model reports one.
    const bool shown = pane() != LibraryWorkspacePane::settings && m_libraryReady && m_model->isImportDropTargeted();
    // Made on the first drag rather than with the window: until then nobody sees it, and its
    // symbol and bold headline would be drawn and measured while the window opens.
    if (shown && !m_dropBanner)
        m_dropBanner = new LibraryImportDropBanner(m_workspace);
    // Shown before layoutOverlays() below, which passes over a banner that is not visible.
    if (m_dropBanner)
        m_dropBanner->setVisible(shown);
    if (shown) {
        // The banner overlaps the splitter in the same parent, so it has to be lifted above it.
        m_dropBanner->raise();
        layoutOverlays();
    }
}

void LibraryView::refreshFooter() { m_statusFooter->refresh(); }

// Places the widgets that lie over the others. No layout manages them, so this has to run when one
// appears and after each resize.
void LibraryView::layoutOverlays()
{
    if (m_dropBanner && m_dropBanner->isVisible()) {
        m_dropBanner->adjustSize();
        const QSize size = m_dropBanner->sizeHint();
        // Centred across the workspace, 12 from its top: with a workspace 1250 wide and a banner
        // 300 wide, x is (1250 - 300) / 2 = 475.
        m_dropBanner->setGeometry((m_workspace->width() - size.width()) / 2, 12, size.width(), size.height());
    }
    if (m_cornerProgress) {
        m_cornerProgress->adjustSize();
        m_cornerProgress->move(10, 10);
        m_cornerProgress->raise();
    }
}

void LibraryView::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    layoutOverlays();
}

// Works out the density from the splitter's size. Most steps of a resize can stay within one
// density, and those emit nothing.
void LibraryView::updateDensity()
{
    const core::LibraryDensity density = libraryDensity(m_splitter->size());
    if (density == m_density)
        return;
    m_density = density;
    emit densityChanged();
}

// ---- Columns ----------------------------------------------------------------------------------

void LibraryView::splitterMoved()
{
    // Sizes that applySplitVisibility() is setting must not be read back as a drag by the user.
    if (m_applyingSplitVisibility)
        return;
    const QList<int> sizes = m_splitter->sizes();
    // A collapsed column reports a width of 0: dragging the sidebar shut gives sizes such as 0,
    // 320 and 930, read as sidebar hidden and content shown. Mere changes of width leave the
    // visibility as it was and end at the next check.
    const LibrarySplitVisibility visibility = librarySplitVisibility(sizes.value(0) == 0, sizes.value(1) == 0);
    if (visibility == m_splitVisibility)
        return;
    // The splitter already has the sizes the user dragged, so they are not applied again here,
    // unlike in setSplitVisibility().
    m_splitVisibility = visibility;
    emit splitVisibilityChanged();
    refreshActivityViews();
    syncWorkspaceNavigationFromViewModel();
}

// The way in for code, as splitterMoved() is for the user's drag: the value is stored, the
// splitter follows, and only then are listeners told, so they find the columns already changed.
// Both ways end in the same steps.
void LibraryView::setSplitVisibility(LibrarySplitVisibility visibility)
{
    if (visibility == m_splitVisibility)
        return;
    m_splitVisibility = visibility;
    applySplitVisibility();
    emit splitVisibilityChanged();
    refreshActivityViews();
    syncWorkspaceNavigationFromViewModel();
}

void LibraryView::applySplitVisibility()
{
    const core::LibraryColumnVisibility columns = libraryColumnVisibility(m_splitVisibility);
    QList<int> sizes = m_splitter->sizes();
    // The larger of the two is used because the sizes may add up to less than the splitter's
    // width, for instance before it was first laid out.
    const int total = std::max(sizes.value(0) + sizes.value(1) + sizes.value(2), m_splitter->width());
    // A column that is showing keeps its width. One that was hidden has width 0 and comes back at
    // a starting width: the stored one for the sidebar, the ideal one for the content.
    const int sidebar = columns.showsSidebar
                            ? (sizes.value(0) > 0 ? sizes.value(0)
                                                  : librarySidebarInitialWidth(m_defaults->value(QLatin1String(sidebarWidthKey))))
                            : 0;
    const int content = columns.showsContent ? (sizes.value(1) > 0 ? sizes.value(1) : kContentIdealWidth) : 0;
    m_applyingSplitVisibility = true;
    // The detail gets the rest. Showing the sidebar at 280 in sizes of 0, 320 and 930 gives 1250 -
    // 280 - 320 = 650. If less than 420 were left, 420 is asked for and QSplitter fits the three
    // to the room it has.
    m_splitter->setSizes({sidebar, content, std::max(total - sidebar - content, kDetailMinimumWidth)});
    m_applyingSplitVisibility = false;
}

} // namespace orvella
