// The session list in the real library window over a real encrypted library, driven under the
// offscreen platform: its states, rows and hints, selection, keys, context menus, the filter menu
// and chips, and the inline rename.
#include "SessionViewsFixture.h"

#include "core/library/LibraryErrors.h"
#include "core/library/KeyProviding.h"
#include "sessions/SessionContextMenu.h"
#include "sessions/SessionFilterMenu.h"

#include <QAccessible>
#include <QDialog>
#include <functional>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QToolBar>

#include <vector>

using namespace orvella;
using namespace orvella::test;

namespace {

class SessionListViewTest : public SessionViewsFixture
{
protected:
    // The name of the page on top of the stack. It is checked beside state(), because the state
    // could change without the page following it.
    QString visibleStateName() const
    {
        auto *stack = list()->findChild<QStackedWidget *>();
        return stack->currentWidget()->objectName();
    }
};

} // namespace

// Takes one window through the list's states in a row. Each step starts from what the one before
// left behind, such as the stored session, so the order of the steps matters.
TEST_F(SessionListViewTest, StatesLoadingBlankUnavailableAndFilteredToNothing)
{
    // An empty library whose first load is held shows the loading text, then nothing at all.
    // Without an index from the application state the window keeps its gated store.
    state.index = nullptr;
    // The gate starts closed and is handed to the store before makeView(), so that the window's
    // first load already runs into it.
    auto gate = std::make_shared<TestGate>(false);
    store->pageGates.append(gate);
    makeView();
    host->resize(1300, 800);
    host->show();
    // The list is asked for first, because it may not exist yet while the event loop is still
    // building the window.
    ASSERT_TRUE(spinUntil([&] { return list() && viewModel->isLoading(); }));
    EXPECT_EQ(list()->state(), SessionListState::loading);
    EXPECT_EQ(visibleStateName(), QStringLiteral("session-list-loading"));
    EXPECT_EQ(list()->findChild<QLabel *>(QStringLiteral("session-list-loading"))->text(), QStringLiteral("Loading session…"));
    gate->open();
    ASSERT_TRUE(spinUntil([&] { return !viewModel->isLoading(); }));
    settle();
    EXPECT_EQ(list()->state(), SessionListState::blank);
    EXPECT_EQ(visibleStateName(), QStringLiteral("session-list-blank"));
    // Blank means no message either: the page must have no child widgets at all.
    EXPECT_TRUE(list()->findChild<QWidget *>(QStringLiteral("session-list-blank"))->findChildren<QWidget *>().isEmpty());

    // A failed load: the error verbatim, Retry, and the recovery window only for a missing key.
    struct Case
    {
        std::exception_ptr failure;
        QString description;
        bool restoreShown;
    };
    // The markup in the first message shows that the text is not rendered as rich text. Both
    // failures lead to the same page; the type of the exception, not its text, decides whether the
    // restore button appears.
    for (const Case &c : {Case{std::make_exception_ptr(OrvellaError(QStringLiteral("disk <b>gone</b>"))), QStringLiteral("disk <b>gone</b>"), false},
                          Case{std::make_exception_ptr(core::MasterKeyMissingError(QStringLiteral("no key"))), QStringLiteral("no key"), true}}) {
        // The failure stays set in the store until it is replaced, so it also meets any further
        // load in this round.
        store->pageFailure = c.failure;
        awaitTask(viewModel->refreshSessions());
        settle();
        ASSERT_EQ(list()->state(), SessionListState::unavailable)
            << viewModel->sessionLoadError().value_or(QStringLiteral("none")).toStdString() << viewModel->isLoading()
            << viewModel->sessions().size();
        auto *unavailable = list()->findChild<QWidget *>(QStringLiteral("session-list-unavailable"));
        EXPECT_TRUE(unavailable->isVisible());
        EXPECT_EQ(unavailable->findChild<QLabel *>(QStringLiteral("session-list-unavailable-description"))->text(), c.description);
        EXPECT_EQ(unavailable->findChild<QLabel *>(QStringLiteral("session-list-unavailable-description"))->textFormat(), Qt::PlainText);
        EXPECT_TRUE(unavailable->findChild<QPushButton *>(QStringLiteral("session-list-retry"))->isVisible());
        auto *restore = unavailable->findChild<QPushButton *>(QStringLiteral("session-list-restore"));
        EXPECT_EQ(restore->isVisible(), c.restoreShown) << c.description.toStdString();
        if (c.restoreShown) {
            QTest::mouseClick(restore, Qt::LeftButton);
            // Compares the whole list of opened windows, so a second window from the same click
            // would fail too.
            EXPECT_EQ(openedWindows, QStringList{QStringLiteral("recovery-restore")});
        }
    }

    // Records that cannot be read, and nothing else: the default description.
    store->pageFailure = nullptr;
    // Written straight into the index with a single byte as its content, so the load itself
    // succeeds and the record is what cannot be read. The injected failure has to be cleared
    // first, or its message would be shown in place of the default one.
    core::LibrarySession damaged;
    damaged.id = QStringLiteral("not-a-session");
    damaged.startedAt = at(2);
    stores.sessionIndex->upsertSession(damaged, QByteArray(1, '\0'));
    awaitTask(viewModel->refreshSessions());
    settle();
    ASSERT_EQ(list()->state(), SessionListState::unavailable);
    EXPECT_EQ(list()->findChild<QLabel *>(QStringLiteral("session-list-unavailable-description"))->text(),
              QStringLiteral("Existing session files could not be loaded. Your files have been kept."));
    // The round before had this button visible, so this also shows that it is hidden again once
    // the key is no longer the cause.
    EXPECT_FALSE(list()->findChild<QPushButton *>(QStringLiteral("session-list-restore"))->isVisible());

    // Retry loads again; with a session stored, the list replaces the unavailable view.
    const auto stored = addSession(at(3), QStringLiteral("Retro"));
    QTest::mouseClick(list()->findChild<QPushButton *>(QStringLiteral("session-list-retry")), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return list()->state() == SessionListState::list; }));
    // The damaged record is still in the index; beside a readable session it neither gets a row
    // nor brings the message back.
    EXPECT_EQ(rowIds(), QStringList{stored.id});

    // Filters that match nothing leave an empty list, not a message.
    viewModel->setSessionSearchTokens({core::SessionFilterToken::audio(true)});
    // The token lets through sessions with audio, and the stored one has none. An empty result of
    // a filter must stay apart from both the blank and the unavailable state.
    settle();
    EXPECT_EQ(list()->state(), SessionListState::list);
    EXPECT_EQ(visibleStateName(), QStringLiteral("session-list"));
    EXPECT_EQ(rows()->rowCount(), 0);

    // A running search shows the loading text over a populated list.
    viewModel->setSessionSearchTokens({});
    // Queued before the text is set, because setting the text is what starts the search that has
    // to be held.
    auto search = std::make_shared<TestGate>(false);
    store->searchGates.append(search);
    viewModel->setSessionSearchText(QStringLiteral("retro"));
    settle();
    EXPECT_EQ(list()->state(), SessionListState::loading);
    search->open();
    ASSERT_TRUE(spinUntil([&] { return !viewModel->isSearchingSessions(); }));
    settle();
    EXPECT_EQ(list()->state(), SessionListState::list);
}

