#pragma once

#include "core/keys/FreshRecoveryBootstrapDecision.h"
#include "platform/TaskHandle.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <memory>

namespace orvella {

class EnvelopeMigrationServicing;
class GDPRComplianceServiceProtocol;
class SpeakerEmbeddingExtracting;
class MasterKeyStoring;

namespace core {
class AuditStore;
class BiometricSecurityManager;
class EnvelopeMigrationService;
class SessionIndex;
class SpeakerMemoryService;
} // namespace core

// The library's key and speaker services, built once with the application state and kept for
// the life of the process. The stores of the encrypted library are filled in by initialize()
// and stay open from then on. Main thread only.
class SpeakerServices : public QObject
{
    Q_OBJECT
public:
    // The build's keyring entry and the application data folder.
    explicit SpeakerServices(QObject *parent = nullptr);
    // Another master-key store and data folder (tests use an in-memory keyring and a
    // temporary folder).
    SpeakerServices(std::shared_ptr<MasterKeyStoring> masterKeyStore, QString dataDirectory, QObject *parent = nullptr);
    ~SpeakerServices() override;

    const std::shared_ptr<core::BiometricSecurityManager> &securityManager() const { return m_securityManager; }
    const std::shared_ptr<core::SpeakerMemoryService> &memoryService() const { return m_memoryService; }
    // The built-in voice-embedding extractor; thread-safe.
    const std::shared_ptr<SpeakerEmbeddingExtracting> &embeddingExtractor() const { return m_embeddingExtractor; }
    MasterKeyStoring *masterKeyStore() const { return m_masterKeyStore.get(); }
    // The key-envelope migration, recovery words and restore, for the encryption windows.
    EnvelopeMigrationServicing *migrationService() const;
    const QString &dataDirectory() const { return m_dataDirectory; }

    // Absent until the library is open.
    const std::shared_ptr<core::SessionIndex> &sessionIndex() const { return m_sessionIndex; }
    const std::shared_ptr<core::AuditStore> &auditStore() const { return m_auditStore; }
    const std::shared_ptr<GDPRComplianceServiceProtocol> &gdprService() const { return m_gdprService; }

    bool libraryRecoveryNeedsAttention() const { return m_libraryRecoveryNeedsAttention; }
    bool libraryRecoveryHasMissingFolderKeys() const { return m_libraryRecoveryHasMissingFolderKeys; }
    // A later look at the library's folders: attention stays wanted while folder keys are
    // missing or the library had other recovery issues when it opened.
    void setLibraryRecoveryHasMissingFolderKeys(bool missing);

    // True from the first successful opening on; never reset.
    bool isInitialized() const { return m_isInitialized; }

    // What the bootstrap must do next, from whether the keyring holds the library's key.
    // Throws the keyring's errors (LockedKeychainError, ...) unchanged.
    QCoro::Task<core::FreshRecoveryBootstrapDecision> prepareEncryptionBootstrapDecision();

    // Opens the library once. Concurrent callers wait for the opening in progress and then
    // look again: after its success they return, after its failure they open themselves.
    // Throws CancellationError when `token` is cancelled before the stores are adopted, and
    // the opening's own errors.
    QCoro::Task<> initialize(CancellationToken token = CancellationToken::none());

Q_SIGNALS:
    // An opening ended, successfully or not; the callers waiting for it look again.
    void initializationSettled();

private:
    void build();

    QString m_dataDirectory;
    std::shared_ptr<MasterKeyStoring> m_masterKeyStore;
    std::shared_ptr<core::BiometricSecurityManager> m_securityManager;
    std::shared_ptr<core::SpeakerMemoryService> m_memoryService;
    std::shared_ptr<SpeakerEmbeddingExtracting> m_embeddingExtractor;
    std::unique_ptr<core::EnvelopeMigrationService> m_migrationService;

    std::shared_ptr<core::SessionIndex> m_sessionIndex;
    std::shared_ptr<core::AuditStore> m_auditStore;
    std::shared_ptr<GDPRComplianceServiceProtocol> m_gdprService;
    bool m_libraryRecoveryNeedsAttention = false;
    bool m_libraryRecoveryHasMissingFolderKeys = false;
    bool m_libraryRecoveryHasOtherIssues = false;
    bool m_isInitialized = false;
    bool m_initializationInProgress = false;
};

// The two operations one bootstrap attempt runs. `production(...)` runs them on a
// SpeakerServices; tests hand the application state their own.
struct AppStateEncryptionBootstrapDependencies
{
    std::function<QCoro::Task<core::FreshRecoveryBootstrapDecision>()> stateProbe;
    std::function<QCoro::Task<>(CancellationToken)> initialize;

    static AppStateEncryptionBootstrapDependencies production(SpeakerServices *services);
};

} // namespace orvella
