// The library's menu commands driven for real under the offscreen platform, over a real
// encrypted library: what the window publishes for the focused window, the File, Edit and Go
// menus' items and their enablement, the export choices, the import panel, the timeline items
// and the digit jumps.
#include "LibraryViewFixture.h"

#include "library/LibraryCommands.h"
#include "library/LibraryMenuBar.h"
#include "library/SessionViewerCommands.h"
#include "platform/FocusedValues.h"
#include "platform/UndoManager.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QFileInfo>
#include <QStandardPaths>
#include <QDir>
#include <QTest>

using namespace orvella;
using namespace orvella::test;
using core::LibraryFolderDomain;
using core::LibrarySection;
using core::LibrarySidebarItem;
using core::LibrarySmartViewKind;

namespace {

LibrarySidebarItem smart(LibrarySection section, LibrarySmartViewKind kind) { return LibrarySidebarItem::smartView(section, kind); }

// The commands are not built by the tests themselves. SetUp() leaves a hook in the fixture's
// factories, and once makeView() has built a window, menuBar points at its commands. Every test
// therefore calls makeView() and showActive() before it reads commands() or viewerCommands().
class LibraryCommandsTest : public LibraryViewFixture
{
protected:
    void SetUp() override
    {
        LibraryViewFixture::SetUp();
        // Only the closure is stored here. It captures `this` and reads the dialogs and defaults
        // when it runs, so a test can still prepare them between SetUp() and makeView().
        factories.installCommands = [this](LibraryView &window) {
            LibraryCommands::Environment environment;
            environment.dialogs = &dialogs;
            // Passed as a function, not a value, so the format is looked up when it is asked for.
            // The export test sets it to VTT and sees that in the submenu.
            environment.configuredOutputFormat = [this] { return configuredFormat; };
            environment.defaults = defaults.get();
            LibraryMenuBar::Actions actions;
            // Quitting only counts, so Ctrl+Q can be pressed in a test without ending the test
            // process.
            actions.quit = [this] { ++quits; };
            menuBar = new LibraryMenuBar(window, actions, environment);
        };
    }

    // Shows the window, waits until it is active and puts the focus into it.
    void showActive()
    {
        // The window must be shown before it can be activated, and active before a widget in it
        // can become the application's focus widget, so these steps keep their order.
        showAndLoad();
        host->activateWindow();
        // Activation arrives asynchronously from the platform, hence the wait. ASSERT_* returns
        // from the enclosing function without a value, so this helper has to stay void; a failure
        // ends the helper and is recorded, but does not itself end the calling test's body.
        ASSERT_TRUE(QTest::qWaitForWindowActive(host));
        focusInWindow();
    }
    void focusInWindow()
    {
        auto *content = view->findChild<QWidget *>(QStringLiteral("library-content-column"));
        content->setFocusPolicy(Qt::StrongFocus);
        content->setFocus();
        settle();
        // What the commands offer depends on where the focus is, so this confirms that it really
        // landed on the content column before a test draws conclusions from enabled or disabled
        // items.
        ASSERT_EQ(QApplication::focusWidget(), content);
    }

    // Both accessors go through menuBar, so they can be used only after makeView().
    LibraryCommands *commands() const { return menuBar->libraryCommands(); }
    SessionViewerCommands *viewerCommands() const { return menuBar->sessionViewerCommands(); }

    // The jump actions are read by fixed positions and hidden when they have nothing to show, so
    // hidden ones are skipped here. With two sessions the list has two titles, in the order of the
    // actions.
    QStringList visibleTitles(const QList<QAction *> &actions) const
    {
        QStringList titles;
        for (QAction *action : actions)
            if (action->isVisible())
                titles.append(action->text());
        return titles;
    }

    // A QPointer turns null when the object it points to is destroyed, so it does not dangle if
    // the menu bar goes away before the test object.
    QPointer<LibraryMenuBar> menuBar;
    core::OutputFormat configuredFormat = core::OutputFormat::markdown;
    int quits = 0;
};

} // namespace