TEST_F(SessionListViewTest, RowsHintsSelectionAndPrimaryAction)
{
    QList<core::LibrarySession> sessions;
    // Speech of the system audio: no microphone's person among the names.
    const auto system = core::AudioSource::systemAudio;
    const QString hello = QStringLiteral("hello there");
    // Eleven sessions here and one more below make twelve rows, enough to have some beyond the
    // nine that get a shortcut hint.
    for (int day = 1; day <= 11; ++day)
        sessions.append(addSession(at(day), QStringLiteral("Meeting %1").arg(day), 60, {}, hello, system));
    const auto anna = addSpeaker(QStringLiteral("Anna"));
    // "speaker-2": the analysis' label of a voice nobody has named yet.
    const auto spoken = addSession(at(12), QStringLiteral("With Anna"), 4000,
                                   {uuidLabel(anna), QStringLiteral("name:Guest"), QStringLiteral("speaker-2")}, hello, system);
    open();
    ASSERT_EQ(rows()->rowCount(), 12);
    // Newest first; the speakers as the library names them.
    EXPECT_EQ(rowIds().first(), spoken.id);
    EXPECT_EQ(rows()->index(0).data(SessionListModel::SpeakerTextRole).toString(), QStringLiteral("Anna, Guest, Speaker 2"));
    EXPECT_EQ(rows()->index(1).data(SessionListModel::SpeakerTextRole).toString(), QStringLiteral("Speakers"));
    // The row height before the window grows; the end of the test expects 48 in a spacious one.
    EXPECT_EQ(list()->list()->sizeHintForRow(0), 40);

    // Ctrl held in the window: hints on rows 1 to 9 only.
    QTest::keyPress(list()->list(), Qt::Key_Control, Qt::ControlModifier);
    settle();
    // The key was pressed without being released, so Ctrl counts as held until the release further
    // down. The hint checks in between depend on it.
    ASSERT_TRUE(view->commandHeld());
    for (int row = 0; row < 12; ++row) {
        // Row 0 gives Key_1 and so Ctrl+1, row 8 gives Ctrl+9, and rows 9 to 11 must have an empty
        // hint.
        const QString expected = row < 9 ? QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_1 + row)).toString(QKeySequence::NativeText) : QString();
        EXPECT_EQ(rows()->index(row).data(SessionListModel::ShortcutHintRole).toString(), expected) << row;
    }
    // A fixed text beside the computed ones, since the loop builds its expectation with
    // QKeySequence and would not notice an unexpected spelling.
    EXPECT_EQ(rows()->index(2).data(SessionListModel::ShortcutHintRole).toString(), QStringLiteral("Ctrl+3"));
    // Never on the row being renamed.
    viewModel->requestSessionRename({rowIds()[2]});
    settle();
    EXPECT_TRUE(rows()->index(2).data(SessionListModel::ShortcutHintRole).toString().isEmpty());
    EXPECT_FALSE(rows()->index(1).data(SessionListModel::ShortcutHintRole).toString().isEmpty());
    // Escape ends the rename while Ctrl is still down; the release comes after it, and then the
    // hints must go from the rows as well.
    QTest::keyClick(list()->titleEditor(), Qt::Key_Escape);
    QTest::keyRelease(list()->list(), Qt::Key_Control);
    settle();
    EXPECT_TRUE(rows()->index(0).data(SessionListModel::ShortcutHintRole).toString().isEmpty());

    // A click selects one primary session; Ctrl+click adds to the selection.
    clickRow(rowIds()[1]);
    EXPECT_EQ(viewModel->primarySessionId(), rowIds()[1]);
    EXPECT_TRUE(rows()->index(1).data(SessionListModel::IsPrimaryRole).toBool());
    // The primary row differs from other selected rows for a screen reader too, through the end of
    // its description.
    EXPECT_TRUE(rows()->index(1).data(Qt::AccessibleDescriptionRole).toString().endsWith(QStringLiteral(", Primary")));
    clickRow(rowIds()[3], Qt::ControlModifier);
    // Compared as a set, because the order of the selected ids carries no meaning; the primary
    // session is checked on its own.
    EXPECT_EQ(viewModel->selectedSessionIds(), (QSet<QString>{rowIds()[1], rowIds()[3]}));
    EXPECT_EQ(viewModel->primarySessionId(), rowIds()[1]) << "growing with Ctrl keeps the primary session";

    // A selection made elsewhere shows in the list.
    viewModel->selectSessions({rowIds()[5]});
    settle();
    const QModelIndexList selected = list()->list()->selectionModel()->selectedIndexes();
    // Asserted before first() is used. A single index also shows that the two rows selected
    // earlier were let go.
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected.first().row(), 5);

    // Double-click and Return move the focus to the detail; the list does not change the selection.
    list()->list()->setFocus();
    settle();
    // The focus has to start in the list, or finding it in the detail afterwards would prove
    // nothing.
    ASSERT_EQ(view->focusedField(), LibraryFocusField::content);
    QSignalSpy doubleClicks(list()->list(), &QListView::doubleClicked);
    // As the window system delivers one: a click, then the double-click in its place.
    QTest::mouseClick(list()->list()->viewport(), Qt::LeftButton, Qt::NoModifier, rowCenter(rowIds()[5]));
    QTest::mouseDClick(list()->list()->viewport(), Qt::LeftButton, Qt::NoModifier, rowCenter(rowIds()[5]));
    settle();
    // Shows that the events really arrived as one double-click, so the focus change below can be
    // put down to it.
    EXPECT_EQ(doubleClicks.size(), 1);
    EXPECT_EQ(view->focusedField(), LibraryFocusField::detail);
    EXPECT_EQ(viewModel->primarySessionId(), rowIds()[5]);
    // Back to the list first; otherwise the check after Return would pass on the focus the
    // double-click had already moved.
    list()->list()->setFocus();
    QTest::keyClick(list()->list(), Qt::Key_Return);
    settle();
    EXPECT_EQ(view->focusedField(), LibraryFocusField::detail);

    // Delete asks for the confirmation of the selection; with nothing selected it does nothing.
    list()->list()->setFocus();
    QTest::keyClick(list()->list(), Qt::Key_Delete);
    settle();
    // The key only opens the question: the session waits in the pending list until it is
    // confirmed, and cancelDelete() drops the request before the next step.
    EXPECT_TRUE(viewModel->showDeleteConfirmation());
    ASSERT_EQ(viewModel->sessionsPendingDeletion().size(), 1);
    EXPECT_EQ(viewModel->sessionsPendingDeletion().first().id, rowIds()[5]);
    viewModel->cancelDelete();
    settle();
    viewModel->clearSessionSelection();
    settle();
    list()->list()->setFocus();
    QTest::keyClick(list()->list(), Qt::Key_Delete);
    settle();
    EXPECT_FALSE(viewModel->showDeleteConfirmation());

    // Spacious windows have taller rows.
    host->resize(1700, 1000);
    settle();
    // The height follows the density, not the window's size directly, so the density is settled
    // first. If the size stopped being spacious, the test would fail here and not on a puzzling
    // row height.
    ASSERT_EQ(view->density(), core::LibraryDensity::spacious);
    EXPECT_EQ(list()->list()->sizeHintForRow(0), 48);
}

