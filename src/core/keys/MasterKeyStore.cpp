#include "core/keys/MasterKeyStore.h"

#include "core/keys/KeyErrors.h"
#include "core/keys/KeychainJob.h"
#include "platform/Logger.h"

#include <QCoroFuture>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QEventLoop>
#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QThread>

#include <qt6keychain/keychain.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace orvella::core {

namespace {

const Logger &log()
{
    static const Logger logger{QStringLiteral("MasterKeyStore")};
    return logger;
}

// A blocked worker gives up after this long, so that a main thread that is itself waiting for
// that worker cannot dead-lock the two.
constexpr std::chrono::seconds kBlockingReadTimeout{20};

// How long the keyring service may take to say whether its collection is locked.
constexpr int kLockQueryTimeoutMs = 2000;

enum class KeyringState { usable, locked, noDefaultCollection, unreachable };

// The state of the keyring's default collection, where the key is stored. The keyring answers
// a read in a locked collection with "not found", a write with a generic error and a delete
// with success while the entry stays, so this is asked whenever a job may have failed: a
// locked or absent keyring must never pass for one without a key.
KeyringState defaultCollectionState()
{
    const QString service = QStringLiteral("org.freedesktop.secrets");
    QDBusMessage alias = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/secrets"),
                                                        QStringLiteral("org.freedesktop.Secret.Service"),
                                                        QStringLiteral("ReadAlias"));
    alias << QStringLiteral("default");
    const QDBusMessage aliasReply = QDBusConnection::sessionBus().call(alias, QDBus::Block, kLockQueryTimeoutMs);
    if (aliasReply.type() != QDBusMessage::ReplyMessage || aliasReply.arguments().isEmpty())
        return KeyringState::unreachable;
    const QString collection = qvariant_cast<QDBusObjectPath>(aliasReply.arguments().first()).path();
    if (collection.isEmpty() || collection == QLatin1String("/"))
        return KeyringState::noDefaultCollection;
    QDBusMessage get = QDBusMessage::createMethodCall(service, collection, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    const QDBusMessage getReply = QDBusConnection::sessionBus().call(get, QDBus::Block, kLockQueryTimeoutMs);
    if (getReply.type() != QDBusMessage::ReplyMessage || getReply.arguments().isEmpty())
        return KeyringState::noDefaultCollection;
    return qvariant_cast<QDBusVariant>(getReply.arguments().first()).variant().toBool() ? KeyringState::locked
                                                                                      : KeyringState::usable;
}

// The answer to a call whose store was freed while the keyring worked on it: nothing may be
// written into the store any more.
MasterKeyStoreError storeGone()
{
    return MasterKeyStoreError(QStringLiteral("The keyring store was closed before the keyring answered."));
}

} // namespace

MasterKeyStore::MasterKeyStore(QString service, QObject *parent)
    : QObject(parent)
    , m_service(std::move(service))
{
}

MasterKeyStore::~MasterKeyStore()
{
    // A job still waiting for the keyring ends with the store: the keyring helper is stopped
    // and the call waiting for it answered (it finds the store gone). A job in this process
    // must outlive the store instead, since the keyring's answer arrives through a callback
    // that holds the job: it is let go, and goes by itself once it has finished.
    for (QObject *job : findChildren<QObject *>(Qt::FindDirectChildrenOnly)) {
        if (job->property(kKeychainJobProperty).toBool())
            endKeychainJob(job, QStringLiteral("the keyring store was closed"));
    }
}

void MasterKeyStore::throwForKeychainError(int keychainErrorCode, const QString &detail)
{
    auto underlying = std::make_shared<const OrvellaError>(detail);
    switch (static_cast<QKeychain::Error>(keychainErrorCode)) {
    case QKeychain::EntryNotFound:
        throw MasterKeyMissingError(QStringLiteral("No library master key is stored in the keyring."), underlying);
    case QKeychain::AccessDeniedByUser:
    case QKeychain::AccessDenied:
    case QKeychain::NoBackendAvailable:
        // A locked collection, a refused unlock prompt and an absent Secret Service all mean
        // the same to the caller: try again once the keyring is available.
        throw LockedKeychainError(QStringLiteral("The keyring is locked or unavailable."), underlying);
    case QKeychain::NoError:
    case QKeychain::CouldNotDeleteEntry:
    case QKeychain::NotImplemented:
    case QKeychain::OtherError:
        break;
    }
    throw MasterKeyStoreError(QStringLiteral("The keyring could not store the library master key."), underlying);
}

