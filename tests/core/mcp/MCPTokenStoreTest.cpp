/*
 * Checks what the token store, its record format and the permission manager answer to a client,
 * and what they leave behind in storage. Where saving matters, a second store or manager is built
 * over the same keychain or settings file, so its answers come from what was written and not from
 * the first one's memory. The record tests decode hand-written items, encode them and decode them
 * again. Coroutine results are fetched with awaitTask, through which exceptions also reach
 * EXPECT_THROW.
 */
#include "support/AwaitTask.h"
#include "support/InMemoryKeychainStorage.h"

#include "core/keys/KeychainStorage.h"
#include "core/mcp/MCPPermissionManager.h"
#include "core/mcp/MCPTokenStore.h"
#include "platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>
#include <QTemporaryDir>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;
using Outcome = MCPTokenStore::Authentication::Outcome;

namespace {

TEST(MCPTokenStoreTest, IssuesTokensThatAuthenticateAndRevokesThem)
{
    auto keychain = std::make_shared<test::InMemoryKeychainStorage>();
    MCPTokenStore store(keychain);
    const MCPIssuedClientToken first = awaitTask(store.issueClientToken(QStringLiteral("  Claude ")));
    const MCPIssuedClientToken second = awaitTask(store.issueClientToken(QStringLiteral("Cursor")));
    EXPECT_EQ(first.name, QStringLiteral("Claude"));
    EXPECT_TRUE(first.token.startsWith(MCPTokenStore::tokenPrefix()));
    // After the prefix comes Base64url text for 32 bytes. The prefix is cut off first; left in
    // place, it would be decoded as data and change the count.
    EXPECT_EQ(QByteArray::fromBase64(first.token.mid(MCPTokenStore::tokenPrefix().size()).toLatin1(),
                                     QByteArray::Base64UrlEncoding).size(), 32);
    EXPECT_NE(first.token, second.token);

    struct Case
    {
        QByteArray presented;
        Outcome outcome;
        QString clientID;
    };
    QByteArray altered = first.token.toLatin1();
    // An ending 'A' becomes 'B' and any other ending becomes 'A', so the copy keeps its length and
    // differs from the issued token in exactly one character.
    altered[altered.size() - 1] = altered.endsWith('A') ? 'B' : 'A';
    // Besides the two issued tokens, the rows present a one-character change, an empty value and
    // 10000 bytes of junk. These three must give the plain invalid outcome with an empty client
    // identifier, not an exception.
    for (const Case &c : {Case{first.token.toLatin1(), Outcome::accepted, first.clientID},
                          Case{second.token.toLatin1(), Outcome::accepted, second.clientID},
                          Case{altered, Outcome::invalid, {}}, Case{{}, Outcome::invalid, {}},
                          Case{QByteArray(10000, 'a'), Outcome::invalid, {}}}) {
        const auto result = awaitTask(store.authenticate(c.presented));
        EXPECT_EQ(result.outcome, c.outcome) << c.presented.left(20).toStdString();
        EXPECT_EQ(result.clientID, c.clientID);
    }

    awaitTask(store.revokeClientToken(first.clientID));
    // A revoked token is told apart from an unknown one, so its record has to outlive the
    // revocation. That is why the full list further down still counts two clients while one is
    // active.
    EXPECT_EQ(awaitTask(store.authenticate(first.token.toLatin1())).outcome, Outcome::revoked);
    // Another process reading the keyring sees the revocation, and the other client still works.
    MCPTokenStore reloaded(keychain);
    EXPECT_EQ(awaitTask(reloaded.authenticate(first.token.toLatin1())).outcome, Outcome::revoked);
    EXPECT_EQ(awaitTask(reloaded.authenticate(second.token.toLatin1())).outcome, Outcome::accepted);
    EXPECT_EQ(awaitTask(reloaded.activeClientTokenSummaries()),
              (QList<MCPTokenClientSummary>{{second.clientID, QStringLiteral("Cursor")}}));
    EXPECT_EQ(reloaded.clientTokenSummaries().size(), 2);

    // No form of a token is kept.
    for (const QByteArray &item : keychain->items()) {
        for (const MCPIssuedClientToken &issued : {first, second}) {
            EXPECT_FALSE(item.contains(issued.token.toLatin1()));
            // The part after the prefix is searched for by itself as well, since an item holding
            // the token without its prefix would pass the check above.
            EXPECT_FALSE(item.contains(issued.token.mid(MCPTokenStore::tokenPrefix().size()).toLatin1()));
        }
    }
}

TEST(MCPTokenStoreTest, FailedSavesKeepNoNewClientAndBlockARevokedOne)
{
    auto keychain = std::make_shared<test::InMemoryKeychainStorage>();
    MCPTokenStore store(keychain);
    const MCPIssuedClientToken kept = awaitTask(store.issueClientToken(QStringLiteral("Codex")));
    keychain->failWrites = true;
    EXPECT_THROW(awaitTask(store.issueClientToken(QStringLiteral("Lost"))), MCPTokenStoreError);
    // The failed client must be gone from memory too; otherwise the list would show a client whose
    // token was never handed out.
    EXPECT_EQ(store.clientTokenSummaries().size(), 1);

    EXPECT_THROW(awaitTask(store.revokeClientToken(kept.clientID)), MCPTokenStoreError);
    // Revoking fails the other way round: the error is reported, yet the client stays blocked in
    // this store. Undoing the block along with the failed save would let a token just revoked go
    // on working.
    EXPECT_TRUE(store.isBlocked(kept.clientID));
    EXPECT_EQ(awaitTask(store.authenticate(kept.token.toLatin1())).outcome, Outcome::revoked);

    // An unreadable keyring refuses everyone instead of letting anyone in.
    auto locked = std::make_shared<test::InMemoryKeychainStorage>();
    locked->failReads = true;
    MCPTokenStore unreadable(locked);
    EXPECT_EQ(awaitTask(unreadable.authenticate(kept.token.toLatin1())).outcome, Outcome::unavailable);
    EXPECT_THROW(awaitTask(unreadable.activeClientTokenSummaries()), MCPTokenStoreError);
}

TEST(MCPTokenStoreTest, ConcurrentChangesAreSavedInOrder)
{
    auto keychain = std::make_shared<test::InMemoryKeychainStorage>();
    MCPTokenStore store(keychain);
    std::vector<QCoro::Task<MCPIssuedClientToken>> issuing;
    // All five calls are made before the first is awaited. QCoro tasks start running when called,
    // so the changes can overlap, and a save made from an outdated list would drop a client.
    for (int i = 0; i < 5; ++i)
        issuing.push_back(store.issueClientToken(QStringLiteral("Agent %1").arg(i)));
    for (auto &task : issuing)
        awaitTask(std::move(task));
    MCPTokenStore reloaded(keychain);
    EXPECT_EQ(awaitTask(reloaded.activeClientTokenSummaries()).size(), 5);
}

// The keyring item as another run of the program reads it: what was written reads back the
// same, times to the millisecond; a damaged client is left out; an item without its hash key
// or that is not a list is refused.
TEST(MCPTokenStoreTest, ReadsBackItsItemAndRefusesDamage)
{
    const QByteArray hashKey = QByteArray(MCPTokenRecords::kHashKeyBytes, '3').toBase64();
    const QByteArray hash = QByteArray(MCPTokenRecords::kHashBytes, '"').toBase64();
    auto item = [&](const QByteArray &clients) {
        return R"({"version":1,"hashKey":")" + hashKey + R"(","clients":[)" + clients + "]}";
    };
    struct Case
    {
        const char *name;
        QByteArray item;
        int kept;    // -1: refused
        int ignored;
    };
    // The rows at index 0 and 2 are read again by position after the loop, so new rows belong at
    // the end. In the second row one client has an empty identifier and one a hash of two bytes;
    // both count as ignored, and the third client is kept.
    const Case cases[] = {
        {"a time with milliseconds",
         item(R"({"clientID":"8d2e","name":"Scripts","createdAt":"2024-03-06T14:15:00.999Z","tokenHash":")" + hash
              + R"(","revokedAt":"2024-03-07T08:00:00.001+01:00"})"),
         1, 0},
        {"a client without identifier or with a short hash",
         item(R"({"clientID":"","tokenHash":")" + hash + R"("},{"clientID":"x","tokenHash":"IiI="},{"clientID":"y","tokenHash":")"
              + hash + R"("})"),
         1, 2},
        {"times at the last moment of year 9999 west of UTC, in year 10000 there",
         item(R"({"clientID":"8d2f","name":"Late","createdAt":"9999-12-31T23:59:59.999-01:00","tokenHash":")" + hash
              + R"(","revokedAt":"9999-12-31T23:30:00.000-12:00"})"),
         1, 0},
        {"no hash key", R"({"version":1,"clients":[]})", -1, 0},
        {"a hash key of another length", R"({"hashKey":"MzMz","clients":[]})", -1, 0},
        {"not a list", "[1,2]", -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kept < 0) {
            EXPECT_THROW(MCPTokenRecords::decode(c.item), MCPTokenStoreError);
            continue;
        }
        const MCPTokenRecords first = MCPTokenRecords::decode(c.item);
        EXPECT_EQ(first.records.size(), c.kept);
        EXPECT_EQ(first.ignoredRecords, c.ignored);
        const MCPTokenRecords second = MCPTokenRecords::decode(first.encode());
        ASSERT_EQ(second.records.size(), first.records.size());
        for (qsizetype i = 0; i < first.records.size(); ++i) {
            // Validity is compared before the records as a whole, so that a failure names the time
            // that got lost.
            EXPECT_EQ(second.records[i].createdAt.isValid(), first.records[i].createdAt.isValid())
                << "the creation time is lost in the rewrite";
            EXPECT_EQ(second.records[i].revokedAt && second.records[i].revokedAt->isValid(),
                      first.records[i].revokedAt && first.records[i].revokedAt->isValid())
                << "the revocation time is lost in the rewrite";
        }
        EXPECT_EQ(second.hashKey, first.hashKey);
        EXPECT_EQ(second.records, first.records);
        // A second rewrite must give the same bytes, so saving an unchanged list does not alter
        // the item.
        EXPECT_EQ(second.encode(), first.encode());
    }
    const MCPTokenRecords withTimes = MCPTokenRecords::decode(cases[0].item);
    ASSERT_EQ(withTimes.records.size(), 1);
    EXPECT_EQ(withTimes.records[0].createdAt.time().msec(), 999);
    EXPECT_EQ(MCPTokenRecords::decode(withTimes.encode()).records[0].createdAt.time().msec(), 999);

    const MCPTokenRecords late = MCPTokenRecords::decode(MCPTokenRecords::decode(cases[2].item).encode());
    ASSERT_EQ(late.records.size(), 1);
    // 23:59:59.999 at one hour west is 00:59:59.999 UTC on the next day, 1 January 10000. The
    // revocation works the same way: 23:30 at twelve hours west is 11:30 UTC. Both moments survive
    // the rewrite although their UTC year has five digits.
    EXPECT_EQ(late.records[0].createdAt, QDateTime(QDate(10000, 1, 1), QTime(0, 59, 59, 999), Qt::UTC));
    ASSERT_TRUE(late.records[0].revokedAt.has_value());
    EXPECT_EQ(*late.records[0].revokedAt, QDateTime(QDate(10000, 1, 1), QTime(11, 30), Qt::UTC));

    // A time that no record text can hold is refused when the records are written, not
    // written as no time at all.
    MCPTokenRecords beyond = withTimes;
    // Noon UTC is half an hour past the revocation time kept above. At twelve hours west it is
    // already midnight of year 10000, so that offset no longer gives a four-digit year.
    beyond.records[0].createdAt = QDateTime(QDate(10000, 1, 1), QTime(12, 0), Qt::UTC);
    EXPECT_THROW(beyond.encode(), MCPTokenStoreError);
}

