/*
 * Tests the store that keeps agent profiles and their tokens in a keyring, as one item per profile
 * and one list that names them all. Most tests use an in-memory keyring and compare what the store
 * returns with the items it leaves there. Faults come from changing items behind the store's back
 * or from making the keyring's calls fail, and the store has to answer with its own error and
 * leave no half-saved profile. One test uses the real keyring, and the last one lets several
 * stores work on the shared list at the same time.
 */
#include "support/AwaitTask.h"
#include "support/InMemoryKeychainStorage.h"
#include "support/TestSession.h"

#include "core/keys/KeychainStorage.h"
#include "core/mcp/MCPManagedCredentialStore.h"
#include "platform/AppRuntimeIdentity.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QCoroTimer>
#include <QRandomGenerator>
#include <QSet>
#include <QTimer>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;

namespace {

using Profile = MCPManagedCredentialProfile;

TEST(MCPManagedCredentialStoreTest, KeepsOneItemPerProfileInSavedOrderAndDeletesThem)
{
    auto keychain = std::make_shared<test::InMemoryKeychainStorage>();
    MCPManagedCredentialStore store(keychain);
    EXPECT_TRUE(awaitTask(store.listProfiles()).isEmpty());

    const QUuid claude = awaitTask(store.save(QStringLiteral("orvmcp_claude"), QStringLiteral("c-1"), QStringLiteral("claude")));
    const QUuid cursor = awaitTask(store.save(QStringLiteral("orvmcp_cursor"), QStringLiteral("c-2"), QStringLiteral("cursor")));
    // A second profile for the same client: it gets an id of its own and leaves the first one in
    // place.
    const QUuid second = awaitTask(store.save(QStringLiteral("orvmcp_other"), QStringLiteral("c-3"), QStringLiteral("claude")));
    EXPECT_NE(claude, second);

    // Another store over the same keyring (the setup makes a new one for every step) sees them.
    MCPManagedCredentialStore reopened(keychain);
    EXPECT_EQ(awaitTask(reopened.listProfiles()),
              (QList<Profile>{{claude, QStringLiteral("c-1"), QStringLiteral("claude")},
                              {cursor, QStringLiteral("c-2"), QStringLiteral("cursor")},
                              {second, QStringLiteral("c-3"), QStringLiteral("claude")}}));
    const auto credential = awaitTask(reopened.credential(cursor));
    EXPECT_EQ(credential.token, QStringLiteral("orvmcp_cursor"));
    EXPECT_NO_THROW(awaitTask(reopened.authorizeSession(claude)));

    // Each profile's item holds its own token and names it; the list holds no token.
    const auto items = keychain->items();
    // Three profile items and the list make four.
    EXPECT_EQ(items.size(), 4);
    const QJsonObject item = QJsonDocument::fromJson(items.value(MCPManagedCredentialStore::profileKey(claude))).object();
    EXPECT_EQ(item.value("token").toString(), QStringLiteral("orvmcp_claude"));
    EXPECT_EQ(QUuid::fromString(item.value("id").toString()), claude);
    EXPECT_EQ(item.value("clientID").toString(), QStringLiteral("c-1"));
    EXPECT_EQ(item.value("client").toString(), QStringLiteral("claude"));
    EXPECT_FALSE(items.value(MCPManagedCredentialStore::profileListKey()).contains("orvmcp_"));

    // Deleted through one store and listed through the other, so the answer has to come from the
    // keyring and not from what an object remembers.
    awaitTask(reopened.deleteProfile(claude));
    EXPECT_FALSE(keychain->items().contains(MCPManagedCredentialStore::profileKey(claude)));
    EXPECT_EQ(awaitTask(store.listProfiles()),
              (QList<Profile>{{cursor, QStringLiteral("c-2"), QStringLiteral("cursor")},
                              {second, QStringLiteral("c-3"), QStringLiteral("claude")}}));
    EXPECT_THROW(awaitTask(store.authorizeSession(claude)), MCPManagedCredentialError);
    // A repeated delete (after a failure half-way) succeeds and changes nothing.
    EXPECT_NO_THROW(awaitTask(store.deleteProfile(claude)));
    EXPECT_EQ(awaitTask(store.listProfiles()).size(), 2);
}

TEST(MCPManagedCredentialStoreTest, AuthorizingFailsWhenTheProfileOrItsTokenIsGone)
{
    struct Case
    {
        const char *name;
        // Changes the keyring directly after a good save, so the store gets no notice of it and
        // has to find the damage when it reads.
        std::function<void(test::InMemoryKeychainStorage &, const QUuid &)> damage;
    };
    const QList<Case> cases{
        {"item removed behind the list", [](test::InMemoryKeychainStorage &keychain, const QUuid &id) {
             awaitTask(keychain.remove(MCPManagedCredentialStore::profileKey(id)));
         }},
        {"token emptied", [](test::InMemoryKeychainStorage &keychain, const QUuid &id) {
             // Starts from the saved item and changes one member, so the rest stays valid and only
             // the empty token can be the cause of the refusal.
             QJsonObject item = QJsonDocument::fromJson(keychain.items().value(MCPManagedCredentialStore::profileKey(id))).object();
             item.insert("token", QString());
             awaitTask(keychain.write(MCPManagedCredentialStore::profileKey(id), QJsonDocument(item).toJson()));
         }},
        {"item of another client", [](test::InMemoryKeychainStorage &keychain, const QUuid &id) {
             QJsonObject item = QJsonDocument::fromJson(keychain.items().value(MCPManagedCredentialStore::profileKey(id))).object();
             // The profile was saved for c-1, so its item no longer agrees with what is listed for
             // it.
             item.insert("clientID", QStringLiteral("someone-else"));
             awaitTask(keychain.write(MCPManagedCredentialStore::profileKey(id), QJsonDocument(item).toJson()));
         }},
        {"item damaged", [](test::InMemoryKeychainStorage &keychain, const QUuid &id) {
             awaitTask(keychain.write(MCPManagedCredentialStore::profileKey(id), "{not json"));
         }},
        {"profile no longer listed", [](test::InMemoryKeychainStorage &keychain, const QUuid &) {
             // The item and its token are still there in this case: a profile that is not in the
             // list does not count, whatever its item says.
             awaitTask(keychain.write(MCPManagedCredentialStore::profileListKey(), R"({"profiles":[]})"));
         }},
        {"keyring stays locked", [](test::InMemoryKeychainStorage &keychain, const QUuid &) { keychain.failReads = true; }},
    };
    for (const Case &c : cases) {
        // A new keyring for each case keeps the damage of one, such as reads that fail from then
        // on, out of the next.
        auto keychain = std::make_shared<test::InMemoryKeychainStorage>();
        MCPManagedCredentialStore store(keychain);
        const QUuid id = awaitTask(store.save(QStringLiteral("orvmcp_t"), QStringLiteral("c-1"), QStringLiteral("chatgpt")));
        // Without this check, a store that refuses every session would pass the whole test.
        ASSERT_NO_THROW(awaitTask(store.authorizeSession(id))) << c.name;
        c.damage(*keychain, id);
        EXPECT_THROW(awaitTask(store.authorizeSession(id)), MCPManagedCredentialError) << c.name;
        EXPECT_THROW(awaitTask(store.credential(id)), MCPManagedCredentialError) << c.name;
    }
}

TEST(MCPManagedCredentialStoreTest, RefusedOrFailedSavesLeaveNoTokenInTheKeyring)
{
    auto keychain = std::make_shared<test::InMemoryKeychainStorage>();
    MCPManagedCredentialStore store(keychain);
    // Each tuple has one bad argument: an empty token, an empty client ID, or a client that the
    // store does not accept. The braces deduce pointers to char, so strings of different lengths
    // still give tuples of one type, as the initialiser list requires.
    for (const auto &[token, clientID, client] : {std::tuple{"", "c-1", "claude"}, std::tuple{"orvmcp_t", "", "claude"},
                                                 std::tuple{"orvmcp_t", "c-1", "copilot"}})
        EXPECT_THROW(awaitTask(store.save(QString::fromLatin1(token), QString::fromLatin1(clientID), QString::fromLatin1(client))),
                     MCPManagedCredentialError)
            << client;
    // Not even an empty list may be left behind by the refused saves.
    EXPECT_TRUE(keychain->items().isEmpty());

    // The profile's item is written, then the list fails: the item is taken back.
    keychain->failWritesTo(MCPManagedCredentialStore::profileListKey());
    EXPECT_THROW(awaitTask(store.save(QStringLiteral("orvmcp_t"), QStringLiteral("c-1"), QStringLiteral("cursor"))),
                 MCPManagedCredentialError);
    EXPECT_TRUE(keychain->items().isEmpty());

    // A damaged list is reported, never read as "no profiles" and overwritten.
    auto damaged = std::make_shared<test::InMemoryKeychainStorage>();
    // This is valid JSON, but the id is not a UUID and the other members are missing, so the
    // damage is in the content and not in the syntax.
    awaitTask(damaged->write(MCPManagedCredentialStore::profileListKey(), R"({"profiles":[{"id":"x"}]})"));
    MCPManagedCredentialStore damagedStore(damaged);
    EXPECT_THROW(awaitTask(damagedStore.listProfiles()), MCPManagedCredentialError);
    EXPECT_THROW(awaitTask(damagedStore.save(QStringLiteral("orvmcp_t"), QStringLiteral("c-1"), QStringLiteral("cursor"))),
                 MCPManagedCredentialError);
    // The one item is the damaged list itself; the refused save added no item for its profile.
    EXPECT_EQ(damaged->items().size(), 1);
}

TEST(MCPManagedCredentialStoreTest, AFailedDeleteKeepsTheProfileListed)
{
    auto keychain = std::make_shared<test::InMemoryKeychainStorage>();
    MCPManagedCredentialStore store(keychain);
    const QUuid id = awaitTask(store.save(QStringLiteral("orvmcp_t"), QStringLiteral("c-1"), QStringLiteral("claude")));
    // Removing fails while writing still works. If the list were shortened all the same, the token
    // would stay in the keyring with no profile naming it, so the profile has to remain listed and
    // usable until a delete succeeds.
    keychain->failRemoves = true;
    EXPECT_THROW(awaitTask(store.deleteProfile(id)), MCPManagedCredentialError);
    EXPECT_EQ(awaitTask(store.listProfiles()).size(), 1);
    EXPECT_NO_THROW(awaitTask(store.authorizeSession(id)));
}

// The production constructor keeps the profiles under the flavour's agent-client service of
// the real keyring (the test session's throwaway keyring).
TEST(MCPManagedCredentialStoreTest, UsesTheFlavoursServiceInTheRealKeyring)
{
    AppRuntimeIdentity identity = AppRuntimeIdentity::current();
    // The random number gives each run a service name of its own, so items from an earlier or
    // parallel run do not mix with these.
    identity.mcpKeychainService = QStringLiteral("orvella-test-agent-setup-%1").arg(QRandomGenerator::global()->generate());
    KeychainStorage service(identity.mcpKeychainService);
    try {
        // The result is not used. A key that is absent gives no value and no error, so an
        // exception here means that the keyring itself does not answer.
        awaitTask(service.read(MCPManagedCredentialStore::profileListKey()));
    } catch (const KeychainStorageError &error) {
        ORVELLA_MISSING_SERVICE() << "no keyring answers: " << error.localizedDescription().toStdString();
    }
    MCPManagedCredentialStore store(identity);
    const QUuid id = awaitTask(store.save(QStringLiteral("orvmcp_real"), QStringLiteral("c-9"), QStringLiteral("cursor")));
    const std::optional<QByteArray> item = awaitTask(service.read(MCPManagedCredentialStore::profileKey(id)));
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(QJsonDocument::fromJson(*item).object().value("token").toString(), QStringLiteral("orvmcp_real"));
    // A new store made from the same identity has to find the profile, so it is the service name
    // that leads to it and not the first object.
    EXPECT_NO_THROW(awaitTask(MCPManagedCredentialStore(identity).authorizeSession(id)));
    awaitTask(store.deleteProfile(id));
    EXPECT_FALSE(awaitTask(service.read(MCPManagedCredentialStore::profileKey(id))).has_value());
    // Deleting a profile removes that profile's item, while the list has a key of its own. It is
    // removed here so that nothing stays under the random name.
    awaitTask(service.remove(MCPManagedCredentialStore::profileListKey()));
}

} // namespace

