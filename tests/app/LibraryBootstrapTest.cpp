// The application state's library bootstrap over real library folders: which window it asks
// for, when the library counts as ready, and how failures and retries are handled.
#include "app/LibraryBootstrapFixture.h"
#include "support/VirtualClock.h"

#include "app/AppState.h"
#include "app/LatestEncryptionBootstrapTaskOwner.h"
#include "core/keys/KeyErrors.h"
#include "core/keys/MigrationReport.h"
#include "platform/EnvelopeMigrationServicing.h"
#include "core/library/SessionIndex.h"
#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <QCoroSignal>
#include <QSignalSpy>
#include <QTest>

using namespace orvella;
using namespace orvella::test;
using Decision = core::FreshRecoveryBootstrapDecision;

namespace {

// Gives each test its own temporary folder, in-memory keyring, notification center and virtual
// clock. The states built by makeState hold pointers to the center and the clock; the tests keep
// them as locals, so they are gone before these members are.
class LibraryBootstrapTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The recorder is shared by the whole process. Entries left by an earlier test would
        // otherwise be counted by libraryOpenings().
        DiagnosticsRecorder::shared().clear();
        center.addObserver(NotificationNames::sessionDataDidChange(), nullptr,
                           [this](const Notification &) { ++sessionDataChanges; });
    }

    // The application state over the test's library folder; its first attempt starts at once.
    std::unique_ptr<AppState> makeState(std::optional<AppStateEncryptionBootstrapDependencies> dependencies = std::nullopt)
    {
        // Each call builds new services over the same folder and keyring, so two states made one
        // after the other have only the files and the stored key in common, like two runs of the
        // program.
        return std::make_unique<AppState>(folder.makeServices(), std::move(dependencies), &center, &clock);
    }

    // Runs the event loop until no attempt is pending, for at most ten seconds. True says only
    // that the attempt ended, not that it succeeded, so callers check the outcome themselves.
    static bool settles(const AppState &state)
    {
        return QTest::qWaitFor([&] { return !state.speakerServicesBootstrapOwner()->hasPendingAttempt(); }, 10000);
    }

    // Opens a library in the folder under a key, as an earlier run of the program did.
    void createLibrary(const QByteArray &key)
    {
        // The key has to be in place before the state is made, since a folder without a key leads
        // to the migration window and not to an open library.
        folder.keyring->setKeyringContent(key);
        auto earlier = makeState();
        ASSERT_TRUE(settles(*earlier));
        ASSERT_TRUE(earlier->libraryIsReady());
        // Opening the library announced a data change of its own; the count restarts so that the
        // calling test sees only what its own state causes.
        sessionDataChanges = 0;
    }

    LibraryFolder folder;
    NotificationCenter center;
    VirtualClock clock;
    int sessionDataChanges = 0;
};

} // namespace

TEST_F(LibraryBootstrapTest, AFreshInstallWithItsKeyOpensTheLibrary)
{
    folder.keyring->setKeyringContent(LibraryFolder::randomKey());
    auto state = makeState();
    // The attempt gets no further than the event loop lets it, so a spy attached right after
    // creation still sees the one change to ready.
    QSignalSpy ready(state.get(), &AppState::libraryIsReadyChanged);
    EXPECT_FALSE(state->libraryIsReady());

    ASSERT_TRUE(settles(*state));
    EXPECT_TRUE(state->libraryIsReady());
    EXPECT_EQ(ready.count(), 1);
    ASSERT_TRUE(state->sessionIndex());
    EXPECT_EQ(state->sessionIndex(), state->speakerServices()->sessionIndex());
    EXPECT_EQ(state->auditStore(), state->speakerServices()->auditStore());
    EXPECT_FALSE(state->libraryInitializationError());
    EXPECT_FALSE(state->libraryRecoveryNeedsAttention());
    EXPECT_FALSE(state->shouldShowEncryptionMigration());
    EXPECT_FALSE(state->shouldShowMasterCarriageWait());
    EXPECT_EQ(sessionDataChanges, 1);
    EXPECT_EQ(libraryOpenings(), 1);
    // With the library open the wait returns normally; in the states that are not ready it throws.
    awaitTask(state->awaitLatestSpeakerServicesBootstrap());
}