TEST(MCPTokenStoreTest, StoresOnlyHashesInTheRealKeyring)
{
    // The random suffix keeps this run's item apart from those of other runs in the same keyring.
    const QString service = QStringLiteral("orvella-test-mcp-%1").arg(QRandomGenerator::global()->generate());
    auto keychain = std::make_shared<KeychainStorage>(service);
    MCPTokenStore store(keychain, QStringLiteral("clients"));
    const MCPIssuedClientToken issued = awaitTask(store.issueClientToken(QStringLiteral("Claude")));
    const std::optional<QByteArray> item = awaitTask(keychain->read(QStringLiteral("clients")));
    ASSERT_TRUE(item.has_value());
    // Finding the identifier shows that this is the item just written; without it, the missing
    // token below would prove little.
    EXPECT_TRUE(item->contains(issued.clientID.toLatin1()));
    EXPECT_FALSE(item->contains(issued.token.toLatin1()));
    MCPTokenStore reloaded(keychain, QStringLiteral("clients"));
    EXPECT_EQ(awaitTask(reloaded.authenticate(issued.token.toLatin1())).outcome, Outcome::accepted);
    awaitTask(keychain->remove(QStringLiteral("clients")));
    EXPECT_FALSE(awaitTask(keychain->read(QStringLiteral("clients"))).has_value());
}