QObject *MasterKeyStore::runJob(JobKind kind, const QByteArray &data, std::function<void(JobOutcome)> done) const
{
    // The jobs are children of the store (it lets go of them when it goes), which a const
    // method reaches only through a cast.
    auto *self = const_cast<MasterKeyStore *>(this);
    const auto jobKind = kind == JobKind::read    ? KeychainJobKind::read
                         : kind == JobKind::write ? KeychainJobKind::write
                                                  : KeychainJobKind::remove;
    // The answer is handed on even when the store has gone meanwhile (the store lets go of its
    // running jobs): whoever waits on `done` checks for itself whether the store is still there.
    return startKeychainJob(m_service, jobKind, QString::fromLatin1(kAccount), data, self,
                     [kind, done = std::move(done)](KeychainJobOutcome result) {
                         JobOutcome outcome{result.error, std::move(result.errorString), std::move(result.data)};
                         // A delete in a locked collection even reports success while the entry stays.
                         const bool mayHaveFailed = outcome.error != QKeychain::NoError || kind == JobKind::remove;
                         if (mayHaveFailed && outcome.error != QKeychain::NoBackendAvailable) {
                             const KeyringState state = defaultCollectionState();
                             // Without a default collection there is nothing to read or delete, but nowhere
                             // to write either: the keyring has to be set up or unlocked first.
                             const bool unavailable = state == KeyringState::locked || state == KeyringState::unreachable
                                 || (state == KeyringState::noDefaultCollection && kind == JobKind::write);
                             if (unavailable) {
                                 outcome.error = state == KeyringState::unreachable ? QKeychain::NoBackendAvailable
                                                                                     : QKeychain::AccessDenied;
                                 outcome.errorString =
                                     QStringLiteral("The keyring is locked or not set up (%1)").arg(outcome.errorString);
                             }
                         }
                         done(std::move(outcome));
                     });
}

QCoro::Task<MasterKeyStore::JobOutcome> MasterKeyStore::runJobAsync(JobKind kind, QByteArray data) const
{
    // The job may finish inside start() (no keyring service at all), so its end is caught
    // by a promise that exists before the job does.
    QFuture<JobOutcome> future;
    {
        // Only the job holds the promise: a job freed unfinished with its store frees it, which
        // ends the future without a result.
        auto promise = std::make_shared<QPromise<JobOutcome>>();
        promise->start();
        future = promise->future();
        runJob(kind, data, [promise](JobOutcome outcome) {
            promise->addResult(std::move(outcome));
            promise->finish();
        });
    }
    co_await QFuture<void>(future);
    if (future.resultCount() == 0)
        throw storeGone();
    co_return future.result();
}

QByteArray MasterKeyStore::acceptReadOutcome(const JobOutcome &outcome) const
{
    if (outcome.error == QKeychain::EntryNotFound) {
        QMutexLocker lock(&m_cacheMutex);
        m_cachedKey.reset();
    }
    if (outcome.error != QKeychain::NoError)
        throwForKeychainError(outcome.error, outcome.errorString);
    if (outcome.data.size() != kKeyBytes)
        throw MasterKeyStoreError(QStringLiteral("The keyring entry of the library master key is damaged."));
    QMutexLocker lock(&m_cacheMutex);
    m_cachedKey = outcome.data;
    return outcome.data;
}

// The store can be freed while a call awaits the keyring (it goes with its owner, a call may
// be anyone's): every resumption checks it is still there before it touches it.
QCoro::Task<QByteArray> MasterKeyStore::readMasterKey()
{
    const QPointer<MasterKeyStore> alive(this);
    const JobOutcome outcome = co_await runJobAsync(JobKind::read, {});
    if (!alive)
        throw storeGone();
    co_return acceptReadOutcome(outcome);
}

