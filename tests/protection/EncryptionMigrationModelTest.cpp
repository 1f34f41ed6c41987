/*
 * Drives EncryptionMigrationModel through its steps without a window: intro, recovery words,
 * confirmation, migrating, then done or failed. The fixture puts a scripted service behind the
 * model, which can hold a call until release() or make it fail, so the tests can look at the
 * states in between. Clipboard, save panel, file write and the two exits are lambdas that record
 * into fixture members. Much of the model's work finishes asynchronously, so tests wait for a step
 * before they check it. The model also decides when it is deleted, and several tests depend on
 * that happening only after its work has ended.
 */
#include "core/keys/KeyErrors.h"
#include "platform/Logger.h"
#include "protection/EncryptionMigrationModel.h"

#include "support/ScriptedMigrationService.h"

#include <gtest/gtest.h>

#include <QPointer>
#include <QSignalSpy>
#include <QTest>

using namespace orvella;
using orvella::test::ScriptedMigrationService;
using Step = EncryptionMigrationModel::StepKind;
using Feedback = core::RecoveryPhraseActions::Feedback;

namespace {

// A model over the scripted service, with fixed positions 2, 10 and 19 and platform
// operations that record what they were given.
class EncryptionMigrationModelTest : public ::testing::Test
{
protected:
    EncryptionMigrationModelTest()
    {
        // The position source at the end returns 19, 2, 10 out of order on purpose: the tests
        // expect 2, 10, 19, which shows that the model sorts what it draws.
        model = new EncryptionMigrationModel(
            &service, core::EncryptionMigrationExitCoordinator{[this] { exits.append(QStringLiteral("close")); },
                                                               [this] { exits.append(QStringLiteral("complete")); }},
            EncryptionMigrationModel::RecoveryPlatform{
                [this](const QString &text) {
                    clipboard = text;
                    return clipboardAccepts;
                },
                [this](QString name) -> QCoro::Task<std::optional<QString>> {
                    // Records the proposed name even when no destination comes back, so a test can
                    // check the suggestion for a dismissed panel too.
                    proposedName = name;
                    co_return saveDestination;
                },
                [this](const QString &text, const QString &path, int) {
                    // Throws before anything is recorded, so a failed write leaves savedText and
                    // savedPath as they were.
                    if (failWrite)
                        throw OrvellaError(QStringLiteral("disk full"));
                    savedText = text;
                    savedPath = path;
                }},
            [] { return QList<int>{19, 2, 10}; });
    }
    ~EncryptionMigrationModelTest() override
    {
        // The model is not deleted directly: windowClosed() lets it schedule its own deletion.
        // This happens while the service and the recording members, which its callbacks use, still
        // exist.
        if (model)
            model->windowClosed();
        // Deferred deletions are delivered explicitly, because no event loop is running at this
        // point that would carry them out.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void waitForStep(Step kind)
    {
        // Waits up to three seconds while events are processed. A timeout is recorded as a
        // failure, but the calling test goes on.
        EXPECT_TRUE(QTest::qWaitFor([&] { return model->step().kind == kind; }, 3000))
            << "step " << int(model->step().kind) << " instead of " << int(kind);
    }
    void reachConfirmation()
    {
        model->startRecoveryFlow();
        waitForStep(Step::recoveryWords);
        model->continueToConfirmation();
        // ASSERT in a helper returns from the helper only; the test that called it continues.
        ASSERT_EQ(model->step().kind, Step::confirmWords);
    }
    void typeCorrectWords()
    {
        // The row number and the word position differ: row 1 asks for position 10, so it gets
        // words.at(10).
        const QList<int> positions = model->step().sampledIndices;
        for (int r = 0; r < positions.size(); ++r)
            model->setConfirmationEntry(r, service.words.at(positions.at(r)));
    }

    ScriptedMigrationService service;
    // Becomes null when the model is destroyed, which lets tests check its lifetime and keeps the
    // destructor from touching a model that is already gone.
    QPointer<EncryptionMigrationModel> model;
    QStringList exits;
    QString clipboard;
    // The copy operation returns this; false makes the model report a failed copy.
    bool clipboardAccepts = true;
    QString proposedName;
    // An empty optional stands for a save panel the user dismissed.
    std::optional<QString> saveDestination = QStringLiteral("/somewhere/key.txt");
    bool failWrite = false;
    QString savedText, savedPath;
};

} // namespace

TEST(EncryptionMigrationPositionsTest, ThreeDistinctAscendingPositionsCoverEveryWordEvenly)
{
    QList<int> counts(24, 0);
    // A position appears in one draw out of eight, so its count has a standard deviation of about
    // 26. The limits 600 and 900 lie almost six deviations away from the mean, which makes a
    // chance failure very unlikely.
    const int draws = 6000;
    for (int i = 0; i < draws; ++i) {
        const QList<int> positions = EncryptionMigrationModel::samplePositions();
        ASSERT_EQ(positions.size(), 3);
        // Strict ordering also proves that the three positions are distinct.
        ASSERT_TRUE(positions[0] >= 0 && positions[0] < positions[1] && positions[1] < positions[2] && positions[2] < 24)
            << positions[0] << " " << positions[1] << " " << positions[2];
        for (int p : positions)
            ++counts[p];
    }
    // Each position is expected 750 times; a favoured or never drawn position falls far outside.
    for (int p = 0; p < 24; ++p)
        EXPECT_TRUE(counts[p] > 600 && counts[p] < 900) << "position " << p << " drawn " << counts[p] << " times";
}

TEST(EncryptionMigrationPositionsTest, EntriesAreTrimmedAndLoweredOnly)
{
    // Whitespace goes only at the ends and the case is lowered; the space inside "two words"
    // stays.
    EXPECT_EQ(EncryptionMigrationModel::normalizedEntries(
                  {QStringLiteral("  Abandon \n"), QStringLiteral("two words"), QStringLiteral("\tZOO")}),
              (QStringList{QStringLiteral("abandon"), QStringLiteral("two words"), QStringLiteral("zoo")}));
}

TEST_F(EncryptionMigrationModelTest, WordsArriveForSortedPositionsAndTheCheckShowsThem)
{
    service.holdRecoveryWords = true;
    model->startRecoveryFlow();
    // The held service keeps the words back, and until they arrive the model stays on the intro.
    EXPECT_EQ(model->step().kind, Step::intro);
    service.release();
    waitForStep(Step::recoveryWords);
    // The service is given the positions already sorted, and the confirmation step later shows the
    // same list.
    EXPECT_EQ(service.keptPositions, (QList<int>{2, 10, 19}));
    EXPECT_EQ(model->step().words, service.words);
    ASSERT_TRUE(model->recoveryActions());
    EXPECT_EQ(model->recoveryActions()->suggestedFilename(), QStringLiteral("Orvella Recovery Key.txt"));

    model->continueToConfirmation();
    EXPECT_EQ(model->step().kind, Step::confirmWords);
    EXPECT_EQ(model->step().sampledIndices, (QList<int>{2, 10, 19}));
    EXPECT_EQ(model->focusedConfirmationField(), 0);
}

TEST_F(EncryptionMigrationModelTest, ASecondContinueWhileTheWordsAreFetchedIsIgnored)
{
    service.holdRecoveryWords = true;
    model->startRecoveryFlow();
    EXPECT_TRUE(model->isFetchingWords());
    model->startRecoveryFlow();
    model->startRecoveryFlow();
    service.release();
    waitForStep(Step::recoveryWords);
    // Three starts led to one request, because the second and third came while the first was still
    // held.
    EXPECT_EQ(service.recoveryWordCalls, 1);
    EXPECT_FALSE(model->isFetchingWords());
}

TEST_F(EncryptionMigrationModelTest, FailureToFetchTheWordsGoesStraightToPaused)
{
    service.failRecoveryWords = std::make_exception_ptr(core::LockedKeychainError(QStringLiteral("locked")));
    model->startRecoveryFlow();
    waitForStep(Step::failed);
    model->closeAfterFailure();
    // Leaving after a failure only closes; "complete" is not reported, since nothing was migrated.
    EXPECT_EQ(exits, QStringList{QStringLiteral("close")});
}

TEST_F(EncryptionMigrationModelTest, ConfirmIsOfferedOnlyWhenEveryEntryHasAVisibleCharacter)
{
    reachConfirmation();
    struct Case
    {
        QStringList entries;
        bool offered;
    };
    for (const Case &c : {Case{{QString(), QString(), QString()}, false},
                          Case{{QStringLiteral("a"), QStringLiteral(" \n\t"), QStringLiteral("c")}, false},
                          Case{{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("  ")}, false},
                          Case{{QStringLiteral(" a"), QStringLiteral("b "), QStringLiteral("c")}, true}}) {
        // Each case overwrites all three rows, so nothing carries over from the case before.
        for (int r = 0; r < 3; ++r)
            model->setConfirmationEntry(r, c.entries[r]);
        EXPECT_EQ(model->canConfirm(), c.offered) << c.entries.join(QLatin1Char('|')).toStdString();
    }
    // Disabled confirm does nothing even when called.
    model->setConfirmationEntry(2, QString());
    model->confirmAndMigrate();
    EXPECT_EQ(model->step().kind, Step::confirmWords);
    // The last case left confirming enabled, and clearing one row disables it again. The empty
    // list shows that the call never reached the service.
    EXPECT_TRUE(service.checkedWords.isEmpty());
}

TEST_F(EncryptionMigrationModelTest, AMismatchReturnsToTheCheckWithTheEntriesKept)
{
    reachConfirmation();
    model->setConfirmationEntry(0, QStringLiteral(" WordC "));
    model->setConfirmationEntry(1, QStringLiteral("wrong"));
    model->setConfirmationEntry(2, QStringLiteral("wordt"));
    service.holdVerify = true;
    // Focus is moved to the last row so that its return to row 0 after the mismatch can be seen.
    model->setFocusedConfirmationField(2);
    model->confirmAndMigrate();
    EXPECT_EQ(model->step().kind, Step::migrating);
    service.release();
    waitForStep(Step::confirmWords);

    // The service gets trimmed, lowercase words, while the fields keep the text exactly as typed.
    // value(0) gives an empty list if no check was recorded, so the comparison fails without
    // reading out of range.
    EXPECT_EQ(service.checkedWords.value(0),
              (QStringList{QStringLiteral("wordc"), QStringLiteral("wrong"), QStringLiteral("wordt")}));
    EXPECT_TRUE(model->confirmationError());
    EXPECT_EQ(model->step().sampledIndices, (QList<int>{2, 10, 19}));
    EXPECT_EQ(model->confirmationEntries(),
              (QStringList{QStringLiteral(" WordC "), QStringLiteral("wrong"), QStringLiteral("wordt")}));
    EXPECT_EQ(model->focusedConfirmationField(), 0);
    EXPECT_EQ(service.migrateCalls, 0);

    // Back and on again: same rows, empty fields, no error.
    model->back();
    EXPECT_EQ(model->step().kind, Step::recoveryWords);
    model->continueToConfirmation();
    EXPECT_EQ(model->step().sampledIndices, (QList<int>{2, 10, 19}));
    EXPECT_EQ(model->confirmationEntries(), QStringList(3));
    EXPECT_FALSE(model->confirmationError());
}

TEST_F(EncryptionMigrationModelTest, MatchingWordsMigrateWithProgressAndDoneClosesThenCompletes)
{
    reachConfirmation();
    typeCorrectWords();
    service.progressSteps = {0.25, 0.5};
    service.holdMigrate = true;
    service.report.verifiedItems = {QStringLiteral("20240101-090000")};
    model->confirmAndMigrate();
    // The service reports 0.25 and 0.5 and then waits, so progress rests at 0.5 until release().
    // Both numbers are exact in binary, which makes the comparison with == reliable.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->migrationProgress() == 0.5; }, 3000));
    EXPECT_EQ(model->step().kind, Step::migrating);
    service.release();
    waitForStep(Step::done);
    EXPECT_EQ(model->step().report.verifiedItems.size(), 1);
    // Reaching the done step calls neither exit; that takes finish() or the closing of the window.
    EXPECT_TRUE(exits.isEmpty());

    model->finish();
    model->windowClosed();
    // Lets calls that are still queued arrive before the list is compared, so an extra exit would
    // show up.
    QCoreApplication::processEvents();
    EXPECT_EQ(exits, (QStringList{QStringLiteral("close"), QStringLiteral("complete")}));
}

TEST_F(EncryptionMigrationModelTest, AMigrationFinishingAfterTheWindowClosedStillCompletes)
{
    reachConfirmation();
    typeCorrectWords();
    service.holdMigrate = true;
    model->confirmAndMigrate();
    // The window must close while the migration is running, so the test first waits until the
    // service has been called.
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.migrateCalls == 1; }, 3000));

    model->windowClosed();
    // Would destroy the model now if windowClosed() had already scheduled its deletion.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(model) << "the model went while its migration still ran";
    EXPECT_TRUE(exits.isEmpty());

    service.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !exits.isEmpty(); }, 3000));
    // There is no "close" here, because the window was already gone when the work ended.
    EXPECT_EQ(exits, QStringList{QStringLiteral("complete")});
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(model) << "the model outlived its work";
}