TEST_F(LibraryBootstrapTest, ALibraryThatCannotOpenYetAsksForTheRightWindowOnly)
{
    enum class Setup { freshWithoutKey, legacySessions, libraryWithoutKey };
    struct Case
    {
        const char *name;
        Setup setup;
        bool migration;
        bool keyWait;
    };
    // The two windows exclude each other: the migration is for folders that hold no library yet,
    // the key wait for a library made under a key that has since gone.
    const Case cases[] = {
        {"fresh install without a key", Setup::freshWithoutKey, true, false},
        {"older plain sessions", Setup::legacySessions, true, false},
        {"library whose key is not here", Setup::libraryWithoutKey, false, true},
    };
    for (const Case &c : cases) {
        // The cases share one folder. Removing it clears what the previous case left, and mkpath
        // puts an empty one back at the same path.
        folder.directory.remove();
        ASSERT_TRUE(QDir().mkpath(folder.path()));
        folder.keyring->setKeyringContent(std::nullopt);
        if (c.setup == Setup::legacySessions)
            folder.writeLegacySession(QStringLiteral("20240305-093000"));
        if (c.setup == Setup::libraryWithoutKey) {
            // The library must first be created under a key and only then lose it; without the
            // first step this case would be the same as a fresh install.
            createLibrary(LibraryFolder::randomKey());
            folder.keyring->setKeyringContent(std::nullopt);
        }
        // Taken after the setup, because createLibrary logs an opening itself: the third case
        // starts from 1, the other two from 0.
        const int openingsBefore = libraryOpenings();

        auto state = makeState();
        ASSERT_TRUE(settles(*state)) << c.name;
        EXPECT_EQ(state->shouldShowEncryptionMigration(), c.migration) << c.name;
        EXPECT_EQ(state->shouldShowMasterCarriageWait(), c.keyWait) << c.name;
        EXPECT_FALSE(state->libraryIsReady()) << c.name;
        EXPECT_FALSE(state->libraryInitializationError()) << c.name;
        EXPECT_FALSE(state->sessionIndex()) << c.name;
        EXPECT_EQ(sessionDataChanges, 0) << c.name;
        EXPECT_EQ(libraryOpenings(), openingsBefore) << c.name;
        // Waiting for the library throws here although no initialization error is shown: the
        // attempt did not fail, it ended without a library.
        EXPECT_THROW(awaitTask(state->awaitLatestSpeakerServicesBootstrap()), LibraryInitializationError) << c.name;
    }
}

TEST_F(LibraryBootstrapTest, TheKeyWaitEndsWithARetryOnceTheKeyIsBack)
{
    // Kept so that the very key the library was created under can be put back later.
    const QByteArray key = LibraryFolder::randomKey();
    createLibrary(key);
    folder.keyring->setKeyringContent(std::nullopt);
    auto state = makeState();
    ASSERT_TRUE(settles(*state));
    ASSERT_TRUE(state->shouldShowMasterCarriageWait());

    folder.keyring->setKeyringContent(key);
    // The retry hides the window at once. The check after it runs before the event loop has
    // turned, so it can't depend on the new attempt's result.
    state->retryEncryptionBootstrap();
    EXPECT_FALSE(state->shouldShowMasterCarriageWait());
    ASSERT_TRUE(settles(*state));
    EXPECT_TRUE(state->libraryIsReady());
    EXPECT_FALSE(state->shouldShowMasterCarriageWait());
    EXPECT_TRUE(state->sessionIndex());
}

