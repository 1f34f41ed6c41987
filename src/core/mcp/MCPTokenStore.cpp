/*
 * Issues, lists, revokes and checks agent tokens whose keyed hashes are kept in one keyring item.
 * The item is read once, on first need, into a hash key and a record list that share one mutex;
 * later work uses that copy, and each change is made there first and then written back whole.
 * Issuing and revoking both end in a queued save, while authentication hashes the presented token
 * under the same key and looks for an equal hash. Revocation also uses a set of blocked client
 * identifiers that takes effect before the keyring is touched.
 */
#include "core/mcp/MCPTokenStore.h"

#include <QCoroFuture>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPromise>
#include <QUuid>

#include <sodium.h>

namespace orvella::core {

namespace {

constexpr int kHashBytes = MCPTokenRecords::kHashBytes;
constexpr int kHashKeyBytes = MCPTokenRecords::kHashKeyBytes;
// Longer texts are refused before hashing; a real token is 50 characters.
constexpr int kMaximumTokenLength = 256;

bool sodiumReady()
{
    // The static is initialised once, even with several threads calling. sodium_init returns 0 on
    // success, 1 when already initialised and -1 on failure, hence the test for 0 or more.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

QByteArray randomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    randombytes_buf(bytes.data(), size_t(bytes.size()));
    return bytes;
}

} // namespace

MCPTokenStore::MCPTokenStore(std::shared_ptr<KeychainStoring> keychainStorage, QString clientsKey,
                             std::optional<Logger> logger)
    : m_keychain(std::move(keychainStorage))
    , m_clientsKey(std::move(clientsKey))
    , m_log(logger ? *logger : Logger(QStringLiteral("MCPTokenStore")))
{
    // Failure is only logged here, so the store can still be built; issuing then throws and
    // authentication gives its default result.
    if (!sodiumReady())
        m_log.fault(QStringLiteral("The cryptography library could not be initialised; no agent token will be accepted"));
}

QByteArray MCPTokenStore::hashToken(const QByteArray &token, const QByteArray &key) const
{
    QByteArray hash(kHashBytes, Qt::Uninitialized);
    // The hash is keyed, so a stored hash can only be matched by someone who also has the key.
    // Issuing and checking must pass the same key and the same token bytes.
    crypto_generichash(reinterpret_cast<unsigned char *>(hash.data()), size_t(hash.size()),
                       reinterpret_cast<const unsigned char *>(token.constData()), size_t(token.size()),
                       reinterpret_cast<const unsigned char *>(key.constData()), size_t(key.size()));
    return hash;
}

QCoro::Task<> MCPTokenStore::ensureLoaded()
{
    {
        // The lock is released before the read is awaited, so several first callers may read at
        // once; the second check of m_loaded lets only one of them install its result.
        QMutexLocker lock(&m_mutex);
        if (m_loaded)
            co_return;
    }
    std::optional<QByteArray> stored;
    try {
        auto reading = m_keychain->read(m_clientsKey);
        stored = co_await std::move(reading);
    } catch (const OrvellaError &error) {
        throw MCPTokenStoreError(QStringLiteral("The agent tokens could not be read from the keyring."),
                                 std::make_shared<OrvellaError>(error.localizedDescription()));
    }

    MCPTokenRecords decoded;
    // With no stored item the hash key and the list stay empty, and the first issued token creates
    // the key. A damaged item makes decode throw before m_loaded is set, so the next call reads
    // the keyring again.
    if (stored) {
        decoded = MCPTokenRecords::decode(*stored);
        if (decoded.ignoredRecords > 0)
            m_log.error(QStringLiteral("A damaged agent client record in the keyring is ignored"));
    }

    QMutexLocker lock(&m_mutex);
    if (m_loaded)
        co_return; // another caller's read got there first; its state may already have changed
    m_hashKey = decoded.hashKey;
    m_records = std::move(decoded.records);
    m_loaded = true;
}

QByteArray MCPTokenStore::serialize() const
{
    // Takes no lock itself; save calls it with m_mutex held. Records that decode left out are not
    // in m_records, so the next save writes the item without them.
    return MCPTokenRecords{m_hashKey, m_records}.encode();
}

QCoro::Task<> MCPTokenStore::save()
{
    // Saves run one after the other; each writes the state as it is when its turn comes, so
    // the last write always holds every change made before it.
    auto turn = std::make_shared<QPromise<void>>();
    turn->start();
    QFuture<void> previous;
    {
        // Reading the last turn and replacing it under one lock forms a chain: with saves A, B and
        // C, B waits for A and C waits for B.
        QMutexLocker lock(&m_mutex);
        previous = m_lastSave;
        m_lastSave = turn->future();
    }
    // The first save finds a default-constructed future, which is not valid and has nothing to
    // wait for.
    if (previous.isValid() && !previous.isFinished())
        co_await previous;
    QByteArray snapshot;
    {
        QMutexLocker lock(&m_mutex);
        snapshot = serialize();
    }
    // The failure is held until the turn is finished, so the next save can start and the error
    // reaches only the caller whose write failed.
    std::exception_ptr failure;
    try {
        auto writing = m_keychain->write(m_clientsKey, snapshot);
        co_await std::move(writing);
    } catch (...) {
        failure = std::current_exception();
    }
    turn->finish();
    if (failure) {
        const QString detail = errorDescription(failure);
        throw MCPTokenStoreError(QStringLiteral("The agent tokens could not be saved in the keyring."),
                                 std::make_shared<OrvellaError>(detail));
    }
}

QCoro::Task<MCPIssuedClientToken> MCPTokenStore::issueClientToken(QString name)
{
    name = name.trimmed();
    if (name.isEmpty())
        throw MCPTokenStoreError(QStringLiteral("A client needs a name."));
    if (!sodiumReady())
        throw MCPTokenStoreError(QStringLiteral("Tokens cannot be made without the cryptography library."));
    co_await ensureLoaded();

    MCPIssuedClientToken issued;
    issued.clientID = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    issued.name = name;
    issued.token = tokenPrefix()
        + QString::fromLatin1(randomBytes(kTokenBytes).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    {
        QMutexLocker lock(&m_mutex);
        // The key is made once, with the first token. Replacing it later would make every stored
        // hash unmatchable.
        if (m_hashKey.isEmpty())
            m_hashKey = randomBytes(kHashKeyBytes);
        // Only the hash goes into the record; the token itself leaves through the returned value
        // and cannot be recovered from the store.
        m_records.append(Record{issued.clientID, name, QDateTime::currentDateTimeUtc(),
                                hashToken(issued.token.toLatin1(), m_hashKey), std::nullopt});
    }
    try {
        co_await save();
    } catch (...) {
        QMutexLocker lock(&m_mutex);
        // Removed by identifier, not by position, because other calls may have changed the list
        // while the save was awaited.
        m_records.removeIf([&](const Record &record) { return record.clientID == issued.clientID; });
        throw;
    }
    co_return issued;
}

// Lists revoked clients too, and does not load: before the first load the list is empty.
QList<MCPTokenClientSummary> MCPTokenStore::clientTokenSummaries() const
{
    QMutexLocker lock(&m_mutex);
    QList<MCPTokenClientSummary> summaries;
    for (const Record &record : m_records)
        summaries.append({record.clientID, record.name});
    return summaries;
}

QCoro::Task<QList<MCPTokenClientSummary>> MCPTokenStore::activeClientTokenSummaries()
{
    co_await ensureLoaded();
    QMutexLocker lock(&m_mutex);
    QList<MCPTokenClientSummary> summaries;
    for (const Record &record : m_records)
        if (!record.revokedAt && !m_blockedForRun.contains(record.clientID))
            summaries.append({record.clientID, record.name});
    co_return summaries;
}

// Looks only at the blocked set. A client revoked in an earlier run carries a date in its record
// but is not added here on load.
bool MCPTokenStore::isBlocked(const QString &clientID) const
{
    QMutexLocker lock(&m_mutex);
    return m_blockedForRun.contains(clientID);
}

QCoro::Task<> MCPTokenStore::revokeClientToken(QString clientID)
{
    {
        // Blocked before anything is awaited: no request of this client passes from now on.
        QMutexLocker lock(&m_mutex);
        // The block stays in place when loading, the lookup or the save below throws.
        m_blockedForRun.insert(clientID);
    }
    co_await ensureLoaded();
    {
        QMutexLocker lock(&m_mutex);
        auto record = std::find_if(m_records.begin(), m_records.end(),
                                   [&](const Record &candidate) { return candidate.clientID == clientID; });
        if (record == m_records.end())
            throw MCPTokenStoreError(QStringLiteral("No agent client has this identifier."));
        // A repeated call keeps the first revocation time but still saves, so it can be used to
        // retry after a failed write.
        if (!record->revokedAt)
            record->revokedAt = QDateTime::currentDateTimeUtc();
    }
    co_await save();
}

QCoro::Task<MCPTokenStore::Authentication> MCPTokenStore::authenticate(QByteArray token)
{
    Authentication result;
    if (token.isEmpty() || token.size() > kMaximumTokenLength || !sodiumReady())
        co_return result;
    try {
        co_await ensureLoaded();
    } catch (const OrvellaError &error) {
        m_log.error(QStringLiteral("Agent tokens cannot be checked: %1").arg(error.fullDescription()));
        // A keyring failure gets its own outcome, so the caller can tell it from a token that
        // matches nothing.
        result.outcome = Authentication::Outcome::unavailable;
        co_return result;
    }

    // Held until the return, because match points into m_records and a change to the list could
    // leave it dangling.
    QMutexLocker lock(&m_mutex);
    if (m_hashKey.isEmpty())
        co_return result;
    const QByteArray presented = hashToken(token, m_hashKey);
    // Every record is compared, whatever matched, so the time taken tells nothing.
    const Record *match = nullptr;
    for (const Record &record : m_records) {
        // Both sides are kHashBytes long: hashToken makes that size and decode drops records with
        // any other.
        const bool equal = sodium_memcmp(presented.constData(), record.tokenHash.constData(), size_t(kHashBytes)) == 0;
        if (equal && !match)
            match = &record;
    }
    if (!match)
        co_return result;
    result.clientID = match->clientID;
    result.name = match->name;
    // The blocked set counts as well as the date, so a client is refused even while its revocation
    // is still loading or being saved.
    result.outcome = match->revokedAt || m_blockedForRun.contains(match->clientID) ? Authentication::Outcome::revoked
                                                                                  : Authentication::Outcome::accepted;
    co_return result;
}

} // namespace orvella::core