// One window goes through all the cases in turn, and each case starts from the state the one
// before left behind. The order of the table matters: "nothing selected" only clears the speaker
// selection and relies on the speakers section chosen just before it.
TEST_F(LibraryCommandsTest, TheWindowsValuesFollowThePaneTheReadinessTheSectionAndTheFocus)
{
    const auto session = addSession(at(1), QStringLiteral("Standup"));
    const auto speaker = addSpeaker(QStringLiteral("Ada"));
    makeView();
    showActive();
    viewModel->selectSessions({session.id});
    settle();
    FocusedValues &values = FocusedValues::shared();

    struct Case
    {
        const char *name;
        std::function<void()> arrange;
        // Says whether the values are published at all. An action can be published and still be
        // disabled: with no speaker selected the delete value exists, but its isEnabled is false.
        bool commands;  // import, delete and folder values
        bool session;   // session actions
        bool deleteEnabled;
        bool jump;
    };
    // A second top-level window, so the focus can leave the library's window altogether. The line
    // edit is its child and is deleted with it.
    QWidget other;
    other.setObjectName(QStringLiteral("other-window"));
    auto *otherField = new QLineEdit(&other);
    const Case cases[] = {
        {"sessions pane with a selected session", [] {}, true, true, true, true},
        {"speakers section with a selected speaker",
         [&] {
             viewModel->setSelectedSidebarItem(smart(LibrarySection::speakers, LibrarySmartViewKind::all));
             viewModel->setSelectedSpeakerIds({speaker.id});
         },
         true, false, true, true},
        {"speakers section with nothing selected", [&] { viewModel->setSelectedSpeakerIds({}); }, true, false, false, true},
        {"settings pane", [&] { viewModel->setSelectedSidebarItem(LibrarySidebarItem::settings()); }, false, false, false, true},
        {"library not ready",
         [&] {
             // Goes back to the sessions pane with a selected session first, the state in which
             // the first case publishes everything. What is missing afterwards is then due to the
             // readiness alone.
             viewModel->setSelectedSidebarItem(smart(LibrarySection::sessions, LibrarySmartViewKind::all));
             viewModel->selectSessions({session.id});
             state.setReady(false);
         },
         false, false, false, true},
        {"focus in another window",
         [&] {
             // Ready again, with the session still selected, so that only the focus differs from
             // the first case. This is the one case in which even the jump value is gone.
             state.setReady(true);
             other.show();
             other.activateWindow();
             ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
             otherField->setFocus();
         },
         false, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        settle();
        EXPECT_EQ(values.focused<LibraryImportAction>().has_value(), c.commands);
        EXPECT_EQ(values.focused<LibraryFolderCommandsAction>().has_value(), c.commands);
        const auto remove = values.focused<LibraryDeleteAction>();
        EXPECT_EQ(remove.has_value(), c.commands);
        // A missing value counts as not enabled. The short circuit also keeps the empty optional
        // from being dereferenced, as in the settings pane, where both sides come out false.
        EXPECT_EQ(remove && remove->isEnabled, c.deleteEnabled);
        EXPECT_EQ(commands()->deleteAction()->isEnabled(), c.deleteEnabled);
        const auto actions = values.focused<LibrarySessionActions>();
        EXPECT_EQ(actions.has_value(), c.session);
        // EXPECT_EQ does not stop the test, and the session actions are present only in the first
        // case, so the optional has to be checked before it is used.
        if (actions) {
            EXPECT_EQ(actions->target.session.id, session.id);
        }
        EXPECT_EQ(values.focused<LibraryJumpAction>().has_value(), c.jump);
        EXPECT_EQ(commands()->importAction()->isEnabled(), c.commands);
        EXPECT_EQ(commands()->newFolderAction()->isEnabled(), c.commands);
        // Rename follows the selected session, not the section: with a speaker selected, import
        // and new folder stay enabled while rename is off.
        EXPECT_EQ(commands()->renameAction()->isEnabled(), c.session);
    }
}

TEST_F(LibraryCommandsTest, FileAndEditItemsFollowTheSelectedFolderAndSession)
{
    // The only folder in the library, and at the top level, which is why there is no place to move
    // it to further down.
    const auto folder = addFolder(QStringLiteral("Projects"));
    const auto plain = addSession(at(1), QStringLiteral("Plain"));
    const auto commented = addSession(at(2), QStringLiteral("Commented"));
    // Stored before the window is made, so that its first load already finds the comment.
    awaitTask(service->setSessionComment(commented.id, QStringLiteral("  \n ")));
    makeView();
    showActive();

    // A folder with nowhere to move it: rename and delete, but no "Move Folder To".
    viewModel->setSelectedSidebarItem(LibrarySidebarItem::folder(LibraryFolderDomain::sessions, folder.id));
    settle();
    EXPECT_TRUE(commands()->renameFolderAction()->isEnabled());
    EXPECT_TRUE(commands()->deleteFolderAction()->isEnabled());
    // A submenu is enabled or disabled through its menuAction(), the entry that stands for it in
    // the parent menu.
    EXPECT_FALSE(commands()->moveFolderMenu()->menuAction()->isEnabled());

    // The smart view "All": no folder commands on a folder, the session's items follow it.
    viewModel->setSelectedSidebarItem(smart(LibrarySection::sessions, LibrarySmartViewKind::all));
    viewModel->selectSessions({plain.id});
    settle();
    EXPECT_FALSE(commands()->renameFolderAction()->isEnabled());
    EXPECT_TRUE(commands()->moveItemMenu()->menuAction()->isEnabled());
    EXPECT_TRUE(commands()->exportMenu()->menuAction()->isEnabled());
    EXPECT_TRUE(commands()->renameAction()->isEnabled());
    EXPECT_TRUE(commands()->editSpeakersAction()->isEnabled());

    // A comment of only white space is no comment.
    viewModel->selectSessions({commented.id});
    settle();
    EXPECT_EQ(commands()->commentAction()->text(), QStringLiteral("Add Comment…"));

    // Choosing "Move to Folder" > "Projects" files the selected session there.
    commands()->moveItemMenu()->popup(QPoint(0, 0));
    settle();
    QAction *projects = nullptr;
    for (QAction *action : commands()->moveItemMenu()->actions())
        if (action->text() == QStringLiteral("Projects"))
            projects = action;
    ASSERT_NE(projects, nullptr);
    projects->trigger();
    // Triggering an action from code does not close the menu that holds it, and an open popup
    // would go on taking the input.
    commands()->moveItemMenu()->close();
    // The move finishes later, so the test waits for the count. The folder started empty and one
    // session, the commented one, is selected, so the count goes from 0 to 1.
    ASSERT_TRUE(spinUntil([&] { return viewModel->folderCount(LibraryFolderDomain::sessions, folder.id) == 1; }));

    // The comment item opens the editor for the selected session.
    commands()->commentAction()->trigger();
    ASSERT_TRUE(viewModel->commentEditorSession().has_value());
    EXPECT_EQ(viewModel->commentEditorSession()->id, commented.id);
}

TEST_F(LibraryCommandsTest, ASessionBeingRecordedTakesNoRenameOrComment)
{
    // The session is created, loaded, marked active and saved before the window exists, so the
    // window loads it as one that is being recorded.
    const QString id = awaitTask(service->createSession(at(3)));
    core::LibrarySession recording = *awaitTask(service->loadSession(id));
    recording.title = QStringLiteral("Live");
    recording.isActive = true;
    awaitTask(service->saveSession(recording, {entry(1, QStringLiteral("hello"))}));
    makeView();
    showActive();
    viewModel->selectSessions({id});
    settle();
    const auto actions = FocusedValues::shared().focused<LibrarySessionActions>();
    ASSERT_TRUE(actions);
    ASSERT_TRUE(actions->target.session.isActive);
    EXPECT_FALSE(commands()->renameAction()->isEnabled());
    EXPECT_FALSE(commands()->commentAction()->isEnabled());
    EXPECT_TRUE(commands()->editSpeakersAction()->isEnabled());
    // Called directly, the comment still refuses a session being recorded.
    actions->editComment();
    EXPECT_FALSE(viewModel->commentEditorSession().has_value());
}

// The first part fills a plain menu through SessionExportMenuItems and needs no window. The second
// checks that the File menu passes on the configured format.
TEST_F(LibraryCommandsTest, TheExportChoicesFollowTheConfiguredFormat)
{
    struct Case
    {
        core::OutputFormat format;
        // An empty string stands for the separator. For SRT there are six entries: the configured
        // format, the separator and the four fixed ones. For PDF there are five, as it is left out
        // of the fixed ones.
        QStringList titles;
    };
    const Case cases[] = {
        {core::OutputFormat::srt,
         {QStringLiteral("Export SRT…"), QString(), QStringLiteral("Transcript Bundle…"), QStringLiteral("PDF…"),
          QStringLiteral("Markdown…"), QStringLiteral("Plain Text…")}},
        // A configured format among the fixed four is listed once, first.
        {core::OutputFormat::pdf,
         {QStringLiteral("Export PDF…"), QString(), QStringLiteral("Transcript Bundle…"), QStringLiteral("Markdown…"),
          QStringLiteral("Plain Text…")}},
        {core::OutputFormat::markdown,
         {QStringLiteral("Export Markdown…"), QString(), QStringLiteral("Transcript Bundle…"), QStringLiteral("PDF…"),
          QStringLiteral("Plain Text…")}},
        {core::OutputFormat::plainText,
         {QStringLiteral("Export Plain Text…"), QString(), QStringLiteral("Transcript Bundle…"), QStringLiteral("PDF…"),
          QStringLiteral("Markdown…")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(core::displayName(c.format).toStdString());
        QMenu menu;
        QList<core::ExportFormat> chosen;
        SessionExportMenuItems::addTo(&menu, c.format, [&](core::ExportFormat format) { chosen.append(format); });
        QStringList titles;
        for (QAction *action : menu.actions())
            titles.append(action->isSeparator() ? QString() : action->text());
        EXPECT_EQ(titles, c.titles);
        menu.actions().first()->trigger();
        // Comparing the whole list shows that one trigger makes exactly one call, with the export
        // format that belongs to the configured one.
        EXPECT_EQ(chosen, QList<core::ExportFormat>{core::exportFormat(c.format)});
    }

    // The File menu's submenu is built from the configuration when it opens.
    const auto session = addSession(at(1), QStringLiteral("Standup"));
    configuredFormat = core::OutputFormat::vtt;
    makeView();
    showActive();
    viewModel->selectSessions({session.id});
    settle();
    // Emitted by hand, so the submenu is built as if it were opening, without a popup that would
    // have to be closed again.
    emit commands()->exportMenu()->aboutToShow();
    EXPECT_EQ(commands()->exportMenu()->actions().first()->text(), QStringLiteral("Export VTT…"));
}

TEST_F(LibraryCommandsTest, TheImportPanelHandsEveryChosenFileInOneCallAndACancelNone)
{
    makeView();
    showActive();
    const QString first = dir.filePath(QStringLiteral("one.wav"));
    const QString second = dir.filePath(QStringLiteral("two.mp3"));
    // Four bytes are enough, since the fixture's importer is checked only for the batches it was
    // handed. Each QFile closes, and so flushes, at the end of its turn of the loop.
    for (const QString &path : {first, second}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("RIFF");
    }

    // The answer has to be set before the action is triggered, because the panel is answered by
    // the script. An empty list stands for a cancel.
    dialogs.answerFiles({});
    commands()->importAction()->trigger();
    settle();
    ASSERT_EQ(dialogs.calls().size(), 1);
    EXPECT_EQ(dialogs.calls().first().kind, ScriptedDialogPresenter::Kind::openFiles);
    EXPECT_EQ(dialogs.calls().first().title, QStringLiteral("Import Audio Files"));
    EXPECT_EQ(dialogs.calls().first().message, QStringLiteral("Choose audio or video files to import into the Library."));
    // Never imported from anywhere: the music folder, else home; never the working directory.
    const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    EXPECT_EQ(dialogs.calls().first().text, QFileInfo(music).isDir() ? music : QDir::homePath());
    EXPECT_TRUE(importer->batches.isEmpty());

    dialogs.answerFiles({first, second});
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_I, Qt::ControlModifier);
    ASSERT_TRUE(spinUntil([&] { return !importer->batches.isEmpty(); }));
    // Settling after the first batch gives a second one time to show up. If each file were handed
    // over by itself, the count below would be two batches of one source instead of one batch of
    // two.
    settle();
    ASSERT_EQ(importer->batches.size(), 1);
    const auto &batch = importer->batches.first();
    ASSERT_EQ(batch.sources.size(), 2);
    EXPECT_EQ(batch.sources.at(0).fileUrl.toLocalFile(), first);
    EXPECT_EQ(batch.sources.at(1).fileUrl.toLocalFile(), second);
    // A menu import files into no folder.
    EXPECT_FALSE(batch.destinationFolderId.has_value());
    // The next panel opens where these files came from; a cancel changed nothing before.
    EXPECT_EQ(defaults->string(LibraryCommands::lastImportFolderKey()), QFileInfo(first).absolutePath());

    // The panel closes before the focus comes back: the files still go to the window the
    // command was given for.
    dialogs.whilePanelOpen = [] {
        if (QWidget *focused = QApplication::focusWidget())
            focused->clearFocus();
    };
    dialogs.answerFiles({first});
    commands()->importAction()->trigger();
    ASSERT_TRUE(spinUntil([&] { return importer->batches.size() == 2; }));
    EXPECT_EQ(dialogs.calls().last().text, QFileInfo(first).absolutePath());
    // Confirms that the focus really was gone, so the import cannot have found its window through
    // the focus widget.
    EXPECT_EQ(QApplication::focusWidget(), nullptr);
    ASSERT_EQ(importer->batches.at(1).sources.size(), 1);
    EXPECT_EQ(importer->batches.at(1).sources.at(0).fileUrl.toLocalFile(), first);
}

TEST_F(LibraryCommandsTest, TheGoMenuOffersTheFirstNineSessionsAndTheSidebarItemsWithTheirDigits)
{
    QList<core::LibrarySession> sessions;
    // Twelve sessions are more than the nine digits can reach. The last has a title of only white
    // space, which the menu has to show as "Untitled Session".
    for (int day = 1; day <= 12; ++day)
        sessions.append(addSession(at(day), day == 12 ? QStringLiteral("  \n") : QStringLiteral("Meeting %1").arg(day)));
    // Two children under the first folder tell the two possible orders apart: depth first gives A,
    // A1, A2, B, while level by level would give A, B, A1, A2.
    const auto a = addFolder(QStringLiteral("A"));
    const auto a1 = addFolder(QStringLiteral("A1"), a.id);
    const auto a2 = addFolder(QStringLiteral("A2"), a.id);
    const auto b = addFolder(QStringLiteral("B"));
    makeView();
    showActive();

    // Sidebar order: every folder depth first, expanded or not.
    const QList<LibrarySidebarItem> expected{
        smart(LibrarySection::sessions, LibrarySmartViewKind::all),
        smart(LibrarySection::sessions, LibrarySmartViewKind::unfiled),
        LibrarySidebarItem::folder(LibraryFolderDomain::sessions, a.id),
        LibrarySidebarItem::folder(LibraryFolderDomain::sessions, a1.id),
        LibrarySidebarItem::folder(LibraryFolderDomain::sessions, a2.id),
        LibrarySidebarItem::folder(LibraryFolderDomain::sessions, b.id),
        smart(LibrarySection::speakers, LibrarySmartViewKind::all),
        smart(LibrarySection::speakers, LibrarySmartViewKind::unfiled),
    };
    EXPECT_EQ(view->jumpSidebarItems(), expected);

    QStringList sessionTitles;
    // The expected titles are taken from the view model's own list, so the test checks that the
    // menu follows that order without fixing the order itself.
    for (int i = 0; i < 9; ++i) {
        const core::LibrarySession &shown = viewModel->filteredSessions().at(i);
        const QString title = shown.title.value_or(QString()).trimmed();
        sessionTitles.append(title.isEmpty() ? QStringLiteral("Untitled Session") : title);
    }
    // Makes sure the untitled session is among the first nine. If the list ran from the oldest to
    // the newest it would be twelfth, and the replacement title would go unchecked.
    EXPECT_TRUE(sessionTitles.contains(QStringLiteral("Untitled Session")));
    EXPECT_EQ(visibleTitles(viewerCommands()->sessionJumpActions()), sessionTitles);
    EXPECT_EQ(visibleTitles(viewerCommands()->sidebarJumpActions()),
              (QStringList{viewModel->smartViewTitle(LibrarySection::sessions, LibrarySmartViewKind::all),
                           viewModel->smartViewTitle(LibrarySection::sessions, LibrarySmartViewKind::unfiled),
                           QStringLiteral("A"), QStringLiteral("A1"), QStringLiteral("A2"), QStringLiteral("B"),
                           viewModel->smartViewTitle(LibrarySection::speakers, LibrarySmartViewKind::all),
                           viewModel->smartViewTitle(LibrarySection::speakers, LibrarySmartViewKind::unfiled)}));
    EXPECT_TRUE(viewerCommands()->goSeparator()->isVisible());
    // The digit is the position plus one: index 8 has Ctrl+9, and index 1 of the sidebar has
    // Ctrl+Shift+2.
    EXPECT_EQ(viewerCommands()->sessionJumpActions().at(8)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_9));
    EXPECT_EQ(viewerCommands()->sidebarJumpActions().at(1)->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_2));
    // There are eight sidebar items, at indexes 0 to 7, so the ninth action has nothing to go to
    // and is hidden.
    EXPECT_FALSE(viewerCommands()->sidebarJumpActions().at(8)->isVisible());

    // The shortcuts select: Ctrl+3 the third session of the list, Ctrl+Shift+3 the folder A.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_3, Qt::ControlModifier);
    settle();
    EXPECT_EQ(viewModel->primarySessionId(), viewModel->filteredSessions().at(2).id);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_3, Qt::ControlModifier | Qt::ShiftModifier);
    settle();
    EXPECT_EQ(viewModel->selectedSidebarItem(), LibrarySidebarItem::folder(LibraryFolderDomain::sessions, a.id));

    // Ctrl+Shift+2 as a layout that prints "@" on the 2 key delivers it.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_At, Qt::ControlModifier | Qt::ShiftModifier, 11, 0, 0, QStringLiteral("@"));
    QApplication::sendEvent(QApplication::focusWidget(), &press);
    settle();
    EXPECT_EQ(viewModel->selectedSidebarItem(), smart(LibrarySection::sessions, LibrarySmartViewKind::unfiled));
}

