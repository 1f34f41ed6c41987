// Pictures of every step of the library-key windows, for review. Runs only when
// ORVELLA_SCREENSHOT_DIR names the folder that receives the PNG files.
#include "support/TestSession.h"
#include "core/keys/KeyErrors.h"
#include "protection/EncryptionMigrationView.h"
#include "protection/MasterCarriageWaitView.h"
#include "protection/RecoveryRestoreView.h"

#include "support/ScriptedMigrationService.h"
#include "support/VirtualClock.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

using namespace orvella;
using namespace std::chrono_literals;
using orvella::test::ScriptedMigrationService;
using Step = EncryptionMigrationModel::StepKind;

namespace {

// Gives each test an output folder, a way to photograph a window and a lookup for the button now
// on screen. Without a folder the whole test is skipped in SetUp, before any window is built.
class KeyWindowScreenshotTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = qEnvironmentVariable("ORVELLA_SCREENSHOT_DIR");
        // An empty value counts the same as an unset variable.
        if (folder.isEmpty())
            ORVELLA_SKIP_NOT_APPLICABLE() << "ORVELLA_SCREENSHOT_DIR is not set";
        // mkpath also succeeds when the folder already exists, so repeated runs write into the
        // same place.
        ASSERT_TRUE(QDir().mkpath(folder));
    }

    // Lets the window settle, saves what it shows as name.png and reads the file back to prove
    // that a complete picture was written. A failed ASSERT here leaves only this helper, and the
    // calling test goes on to its next step.
    void shoot(QWidget &window, const QString &name)
    {
        // Widgets of the previous step may be waiting for deleteLater; they are destroyed first so
        // that they can't appear in the picture.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Five rounds of at least 20 ms give layouts, repaints and short follow-up events about a
        // tenth of a second to finish.
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QTest::qWait(20);
        }
        const QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
        ASSERT_TRUE(window.grab().save(path)) << path.toStdString();
        const QImage image(path);
        // grab() works in device pixels: a 500 by 460 window at a ratio of 2 must give a 1000 by
        // 920 image.
        EXPECT_EQ(image.size(), window.size() * window.devicePixelRatio()) << name.toStdString();
    }

    // Returns the first visible match, or null if there is none. Visibility matters because a step
    // that was replaced can leave a hidden button with the same name behind; it also means the
    // window must be shown before a lookup.
    static QPushButton *button(QWidget &root, const QString &name)
    {
        for (auto *b : root.findChildren<QPushButton *>(name)) {
            if (b->isVisible())
                return b;
        }
        return nullptr;
    }

    QString folder;
};

} // namespace

TEST_F(KeyWindowScreenshotTest, EncryptionMigrationSteps)
{
    // Declared before the views that are given its address, so it is destroyed after them.
    ScriptedMigrationService service;
    service.words = QStringLiteral("galaxy ocean pencil drift humble wagon sketch valley copper quiet anchor ripple "
                                   "timber motion sample lunar basket orbit fabric gentle island violin spirit zebra")
                        .split(QLatin1Char(' '));
    service.report.verifiedItems = QStringList(42, QStringLiteral("x"));
    service.report.unreadableItems = QStringList(2, QStringLiteral("y"));
    // The last callback fixes which words are asked for, so the pictures are the same on each run.
    // Counting from zero, 2, 10 and 19 are pencil, anchor and gentle.
    auto *model = new EncryptionMigrationModel(
        &service, {[] {}, [] {}},
        EncryptionMigrationModel::RecoveryPlatform{[](const QString &) { return true; }, nullptr, nullptr},
        [] { return QList<int>{2, 10, 19}; });
    EncryptionMigrationView view(model);
    view.setWindowTitle(QStringLiteral("Encryption Upgrade"));
    view.resize(500, 460);
    view.show();
    shoot(view, QStringLiteral("encryption-migration-1-intro"));

    button(view, QStringLiteral("encryption-migration-continue"))->click();
    // The words are fetched asynchronously after the click, so the test waits for the model to
    // change step before it looks for that step's buttons.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->step().kind == Step::recoveryWords; }, 3000));
    button(view, QStringLiteral("recovery-copy"))->click();
    shoot(view, QStringLiteral("encryption-migration-2-recovery-words"));

    button(view, QStringLiteral("recovery-continue"))->click();
    shoot(view, QStringLiteral("encryption-migration-3-confirm-words"));
    view.findChild<QLineEdit *>(QStringLiteral("confirmation-field-0"))->setText(QStringLiteral("ocean"));
    // Only the second entry is right: index 10 is anchor, but index 2 is pencil, not ocean, and
    // index 19 is gentle, not zebra. One correct word must not be enough to start the migration.
    model->setConfirmationEntry(0, QStringLiteral("ocean"));
    model->setConfirmationEntry(1, QStringLiteral("anchor"));
    model->setConfirmationEntry(2, QStringLiteral("zebra"));
    model->confirmAndMigrate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->step().kind == Step::confirmWords; }, 3000));
    shoot(view, QStringLiteral("encryption-migration-3b-confirm-mismatch"));

    // The right words are looked up through the indices the model holds, so this loop stays
    // correct if the sampled positions above change.
    for (int r = 0; r < 3; ++r)
        model->setConfirmationEntry(r, service.words[model->step().sampledIndices[r]]);
    // Progress of 0.4 and the hold must be set before the migration starts. The service then stays
    // part of the way through, which keeps the picture stable until release() lets it finish.
    service.progressSteps = {0.4};
    service.holdMigrate = true;
    model->confirmAndMigrate();
    QTest::qWait(50);
    shoot(view, QStringLiteral("encryption-migration-4-migrating"));
    service.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->step().kind == Step::done; }, 3000));
    shoot(view, QStringLiteral("encryption-migration-5-done"));

    // The narrowest window: the words fall into two columns.
    ScriptedMigrationService narrowService;
    narrowService.words = service.words;
    // This view creates its own model, reached through model(). No sampled positions are fixed
    // here, which is fine because the run stops at the recovery words, before any are asked for.
    EncryptionMigrationView narrow(&narrowService, {[] {}, [] {}});
    narrow.resize(440, 600);
    narrow.show();
    button(narrow, QStringLiteral("encryption-migration-continue"))->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return narrow.model()->step().kind == Step::recoveryWords; }, 3000));
    shoot(narrow, QStringLiteral("encryption-migration-2b-recovery-words-narrow"));

    ScriptedMigrationService failing;
    // The failure is scripted before the click, so the request for recovery words throws and the
    // model goes to the failed step instead of showing words.
    failing.failRecoveryWords = std::make_exception_ptr(core::LockedKeychainError(QStringLiteral("locked")));
    EncryptionMigrationView failed(&failing, {[] {}, [] {}});
    failed.resize(500, 460);
    failed.show();
    button(failed, QStringLiteral("encryption-migration-continue"))->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return failed.model()->step().kind == Step::failed; }, 3000));
    shoot(failed, QStringLiteral("encryption-migration-6-failed"));
}

