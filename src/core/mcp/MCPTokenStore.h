#pragma once

#include "core/mcp/MCPTokenRecords.h"
#include "core/mcp/MCPToolValues.h"
#include "platform/KeychainStoring.h"
#include "platform/Logger.h"

#include <QByteArray>
#include <QCoroTask>
#include <QFuture>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

namespace orvella::core {

// The agent clients' access tokens, kept in the keyring as one item. A token is 32 random
// bytes, shown once when issued; only its keyed hash (BLAKE2b under a random key kept with the
// records) is stored, and a presented token is compared with every stored hash in constant
// time. A revocation blocks the token at once, before it is saved: when the save fails the
// token stays blocked for the rest of the run. Thread-safe; changes are saved one after the
// other in the order they were made.
class MCPTokenStore
{
public:
    static QString defaultClientsKey() { return QStringLiteral("mcp-clients"); }
    // The text form's prefix, so that a leaked token is recognisable.
    static QString tokenPrefix() { return QStringLiteral("orvmcp_"); }
    static constexpr int kTokenBytes = 32;

    struct Authentication
    {
        enum class Outcome { accepted, invalid, revoked, unavailable };
        Outcome outcome = Outcome::invalid;
        QString clientID;
        QString name;
    };

    explicit MCPTokenStore(std::shared_ptr<KeychainStoring> keychainStorage, QString clientsKey = defaultClientsKey(),
                           std::optional<Logger> logger = std::nullopt);

    // Reads the stored records once; later calls return at once. Throws MCPTokenStoreError
    // when the keyring cannot be read or its item is damaged.
    QCoro::Task<> ensureLoaded();

    // A new token client named `name` (trimmed, not empty). Throws MCPTokenStoreError when the
    // keyring cannot save it; the client is then not kept.
    QCoro::Task<MCPIssuedClientToken> issueClientToken(QString name);
    // All token clients in the order they were issued, revoked ones included; empty while the
    // store has not been read.
    QList<MCPTokenClientSummary> clientTokenSummaries() const;
    // The clients whose token is active. Throws when the store cannot be read.
    QCoro::Task<QList<MCPTokenClientSummary>> activeClientTokenSummaries();
    // Blocks the client's token at once, then saves. Throws MCPTokenStoreError when the save
    // fails (the token stays blocked for this run) or the client is unknown.
    QCoro::Task<> revokeClientToken(QString clientID);
    bool isBlocked(const QString &clientID) const;

    // Checks a presented token. Never throws: a store that cannot be read answers unavailable.
    QCoro::Task<Authentication> authenticate(QByteArray token);

private:
    using Record = MCPTokenRecords::Record;

    QByteArray hashToken(const QByteArray &token, const QByteArray &key) const;
    QByteArray serialize() const; // under m_mutex
    QCoro::Task<> save();

    std::shared_ptr<KeychainStoring> m_keychain;
    QString m_clientsKey;
    Logger m_log;

    mutable QMutex m_mutex;
    bool m_loaded = false;
    QByteArray m_hashKey;
    QList<Record> m_records;
    QSet<QString> m_blockedForRun;
    QFuture<void> m_lastSave;
};

} // namespace orvella::core
