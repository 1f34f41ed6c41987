/*
 * Builds the library window's toolbar once and from then on only shows, hides, enables and
 * relabels its items. The constructor makes the actions, the spacer and the search field, and ties
 * signals of the view model, the window and the app state to refresh(), which reads the current
 * state anew instead of taking it from the signal. Clicks go the other way: a triggered action
 * calls the window or the model, and their change signals bring the toolbar up to date. Typed text
 * goes to one of three searches, picked by searchTarget(), which also picks the text that the
 * field shows.
 */
#include "library/LibraryToolbar.h"

#include "core/library/LibraryViewModel.h"
#include "library/LibraryAppState.h"
#include "library/LibrarySearchField.h"
#include "library/LibraryView.h"
#include "platform/SymbolImage.h"

#include <QAction>
#include <QShortcut>
#include <QCoreApplication>
#include <QLineEdit>
#include <QMenu>
#include <QToolButton>

namespace orvella {

using core::LibrarySection;
using core::LibraryWorkspacePane;

namespace {

// The parameters are taken by value because a coroutine keeps them in its own frame. Callers drop
// the returned task at once, and QCoro lets it run on, so the session must not refer to a caller's
// local variable that is gone by then.
QCoro::Task<> editSpeakersDetached(QPointer<core::LibraryViewModel> model, core::LibrarySession session)
{
    // A QPointer turns null when its object is destroyed, so a start after the model has gone does
    // nothing.
    if (!model)
        co_return;
    // Nobody awaits this task, so an exception leaving it would find no handler.
    try {
        co_await model->editSpeakers(std::move(session));
    } catch (...) {
        // The model reports its own failures.
    }
}

// "Mar 4, 3:05 PM": month, day, hour and minute in the locale's way.
QString pendingSessionTitle(const core::LibrarySession &session, const QLocale &locale)
{
    // Converted before it is split, so that date and time both belong to the user's zone; close to
    // midnight the unconverted date could be a day off.
    const QDateTime local = session.startedAt.toLocalTime();
    // The locale supplies the month's name and the short form of the time; the order, month before
    // day, is fixed by the pattern.
    return locale.toString(local.date(), QStringLiteral("MMM d")) + QStringLiteral(", ")
           + locale.toString(local.time(), QLocale::ShortFormat);
}

} // namespace

// The window's model must exist by now: its signals are connected below, and the closing refresh()
// reads it before the constructor returns.
LibraryToolbar::LibraryToolbar(LibraryView &window)
    : QToolBar(&window)
    , m_window(window)
{
    setObjectName(QStringLiteral("library-toolbar"));
    setAccessibleName(tr("Toolbar", "Accessible name of the library window's toolbar"));
    setMovable(false);
    setFloatable(false);
    // Text beside the symbols: the desktop's icon theme may lack them.
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    const QColor ink = palette().color(QPalette::ButtonText);

    // Gives an action and its button the same object name. QToolBar makes the button while the
    // action is added, so the action must be passed in already added. The accessible name is a
    // copy of the text at this moment; refreshIdentification() therefore sets it again whenever
    // its state changes.
    auto named = [this](QAction *action, const char *name) {
        action->setObjectName(QLatin1String(name));
        if (QWidget *button = widgetForAction(action)) {
            button->setObjectName(QLatin1String(name));
            button->setAccessibleName(action->text());
        }
        return action;
    };

    m_settingsBack = named(addAction(deferredSymbolIcon(QStringLiteral("chevron.backward"), ink), tr("Back", "Leave Library Settings")),
                           "library-settings-back");
    m_settingsBack->setToolTip(m_settingsBack->text());
    connect(m_settingsBack, &QAction::triggered, this, [this] { m_window.exitSettings(); });

    m_backToSpeaker = named(addAction(deferredSymbolIcon(QStringLiteral("chevron.backward"), ink),
                                      tr("Back to Speaker", "Library history navigation button")),
                            "library-back-to-speaker");
    m_backToSpeaker->setToolTip(tr("Return to the speaker and folder", "Help text for Library history Back button"));
    // refresh() hides this action while the history has no step back, and Qt disables a hidden
    // action together with its shortcut.
    m_backToSpeaker->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_BracketLeft));
    m_backToSpeaker->setShortcutContext(Qt::WindowShortcut);
    connect(m_backToSpeaker, &QAction::triggered, this, [this] { m_window.goBackToSpeaker(); });

    m_identify = named(addAction(deferredSymbolIcon(QStringLiteral("person.badge.plus"), ink),
                                 tr("Identify Speakers", "Toolbar button to identify speakers")),
                       "library-identify-speakers");
    // One menu for the toolbar's whole life; refreshIdentification() empties and refills it.
    m_identifyMenu = new QMenu(this);
    m_identifyMenu->setObjectName(QStringLiteral("library-identify-speakers-menu"));
    // With InstantPopup a click opens the menu if the action has one, and otherwise triggers the
    // action. This lets one button serve both cases: the menu is attached only for two or more
    // sessions.
    if (auto *button = qobject_cast<QToolButton *>(widgetForAction(m_identify)))
        button->setPopupMode(QToolButton::InstantPopup);
    connect(m_identify, &QAction::triggered, this, [this] {
        // One pending session: straight to its identification (several open the menu).
        const QList<core::LibrarySession> pending = m_window.pendingSessions();
        // The list is read at the click, not taken from the last refresh, so a session that has
        // stopped waiting since then is not opened.
        if (!m_window.model()->isDiarizing() && pending.size() == 1)
            editSpeakersDetached(m_window.model(), pending.first());
    });

    m_newFolder = named(addAction(deferredSymbolIcon(QStringLiteral("folder.badge.plus"), ink), tr("New Folder", "New folder toolbar button")),
                        "library-new-folder");
    m_newFolder->setToolTip(tr("Create a new folder", "Tooltip for new folder button"));
    if (QWidget *button = widgetForAction(m_newFolder)) {
        // Replaces the name that named() copied from the action's text, so the spoken label has a
        // translation entry of its own.
        button->setAccessibleName(tr("New Folder", "VoiceOver label for new folder toolbar button"));
        button->setAccessibleDescription(tr("Creates a new folder in the current section", "VoiceOver hint for new folder toolbar button"));
    }
    connect(m_newFolder, &QAction::triggered, this, [this] { m_window.model()->requestNewFolder(); });

    m_delete = named(addAction(deferredSymbolIcon(QStringLiteral("trash"), ink), tr("Delete", "Delete toolbar button")), "library-delete");
    m_delete->setToolTip(tr("Delete selected items", "Tooltip for delete button"));
    connect(m_delete, &QAction::triggered, this, [this] { m_window.confirmDeleteForCurrentSection(); });

    m_inspector = named(addAction(deferredSymbolIcon(QStringLiteral("sidebar.right"), ink), tr("Inspector", "Inspector toggle button")),
                        "library-inspector-toggle");
    m_inspector->setToolTip(tr("Toggle Inspector", "Tooltip for inspector toggle"));
    m_inspector->setCheckable(true);
    // Connected to triggered and not to toggled: setChecked() in refresh() emits toggled, which
    // would flip the model again each time the check mark is brought in line with it.
    connect(m_inspector, &QAction::triggered, this, [this] { m_window.model()->setShowInspector(!m_window.model()->showInspector()); });

    // The spacer takes the free width and so pushes the search field to the far end. Its action
    // also marks the place before which showViewerActions() inserts.
    auto *spacer = new QWidget(this);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_spacer = addWidget(spacer);

    m_search = new LibrarySearchField(this);
    // A widget in a QToolBar is shown and hidden through the action that addWidget() returns, not
    // through its own setVisible(), so that action is kept.
    m_searchAction = addWidget(m_search);
    // The desktop's Find key (Ctrl+F) goes to the search field from anywhere in the window;
    // without it the typed word went to the focused list's type-ahead and searched nothing.
    auto *find = new QShortcut(QKeySequence::Find, &m_window);
    find->setObjectName(QStringLiteral("library-find-shortcut"));
    find->setContext(Qt::WindowShortcut);
    connect(find, &QShortcut::activated, this, [this] {
        // The shortcut belongs to the window and stays active in settings, where the field is
        // hidden, so the handler has to check this itself.
        if (!isSearchShown() || !m_search->isEnabled())
            return;
        m_search->lineEdit()->setFocus(Qt::ShortcutFocusReason);
        m_search->lineEdit()->selectAll();
    });
    connect(m_search, &LibrarySearchField::textEdited, this, &LibraryToolbar::searchTextEdited);
    connect(m_search, &LibrarySearchField::tokensEdited, this, [this](const QList<core::SessionFilterToken> &tokens) {
        // With the transcript focused the field shows no tokens, and edits of them are dropped.
        if (searchTarget() != SearchTarget::transcript)
            m_window.model()->setSessionSearchTokens(tokens);
    });

    core::LibraryViewModel *model = m_window.model();
    // These lists must cover what refresh() and its helpers read. A new value read there needs its
    // change signal here, or the toolbar goes on showing the old state.
    for (auto signal : {&core::LibraryViewModel::selectedSidebarItemChanged, &core::LibraryViewModel::selectedSectionChanged,
                        &core::LibraryViewModel::isDiarizingChanged, &core::LibraryViewModel::sessionsChanged,
                        &core::LibraryViewModel::selectedSessionIdsChanged, &core::LibraryViewModel::selectedSpeakerIdsChanged,
                        &core::LibraryViewModel::sessionQueryAllowsActionsChanged, &core::LibraryViewModel::showInspectorChanged,
                        &core::LibraryViewModel::sessionSearchTextChanged, &core::LibraryViewModel::speakerSearchTextChanged,
                        &core::LibraryViewModel::sessionSearchTokensChanged, &core::LibraryViewModel::suggestedTokensChanged})
        connect(model, signal, this, &LibraryToolbar::refresh);
    for (auto signal : {&LibraryView::paneChanged, &LibraryView::workspaceNavigationChanged, &LibraryView::transcriptSearchTextChanged})
        connect(&m_window, signal, this, &LibraryToolbar::refresh);
    // Connected on its own because this signal carries a bool: a braced list of signals has one
    // element type, so only signals of the same signature fit into it.
    connect(&m_window, &LibraryView::libraryReadyChanged, this, &LibraryToolbar::refresh);
    // The window can run without an app state; refreshIdentification() then counts no
    // identification as pending.
    if (LibraryAppState *state = m_window.appState()) {
        connect(state, &LibraryAppState::speakerIdentificationChanged, this, &LibraryToolbar::refresh);
        connect(state, &LibraryAppState::configurationChanged, this, &LibraryToolbar::refresh);
    }
    // Signals report only later changes, so the first state is set by hand. Until here the actions
    // have their default visibility.
    refresh();
}

