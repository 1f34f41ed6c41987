// The library's key and speaker services over a real library folder: the bootstrap decision
// from the keyring and the folder, and the single opening of the library.
#include "app/LibraryBootstrapFixture.h"

#include "core/keys/BiometricSecurityManager.h"
#include "core/keys/KeyErrors.h"
#include "core/library/SessionIndex.h"
#include "core/library/SessionService.h"
#include "core/library/SpeakerMemoryService.h"

#include <gtest/gtest.h>

#include <QCoroTask>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTest>
#include <QThreadPool>

#include <atomic>
#include <utility>

using namespace orvella;
using namespace orvella::test;
using Decision = core::FreshRecoveryBootstrapDecision;

namespace {

// Records how one caller of initialize() ended.
struct Caller
{
    bool done = false;
    std::exception_ptr error;
    std::function<void()> onFailure; // runs as soon as the call fails

    QCoro::Task<> run(SpeakerServices &services, CancellationToken token = CancellationToken::none())
    {
        try {
            auto opening = services.initialize(token); // named: see the compiler note in the services
            co_await opening;
        } catch (...) {
            error = std::current_exception();
            if (onFailure)
                onFailure();
        }
        done = true;
    }
};

template<typename Error> bool holds(const std::exception_ptr &error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const Error &) {
        return true;
    } catch (...) {
    }
    return false;
}

} // namespace

TEST(SpeakerServicesTest, TheDecisionFollowsTheKeyringAndTheLibraryFolder)
{
    enum class Folder { empty, legacySessions, openedLibrary };
    struct Case
    {
        const char *name;
        Folder folder;
        bool keyInKeyring;
        Decision expected;
    };
    const Case cases[] = {
        {"fresh install, no key", Folder::empty, false, Decision::encryptionSetupRequired},
        {"fresh install, key already synced", Folder::empty, true, Decision::libraryReady},
        {"older plain sessions", Folder::legacySessions, false, Decision::encryptionMigrationRequired},
        {"library without its key", Folder::openedLibrary, false, Decision::masterKeyWaitRequired},
        {"library with its key", Folder::openedLibrary, true, Decision::libraryReady},
    };
    for (const Case &c : cases) {
        LibraryFolder folder;
        if (c.folder == Folder::legacySessions)
            folder.writeLegacySession(QStringLiteral("20240305-093000"));
        if (c.folder == Folder::openedLibrary) {
            folder.keyring->setKeyringContent(LibraryFolder::randomKey());
            auto first = folder.makeServices();
            ASSERT_EQ(awaitTask(first->prepareEncryptionBootstrapDecision()), Decision::libraryReady) << c.name;
            awaitTask(first->initialize());
        }
        auto services = std::make_unique<SpeakerServices>(
            std::make_shared<InMemoryMasterKeyStore>(c.keyInKeyring ? folder.keyring->keyringContent().value_or(LibraryFolder::randomKey())
                                                                    : std::optional<QByteArray>()),
            folder.path());
        EXPECT_EQ(awaitTask(services->prepareEncryptionBootstrapDecision()), c.expected) << c.name;
    }
}

TEST(SpeakerServicesTest, ALockedKeyringFailsTheDecision)
{
    LibraryFolder folder;
    folder.keyring->locked = true;
    auto services = folder.makeServices();
    EXPECT_THROW(awaitTask(services->prepareEncryptionBootstrapDecision()), core::LockedKeychainError);
}

TEST(SpeakerServicesTest, OpeningAdoptsTheStoresOnceAndLaterCallsReturnAtOnce)
{
    DiagnosticsRecorder::shared().clear();
    LibraryFolder folder;
    folder.keyring->setKeyringContent(LibraryFolder::randomKey());
    auto services = folder.makeServices();
    EXPECT_FALSE(services->isInitialized());
    EXPECT_FALSE(services->sessionIndex());

    Caller first;
    Caller second;
    auto firstTask = first.run(*services);
    auto secondTask = second.run(*services);
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.done && second.done; }, 10000));
    EXPECT_FALSE(first.error);
    EXPECT_FALSE(second.error);
    EXPECT_EQ(libraryOpenings(), 1);
    EXPECT_TRUE(services->isInitialized());
    ASSERT_TRUE(services->sessionIndex());
    EXPECT_TRUE(services->auditStore());
    EXPECT_TRUE(services->memoryService()->isAttached());
    EXPECT_EQ(services->sessionIndex()->dataDirectory(), folder.path());
    EXPECT_FALSE(services->libraryRecoveryNeedsAttention());

    // An open library needs neither the keyring nor another opening.
    folder.keyring->locked = true;
    const auto index = services->sessionIndex();
    awaitTask(services->initialize());
    EXPECT_EQ(libraryOpenings(), 1);
    EXPECT_EQ(services->sessionIndex(), index);
}

