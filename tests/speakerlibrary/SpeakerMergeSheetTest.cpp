// The merge sheet as the library window presents it over a real encrypted library: the
// default primary, choosing, merging, and a failed merge tried again.
#include "SpeakerLibraryFixture.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

using namespace orvella;
using namespace orvella::core;
using namespace orvella::test;

namespace {

// Drives the merge sheet through its real widgets and checks each step against both what the rows
// show and what the view model holds. A test stores its speakers, opens the window, then raises
// the sheet from the list's context menu with openMergeOf(). The other helpers find widgets by
// object name, so those names must stay in step with the sheet. Opening, closing and merging
// finish in the event loop, which is why the tests spin until the state they need has arrived.
class SpeakerMergeSheetTest : public SpeakerLibraryFixture
{
protected:
    // Looked up afresh on each call and null while no sheet is up, so the tests can wait for null
    // to see that it has closed.
    SpeakerMergeSheet *mergeSheet() const
    {
        QDialog *dialog = sheet(QStringLiteral("library-merge-sheet"));
        return dialog ? dialog->findChild<SpeakerMergeSheet *>() : nullptr;
    }

    // Needs an open sheet, since the result of mergeSheet() is used unchecked. The name is the
    // prefix plus the speaker's id without braces.
    QPushButton *row(const StoredSpeaker &speaker) const
    {
        return mergeSheet()->findChild<QPushButton *>(QStringLiteral("speaker-merge-row-") + speaker.id.toString(QUuid::WithoutBraces));
    }

    QStringList rowTexts() const
    {
        QStringList texts;
        for (QPushButton *button : mergeSheet()->findChildren<QPushButton *>()) {
            // Cancel and confirm are push buttons too; without this check their missing labels
            // would be dereferenced.
            if (!button->objectName().startsWith(QStringLiteral("speaker-merge-row-")))
                continue;
            QString text = button->findChild<QLabel *>(QStringLiteral("speaker-merge-name"))->text() + QLatin1Char(' ')
                           + button->findChild<QLabel *>(QStringLiteral("speaker-merge-enrolled"))->text();
            // The badge counts by being there, not by being visible, so an unchosen row must have
            // no badge at all.
            if (button->findChild<QLabel *>(QStringLiteral("speaker-merge-primary-badge")))
                text += QStringLiteral(" [Primary]");
            texts.append(text);
        }
        return texts;
    }

    // Returns void because the ASSERT macros need it; a failed one leaves this helper, not the
    // calling test.
    void openMergeOf(const QSet<QUuid> &ids)
    {
        QMenu *menu = list()->makeContextMenu(ids);
        ASSERT_NE(menu, nullptr);
        action(menu, QStringLiteral("speaker-menu-merge"))->trigger();
        ASSERT_TRUE(spinUntil([&] { return mergeSheet() != nullptr; }));
        settle();
    }
};

} // namespace

TEST_F(SpeakerMergeSheetTest, TheSpeakerWithTheMostSpeechIsChosenAndAClickChoosesAnother)
{
    const auto ann = addSpeaker(QStringLiteral("Ann"), {1, 0}, 12.7);
    const auto ben = addSpeaker(QStringLiteral("Ben"), {0, 1}, 40.2);
    const auto cid = addSpeaker(QStringLiteral("Cid"), {1, 1}, 0.4);
    open();
    openMergeOf({ann.id, ben.id, cid.id});
    // Seconds are cut, not rounded: 12.7 shows as 12 and 0.4 as 0. Ben leads with 40.2 and so
    // carries the badge.
    EXPECT_EQ(rowTexts(), (QStringList{QStringLiteral("Ann 12s enrolled"), QStringLiteral("Ben 40s enrolled [Primary]"),
                                       QStringLiteral("Cid 0s enrolled")}));
    EXPECT_EQ(mergeSheet()->selectedPrimaryId(), ben.id);
    // A click on the empty middle of a row.
    QPushButton *annRow = row(ann);
    QTest::mouseClick(annRow, Qt::LeftButton, Qt::NoModifier, QPoint(annRow->width() / 2, annRow->height() / 2));
    settle();
    EXPECT_EQ(mergeSheet()->selectedPrimaryId(), ann.id);
    EXPECT_EQ(rowTexts().first(), QStringLiteral("Ann 12s enrolled [Primary]"));
    EXPECT_FALSE(mergeSheet()->findChild<QLabel *>(QStringLiteral("speaker-merge-error"))->isVisible());

    // Cancel closes the sheet and the model's flag.
    QTest::mouseClick(mergeSheet()->findChild<QPushButton *>(QStringLiteral("speaker-merge-cancel")), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return mergeSheet() == nullptr; }));
    EXPECT_FALSE(viewModel->showMergeSheet());
    EXPECT_EQ(viewModel->speakers().size(), 3);
}