TEST_F(SessionListViewTest, ArrowKeysSkipOnlyWhenNothingTakesTyping)
{
    const auto session = addSession(at(1), QStringLiteral("One"));
    // Only the model is loaded, not the library window: the list is placed in a plain window
    // below, next to fields that can take the focus from it.
    load();
    // A standard vector: Qt's comparison of two empty lists of numbers hands memcmp null
    // pointers, which the undefined-behaviour sanitizer stops on.
    std::vector<double> skips;
    // Captured by reference like the recorded skips, so each round can withdraw the playback
    // actions without building a new list.
    bool withActions = true;
    SessionListView::Inputs inputs;
    inputs.model = model.get();
    inputs.playbackActions = [&]() -> std::optional<SessionViewerPlaybackActions> {
        if (!withActions)
            return std::nullopt;
        // The skip callback just records its seconds, so no playback is needed to see what a key
        // asked for.
        return SessionViewerPlaybackActions{{}, [&](double seconds) { skips.push_back(seconds); }};
    };
    // Declared after the flag and the vector that the callbacks refer to, so it is destroyed
    // before them. The widgets created below are its children and go with it.
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *column = new SessionListView(inputs, &window);
    layout->addWidget(column);
    auto *field = new QLineEdit(&window);
    layout->addWidget(field);
    auto *spin = new QSpinBox(&window);
    layout->addWidget(spin);
    window.show();
    settle();

    enum class Focus { list, lineEdit, spinBox };
    struct Case
    {
        int key;
        Qt::KeyboardModifiers modifiers;
        Focus focus;
        bool actions;
        bool sheet;
        // The seconds expected from the key; no value means the list must leave the key alone.
        std::optional<double> skip;
    };
    const Qt::KeyboardModifiers shiftAlt = Qt::ShiftModifier | Qt::AltModifier;
    // Left and Right give -5 and 5 seconds, and Shift turns them into 30 with or without Alt. The
    // other rows each take away one condition: the focus sits in a line edit or a spin box, a
    // sheet is open, or there are no playback actions.
    for (const Case &c : {Case{Qt::Key_Left, {}, Focus::list, true, false, -5}, Case{Qt::Key_Right, {}, Focus::list, true, false, 5},
                          Case{Qt::Key_Left, Qt::ShiftModifier, Focus::list, true, false, -30},
                          Case{Qt::Key_Right, shiftAlt, Focus::list, true, false, 30},
                          Case{Qt::Key_Left, {}, Focus::lineEdit, true, false, std::nullopt},
                          Case{Qt::Key_Right, {}, Focus::spinBox, true, false, std::nullopt},
                          Case{Qt::Key_Left, {}, Focus::list, true, true, std::nullopt},
                          Case{Qt::Key_Right, {}, Focus::list, false, false, std::nullopt}}) {
        skips.clear();
        withActions = c.actions;
        // The casts give the branches one common type, which the conditional operator needs. For
        // the spin box the line edit inside it is addressed, as that is where the typing goes.
        QWidget *focus = c.focus == Focus::list ? static_cast<QWidget *>(column->list())
                         : c.focus == Focus::lineEdit ? static_cast<QWidget *>(field)
                                                      : static_cast<QWidget *>(spin->findChild<QLineEdit *>());
        focus->setFocus();
        // Owned by the round, so the sheet is gone before the next row and cannot block its key.
        std::unique_ptr<QDialog> sheet;
        if (c.sheet) {
            sheet = std::make_unique<QDialog>(&window);
            sheet->setWindowModality(Qt::WindowModal);
            sheet->show();
            settle();
        }
        // Delivered to the list as if it had the focus: the guard looks at the real focus.
        QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers);
        QCoreApplication::sendEvent(column->list(), &press);
        EXPECT_EQ(press.isAccepted(), c.skip.has_value()) << c.key << " " << int(c.focus) << c.sheet << c.actions;
        // Compares the whole record, so one key press causing two skips fails as well as a wrong
        // number.
        EXPECT_EQ(skips, c.skip ? std::vector<double>{*c.skip} : std::vector<double>{}) << c.key << " " << int(c.focus) << c.sheet << c.actions;
    }
    Q_UNUSED(session);
}