// Covers the low end of the jumps: no sessions at all, then fewer sessions than digits.
TEST_F(LibraryCommandsTest, AnEmptyLibraryGoesOnlyToSidebarItemsAndTwoSessionsHaveNoThirdJump)
{
    makeView();
    showActive();
    EXPECT_EQ(visibleTitles(viewerCommands()->sessionJumpActions()), QStringList());
    // Without folders there remain the "all" and "unfiled" views of the sessions and of the
    // speakers, which makes four.
    EXPECT_EQ(visibleTitles(viewerCommands()->sidebarJumpActions()).size(), 4);
    EXPECT_FALSE(viewerCommands()->goSeparator()->isVisible());

    addSession(at(1), QStringLiteral("One"));
    addSession(at(2), QStringLiteral("Two"));
    // The sessions were added after the window had loaded, so the view model is told to load again
    // before the menu is checked.
    awaitTask(viewModel->loadData());
    settle();
    EXPECT_EQ(visibleTitles(viewerCommands()->sessionJumpActions()).size(), 2);
    EXPECT_TRUE(viewerCommands()->goSeparator()->isVisible());
    // No third session: Ctrl+3 selects nothing.
    viewModel->selectSessions({});
    settle();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_3, Qt::ControlModifier);
    settle();
    EXPECT_FALSE(viewModel->primarySessionId().has_value());
}

