// The Speakers pane's list in the library window over a real encrypted library: rows and their
// accessible labels, the empty state, the selection both ways, the scroll anchor, the context
// menu and its actions, the rename sheet, and the Remove and Forget confirmations and runs.
#include "SpeakerLibraryFixture.h"

#include "core/library/LibraryDragPayload.h"
#include "core/library/SessionFilterToken.h"
#include "core/timeline/SpeakerTimelineColorToken.h"
#include "core/timeline/SpeakerTimelineIdentity.h"
#include "speakerlibrary/SpeakerActionRuns.h"
#include "speakerlibrary/SpeakerLibraryTexts.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>

using namespace orvella;
using namespace orvella::core;
using namespace orvella::test;

namespace {

// Adds the two helpers that the confirmation tests share. Two scripted presenters are in play:
// `pages` answers the list's Remove and Forget confirmations, `dialogs` answers the alerts in
// which the window shows errors. Answers have to be queued before the action that raises the alert
// is triggered.
class SpeakerListViewTest : public SpeakerLibraryFixture
{
protected:
    // The first alert's call, checked to be the only one.
    ScriptedDialogPresenter::Call onlyAlert() const
    {
        // ASSERT cannot be used in a function that returns a value, so a wrong count is recorded
        // and the test goes on; `value(0)` then gives an empty call instead of reading past the
        // end of the list.
        EXPECT_EQ(pages.calls().size(), 1);
        return pages.calls().value(0);
    }

    // Waits until no removal or forgetting is under way; call it after the action was triggered,
    // as it returns at once when nothing runs. The end of the runs does not mean that the model
    // has its new lists yet, so tests that look at those wait for them separately.
    bool waitForRuns()
    {
        auto *runs = view->findChild<SpeakerActionRuns *>();
        // A missing run object counts as idle.
        return spinUntil([&] { return !runs || !runs->hasRuns(); });
    }
};

} // namespace

TEST_F(SpeakerListViewTest, RowsShowNameQualityAndLastSeen)
{
    // The three amounts sit at the edges of the quality steps: just below 30 s, exactly 30 s and
    // exactly 60 s.
    const auto anna = addSpeaker(QStringLiteral("Anna"), {1, 0}, 29.99);
    const auto bob = addSpeaker(QStringLiteral("Bob"), {0, 1}, 30);
    const auto cleo = addSpeaker(QStringLiteral("Cleo"), {1, 1}, 60);
    // Anna was seen 5 minutes and 10 seconds before this "now"; the rest is cut, so her row reads
    // "5 min. ago".
    clock.setNow(anna.lastSeenAt.addSecs(5 * 60 + 10));
    open();
    ASSERT_NE(list(), nullptr);
    EXPECT_TRUE(list()->list()->isVisible());
    EXPECT_EQ(rowNames(), (QStringList{QStringLiteral("Anna"), QStringLiteral("Bob"), QStringLiteral("Cleo")}));
    struct Case { QUuid id; const char *label; };
    // Bob and Cleo are stored after Anna with times of their own, so their minutes are worked out
    // from the stored times. The whole-number division cuts just as the row's text does.
    const qint64 bobAgo = bob.lastSeenAt.secsTo(clock.now()) / 60;
    const qint64 cleoAgo = cleo.lastSeenAt.secsTo(clock.now()) / 60;
    for (const Case &c : {Case{anna.id, "Anna, Minimal recognition quality, last seen 5 min. ago"}}) {
        const QModelIndex index = list()->rows()->indexOf(c.id);
        EXPECT_EQ(index.data(Qt::AccessibleTextRole).toString(), QLatin1String(c.label));
        EXPECT_EQ(index.data(SpeakerListModel::lastSeenRole).toString(), QStringLiteral("5 min. ago"));
        // The orange "Minimal" is explained on the row.
        EXPECT_TRUE(index.data(Qt::ToolTipRole).toString().contains(QStringLiteral("may not recognize")));
        // A screen reader gets the same explanation as the tooltip gives to the mouse.
        EXPECT_EQ(index.data(Qt::AccessibleDescriptionRole), index.data(Qt::ToolTipRole));
    }
    EXPECT_EQ(list()->rows()->indexOf(bob.id).data(Qt::AccessibleTextRole).toString(),
              QStringLiteral("Bob, Good recognition quality, last seen %1 min. ago").arg(bobAgo));
    EXPECT_EQ(list()->rows()->indexOf(cleo.id).data(Qt::AccessibleTextRole).toString(),
              QStringLiteral("Cleo, Excellent recognition quality, last seen %1 min. ago").arg(cleoAgo));
    // The dot has the speaker's timeline colour, the same as the page's avatar.
    EXPECT_EQ(list()->rows()->indexOf(anna.id).data(SpeakerListModel::colorRole).value<QColor>(),
              SpeakerTimelineColorToken::token(SpeakerTimelineIdentity::storedSpeaker(anna.id)).color());
    EXPECT_FALSE(list()->list()->accessibleName().isEmpty());
}

