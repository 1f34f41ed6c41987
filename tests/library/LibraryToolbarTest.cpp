// The library window's toolbar and search field driven for real under the offscreen platform,
// over a real encrypted library: the items by pane, readiness, history, speaker analysis and
// pending identifications; what the search field edits by section and transcript focus; the
// tokens and their suggestions.
#include "LibraryViewFixture.h"

#include "library/LibrarySearchField.h"
#include "library/LibraryToolbar.h"

#include <QAction>
#include <QListWidget>
#include <QMenu>
#include <QTest>
#include <QToolButton>

using namespace orvella;
using namespace orvella::test;
using core::LibrarySection;
using core::LibrarySidebarItem;
using core::LibrarySmartViewKind;
using core::SessionFilterToken;

namespace {

// Drives the toolbar and its search field in a shown library window and compares them with the
// view model, the view and the fixture's state. A hook set in SetUp builds the toolbar and adds it
// to the window, so tests call makeView() and showAndLoad() before they touch it. Changes go in
// through the model or the view, or through the state, and settle() lets them reach the toolbar
// before it is read. The tables run their rows in order on one window, so a row starts from what
// the earlier rows left behind.
LibrarySidebarItem smartItem(LibrarySection section, LibrarySmartViewKind kind) { return LibrarySidebarItem::smartView(section, kind); }

class LibraryToolbarTest : public LibraryViewFixture
{
protected:
    void SetUp() override
    {
        LibraryViewFixture::SetUp();
        factories.installCommands = [this](LibraryView &window) {
            toolbar = new LibraryToolbar(window);
            window.addToolBar(toolbar);
        };
    }

    // The object names of the toolbar's visible items, in order.
    QStringList shownItems() const
    {
        // Unnamed actions are skipped, so a separator or spacer without an object name does not
        // disturb the expected lists.
        QStringList names;
        for (QAction *action : toolbar->actions())
            if (action->isVisible() && !action->objectName().isEmpty())
                names.append(action->objectName());
        // The search field is asked for separately and appended last, so "search" at the end of a
        // list tells that it is shown, not where it stands.
        if (toolbar->isSearchShown())
            names.append(QStringLiteral("search"));
        return names;
    }

    // Becomes null when the toolbar is destroyed, so the fixture does not keep a dangling pointer
    // to it.
    QPointer<LibraryToolbar> toolbar;
};

} // namespace

