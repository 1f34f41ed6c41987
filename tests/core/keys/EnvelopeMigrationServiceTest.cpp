/*
 * Follows a library's master key from the recovery words through confirmation, storage and the
 * move of older plain sessions to its restoration on another keyring. The normal order is
 * recoveryWords, verifyRecoveryWords, migrate; with no stored key, migrate refuses to run until
 * the words were confirmed. The fixture tests use a temporary folder, an in-memory keyring and a
 * test session store, and check what is left in them as well as the answers. The later tests use a
 * slow keyring, the real keyring, several threads and the real encrypted library.
 */
#include "core/keys/BiometricSecurityManager.h"
#include "core/keys/EnvelopeMigrationService.h"
#include "core/keys/KeyErrors.h"
#include "core/keys/LibraryKeyEnvelope.h"
#include "core/keys/MasterKeyStore.h"
#include "core/keys/RecoveryKey.h"
#include "core/library/LibraryStartup.h"
#include "core/library/SessionServiceFactory.h"

#include "support/InMemoryMasterKeyStore.h"
#include "support/MigrationSessionStore.h"

#include "support/AwaitTask.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoroTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include <atomic>
#include <thread>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;
using orvella::test::InMemoryMasterKeyStore;
using orvella::test::MigrationSessionStore;
using Decision = FreshRecoveryBootstrapDecision;

namespace {

// Two different keys, so that a library put under one can be offered the other as a key that must
// not open it.
const QByteArray kKey = QByteArray::fromHex("68a79eaca2324873eacc50cb9c6eca8cc68ea5d936f98787c60c7ebc74e6ce7c");
const QByteArray kOtherKey = QByteArray::fromHex("9f6a2878b2520799a44ef18bc7df394e7061a224d2c33cd015b157d746869863");

// Even entries are Grace on the microphone, odd ones Ada on the system source. Entry i starts at i
// * 4 and lasts 3.5 seconds, so entry 1 runs from 4.0 to 7.5; the migration test's expected values
// follow from this.
QJsonObject legacyDocument(const QString &title, int entryCount)
{
    QJsonArray entries;
    for (int i = 0; i < entryCount; ++i) {
        entries.append(QJsonObject{
            {QStringLiteral("speaker"), i % 2 ? QStringLiteral("Ada") : QStringLiteral("Grace")},
            {QStringLiteral("text"), QStringLiteral("Line %1 of %2").arg(i).arg(title)},
            {QStringLiteral("start"), i * 4.0},
            {QStringLiteral("end"), i * 4.0 + 3.5},
            {QStringLiteral("source"), i % 2 ? QStringLiteral("system") : QStringLiteral("microphone")},
        });
    }
    return QJsonObject{
        {QStringLiteral("title"), title},
        {QStringLiteral("startedAt"), QStringLiteral("2024-03-05T09:30:00Z")},
        {QStringLiteral("duration"), entryCount * 4.0},
        {QStringLiteral("entries"), entries},
    };
}

class EnvelopeMigrationServiceTest : public ::testing::Test
{
protected:
    EnvelopeMigrationServiceTest()
        : sessions(std::make_shared<MigrationSessionStore>())
        , service(&keys, dataDir.path(), [this] { return std::shared_ptr<SessionServiceProtocol>(sessions); })
    {
    }