TEST_F(SessionListViewTest, ContextMenusForOneSeveralNoneAndARecordingSession)
{
    const auto plain = addSession(at(1), QStringLiteral("Plain"));
    auto commented = addSession(at(2), QStringLiteral("Commented"));
    // A comment of blanks alone counts as none: the menu below must offer "Add Comment…" for this
    // session and no "Clear Comment".
    awaitTask(service->setSessionComment(commented.id, QStringLiteral(" \n ")));
    const auto withNote = addSession(at(3), QStringLiteral("Noted"));
    awaitTask(service->setSessionComment(withNote.id, QStringLiteral("call back")));
    // Created but not finished, so it stands for the recording in progress.
    const QString activeId = awaitTask(service->createSession(at(4)));
    addFolder(QStringLiteral("Clients & Partners"));
    // The configured format leads the export menu, so "Export CSV…" must come first, with the
    // other formats after the separator.
    outputFormat = core::OutputFormat::csv;
    // The window keeps its gated store (no index from the application state): a search can be held.
    state.index = nullptr;
    open();
    ASSERT_EQ(rows()->rowCount(), 4);

    // Empty space: no menu.
    EXPECT_EQ(list()->popUpContextMenu(QPoint(5, list()->list()->viewport()->height() - 2)), nullptr);

    // One session: the whole menu, the comment item by the stored comment.
    struct Single
    {
        QString id;
        QStringList entries;
    };
    // The part below the comment items is the same for all four sessions, so the table spells out
    // only what differs.
    const QStringList exportAndBelow{QStringLiteral("-"), QStringLiteral("Export"), QStringLiteral("Edit Speakers…"),
                                     QStringLiteral("-"), QStringLiteral("Move to Folder"), QStringLiteral("-"), QStringLiteral("Delete")};
    // Blank comment and no comment give the same menu, and a real comment brings two items. The
    // recording session keeps its rename and comment items but has them switched off, while
    // export, speakers, move and delete stay on.
    for (const Single &c : {Single{plain.id, QStringList{QStringLiteral("Open"), QStringLiteral("-"), QStringLiteral("Rename"),
                                                          QStringLiteral("Add Comment…")} + exportAndBelow},
                            Single{commented.id, QStringList{QStringLiteral("Open"), QStringLiteral("-"), QStringLiteral("Rename"),
                                                              QStringLiteral("Add Comment…")} + exportAndBelow},
                            Single{withNote.id, QStringList{QStringLiteral("Open"), QStringLiteral("-"), QStringLiteral("Rename"),
                                                             QStringLiteral("Edit Comment…"), QStringLiteral("Clear Comment")} + exportAndBelow},
                            Single{activeId, QStringList{QStringLiteral("Open"), QStringLiteral("-"), QStringLiteral("Rename (off)"),
                                                          QStringLiteral("Add Comment… (off)")} + exportAndBelow}}) {
        QMenu *menu = list()->popUpContextMenu(rowCenter(c.id));
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(entries(menu), c.entries) << c.id.toStdString();
        EXPECT_EQ(action(menu, QStringLiteral("session-context-open"))->shortcut(), QKeySequence(Qt::Key_Return));
        EXPECT_EQ(action(menu, QStringLiteral("session-context-delete"))->shortcut(), QKeySequence(Qt::Key_Delete));
        auto *exportMenu = menu->findChild<QMenu *>(QStringLiteral("session-context-export"));
        EXPECT_EQ(entries(exportMenu), (QStringList{QStringLiteral("Export CSV…"), QStringLiteral("-"), QStringLiteral("Transcript Bundle…"),
                                                    QStringLiteral("PDF…"), QStringLiteral("Markdown…"), QStringLiteral("Plain Text…")}));
        // The folder's name is shown as it is, not as a mnemonic.
        auto *move = menu->findChild<QMenu *>(QStringLiteral("session-context-move"));
        // The raw action texts are collected, in which Qt writes a literal ampersand as two. A
        // single one would be taken as the mark of a mnemonic and vanish from the folder's name.
        QStringList folders;
        for (QAction *item : move->actions())
            folders.append(item->text());
        EXPECT_TRUE(folders.contains(QStringLiteral("Clients && Partners"))) << folders.join(QLatin1Char('|')).toStdString();
        menu->close();
    }

    // "Edit Speakers…" follows only the analysis: one held in the session's background pass.
    auto pass = std::make_shared<TestGate>(false);
    viewModel->isSessionPendingConfirmation = [](const QString &) { return true; };
    viewModel->joinBackgroundSpeakerPass = [pass](QString) { return pass->pass(); };
    QMenu *plainMenu = list()->popUpContextMenu(rowCenter(plain.id));
    action(plainMenu, QStringLiteral("session-context-edit-speakers"))->trigger();
    ASSERT_TRUE(spinUntil([&] { return viewModel->isDiarizing(); })) << viewModel->diarizationError().value_or(QString()).toStdString();
    plainMenu->close();
    // Asked for on a different session from the one being analysed: a running analysis switches
    // the item off there too, while rename and delete stay available.
    QMenu *duringAnalysis = list()->popUpContextMenu(rowCenter(withNote.id));
    EXPECT_FALSE(action(duringAnalysis, QStringLiteral("session-context-edit-speakers"))->isEnabled());
    EXPECT_TRUE(action(duringAnalysis, QStringLiteral("session-context-rename"))->isEnabled());
    EXPECT_TRUE(action(duringAnalysis, QStringLiteral("session-context-delete"))->isEnabled());
    duringAnalysis->close();
    pass->open();
    ASSERT_TRUE(spinUntil([&] { return !viewModel->isDiarizing(); }));
    settle();

    // Two selected: the move and the delete with the count, nothing else.
    clickRow(plain.id);
    clickRow(withNote.id, Qt::ControlModifier);
    // Both clicks must have counted, or the menu below would be the one for a single session.
    ASSERT_EQ(viewModel->selectedSessionIds().size(), 2);
    QMenu *several = list()->popUpContextMenu(rowCenter(plain.id));
    ASSERT_NE(several, nullptr);
    EXPECT_EQ(entries(several), (QStringList{QStringLiteral("Move to Folder"), QStringLiteral("-"), QStringLiteral("Delete 2 Sessions")}));
    EXPECT_EQ(action(several, QStringLiteral("session-context-delete"))->shortcut(), QKeySequence(Qt::Key_Delete));
    action(several, QStringLiteral("session-context-delete"))->trigger();
    settle();
    EXPECT_TRUE(viewModel->showDeleteConfirmation());
    // Both selected sessions are pending, not just the row under the pointer; the cancel below
    // keeps them for the steps that follow.
    EXPECT_EQ(viewModel->sessionsPendingDeletion().size(), 2);
    viewModel->cancelDelete();
    settle();
    // A row outside the selection gets its own menu.
    QMenu *outside = list()->popUpContextMenu(rowCenter(commented.id));
    EXPECT_EQ(entries(outside).first(), QStringLiteral("Open"));
    outside->close();

    // While a search runs, bulk actions are refused: no menu for several, one still has one.
    auto search = std::make_shared<TestGate>(false);
    store->searchGates.append(search);
    viewModel->setSessionSearchText(QStringLiteral("plain"));
    settle();
    ASSERT_FALSE(viewModel->sessionQueryAllowsActions());
    // The menu is filled directly here, because the return value is what says whether there is
    // anything to show: false for the two selected sessions, true for a single one.
    QMenu bulk;
    EXPECT_FALSE(SessionContextMenu::fill(&bulk, viewModel, viewModel->selectedSessionIds(), {}));
    QMenu single;
    EXPECT_TRUE(SessionContextMenu::fill(&single, viewModel, {plain.id}, {}));
    // Let go before the test ends, so that no search is left waiting when the window and the store
    // are taken down.
    search->open();
    ASSERT_TRUE(spinUntil([&] { return !viewModel->isSearchingSessions(); }));
}