// A first library: nothing older to move, set up rather than upgraded.
TEST_F(KeyWindowScreenshotTest, NewLibrarySetUpSteps)
{
    ScriptedMigrationService service;
    service.words = QStringLiteral("galaxy ocean pencil drift humble wagon sketch valley copper quiet anchor ripple "
                                   "timber motion sample lunar basket orbit fabric gentle island violin spirit zebra")
                        .split(QLatin1Char(' '));
    auto *model = new EncryptionMigrationModel(
        &service, {[] {}, [] {}},
        EncryptionMigrationModel::RecoveryPlatform{[](const QString &) { return true; }, nullptr, nullptr},
        [] { return QList<int>{2, 10, 19}; });
    // Set before the view is built, so that the first picture already shows the set-up form of the
    // intro.
    model->setNewLibrary(true);
    EncryptionMigrationView view(model);
    view.setWindowTitle(QStringLiteral("Library Setup"));
    view.resize(500, 460);
    view.show();
    shoot(view, QStringLiteral("library-setup-1-intro"));

    button(view, QStringLiteral("encryption-migration-continue"))->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->step().kind == Step::recoveryWords; }, 3000));
    button(view, QStringLiteral("recovery-continue"))->click();
    // Here the words are typed into the fields and not handed to the model. Reaching the done step
    // below therefore also proves that edits in the view arrive in the model. The first field gets
    // pencil, from index 2.
    for (int r = 0; r < 3; ++r) {
        view.findChild<QLineEdit *>(QStringLiteral("confirmation-field-%1").arg(r))
            ->setText(service.words[model->step().sampledIndices[r]]);
    }
    shoot(view, QStringLiteral("library-setup-2-confirm-words"));
    model->confirmAndMigrate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->step().kind == Step::done; }, 3000));
    shoot(view, QStringLiteral("library-setup-3-done"));
}

TEST_F(KeyWindowScreenshotTest, RecoveryRestoreStates)
{
    ScriptedMigrationService service;
    RecoveryRestoreView view(&service, [] {});
    view.resize(500, 400);
    view.show();
    shoot(view, QStringLiteral("recovery-restore-1-idle"));
    // Eleven words, matching the count carried by the scripted error, so that the message and the
    // text in the picture agree.
    view.findChild<QPlainTextEdit *>(QStringLiteral("recovery-phrase-editor"))
        ->setPlainText(QStringLiteral("galaxy ocean pencil drift humble wagon sketch valley copper quiet anchor"));
    service.failRestore = std::make_exception_ptr(core::RecoveryKeyError::wrongWordCount(11));
    button(view, QStringLiteral("recovery-restore-button"))->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.model()->errorMessage().has_value(); }, 3000));
    shoot(view, QStringLiteral("recovery-restore-2-error"));
    // The editor still holds the same eleven words; clearing the scripted failure is what makes
    // the second attempt succeed.
    service.failRestore = nullptr;
    button(view, QStringLiteral("recovery-restore-button"))->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.model()->restored(); }, 3000));
    shoot(view, QStringLiteral("recovery-restore-3-accepted"));
}

TEST_F(KeyWindowScreenshotTest, KeyWaitStates)
{
    ScriptedMigrationService service;
    VirtualClock clock;
    MasterCarriageWaitView view(new MasterCarriageWaitModel(&service, [] {}, clock), [](const QString &) {});
    view.resize(500, 380);
    view.show();
    shoot(view, QStringLiteral("master-carriage-wait-1-waiting"));
    // The key has to be present before the clock moves, because the next check runs during the
    // advance. The virtual clock makes the three seconds pass without waiting.
    service.masterKeyPresent = true;
    clock.advance(3s);
    shoot(view, QStringLiteral("master-carriage-wait-2-arrived"));
}