    QString legacyPath(const QString &name) const
    {
        return QDir(dataDir.path()).filePath(QStringLiteral("transcripts/") + name);
    }
    void writeLegacyFile(const QString &name, const QByteArray &content)
    {
        // Made on demand: a test that writes no older file has no transcripts folder from the
        // fixture.
        QDir().mkpath(QDir(dataDir.path()).filePath(QStringLiteral("transcripts")));
        QFile file(legacyPath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    void writeLegacySession(const QString &id, const QString &title, int entries = 3)
    {
        writeLegacyFile(id + QStringLiteral(".json"), QJsonDocument(legacyDocument(title, entries)).toJson());
    }

    // Issues the words for positions 0, 5 and 9 and answers them correctly.
    QStringList confirmWords()
    {
        // The whole list of 24 words comes back whatever positions were asked for, so the answers
        // can be picked from it by position.
        const QStringList words = awaitTask(service.recoveryWords({0, 5, 9}));
        EXPECT_TRUE(awaitTask(service.verifyRecoveryWords({words[0], words[5], words[9]})));
        return words;
    }

    // Members are built in this order, and the service takes the folder's path and the keyring's
    // address, so both must be declared before it. It is also destroyed first.
    QTemporaryDir dataDir;
    InMemoryMasterKeyStore keys;
    std::shared_ptr<MigrationSessionStore> sessions;
    EnvelopeMigrationService service;
};

// Gives a copy of the error so that its case can be compared. The result is empty both when
// nothing was thrown and when another type was thrown, so a test fails on either.
template<typename Error, typename T>
std::optional<Error> errorOf(QCoro::Task<T> task)
{
    try {
        awaitTask(std::move(task));
    } catch (const Error &error) {
        return error;
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace

TEST(FreshRecoveryBootstrapDecisionTest, DecisionTable)
{
    struct Case
    {
        bool envelope, key, keyOpens, legacy;
        Decision expected;
    };
    // Without an envelope, older files call for migration whether or not there is a key; without
    // such files, a key means ready and no key means setup. With an envelope the older files no
    // longer matter: a key that opens it means ready, and a missing or wrong key means waiting.
    const Case cases[] = {
        {false, false, false, false, Decision::encryptionSetupRequired},
        {false, false, false, true, Decision::encryptionMigrationRequired},
        {false, true, false, true, Decision::encryptionMigrationRequired},
        {false, true, false, false, Decision::libraryReady},
        {true, true, true, false, Decision::libraryReady},
        {true, true, true, true, Decision::libraryReady},
        {true, false, false, false, Decision::masterKeyWaitRequired},
        {true, false, false, true, Decision::masterKeyWaitRequired},
        {true, true, false, false, Decision::masterKeyWaitRequired},
    };
    for (const Case &c : cases)
        EXPECT_EQ(decideFreshRecoveryBootstrap(c.envelope, c.key, c.keyOpens, c.legacy), c.expected)
            << c.envelope << c.key << c.keyOpens << c.legacy;
}

TEST_F(EnvelopeMigrationServiceTest, BootstrapDecisionReadsTheDataFolderAndTheKeyring)
{
    // The argument is the caller's word on whether the keyring holds a key; the library test below
    // passes the answer of hasLibraryKeys().
    EXPECT_EQ(awaitTask(service.bootstrapDecision(false)), Decision::encryptionSetupRequired);
    EXPECT_FALSE(LibraryKeyEnvelope::exists(dataDir.path()));

    writeLegacySession(QStringLiteral("20240305-093000"), QStringLiteral("Standup"));
    EXPECT_EQ(awaitTask(service.bootstrapDecision(false)), Decision::encryptionMigrationRequired);
    QFile::remove(legacyPath(QStringLiteral("20240305-093000.json")));

    // A key that arrived before any library existed becomes the library's key.
    keys.setKeyringContent(kKey);
    // This call writes the envelope as well as answering, so from here on the folder is a library
    // bound to kKey.
    EXPECT_EQ(awaitTask(service.bootstrapDecision(true)), Decision::libraryReady);
    ASSERT_TRUE(LibraryKeyEnvelope::exists(dataDir.path()));
    EXPECT_TRUE(LibraryKeyEnvelope::opens(dataDir.path(), kKey));

    // With the envelope in place a missing key means waiting, not a new setup, since a newly made
    // key could not open this library.
    keys.setKeyringContent(std::nullopt);
    EXPECT_EQ(awaitTask(service.bootstrapDecision(false)), Decision::masterKeyWaitRequired);

    keys.setKeyringContent(kOtherKey);
    // Unlike the first key, this one meets an existing envelope. It is not adopted, and the
    // envelope still opens with kKey.
    EXPECT_EQ(awaitTask(service.bootstrapDecision(true)), Decision::masterKeyWaitRequired);
    EXPECT_TRUE(LibraryKeyEnvelope::opens(dataDir.path(), kKey));

    // A lock is reported as an error instead of being turned into one of the decisions.
    keys.locked = true;
    EXPECT_THROW(awaitTask(service.bootstrapDecision(true)), LockedKeychainError);
}

TEST_F(EnvelopeMigrationServiceTest, RecoveryWordPositionsAreChecked)
{
    // Valid positions are exactly three, strictly rising, from 0 to 23. The rows break one or more
    // of these rules; 24 is just past the last word, and {0, 11, 23} below uses both ends of the
    // range.
    const QList<QList<int>> invalid = {{}, {0, 1}, {0, 1, 2, 3}, {1, 0, 2}, {0, 0, 1}, {0, 1, 24}, {-1, 0, 1}, {5, 5, 5}};
    for (const QList<int> &positions : invalid) {
        try {
            awaitTask(service.recoveryWords(positions));
            ADD_FAILURE() << "accepted " << positions.size() << " positions";
        } catch (const RecoveryKeyError &error) {
            EXPECT_EQ(error.errorCase(), RecoveryKeyError::Case::invalidPositions);
            EXPECT_EQ(error.positions(), positions);
        }
    }
    EXPECT_EQ(awaitTask(service.recoveryWords({0, 11, 23})).size(), 24);
}

TEST_F(EnvelopeMigrationServiceTest, WordsAreThoseOfTheStoredKeyElseOfOneNewKey)
{
    // The first call makes a key and keeps it in memory. The second, though it asks for other
    // positions, must show the same words, or a user could write down words of a key that is never
    // stored.
    const QStringList first = awaitTask(service.recoveryWords({0, 1, 2}));
    const QStringList second = awaitTask(service.recoveryWords({3, 4, 5}));
    EXPECT_EQ(first, second);
    EXPECT_EQ(keys.writes, 0);
    EXPECT_FALSE(keys.keyringContent());

    // A key in the keyring takes the place of the one made above.
    keys.setKeyringContent(kKey);
    EXPECT_EQ(awaitTask(service.recoveryWords({0, 1, 2})), RecoveryKey::wordsForKey(kKey));

    // With a lock the service must throw and not fall back to words it already has.
    keys.locked = true;
    EXPECT_THROW(awaitTask(service.recoveryWords({0, 1, 2})), LockedKeychainError);
}

TEST_F(EnvelopeMigrationServiceTest, VerifyComparesTheKeptPositionsAndChangesNothing)
{
    // Nothing has been issued yet, so there are no positions to compare with; that is an error,
    // not a false answer.
    EXPECT_THROW(awaitTask(service.verifyRecoveryWords({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")})),
                 OrvellaError);

    const QStringList words = awaitTask(service.recoveryWords({2, 11, 20}));
    struct Case
    {
        QStringList typed;
        bool expected;
    };
    // The key behind these words is made anew in each run and may contain a word twice. The rows
    // with reordered words therefore work out their expected result: swapping words 2 and 11 is
    // still correct if the two are equal.
    const Case cases[] = {
        {{words[2], words[11], words[20]}, true},
        {{words[11], words[2], words[20]}, words[11] == words[2]},
        {{words[2], words[11], QStringLiteral("zzz")}, false},
        {{words[2], words[11]}, false},
        {{words[0], words[1], words[2]}, words[0] == words[2] && words[1] == words[11] && words[2] == words[20]},
    };
    for (const Case &c : cases)
        EXPECT_EQ(awaitTask(service.verifyRecoveryWords(c.typed)), c.expected) << c.typed.join(u' ').toStdString();
    // Even the correct answer stores nothing; the key and the envelope are left to migrate.
    EXPECT_EQ(keys.writes, 0);
    EXPECT_FALSE(LibraryKeyEnvelope::exists(dataDir.path()));
}

TEST_F(EnvelopeMigrationServiceTest, MigrationStoresTheConfirmedKeyAndMovesTheOlderSessions)
{
    // Five files cover the ways a file can be treated: two are readable sessions, one has a
    // session's name but broken JSON and is reported as unreadable, and two do not have the name
    // of a session file and are passed over.
    writeLegacySession(QStringLiteral("20240305-093000"), QStringLiteral("Standup"), 4);
    writeLegacySession(QStringLiteral("20240306-140500"), QStringLiteral("Review"), 1);
    writeLegacyFile(QStringLiteral("20240307-080000.json"), "{ not json");
    writeLegacyFile(QStringLiteral("notes.json"), "{}");
    writeLegacyFile(QStringLiteral("20240308-080000.txt"), "plain");
    ASSERT_EQ(awaitTask(service.bootstrapDecision(false)), Decision::encryptionMigrationRequired);

    const QStringList words = confirmWords();
    QList<double> progress;
    const MigrationReport report = awaitTask(service.migrate([&](double f) { progress.append(f); }));

    ASSERT_TRUE(keys.keyringContent());
    // The stored key must be the very one whose words were shown, or the words the user kept would
    // restore nothing.
    EXPECT_EQ(RecoveryKey::wordsForKey(*keys.keyringContent()), words);
    EXPECT_TRUE(report.createdMasterKey);
    EXPECT_TRUE(LibraryKeyEnvelope::opens(dataDir.path(), *keys.keyringContent()));
    EXPECT_EQ(report.verifiedItems, (QStringList{QStringLiteral("20240305-093000"), QStringLiteral("20240306-140500")}));
    EXPECT_EQ(report.unreadableItems, QStringList{QStringLiteral("20240307-080000")});

    const LibrarySession standup = sessions->sessions.value(QStringLiteral("20240305-093000"));
    EXPECT_EQ(standup.title, QStringLiteral("Standup"));
    EXPECT_EQ(standup.startedAt, QDateTime(QDate(2024, 3, 5), QTime(9, 30), Qt::UTC));
    // Labels follow first appearance: Grace has entry 0, Ada entry 1.
    EXPECT_EQ(standup.speakerLabels, (QStringList{QStringLiteral("Grace"), QStringLiteral("Ada")}));
    const QList<TranscriptEntry> entries = sessions->transcripts.value(QStringLiteral("20240305-093000"));
    ASSERT_EQ(entries.size(), 4);
    EXPECT_EQ(entries[1].text, QStringLiteral("Line 1 of Standup"));
    EXPECT_EQ(entries[1].source, AudioSource::systemAudio);
    EXPECT_EQ(entries[1].speaker, QStringLiteral("Ada"));
    EXPECT_DOUBLE_EQ(entries[1].start, 4.0);
    // The older format stores an end, the new entry a duration: 7.5 - 4.0 = 3.5.
    EXPECT_DOUBLE_EQ(entries[1].duration, 3.5);

    // Moved sessions leave no plain copy; everything else stays where it was.
    EXPECT_FALSE(QFile::exists(legacyPath(QStringLiteral("20240305-093000.json"))));
    EXPECT_FALSE(QFile::exists(legacyPath(QStringLiteral("20240306-140500.json"))));
    EXPECT_TRUE(QFile::exists(legacyPath(QStringLiteral("20240307-080000.json"))));
    EXPECT_TRUE(QFile::exists(legacyPath(QStringLiteral("notes.json"))));
    EXPECT_TRUE(QFile::exists(legacyPath(QStringLiteral("20240308-080000.txt"))));

    ASSERT_GE(progress.size(), 2);
    EXPECT_DOUBLE_EQ(progress.first(), 0.0);
    EXPECT_DOUBLE_EQ(progress.last(), 1.0);
    // Equal neighbours are allowed; progress may stand still but not go back.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    EXPECT_TRUE(service.hasMasterKey());
    EXPECT_NO_THROW(awaitTask(service.requireMasterKeyPossession()));
    // The unreadable file is still in the folder, yet the answer is ready, because older files
    // stop counting once the key opens the envelope.
    EXPECT_EQ(awaitTask(service.bootstrapDecision(true)), Decision::libraryReady);
}

TEST_F(EnvelopeMigrationServiceTest, ANewKeyIsStoredOnlyAfterItsWordsWereConfirmed)
{
    // The three attempts each get one step further: no words issued, words issued but not
    // answered, and words answered wrongly. All end in the same error with nothing written.
    EXPECT_THROW(awaitTask(service.migrate({})), MasterKeyMissingError);
    const QStringList words = awaitTask(service.recoveryWords({0, 5, 9}));
    EXPECT_THROW(awaitTask(service.migrate({})), MasterKeyMissingError);
    EXPECT_FALSE(awaitTask(service.verifyRecoveryWords({words[0], words[5], QStringLiteral("wrong")})));
    EXPECT_THROW(awaitTask(service.migrate({})), MasterKeyMissingError);
    EXPECT_EQ(keys.writes, 0);
    EXPECT_FALSE(LibraryKeyEnvelope::exists(dataDir.path()));

    // A library already under another key is not put under the new one.
    LibraryKeyEnvelope::write(dataDir.path(), kOtherKey);
    // The words are confirmed this time, so the only obstacle is the envelope under kOtherKey. The
    // mismatch has to be found before the key is stored, hence the unchanged count of writes.
    confirmWords();
    const auto mismatch = errorOf<KeyEnvelopeError>(service.migrate({}));
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->errorCase(), KeyEnvelopeError::Case::keyMismatch);
    EXPECT_EQ(keys.writes, 0);
    // Without its envelope the folder no longer holds a library, and a new key may be set up
    // again.
    QFile::remove(LibraryKeyEnvelope::filePath(dataDir.path()));

    // With no older sessions the migration only sets up the key.
    confirmWords();
    const MigrationReport report = awaitTask(service.migrate({}));
    EXPECT_TRUE(report.verifiedItems.isEmpty());
    EXPECT_EQ(keys.writes, 1);
    EXPECT_EQ(awaitTask(service.bootstrapDecision(true)), Decision::libraryReady);
}

TEST_F(EnvelopeMigrationServiceTest, ASessionThatDoesNotReadBackStopsTheMigrationAndStaysInPlace)
{
    writeLegacySession(QStringLiteral("20240305-093000"), QStringLiteral("Standup"));
    writeLegacySession(QStringLiteral("20240306-140500"), QStringLiteral("Review"));
    // The first session is sound and the second comes back changed. Sessions are finished one at a
    // time, and a plain file goes only after its saved copy has been read back and found equal, so
    // the first is gone and the second remains.
    sessions->damageReadBackOf = QStringLiteral("20240306-140500");
    confirmWords();
    EXPECT_THROW(awaitTask(service.migrate({})), OrvellaError);
    EXPECT_FALSE(QFile::exists(legacyPath(QStringLiteral("20240305-093000.json"))));
    EXPECT_TRUE(QFile::exists(legacyPath(QStringLiteral("20240306-140500.json"))));

    sessions->damageReadBackOf.clear();
    sessions->failSaveOf = QStringLiteral("20240306-140500");
    // This run needs no confirmation, because the first one stored the key before it failed. The
    // store's own error reaches the caller.
    EXPECT_THROW(awaitTask(service.migrate({})), SessionServiceError);
    EXPECT_TRUE(QFile::exists(legacyPath(QStringLiteral("20240306-140500.json"))));

    // The stored key carries a later run; no new words are needed.
    sessions->failSaveOf.clear();
    const MigrationReport report = awaitTask(service.migrate({}));
    // Over three runs the key was written once, and the last run reports just the session that was
    // still to be moved.
    EXPECT_FALSE(report.createdMasterKey);
    EXPECT_EQ(report.verifiedItems, QStringList{QStringLiteral("20240306-140500")});
    EXPECT_EQ(keys.writes, 1);
}

TEST_F(EnvelopeMigrationServiceTest, MigrationCanBeCancelledAndResumed)
{
    for (const char *id : {"20240301-090000", "20240302-090000", "20240303-090000"})
        writeLegacySession(QString::fromLatin1(id), QStringLiteral("Meeting"));
    confirmWords();

    // Declared before the call because the progress callback cancels through it while the
    // migration is running.
    TaskHandle handle;
    EXPECT_THROW(awaitTask(service.migrate(
                     [&](double f) {
                         // The opening report of 0.0 is let pass. The first value above it comes
                         // when one of the three sessions is done, and the cancellation takes
                         // effect before the next is begun.
                         if (f > 0)
                             handle.cancel();
                     },
                     handle.token())),
                 CancellationError);
    EXPECT_EQ(sessions->sessions.size(), 1);
    EXPECT_FALSE(QFile::exists(legacyPath(QStringLiteral("20240301-090000.json"))));
    EXPECT_TRUE(QFile::exists(legacyPath(QStringLiteral("20240302-090000.json"))));

    // What was moved stays moved, so the second run has two sessions left, and the store ends with
    // three.
    const MigrationReport report = awaitTask(service.migrate({}));
    EXPECT_EQ(report.verifiedItems, (QStringList{QStringLiteral("20240302-090000"), QStringLiteral("20240303-090000")}));
    EXPECT_EQ(sessions->sessions.size(), 3);
}

TEST_F(EnvelopeMigrationServiceTest, FailedRestoresLeaveTheKeyringUntouched)
{
    // The envelope is there and the keyring is empty, as on a new computer: the envelope decides
    // which words are right.
    LibraryKeyEnvelope::write(dataDir.path(), kKey);
    const QStringList good = RecoveryKey::wordsForKey(kKey);
    QStringList unknown = good;
    unknown[4] = QStringLiteral("bitcoin");
    QStringList swapped = good;
    // Swapping two words leaves 24 known words, so nothing but the checksum can tell that they are
    // wrong.
    swapped.swapItemsAt(0, 1);

    struct Case
    {
        const char *name;
        QStringList words;
        std::optional<RecoveryKeyError::Case> recoveryCase;
    };
    // The last row holds well-formed words of a wrong key. It has no RecoveryKeyError case, and
    // the empty value sends it to the branch that expects the envelope's mismatch.
    const Case cases[] = {
        {"23 words", good.mid(1), RecoveryKeyError::Case::wrongWordCount},
        {"25 words", good + QStringList{good[0]}, RecoveryKeyError::Case::wrongWordCount},
        {"unknown word", unknown, RecoveryKeyError::Case::unknownWord},
        {"checksum", swapped, RecoveryKeyError::Case::checksumMismatch},
        {"another library's key", RecoveryKey::wordsForKey(kOtherKey), std::nullopt},
    };
    for (const Case &c : cases) {
        if (c.recoveryCase) {
            const auto error = errorOf<RecoveryKeyError>(service.restoreMasterKey(c.words));
            ASSERT_TRUE(error) << c.name;
            EXPECT_EQ(error->errorCase(), *c.recoveryCase) << c.name;
        } else {
            const auto error = errorOf<KeyEnvelopeError>(service.restoreMasterKey(c.words));
            ASSERT_TRUE(error) << c.name;
            EXPECT_EQ(error->errorCase(), KeyEnvelopeError::Case::keyMismatch) << c.name;
        }
        EXPECT_FALSE(keys.keyringContent()) << c.name;
    }
    // The words are right here, so the error can come from the lock alone.
    keys.locked = true;
    EXPECT_TRUE(errorOf<LockedKeychainError>(service.restoreMasterKey(good)));
    keys.locked = false;
    EXPECT_EQ(keys.writes, 0);
    EXPECT_FALSE(service.hasMasterKey());

    // The same words work once the keyring is open; the failed attempts left nothing behind that
    // stands in the way.
    awaitTask(service.restoreMasterKey(good));
    EXPECT_EQ(keys.keyringContent(), kKey);
    EXPECT_TRUE(service.hasMasterKey());
}

TEST_F(EnvelopeMigrationServiceTest, RestoreWithoutLibraryDataNeverReplacesAKey)
{
    keys.setKeyringContent(kKey);
    // Without an envelope nothing shows which of the two keys is right, so the one already stored
    // is kept and the restore is refused.
    EXPECT_TRUE(errorOf<MasterRestoreError>(service.restoreMasterKey(RecoveryKey::wordsForKey(kOtherKey))));
    EXPECT_EQ(keys.keyringContent(), kKey);

    // Restoring the key that is already there succeeds without writing it again.
    awaitTask(service.restoreMasterKey(RecoveryKey::wordsForKey(kKey)));
    EXPECT_EQ(keys.writes, 0);

    keys.setKeyringContent(std::nullopt);
    awaitTask(service.restoreMasterKey(RecoveryKey::wordsForKey(kOtherKey)));
    EXPECT_EQ(keys.keyringContent(), kOtherKey);
}

TEST_F(EnvelopeMigrationServiceTest, RestoreReplacesAKeyThatTheLibraryDisproves)
{
    LibraryKeyEnvelope::write(dataDir.path(), kKey);
    // The envelope makes the difference from the test before: it shows that the stored key is
    // wrong, so replacing it loses no access to this library.
    keys.setKeyringContent(kOtherKey);
    EXPECT_TRUE(errorOf<KeyEnvelopeError>(service.requireMasterKeyPossession()));
    awaitTask(service.restoreMasterKey(RecoveryKey::wordsForKey(kKey)));
    EXPECT_EQ(keys.keyringContent(), kKey);
    EXPECT_NO_THROW(awaitTask(service.requireMasterKeyPossession()));
}

TEST_F(EnvelopeMigrationServiceTest, PossessionCheckFailsByKind)
{
    // The states are taken in turn: no key, a key without an envelope, a key that opens the
    // envelope, and a locked keyring. The first two give the same error.
    EXPECT_TRUE(errorOf<MasterKeyMissingError>(service.requireMasterKeyPossession()));
    keys.setKeyringContent(kKey);
    // A key without a library to open is not yet possession of the library.
    EXPECT_TRUE(errorOf<MasterKeyMissingError>(service.requireMasterKeyPossession()));
    LibraryKeyEnvelope::write(dataDir.path(), kKey);
    EXPECT_NO_THROW(awaitTask(service.requireMasterKeyPossession()));
    // The check has just passed with this key, and the lock is noticed all the same.
    keys.locked = true;
    EXPECT_TRUE(errorOf<LockedKeychainError>(service.requireMasterKeyPossession()));
}

TEST_F(EnvelopeMigrationServiceTest, HasMasterKeyNoticesAKeyThatArrivedElsewhere)
{
    EXPECT_FALSE(service.hasMasterKey());
    keys.setKeyringContent(kKey);
    // The first question asks the keyring again in the background; a later one has the answer.
    EXPECT_FALSE(service.hasMasterKey());
    // No event loop runs between the two questions, so this relies on the in-memory keyring
    // answering at once.
    EXPECT_TRUE(service.hasMasterKey());
}

TEST_F(EnvelopeMigrationServiceTest, HasMasterKeyIgnoresAKeyThatDoesNotOpenTheLibrary)
{
    LibraryKeyEnvelope::write(dataDir.path(), kKey);
    keys.setKeyringContent(kOtherKey);
    // Reading first makes the store know the wrong key, so that hasMasterKey has a key to reject
    // and not merely none to find.
    awaitTask(keys.readMasterKey());
    EXPECT_FALSE(service.hasMasterKey());
    EXPECT_FALSE(service.hasMasterKey());

    // The right key replaces it in the keyring: noticed, as any arriving key.
    keys.setKeyringContent(kKey);
    EXPECT_FALSE(service.hasMasterKey());
    EXPECT_TRUE(service.hasMasterKey());
}

namespace {

// A keyring that takes its time, counting how many calls overlap.
class SlowMasterKeyStore : public InMemoryMasterKeyStore
{
public:
    QCoro::Task<QByteArray> readMasterKey() override
    {
        // Counted before the pause: a second call that enters during the 30 milliseconds raises
        // the number to 2, and maxInFlight keeps that peak after both have left.
        const int now = ++inFlight;
        maxInFlight = std::max(maxInFlight.load(), now);
        QTimer timer;
        timer.start(30);
        co_await timer;
        --inFlight;
        co_return co_await InMemoryMasterKeyStore::readMasterKey();
    }
    std::atomic<int> inFlight = 0;
    std::atomic<int> maxInFlight = 0;
};

} // namespace

TEST(EnvelopeMigrationServiceSerialTest, CallsRunOneAtATimeInOrder)
{
    QTemporaryDir dataDir;
    SlowMasterKeyStore keys;
    EnvelopeMigrationService service(&keys, dataDir.path());
    QStringList order;
    // The arguments are taken by value because the coroutine goes on after the call has returned,
    // when references to temporaries would dangle. The captures live in the lambda object, so
    // `restore` must also outlast its tasks.
    auto restore = [&](QByteArray key, QString name) -> QCoro::Task<> {
        try {
            co_await service.restoreMasterKey(RecoveryKey::wordsForKey(key));
            order.append(name + QString::fromLatin1(" restored"));
        } catch (const MasterRestoreError &) {
            order.append(name + QString::fromLatin1(" refused"));
        }
    };
    // A QCoro task runs at once up to its first suspension, so all three calls are under way
    // before the first is awaited.
    auto first = restore(kKey, QStringLiteral("first"));
    auto second = restore(kOtherKey, QStringLiteral("second"));
    auto fetchWords = [&]() -> QCoro::Task<> {
        const QList<int> positions{0, 1, 2};
        const QStringList w = co_await service.recoveryWords(positions);
        // Seeing the words of kKey shows that this call waited for the first restore; had it run
        // ahead of it, the keyring would have been empty and the words those of a new key.
        order.append(QString::fromLatin1(w == RecoveryKey::wordsForKey(kKey) ? "words of first" : "other words"));
    };
    auto words = fetchWords();
    awaitTask(std::move(first));
    awaitTask(std::move(second));
    awaitTask(std::move(words));
    EXPECT_EQ(keys.maxInFlight, 1);
    // There is no envelope in this folder, so the second key is refused because the first is
    // already stored. If the two overlapped, both could find the keyring empty.
    EXPECT_EQ(order, (QStringList{QStringLiteral("first restored"), QStringLiteral("second refused"), QStringLiteral("words of first")}));
    EXPECT_EQ(keys.keyringContent(), kKey);
}

// The real keyring: the library is set up on one "computer", then its key is restored on
// another from the words alone, and opens the same library.
TEST(EnvelopeMigrationServiceKeyringTest, RestoreOnAnEmptyKeyringGivesTheSameKeys)
{
    QTemporaryDir dataDir;
    const QString suffix = QUuid::createUuid().toString(QUuid::WithoutBraces);
    MasterKeyStore firstKeyring(QStringLiteral("com.orvella.app.qa.test.first.") + suffix);
    MasterKeyStore secondKeyring(QStringLiteral("com.orvella.app.qa.test.second.") + suffix);

    QStringList words;
    QByteArray indexKey;
    {
        // The block ends the first service before the second starts. The data folder, the words
        // and, for comparison, one derived key are what is carried over.
        EnvelopeMigrationService first(&firstKeyring, dataDir.path());
        EXPECT_EQ(awaitTask(first.bootstrapDecision(false)), Decision::encryptionSetupRequired);
        words = awaitTask(first.recoveryWords({1, 2, 3}));
        ASSERT_TRUE(awaitTask(first.verifyRecoveryWords({words[1], words[2], words[3]})));
        awaitTask(first.migrate({}));
        EXPECT_TRUE(first.hasMasterKey());
        indexKey = BiometricSecurityManager(&firstKeyring).deriveKey("library-index");
    }

    EnvelopeMigrationService second(&secondKeyring, dataDir.path());
    BiometricSecurityManager security(&secondKeyring);
    EXPECT_FALSE(awaitTask(security.hasLibraryKeys()));
    // The folder brings the envelope along but this keyring has no key, hence waiting and not
    // setup.
    EXPECT_EQ(awaitTask(second.bootstrapDecision(false)), Decision::masterKeyWaitRequired);

    QStringList wrong = RecoveryKey::wordsForKey(kOtherKey);
    // These words are well formed, so it is the envelope that refuses them, and the read that
    // follows shows that nothing was stored.
    EXPECT_TRUE(errorOf<KeyEnvelopeError>(second.restoreMasterKey(wrong)));
    EXPECT_THROW(awaitTask(secondKeyring.readMasterKey()), MasterKeyMissingError);

    awaitTask(second.restoreMasterKey(words));
    EXPECT_TRUE(second.hasMasterKey());
    EXPECT_TRUE(awaitTask(security.hasLibraryKeys()));
    EXPECT_EQ(awaitTask(second.bootstrapDecision(true)), Decision::libraryReady);
    EXPECT_NO_THROW(awaitTask(second.requireMasterKeyPossession()));

    // A new store on the same service has read nothing yet, so its key has to come from the
    // keyring itself. An equal index key then shows that the whole master key was restored.
    MasterKeyStore fresh(secondKeyring.service());
    EXPECT_EQ(BiometricSecurityManager(&fresh).deriveKey("library-index"), indexKey);

    awaitTask(firstKeyring.deleteMasterKey());
    awaitTask(secondKeyring.deleteMasterKey());
}

// hasMasterKey() answers from any thread while the main thread restores the key into the real
// keyring; once the restore has returned, every thread sees the key.
TEST(EnvelopeMigrationServiceKeyringTest, HasMasterKeyFromManyThreadsDuringARestore)
{
    QTemporaryDir dataDir;
    MasterKeyStore keyring(QStringLiteral("com.orvella.app.qa.test.threads.") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    EnvelopeMigrationService service(&keyring, dataDir.path());

    std::atomic<bool> stop = false;
    std::atomic<int> answers = 0;
    std::vector<std::thread> during;
    for (int t = 0; t < 6; ++t) {
        // These threads ask before, during and after the restore, so either answer may be right
        // and they are merely counted.
        during.emplace_back([&] {
            while (!stop) {
                service.hasMasterKey();
                ++answers;
            }
        });
    }
    awaitTask(service.restoreMasterKey(RecoveryKey::wordsForKey(kKey)));
    std::atomic<int> trueAnswers = 0;
    std::vector<std::thread> after;
    for (int t = 0; t < 6; ++t) {
        // Started after the restore has returned, so here every answer must be true: 6 threads
        // with 500 questions each make 3000. The first group is still asking meanwhile.
        after.emplace_back([&] {
            for (int i = 0; i < 500; ++i)
                trueAnswers += service.hasMasterKey() ? 1 : 0;
        });
    }
    for (auto &thread : after)
        thread.join();
    // Set before the joins below, since those threads loop until they see it.
    stop = true;
    for (auto &thread : during)
        thread.join();
    // Refreshes the threads asked for are still queued; let them finish before the store goes.
    QCoreApplication::processEvents();
    awaitTask(keyring.deleteMasterKey());
    // Shows that the first group really did ask, and that the restore was not tested alone.
    EXPECT_GT(answers, 0);
    EXPECT_EQ(trueAnswers, 6 * 500);
}

namespace {

// Opens the encrypted stores of a data folder and builds a session service on them, with one
// security manager supplying both the session keys and the derived keys. Each call opens the
// library anew, which the test uses to read back without the first service.
std::shared_ptr<SessionServiceProtocol> openLibraryStore(const QString &dataDirectory,
                                                        const std::shared_ptr<BiometricSecurityManager> &security)
{
    const EncryptedLibraryStores stores = LibraryStartup::openBlocking(dataDirectory, *security, nullptr);
    SessionServiceConfiguration configuration;
    configuration.sessionKeyProvider = security;
    configuration.keyDerivationProvider = security;
    configuration.sessionIndex = stores.sessionIndex;
    return SessionServiceFactory::make(configuration);
}

} // namespace

// The whole road through the real library: the older plain session ends up in the encrypted
// store under the new master key, reads back from a freshly opened library, and no byte of its
// text is left in the clear anywhere in the data folder.
TEST(EnvelopeMigrationServiceLibraryTest, OlderSessionsEndUpEncryptedInTheLibrary)
{
    QTemporaryDir dataDir;
    const QString data = dataDir.path();
    InMemoryMasterKeyStore keys;
    auto security = std::make_shared<BiometricSecurityManager>(&keys);
    // Given as a callback because no master key exists yet at this point, so the library cannot be
    // opened until the migration has stored one. Both values are captured by copy, which keeps the
    // security manager alive.
    EnvelopeMigrationService service(&keys, data, [data, security] { return openLibraryStore(data, security); });

    QDir().mkpath(data + QStringLiteral("/transcripts"));
    QFile legacy(data + QStringLiteral("/transcripts/20240305-093000.json"));
    ASSERT_TRUE(legacy.open(QIODevice::WriteOnly));
    legacy.write(QJsonDocument(legacyDocument(QStringLiteral("Quarterly planning"), 5)).toJson());
    // Closing writes out what QFile still buffers, so the service finds the whole document.
    legacy.close();

    ASSERT_EQ(awaitTask(service.bootstrapDecision(awaitTask(security->hasLibraryKeys()))), Decision::encryptionMigrationRequired);
    const QStringList words = awaitTask(service.recoveryWords({4, 8, 15}));
    ASSERT_TRUE(awaitTask(service.verifyRecoveryWords({words[4], words[8], words[15]})));
    const MigrationReport report = awaitTask(service.migrate({}));
    EXPECT_EQ(report.verifiedItems, QStringList{QStringLiteral("20240305-093000")});
    EXPECT_EQ(awaitTask(service.bootstrapDecision(awaitTask(security->hasLibraryKeys()))), Decision::libraryReady);

    // A second opening, so the session has to come from the files and not from the memory of the
    // store that wrote it.
    const std::shared_ptr<SessionServiceProtocol> reopened = openLibraryStore(data, security);
    const std::optional<LibrarySession> session = awaitTask(reopened->loadSession(QStringLiteral("20240305-093000")));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->title, QStringLiteral("Quarterly planning"));
    const QList<TranscriptEntry> entries = awaitTask(reopened->loadTranscriptEntries(QStringLiteral("20240305-093000")));
    ASSERT_EQ(entries.size(), 5);
    EXPECT_EQ(entries[3].text, QStringLiteral("Line 3 of Quarterly planning"));

    // Hidden files are left out unless asked for, and subfolders are not entered, so both flags
    // are needed to reach every file.
    QDirIterator files(data, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    int fileCount = 0;
    while (files.hasNext()) {
        QFile file(files.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        // Looks for the title and for a piece of an entry in the raw bytes; either would mean that
        // plain text was left behind.
        EXPECT_FALSE(content.contains("Quarterly planning")) << file.fileName().toStdString();
        EXPECT_FALSE(content.contains("Line 3 of")) << file.fileName().toStdString();
        ++fileCount;
    }
    // Guards against a search that passes because there was hardly anything to search.
    EXPECT_GT(fileCount, 1);
}