TEST_F(SessionListViewTest, ContextMenuActionsReachTheModel)
{
    const auto first = addSession(at(1), QStringLiteral("First"));
    // Given a transcript of its own, whose words are looked for in the exported file at the end.
    const auto second = addSession(at(2), QStringLiteral("Second"), 60, {}, QStringLiteral("alpha beta gamma"));
    const auto folder = addFolder(QStringLiteral("Clients"));
    open();

    // Open selects and moves the focus to the detail.
    QMenu *menu = list()->popUpContextMenu(rowCenter(first.id));
    action(menu, QStringLiteral("session-context-open"))->trigger();
    settle();
    EXPECT_EQ(viewModel->primarySessionId(), first.id);
    EXPECT_EQ(view->focusedField(), LibraryFocusField::detail);

    // The comment item opens the window's comment sheet for the session.
    menu = list()->popUpContextMenu(rowCenter(second.id));
    action(menu, QStringLiteral("session-context-comment"))->trigger();
    settle();
    ASSERT_TRUE(viewModel->commentEditorSession());
    EXPECT_EQ(viewModel->commentEditorSession()->id, second.id);
    auto *sheet = view->findChild<QDialog *>(QStringLiteral("library-comment-sheet"));
    ASSERT_NE(sheet, nullptr);
    sheet->close();
    settle();

    // Move to Folder files the session.
    menu = list()->popUpContextMenu(rowCenter(second.id));
    auto *move = menu->findChild<QMenu *>(QStringLiteral("session-context-move"));
    ASSERT_NE(move, nullptr);
    EXPECT_TRUE(move->menuAction()->isEnabled()) << "a folder to move to";
    // Looked up by its text, which works as written because this name has no ampersand to double.
    QAction *clients = nullptr;
    for (QAction *item : move->actions())
        if (item->text() == QStringLiteral("Clients"))
            clients = item;
    ASSERT_NE(clients, nullptr);
    clients->trigger();
    // The move finishes in the background, so the stored session is read again until the folder
    // appears. Reading it through the service shows that the move was saved and not just
    // displayed.
    ASSERT_TRUE(spinUntil([&] {
        const auto stored = awaitTask(service->loadSession(second.id));
        return stored && stored->folderId == folder.id;
    }));
    menu->close();

    // Export as Markdown asks where and writes the file.
    const QString target = dir.filePath(QStringLiteral("second.md"));
    // The answer has to be ready before the action runs, since the export asks for its file name
    // at once.
    dialogs.answerFile(target);
    menu = list()->popUpContextMenu(rowCenter(second.id));
    auto *exportMenu = menu->findChild<QMenu *>(QStringLiteral("session-context-export"));
    action(exportMenu, QStringLiteral("export-configured"))->trigger(); // Markdown, the configured format
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(target); }));
    QFile written(target);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_TRUE(written.readAll().contains("alpha beta gamma"));
    EXPECT_FALSE(viewModel->errorMessage());
}