// A quit while a session loads: the application releases its services while the load still
// waits for a thread of the pool. The load reads its key through the store the services held.
TEST(SpeakerServicesTest, StoreWorkStillQueuedWhenTheServicesGoReadsTheKeyringStore)
{
    LibraryFolder folder;
    folder.keyring->setKeyringContent(LibraryFolder::randomKey());
    auto services = folder.makeServices();
    awaitTask(services->initialize());
    auto store = std::make_shared<core::SessionService>(services->sessionIndex(), services->securityManager());
    core::SessionSpeakerBundle bundle;
    bundle.sessionId = awaitTask(store->createSession(QDateTime::currentDateTime()));
    ASSERT_TRUE(awaitTask(store->persistSpeakerConfirmation(bundle)));

    // Every thread of the pool busy, so that the load below waits in its queue. The gate is
    // shared with the blocking tasks and opened however the test ends, so none of them outlives
    // it waiting.
    struct Gate
    {
        QSemaphore permits;
        std::atomic<int> entered{0};
    };
    QThreadPool *pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    const auto gate = std::make_shared<Gate>();
    bool opened = false;
    const auto open = [&] {
        if (!std::exchange(opened, true))
            gate->permits.release(threads);
    };
    const auto openOnExit = qScopeGuard(open);
    for (int i = 0; i < threads; ++i)
        pool->start([gate] {
            ++gate->entered;
            gate->permits.acquire();
        });
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate->entered == threads; }, 10000));

    std::optional<core::SessionSpeakerBundle> loaded;
    bool done = false;
    // A named lambda: its captures must outlive the coroutine it starts.
    const auto loadConfirmation = [&]() -> QCoro::Task<> {
        auto pending = store->loadSpeakerConfirmation(bundle.sessionId); // named: see the services' compiler note
        loaded = co_await pending;
        done = true;
    };
    auto load = loadConfirmation();
    const std::weak_ptr<InMemoryMasterKeyStore> keyring = folder.keyring;
    services.reset();
    folder.keyring.reset();
    EXPECT_FALSE(keyring.expired()) << "the queued load still needs the keyring store";

    open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->sessionId, bundle.sessionId);
    store.reset();
    // The pool's task that ran the load lets go of what it captured after it answered.
    ASSERT_TRUE(pool->waitForDone(10000));
    EXPECT_TRUE(keyring.expired()) << "nothing holds the store once the last user is gone";
}

TEST(SpeakerServicesTest, AWaiterOpensTheLibraryItselfWhenTheFirstOpeningFails)
{
    DiagnosticsRecorder::shared().clear();
    LibraryFolder folder;
    folder.keyring->setKeyringContent(LibraryFolder::randomKey());
    folder.keyring->locked = true;
    auto services = folder.makeServices();

    Caller first;
    // The keyring is unlocked right after the first failure, before the waiter looks again.
    first.onFailure = [&] { folder.keyring->locked = false; };
    Caller second;
    auto firstTask = first.run(*services);
    auto secondTask = second.run(*services);
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.done && second.done; }, 10000));
    EXPECT_TRUE(holds<core::LockedKeychainError>(first.error));
    EXPECT_FALSE(second.error);
    EXPECT_TRUE(services->isInitialized());
    EXPECT_EQ(libraryOpenings(), 1);
}

TEST(SpeakerServicesTest, ACancelledOpeningLeavesTheServicesAsTheyWere)
{
    LibraryFolder folder;
    folder.keyring->setKeyringContent(LibraryFolder::randomKey());
    auto services = folder.makeServices();

    // Cancelled before it starts: nothing is opened.
    TaskHandle before;
    before.cancel();
    EXPECT_THROW(awaitTask(services->initialize(before.token())), CancellationError);

    // Cancelled while the library opens: the opened stores are dropped.
    TaskHandle during;
    Caller caller;
    auto task = caller.run(*services, during.token());
    during.cancel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return caller.done; }, 10000));
    EXPECT_TRUE(holds<CancellationError>(caller.error));
    EXPECT_FALSE(services->isInitialized());
    EXPECT_FALSE(services->sessionIndex());
    EXPECT_FALSE(services->auditStore());
    EXPECT_FALSE(services->memoryService()->isAttached());

    // A later opening still works.
    awaitTask(services->initialize());
    EXPECT_TRUE(services->isInitialized());
    EXPECT_TRUE(services->memoryService()->isAttached());
}

TEST(SpeakerServicesTest, FolderRepairKeepsOtherRecoveryIssuesInView)
{
    LibraryFolder folder;
    auto services = folder.makeServices();
    services->setLibraryRecoveryHasMissingFolderKeys(true);
    EXPECT_TRUE(services->libraryRecoveryHasMissingFolderKeys());
    EXPECT_TRUE(services->libraryRecoveryNeedsAttention());
    services->setLibraryRecoveryHasMissingFolderKeys(false);
    EXPECT_FALSE(services->libraryRecoveryNeedsAttention());
}