TEST_F(SpeakerListViewTest, TheEmptyStateShowsOnlyWithoutAnyStoredSpeaker)
{
    open();
    // The search is set while the library is empty, to tell "no speakers" from "no matches": the
    // empty state depends on the stored speakers, not on the rows left by the search.
    viewModel->setSpeakerSearchText(QStringLiteral("zz"));
    settle();
    auto *empty = list()->findChild<QWidget *>(QStringLiteral("speaker-list-empty"));
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->isVisible()) << "no speaker at all: the empty state, also with a search text";
    EXPECT_EQ(list()->findChild<QLabel *>(QStringLiteral("speaker-list-empty-title"))->text(), QStringLiteral("No Known Speakers"));
    EXPECT_EQ(list()->findChild<QLabel *>(QStringLiteral("speaker-list-empty-description"))->text(),
              QStringLiteral("Speakers are enrolled when you label voices after a transcription session."));

    addSpeaker(QStringLiteral("Anna"));
    // Anna is stored after the window opened, so the model is loaded again before the list is
    // checked. The search "zz" still stands and hides her.
    awaitTask(viewModel->loadData());
    settle();
    EXPECT_FALSE(empty->isVisible());
    EXPECT_TRUE(list()->list()->isVisible()) << "speakers exist but none matches: an empty list, no message";
    EXPECT_EQ(list()->rows()->rowCount(), 0);
    // Clearing the search brings the row back without another load.
    viewModel->setSpeakerSearchText(QString());
    settle();
    EXPECT_EQ(rowNames(), QStringList{QStringLiteral("Anna")});
}

TEST_F(SpeakerListViewTest, TheSelectionIsTheModelsBothWaysAndTheDetailFollows)
{
    const auto anna = addSpeaker(QStringLiteral("Anna"));
    const auto bob = addSpeaker(QStringLiteral("Bob"), {0, 1});
    const auto cleo = addSpeaker(QStringLiteral("Cleo"), {1, 1});
    open();
    EXPECT_EQ(slotViewName("library-detail"), QStringLiteral("no-speaker-selected"));

    // A plain click replaces the selection, and its row becomes the anchor from which the Shift
    // click below extends.
    clickRow(bob.id);
    EXPECT_EQ(viewModel->selectedSpeakerIds(), QSet<QUuid>{bob.id});
    ASSERT_NE(detail(), nullptr);
    EXPECT_EQ(detail()->speaker().id, bob.id);
    clickRow(cleo.id, Qt::ShiftModifier);
    EXPECT_EQ(viewModel->selectedSpeakerIds(), (QSet<QUuid>{bob.id, cleo.id}));
    EXPECT_EQ(detail()->speaker().id, bob.id) << "several selected: the first in list order";
    // Control adds one row and leaves the range from Bob to Cleo selected.
    clickRow(anna.id, Qt::ControlModifier);
    EXPECT_EQ(viewModel->selectedSpeakerIds(), (QSet<QUuid>{anna.id, bob.id, cleo.id}));

    // The model's selection moves the highlight.
    viewModel->setSelectedSpeakerIds({cleo.id});
    settle();
    // Read from the list widget's own selection, because the change was made in the model and has
    // to reach the widget.
    const QModelIndexList highlighted = list()->list()->selectionModel()->selectedIndexes();
    ASSERT_EQ(highlighted.size(), 1);
    EXPECT_EQ(highlighted.first().data(SpeakerListModel::idRole).toUuid(), cleo.id);
    EXPECT_EQ(detail()->speaker().id, cleo.id);
    // A row drags the library model's speaker payload: the selection it belongs to.
    viewModel->setSelectedSpeakerIds({anna.id, cleo.id});
    settle();
    // `mimeData` hands over a new object that the caller owns. Only Cleo's row is passed in, yet
    // the payload must name Anna too, since a drag of a selected row takes the whole selection
    // along.
    std::unique_ptr<QMimeData> drag(list()->rows()->mimeData({list()->rows()->indexOf(cleo.id)}));
    ASSERT_NE(drag, nullptr);
    const auto payload = LibraryDragContract::decodePayload(drag->data(LibraryDragTypes::speakers()), LibraryDragTypes::speakers());
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->kind, LibraryDragPayload::Kind::speakers);
    // Compared as sets because the order of the ids in the payload does not matter here. The ids
    // travel in lower case and without braces, so the expected ones are written the same way.
    EXPECT_EQ(QSet<QString>(payload->itemIds.cbegin(), payload->itemIds.cend()),
              (QSet<QString>{anna.id.toString(QUuid::WithoutBraces).toLower(), cleo.id.toString(QUuid::WithoutBraces).toLower()}));

    // A double click opens nothing: no sheet, no other pane.
    clickRow(anna.id);
    EXPECT_EQ(viewModel->selectedSpeakerIds(), QSet<QUuid>{anna.id});
    QTest::mouseDClick(list()->list()->viewport(), Qt::LeftButton, Qt::NoModifier, rowCenter(anna.id));
    settle();
    EXPECT_EQ(view->findChild<QDialog *>(), nullptr);
    EXPECT_EQ(view->pane(), LibraryWorkspacePane::speakers);
}