// "Move to Folder" with no folder to move to is off rather than an empty submenu, for one
// session and for several.
TEST_F(SessionListViewTest, MoveToFolderIsOffWithoutAFolderToMoveTo)
{
    const auto first = addSession(at(1), QStringLiteral("First"));
    const auto second = addSession(at(2), QStringLiteral("Second"));
    open();
    // What to do before the menu is opened. The first row does nothing, so it has to come before
    // the one that selects two sessions.
    struct Case { const char *what; std::function<void()> select; };
    const Case cases[] = {{"one session", [] {}},
                          {"two sessions", [&] {
                               clickRow(first.id);
                               clickRow(second.id, Qt::ControlModifier);
                           }}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.select();
        QMenu *menu = list()->popUpContextMenu(rowCenter(first.id));
        ASSERT_NE(menu, nullptr);
        auto *move = menu->findChild<QMenu *>(QStringLiteral("session-context-move"));
        ASSERT_NE(move, nullptr);
        EXPECT_TRUE(move->isEmpty());
        // The state of a submenu's entry sits on its menuAction(), not on the items inside, of
        // which there are none here.
        EXPECT_FALSE(move->menuAction()->isEnabled());
        EXPECT_TRUE(entries(menu).contains(QStringLiteral("Move to Folder (off)"))) << entries(menu).join(u'|').toStdString();
        menu->close();
    }
}

