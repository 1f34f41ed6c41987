#include "core/keys/EnvelopeMigrationService.h"

#include "core/keys/KeyErrors.h"
#include "core/keys/LibraryKeyEnvelope.h"
#include "core/keys/RecoveryKey.h"
#include "platform/Logger.h"

#include <QCoroFuture>
#include <QCoroSignal>
#include <QFile>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <sodium.h>

namespace orvella::core {

namespace {

const Logger &log()
{
    static const Logger logger{QStringLiteral("EnvelopeMigration")};
    return logger;
}

struct LegacyReadOutcome
{
    std::optional<MigratedSession> session;
    QString failure;
};

// Errors do not cross a worker's future as their own type, so the worker answers with the
// session or with the reason it could not be read. Started outside the coroutine that awaits
// it: lambdas inside coroutine bodies are not compiled reliably here.
QFuture<LegacyReadOutcome> readLegacySessionInBackground(const LegacySessionItem &item)
{
    return QtConcurrent::run([item] {
        LegacyReadOutcome outcome;
        try {
            outcome.session = migratedSession(EnvelopeMigrationDiscovery::read(item));
        } catch (const OrvellaError &error) {
            outcome.failure = error.localizedDescription();
        }
        return outcome;
    });
}

bool sameKey(const QByteArray &a, const QByteArray &b)
{
    return a.size() == b.size() && sodium_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

} // namespace

FreshRecoveryBootstrapDecision decideFreshRecoveryBootstrap(bool envelopeExists, bool masterKeyPresent,
                                                            bool keyOpensEnvelope, bool legacySessionsExist)
{
    if (envelopeExists) {
        // A key that does not open the library is as good as none: wait for the right one
        // (or for a restore from the recovery words).
        return masterKeyPresent && keyOpensEnvelope ? FreshRecoveryBootstrapDecision::libraryReady
                                                    : FreshRecoveryBootstrapDecision::masterKeyWaitRequired;
    }
    if (legacySessionsExist)
        return FreshRecoveryBootstrapDecision::encryptionMigrationRequired;
    return masterKeyPresent ? FreshRecoveryBootstrapDecision::libraryReady
                            : FreshRecoveryBootstrapDecision::encryptionSetupRequired;
}

// Held for the length of one call; the next call in line starts when it is released.
class EnvelopeMigrationService::Turn
{
public:
    explicit Turn(EnvelopeMigrationService *service)
        : m_service(service)
    {
    }
    // A call's turn can end after the service was freed (it unwinds from its awaited store).
    ~Turn()
    {
        if (m_service)
            m_service->releaseTurn();
    }
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;

private:
    QPointer<EnvelopeMigrationService> m_service;
};

EnvelopeMigrationService::EnvelopeMigrationService(MasterKeyStoring *masterKeyStore, QString dataDirectory,
                                                   SessionStoreFactory sessionStoreFactory,
                                                   EnvelopeMigrationDiscovery discovery, QObject *parent)
    : QObject(parent)
    , m_masterKeyStore(masterKeyStore)
    , m_dataDirectory(std::move(dataDirectory))
    , m_sessionStoreFactory(std::move(sessionStoreFactory))
    , m_discovery(discovery)
{
    Q_ASSERT(masterKeyStore);
}

EnvelopeMigrationService::~EnvelopeMigrationService()
{
    if (m_issuedKey)
        sodium_memzero(m_issuedKey->data(), size_t(m_issuedKey->size()));
}

QCoro::Task<std::shared_ptr<EnvelopeMigrationService::Turn>> EnvelopeMigrationService::takeTurn()
{
    while (m_busy)
        co_await qCoro(this, &EnvelopeMigrationService::turnReleased);
    m_busy = true;
    co_return std::make_shared<Turn>(this);
}

void EnvelopeMigrationService::releaseTurn()
{
    m_busy = false;
    // Queued, so that the next call never starts inside the unwinding of the previous one.
    QMetaObject::invokeMethod(this, &EnvelopeMigrationService::turnReleased, Qt::QueuedConnection);
}

bool EnvelopeMigrationService::hasMasterKey() const
{
    const std::optional<QByteArray> key = m_masterKeyStore->cachedMasterKey();
    // A key that does not open the library counts as none; otherwise the key-wait window would
    // hand a useless key to the bootstrap, which would send it back to the window, for ever.
    bool usable = key.has_value();
    if (usable && LibraryKeyEnvelope::exists(m_dataDirectory)) {
        try {
            usable = LibraryKeyEnvelope::opens(m_dataDirectory, *key);
        } catch (const KeyEnvelopeError &) {
            // A damaged envelope cannot judge the key; the bootstrap reports the damage.
        }
    }
    if (!usable) {
        // The key may arrive from outside this process (an unlocked keyring, a restore
        // elsewhere); a later question sees it.
        m_masterKeyStore->refreshCachedMasterKey();
    }
    return usable;
}

// The keyring calls resume only into a service that is still there: it goes with its owner,
// which may be freed while the keyring works.
QCoro::Task<QByteArray> EnvelopeMigrationService::readKey()
{
    const QPointer<EnvelopeMigrationService> alive(this);
    QByteArray key = co_await m_masterKeyStore->readMasterKey();
    if (!alive)
        throw CancellationError();
    co_return key;
}

QCoro::Task<> EnvelopeMigrationService::writeKey(QByteArray key)
{
    const QPointer<EnvelopeMigrationService> alive(this);
    co_await m_masterKeyStore->writeMasterKey(std::move(key));
    if (!alive)
        throw CancellationError();
}

QCoro::Task<std::optional<QByteArray>> EnvelopeMigrationService::readStoredKey()
{
    try {
        co_return co_await readKey();
    } catch (const MasterKeyMissingError &) {
        co_return std::nullopt;
    }
}

QCoro::Task<QStringList> EnvelopeMigrationService::recoveryWords(QList<int> positions)
{
    const auto turn = co_await takeTurn();
    const bool validPositions = positions.size() == 3 && positions[0] >= 0 && positions[0] < positions[1]
        && positions[1] < positions[2] && positions[2] < RecoveryKey::kWordCount;
    if (!validPositions)
        throw RecoveryKeyError::invalidPositions(positions);

    // A stored key is the library's key: its words are the ones to write down. Only without
    // one is a new key made, kept in memory until the migration stores it.
    if (auto stored = co_await readStoredKey()) {
        m_issuedKey = *stored;
        m_issuedKeyIsNew = false;
    } else if (!m_issuedKey || !m_issuedKeyIsNew) {
        if (sodium_init() < 0)
            throw OrvellaError(QStringLiteral("The cryptography library could not start."));
        QByteArray key(RecoveryKey::kKeyBytes, Qt::Uninitialized);
        randombytes_buf(key.data(), size_t(key.size()));
        m_issuedKey = key;
        m_issuedKeyIsNew = true;
    }
    m_issuedPositions = positions;
    m_possessionConfirmed = false;
    co_return RecoveryKey::wordsForKey(*m_issuedKey);
}

QCoro::Task<bool> EnvelopeMigrationService::verifyRecoveryWords(QStringList words)
{
    const auto turn = co_await takeTurn();
    if (!m_issuedKey || m_issuedPositions.isEmpty())
        throw OrvellaError(QStringLiteral("No recovery words were issued to check against."));
    if (words.size() != m_issuedPositions.size())
        co_return false;
    const QStringList expected = RecoveryKey::wordsForKey(*m_issuedKey);
    bool matches = true;
    for (int i = 0; i < words.size(); ++i)
        matches = (words.at(i) == expected.at(m_issuedPositions.at(i))) && matches;
    m_possessionConfirmed = matches;
    co_return matches;
}

QCoro::Task<MigrationReport> EnvelopeMigrationService::migrate(std::function<void(double)> progress,
                                                               CancellationToken token)
{
    const auto turn = co_await takeTurn();
    token.checkCancellation();
    if (progress)
        progress(0.0);

    MigrationReport report;
    QByteArray key;
    const std::optional<QByteArray> stored = co_await readStoredKey();
    if (stored) {
        key = *stored;
    } else {
        // Storing a new key makes it the only way into the library, so it is stored only once
        // the user has shown to hold its recovery words.
        if (!m_issuedKey || !m_issuedKeyIsNew || !m_possessionConfirmed)
            throw MasterKeyMissingError(QStringLiteral("The recovery words of the new master key have not been confirmed."));
        key = *m_issuedKey;
    }
    // A library that is already under another key is never put under this one.
    const bool envelopeExists = LibraryKeyEnvelope::exists(m_dataDirectory);
    if (envelopeExists)
        LibraryKeyEnvelope::verify(m_dataDirectory, key);
    if (!stored) {
        co_await writeKey(key);
        report.createdMasterKey = true;
        log().notice(QStringLiteral("Stored a new library master key"));
    }
    if (!envelopeExists)
        LibraryKeyEnvelope::write(m_dataDirectory, key);

    const QList<LegacySessionItem> items = m_discovery.discover(m_dataDirectory);
    if (!items.isEmpty()) {
        const MigrationReport moved = co_await moveLegacySessions(items, progress, token);
        report.verifiedItems = moved.verifiedItems;
        report.unreadableItems = moved.unreadableItems;
    }

    m_issuedKey.reset();
    m_issuedKeyIsNew = false;
    m_issuedPositions.clear();
    m_possessionConfirmed = false;
    if (progress)
        progress(1.0);
    log().info(QStringLiteral("Envelope migration finished: %1 verified, %2 unreadable")
                   .arg(report.verifiedItems.size())
                   .arg(report.unreadableItems.size()));
    co_return report;
}

QCoro::Task<MigrationReport> EnvelopeMigrationService::moveLegacySessions(QList<LegacySessionItem> items,
                                                                         std::function<void(double)> progress,
                                                                         CancellationToken token)
{
    MigrationReport report;
    const std::shared_ptr<SessionServiceProtocol> store = m_sessionStoreFactory ? m_sessionStoreFactory() : nullptr;
    if (!store)
        throw OrvellaError(QStringLiteral("Older sessions were found, but the library cannot take them in."));
    for (qsizetype i = 0; i < items.size(); ++i) {
        token.checkCancellation();
        const LegacySessionItem item = items.at(i);
        const LegacyReadOutcome outcome = co_await readLegacySessionInBackground(item);
        const std::optional<MigratedSession> &migrated = outcome.session;
        if (!migrated) {
            log().warning(QStringLiteral("Older session %1 is unreadable: %2").arg(item.sessionId, outcome.failure));
            report.unreadableItems.append(item.sessionId);
        }
        if (migrated) {
            // A failed store or read-back stops the run with the plain file still in place, so
            // nothing is lost and a later run picks the session up again.
            co_await store->saveSession(migrated->session, migrated->entries);
            const std::optional<LibrarySession> stored = co_await store->loadSession(item.sessionId);
            const QList<TranscriptEntry> storedEntries = co_await store->loadTranscriptEntries(item.sessionId);
            if (!matchesMigratedSession(*migrated, stored, storedEntries))
                throw OrvellaError(QStringLiteral("A moved session did not read back intact; the migration stopped."));
            if (!QFile::remove(item.filePath))
                log().warning(QStringLiteral("The plain copy of moved session %1 could not be removed").arg(item.sessionId));
            report.verifiedItems.append(item.sessionId);
        }
        if (progress)
            progress(double(i + 1) / double(items.size()));
    }
    co_return report;
}

QCoro::Task<> EnvelopeMigrationService::restoreMasterKey(QStringList words)
{
    const auto turn = co_await takeTurn();
    const QByteArray key = RecoveryKey::keyFromWords(words);

    if (LibraryKeyEnvelope::exists(m_dataDirectory)) {
        // The library proves the key; only then may it replace whatever the keyring holds.
        LibraryKeyEnvelope::verify(m_dataDirectory, key);
        const std::optional<QByteArray> stored = co_await readStoredKey();
        if (!stored || !sameKey(*stored, key))
            co_await writeKey(key);
    } else {
        const std::optional<QByteArray> stored = co_await readStoredKey();
        if (stored && !sameKey(*stored, key))
            throw MasterRestoreError();
        if (!stored)
            co_await writeKey(key);
    }
    // Words issued for another key are void once this key is the stored one.
    m_issuedKey.reset();
    m_issuedKeyIsNew = false;
    m_issuedPositions.clear();
    m_possessionConfirmed = false;
    log().notice(QStringLiteral("Library master key restored from recovery words"));
}

QCoro::Task<> EnvelopeMigrationService::requireMasterKeyPossession()
{
    const auto turn = co_await takeTurn();
    const QByteArray key = co_await readKey();
    if (!LibraryKeyEnvelope::exists(m_dataDirectory))
        throw MasterKeyMissingError(QStringLiteral("The library is not under a master key yet."));
    LibraryKeyEnvelope::verify(m_dataDirectory, key);
}

QCoro::Task<FreshRecoveryBootstrapDecision> EnvelopeMigrationService::bootstrapDecision(bool hasLibraryKeys)
{
    const auto turn = co_await takeTurn();
    std::optional<QByteArray> key;
    if (hasLibraryKeys)
        key = co_await readStoredKey();
    const bool envelopeExists = LibraryKeyEnvelope::exists(m_dataDirectory);
    const bool keyOpensEnvelope = envelopeExists && key && LibraryKeyEnvelope::opens(m_dataDirectory, *key);
    const FreshRecoveryBootstrapDecision decision = decideFreshRecoveryBootstrap(
        envelopeExists, key.has_value(), keyOpensEnvelope, m_discovery.hasLegacySessions(m_dataDirectory));
    if (decision == FreshRecoveryBootstrapDecision::libraryReady && !envelopeExists) {
        // A key that reached this computer before any library existed here becomes the key
        // of the library that is about to be created.
        LibraryKeyEnvelope::write(m_dataDirectory, *key);
    }
    co_return decision;
}

} // namespace orvella::core