TEST_F(SpeakerListViewTest, TheScrollAnchorScrollsTheListAndFollowsIt)
{
    QList<StoredSpeaker> speakers;
    // The numbers are padded to two digits so that order by name and order of creation agree;
    // unpadded, "Speaker 10" would sort before "Speaker 2" and the checks by index would look at
    // the wrong rows.
    for (int i = 0; i < 60; ++i)
        speakers.append(addSpeaker(QStringLiteral("Speaker %1").arg(i, 2, 10, QLatin1Char('0')), {float(i), 1}));
    open();
    QScrollBar *bar = list()->list()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "the list must be taller than its place";
    EXPECT_EQ(bar->value(), 0);
    // Row 45 of 60 lies well below the first screenful, so the list has to move to show it.
    view->setSpeakerListScrollAnchor(speakers[45].id);
    settle();
    EXPECT_GT(bar->value(), 0);
    // The row's center must be in view; where in the view it ends up is left open.
    EXPECT_TRUE(list()->list()->viewport()->rect().contains(rowCenter(speakers[45].id)));
    // Scrolling writes the row at the top back.
    bar->setValue(0);
    settle();
    // The anchor still named speaker 45 before the bar moved, so finding the first speaker proves
    // that it was written back.
    EXPECT_EQ(view->speakerListScrollAnchor(), speakers[0].id);
}

