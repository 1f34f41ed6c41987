#pragma once

#include "core/keys/LegacyLibrary.h"
#include "platform/EnvelopeMigrationServicing.h"
#include "platform/MasterKeyStoring.h"
#include "platform/SessionServiceProtocol.h"

#include <QObject>

#include <optional>

namespace orvella::core {

// The library's key service: one per process, on the main thread. Its asynchronous calls run
// one at a time in the order they were made.
class EnvelopeMigrationService : public QObject, public EnvelopeMigrationServicing
{
    Q_OBJECT
public:
    // Opens the session store that takes the older sessions. Called on the main thread once the
    // master key is stored, since the library can only be opened under it.
    using SessionStoreFactory = std::function<std::shared_ptr<SessionServiceProtocol>()>;

    EnvelopeMigrationService(MasterKeyStoring *masterKeyStore, QString dataDirectory,
                             SessionStoreFactory sessionStoreFactory = {},
                             EnvelopeMigrationDiscovery discovery = {}, QObject *parent = nullptr);
    ~EnvelopeMigrationService() override;

    const QString &dataDirectory() const { return m_dataDirectory; }

    bool hasMasterKey() const override;
    QCoro::Task<QStringList> recoveryWords(QList<int> positions) override;
    QCoro::Task<bool> verifyRecoveryWords(QStringList words) override;
    QCoro::Task<MigrationReport> migrate(std::function<void(double)> progress,
                                         CancellationToken token = CancellationToken::none()) override;
    QCoro::Task<> restoreMasterKey(QStringList words) override;
    QCoro::Task<> requireMasterKeyPossession() override;
    QCoro::Task<FreshRecoveryBootstrapDecision> bootstrapDecision(bool hasLibraryKeys) override;

Q_SIGNALS:
    void turnReleased();

private:
    class Turn;
    QCoro::Task<std::shared_ptr<Turn>> takeTurn();
    void releaseTurn();
    QCoro::Task<QByteArray> readKey();
    QCoro::Task<> writeKey(QByteArray key);
    QCoro::Task<std::optional<QByteArray>> readStoredKey();
    QCoro::Task<MigrationReport> moveLegacySessions(QList<LegacySessionItem> items,
                                                    std::function<void(double)> progress, CancellationToken token);

    MasterKeyStoring *m_masterKeyStore;
    QString m_dataDirectory;
    SessionStoreFactory m_sessionStoreFactory;
    EnvelopeMigrationDiscovery m_discovery;
    bool m_busy = false;

    // The recovery flow in progress: the key whose words were issued (new and not yet stored
    // when `m_issuedKeyIsNew`), the positions kept for the check, and whether the check passed.
    std::optional<QByteArray> m_issuedKey;
    bool m_issuedKeyIsNew = false;
    QList<int> m_issuedPositions;
    bool m_possessionConfirmed = false;
};

} // namespace orvella::core