namespace {

// A keyring whose every call finishes on a later turn of the event loop, as the Secret Service
// does, so that two stores' calls interleave.
class DeferringKeychain : public KeychainStoring
{
public:
    QCoro::Task<std::optional<QByteArray>> read(QString key) override
    {
        // The wait comes before the items are touched, so other stores can run between one store's
        // read of the list and its write. A list read earlier may then be out of date.
        co_await later();
        auto reading = items.read(key);
        co_return co_await std::move(reading);
    }
    // Both arguments are taken by value, so the coroutine's frame owns them during the wait; a
    // reference could outlive the caller's temporary.
    QCoro::Task<> write(QString key, QByteArray data) override
    {
        co_await later();
        auto writing = items.write(key, data);
        co_await std::move(writing);
    }
    QCoro::Task<> remove(QString key) override
    {
        co_await later();
        auto removing = items.remove(key);
        co_await std::move(removing);
    }

    test::InMemoryKeychainStorage items;

private:
    static QCoro::Task<> later()
    {
        // A timer of zero fires once control is back in the event loop, which suspends the caller
        // without a real delay. The timer is part of the coroutine's frame and so lives until the
        // wait is over.
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(0);
        co_await timer;
    }
};

// The store lives in this coroutine's frame until the save has ended, and the shared pointer keeps
// the keyring alive with it. The caller can therefore start a save and hold nothing but the task.
QCoro::Task<QUuid> saveIn(std::shared_ptr<KeychainStoring> keychain, QString token, QString clientID, QString client)
{
    MCPManagedCredentialStore store(std::move(keychain));
    auto saving = store.save(token, clientID, client);
    co_return co_await std::move(saving);
}

// Keeps its store alive until the delete has ended, as saveIn does for a save.
QCoro::Task<> deleteIn(std::shared_ptr<KeychainStoring> keychain, QUuid profileID)
{
    MCPManagedCredentialStore store(std::move(keychain));
    auto deleting = store.deleteProfile(profileID);
    co_await std::move(deleting);
}

} // namespace