QCoro::Task<> MasterKeyStore::writeMasterKey(QByteArray key)
{
    if (key.size() != kKeyBytes)
        throw MasterKeyStoreError(QStringLiteral("A library master key has 32 bytes."));
    const QPointer<MasterKeyStore> alive(this);
    const JobOutcome outcome = co_await runJobAsync(JobKind::write, key);
    if (!alive)
        throw storeGone();
    if (outcome.error != QKeychain::NoError) {
        log().error(QStringLiteral("Writing the library master key failed: %1").arg(outcome.errorString));
        throwForKeychainError(outcome.error, outcome.errorString);
    }
    QMutexLocker lock(&m_cacheMutex);
    m_cachedKey = key;
}

QCoro::Task<> MasterKeyStore::deleteMasterKey()
{
    const QPointer<MasterKeyStore> alive(this);
    const JobOutcome outcome = co_await runJobAsync(JobKind::remove, {});
    if (!alive)
        throw storeGone();
    if (outcome.error != QKeychain::NoError && outcome.error != QKeychain::EntryNotFound)
        throwForKeychainError(outcome.error, outcome.errorString);
    QMutexLocker lock(&m_cacheMutex);
    m_cachedKey.reset();
}

std::optional<QByteArray> MasterKeyStore::cachedMasterKey() const
{
    QMutexLocker lock(&m_cacheMutex);
    return m_cachedKey;
}

QByteArray MasterKeyStore::masterKey() const
{
    if (auto cached = cachedMasterKey())
        return *cached;

    if (QThread::currentThread() == thread()) {
        // Only reached while the cache is cold (the library bootstrap warms it). User input
        // is held back so that nothing the user does runs inside this short wait.
        // The answer may come after this call returned (below), hence shared.
        struct Waiting
        {
            std::optional<JobOutcome> outcome;
            QEventLoop loop;
        };
        auto waiting = std::make_shared<Waiting>();
        const QPointer<QObject> job = runJob(JobKind::read, {}, [waiting](JobOutcome result) {
            waiting->outcome = std::move(result);
            waiting->loop.quit();
        });
        if (!waiting->outcome)
            waiting->loop.exec(QEventLoop::ExcludeUserInputEvents);
        // The wait also ends when the application is told to quit (a termination signal while
        // the keyring is asked), and does not begin once it has been: the job ends here then.
        if (!waiting->outcome && job)
            endKeychainJob(job, QStringLiteral("the program is ending"));
        if (!waiting->outcome)
            throw LockedKeychainError(QStringLiteral("The program ended before the keyring answered."));
        return acceptReadOutcome(*waiting->outcome);
    }

    struct Pending
    {
        std::mutex mutex;
        std::condition_variable answered;
        std::optional<JobOutcome> outcome;
    };
    auto pending = std::make_shared<Pending>();
    QMetaObject::invokeMethod(
        const_cast<MasterKeyStore *>(this),
        [this, pending] {
            runJob(JobKind::read, {}, [pending](JobOutcome result) {
                std::lock_guard lock(pending->mutex);
                pending->outcome = std::move(result);
                pending->answered.notify_all();
            });
        },
        Qt::QueuedConnection);
    std::unique_lock lock(pending->mutex);
    if (!pending->answered.wait_for(lock, kBlockingReadTimeout, [&] { return pending->outcome.has_value(); }))
        throw LockedKeychainError(QStringLiteral("The keyring did not answer in time."));
    return acceptReadOutcome(*pending->outcome);
}

void MasterKeyStore::refreshCachedMasterKey()
{
    if (m_refreshRunning.exchange(true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            runJob(JobKind::read, {}, [self = QPointer<MasterKeyStore>(this)](JobOutcome outcome) {
                if (!self)
                    return; // the store went while the keyring was answering
                self->m_refreshRunning = false;
                try {
                    self->acceptReadOutcome(outcome);
                } catch (const MasterKeyMissingError &) {
                    // The expected answer while waiting for the key.
                } catch (const OrvellaError &error) {
                    log().debug(QStringLiteral("Master key refresh: %1").arg(error.fullDescription()));
                }
            });
        },
        Qt::QueuedConnection);
}

} // namespace orvella::core
