#pragma once

#include "platform/MasterKeyStoring.h"

#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>

namespace orvella::core {

// The library master key in the desktop keyring (Secret Service, through QtKeychain), under
// the build's master-key service name and one fixed account. Lives on the main thread; the
// key it last saw is cached so that worker threads can have it without touching the keyring.
class MasterKeyStore : public QObject, public MasterKeyStoring
{
    Q_OBJECT
public:
    static constexpr const char *kAccount = "library-master-key";
    static constexpr int kKeyBytes = 32;

    explicit MasterKeyStore(QString service, QObject *parent = nullptr);
    ~MasterKeyStore() override;

    const QString &service() const { return m_service; }

    QCoro::Task<QByteArray> readMasterKey() override;
    QCoro::Task<> writeMasterKey(QByteArray key) override;
    QCoro::Task<> deleteMasterKey() override;
    std::optional<QByteArray> cachedMasterKey() const override;
    QByteArray masterKey() const override;
    void refreshCachedMasterKey() override;

    // Throws the error that a failed keyring job with this QtKeychain error code stands for:
    // LockedKeychainError, MasterKeyMissingError or MasterKeyStoreError. `detail` is the
    // keyring's own text, kept as the underlying error.
    [[noreturn]] static void throwForKeychainError(int keychainErrorCode, const QString &detail);

    struct JobOutcome
    {
        int error = 0;
        QString errorString;
        QByteArray data;
    };

private:
    enum class JobKind { read, write, remove };

    // Returns the job (see core/keys/KeychainJob.h).
    QObject *runJob(JobKind kind, const QByteArray &data, std::function<void(JobOutcome)> done) const;
    QCoro::Task<JobOutcome> runJobAsync(JobKind kind, QByteArray data) const;
    QByteArray acceptReadOutcome(const JobOutcome &outcome) const;

    QString m_service;
    mutable QMutex m_cacheMutex;
    mutable std::optional<QByteArray> m_cachedKey;
    std::atomic<bool> m_refreshRunning{false};
};

} // namespace orvella::core