TEST_F(SpeakerListViewTest, TheContextMenuOpensForTheRowsItWasOpenedOn)
{
    const auto anna = addSpeaker(QStringLiteral("Anna"));
    const auto bob = addSpeaker(QStringLiteral("Bob"), {0, 1});
    const auto cleo = addSpeaker(QStringLiteral("Cleo"), {1, 1});
    const auto dora = addSpeaker(QStringLiteral("Dora"), {1, 2});
    open();
    // Below the last row: no menu.
    const QRect last = list()->list()->visualRect(list()->rows()->indexOf(dora.id));
    // 40 pixels below the last of four rows is still inside the list but on no row.
    EXPECT_EQ(rightClick(QPoint(last.center().x(), last.bottom() + 40)), nullptr);

    // An unselected row while others are selected: that speaker's own menu.
    viewModel->setSelectedSpeakerIds({anna.id, bob.id});
    settle();
    QMenu *menu = rightClick(rowCenter(cleo.id));
    ASSERT_NE(menu, nullptr);
    // No speaker folder yet: "Move to Folder" has nowhere to go and is off.
    EXPECT_EQ(entries(menu), (QStringList{QStringLiteral("Rename…"), QStringLiteral("-"), QStringLiteral("Show Sessions"),
                                          QStringLiteral("-"), QStringLiteral("Move to Folder (off)"), QStringLiteral("-"),
                                          QStringLiteral("Remove Speaker…"), QStringLiteral("Forget Speaker…")}));
    menu->close();

    // A selected row of a selection of three: the menu for three.
    viewModel->setSelectedSpeakerIds({anna.id, bob.id, cleo.id});
    settle();
    menu = rightClick(rowCenter(bob.id));
    ASSERT_NE(menu, nullptr);
    // With several targets a disabled heading gives the count, "Merge Speakers…" appears, and
    // "Rename…" and "Show Sessions", which make sense for one speaker, are gone.
    EXPECT_EQ(entries(menu), (QStringList{QStringLiteral("3 speakers selected (off)"), QStringLiteral("-"),
                                          QStringLiteral("Move to Folder (off)"), QStringLiteral("-"), QString::fromUtf8("Merge Speakers…"),
                                          QStringLiteral("-"), QStringLiteral("Remove 3 Speakers…"),
                                          QStringLiteral("Forget 3 Speakers…")}));
    EXPECT_EQ(viewModel->selectedSpeakerIds(), (QSet<QUuid>{anna.id, bob.id, cleo.id})) << "the right click kept the selection";
    menu->close();

    // A speaker that has just vanished: no menu.
    EXPECT_EQ(list()->makeContextMenu({QUuid::createUuid()}), nullptr);
}

TEST_F(SpeakerListViewTest, MoveToFolderFilesTheTargetsAndShowSessionsFiltersByTheSpeaker)
{
    const auto anna = addSpeaker(QStringLiteral("Anna"));
    const auto bob = addSpeaker(QStringLiteral("Bob"), {0, 1});
    const auto cleo = addSpeaker(QStringLiteral("Cleo"), {1, 1});
    const auto team = addFolder(QStringLiteral("Team"), std::nullopt, LibraryFolderDomain::speakers);
    // Two sessions name Anna by identifier; one names someone else called Anna by name only.
    const auto first = addSessionWith(3, QStringLiteral("With Anna"), {anna});
    const auto second = addSessionWith(4, QStringLiteral("Anna and Bob"), {anna, bob});
    addSession(at(5), QStringLiteral("Another Anna"), 60, {QStringLiteral("name:Anna")});
    addSessionWith(6, QStringLiteral("Bob alone"), {bob});
    open();

    // The menu is built without being shown, so its actions can be triggered without a popup on
    // the screen.
    QMenu *menu = list()->makeContextMenu({anna.id, bob.id, cleo.id});
    ASSERT_NE(menu, nullptr);
    QMenu *move = menu->findChild<QMenu *>(QStringLiteral("speaker-menu-move"));
    ASSERT_NE(move, nullptr);
    EXPECT_TRUE(move->menuAction()->isEnabled()) << "a folder to move to";
    // A destination is found by the folder's id in the action's name, which does not depend on the
    // folder's title.
    QAction *teamEntry = action(move, QStringLiteral("folderDestination:") + team.id);
    ASSERT_NE(teamEntry, nullptr) << entries(move).join(QLatin1Char('|')).toStdString();
    // Each filing the model makes changes its speakers once: one call for the three, not three.
    QSignalSpy filed(viewModel, &LibraryViewModel::speakersChanged);
    teamEntry->trigger();
    // The filing is finished some time after the trigger returns, so the test waits for the
    // folder's count.
    ASSERT_TRUE(spinUntil([&] { return viewModel->folderCount(LibraryFolderDomain::speakers, team.id) == 3; }));
    settle();
    EXPECT_EQ(filed.count(), 1) << "one assignment of the three speakers";
    EXPECT_FALSE(viewModel->errorMessage().has_value());
    for (const StoredSpeaker &speaker : viewModel->speakers())
        EXPECT_EQ(speaker.folderId, team.id) << speaker.name.toStdString();

    // "Show Sessions" with a search and other filters active.
    viewModel->setSessionSearchText(QStringLiteral("zzz"));
    viewModel->setSessionSearchTokens({SessionFilterToken::dateRange(DateRange::today)});
    menu = list()->makeContextMenu({anna.id});
    ASSERT_NE(menu, nullptr);
    action(menu, QStringLiteral("speaker-menu-show-sessions"))->trigger();
    settle();
    EXPECT_EQ(viewModel->selectedSidebarItem(), LibrarySidebarItem::smartView(LibrarySection::sessions, LibrarySmartViewKind::all));
    EXPECT_EQ(view->pane(), LibraryWorkspacePane::sessions);
    EXPECT_TRUE(viewModel->sessionSearchText().isEmpty());
    // One token is left, the speaker's own; the date filter is gone.
    ASSERT_EQ(viewModel->sessionSearchTokens().size(), 1);
    EXPECT_EQ(viewModel->sessionSearchTokens().first().title(), QStringLiteral("Anna"));
    // The filtered list is refreshed after the filter was set, so its size is waited for before
    // the ids are read.
    ASSERT_TRUE(spinUntil([&] { return viewModel->filteredSessions().size() == 2; }));
    QSet<QString> shown;
    for (const LibrarySession &session : viewModel->filteredSessions())
        shown.insert(session.id);
    EXPECT_EQ(shown, (QSet<QString>{first.id, second.id})) << "the other Anna's session is not hers";
}

