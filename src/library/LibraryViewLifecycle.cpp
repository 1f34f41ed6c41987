// What happens over time in the library window: appearance, the task that wires and loads the
// model once the library is ready, the preload of the leading session's audio, the keyboard
// focus among the columns, the arrow keys, Escape and the Ctrl hints.
#include "library/LibraryView.h"

#include "core/library/LibraryViewModel.h"
#include "library/LibraryAppState.h"
#include "library/LibraryContentSlot.h"

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QTimer>
#include <QKeyEvent>
#include <QSplitter>

namespace orvella {

using core::LibraryWorkspacePane;

namespace {

// Waits for the session's background speaker pass through the application state, if it is
// still there.
QCoro::Task<> joinPass(QPointer<LibraryAppState> state, QString sessionId)
{
    if (!state)
        co_return;
    auto joining = state->joinBackgroundSpeakerPass(std::move(sessionId));
    co_await std::move(joining);
}

} // namespace

void LibraryView::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (!m_hasAppeared) {
        m_hasAppeared = true;
        workspaceDidAppear();
    }
}

void LibraryView::workspaceDidAppear()
{
    // A4: Ctrl may already be held as the window comes up.
    setCommandHeld(QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ControlModifier));
    // A6.
    setFocusedField(pane() == LibraryWorkspacePane::settings ? LibraryFocusField::detail : LibraryFocusField::sidebar);
    // B1.
    syncFooterPhase();
    updateDensity();
    layoutOverlays();
    // B7, C1 (B6 starts with a completed phase).
    startLibraryReadyTask();
    restartPreload();
    // A request that opened this window may already present its sheet.
    refreshAttributionSheet();
}

// ---- Library-ready task -------------------------------------------------------------------------------

void LibraryView::startLibraryReadyTask()
{
    const CancellationToken token = m_readyTask.reset();
    runLibraryReadyTask(token);
}

QCoro::Task<> LibraryView::runLibraryReadyTask(CancellationToken token)
{
    QPointer<LibraryView> self(this);
    restoreWorkspaceIfNeeded();
    if (!applyRouteDelivery())
        applyAttributionRoute();
    if (m_libraryReady) {
        if (m_appState) {
            wireModelCallbacks();
            if (std::shared_ptr<core::SessionIndex> index = m_appState->sessionIndex()) {
                auto updating = m_model->updateV2Dependencies(m_appState->sessionKeyProvider(), index, m_appState->gdprService());
                co_await std::move(updating);
                if (!self)
                    co_return;
            }
        }
        // A newer run (the library closed or opened again meanwhile) takes over.
        if (token.isCancelled())
            co_return;
        auto loading = m_model->loadData();
        co_await std::move(loading);
        if (!self || token.isCancelled())
            co_return;
    }
    emit libraryReadyTaskFinished();
}

void LibraryView::wireModelCallbacks()
{
    // Speaker identification is its own subsystem; until it exists the model gets none of its
    // callbacks, so an analysis is never handed to nobody.
    if (!m_appState || !m_appState->hasSpeakerIdentification())
        return;
    QPointer<LibraryAppState> state(m_appState);
    core::LibraryViewModel &model = *m_model;
    model.onSpeakerBundleReady = [state](core::SessionSpeakerBundle bundle) {
        if (!state)
            return;
        const QString sessionId = bundle.sessionId;
        state->requestSpeakerAttribution(sessionId, core::LibraryWorkspaceRoute::sessions({sessionId}), std::move(bundle), false);
    };
    model.onSpeakerRemapRequested = [state](QString sessionId) {
        if (state)
            state->requestSpeakerAttribution(sessionId, core::LibraryWorkspaceRoute::session(sessionId), std::nullopt, false);
    };
    model.onSpeakerReanalysisRequested = [state](QString sessionId) {
        if (state)
            state->requestSpeakerAttribution(sessionId, core::LibraryWorkspaceRoute::session(sessionId), std::nullopt, true);
    };
    model.pendingSpeakerConfirmationStore = m_appState->pendingSpeakerConfirmationStore();
    model.isSessionPendingConfirmation = [state](QString sessionId) {
        return state && state->sessionsNeedingSpeakerIdentification().contains(sessionId);
    };
    model.joinBackgroundSpeakerPass = [state](QString sessionId) { return joinPass(state, std::move(sessionId)); };
}

// ---- Preload ------------------------------------------------------------------------------------

void LibraryView::restartPreload()
{
    if (!m_hasAppeared)
        return;
    const QList<core::LibrarySession> &filtered = m_model->filteredSessions();
    const std::optional<QString> leading = filtered.isEmpty() ? std::nullopt : std::optional<QString>(filtered.first().id);
    // Keyed by the leading session alone: a sort or filter that keeps it preloads nothing.
    if (m_preloadKeyKnown && leading == m_leadingSessionId)
        return;
    m_preloadKeyKnown = true;
    m_leadingSessionId = leading;
    const CancellationToken token = m_preloadTask.reset();
    runPreload(token);
}

QCoro::Task<> LibraryView::runPreload(CancellationToken token)
{
    if (!m_libraryReady || token.isCancelled())
        co_return;
    auto preloading = m_model->preloadLeadingSessionAudio();
    co_await std::move(preloading);
}

// ---- Focus ----------------------------------------------------------------------------------------

std::optional<LibraryFocusField> LibraryView::fieldOf(const QWidget *widget) const
{
    for (const QWidget *current = widget; current; current = current->parentWidget()) {
        if (current == m_sidebarColumn)
            return LibraryFocusField::sidebar;
        if (current == m_contentColumn)
            return LibraryFocusField::content;
        if (current == m_detailColumn)
            return LibraryFocusField::detail;
        if (current == this)
            break;
    }
    return std::nullopt;
}