TEST_F(SpeakerMergeSheetTest, EqualSpeechChoosesTheFirst)
{
    const auto ann = addSpeaker(QStringLiteral("Ann"), {1, 0}, 20);
    const auto ben = addSpeaker(QStringLiteral("Ben"), {0, 1}, 20);
    const auto cid = addSpeaker(QStringLiteral("Cid"), {1, 1}, 20);
    open();
    openMergeOf({cid.id, ben.id, ann.id});
    // A QSet has no order of its own, so the tie at 20 s is settled by the model's list, and the
    // expected id is read from there.
    EXPECT_EQ(mergeSheet()->selectedPrimaryId(), viewModel->speakersToMerge().first().id);
}

TEST_F(SpeakerMergeSheetTest, AFailedMergeStaysInViewAndCanBeTriedAgain)
{
    const auto ann = addSpeaker(QStringLiteral("Ann"), {1, 0}, 12.7);
    const auto ben = addSpeaker(QStringLiteral("Ben"), {0, 1}, 40.2);
    // Both speakers share one session, which lets the end of the test see what merging does to a
    // history.
    const auto session = addSessionWith(3, QStringLiteral("Both"), {ann, ben});
    open();
    openMergeOf({ann.id, ben.id});
    auto *merge = mergeSheet()->findChild<QPushButton *>(QStringLiteral("speaker-merge-confirm"));
    auto *error = mergeSheet()->findChild<QLabel *>(QStringLiteral("speaker-merge-error"));
    EXPECT_TRUE(merge->isEnabled());

    // The speaker memory is closed: the merge fails.
    memory->attach(nullptr);
    QTest::mouseClick(merge, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return error->isVisible(); }));
    EXPECT_FALSE(error->text().isEmpty());
    EXPECT_EQ(error->palette().color(QPalette::WindowText), QColor(Qt::red));
    EXPECT_TRUE(merge->isEnabled());
    EXPECT_NE(mergeSheet(), nullptr);

    // Open again: the retry merges Ann into Ben and the model closes the sheet.
    memory->attach(stores.sessionIndex);
    // Created after the failed attempt, so it counts the retry alone: one change as merging starts
    // and one as it ends.
    QSignalSpy merging(viewModel, &LibraryViewModel::isMergingChanged);
    QTest::keyClick(mergeSheet(), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return mergeSheet() == nullptr; }));
    EXPECT_GE(merging.count(), 2) << "the merge ran";
    // The speaker list may refresh later than the sheet closes, so it gets a wait of its own.
    ASSERT_TRUE(spinUntil([&] { return viewModel->speakers().size() == 1; }));
    EXPECT_EQ(viewModel->speakers().first().id, ben.id);
    EXPECT_EQ(viewModel->selectedSpeakerIds(), QSet<QUuid>{ben.id});
    // Ann and Ben were both in the session, yet Ben's history must list it once, not twice.
    EXPECT_EQ(awaitTask(viewModel->speakerSessionHistory(ben.id, 50, 0)).items.size(), 1);
    Q_UNUSED(session);
}
