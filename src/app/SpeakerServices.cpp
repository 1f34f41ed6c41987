/*
 * Builds the security, voice embedding, speaker memory and migration services at construction, and
 * opens the encrypted library later, in initialize(). Callers that arrive during an opening wait
 * for initializationSettled and then look at the state again, so only one opening runs at a time.
 * The index, audit store and recovery flags are adopted only after a successful opening. No lock
 * guards this state, so calls belong on one thread. The functions at the end offer the bootstrap
 * check and the opening as callbacks that tolerate the services being gone.
 */
#include "app/SpeakerServices.h"

#include "core/keys/BiometricSecurityManager.h"
#include "core/keys/EnvelopeMigrationService.h"
#include "core/keys/MasterKeyStore.h"
#include "core/library/AuditStore.h"
#include "core/library/LibraryStartup.h"
#include "core/library/SessionIndex.h"
#include "core/library/SessionService.h"
#include "core/library/SpeakerMemoryService.h"
#include "core/library/TranscriptDirectories.h"
#include "core/speakers/SpeakerEmbeddingExtractor.h"
#include "platform/AppRuntimeIdentity.h"
#include "platform/GDPRComplianceServiceProtocol.h"
#include "platform/Logger.h"

#include <QCoroSignal>
#include <QScopeGuard>
#include <QPointer>