TEST_F(SpeakerListViewTest, RemoveOfThreeKeepsTheFirstFailure)
{
    const auto anna = addSpeaker(QStringLiteral("Anna"));
    const auto bob = addSpeaker(QStringLiteral("Bob"), {0, 1});
    const auto cleo = addSpeaker(QStringLiteral("Cleo"), {1, 1});
    // Anna's removal works and the other two fail, each with a message of its own, so the message
    // shown tells which failure was kept.
    rights->failing = {bob.id, cleo.id};
    rights->failureMessages = {{bob.id, QStringLiteral("Bob's model is busy.")}, {cleo.id, QStringLiteral("Cleo's model is busy.")}};
    open();
    // The answer is the index of a choice: 0 is the first button, here "Remove 3 Speakers", and 1
    // is "Cancel".
    pages.answerAlert(0);
    // The window shows each error it is handed; its "OK" clears it.
    dialogs.answerAlert(0);
    // A second answer stands ready because two of the three removals can report an error.
    dialogs.answerAlert(0);
    action(list()->makeContextMenu({anna.id, bob.id, cleo.id}), QStringLiteral("speaker-menu-remove"))->trigger();
    ASSERT_TRUE(waitForRuns());
    settle();
    const auto alert = onlyAlert();
    EXPECT_EQ(alert.title, QStringLiteral("Remove 3 Speakers?"));
    EXPECT_EQ(alert.text, QStringLiteral("This will remove the speaker from your list and delete their voice model. They can be "
                                         "re-enrolled later if they appear again."));
    EXPECT_EQ(alert.choices, (QStringList{QStringLiteral("Remove 3 Speakers"), QStringLiteral("Cancel")}));
    // The targets are passed as a set without an order, yet the removals follow the order of the
    // list. That order makes Bob's failure the first. A failure does not stop the ones after it.
    EXPECT_EQ(rights->removals, (QList<QUuid>{anna.id, bob.id, cleo.id})) << "one after the other, each tried";
    ASSERT_FALSE(libraryErrors().isEmpty());
    EXPECT_EQ(libraryErrors().first(), QStringLiteral("Bob's model is busy."));
    EXPECT_TRUE(list()->speakersToForget().isEmpty());
    // Three speakers less Anna, the one whose removal worked.
    ASSERT_TRUE(spinUntil([&] { return viewModel->speakers().size() == 2; }));
}