TEST_F(EncryptionMigrationModelTest, ClosingTheDoneScreenWithoutDoneStillCompletesOnce)
{
    reachConfirmation();
    typeCorrectWords();
    model->confirmAndMigrate();
    waitForStep(Step::done);
    model->windowClosed();
    model->windowClosed();
    EXPECT_EQ(exits, QStringList{QStringLiteral("complete")});
}

TEST_F(EncryptionMigrationModelTest, AFailedMigrationIsLoggedWithoutTheWords)
{
    // Emptying the shared recorder limits the search for words to entries made by this test.
    DiagnosticsRecorder::shared().clear();
    reachConfirmation();
    typeCorrectWords();
    service.failMigrate = std::make_exception_ptr(core::MasterKeyStoreError(QStringLiteral("The keyring refused the write.")));
    model->confirmAndMigrate();
    waitForStep(Step::failed);

    const QList<DiagnosticsEntry> entries = DiagnosticsRecorder::shared().entries(QStringLiteral("EncryptionMigration"));
    ASSERT_FALSE(entries.isEmpty());
    const DiagnosticsEntry &last = entries.last();
    EXPECT_EQ(last.level, LogLevel::Error);
    EXPECT_TRUE(last.message.contains(QStringLiteral("The keyring refused the write."))) << last.message.toStdString();
    // Unlike the query above, this one names no category, so a word logged elsewhere would be
    // found as well.
    for (const DiagnosticsEntry &entry : DiagnosticsRecorder::shared().entries()) {
        for (const QString &word : service.words)
            EXPECT_FALSE(entry.message.contains(word)) << entry.message.toStdString();
    }
    EXPECT_TRUE(exits.isEmpty());
}