TEST_F(LibraryCommandsTest, TimelineItemsFollowTheViewersValueAndBareKeysLeaveTypingAlone)
{
    const auto session = addSession(at(1), QStringLiteral("Talk"));
    makeView();
    showActive();
    viewModel->selectSessions({session.id});
    settle();
    auto *viewer = view->findChild<QWidget *>(QStringLiteral("stand-in-viewer"));
    auto *field = view->findChild<QLineEdit *>(QStringLiteral("stand-in-viewer-field"));
    auto *button = view->findChild<QPushButton *>(QStringLiteral("stand-in-viewer-button"));
    ASSERT_TRUE(viewer && field && button);

    // A local set of actions stands in for a viewer's. Each callback only notes its name, so
    // `calls` shows which items ran and in what order.
    SessionViewerTimelineActions timeline;
    QStringList calls;
    timeline.splitAtPlayhead = [&] { calls.append(QStringLiteral("split")); };
    timeline.keepBeforePlayhead = [&] { calls.append(QStringLiteral("keepBefore")); };
    timeline.keepAfterPlayhead = [&] { calls.append(QStringLiteral("keepAfter")); };
    timeline.removeSelection = [&] { calls.append(QStringLiteral("remove")); };
    timeline.trimToSelection = [&] { calls.append(QStringLiteral("trim")); };
    timeline.setSelectionStart = [&] { calls.append(QStringLiteral("start")); };
    timeline.setSelectionEnd = [&] { calls.append(QStringLiteral("end")); };
    // The provider returns a copy of `timeline` as it is at the time of asking. Changing the local
    // is noticed by nobody, so each change below is followed by invalidate() or a move of the
    // focus.
    FocusedValues::shared().publish<SessionViewerTimelineActions>(viewer, [&]() -> std::optional<SessionViewerTimelineActions> {
        return timeline;
    });

    struct Case
    {
        const char *name;
        bool canMutate, hasSelection, canSplit;
        bool split, remove, mark;
    };
    // In these rows split follows canSplit, remove follows hasSelection and mark follows
    // canMutate. During an edit canMutate is false but canSplit is true, so the split and playhead
    // items stay on while the marks go off.
    const Case cases[] = {
        {"editable with a selection", true, true, true, true, true, true},
        {"selection covering everything", true, false, true, true, false, true},
        {"edit in progress", false, false, true, true, false, false},
        {"nothing possible", false, false, false, false, false, false},
    };
    // The button lies inside the viewer, so the viewer's published value applies while it has the
    // focus.
    button->setFocus();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        timeline.canMutate = c.canMutate;
        timeline.hasSelection = c.hasSelection;
        timeline.canSplit = c.canSplit;
        FocusedValues::shared().invalidate();
        EXPECT_EQ(viewerCommands()->splitAtPlayheadAction()->isEnabled(), c.split);
        EXPECT_EQ(viewerCommands()->keepBeforePlayheadAction()->isEnabled(), c.split);
        EXPECT_EQ(viewerCommands()->removeSelectionAction()->isEnabled(), c.remove);
        EXPECT_EQ(viewerCommands()->trimToSelectionAction()->isEnabled(), c.remove);
        EXPECT_EQ(viewerCommands()->setSelectionStartAction()->isEnabled(), c.mark);
    }

    // A viewer that offers no split: Split stays off while the playhead edits are on.
    timeline.canMutate = timeline.hasSelection = timeline.canSplit = true;
    // Kept so that the callback can be put back: Ctrl+B further down expects the split to run
    // again.
    const std::function<void()> split = timeline.splitAtPlayhead;
    timeline.splitAtPlayhead = nullptr;
    FocusedValues::shared().invalidate();
    EXPECT_FALSE(viewerCommands()->splitAtPlayheadAction()->isEnabled());
    EXPECT_TRUE(viewerCommands()->keepBeforePlayheadAction()->isEnabled());
    EXPECT_TRUE(viewerCommands()->keepAfterPlayheadAction()->isEnabled());
    timeline.splitAtPlayhead = split;

    // Focus outside the viewer: every timeline item is disabled.
    focusInWindow();
    EXPECT_FALSE(viewerCommands()->splitAtPlayheadAction()->isEnabled());
    EXPECT_FALSE(viewerCommands()->setSelectionEndAction()->isEnabled());

    // On the viewer's button the bare keys run the items; in its text field they type.
    timeline.canMutate = timeline.hasSelection = timeline.canSplit = true;
    button->setFocus();
    settle();
    QTest::keyClick(button, Qt::Key_I);
    QTest::keyClick(button, Qt::Key_O);
    QTest::keyClick(button, Qt::Key_Backspace);
    QTest::keyClick(button, Qt::Key_B, Qt::ControlModifier);
    EXPECT_EQ(calls, (QStringList{QStringLiteral("start"), QStringLiteral("end"), QStringLiteral("remove"), QStringLiteral("split")}));
    calls.clear();
    field->setFocus();
    settle();
    QTest::keyClicks(field, QStringLiteral("io"));
    QTest::keyClick(field, Qt::Key_Backspace);
    // Typing "io" and then Backspace leaves "i", which shows that the field received all three
    // keys, including the one that removes the selection elsewhere in the viewer.
    EXPECT_EQ(field->text(), QStringLiteral("i"));
    EXPECT_TRUE(calls.isEmpty());
    // The provider refers to locals of this test, while FocusedValues is shared by the whole
    // process. It has to be withdrawn before the test returns, or a later lookup could call into
    // variables that no longer exist.
    FocusedValues::shared().withdraw<SessionViewerTimelineActions>(viewer);
}

TEST_F(LibraryCommandsTest, TheMenuBarHoldsTheFileEditGoAndHelpMenusWithTheWindowsUndo)
{
    makeView();
    showActive();
    QStringList titles;
    // An entry without a menu adds an empty string, so a stray action in the bar would make the
    // comparison fail as well.
    for (QAction *action : view->menuBar()->actions())
        titles.append(action->menu() ? action->menu()->objectName() : QString());
    EXPECT_EQ(titles, (QStringList{QStringLiteral("library-file-menu"), QStringLiteral("library-edit-menu"),
                                   QStringLiteral("library-go-menu"), QStringLiteral("library-help-menu")}));
    auto *edit = view->menuBar()->findChild<QMenu *>(QStringLiteral("library-edit-menu"));
    ASSERT_NE(edit, nullptr);
    // The Edit menu must hold the undo manager's own QAction objects; separate actions with the
    // same text would not pass.
    EXPECT_TRUE(edit->actions().contains(view->undoManager()->undoAction()));
    EXPECT_TRUE(edit->actions().contains(view->undoManager()->redoAction()));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);
}
