#include "core/keys/KeychainStorage.h"

#include "core/keys/KeychainJob.h"
#include "platform/AppRuntimeIdentity.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QPromise>

#include <qt6keychain/keychain.h>

namespace orvella::core {

namespace {

enum class JobKind { read, write, remove };

struct JobOutcome
{
    int error = QKeychain::NoError;
    QString errorString;
    QByteArray data;
};

// Runs one keyring job on the main thread (QtKeychain's D-Bus calls live there) and completes
// the returned future from it, so the caller resumes on its own thread.
QFuture<JobOutcome> runJob(const QString &service, JobKind kind, const QString &key, const QByteArray &data)
{
    auto promise = std::make_shared<QPromise<JobOutcome>>();
    promise->start();
    QFuture<JobOutcome> future = promise->future();
    QObject *mainContext = QCoreApplication::instance();
    if (!mainContext) {
        promise->addResult(JobOutcome{QKeychain::NoBackendAvailable, QStringLiteral("No application is running"), {}});
        promise->finish();
        return future;
    }
    // Until the main thread takes the job, the promise is held by a call at the application's
    // end, not by the queued call: a queued call the application never ran is discarded while Qt
    // holds its lock on the posted events, and a promise cancelled there posts to the future's
    // watchers under that lock, which hangs the program at exit. At the end the job is answered
    // as having no keyring, while the application's objects still stand.
    auto atTheEnd = std::make_shared<QMetaObject::Connection>();
    *atTheEnd = QObject::connect(mainContext, &QObject::destroyed, [promise] {
        if (promise->future().isFinished())
            return;
        promise->addResult(JobOutcome{QKeychain::NoBackendAvailable, QStringLiteral("No application is running"), {}});
        promise->finish();
    });
    QMetaObject::invokeMethod(
        mainContext,
        [service, kind, key, data, weakPromise = std::weak_ptr(promise), atTheEnd] {
            const std::shared_ptr<QPromise<JobOutcome>> promise = weakPromise.lock();
            QObject::disconnect(*atTheEnd);
            if (!promise)
                return;
            const auto jobKind = kind == JobKind::read    ? KeychainJobKind::read
                                 : kind == JobKind::write ? KeychainJobKind::write
                                                          : KeychainJobKind::remove;
            startKeychainJob(service, jobKind, key, data, nullptr, [promise](KeychainJobOutcome outcome) {
                promise->addResult(JobOutcome{outcome.error, std::move(outcome.errorString), std::move(outcome.data)});
                promise->finish();
            });
        },
        Qt::QueuedConnection);
    return future;
}

[[noreturn]] void fail(const char *what, const JobOutcome &outcome)
{
    throw KeychainStorageError(QStringLiteral("The keyring could not %1 the item: %2")
                                   .arg(QString::fromLatin1(what), outcome.errorString));
}

} // namespace

KeychainStorage::KeychainStorage(std::optional<QString> service)
    : m_service(service ? *service : AppRuntimeIdentity::current().mcpKeychainService)
{
}

QCoro::Task<std::optional<QByteArray>> KeychainStorage::read(QString key)
{
    QFuture<JobOutcome> job = runJob(m_service, JobKind::read, key, {});
    const JobOutcome outcome = co_await job;
    if (outcome.error == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (outcome.error != QKeychain::NoError)
        fail("read", outcome);
    co_return outcome.data;
}

QCoro::Task<> KeychainStorage::write(QString key, QByteArray data)
{
    QFuture<JobOutcome> job = runJob(m_service, JobKind::write, key, data);
    const JobOutcome outcome = co_await job;
    if (outcome.error != QKeychain::NoError)
        fail("store", outcome);
}

QCoro::Task<> KeychainStorage::remove(QString key)
{
    QFuture<JobOutcome> job = runJob(m_service, JobKind::remove, key, {});
    const JobOutcome outcome = co_await job;
    if (outcome.error != QKeychain::NoError && outcome.error != QKeychain::EntryNotFound)
        fail("remove", outcome);
}

} // namespace orvella::core