TEST(MCPManagedCredentialStoreTest, StoresSavingAndDeletingAtOnceKeepEveryOtherProfile)
{
    auto keychain = std::make_shared<DeferringKeychain>();
    // These two saves finish one after the other, so the list holds one profile to keep and one to
    // delete before the concurrent calls begin.
    const QUuid kept = awaitTask(saveIn(keychain, QStringLiteral("orvmcp_kept"), QStringLiteral("c-0"), QStringLiteral("cursor")));
    const QUuid dropped = awaitTask(saveIn(keychain, QStringLiteral("orvmcp_dropped"), QStringLiteral("c-9"), QStringLiteral("chatgpt")));

    // Two saves and a delete, each from its own store object, all started before any ends.
    auto runAll = [&]() -> QCoro::Task<QList<QUuid>> {
        // A QCoro task runs from the moment it is created up to its first wait, so all three are
        // under way before the first co_await below. Awaiting each one where it is made would run
        // them in turn and test nothing about interleaving.
        auto first = saveIn(keychain, QStringLiteral("orvmcp_a"), QStringLiteral("c-1"), QStringLiteral("claude"));
        auto second = saveIn(keychain, QStringLiteral("orvmcp_b"), QStringLiteral("c-2"), QStringLiteral("chatgpt"));
        auto removal = deleteIn(keychain, dropped);
        const QUuid a = co_await std::move(first);
        const QUuid b = co_await std::move(second);
        co_await std::move(removal);
        co_return QList<QUuid>{a, b};
    };
    // The coroutine reads its captures through the lambda object, so the lambda is kept in a
    // variable that outlives the task.
    const QList<QUuid> saved = awaitTask(runAll());

    const QList<Profile> listed = awaitTask(MCPManagedCredentialStore(keychain).listProfiles());
    QSet<QUuid> ids;
    for (const Profile &profile : listed)
        ids.insert(profile.id);
    // If two stores changed the same old copy of the list, the later write would lose the other's
    // new profile or bring the deleted one back, and the ids would differ here.
    EXPECT_EQ(ids, (QSet<QUuid>{kept, saved.at(0), saved.at(1)}));
    // The set hides duplicates, so the length of the list is checked as well: three ids in three
    // entries mean that none is listed twice.
    EXPECT_EQ(listed.size(), 3);
    // Every listed profile still has its token.
    for (const QUuid &id : ids)
        EXPECT_NO_THROW(awaitTask(MCPManagedCredentialStore(keychain).authorizeSession(id)));
}