TEST_F(LibraryBootstrapTest, OlderSessionsReachTheLibraryThroughTheMigrationAndTheRetry)
{
    // The id is also the name of the plain JSON file, which is how the last check finds out
    // whether that file is gone.
    const QString sessionId = QStringLiteral("20240305-093000");
    folder.writeLegacySession(sessionId);
    auto state = makeState();
    ASSERT_TRUE(settles(*state));
    ASSERT_TRUE(state->shouldShowEncryptionMigration());

    // What the encryption-migration window does, then its completion.
    EnvelopeMigrationServicing *migration = state->speakerServices()->migrationService();
    // The words at positions 0, 5 and 9 are asked for here and handed back below in the same order
    // to be verified.
    const QStringList words = awaitTask(migration->recoveryWords({0, 5, 9}));
    ASSERT_EQ(words.size(), 24);
    ASSERT_TRUE(awaitTask(migration->verifyRecoveryWords({words[0], words[5], words[9]})));
    const core::MigrationReport report = awaitTask(migration->migrate({}));
    EXPECT_EQ(report.verifiedItems, QStringList{sessionId});
    // The keyring was empty when the test began, so this key was stored during the steps above,
    // and the retry finds it there.
    EXPECT_TRUE(folder.keyring->keyringContent());

    state->setShouldShowEncryptionMigration(false);
    state->retryEncryptionBootstrap();
    ASSERT_TRUE(settles(*state));
    EXPECT_TRUE(state->libraryIsReady());
    EXPECT_FALSE(state->shouldShowEncryptionMigration());
    ASSERT_TRUE(state->sessionIndex());
    EXPECT_TRUE(state->sessionIndex()->containsSession(sessionId));
    EXPECT_FALSE(QFile::exists(QDir(folder.path()).filePath(QStringLiteral("transcripts/%1.json").arg(sessionId))));
}

TEST_F(LibraryBootstrapTest, ALockedKeyringIsShownAsTheFailureAndRecordingStartRetries)
{
    folder.keyring->setKeyringContent(LibraryFolder::randomKey());
    // The key exists but can't be read. Unlike a missing key, this has to end as an error and open
    // neither window.
    folder.keyring->locked = true;
    auto state = makeState();
    QSignalSpy errors(state.get(), &AppState::libraryInitializationErrorChanged);
    ASSERT_TRUE(settles(*state));
    EXPECT_EQ(state->libraryInitializationError(), QStringLiteral("The keyring is locked."));
    EXPECT_EQ(errors.count(), 1);
    EXPECT_FALSE(state->libraryIsReady());
    EXPECT_FALSE(state->shouldShowEncryptionMigration());
    EXPECT_FALSE(state->shouldShowMasterCarriageWait());
    EXPECT_FALSE(state->sessionIndex());
    EXPECT_EQ(sessionDataChanges, 0); // nothing was ever open
    bool logged = false;
    // One error entry with this beginning is enough; the failure text that follows it is not
    // compared.
    for (const DiagnosticsEntry &entry : DiagnosticsRecorder::shared().entries(QStringLiteral("AppState")))
        logged = logged || (entry.level == LogLevel::Error && entry.message.startsWith(QStringLiteral("Failed to initialize speaker services: ")));
    EXPECT_TRUE(logged);

    // Recording start meets the failure, which schedules a new attempt; the keyring is unlocked now.
    folder.keyring->locked = false;
    // The wait still throws the stored failure even though the keyring is already unlocked. Only
    // the attempt it leaves pending can succeed.
    EXPECT_THROW(awaitTask(state->awaitLatestSpeakerServicesBootstrap()), core::LockedKeychainError);
    EXPECT_TRUE(state->speakerServicesBootstrapOwner()->hasPendingAttempt());
    ASSERT_TRUE(settles(*state));
    EXPECT_TRUE(state->libraryIsReady());
    EXPECT_FALSE(state->libraryInitializationError());
    awaitTask(state->awaitLatestSpeakerServicesBootstrap());
}

TEST_F(LibraryBootstrapTest, AFailureAfterAnOpeningKeepsTheOpenLibrary)
{
    folder.keyring->setKeyringContent(LibraryFolder::randomKey());
    auto state = makeState();
    ASSERT_TRUE(settles(*state));
    // Held to show below that the state keeps this same index object and not merely some index.
    const auto index = state->sessionIndex();
    ASSERT_TRUE(index);
    sessionDataChanges = 0;

    folder.keyring->locked = true;
    // The keyring is locked before this attempt is scheduled, so the attempt fails while a library
    // is open. Error and readiness then hold at the same time.
    state->scheduleSpeakerServicesBootstrap();
    ASSERT_TRUE(settles(*state));
    EXPECT_TRUE(state->libraryInitializationError());
    EXPECT_EQ(state->sessionIndex(), index);
    EXPECT_TRUE(state->libraryIsReady());
    EXPECT_EQ(sessionDataChanges, 1); // the library's views reload from the index still open
}