TEST(MCPPermissionManagerTest, RecordsNewClientsAtTheirStartingLevelAndKeepsUnreadableKeys)
{
    // Declared first so that the folder is removed last, after the settings and managers that use
    // its file are gone.
    QTemporaryDir dir;
    UserDefaults defaults(dir.filePath(QStringLiteral("defaults.ini")));
    // A record whose key names no identity, left by an older build or edited by hand.
    defaults.setValue(MCPPermissionManager::defaultsKey(),
                      QStringLiteral(R"({"broken-key":{"accessLevel":"trusted","storedName":"Old"},)"
                                     R"("x|y|z":{"accessLevel":"superuser","storedName":"Odd"}})"));
    MCPPermissionManager::Options options;
    options.defaults = &defaults;
    MCPPermissionManager manager(options);
    EXPECT_FALSE(manager.tier2AutoApproveForTesting());

    const auto token = *MCPClientIdentity::token(QStringLiteral("c1"), QStringLiteral("Claude"));
    const auto signing = *MCPClientIdentity::signingIdentity("com.todesktop.230313mzl4w4u92", "Anysphere", "Cursor");
    // The starting level depends on the kind of identity: a client known by a token begins
    // enabled, one known by its signature begins disabled.
    EXPECT_EQ(manager.admitClient(token), MCPClientAccessLevel::enabled);
    EXPECT_EQ(manager.admitClient(signing), MCPClientAccessLevel::disabled);
    manager.setAccessLevel(MCPClientAccessLevel::trusted, token);
    // Admitting a known client again must return the stored level; applying the starting level
    // would take trusted back to enabled.
    EXPECT_EQ(manager.admitClient(token), MCPClientAccessLevel::trusted);

    const auto all = manager.allClientPermissions();
    EXPECT_EQ(all.size(), 4);
    EXPECT_TRUE(all.contains(QStringLiteral("broken-key")));
    // An unknown level never grants anything.
    EXPECT_EQ(all.value(QStringLiteral("x|y|z")).accessLevel, MCPClientAccessLevel::disabled);
    EXPECT_EQ(all.value(signing.rowIdentifier()).storedName, QStringLiteral("Cursor"));
    ASSERT_TRUE(all.value(signing.rowIdentifier()).createdAt.has_value());

    // Written through: another manager over the same settings sees the same records.
    MCPPermissionManager reread(options);
    EXPECT_EQ(reread.allClientPermissions(), all);
    reread.forgetClient(signing);
    reread.forgetRecord(QStringLiteral("broken-key"));
    // Two seeded records and two admitted clients made four; less the two forgotten ones, the
    // token client and the odd key remain for a third manager to read.
    EXPECT_EQ(MCPPermissionManager(options).allClientPermissions().size(), 2);
}

TEST(MCPPermissionManagerTest, NothingInTheEnvironmentRaisesALevel)
{
    QTemporaryDir dir;
    UserDefaults defaults(dir.filePath(QStringLiteral("defaults.ini")));
    // The variables are set before the manager exists, so a value read during construction would
    // show as well.
    for (const char *name : {"ORVELLA_MCP_ACCESS_LEVEL", "ORVELLA_MCP_AUTO_APPROVE", "MCP_TIER2_AUTO_APPROVE"})
        qputenv(name, "trusted");
    MCPPermissionManager::Options options;
    options.defaults = &defaults;
    MCPPermissionManager manager(options);
    const auto signing = *MCPClientIdentity::signingIdentity("com.anthropic.claudefordesktop", "Anthropic", "Claude");
    EXPECT_EQ(manager.admitClient(signing), MCPClientAccessLevel::disabled);
    EXPECT_FALSE(manager.tier2AutoApproveForTesting());
    // The environment belongs to the whole test process, so later tests would otherwise inherit
    // these values.
    for (const char *name : {"ORVELLA_MCP_ACCESS_LEVEL", "ORVELLA_MCP_AUTO_APPROVE", "MCP_TIER2_AUTO_APPROVE"})
        qunsetenv(name);
}

} // namespace
