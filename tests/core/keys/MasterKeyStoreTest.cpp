#include "core/keys/KeyErrors.h"
#include "core/keys/KeychainJob.h"
#include "core/keys/MasterKeyStore.h"

#include "MasterKeyStoreFixture.h"
#include "support/AwaitTask.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <qt6keychain/keychain.h>

#include <atomic>
#include <cerrno>
#include <signal.h>
#include <thread>
#include <vector>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;
using orvella::test::randomMasterKey;

namespace {

class MasterKeyStoreTest : public orvella::test::MasterKeyStoreFixture
{
protected:
    // Writes raw bytes under the store's service and account, as a damaged entry would look.
    void writeRawEntry(const QByteArray &data)
    {
        auto *job = new QKeychain::WritePasswordJob(service);
        job->setKey(QString::fromLatin1(MasterKeyStore::kAccount));
        job->setBinaryData(data);
        QEventLoop loop;
        QObject::connect(job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
        job->start();
        loop.exec();
        ASSERT_EQ(job->error(), QKeychain::NoError) << job->errorString().toStdString();
    }
};

template<typename Error>
bool throwsType(const std::function<void()> &call)
{
    try {
        call();
    } catch (const Error &) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

} // namespace

TEST_F(MasterKeyStoreTest, KeychainErrorCodesMapToTheErrorTypes)
{
    enum class Kind { locked, missing, other };
    struct Case
    {
        QKeychain::Error code;
        Kind kind;
    };
    const Case cases[] = {
        {QKeychain::EntryNotFound, Kind::missing},
        {QKeychain::AccessDeniedByUser, Kind::locked},
        {QKeychain::AccessDenied, Kind::locked},
        {QKeychain::NoBackendAvailable, Kind::locked},
        {QKeychain::CouldNotDeleteEntry, Kind::other},
        {QKeychain::NotImplemented, Kind::other},
        {QKeychain::OtherError, Kind::other},
    };
    for (const Case &c : cases) {
        const auto call = [&] { MasterKeyStore::throwForKeychainError(c.code, QStringLiteral("detail")); };
        EXPECT_EQ(throwsType<LockedKeychainError>(call), c.kind == Kind::locked) << int(c.code);
        EXPECT_EQ(throwsType<MasterKeyMissingError>(call), c.kind == Kind::missing) << int(c.code);
        EXPECT_EQ(throwsType<MasterKeyStoreError>(call), c.kind == Kind::other) << int(c.code);
    }
    try {
        MasterKeyStore::throwForKeychainError(QKeychain::AccessDenied, QStringLiteral("Collection is locked"));
    } catch (const OrvellaError &error) {
        ASSERT_TRUE(error.underlying());
        EXPECT_EQ(error.underlying()->localizedDescription(), QStringLiteral("Collection is locked"));
    }
}

TEST_F(MasterKeyStoreTest, WriteReadDeleteAgainstTheKeyring)
{
    EXPECT_THROW(awaitTask(store->readMasterKey()), MasterKeyMissingError);
    EXPECT_FALSE(store->cachedMasterKey());

    const QByteArray key = randomMasterKey();
    awaitTask(store->writeMasterKey(key));
    EXPECT_EQ(store->cachedMasterKey(), key);

    // A second store (another process, as far as the keyring is concerned) reads the same key.
    MasterKeyStore other(service);
    EXPECT_FALSE(other.cachedMasterKey());
    EXPECT_EQ(awaitTask(other.readMasterKey()), key);
    EXPECT_EQ(other.cachedMasterKey(), key);

    awaitTask(store->deleteMasterKey());
    EXPECT_FALSE(store->cachedMasterKey());
    EXPECT_THROW(awaitTask(other.readMasterKey()), MasterKeyMissingError);
    // The failed read also forgets the key it had cached: the key is gone.
    EXPECT_FALSE(other.cachedMasterKey());
    EXPECT_NO_THROW(awaitTask(store->deleteMasterKey()));
}

TEST_F(MasterKeyStoreTest, ServicesDoNotSeeEachOthersKeys)
{
    awaitTask(store->writeMasterKey(randomMasterKey()));
    MasterKeyStore neighbour(service + QStringLiteral(".other"));
    EXPECT_THROW(awaitTask(neighbour.readMasterKey()), MasterKeyMissingError);
}

TEST_F(MasterKeyStoreTest, RefusesKeysOfTheWrongLengthAndDamagedEntries)
{
    EXPECT_THROW(awaitTask(store->writeMasterKey(QByteArray(16, 'k'))), MasterKeyStoreError);
    EXPECT_THROW(awaitTask(store->readMasterKey()), MasterKeyMissingError);

    writeRawEntry(QByteArray("short"));
    EXPECT_THROW(awaitTask(store->readMasterKey()), MasterKeyStoreError);
    EXPECT_FALSE(store->cachedMasterKey());
}

TEST_F(MasterKeyStoreTest, BlockingReadFromWorkerThreadsWithAColdCache)
{
    const QByteArray key = randomMasterKey();
    awaitTask(store->writeMasterKey(key));

    MasterKeyStore cold(service);
    ASSERT_FALSE(cold.cachedMasterKey());
    // Workers block until the main thread's event loop has served the keyring read.
    std::vector<QFuture<QByteArray>> reads;
    for (int i = 0; i < 6; ++i)
        reads.push_back(QtConcurrent::run([&cold] { return cold.masterKey(); }));
    for (auto &read : reads) {
        while (!read.isFinished())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        EXPECT_EQ(read.result(), key);
    }
    EXPECT_EQ(cold.cachedMasterKey(), key);
}

TEST_F(MasterKeyStoreTest, BlockingReadOnTheMainThreadAndItsErrors)
{
    MasterKeyStore cold(service);
    EXPECT_THROW(cold.masterKey(), MasterKeyMissingError);

    const QByteArray key = randomMasterKey();
    awaitTask(store->writeMasterKey(key));
    EXPECT_EQ(cold.masterKey(), key);
}

TEST_F(MasterKeyStoreTest, RefreshPicksUpAKeyWrittenElsewhere)
{
    MasterKeyStore watcher(service);
    const QByteArray key = randomMasterKey();
    awaitTask(store->writeMasterKey(key));
    EXPECT_FALSE(watcher.cachedMasterKey());

    watcher.refreshCachedMasterKey();
    QDeadlineTimer deadline(5000);
    while (!watcher.cachedMasterKey() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(watcher.cachedMasterKey(), key);
}

// A call can outlive its store (the store goes with its owner while the keyring works): the
// call ends with an error and writes nothing into the freed store, whether the store went
// while the keyring worked or after it answered but before the call resumed.
TEST_F(MasterKeyStoreTest, ACallWhoseStoreWasFreedEndsWithAnErrorAndTouchesNothing)
{
    enum class Call { read, write, remove };
    enum class Moment { whileTheKeyringWorks, afterTheAnswerBeforeTheResumption };
    struct Case
    {
        Call call;
        Moment moment;
        const char *name;
    };
    const Case cases[] = {
        {Call::read, Moment::whileTheKeyringWorks, "read, keyring working"},
        {Call::write, Moment::whileTheKeyringWorks, "write, keyring working"},
        {Call::remove, Moment::whileTheKeyringWorks, "delete, keyring working"},
        {Call::read, Moment::afterTheAnswerBeforeTheResumption, "read, answered"},
        {Call::write, Moment::afterTheAnswerBeforeTheResumption, "write, answered"},
        {Call::remove, Moment::afterTheAnswerBeforeTheResumption, "delete, answered"},
    };
    // Frees the store just before the first hand-over of a future's result after the keyring's
    // answer: the call's resumption comes behind it.
    struct FreeOnAnswer : QObject
    {
        std::unique_ptr<MasterKeyStore> *store = nullptr;
        bool answered = false;
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (answered && event->type() == QEvent::FutureCallOut)
                store->reset();
            return false;
        }
    };

    for (const Case &c : cases) {
        awaitTask(store->writeMasterKey(randomMasterKey()));
        auto gone = std::make_unique<MasterKeyStore>(service);
        bool ended = false;
        std::optional<QString> error;
        auto call = [&]() -> QCoro::Task<> {
            try {
                switch (c.call) {
                case Call::read:
                    co_await gone->readMasterKey();
                    break;
                case Call::write:
                    co_await gone->writeMasterKey(randomMasterKey());
                    break;
                case Call::remove:
                    co_await gone->deleteMasterKey();
                    break;
                }
            } catch (const MasterKeyStoreError &e) {
                error = e.localizedDescription();
            } catch (const std::exception &e) {
                error = QString::fromUtf8(e.what());
            }
            ended = true;
        };
        FreeOnAnswer freeOnAnswer;
        freeOnAnswer.store = &gone;
        // The running job: QtKeychain's in the program, or the keyring helper's process.
        const auto findJob = [&]() -> QObject * {
            for (QObject *child : gone->findChildren<QObject *>(Qt::FindDirectChildrenOnly)) {
                if (child->property(kKeychainJobProperty).toBool())
                    return child;
            }
            return nullptr;
        };
        QObject *job = findJob();
        auto running = call();
        if (!job)
            job = findJob();
        ASSERT_TRUE(job) << c.name << ": no keyring job under way";
        if (c.moment == Moment::whileTheKeyringWorks) {
            // The keyring's answer comes through a callback holding the job: freed with the
            // store, the job would be written to after it is gone.
            // (No event has been handled since the call began, so the keyring has not answered.)
            // Through the keyring helper, the job ends with its store instead: the helper's
            // process is killed and waited for, and the call is answered.
            const QPointer<QObject> waiting = job;
            auto *helper = qobject_cast<QProcess *>(job);
            const qint64 helperProcess = helper ? helper->processId() : 0;
            gone.reset();
            if (helper) {
                ASSERT_GT(helperProcess, 0) << c.name << ": the keyring helper did not start";
                EXPECT_TRUE(::kill(pid_t(helperProcess), 0) != 0 && errno == ESRCH) << c.name << ": the keyring helper outlived its store";
            } else {
                EXPECT_TRUE(waiting) << c.name << ": the job waiting for the keyring went with its store";
            }
        } else {
            if (auto *helper = qobject_cast<QProcess *>(job))
                QObject::connect(helper, &QProcess::finished, &freeOnAnswer, [&] { freeOnAnswer.answered = true; });
            else
                QObject::connect(qobject_cast<QKeychain::Job *>(job), &QKeychain::Job::finished, &freeOnAnswer,
                                 [&] { freeOnAnswer.answered = true; });
            QCoreApplication::instance()->installEventFilter(&freeOnAnswer);
        }
        QDeadlineTimer deadline(30000);
        while (!ended && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::instance()->removeEventFilter(&freeOnAnswer);
        EXPECT_TRUE(ended) << c.name << ": the call never ended";
        EXPECT_FALSE(gone) << c.name << ": the store was not freed before the call resumed";
        EXPECT_TRUE(error.has_value()) << c.name << ": the call ended as if its store were there";
        if (error) {
            EXPECT_TRUE(error->contains(QStringLiteral("closed"))) << c.name << ": " << error->toStdString();
        }
    }
}

// Runs in a child process whose session bus does not exist (started by the test below).
TEST(MasterKeyStoreWithoutKeyringChild, DISABLED_EveryCallIsLocked)
{
    MasterKeyStore store(QStringLiteral("com.orvella.app.qa.test.nobus"));
    EXPECT_THROW(awaitTask(store.readMasterKey()), LockedKeychainError);
    EXPECT_THROW(awaitTask(store.writeMasterKey(randomMasterKey())), LockedKeychainError);
    EXPECT_THROW(store.masterKey(), LockedKeychainError);
}

// Without any Secret Service the keyring is "locked", so the application retries instead of
// taking the computer for one without a key. The bus of a process is fixed at its start, hence
// the child process.
TEST(MasterKeyStoreWithoutKeyringTest, NoSecretServiceIsLocked)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/orvella-test-bus"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_also_run_disabled_tests"),
                 QStringLiteral("--gtest_filter=MasterKeyStoreWithoutKeyringChild.DISABLED_EveryCallIsLocked")});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}