TEST_F(LibraryToolbarTest, TheItemsFollowThePaneReadinessHistoryAnalysisAndPendingSessions)
{
    const auto first = addSession(at(1), QStringLiteral("First"));
    const auto second = addSession(at(2), QStringLiteral("Second"));
    const auto speaker = addSpeaker(QStringLiteral("Ada"));
    state.identificationAvailable = true;
    makeView();
    showAndLoad();
    const QString back = QStringLiteral("library-settings-back");
    const QString backToSpeaker = QStringLiteral("library-back-to-speaker");
    const QString identify = QStringLiteral("library-identify-speakers");
    const QString newFolder = QStringLiteral("library-new-folder");
    const QString remove = QStringLiteral("library-delete");
    const QString inspector = QStringLiteral("library-inspector-toggle");
    const QString search = QStringLiteral("search");

    struct Case
    {
        const char *name;
        // Changes only what differs from the row before; an empty function checks the window as it
        // was loaded.
        std::function<void()> arrange;
        QStringList items;
    };
    // The order of the rows matters. The "elsewhere" row leaves no loaded session pending, which
    // keeps the identify item out of all later rows. The library made not ready in the eighth row
    // is still so in the ninth, which is why going back to the sessions there shows no items at
    // all.
    const Case cases[] = {
        {"sessions pane", [] {}, {newFolder, remove, inspector, search}},
        {"one pending session",
         [&] {
             // One loaded session among the pending ids is enough for the item; the unknown id
             // beside it does not hide it.
             state.needingIdentification = {first.id, QStringLiteral("not-in-the-library")};
             // The list is a plain field of the state, so the signal has to be emitted by hand for
             // the window to read it again.
             emit state.speakerIdentificationChanged();
         },
         {identify, newFolder, remove, inspector, search}},
        {"two pending sessions",
         [&] {
             state.needingIdentification = {second.id, first.id};
             emit state.speakerIdentificationChanged();
         },
         {identify, newFolder, remove, inspector, search}},
        {"pending sessions none of which is loaded",
         [&] {
             state.needingIdentification = {QStringLiteral("elsewhere")};
             emit state.speakerIdentificationChanged();
         },
         {newFolder, remove, inspector, search}},
        {"speakers pane has no inspector toggle",
         [&] { viewModel->setSelectedSidebarItem(smartItem(LibrarySection::speakers, LibrarySmartViewKind::all)); },
         {newFolder, remove, search}},
        {"a session opened from the speaker's history",
         [&] {
             // The speaker is selected before its session is opened, as when a user comes from the
             // speaker's page. The inspector toggle, absent in the speakers pane, returns together
             // with the way back.
             viewModel->setSelectedSpeakerIds({speaker.id});
             view->openSpeakerHistorySession(first.id, speaker);
         },
         {backToSpeaker, newFolder, remove, inspector, search}},
        {"settings mode", [&] { viewModel->setSelectedSidebarItem(LibrarySidebarItem::settings()); }, {back}},
        {"settings mode before the library is ready", [&] { state.setReady(false); }, {back}},
        {"library not ready",
         [&] { viewModel->setSelectedSidebarItem(smartItem(LibrarySection::sessions, LibrarySmartViewKind::all)); },
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        settle();
        // Compares whole lists, so an extra item, a missing one or a changed order fails the row.
        EXPECT_EQ(shownItems(), c.items);
    }
}

// Follows one action through its three forms: a menu for two pending sessions, a disabled button
// during an analysis and a plain button for one pending session.
TEST_F(LibraryToolbarTest, TheIdentificationItemIsAButtonAMenuOrADisabledAnalysis)
{
    const auto first = addSession(at(1), QStringLiteral("First"));
    const auto second = addSession(at(2), QStringLiteral("Second"));
    // The first keeps audio, so it can be analysed.
    awaitTask(service->writeRetainedAudio(first.id, QByteArray(16000 * 4, '\0')));
    state.identificationAvailable = true;
    makeView();
    showAndLoad();
    // Fetched once and used to the end, so the test also relies on the toolbar changing this
    // action rather than replacing it.
    QAction *identify = toolbar->identifySpeakersAction();

    // Two pending: a menu titled with the count, its items in the library's order.
    state.needingIdentification = {first.id, second.id};
    emit state.speakerIdentificationChanged();
    settle();
    EXPECT_EQ(identify->text(), QStringLiteral("Identify Speakers (2)"));
    ASSERT_EQ(identify->menu(), toolbar->identifySpeakersMenu());
    const QList<core::LibrarySession> pending = view->pendingSessions();
    ASSERT_EQ(pending.size(), 2);
    // The order is compared with the model's own list, since the ids in the state are only a set
    // of what is pending and do not decide the order of the menu.
    EXPECT_EQ(pending.at(0).id, viewModel->sessions().at(0).id);
    EXPECT_EQ(toolbar->identifySpeakersMenu()->actions().size(), 2);

    // While an analysis runs: a disabled button saying so, even with a session pending.
    state.needingIdentification = {second.id};
    emit state.speakerIdentificationChanged();
    // Held before the analysis starts; otherwise it could finish before the disabled button is
    // looked at.
    diarization->hold();
    // The task is kept so that it can be awaited below, once the analysis has been cancelled and
    // released.
    auto analysis = viewModel->editSpeakers(first);
    ASSERT_TRUE(spinUntil([&] { return diarization->isRunning(); }));
    ASSERT_TRUE(viewModel->isDiarizing());
    settle();
    EXPECT_TRUE(identify->isVisible());
    EXPECT_FALSE(identify->isEnabled());
    EXPECT_EQ(identify->toolTip(), QStringLiteral("Analyzing speakers…"));
    // Cancelled while still held, so that the release ends a cancelled analysis. Awaiting the task
    // then makes sure that none is running when the button is checked again.
    viewModel->cancelActiveDiarization();
    diarization->release();
    awaitTask(std::move(analysis));
    settle();

    // One pending: a button that asks for that session's identification.
    EXPECT_TRUE(identify->isEnabled());
    EXPECT_EQ(identify->text(), QStringLiteral("Identify Speakers"));
    // Without a menu the trigger acts at once on the single pending session instead of offering a
    // choice.
    EXPECT_EQ(identify->menu(), nullptr);
    identify->trigger();
    // The request arrives some time after the trigger, so the test waits for it before reading the
    // last one.
    ASSERT_TRUE(spinUntil([&] { return !state.attributionRequests.isEmpty(); }));
    EXPECT_EQ(state.attributionRequests.last().sessionId, second.id);
}

TEST_F(LibraryToolbarTest, DeleteNewFolderAndTheInspectorActOnTheModel)
{
    const auto first = addSession(at(1), QStringLiteral("First"));
    makeView();
    showAndLoad();
    EXPECT_FALSE(toolbar->deleteAction()->isEnabled());
    viewModel->selectSessions({first.id});
    settle();
    EXPECT_TRUE(toolbar->deleteAction()->isEnabled());
    // The trigger only raises the confirmation; this test does not answer it, so the session stays
    // in the library.
    toolbar->deleteAction()->trigger();
    EXPECT_TRUE(viewModel->showDeleteConfirmation());

    // The starting value is remembered rather than assumed, so the check holds whichever way the
    // inspector starts.
    const bool inspector = viewModel->showInspector();
    toolbar->inspectorAction()->trigger();
    EXPECT_EQ(viewModel->showInspector(), !inspector);

    toolbar->newFolderAction()->trigger();
    EXPECT_TRUE(viewModel->pendingFolderEditor().has_value());

    // Speakers with nothing selected: Delete is disabled and does nothing.
    viewModel->setSelectedSidebarItem(smartItem(LibrarySection::speakers, LibrarySmartViewKind::all));
    settle();
    // Delete was enabled for the selected session, so the change of section has to turn it off.
    EXPECT_FALSE(toolbar->deleteAction()->isEnabled());
}

// One line edit serves three texts; each row brings up another target, types into the field and
// reads that target back.
TEST_F(LibraryToolbarTest, TheSearchFieldEditsTheTextOfItsSectionOrTheTranscript)
{
    const auto first = addSession(at(1), QStringLiteral("First"), 60, {QStringLiteral("Ada Lovelace")});
    makeView();
    showAndLoad();
    LibrarySearchField *field = toolbar->searchField();
    QLineEdit *edit = field->lineEdit();

    struct Case
    {
        const char *name;
        std::function<void()> arrange;
        QString placeholder;
        QString typed;
        // A function rather than a value, because the text must be read after the typing and not
        // when the table is built.
        std::function<QString()> target;
    };
    const Case cases[] = {
        {"sessions", [] {}, QStringLiteral("Search sessions…"), QStringLiteral("budget"), [&] { return viewModel->sessionSearchText(); }},
        {"speakers",
         [&] { viewModel->setSelectedSidebarItem(smartItem(LibrarySection::speakers, LibrarySmartViewKind::all)); },
         QStringLiteral("Search speakers…"), QStringLiteral("ada"), [&] { return viewModel->speakerSearchText(); }},
        {"transcript focused",
         [&] {
             viewModel->setSelectedSidebarItem(smartItem(LibrarySection::sessions, LibrarySmartViewKind::all));
             viewModel->selectSessions({first.id});
             // Lets the selected session be shown before the transcript is reported as focused, as
             // the row's own settle after arrange() would come too late.
             settle();
             // The focus is reported to the view directly, so no real transcript widget is needed.
             view->noteTranscriptFocusChange(true);
         },
         QStringLiteral("Search transcript…"), QStringLiteral("hello"), [&] { return view->transcriptSearchText(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        settle();
        EXPECT_EQ(field->placeholderText(), c.placeholder);
        edit->setFocus();
        // Typing then replaces whatever the field shows; without it, new letters would be added to
        // any text already there and the exact comparison would fail.
        edit->selectAll();
        QTest::keyClicks(edit, c.typed);
        settle();
        EXPECT_EQ(c.target(), c.typed);
    }
    // Each text kept its own value; the transcript search shows no tokens.
    EXPECT_EQ(viewModel->sessionSearchText(), QStringLiteral("budget"));
    EXPECT_EQ(viewModel->speakerSearchText(), QStringLiteral("ada"));
    // The loop moved the keyboard focus to the search field after the transcript was reported as
    // focused. The view must still count it as focused, or the typed text would have gone to the
    // session search.
    EXPECT_EQ(view->workspaceNavigation().transcriptFocused, true);
    EXPECT_TRUE(field->tokens().isEmpty());
    EXPECT_TRUE(field->suggestedTokens().isEmpty());

    // The shown field's clear button empties the text it edits.
    ASSERT_TRUE(edit->isClearButtonEnabled());
    // This is Qt's internal object name for the clear action, not one of the application's; should
    // Qt change it, the lookup gives null and the test stops at the next check.
    auto *clear = edit->findChild<QAction *>(QStringLiteral("_q_qlineeditclearaction"));
    ASSERT_NE(clear, nullptr);
    // The tool button is found by its default action, so that the test clicks what a user would
    // click instead of triggering the action.
    QToolButton *button = nullptr;
    for (QToolButton *candidate : edit->findChildren<QToolButton *>())
        if (candidate->defaultAction() == clear)
            button = candidate;
    ASSERT_NE(button, nullptr);
    button->click();
    settle();
    EXPECT_TRUE(edit->text().isEmpty());
    // The stored text is checked as well as the visible one, since emptying the line edit alone
    // would leave the transcript search active.
    EXPECT_TRUE(view->transcriptSearchText().isEmpty());
}

// Follows one speaker from typed letters to suggestion, token and removal. The second session has
// another speaker, so the filter's effect shows in the count: 2 sessions, then 1, then 2 again.
TEST_F(LibraryToolbarTest, ASuggestionBecomesARemovableTokenOfTheSessionSearch)
{
    addSession(at(1), QStringLiteral("First"), 60, {QStringLiteral("Ada Lovelace")});
    addSession(at(2), QStringLiteral("Second"), 60, {QStringLiteral("Grace Hopper")});
    makeView();
    showAndLoad();
    // A widget gets the keyboard focus only in an active window, and the suggestions are driven
    // from the focused field.
    host->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(host));
    LibrarySearchField *field = toolbar->searchField();
    // The drop-down is a window of its own: none is made before there is something to suggest
    // (a window's start does without it).
    const auto suggestionWindows = [] {
        int count = 0;
        // Hidden windows are listed here too, so a count of 0 means that the drop-down does not
        // exist, not merely that it is closed. Each match adds 1.
        for (const QWidget *window : QApplication::topLevelWidgets())
            count += window->objectName() == QStringLiteral("library-search-suggestions");
        return count;
    };
    EXPECT_EQ(suggestionWindows(), 0);
    field->lineEdit()->setFocus();
    settle();
    EXPECT_EQ(suggestionWindows(), 0) << "focus alone suggests nothing";
    QTest::keyClicks(field->lineEdit(), QStringLiteral("ada"));
    settle();
    ASSERT_FALSE(field->suggestedTokens().isEmpty());
    // The lower-case "ada" finds "Ada Lovelace", so the match does not depend on case.
    EXPECT_EQ(field->suggestedTokens().first(), SessionFilterToken::speaker(QStringLiteral("Ada Lovelace")));
    // There is no list until the drop-down is made, so the pointer is checked before it is used.
    ASSERT_NE(field->suggestionList(), nullptr);
    EXPECT_EQ(suggestionWindows(), 1);
    EXPECT_TRUE(field->suggestionList()->isVisible());
    EXPECT_EQ(field->suggestionList()->item(0)->text(), QStringLiteral("Ada Lovelace"));

    // Down and Return choose it: the token filters the list and the typed text goes.
    QTest::keyClick(field->lineEdit(), Qt::Key_Down);
    QTest::keyClick(field->lineEdit(), Qt::Key_Return);
    settle();
    EXPECT_EQ(viewModel->sessionSearchTokens(), QList<SessionFilterToken>{SessionFilterToken::speaker(QStringLiteral("Ada Lovelace"))});
    // If the typed "ada" stayed, it would go on filtering beside the token and would outlive the
    // token's removal.
    EXPECT_EQ(viewModel->sessionSearchText(), QString());
    // Filtering can finish later than settle() returns, so the test waits for the count.
    ASSERT_TRUE(spinUntil([&] { return viewModel->filteredSessions().size() == 1; }));

    // The chip's object name is the fixed prefix followed by the token's id, which lets the test
    // find the chip of one given token.
    auto *chip = field->findChild<QToolButton *>(QStringLiteral("library-search-token-")
                                                 + SessionFilterToken::speaker(QStringLiteral("Ada Lovelace")).id());
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(chip->accessibleName(), QStringLiteral("Ada Lovelace"));
    // Clicking the chip is what removes its token; both sessions must then come back without any
    // other change to the search.
    chip->click();
    settle();
    EXPECT_TRUE(viewModel->sessionSearchTokens().isEmpty());
    ASSERT_TRUE(spinUntil([&] { return viewModel->filteredSessions().size() == 2; }));
}