void LibraryView::setFocusedField(std::optional<LibraryFocusField> field)
{
    setFocusedFieldState(field);
    if (!field)
        return;
    QWidget *target = *field == LibraryFocusField::sidebar ? m_sidebarColumn
                      : *field == LibraryFocusField::content ? m_contentColumn
                                                               : m_detailColumn;
    if (fieldOf(QApplication::focusWidget()) == field)
        return;
    // The first view of the column that takes the focus, else the column itself.
    QWidget *focus = target;
    for (QWidget *child : target->findChildren<QWidget *>()) {
        if (child->isVisibleTo(target) && child->isEnabled() && (child->focusPolicy() & Qt::TabFocus)) {
            focus = child;
            break;
        }
    }
    focus->setFocus(Qt::OtherFocusReason);
}

void LibraryView::setFocusedFieldState(std::optional<LibraryFocusField> field)
{
    if (field == m_focusedField)
        return;
    m_focusedField = field;
    emit focusedFieldChanged();
    // C10: the detail column's focus is the transcript's; nothing changes for no column.
    if (field)
        setTranscriptFocused(*field == LibraryFocusField::detail);
}

void LibraryView::focusChanged(QWidget *, QWidget *now)
{
    // Only moves inside this window count; the window losing the focus leaves it as it was.
    if (!now || now->window() != window())
        return;
    setFocusedFieldState(fieldOf(now));
}

void LibraryView::paneDidChange()
{
    const LibraryWorkspacePane current = pane();
    const bool wasSettings = m_lastPane == LibraryWorkspacePane::settings;
    m_lastPane = current;
    const bool isSettings = current == LibraryWorkspacePane::settings;
    emit paneChanged();
    // A5.
    if (m_hasAppeared && wasSettings != isSettings)
        setFocusedField(isSettings ? LibraryFocusField::detail : LibraryFocusField::sidebar);
}

// ---- Keys --------------------------------------------------------------------------------------------

void LibraryView::setCommandHeld(bool held)
{
    // While Ctrl counts as held the keyboard is asked again now and then: a release that a
    // global shortcut took never reaches the window.
    auto *check = findChild<QTimer *>(QStringLiteral("library-command-held-check"), Qt::FindDirectChildrenOnly);
    if (held && !check) {
        check = new QTimer(this);
        check->setObjectName(QStringLiteral("library-command-held-check"));
        check->setInterval(250);
        connect(check, &QTimer::timeout, this, [this] {
            if (!QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ControlModifier))
                setCommandHeld(false);
        });
    }
    if (check) {
        if (held)
            check->start();
        else
            check->stop();
    }
    if (held == m_commandHeld)
        return;
    m_commandHeld = held;
    emit commandHeldChanged(held);
}

bool LibraryView::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        auto *key = static_cast<QKeyEvent *>(event);
        auto *widget = qobject_cast<QWidget *>(watched);
        if (!widget || widget->window() != window() || !m_hasAppeared)
            break;
        // A4: Ctrl stands for Command; the press of Ctrl itself may not carry its modifier yet.
        if (key->key() == Qt::Key_Control)
            setCommandHeld(event->type() == QEvent::KeyPress);
        else
            setCommandHeld(key->modifiers().testFlag(Qt::ControlModifier));
        if (event->type() == QEvent::KeyPress && handleKeyPress(key))
            return true;
        break;
    }
    case QEvent::WindowDeactivate:
        if (watched == window())
            setCommandHeld(false);
        break;
    case QEvent::Resize:
        if (watched == m_splitter)
            updateDensity();
        break;
    default:
        break;
    }
    return QMainWindow::eventFilter(watched, event);
}

bool LibraryView::handleKeyPress(QKeyEvent *event)
{
    const bool settingsPane = pane() == LibraryWorkspacePane::settings;
    if (event->key() == Qt::Key_Left || event->key() == Qt::Key_Right) {
        LibraryArrowKeyFacts facts;
        facts.settingsPane = settingsPane;
        facts.libraryReady = m_libraryReady;
        facts.editingText = libraryIsEditingText(QApplication::focusWidget());
        const QWidget *modal = QApplication::activeModalWidget();
        facts.sheetIsKey = modal != nullptr || qobject_cast<const QDialog *>(QApplication::activeWindow()) != nullptr;
        facts.hasPlaybackActions = hasPlaybackActions();
        if (const std::optional<double> seconds = libraryArrowSkipSeconds(event->key(), event->modifiers(), facts)) {
            requestPlayback(SessionViewerPlaybackCommand::skip(*seconds));
            return true;
        }
        return false;
    }
    if (event->key() == Qt::Key_Escape) {
        switch (libraryEscapeAction(settingsPane, m_model->isDiarizing(), m_model->isImporting())) {
        case LibraryEscapeAction::cancelDiarization:
            cancelDiarization();
            return true;
        case LibraryEscapeAction::cancelImport:
            cancelImport();
            return true;
        case LibraryEscapeAction::passOn:
            return false;
        }
    }
    return false;
}

// ---- Playback ------------------------------------------------------------------------------------------

bool LibraryView::hasPlaybackActions() const { return m_model->primarySessionId().has_value(); }

void LibraryView::requestPlayback(const SessionViewerPlaybackCommand &command)
{
    const std::optional<QString> session = m_model->primarySessionId();
    if (!session)
        return;
    m_playbackRequest = SessionViewerPlaybackRequest{QUuid::createUuid(), *session, command};
    emit playbackRequestChanged();
}

} // namespace orvella