TEST_F(LibraryBootstrapTest, BootstrapsRequestedTogetherOpenTheLibraryOnce)
{
    folder.keyring->setKeyringContent(LibraryFolder::randomKey());
    auto state = makeState();
    // With the attempt begun by makeState this makes three requests before the event loop runs,
    // yet one opening and one notification come of them.
    state->scheduleSpeakerServicesBootstrap();
    state->retryEncryptionBootstrap();
    ASSERT_TRUE(settles(*state));
    EXPECT_TRUE(state->libraryIsReady());
    EXPECT_EQ(libraryOpenings(), 1);
    EXPECT_EQ(sessionDataChanges, 1);

    // A later attempt reuses the open library.
    state->scheduleSpeakerServicesBootstrap();
    ASSERT_TRUE(settles(*state));
    // The log was not cleared in between, so a count still at 1 means the later attempt added no
    // opening.
    EXPECT_EQ(libraryOpenings(), 1);
}

namespace {
// Probes that stop until the test lets them answer, then answer what the test set.
class ScriptedProbes : public QObject
{
    Q_OBJECT
public:
    // Indexed by the order in which probes start; there must be an answer for every probe that
    // gets released.
    QList<Decision> answers;
    int started = 0;
    int released = 0;

    // Each probe takes its number before it first suspends. Probe 0 goes on once released is 1,
    // probe 1 once it is 2. The signal wakes all waiting probes, so each checks the count again in
    // the loop.
    QCoro::Task<Decision> probe()
    {
        const int mine = started++;
        while (released <= mine)
            co_await qCoro(this, &ScriptedProbes::releasedChanged);
        co_return answers.at(mine);
    }
    void release()
    {
        // The count must rise before the signal, or a woken probe would see the old value and go
        // back to waiting.
        ++released;
        emit releasedChanged();
    }
Q_SIGNALS:
    void releasedChanged();
};
} // namespace

TEST_F(LibraryBootstrapTest, ASupersededAttemptAppliesNothing)
{
    folder.keyring->setKeyringContent(LibraryFolder::randomKey());
    // Declared before the state, whose probe callback refers to it, so that it is destroyed after
    // the state.
    ScriptedProbes probes;
    probes.answers = {Decision::masterKeyWaitRequired, Decision::libraryReady};
    AppStateEncryptionBootstrapDependencies dependencies;
    dependencies.stateProbe = [&probes] { return probes.probe(); };
    // The state owns the services, but the callbacks have to be passed in before it exists. The
    // callback captures this pointer by reference and reads it only when called, by which time it
    // is set.
    SpeakerServices *services = nullptr;
    dependencies.initialize = [&services](CancellationToken token) { return services->initialize(token); };
    auto state = makeState(dependencies);
    services = state->speakerServices();

    // The first probe must be under way before the retry, or there would be no running attempt to
    // supersede.
    ASSERT_TRUE(QTest::qWaitFor([&] { return probes.started == 1; }, 5000));
    state->retryEncryptionBootstrap();
    ASSERT_TRUE(QTest::qWaitFor([&] { return probes.started == 2; }, 5000));
    probes.release(); // the first attempt's answer arrives after it was superseded
    // An ignored answer gives no sign to wait for, so the loop runs for a fixed time in which a
    // wrongly applied one would show the key wait.
    QTest::qWait(50);
    EXPECT_FALSE(state->shouldShowMasterCarriageWait());
    probes.release();
    ASSERT_TRUE(settles(*state));
    EXPECT_FALSE(state->shouldShowMasterCarriageWait());
    EXPECT_TRUE(state->libraryIsReady());
    EXPECT_EQ(sessionDataChanges, 1);
}

TEST_F(LibraryBootstrapTest, AStateGoneBeforeItsAttemptBeginsTouchesNothing)
{
    folder.keyring->setKeyringContent(LibraryFolder::randomKey());
    { auto state = makeState(); }
    // Gives an attempt that outlived its state the chance to run. No keyring read and no opening
    // show that it was dropped with the state.
    QTest::qWait(50);
    EXPECT_EQ(folder.keyring->reads.load(), 0);
    EXPECT_EQ(libraryOpenings(), 0);
    EXPECT_EQ(sessionDataChanges, 0);
}

#include "LibraryBootstrapTest.moc"