TEST_F(SessionListViewTest, FilterMenuCheckMarksAndChips)
{
    const auto anna = addSpeaker(QStringLiteral("Anna"));
    addSession(at(14, 9), QStringLiteral("Today"), 60, {uuidLabel(anna)});
    addSession(at(1), QStringLiteral("Earlier"));
    open();

    auto *button = list()->filterButton();
    // In the window's toolbar, beside its other items.
    EXPECT_EQ(button->parentWidget(), view->findChild<QToolBar *>(QStringLiteral("library-toolbar")));
    EXPECT_EQ(button->accessibleName(), QStringLiteral("Filter & Sort"));
    EXPECT_EQ(button->symbolName(), QStringLiteral("line.3.horizontal.decrease.circle"));
    // The bar exists from the start and is merely hidden without tokens, so the same pointer
    // serves the whole test.
    auto *chips = list()->findChild<SessionFilterChipBar *>();
    EXPECT_FALSE(chips->isVisible());

    SessionFilterMenu *menu = button->filterMenu();
    // The entries and check marks are made anew by rebuild(), so it is called after each change
    // and the actions are looked up again by name instead of being kept.
    menu->rebuild();
    QStringList checked;
    for (QAction *item : menu->actions())
        if (item->isChecked())
            checked.append(item->text());
    // Sort orders and filters share the menu, so a single checked entry means the default order
    // and no filter at all.
    EXPECT_EQ(checked, QStringList{QStringLiteral("Date (Newest First)")});
    EXPECT_EQ(action(menu, QStringLiteral("session-filter-clear-all")), nullptr);

    // Sorting: exactly the chosen order is checked.
    action(menu, QStringLiteral("session-sort-duration_asc"))->trigger();
    menu->rebuild();
    EXPECT_EQ(viewModel->sessionSortOrder(), core::SessionSortOrder::durationAscending);
    EXPECT_TRUE(action(menu, QStringLiteral("session-sort-duration_asc"))->isChecked());
    EXPECT_FALSE(action(menu, QStringLiteral("session-sort-date_desc"))->isChecked());

    // A date range and the audio filter: checked, chips in order, the filled symbol.
    action(menu, QStringLiteral("session-filter-date-today"))->trigger();
    // Rebuilt between the two choices, so the second one is made from a menu that already knows
    // the first.
    menu->rebuild();
    action(menu, QStringLiteral("session-filter-no-audio"))->trigger();
    menu->rebuild();
    settle();
    EXPECT_TRUE(action(menu, QStringLiteral("session-filter-date-today"))->isChecked());
    EXPECT_TRUE(action(menu, QStringLiteral("session-filter-no-audio"))->isChecked());
    EXPECT_FALSE(action(menu, QStringLiteral("session-filter-has-audio"))->isChecked());
    EXPECT_NE(action(menu, QStringLiteral("session-filter-clear-all")), nullptr);
    EXPECT_TRUE(chips->isVisible());
    EXPECT_EQ(chips->chipLabels(), (QStringList{core::dateRangeTitle(core::DateRange::today), QStringLiteral("No Audio")}));
    EXPECT_EQ(button->symbolName(), QStringLiteral("line.3.horizontal.decrease.circle.fill"));
    // Just the session named "Today" is left: it falls in the chosen range and has no audio.
    EXPECT_EQ(rows()->rowCount(), 1);

    // Choosing a checked item removes exactly that token; again adds it back at the end.
    action(menu, QStringLiteral("session-filter-date-today"))->trigger();
    menu->rebuild();
    action(menu, QStringLiteral("session-filter-date-today"))->trigger();
    settle();
    EXPECT_EQ(chips->chipLabels(), (QStringList{QStringLiteral("No Audio"), core::dateRangeTitle(core::DateRange::today)}));

    // A chip's remove button removes its token; the last one hides the bar.
    QTest::mouseClick(chips->findChild<QToolButton *>(QStringLiteral("session-filter-chip-remove-0")), Qt::LeftButton);
    settle();
    EXPECT_EQ(chips->chipLabels(), QStringList{core::dateRangeTitle(core::DateRange::today)});
    // The buttons are numbered by position, so once the first chip is gone the remaining one has
    // moved up to number 0.
    QTest::mouseClick(chips->findChild<QToolButton *>(QStringLiteral("session-filter-chip-remove-0")), Qt::LeftButton);
    settle();
    EXPECT_TRUE(viewModel->sessionSearchTokens().isEmpty());
    EXPECT_FALSE(chips->isVisible());

    // The speaker filter alone: the filled symbol and "Clear All Filters", but no chips.
    menu->rebuild();
    QAction *annaItem = nullptr;
    // The speakers' entries share one object name, so the one wanted is told apart by the name in
    // its data.
    for (QAction *item : menu->actions())
        if (item->objectName() == QStringLiteral("session-filter-speaker") && item->data().toString() == QStringLiteral("Anna"))
            annaItem = item;
    ASSERT_NE(annaItem, nullptr);
    annaItem->trigger();
    menu->rebuild();
    settle();
    EXPECT_TRUE(viewModel->isSpeakerFilterActive(QStringLiteral("Anna")));
    EXPECT_EQ(button->symbolName(), QStringLiteral("line.3.horizontal.decrease.circle.fill"));
    // The speaker filter is not among the tokens the chips are made from, so the symbol has to
    // show it without their help.
    EXPECT_FALSE(chips->isVisible());
    action(menu, QStringLiteral("session-filter-clear-all"))->trigger();
    settle();
    EXPECT_FALSE(viewModel->isSpeakerFilterActive());
    EXPECT_EQ(button->symbolName(), QStringLiteral("line.3.horizontal.decrease.circle"));
}

TEST_F(SessionListViewTest, FilterMenuWithoutSpeakersAndTheChipBarsClearButton)
{
    // No labels, and speech from the system audio, so there is nobody the menu could list as a
    // speaker.
    addSession(at(1), QStringLiteral("Alone"), 60, {}, QStringLiteral("hello there"), core::AudioSource::systemAudio);
    open();
    SessionFilterMenu *menu = list()->filterButton()->filterMenu();
    menu->rebuild();
    QAction *none = action(menu, QStringLiteral("session-filter-no-speakers"));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->text(), QStringLiteral("No speakers found"));
    // The entry is a notice, not a choice, so it must not be selectable.
    EXPECT_FALSE(none->isEnabled());
    EXPECT_EQ(action(menu, QStringLiteral("session-filter-speaker")), nullptr);

    // Tokens typed into the search field show as chips; the bar's clear button clears them.
    viewModel->setSessionSearchTokens({core::SessionFilterToken::audio(true), core::SessionFilterToken::duration(core::DurationRange::overThirtyMinutes)});
    settle();
    auto *chips = list()->findChild<SessionFilterChipBar *>();
    EXPECT_EQ(chips->chipLabels().size(), 2);
    QTest::mouseClick(chips->findChild<QToolButton *>(QStringLiteral("session-filter-chips-clear")), Qt::LeftButton);
    settle();
    EXPECT_TRUE(viewModel->sessionSearchTokens().isEmpty());
    EXPECT_FALSE(chips->isVisible());
}