// This is the action's own flag as set by refresh(); it does not depend on whether the window is
// on screen.
bool LibraryToolbar::isSearchShown() const { return m_searchAction->isVisible(); }

// The section is asked first, so a transcriptFocused flag that is still set while the speakers
// section is selected does not count: speakers with the flag gives speakers, and only outside that
// section does the flag give transcript. Showing and editing both use this choice, so typed text
// reaches the search whose text is displayed.
LibraryToolbar::SearchTarget LibraryToolbar::searchTarget() const
{
    const core::LibraryViewModel *model = m_window.model();
    if (model->selectedSection() == LibrarySection::speakers)
        return SearchTarget::speakers;
    if (m_window.workspaceNavigation().transcriptFocused)
        return SearchTarget::transcript;
    return SearchTarget::sessions;
}

void LibraryToolbar::showViewerActions(const QList<QAction *> &actions)
{
    // The buttons come into being with this call, so the loop that names and styles them has to
    // follow it. Inserting does not pass ownership to the toolbar.
    insertActions(m_spacer, actions);
    for (QAction *action : actions) {
        if (QWidget *button = widgetForAction(action)) {
            button->setObjectName(action->objectName());
            button->setAccessibleName(action->text());
            // Icons only, their titles in the tooltips: five titles beside their icons would push
            // the search field out of the toolbar.
            if (auto *tool = qobject_cast<QToolButton *>(button)) {
                tool->setToolButtonStyle(Qt::ToolButtonIconOnly);
                tool->setMinimumSize(28, 22);
            }
        }
    }
}

