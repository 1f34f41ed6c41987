// Locks the test session's shared keyring, so it runs alone (see tests/CMakeLists.txt): any
// other keyring test running meanwhile would see the lock.
#include "core/keys/KeyErrors.h"
#include "core/keys/MasterKeyStore.h"

#include "MasterKeyStoreFixture.h"
#include "support/AwaitTask.h"
#include "support/TestKeyringLock.h"

#include <gtest/gtest.h>

#include <functional>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;
using orvella::test::randomMasterKey;

namespace {

using MasterKeyStoreLockExclusiveTest = orvella::test::MasterKeyStoreFixture;

} // namespace

// A really locked keyring (the test session's collection locked over D-Bus) is the locked
// error for reads, writes and deletes, and never "no key": a locked keyring must not pass for
// a computer without a key. Nothing is lost: unlocking brings the stored key back.
TEST_F(MasterKeyStoreLockExclusiveTest, LockedKeyringIsLockedNotMissing)
{
    using orvella::test::TestKeyringLock;
    const QByteArray key = randomMasterKey();
    awaitTask(store->writeMasterKey(key));
    const QDBusObjectPath collection = TestKeyringLock::defaultCollection();
    ASSERT_FALSE(collection.path().isEmpty()) << "no Secret Service in this session";
    ASSERT_TRUE(TestKeyringLock::lock(collection));
    struct Unlock
    {
        QDBusObjectPath collection;
        ~Unlock() { TestKeyringLock::unlock(collection); }
    } unlockAtEnd{collection};

    const auto outcome = [](const std::function<void()> &call) {
        try {
            call();
        } catch (const LockedKeychainError &) {
            return QStringLiteral("locked");
        } catch (const OrvellaError &error) {
            return error.fullDescription();
        }
        return QStringLiteral("no error");
    };
    MasterKeyStore cold(service);
    EXPECT_EQ(outcome([&] { awaitTask(cold.readMasterKey()); }), QStringLiteral("locked"));
    EXPECT_EQ(outcome([&] { cold.masterKey(); }), QStringLiteral("locked"));
    EXPECT_EQ(outcome([&] { awaitTask(cold.writeMasterKey(randomMasterKey())); }), QStringLiteral("locked"));
    EXPECT_EQ(outcome([&] { awaitTask(cold.deleteMasterKey()); }), QStringLiteral("locked"));
    // The store that had the key keeps using it from memory while the keyring is locked.
    EXPECT_EQ(store->masterKey(), key);

    ASSERT_TRUE(TestKeyringLock::unlock(collection));
    EXPECT_EQ(awaitTask(cold.readMasterKey()), key);
}