TEST_F(SpeakerListViewTest, ForgetGoesThroughTheBatchAndCancelChangesNothing)
{
    const auto anna = addSpeaker(QStringLiteral("Anna"));
    const auto bob = addSpeaker(QStringLiteral("Bob"), {0, 1});
    const auto cleo = addSpeaker(QStringLiteral("Cleo"), {1, 1});
    // Forgetting a speaker also deletes the sessions the speaker appears in, so each of the three
    // is given one, and a session without any of them shows what has to survive.
    addSessionWith(3, QStringLiteral("With Anna"), {anna});
    addSessionWith(4, QStringLiteral("Bob and Cleo"), {bob, cleo});
    addSession(at(5), QStringLiteral("Nobody"));
    open();

    // Cancel: nothing runs, the targets go.
    pages.answerAlert(1);
    action(list()->makeContextMenu({anna.id}), QStringLiteral("speaker-menu-forget"))->trigger();
    settle();
    EXPECT_TRUE(rights->forgets.isEmpty());
    EXPECT_TRUE(list()->speakersToForget().isEmpty());

    pages.answerAlert(0);
    action(list()->makeContextMenu({anna.id}), QStringLiteral("speaker-menu-forget"))->trigger();
    ASSERT_TRUE(waitForRuns());
    // The canceled confirmation is still in the record as call 0, so this one is call 1 and the
    // next is call 2.
    ASSERT_EQ(pages.calls().size(), 2);
    EXPECT_EQ(pages.calls()[1].title, QStringLiteral("Forget Anna?"));
    EXPECT_EQ(pages.calls()[1].kind, ScriptedDialogPresenter::Kind::destructiveAlert);
    EXPECT_EQ(pages.calls()[1].choices.first(), QStringLiteral("Forget Speaker"));
    EXPECT_TRUE(pages.calls()[1].text.startsWith(QStringLiteral("This will permanently delete all sessions")));
    ASSERT_EQ(rights->forgets.size(), 1);
    // Each entry pairs the speaker's id with the option chosen for the sessions.
    EXPECT_EQ(rights->forgets[0].first, anna.id);

    pages.answerAlert(0);
    action(list()->makeContextMenu({bob.id, cleo.id}), QStringLiteral("speaker-menu-forget"))->trigger();
    ASSERT_TRUE(waitForRuns());
    EXPECT_EQ(pages.calls()[2].title, QStringLiteral("Forget 2 Speakers?"));
    EXPECT_EQ(pages.calls()[2].choices.first(), QStringLiteral("Forget 2 Speakers"));
    // Anna from the run before and now Bob and Cleo: the record is not cleared between the two.
    EXPECT_EQ(rights->forgets.size(), 3);
    // Both lists are refreshed after the runs have ended, so they are waited for together.
    ASSERT_TRUE(spinUntil([&] { return viewModel->speakers().isEmpty() && viewModel->sessions().size() == 1; }));
    EXPECT_EQ(viewModel->sessions().first().title, QStringLiteral("Nobody"));
}