void LibraryToolbar::refresh()
{
    // A signal raised by the changes below could lead back here; such a nested call returns at
    // once and the running pass carries on.
    if (m_refreshing)
        return;
    m_refreshing = true;
    const bool settings = m_window.pane() == LibraryWorkspacePane::settings;
    const bool ready = m_window.isLibraryReady();
    // Outside settings with a library that is not ready, both settings and library are false, and
    // the toolbar's own items are all hidden.
    const bool library = !settings && ready;
    m_settingsBack->setVisible(settings);
    m_backToSpeaker->setVisible(library && m_window.workspaceNavigation().canGoBack());
    m_newFolder->setVisible(library);
    m_delete->setVisible(library);
    m_delete->setEnabled(!m_window.deleteButtonDisabled());
    m_inspector->setVisible(library && m_window.pane() == LibraryWorkspacePane::sessions);
    m_inspector->setChecked(m_window.model()->showInspector());
    m_spacer->setVisible(library);
    m_searchAction->setVisible(library);
    refreshIdentification();
    // A hidden field keeps its old content; the refresh that shows it again also fills it.
    if (library)
        refreshSearch();
    // There must be no return between setting and clearing this flag, or each later refresh would
    // end at its first check.
    m_refreshing = false;
}

// Puts the button into one of four states: hidden, disabled during an analysis, direct for one
// session, or with a menu for several. With three sessions waiting and no analysis the text ends
// in "(3)" and the menu gets three entries.
void LibraryToolbar::refreshIdentification()
{
    const bool library = m_window.pane() != LibraryWorkspacePane::settings && m_window.isLibraryReady();
    const bool diarizing = m_window.model()->isDiarizing();
    const LibraryAppState *state = m_window.appState();
    const bool pendingIdentification = state && state->hasPendingSpeakerIdentification();
    const QList<core::LibrarySession> pending = m_window.pendingSessions();
    auto *button = qobject_cast<QToolButton *>(widgetForAction(m_identify));

    m_identifyMenu->clear();
    // Detached in each pass, because a menu left over from several sessions would take the click
    // that must trigger the action when only one remains.
    m_identify->setMenu(nullptr);
    // An analysis shows the button even with an empty list. Without one, both the app state's
    // pending flag and at least one session are needed: the flag set with an empty list still
    // hides it.
    if (!library || !(diarizing || pendingIdentification) || (!diarizing && pending.isEmpty())) {
        m_identify->setVisible(false);
        return;
    }
    m_identify->setVisible(true);
    if (diarizing) {
        m_identify->setText(tr("Identify Speakers", "Toolbar button to identify speakers"));
        m_identify->setEnabled(false);
        m_identify->setToolTip(tr("Analyzing speakers…", "Diarization progress indicator"));
        if (button) {
            button->setAccessibleName(tr("Analyzing speakers…", "Diarization progress indicator"));
            // Clears the description that an earlier state may have left on the button.
            button->setAccessibleDescription(QString());
        }
        return;
    }
    m_identify->setEnabled(true);
    if (pending.size() == 1) {
        m_identify->setText(tr("Identify Speakers", "Toolbar button to identify speakers"));
        m_identify->setToolTip(tr("Identify speakers in recent session", "Tooltip for identify speakers button"));
        if (button) {
            button->setAccessibleName(tr("Identify Speakers", "VoiceOver label for identify speakers toolbar button"));
            button->setAccessibleDescription(
                tr("Opens speaker identification for the recent session", "VoiceOver hint for identify speakers toolbar button"));
        }
        return;
    }
    const QString count = QString::number(pending.size());
    m_identify->setText(tr("Identify Speakers (%1)", "Toolbar button with session count").arg(count));
    m_identify->setToolTip(tr("Identify speakers in pending sessions", "Tooltip for identify speakers menu"));
    const QLocale locale = state ? state->locale() : QLocale();
    for (qsizetype i = 0; i < pending.size(); ++i) {
        const core::LibrarySession session = pending.at(i);
        QAction *item = m_identifyMenu->addAction(pendingSessionTitle(session, locale));
        // Numbered from 1 by position, so the name stands for a place in the menu and not for a
        // certain session.
        item->setObjectName(QStringLiteral("library-identify-speakers-%1").arg(i + 1));
        QPointer<core::LibraryViewModel> model(m_window.model());
        // The entry holds a copy of the session as it was in this pass; sessionsChanged leads to a
        // refresh that builds the entries anew.
        connect(item, &QAction::triggered, this, [model, session] { editSpeakersDetached(model, session); });
    }
    m_identify->setMenu(m_identifyMenu);
    if (button) {
        button->setPopupMode(QToolButton::InstantPopup);
        button->setAccessibleName(tr("Identify Speakers", "VoiceOver label for identify speakers toolbar menu"));
        button->setAccessibleDescription(
            tr("%n sessions pending", "VoiceOver value for pending session count in toolbar", int(pending.size())) + QStringLiteral(". ")
            + tr("Opens menu to choose a session for speaker identification", "VoiceOver hint for identify speakers toolbar menu"));
    }
}

