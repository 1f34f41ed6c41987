/*
 * Checks that keys derived from the master key are repeatable, change with the master key and with
 * the context, and fail with a distinct error for each cause. Two tests set the content and the
 * lock of an in-memory keyring; the last one uses the real keyring under a service name of its
 * own, with worker threads deriving while the main thread runs its event loop.
 */
#include "core/keys/AudioEncryptionKeyManager.h"
#include "core/keys/BiometricSecurityManager.h"
#include "core/keys/KeyErrors.h"
#include "core/keys/MasterKeyStore.h"

#include "support/InMemoryMasterKeyStore.h"

#include "support/AwaitTask.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSet>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;
using orvella::test::InMemoryMasterKeyStore;

namespace {

// The two keys differ in their first byte alone, 00 against ff, so the comparison of derived keys
// shows that one changed byte is enough.
const QByteArray kKeyA = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const QByteArray kKeyB = QByteArray::fromHex("ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

} // namespace

TEST(BiometricSecurityManagerTest, DerivedKeysAreBoundToKeyAndContext)
{
    InMemoryMasterKeyStore store(kKeyA);
    BiometricSecurityManager manager(&store);
    awaitTask(manager.initialize());

    const QByteArray index = manager.deriveKey("library-index");
    EXPECT_EQ(index.size(), 32);
    EXPECT_EQ(manager.deriveKey("library-index"), index);
    EXPECT_EQ(BiometricSecurityManager::deriveKey(kKeyA, "library-index"), index);
    EXPECT_NE(index, kKeyA);

    // Contexts are compared byte by byte: a trailing space or a capital letter makes another key,
    // so five contexts must leave five entries in the set.
    QSet<QByteArray> distinct;
    for (const char *context : {"library-index", "audit-log", "library-index ", "Library-index", "audio-retention"})
        distinct.insert(manager.deriveKey(context));
    EXPECT_EQ(distinct.size(), 5);
    EXPECT_NE(BiometricSecurityManager::deriveKey(kKeyB, "library-index"), index);

    AudioEncryptionKeyManager audio(&store);
    // Both classes must use the same context string for retention; a change on one side alone
    // breaks this equality.
    EXPECT_EQ(audio.retentionKey(), manager.deriveKey("audio-retention"));
    EXPECT_EQ(manager.libraryMasterKey(), kKeyA);
}

TEST(BiometricSecurityManagerTest, ErrorsAreTheKeyringsOrItsOwn)
{
    InMemoryMasterKeyStore store;
    BiometricSecurityManager manager(&store);
    // An absent key is an answer here, false, while the calls that need the key throw.
    EXPECT_FALSE(awaitTask(manager.hasLibraryKeys()));
    EXPECT_THROW(awaitTask(manager.initialize()), MasterKeyMissingError);
    EXPECT_THROW(manager.libraryMasterKey(), MasterKeyMissingError);
    EXPECT_THROW(manager.deriveKey("library-index"), MasterKeyMissingError);

    // A locked keyring cannot say whether it holds a key, so even hasLibraryKeys throws instead of
    // answering false.
    store.locked = true;
    EXPECT_THROW(awaitTask(manager.hasLibraryKeys()), LockedKeychainError);
    EXPECT_THROW(manager.deriveKey("library-index"), LockedKeychainError);

    store.locked = false;
    store.setKeyringContent(kKeyA);
    EXPECT_TRUE(awaitTask(manager.hasLibraryKeys()));
    // Caught by hand because one error type covers several causes and the case has to be compared.
    try {
        manager.deriveKey(QByteArray());
        FAIL() << "derived a key without a context";
    } catch (const BiometricSecurityError &error) {
        EXPECT_EQ(error.errorCase(), BiometricSecurityError::Case::invalidContext);
    }
    try {
        // 16 bytes, where the keys above have 32.
        BiometricSecurityManager::deriveKey(QByteArray(16, 'k'), "library-index");
        FAIL() << "derived from a short master key";
    } catch (const BiometricSecurityError &error) {
        EXPECT_EQ(error.errorCase(), BiometricSecurityError::Case::invalidMasterKey);
    }
}

// Worker threads that need a key before anyone on the main thread has read it get it from
// the real keyring, each the same.
TEST(BiometricSecurityManagerTest, WorkersDeriveFromTheKeyringWithAColdCache)
{
    // The random part keeps runs apart from each other and from keys stored under other names.
    const QString service = QStringLiteral("com.orvella.app.qa.test.%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    MasterKeyStore writer(service);
    awaitTask(writer.writeMasterKey(kKeyB));

    MasterKeyStore store(service);
    BiometricSecurityManager manager(&store);
    QList<QFuture<QByteArray>> derivations;
    for (int i = 0; i < 8; ++i)
        derivations.append(QtConcurrent::run([&manager] { return manager.deriveKey("library-index"); }));
    for (auto &derivation : derivations) {
        // Runs the event loop instead of blocking in result(), so that work queued to the main
        // thread can still be done while the workers wait.
        while (!derivation.isFinished())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        EXPECT_EQ(derivation.result(), BiometricSecurityManager::deriveKey(kKeyB, "library-index"));
    }
    // The real keyring outlives the program, so the test removes its key.
    awaitTask(writer.deleteMasterKey());
}