TEST_F(SpeakerListViewTest, AFailedForgetFromTheListIsReportedOnceByTheBatch)
{
    // The list forgets through the model's batch, also for one speaker: a run's failures come
    // back as one message naming the first, never as the single forget's own error.
    QList<StoredSpeaker> speakers;
    for (const char *name : {"Anna", "Bob", "Cleo", "Dora", "Emil"}) {
        // The number of speakers so far, 0 to 4, becomes the first value of the voice, which gives
        // each speaker a different one.
        speakers.append(addSpeaker(QString::fromUtf8(name), {float(speakers.size()), 1}));
        rights->failureMessages.insert(speakers.last().id, QString::fromUtf8(name) + QStringLiteral("'s sessions are busy."));
    }
    // Four of the five fail; Emil, the last, is the one who can be forgotten.
    rights->failing = {speakers[0].id, speakers[1].id, speakers[2].id, speakers[3].id};
    open();
    const auto reported = [](const char *name) {
        return QStringLiteral("Some speakers could not be forgotten: ") + QString::fromUtf8(name) + QStringLiteral("'s sessions are busy.");
    };
    // The targets are indexes into `speakers`. Where two fail, either name is accepted, so the
    // test does not settle which of them the batch meets first.
    struct Case { const char *what; QList<int> targets; QStringList oneOf; int forgotten; };
    const Case cases[] = {{"one failing", {0}, {reported("Anna")}, 0},
                          {"two failing", {1, 2}, {reported("Bob"), reported("Cleo")}, 0},
                          {"one of two failing", {3, 4}, {reported("Dora")}, 1}};
    // Carried from case to case because they share one library: it stays at 5 after the first two
    // cases and drops to 4 when Emil goes.
    qsizetype remaining = speakers.size();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QSet<QUuid> targets;
        for (int i : c.targets)
            targets.insert(speakers[i].id);
        rights->forgets.clear();
        // Errors shown by the window add up over the cases; the count taken here separates this
        // case's from the earlier ones.
        const qsizetype before = libraryErrors().size();
        // Every message the model reports, also one a later one replaces before it is shown.
        QStringList reports;
        // The signal also fires when the message is cleared, for example by the alert's "OK", so
        // just the changes that leave a message are collected.
        const auto watching = QObject::connect(viewModel, &LibraryViewModel::errorMessageChanged, viewModel, [&] {
            if (viewModel->errorMessage())
                reports.append(*viewModel->errorMessage());
        });
        pages.answerAlert(0);
        dialogs.answerAlert(0);
        dialogs.answerAlert(0);
        action(list()->makeContextMenu(targets), QStringLiteral("speaker-menu-forget"))->trigger();
        ASSERT_TRUE(waitForRuns());
        ASSERT_TRUE(spinUntil([&] { return libraryErrors().size() > before; }));
        settle();
        // The lambda refers to `reports`, which ends with this pass of the loop, so the connection
        // has to end before it.
        QObject::disconnect(watching);
        // Two failing targets must still give a single message; two here would mean that each
        // forgetting reported its own.
        ASSERT_EQ(reports.size(), 1) << reports.join(QLatin1Char('|')).toStdString();
        EXPECT_TRUE(c.oneOf.contains(reports.first())) << reports.first().toStdString();
        EXPECT_EQ(libraryErrors().mid(before), reports) << "the window shows it";
        EXPECT_EQ(rights->forgets.size(), c.targets.size()) << "each target tried";
        // `std::as_const` keeps the loop from detaching the list, which would copy it if it were
        // shared.
        for (const auto &forget : std::as_const(rights->forgets))
            EXPECT_EQ(forget.second, ForgetOption::deleteSessions);
        remaining -= c.forgotten;
        ASSERT_TRUE(spinUntil([&] { return viewModel->speakers().size() == remaining; }));
        EXPECT_TRUE(list()->speakersToForget().isEmpty());
    }
}

TEST_F(SpeakerListViewTest, ASpeakerInARunningRemovalIsNotRemovedTwice)
{
    const auto anna = addSpeaker(QStringLiteral("Anna"));
    const auto bob = addSpeaker(QStringLiteral("Bob"), {0, 1});
    open();
    // A closed gate holds each removal where it arrives, which keeps the first run unfinished for
    // as long as the test needs.
    rights->gate->close();
    pages.answerAlert(0);
    action(list()->makeContextMenu({anna.id}), QStringLiteral("speaker-menu-remove"))->trigger();
    // Waiting for the arrival makes sure that Anna's removal is really under way before she is
    // asked for again.
    ASSERT_TRUE(spinUntil([&] { return rights->gate->arrivals == 1; }));
    // The same speaker again, with another, while the first run waits.
    pages.answerAlert(0);
    action(list()->makeContextMenu({anna.id, bob.id}), QStringLiteral("speaker-menu-remove"))->trigger();
    // The second arrival is Bob's. It comes while Anna's removal is still held, so the new run
    // neither waits for the old one nor sends Anna again.
    ASSERT_TRUE(spinUntil([&] { return rights->gate->arrivals == 2; }));
    rights->gate->open();
    ASSERT_TRUE(waitForRuns());
    // Two requests named Anna, but she is removed once.
    EXPECT_EQ(rights->removals, (QList<QUuid>{anna.id, bob.id}));
    EXPECT_FALSE(viewModel->errorMessage().has_value()) << "no second removal failing as not found";
}