TEST_F(SessionListViewTest, InlineRenameSettlesOncePerEdit)
{
    const auto first = addSession(at(1), QStringLiteral("First"));
    const auto second = addSession(at(2), QStringLiteral("Second"));
    open();
    // Counts every end of an edit; the second argument of the signal says what ended it.
    QSignalSpy finished(list(), &SessionListView::titleEditFinished);

    // Return, then the focus leaving: one submit, and the title stored.
    clickRow(first.id);
    viewModel->requestSessionRename({first.id});
    settle();
    QLineEdit *editor = list()->titleEditor();
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(editor->isVisible());
    EXPECT_EQ(editor->text(), QStringLiteral("First"));
    // The editor opens with the old title, so all of it is selected for the typing to replace it.
    editor->selectAll();
    QTest::keyClicks(editor, QStringLiteral("Kick-off"));
    QTest::keyClick(editor, Qt::Key_Return);
    // Taking the focus away after Return is a second reason to end the edit. It must not report
    // again, or the same title would be settled twice.
    list()->list()->setFocus();
    settle();
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished.first().at(1).value<core::SessionTitleEditTrigger>(), core::SessionTitleEditTrigger::submit);
    EXPECT_EQ(list()->titleEditor(), nullptr);
    EXPECT_FALSE(viewModel->renamingSessionId());
    // The title reaches the store first and the row after a reload, both in the background, so
    // each is waited for on its own.
    ASSERT_TRUE(spinUntil([&] { return awaitTask(service->loadSession(first.id))->title == QStringLiteral("Kick-off"); }));
    ASSERT_TRUE(spinUntil([&] { return rows()->index(rows()->indexOf(first.id).row()).data().toString() == QStringLiteral("Kick-off"); }));

    // Escape gives the edit up: the stored title stays and the row shows it.
    finished.clear();
    viewModel->requestSessionRename({first.id});
    settle();
    editor = list()->titleEditor();
    ASSERT_NE(editor, nullptr);
    editor->selectAll();
    QTest::keyClicks(editor, QStringLiteral("Nope"));
    QTest::keyClick(editor, Qt::Key_Escape);
    settle();
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished.first().at(1).value<core::SessionTitleEditTrigger>(), core::SessionTitleEditTrigger::cancel);
    settle();
    // Read once after settling, with no waiting loop: the old title is in place already, so a loop
    // would succeed at once and prove no more.
    EXPECT_EQ(awaitTask(service->loadSession(first.id))->title, QStringLiteral("Kick-off"));
    EXPECT_EQ(rows()->indexOf(first.id).data().toString(), QStringLiteral("Kick-off"));

    // Another row becoming primary ends the edit with focusLoss (and stores what was typed).
    finished.clear();
    viewModel->requestSessionRename({first.id});
    settle();
    editor = list()->titleEditor();
    ASSERT_NE(editor, nullptr);
    editor->selectAll();
    QTest::keyClicks(editor, QStringLiteral("Planning"));
    // The selection is changed through the model and not by a click, so the edit has to end
    // without any mouse or focus event from the test.
    viewModel->selectSessions({second.id});
    settle();
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished.first().at(1).value<core::SessionTitleEditTrigger>(), core::SessionTitleEditTrigger::focusLoss);
    // Unlike Escape, losing the row keeps the work: the typed title is stored for the first
    // session although the second is now selected.
    ASSERT_TRUE(spinUntil([&] { return awaitTask(service->loadSession(first.id))->title == QStringLiteral("Planning"); }));
}

namespace {

// The interfaces a screen reader reaches from `root` by walking the accessibility tree.
QList<QAccessibleInterface *> reachable(QAccessibleInterface *root)
{
    QList<QAccessibleInterface *> found;
    // Nodes still to visit. Taking from the front and adding children at the end walks the tree
    // level by level, without recursion.
    QList<QAccessibleInterface *> open{root};
    while (!open.isEmpty()) {
        QAccessibleInterface *node = open.takeFirst();
        // A child can be null or no longer valid; it is dropped here together with whatever lies
        // below it.
        if (!node || !node->isValid())
            continue;
        found.append(node);
        for (int i = 0; i < node->childCount(); ++i)
            open.append(node->child(i));
    }
    return found;
}

} // namespace

TEST_F(SessionListViewTest, TheRenameFieldIsOnTheAccessibilityTreeOverItsRow)
{
    const auto first = addSession(at(1), QStringLiteral("First"));
    addSession(at(2), QStringLiteral("Second"));
    open();
    clickRow(first.id);
    viewModel->requestSessionRename({first.id});
    settle();
    QLineEdit *editor = list()->titleEditor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->objectName(), QStringLiteral("session-title-editor"));

    QAccessibleInterface *field = nullptr;
    // The walk starts at the window, as a screen reader would. Asking for the editor's interface
    // directly would succeed even if no parent listed it as a child.
    for (QAccessibleInterface *node : reachable(QAccessible::queryAccessibleInterface(list()->window()))) {
        if (node->object() == editor)
            field = node;
    }
    ASSERT_NE(field, nullptr) << "a screen reader cannot reach the field";
    EXPECT_EQ(field->role(), QAccessible::EditableText);
    EXPECT_EQ(field->text(QAccessible::Name), QStringLiteral("Title"));
    // The field has to report the focus as well, or a screen reader would not announce that typing
    // goes there.
    EXPECT_TRUE(field->state().focused);

    // Still over the title of its row.
    const QRect row = list()->list()->visualRect(rows()->indexOf(first.id));
    // The row's rectangle is in the viewport's coordinates and the editor's in its own, so both
    // are turned into screen positions before they are compared.
    const QRect shownRow(list()->list()->viewport()->mapToGlobal(row.topLeft()), row.size());
    // Only the centre has to lie in the row, so an editor slightly taller than its row would still
    // pass.
    EXPECT_TRUE(shownRow.contains(editor->mapToGlobal(editor->rect().center())));
}
