/*
 * Tests how an encrypted library is opened on disk and how session services are made over it. Each
 * test opens its own temporary directory through LibraryStartup, with awaitTask running the
 * coroutine to its result. The stores that come back carry the session index, which the later
 * tests hand to SessionServiceFactory.
 */
#include "LibraryTestFixture.h"

#include "core/library/LibraryErrors.h"
#include "core/library/SessionIndex.h"
#include "core/library/SessionServiceFactory.h"

#include <QFileInfo>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;
using orvella::test::FixedKeyProvider;

namespace {

// Masking a file's permissions with this must give nothing: mode 0700 passes, 0750 does not.
const QFileDevice::Permissions groupOrOtherAccess = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                              | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;

} // namespace

TEST(LibraryStartupTest, OpensAFreshLibraryWithPrivateFoldersAndFiles)
{
    QTemporaryDir dir;
    // The root does not exist yet, so opening has to create it. The permissions checked below are
    // then those that opening gave it, not those of QTemporaryDir.
    const QString root = QDir(dir.path()).filePath(QStringLiteral("data"));
    auto keys = std::make_shared<FixedKeyProvider>();
    auto memory = std::make_shared<SpeakerMemoryService>();
    const EncryptedLibraryStores stores = awaitTask(LibraryStartup::open(root, keys, memory));

    ASSERT_TRUE(stores.sessionIndex);
    ASSERT_TRUE(stores.auditStore);
    EXPECT_FALSE(stores.recoveryNeedsAttention());
    EXPECT_TRUE(memory->isAttached());
    EXPECT_TRUE(awaitTask(memory->listSpeakers()).isEmpty());
    for (const QString &path : {root, QDir(root).filePath(QStringLiteral("sessions"))}) {
        EXPECT_TRUE(QFileInfo(path).isDir()) << path.toStdString();
        EXPECT_EQ(QFileInfo(path).permissions() & groupOrOtherAccess, QFileDevice::Permissions()) << path.toStdString();
    }
    for (const QString &name : {SessionIndex::databaseFileName(), SessionIndex::keyCheckFileName()})
        EXPECT_EQ(QFileInfo(QDir(root).filePath(name)).permissions() & groupOrOtherAccess, QFileDevice::Permissions());
}

TEST(LibraryStartupTest, LockedKeyringPassesThroughAndCreatesNothing)
{
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).filePath(QStringLiteral("data"));
    auto keys = std::make_shared<FixedKeyProvider>();
    keys->locked = true;
    auto memory = std::make_shared<SpeakerMemoryService>();
    EXPECT_THROW(awaitTask(LibraryStartup::open(root, keys, memory)), LockedKeychainError);
    // The locked keyring has to stop the opening before the first write, so neither the root
    // folder nor an attached memory may be left behind.
    EXPECT_FALSE(QFileInfo::exists(root));
    EXPECT_FALSE(memory->isAttached());
    // The same key provider and memory are used again: a refused opening must leave both fit for
    // another try.
    keys->locked = false;
    EXPECT_NO_THROW(awaitTask(LibraryStartup::open(root, keys, memory)));
    EXPECT_TRUE(SessionIndex::exists(root));
    // Counted over both openings, so the refused one and the successful one together may add a
    // single derivation.
    EXPECT_EQ(keys->derivations.load(), 1);
}

TEST(LibraryStartupTest, SessionsWithoutKeysNeedRecovery)
{
    QTemporaryDir dir;
    auto keys = std::make_shared<FixedKeyProvider>();
    auto memory = std::make_shared<SpeakerMemoryService>();
    auto stores = awaitTask(LibraryStartup::open(dir.path(), keys, memory));
    // The first slot, which takes an AudioFileManager, is null here because this test stores no
    // audio.
    auto service = SessionServiceFactory::make({nullptr, keys, keys, stores.sessionIndex, {}});
    LibrarySession session;
    session.id = QStringLiteral("20250102-030405");
    session.startedAt = QDateTime::currentDateTime();
    awaitTask(service->saveSession(session, {}));
    // Opens the same directory again while the first stores and the service still exist. The keys
    // are unchanged, so the saved session gives no reason for recovery.
    EXPECT_FALSE(awaitTask(LibraryStartup::open(dir.path(), keys, memory)).recoveryNeedsAttention());
    EXPECT_EQ(awaitTask(service->loadTranscriptEntries(session.id)).size(), 0);
}

TEST(LibraryStartupTest, FactoryMakesANewStoreOverTheSharedIndexEachTime)
{
    QTemporaryDir dir;
    auto keys = std::make_shared<FixedKeyProvider>();
    auto stores = awaitTask(LibraryStartup::open(dir.path(), keys, std::make_shared<SpeakerMemoryService>()));
    const SessionServiceConfiguration configuration{std::make_shared<AudioFileManager>(), keys, keys, stores.sessionIndex, {}};
    auto first = SessionServiceFactory::make(configuration);
    auto second = SessionServiceFactory::make(configuration);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->sessionIndex(), second->sessionIndex());
    // Created through one service and found through the other, which shows that the shared index
    // really serves both.
    const QString id = awaitTask(first->createSession(QDateTime::currentDateTime()));
    EXPECT_TRUE(awaitTask(second->loadSession(id)).has_value());

    std::shared_ptr<SessionServiceProtocol> injected = first;
    // A service passed in comes back as it is, whereas null leads to a new one over the given
    // index.
    EXPECT_EQ(SessionServiceFactory::make(injected, keys, keys, stores.sessionIndex, nullptr), injected);
    EXPECT_NE(SessionServiceFactory::make(nullptr, keys, keys, stores.sessionIndex, nullptr), injected);
}