TEST_F(SpeakerListViewTest, TheConfirmationActsOnTheSpeakerItWasOpenedFor)
{
    const auto anna = addSpeaker(QStringLiteral("Anna"));
    const auto bob = addSpeaker(QStringLiteral("Bob"), {0, 1});
    open();
    // Anna vanishes after the menu opened and before the dialog is answered.
    QMenu *menu = list()->makeContextMenu({anna.id});
    ASSERT_NE(menu, nullptr);
    // Removed behind the list's back, through the service itself, and then loaded again so that
    // the model no longer knows her.
    awaitTask(rights->removeSpeaker(anna.id));
    awaitTask(viewModel->loadData());
    settle();
    // The removal made by the test was recorded too; clearing the record leaves the one that the
    // menu causes.
    rights->removals.clear();
    // Bob is selected so that an action which took its targets from the current selection would
    // hit him and be noticed.
    viewModel->setSelectedSpeakerIds({bob.id});
    pages.answerAlert(0);
    dialogs.answerAlert(0);
    action(menu, QStringLiteral("speaker-menu-remove"))->trigger();
    ASSERT_TRUE(waitForRuns());
    settle();
    // Anna cannot be looked up any more, so the title falls back to the count of 1 while the
    // button keeps its singular form.
    EXPECT_EQ(onlyAlert().title, QStringLiteral("Remove 1 Speakers?"));
    EXPECT_EQ(onlyAlert().choices.first(), QStringLiteral("Remove Speaker"));
    EXPECT_EQ(rights->removals, QList<QUuid>{anna.id}) << "never the speaker selected meanwhile";
    EXPECT_EQ(libraryErrors().size(), 1) << "the removal of a speaker that is gone fails";
    // Bob is the one left.
    EXPECT_EQ(viewModel->speakers().size(), 1);
}

TEST_F(SpeakerListViewTest, TheRenameSheetSendsTheTrimmedNameAndKeepsAFailure)
{
    const auto bob = addSpeaker(QStringLiteral("Bob"));
    // Takes the name that the rename below asks for.
    addSpeaker(QStringLiteral("Anna"), {0, 1});
    open();
    action(list()->makeContextMenu({bob.id}), QStringLiteral("speaker-menu-rename"))->trigger();
    settle();
    QDialog *dialog = sheet(QStringLiteral("speaker-rename-dialog"));
    ASSERT_NE(dialog, nullptr);
    auto *field = dialog->findChild<QLineEdit *>(QStringLiteral("speaker-rename-field"));
    auto *rename = dialog->findChild<QPushButton *>(QStringLiteral("speaker-rename-confirm"));
    auto *error = dialog->findChild<QLabel *>(QStringLiteral("speaker-rename-error"));
    EXPECT_EQ(field->text(), QStringLiteral("Bob"));
    EXPECT_TRUE(field->hasFocus());
    struct Case { const char *typed; bool enabled; };
    // The order matters: the last case leaves "  Anna  " in the field, and the Return key below
    // sends just that. The button is enabled for it because the sheet compares with Bob's present
    // name alone; that Anna is taken comes out when the model refuses.
    for (const Case &c : {Case{"Bob", false}, Case{" Bob ", false}, Case{"bob", true}, Case{"  ", false}, Case{"  Anna  ", true}}) {
        field->setText(QString::fromUtf8(c.typed));
        EXPECT_EQ(rename->isEnabled(), c.enabled) << c.typed;
    }
    // Anna is taken: the model refuses, the sheet stays with the error in red and can retry.
    QTest::keyClick(field, Qt::Key_Return);
    settle();
    // The same dialog object must still be open, not a new one with the typed text lost.
    ASSERT_EQ(sheet(QStringLiteral("speaker-rename-dialog")), dialog);
    EXPECT_TRUE(error->isVisible());
    EXPECT_FALSE(error->text().isEmpty());
    EXPECT_EQ(error->palette().color(QPalette::WindowText), QColor(Qt::red));
    EXPECT_TRUE(rename->isEnabled());
    // Trimming applies to the name that is sent; the field keeps what was typed, so the user can
    // correct it.
    EXPECT_EQ(field->text(), QStringLiteral("  Anna  "));

    // This time the button sends the name, where the first attempt used the Return key, so both
    // ways are covered.
    field->setText(QStringLiteral("  Robert "));
    QTest::mouseClick(rename, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return sheet(QStringLiteral("speaker-rename-dialog")) == nullptr; }));
    // The row must read exactly "Robert", which shows that the spaces around the typed name were
    // not stored.
    ASSERT_TRUE(spinUntil([&] { return rowNames().contains(QStringLiteral("Robert")); }));
}