namespace orvella {

namespace {
const Logger &log()
{
    static const Logger logger{QStringLiteral("SpeakerServices")};
    return logger;
}
} // namespace

// Uses the running application's keychain service and data directory; the other constructor takes
// both from the caller.
SpeakerServices::SpeakerServices(QObject *parent)
    : SpeakerServices(std::make_shared<core::MasterKeyStore>(AppRuntimeIdentity::current().masterKeychainService),
                      core::TranscriptDirectories::data(), parent)
{
}

SpeakerServices::SpeakerServices(std::shared_ptr<MasterKeyStoring> masterKeyStore, QString dataDirectory, QObject *parent)
    : QObject(parent)
    , m_dataDirectory(std::move(dataDirectory))
    , m_masterKeyStore(std::move(masterKeyStore))
{
    // A null key store is a programming error, caught here only in builds with assertions.
    Q_ASSERT(m_masterKeyStore);
    build();
}

SpeakerServices::~SpeakerServices() = default;

// The extractor must be made before the speaker memory, which takes its model identifier and
// vector length. The library is not opened here; the migration only receives a function that can
// do so.
void SpeakerServices::build()
{
    m_securityManager = std::make_shared<core::BiometricSecurityManager>(m_masterKeyStore);
    m_embeddingExtractor = std::make_shared<core::SpeakerEmbeddingExtractor>();
    // The memory compares and averages the vectors of the extractor the application uses.
    m_memoryService = std::make_shared<core::SpeakerMemoryService>(
        core::SpeakerMemoryService::VoiceModel{m_embeddingExtractor->modelIdentifier(), m_embeddingExtractor->dimension()});

    // The migration moves older sessions into the encrypted library before the bootstrap has
    // opened it, so it opens the library itself; once open, the shared index is used.
    QPointer<SpeakerServices> self(this);
    auto sessionStoreFactory = [self]() -> std::shared_ptr<SessionServiceProtocol> {
        if (!self)
            return nullptr;
        std::shared_ptr<core::SessionIndex> index = self->m_sessionIndex;
        // An index opened here is not stored in this object, so until initialize() succeeds each
        // call of the factory opens the library anew.
        if (!index)
            index = core::LibraryStartup::openBlocking(self->m_dataDirectory, *self->m_securityManager, nullptr).sessionIndex;
        return std::make_shared<core::SessionService>(index, self->m_securityManager);
    };
    // The migration gets a plain pointer to the key store, which this object's shared pointer
    // keeps alive.
    m_migrationService = std::make_unique<core::EnvelopeMigrationService>(m_masterKeyStore.get(), m_dataDirectory,
                                                                          std::move(sessionStoreFactory));
}

EnvelopeMigrationServicing *SpeakerServices::migrationService() const { return m_migrationService.get(); }

void SpeakerServices::setLibraryRecoveryHasMissingFolderKeys(bool missing)
{
    m_libraryRecoveryHasMissingFolderKeys = missing;
    // Clearing the missing keys does not clear the attention mark while other recovery issues
    // remain.
    m_libraryRecoveryNeedsAttention = missing || m_libraryRecoveryHasOtherIssues;
}

QCoro::Task<core::FreshRecoveryBootstrapDecision> SpeakerServices::prepareEncryptionBootstrapDecision()
{
    // Both services live as long as this object; the coroutine keeps them alive across its
    // suspensions in case the container goes first.
    QPointer<SpeakerServices> self(this);
    const std::shared_ptr<core::BiometricSecurityManager> securityManager = m_securityManager;
    const bool hasLibraryKeys = co_await securityManager->hasLibraryKeys();
    // The migration service goes with this object.
    if (!self)
        throw CancellationError();
    // The migration service decides from the result of the key check, so the check has to finish
    // first.
    co_return co_await m_migrationService->bootstrapDecision(hasLibraryKeys);
}

QCoro::Task<> SpeakerServices::initialize(CancellationToken token)
{
    QPointer<SpeakerServices> self(this);
    // A loop, because a woken caller cannot assume success. If the first opening fails with two
    // callers waiting, one starts a new opening and the other finds it in progress and waits
    // again. A cancelled waiter notices its token only on waking.
    for (;;) {
        token.checkCancellation();
        if (m_isInitialized)
            co_return;
        if (!m_initializationInProgress)
            break;
        co_await qCoro(this, &SpeakerServices::initializationSettled);
        if (!self)
            throw CancellationError();
    }

    // Set before the first suspension, so that a call arriving during the opening waits and does
    // not start a second one.
    m_initializationInProgress = true;
    const std::shared_ptr<core::SpeakerMemoryService> memoryService = m_memoryService;
    core::EncryptedLibraryStores stores;
    std::exception_ptr failure;
    try {
        // The task is named: this compiler destroys argument temporaries inside a co_await
        // expression twice.
        auto opening = core::LibraryStartup::open(m_dataDirectory, m_securityManager, memoryService,
                                                  core::DataRightsInputs{m_securityManager, nullptr});
        stores = co_await opening;
    } catch (...) {
        // Kept for later, because the progress flag must be cleared and the waiters released
        // before the error leaves this method.
        failure = std::current_exception();
    }
    if (!self)
        throw CancellationError();

    // Whatever the outcome, the opening is over: every waiter looks again.
    m_initializationInProgress = false;
    // Emits on every way out from here, including the exceptions. On success it runs after
    // m_isInitialized is set, so waiters see the finished state.
    const auto releaseWaiters = qScopeGuard([this] { emit initializationSettled(); });

    if (failure)
        std::rethrow_exception(failure);
    if (token.isCancelled()) {
        // Nothing of the cancelled opening is adopted; the speaker memory returns to unattached.
        memoryService->attach(m_sessionIndex);
        throw CancellationError();
    }

    m_sessionIndex = stores.sessionIndex;
    m_auditStore = stores.auditStore;
    m_libraryRecoveryNeedsAttention = stores.recoveryNeedsAttention();
    m_libraryRecoveryHasMissingFolderKeys = stores.hasMissingFolderKeys;
    // Kept apart from the folder keys so that setLibraryRecoveryHasMissingFolderKeys() can work
    // out the combined mark again.
    m_libraryRecoveryHasOtherIssues = stores.hasNonFolderRecoveryIssues;
    m_gdprService = stores.gdprService;
    m_isInitialized = true;
    log().info(QStringLiteral("Speaker services initialized"));
}

// Neither callback is itself a coroutine: each checks the services and returns their task. If the
// services are gone, CancellationError is therefore thrown by the call, before there is a task to
// await.
AppStateEncryptionBootstrapDependencies AppStateEncryptionBootstrapDependencies::production(SpeakerServices *services)
{
    QPointer<SpeakerServices> guarded(services);
    AppStateEncryptionBootstrapDependencies dependencies;
    dependencies.stateProbe = [guarded]() -> QCoro::Task<core::FreshRecoveryBootstrapDecision> {
        if (!guarded)
            throw CancellationError();
        return guarded->prepareEncryptionBootstrapDecision();
    };
    dependencies.initialize = [guarded](CancellationToken token) -> QCoro::Task<> {
        if (!guarded)
            throw CancellationError();
        return guarded->initialize(token);
    };
    return dependencies;
}

} // namespace orvella