TEST_F(EncryptionMigrationModelTest, NotNowOnlyCloses)
{
    model->notNow();
    EXPECT_EQ(exits, QStringList{QStringLiteral("close")});
    // Closing the window after "not now" adds no second "close", and no "complete" without a
    // migration.
    model->windowClosed();
    EXPECT_EQ(exits, QStringList{QStringLiteral("close")});
}

TEST_F(EncryptionMigrationModelTest, CopyAnnouncesEveryTimeAndSaveOnlyWhenCompleted)
{
    model->startRecoveryFlow();
    waitForStep(Step::recoveryWords);
    QSignalSpy announcements(model.data(), &EncryptionMigrationModel::announcementRequested);

    model->copyRecoveryKey();
    // The feedback is already "copied" and does not change, yet this second copy must be announced
    // too.
    model->copyRecoveryKey();
    EXPECT_TRUE(clipboard.startsWith(QStringLiteral("1. worda\n2. wordb\n")));
    EXPECT_EQ(model->recoveryActions()->feedback(), Feedback::copied);
    clipboardAccepts = false;
    model->copyRecoveryKey();
    EXPECT_EQ(model->recoveryActions()->feedback(), Feedback::copyFailed);
    ASSERT_EQ(announcements.size(), 3);
    EXPECT_EQ(announcements.at(1).at(0).toString(), QStringLiteral("Copied"));
    EXPECT_EQ(announcements.at(2).at(0).toString(), QStringLiteral("Copy Failed"));

    // A dismissed panel: no write, feedback unchanged, nothing announced.
    saveDestination.reset();
    // waitFor() runs the event loop until the save coroutine has ended, so its results can be
    // checked on the next line.
    QCoro::waitFor(model->saveRecoveryKey());
    EXPECT_EQ(proposedName, QStringLiteral("Orvella Recovery Key.txt"));
    EXPECT_TRUE(savedPath.isEmpty());
    EXPECT_EQ(model->recoveryActions()->feedback(), Feedback::copyFailed);
    EXPECT_EQ(announcements.size(), 3);

    saveDestination = QStringLiteral("/chosen/key.txt");
    QCoro::waitFor(model->saveRecoveryKey());
    EXPECT_EQ(savedPath, QStringLiteral("/chosen/key.txt"));
    EXPECT_EQ(savedText, core::RecoveryPhraseActions::recoveryKeyText(service.words));
    EXPECT_EQ(announcements.size(), 4);
    EXPECT_EQ(announcements.last().at(0).toString(), QStringLiteral("Saved"));

    // The destination is still set, so this save gets as far as the write and fails there.
    failWrite = true;
    QCoro::waitFor(model->saveRecoveryKey());
    EXPECT_EQ(model->recoveryActions()->feedback(), Feedback::saveFailed);
    EXPECT_EQ(announcements.last().at(0).toString(), QStringLiteral("Save Failed"));
}

TEST_F(EncryptionMigrationModelTest, GridHasFourColumnsFrom400AndTwoBelow)
{
    struct Case
    {
        double width;
        int columns;
    };
    // Four columns apply before any width has been reported. The case 399.5 then shows that a
    // width just under the limit is not rounded up to 400.
    EXPECT_EQ(model->recoveryGridColumns(), 4);
    for (const Case c : {Case{399.5, 2}, Case{400, 4}, Case{250, 2}, Case{680, 4}}) {
        model->setRecoveryGridWidth(c.width);
        EXPECT_EQ(model->recoveryGridColumns(), c.columns) << c.width;
    }
}