void LibraryToolbar::refreshSearch()
{
    const core::LibraryViewModel *model = m_window.model();
    switch (searchTarget()) {
    case SearchTarget::transcript:
        m_search->setPlaceholderText(tr("Search transcript…", "Search placeholder for the selected session transcript"));
        m_search->setText(m_window.transcriptSearchText());
        m_search->setTokens({});
        m_search->setSuggestedTokens({});
        // Returns instead of breaking out, since the lines after the switch would put the session
        // tokens back into the field.
        return;
    case SearchTarget::speakers:
        m_search->setPlaceholderText(tr("Search speakers…", "Search placeholder for speakers"));
        m_search->setText(model->speakerSearchText());
        break;
    case SearchTarget::sessions:
        m_search->setPlaceholderText(tr("Search sessions…", "Search placeholder for sessions"));
        m_search->setText(model->sessionSearchText());
        break;
    }
    // Reached for the speakers section too, so the session filter tokens stay in the field there.
    m_search->setTokens(model->sessionSearchTokens());
    m_search->setSuggestedTokens(model->suggestedTokens());
}

void LibraryToolbar::searchTextEdited(const QString &text)
{
    // The text goes to what the field searches now, then into the stored navigation.
    switch (searchTarget()) {
    case SearchTarget::transcript:
        m_window.setTranscriptSearchText(text);
        break;
    case SearchTarget::speakers:
        m_window.model()->setSpeakerSearchText(text);
        break;
    case SearchTarget::sessions:
        m_window.model()->setSessionSearchText(text);
        break;
    }
    // Comes after the setters, so that the record takes in the new text.
    m_window.syncWorkspaceNavigationFromViewModel();
}

} // namespace orvella
