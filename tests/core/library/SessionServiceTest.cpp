/*
 * Exercises the session library end to end: sessions, transcripts, folders, speakers, retained
 * audio and timeline edits are written through the service and read back, then compared with what
 * went in. The tests build on a shared fixture that supplies the service, the speaker memory, the
 * key source and the underlying stores, and run each asynchronous call through awaitTask.
 * Durability is checked by closing and reopening the library between the write and the read.
 * Failures are provoked by damaging files on disk, locking the keyring or editing the index
 * directly, and the tests then look for a particular error type. Several tests start tasks without
 * awaiting them at once, so the order of start and await matters there.
 */
#include "LibraryTestFixture.h"

#include "core/library/EnvelopeCrypto.h"
#include "core/library/LibraryErrors.h"
#include "core/library/SessionIndex.h"
#include "support/ScopedTimeZone.h"

#include <QFileInfo>
#include <QSignalSpy>

using namespace orvella;
using namespace orvella::core;
using orvella::test::LibraryFixture;
using orvella::test::awaitTask;

namespace {

// Left without the last two arguments, this describes a voice matched to nobody. Source and
// segments keep their defaults, so a test that depends on them has to set them on the result.
SpeakerSessionData detectedSpeaker(QString id, QList<float> embedding, double seconds,
                                   std::optional<QUuid> knownSpeakerId = std::nullopt,
                                   std::optional<double> matchScore = std::nullopt)
{
    SpeakerSessionData data;
    data.speakerId = std::move(id);
    data.embedding = std::move(embedding);
    data.totalSpeechDuration = seconds;
    data.knownSpeakerId = knownSpeakerId;
    data.matchScore = matchScore;
    return data;
}

// Session identifiers are formed from the local start time, so the arguments can be read off the
// expected identifier: at(7, 10, 0, 59) becomes 20260107-100059.
QDateTime at(int day, int hour, int minute, int second = 0)
{
    return QDateTime(QDate(2026, 1, day), QTime(hour, minute, second), Qt::LocalTime);
}

// Gives 32-bit float samples climbing from 0 to 0.999 and starting over every 1000 samples. The
// content varies with position, so a comparison notices missing or shifted samples that constant
// silence would hide. The array holds four bytes per sample: pcmRamp(320) is 1280 bytes.
QByteArray pcmRamp(int samples)
{
    // Skipping the initial fill is fine only because the loop below writes every sample before the
    // array is read.
    QByteArray pcm(samples * int(sizeof(float)), Qt::Uninitialized);
    auto *data = reinterpret_cast<float *>(pcm.data());
    for (int i = 0; i < samples; ++i)
        data[i] = float(i % 1000) / 1000.0f;
    return pcm;
}

} // namespace

using SessionServiceTest = LibraryFixture;

// Writes one of each kind of record, closes and reopens the library, and compares what comes back
// with the values held from before. The folder, comment and speaker bundle are added by separate
// calls after the session is saved, so each has to reach the disk by its own path.
TEST_F(SessionServiceTest, ReopenedLibraryKeepsSessionsFoldersAndSpeakers)
{
    const LibrarySession saved = saveSession(at(5, 9, 30), QStringLiteral("Weekly sync"), QStringLiteral("ship it on friday"),
                                             {QStringLiteral("Alice")});
    const LibraryFolder folder = awaitTask(service->createFolder(QStringLiteral("Projects"), std::nullopt, LibraryFolderDomain::sessions));
    awaitTask(service->assignSessions({saved.id}, folder.id));
    awaitTask(service->setSessionComment(saved.id, QStringLiteral("follow up")));
    const StoredSpeaker speaker = awaitTask(
        memory->enrollSpeaker(QStringLiteral("Alice"), {0.25f, -0.5f, 1.0f}, QStringLiteral("spectral-v1"), 31.5));
    // The bundle refers to the enrolled speaker by identifier, so the speaker must be enrolled
    // first. Its one activity stretch names S1, the same label as the detected speaker, which ties
    // the two lists together.
    SessionSpeakerBundle bundle{saved.id,
                                {detectedSpeaker(QStringLiteral("S1"), {0.1f, 0.2f}, 12.0, speaker.id, 0.91)},
                                {{0.0, 4.5, SpeakerActivityKind::speaker, QStringLiteral("S1"), AudioSource::systemAudio}}};
    EXPECT_TRUE(awaitTask(service->persistDetectedSpeakerBundle(bundle)));

    closeLibrary();
    // The speaker memory object is still there after closing, but a call on it has to report the
    // closed library instead of answering from anything it kept.
    EXPECT_THROW(awaitTask(memory->listSpeakers()), LibraryNotOpenError);
    openLibrary();

    const auto loaded = awaitTask(service->loadSession(saved.id));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->title, QStringLiteral("Weekly sync"));
    EXPECT_EQ(loaded->startedAt, saved.startedAt);
    EXPECT_DOUBLE_EQ(loaded->duration, 42.5);
    // The speech was heard on the microphone: its local user is one of the session's speakers,
    // the first heard; the label given with the record, heard nowhere, follows.
    EXPECT_EQ(loaded->speakerLabels, (QStringList{QStringLiteral("name:Me"), QStringLiteral("Alice")}));
    EXPECT_EQ(loaded->comment, QStringLiteral("follow up"));
    EXPECT_EQ(loaded->folderId, folder.id);
    EXPECT_GT(loaded->transcriptSize, 0);
    // The transcript is loaded by a call of its own; the session record above only carries its
    // size.
    const auto entries = awaitTask(service->loadTranscriptEntries(saved.id));
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries.first(), entry(1, QStringLiteral("ship it on friday"), QStringLiteral("Alice")));
    EXPECT_EQ(awaitTask(service->listFolders()), QList<LibraryFolder>{folder});
    EXPECT_EQ(awaitTask(memory->listSpeakers()), QList<StoredSpeaker>{speaker});
    EXPECT_EQ(awaitTask(service->loadSpeakerBundle(saved.id)), bundle);
}

// Two sessions may ask for the same second, but the identifier doubles as folder name and must be
// unique. The service steps forward a second at a time until it finds a free one, and a start that
// was pushed on can in turn push the next.
TEST_F(SessionServiceTest, CollidingStartTimesGetTheNextFreeSecond)
{
    const QString first = awaitTask(service->createSession(at(7, 10, 0, 59)));
    const QString second = awaitTask(service->createSession(at(7, 10, 0, 59)));
    // This start is unique as requested, yet 10:01:00 was already handed to the second session,
    // which moved on from 10:00:59 across the minute. It therefore ends at 10:01:01.
    const QString third = awaitTask(service->createSession(at(7, 10, 1, 0)));
    EXPECT_EQ(first, QStringLiteral("20260107-100059"));
    EXPECT_EQ(second, QStringLiteral("20260107-100100"));
    EXPECT_EQ(third, QStringLiteral("20260107-100101"));
    const auto session = awaitTask(service->loadSession(second));
    ASSERT_TRUE(session);
    // A session counts as active from its creation, and its folder exists before any transcript or
    // audio has been saved.
    EXPECT_TRUE(session->isActive);
    EXPECT_TRUE(QFileInfo(sessionFolder(second)).isDir());
}

// Plants a distinctive word in each kind of stored text, from title to audit entry, then searches
// the raw bytes of the files for it. A new kind of stored text should get its own word here, or
// this test says nothing about it.
TEST_F(SessionServiceTest, NothingUnderTheDataRootIsReadableInTheClear)
{
    // The words are invented and long so that a hit cannot be ordinary file structure or chance.
    const QStringList secrets{QStringLiteral("Zephyrquokka"), QStringLiteral("marmaladexylophone"),
                              QStringLiteral("Bartholomew Quixote"), QStringLiteral("Secretfolderish"),
                              QStringLiteral("confidentialremark"), QStringLiteral("Voiceprintname")};
    const LibrarySession session = saveSession(at(8, 14, 0), secrets[0], QStringLiteral("we discussed marmaladexylophone"),
                                               {secrets[2]});
    awaitTask(service->createFolder(secrets[3], std::nullopt, LibraryFolderDomain::sessions));
    awaitTask(service->setSessionComment(session.id, secrets[4]));
    awaitTask(memory->enrollSpeaker(secrets[5], {1.0f}, QStringLiteral("spectral-v1"), 10));
    awaitTask(service->persistDetectedSpeakerBundle(
        {session.id, {detectedSpeaker(secrets[2], {0.5f}, 3.0)}, {}}));
    // The phrase is repeated so the audio file holds many copies of it, at many offsets, should it
    // be written as it is.
    awaitTask(service->writeRetainedAudio(session.id, secrets[1].toUtf8().repeated(100)));
    awaitTask(stores.auditStore->append({QDateTime::currentDateTimeUtc(), QStringLiteral("client"), secrets[2],
                                              QStringLiteral("read_transcript"), session.id, QStringLiteral("allowed"), secrets[4]}));
    // The library is closed before the files are read, so the snapshot shows what stays on disk
    // once nothing is open.
    closeLibrary();

    const auto files = snapshotFiles();
    // Without a minimum number of files the loops below would pass on an empty folder.
    ASSERT_GE(files.size(), 5);
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        for (const QString &secret : secrets) {
            // A search index may fold case, so lower and upper case copies of a word count as
            // leaks just like the original spelling.
            for (const QString &form : {secret, secret.toLower(), secret.toUpper()}) {
                EXPECT_FALSE(it.value().contains(form.toUtf8())) << it.key().toStdString() << " holds " << form.toStdString();
                // QString holds UTF-16, and text written straight from memory would not match the
                // UTF-8 search above. The size counts 16-bit units, hence the factor of two for
                // bytes.
                const QByteArray utf16(reinterpret_cast<const char *>(form.utf16()), form.size() * 2);
                EXPECT_FALSE(it.value().contains(utf16)) << it.key().toStdString();
            }
        }
    }
}

// Deletes a batch in which one identifier is real, one is well formed but unknown, and one is no
// identifier at all. A bad identifier must not stop the others, and the traces of the deleted
// session are then looked for in the index, on disk and in search.
TEST_F(SessionServiceTest, DeletionShredsTheKeyThenTheFilesAndAnnouncesIt)
{
    const LibrarySession doomed = saveSession(at(9, 8, 0), QStringLiteral("doomed"));
    const LibrarySession kept = saveSession(at(9, 9, 0), QStringLiteral("kept"));
    awaitTask(service->writeRetainedAudio(doomed.id, pcmRamp(100)));
    // Shows that the key was there beforehand; otherwise its absence after the deletion would
    // prove nothing.
    ASSERT_TRUE(stores.sessionIndex->wrappedKey(doomed.id).has_value());
    QStringList announced;
    // The observer is registered before the deletion starts, since an announcement made earlier
    // than the registration would be missed.
    notifications.addObserver(NotificationNames::sessionsDeleted(), nullptr, [&](const Notification &n) {
        announced += n.userInfo.value(QStringLiteral("sessionIds")).toStringList();
    });

    const auto results = awaitTask(service->deleteSessions(
        {doomed.id, QStringLiteral("20200101-000000"), QStringLiteral("../sessions")}));
    ASSERT_EQ(results.size(), 3);
    // Results are looked up by identifier, so the test does not depend on the order in which they
    // are returned. A null error means that the session was deleted.
    QHash<QString, std::shared_ptr<const SessionServiceError>> byId;
    for (const auto &result : results)
        byId.insert(result.sessionId, result.error);
    EXPECT_EQ(byId.value(doomed.id), nullptr);
    EXPECT_TRUE(std::dynamic_pointer_cast<const SessionNotFoundError>(byId.value(QStringLiteral("20200101-000000"))));
    EXPECT_TRUE(std::dynamic_pointer_cast<const InvalidSessionIdentifierError>(byId.value(QStringLiteral("../sessions"))));

    // Only what was really deleted is announced. Listeners would otherwise drop entries for
    // identifiers that were merely asked about.
    EXPECT_EQ(announced, QStringList{doomed.id});
    EXPECT_FALSE(stores.sessionIndex->wrappedKey(doomed.id).has_value());
    EXPECT_FALSE(QFileInfo::exists(sessionFolder(doomed.id)));
    EXPECT_FALSE(awaitTask(service->loadSession(doomed.id)).has_value());
    // Taken as a path below the sessions folder, ../sessions would lead back to that folder
    // itself. It must still stand, along with the session that was kept.
    EXPECT_TRUE(QFileInfo::exists(QDir(dir.path()).filePath(QStringLiteral("sessions"))));
    EXPECT_TRUE(awaitTask(service->loadSession(kept.id)).has_value());
    EXPECT_EQ(awaitTask(service->sessionPage(SessionQuery{}, std::nullopt)).totalCount, 1);
    // Searching for the old title checks that the text kept for search went too, which the count
    // of remaining sessions alone would not show.
    EXPECT_TRUE(awaitTask(service->sessionPage(SessionQuery::make(QStringLiteral("doomed"), {}, {}, 10, 0), std::nullopt))
                    .sessions.isEmpty());
}

TEST_F(SessionServiceTest, ADeletionOutlivesItsServiceAndIsStillAnnounced)
{
    // A window that started a deletion may close (and take its service with it) before the
    // files are gone: the deletion still ends, and whoever listens still hears of it.
    const LibrarySession doomed = saveSession(at(9, 10, 0), QStringLiteral("doomed"));
    QStringList announced;
    notifications.addObserver(NotificationNames::sessionsDeleted(), nullptr, [&](const Notification &n) {
        announced += n.userInfo.value(QStringLiteral("sessionIds")).toStringList();
    });

    // The task is kept, not awaited, so that the service can be let go while the deletion is
    // outstanding. The task must therefore hold on to whatever it needs and must not reach back
    // into the service object.
    auto deletion = service->deleteSessions({doomed.id});
    service.reset();
    // A QCoro task can be moved but not copied, so a stored one is handed over with std::move.
    const auto results = awaitTask(std::move(deletion));

    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results.first().error, nullptr);
    EXPECT_EQ(announced, QStringList{doomed.id});
    EXPECT_FALSE(QFileInfo::exists(sessionFolder(doomed.id)));
}

// Races one discard against six reads, over and over, because the moment in which a file vanishes
// between being found and being opened is short. A read may return the whole bundle or nothing; an
// exception fails the test.
TEST_F(SessionServiceTest, AConfirmationDiscardedWhileItIsReadIsNoneNotAReadFailure)
{
    // The review of a session is answered (its confirmation discarded) while the window looks
    // whether one is pending: the look finds one or none, and never fails to read it.
    const LibrarySession session = saveSession(at(9, 11, 0), QStringLiteral("reviewed"));
    const SessionSpeakerBundle bundle{session.id, {detectedSpeaker(QStringLiteral("S1"), {0.1f, 0.2f}, 12.0)}, {}};
    int none = 0;
    // Each round writes the confirmation anew, as the previous round ended with it discarded.
    for (int round = 0; round < 300; ++round) {
        ASSERT_TRUE(awaitTask(service->persistSpeakerConfirmation(bundle)));
        // Left running on purpose: awaiting it here would let every read start after the file was
        // gone, and there would be no race to test.
        auto discarding = service->discardSpeakerConfirmation(session.id);
        std::vector<QCoro::Task<std::optional<SessionSpeakerBundle>>> looks;
        for (int look = 0; look < 6; ++look)
            looks.push_back(service->loadSpeakerConfirmation(session.id));
        for (auto &looking : looks) {
            std::optional<SessionSpeakerBundle> seen;
            // An exception here is the failure this test exists for, and the round number helps to
            // tell an early failure from a rare one.
            ASSERT_NO_THROW(seen = awaitTask(std::move(looking))) << "round " << round;
            if (seen)
                EXPECT_EQ(*seen, bundle);
            else
                ++none;
        }
        // The discard has to end before the next round writes. Otherwise a late one could remove
        // the new confirmation, and the rounds would no longer be independent.
        awaitTask(std::move(discarding));
    }
    EXPECT_FALSE(awaitTask(service->loadSpeakerConfirmation(session.id)));
    // At least one read must have come after the discard took effect; with none, the rounds would
    // only have covered reads of a confirmation still in place.
    EXPECT_GT(none, 0);
}

// Damages two of three transcripts in different ways and checks that each gives its own kind of
// error, a cut file being told apart from an altered one, while the third session still reads
// normally.
TEST_F(SessionServiceTest, DamagedContentFilesFailOnlyTheirOwnSession)
{
    const LibrarySession truncated = saveSession(at(10, 8, 0), QStringLiteral("truncated"));
    const LibrarySession flipped = saveSession(at(10, 9, 0), QStringLiteral("flipped"));
    const LibrarySession healthy = saveSession(at(10, 10, 0), QStringLiteral("healthy"), QStringLiteral("all good"));
    truncateFile(sessionFile(truncated.id, SessionService::transcriptFileName()), 7);
    const QString flippedPath = sessionFile(flipped.id, SessionService::transcriptFileName());
    // The offset is counted from the end of the file, so the file keeps its length and the damage
    // cannot be mistaken for truncation.
    flipByte(flippedPath, QFileInfo(flippedPath).size() - 20);

    EXPECT_THROW(awaitTask(service->loadTranscriptEntries(truncated.id)), SessionContentTruncatedError);
    EXPECT_THROW(awaitTask(service->loadTranscriptEntries(flipped.id)), SessionContentCorruptedError);
    EXPECT_EQ(awaitTask(service->loadTranscriptEntries(healthy.id)).value(0).text, QStringLiteral("all good"));
    // The records stay listable: the user can still see and delete the damaged sessions.
    EXPECT_EQ(awaitTask(service->sessionPage(SessionQuery{}, std::nullopt)).sessions.size(), 3);

    // A transcript moved into another session's folder does not open there.
    QFile::remove(flippedPath);
    // QFile::copy does not replace an existing file, which is why the old one is removed first.
    // The copied transcript is intact and opens in its own session, so the error shows that
    // content is bound to the session it was written for.
    QFile::copy(sessionFile(healthy.id, SessionService::transcriptFileName()), flippedPath);
    EXPECT_THROW(awaitTask(service->loadTranscriptEntries(flipped.id)), SessionContentCorruptedError);
}

// Covers three states of a session's audio: written in full, cut off while recording, and never
// recorded. Reading tells them apart by a truncation flag for the second and an error for the
// third.
TEST_F(SessionServiceTest, RetainedAudioStreamsAndSurvivesAnInterruptedRecording)
{
    const LibrarySession finished = saveSession(at(11, 8, 0), QStringLiteral("finished"));
    const LibrarySession interrupted = saveSession(at(11, 9, 0), QStringLiteral("interrupted"));
    const LibrarySession silent = saveSession(at(11, 10, 0), QStringLiteral("silent"));
    // 48007 samples make 192028 bytes. The extra seven samples leave an uneven end, so the final
    // piece has to be handled as well as the full ones.
    const QByteArray pcm = pcmRamp(16000 * 3 + 7); // three seconds and a bit: several chunks

    awaitTask(service->writeRetainedAudio(finished.id, pcm));
    auto audio = awaitTask(service->readRetainedAudio(finished.id, CancellationToken::none()));
    EXPECT_EQ(audio.pcm, pcm);
    EXPECT_FALSE(audio.isTruncated);
    // The recorded size is that of the plain samples, not of the file on disk.
    EXPECT_EQ(awaitTask(service->loadSession(finished.id))->audioSize, pcm.size());
    EXPECT_TRUE(awaitTask(service->hasRetainedAudio(finished.id)));

    {
        // The inner block ends the writer's life before the file is read. Leaving it without
        // finish() is what stands in for a process that stopped.
        auto writer = service->openRetainedAudioWriter(interrupted.id);
        // Exactly two full chunks, which can be sealed and written at once. The 400 bytes that
        // follow do not fill a third.
        writer->append(pcm.left(EnvelopeCrypto::streamChunkBytes * 2));
        writer->append(pcm.mid(EnvelopeCrypto::streamChunkBytes * 2, 400)); // still buffered when the process dies
        // No finish(): the recording was cut off.
    }
    audio = awaitTask(service->readRetainedAudio(interrupted.id, CancellationToken::none()));
    EXPECT_TRUE(audio.isTruncated);
    // What comes back ends at the last full chunk: the first two are whole, and the 400 buffered
    // bytes are gone. An interruption thus costs the unfinished chunk, not the recording.
    EXPECT_EQ(audio.pcm, pcm.left(EnvelopeCrypto::streamChunkBytes * 2));

    EXPECT_FALSE(awaitTask(service->hasRetainedAudio(silent.id)));
    EXPECT_THROW(awaitTask(service->readRetainedAudio(silent.id, CancellationToken::none())), RetainedAudioUnavailableError);

    // One changed byte in a finished recording is an error, unlike a missing end, which still
    // yields the audio before it.
    flipByte(sessionFile(finished.id, SessionService::audioFileName()), 5000);
    EXPECT_THROW(awaitTask(service->readRetainedAudio(finished.id, CancellationToken::none())), SessionContentCorruptedError);
    TaskHandle cancelled;
    // The token is cancelled before the read begins, and the read must notice it even though this
    // session's audio could be returned.
    cancelled.cancel();
    EXPECT_THROW(awaitTask(service->readRetainedAudio(interrupted.id, cancelled.token())), CancellationError);
}

// Walks two folders through nesting, renaming, moving and deleting while one session sits in the
// inner one. The folder tree must stay free of loops, and removing a folder must only unfile the
// sessions in it.
TEST_F(SessionServiceTest, FoldersNestRenameMoveAndDeleteWithoutLosingSessions)
{
    // Surrounding spaces are trimmed from the name. This is also why a name of spaces alone is
    // refused further down: nothing is left of it.
    const LibraryFolder work = awaitTask(service->createFolder(QStringLiteral("  Work  "), std::nullopt, LibraryFolderDomain::sessions));
    EXPECT_EQ(work.name, QStringLiteral("Work"));
    const LibraryFolder clients = awaitTask(service->createFolder(QStringLiteral("Clients"), work.id, LibraryFolderDomain::sessions));
    const LibrarySession session = saveSession(at(12, 8, 0), QStringLiteral("client call"));
    awaitTask(service->assignSessions({session.id}, clients.id));
    awaitTask(service->renameFolder(clients.id, QStringLiteral("Customers")));

    EXPECT_THROW(awaitTask(service->createFolder(QStringLiteral("   "), std::nullopt, LibraryFolderDomain::sessions)), InvalidFolderOperationError);
    // Clients lies inside Work, so this move would make each the ancestor of the other and detach
    // both from the top level. Moving a folder into itself is the shortest form of the same loop.
    EXPECT_THROW(awaitTask(service->moveFolder(work.id, clients.id)), InvalidFolderOperationError);
    EXPECT_THROW(awaitTask(service->moveFolder(work.id, work.id)), InvalidFolderOperationError);
    EXPECT_THROW(awaitTask(service->assignSessions({session.id}, QStringLiteral("no-such-folder"))), FolderNotFoundError);
    EXPECT_THROW(awaitTask(service->createFolder(QStringLiteral("x"), QStringLiteral("no-such-folder"), LibraryFolderDomain::sessions)), FolderNotFoundError);

    // The query uses the folder's identifier, which the rename did not change, so the session is
    // still found. It also shows that the refused assignment above left the session where it was.
    const auto inFolder = awaitTask(
        service->sessionPage(SessionQuery::make({}, SessionFolderScope::inFolder(clients.id), {}, 10, 0), std::nullopt));
    ASSERT_EQ(inFolder.sessions.size(), 1);

    // Taking Clients to the top level first removes the parent link that made the reverse nesting
    // a loop. Work can then go beneath it, a move that was refused before.
    awaitTask(service->moveFolder(clients.id, std::nullopt));
    awaitTask(service->moveFolder(work.id, clients.id));
    awaitTask(service->deleteFolder(clients.id)); // takes Work with it
    EXPECT_TRUE(awaitTask(service->listFolders()).isEmpty());
    const auto loaded = awaitTask(service->loadSession(session.id));
    ASSERT_TRUE(loaded);
    // The session was filed in the deleted folder. It keeps its record but loses the folder
    // reference, so the query for unfiled sessions finds it.
    EXPECT_FALSE(loaded->folderId.has_value());
    EXPECT_EQ(awaitTask(service->sessionPage(SessionQuery::make({}, SessionFolderScope::none(), {}, 10, 0), std::nullopt))
                  .sessions.size(),
              1);
}

// Passes malformed identifiers to calls that read, write, rename and save, and expects the same
// refusal from each. An identifier becomes part of a path, so its form has to be checked before
// anything else is done with it.
TEST_F(SessionServiceTest, OutsideIdentifiersAreRefusedBeforeAnyPathOrQuery)
{
    const auto before = snapshotFiles();
    // The second value begins with a well-formed identifier, so checking only the start would let
    // it through. The empty one matters because joined to a path it would name the sessions folder
    // itself.
    for (const QString &id : {QStringLiteral("../../etc/passwd"), QStringLiteral("20260101-000000' OR '1'='1"),
                              QStringLiteral("sessions"), QString()}) {
        EXPECT_THROW(awaitTask(service->loadSession(id)), InvalidSessionIdentifierError);
        EXPECT_THROW(awaitTask(service->loadTranscriptEntries(id)), InvalidSessionIdentifierError);
        EXPECT_THROW(awaitTask(service->readRetainedAudio(id, CancellationToken::none())), InvalidSessionIdentifierError);
        EXPECT_THROW(awaitTask(service->writeRetainedAudio(id, "x")), InvalidSessionIdentifierError);
        EXPECT_THROW(awaitTask(service->renameSession(id, QStringLiteral("t"))), InvalidSessionIdentifierError);
        EXPECT_THROW(awaitTask(service->persistDetectedSpeakerBundle({id, {}, {}})), InvalidSessionIdentifierError);
        // Here the identifier arrives inside the record instead of as an argument and must meet
        // the same check.
        LibrarySession session;
        session.id = id;
        EXPECT_THROW(awaitTask(service->saveSession(session, {})), InvalidSessionIdentifierError);
    }
    // Comparing all files shows that no refused call left a folder or a partial file behind.
    EXPECT_EQ(snapshotFiles(), before);
}

TEST_F(SessionServiceTest, StoreWithoutIndexReportsTheLibraryAsNotOpen)
{
    // A service may be built without an index, as when the library could not be opened. Its calls
    // must then fail with a clear error and not touch the null pointer.
    SessionService closed(nullptr, keys);
    EXPECT_THROW(awaitTask(closed.sessionPage(SessionQuery{}, std::nullopt)), SessionQueriesUnavailableError);
    // The identifier is well formed, so the error is about the closed library and not about the
    // identifier.
    EXPECT_THROW(awaitTask(closed.loadSession(QStringLiteral("20260101-000000"))), LibraryNotOpenError);
    EXPECT_THROW(awaitTask(closed.createSession(QDateTime::currentDateTime())), LibraryNotOpenError);
}

// A locked keyring has to surface as its own error, because it can be cured by unlocking. Reported
// as damage, it would suggest that the transcript was lost.
TEST_F(SessionServiceTest, LockedKeyringPassesThroughContentAccess)
{
    const LibrarySession session = saveSession(at(13, 8, 0), QStringLiteral("locked"));
    keys->locked = true;
    EXPECT_THROW(awaitTask(service->loadTranscriptEntries(session.id)), LockedKeychainError);
    // The record itself lives in the open index and stays readable.
    EXPECT_TRUE(awaitTask(service->loadSession(session.id)).has_value());
    // Unlocking is enough: the same service reads the transcript again without being reopened, so
    // the earlier failure must not have been remembered.
    keys->locked = false;
    EXPECT_EQ(awaitTask(service->loadTranscriptEntries(session.id)).size(), 1);
}

// Saving replaces title, duration and transcript but must leave alone what other calls have stored
// with the session. Writing the record as a plain overwrite would wipe folder, comment and audio
// size.
TEST_F(SessionServiceTest, SavingTheRecordAgainKeepsFolderCommentAndAudio)
{
    const LibrarySession session = saveSession(at(14, 8, 0), QStringLiteral("draft"));
    const LibraryFolder folder = awaitTask(service->createFolder(QStringLiteral("Kept"), std::nullopt, LibraryFolderDomain::sessions));
    awaitTask(service->assignSessions({session.id}, folder.id));
    awaitTask(service->setSessionComment(session.id, QStringLiteral("remember this")));
    awaitTask(service->writeRetainedAudio(session.id, pcmRamp(320)));

    // The recorder saves its final record, which knows nothing of these.
    LibrarySession fromRecorder;
    fromRecorder.id = session.id;
    fromRecorder.title = QStringLiteral("final");
    fromRecorder.startedAt = session.startedAt;
    fromRecorder.duration = 61;
    // The record passed in has no folder, comment or audio size. Those gaps mean that the caller
    // does not know, not that the values should be cleared.
    awaitTask(service->saveSession(fromRecorder, {entry(1, QStringLiteral("done")), entry(2, QStringLiteral("really"))}));

    const auto loaded = awaitTask(service->loadSession(session.id));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->title, QStringLiteral("final"));
    EXPECT_DOUBLE_EQ(loaded->duration, 61);
    EXPECT_FALSE(loaded->isActive);
    EXPECT_EQ(loaded->folderId, folder.id);
    EXPECT_EQ(loaded->comment, QStringLiteral("remember this"));
    // 320 samples of four bytes: the 1280 bytes written before the second save are still on
    // record.
    EXPECT_EQ(loaded->audioSize, 320 * qint64(sizeof(float)));
    EXPECT_TRUE(loaded->hasAudio());
    // The transcript, by contrast, is replaced by the two entries given here, not added to.
    EXPECT_EQ(awaitTask(service->loadTranscriptEntries(session.id)).size(), 2);
}

// Simulates a deletion that stopped halfway by removing the session from the index directly, past
// the service that would also remove its folder. Opening the library must then clear away folders
// whose session the index no longer knows.
TEST_F(SessionServiceTest, DeletionInterruptedAfterTheKeyIsFinishedAtTheNextOpen)
{
    const LibrarySession interrupted = saveSession(at(15, 8, 0), QStringLiteral("half deleted"));
    const LibrarySession kept = saveSession(at(15, 9, 0), QStringLiteral("kept"));
    // The key and record went, the process stopped before the folder did.
    stores.sessionIndex->deleteSessions({interrupted.id});
    // A folder whose name is not a session identifier is also unknown to the index, so the
    // clean-up has to look at the form of the name before it removes anything.
    const QString stray = QDir(dir.path()).filePath(QStringLiteral("sessions/not-a-session"));
    QDir().mkpath(stray);
    // Confirms that the folder was left behind; if the index call had removed it, the reopening
    // below would have nothing to do.
    ASSERT_TRUE(QFileInfo::exists(sessionFolder(interrupted.id)));
    closeLibrary();
    openLibrary();
    EXPECT_FALSE(QFileInfo::exists(sessionFolder(interrupted.id)));
    EXPECT_TRUE(QFileInfo::exists(sessionFile(kept.id, SessionService::transcriptFileName())));
    EXPECT_TRUE(QFileInfo::exists(stray)); // nothing but session folders is touched
}

TEST_F(SessionServiceTest, ConcurrentStartsInOneSecondGetDistinctIdentifiers)
{
    // A second service over the same index and keys. Uniqueness therefore has to come from what
    // the two share; a counter or lock inside one service would not be enough.
    auto other = std::make_shared<SessionService>(stores.sessionIndex, keys);
    const QDateTime start = at(16, 12, 0);
    std::vector<QCoro::Task<QString>> starts;
    // Even turns go to the fixture's service and odd ones to the second. The tasks are collected
    // before any is awaited, so the starts can overlap.
    for (int i = 0; i < 8; ++i)
        starts.push_back((i % 2 ? other : service)->createSession(start)); // all run at once on the pool
    QSet<QString> ids;
    for (auto &task : starts)
        ids.insert(awaitTask(std::move(task)));
    EXPECT_EQ(ids.size(), 8);
    EXPECT_TRUE(ids.contains(QStringLiteral("20260116-120000")));
    // Eight starts at 12:00:00 fill the seconds 00 to 07 without a gap. Which task gets which
    // second is open, so the identifiers are compared as a set.
    EXPECT_TRUE(ids.contains(QStringLiteral("20260116-120007")));
}

// A confirmation is a question still open to the user, so it has to outlast a restart and go away
// only when discarded or when its session is deleted.
TEST_F(SessionServiceTest, PendingSpeakerConfirmationsSurviveARestartUntilDiscarded)
{
    const LibrarySession older = saveSession(at(17, 8, 0), QStringLiteral("older"));
    const LibrarySession newer = saveSession(at(17, 9, 0), QStringLiteral("newer"));
    const SessionSpeakerBundle pending{newer.id, {detectedSpeaker(QStringLiteral("S1"), {0.3f}, 8.0)}, {}};
    // The newer session is stored first, so the order expected after reopening, older before
    // newer, cannot be the order of writing. The older one gets a bundle without speakers, which
    // still counts as pending.
    EXPECT_TRUE(awaitTask(service->persistSpeakerConfirmation(pending)));
    EXPECT_TRUE(awaitTask(service->persistSpeakerConfirmation({older.id, {}, {}})));
    // The detected speakers and the pending confirmation are kept apart.
    EXPECT_FALSE(awaitTask(service->loadSpeakerBundle(newer.id)).has_value());

    closeLibrary();
    openLibrary();
    EXPECT_EQ(awaitTask(service->sessionIdsWithPendingSpeakerConfirmation()), (QStringList{older.id, newer.id}));
    EXPECT_EQ(awaitTask(service->loadSpeakerConfirmation(newer.id)), pending);

    awaitTask(service->discardSpeakerConfirmation(newer.id));
    EXPECT_EQ(awaitTask(service->sessionIdsWithPendingSpeakerConfirmation()), QStringList{older.id});
    EXPECT_FALSE(awaitTask(service->loadSpeakerConfirmation(newer.id)).has_value());
    // Deleting the session takes its confirmation along; a leftover would keep asking about a
    // session that no longer exists.
    awaitTask(service->deleteSessions({older.id}));
    EXPECT_TRUE(awaitTask(service->sessionIdsWithPendingSpeakerConfirmation()).isEmpty());
}

// The snapshot joins transcript, detected speakers and timeline edits for display. It is fetched
// once without edits and once with them, to show which times move to the shortened timeline and
// which stay as recorded.
TEST_F(SessionServiceTest, SpeakerPresentationSnapshotPlacesEntriesAndNamesMatchedSpeakers)
{
    const QString id = awaitTask(service->createSession(at(7, 14, 0)));
    LibrarySession session;
    session.id = id;
    session.startedAt = at(7, 14, 0);
    session.duration = 60;
    // Fixes the source to system audio and the length to two seconds, so the entries differ only
    // in what the test is about: number, phase, start, text and speaker.
    auto make = [&](int entryId, TranscriptEntryPhase phase, double start, const QString &text, std::optional<QString> speaker) {
        TranscriptEntry e = entry(entryId, text, std::move(speaker), AudioSource::systemAudio);
        e.phase = phase;
        e.start = start;
        e.duration = 2;
        return e;
    };
    // Number 1 appears twice, as a live draft and as its final text. The snapshot passes both on,
    // which is why four entries are expected below from three numbers.
    const QList<TranscriptEntry> stored{
        make(1, TranscriptEntryPhase::live, 2, QStringLiteral("hello thre"), QStringLiteral("S1")),
        make(1, TranscriptEntryPhase::final, 2, QStringLiteral("hello there"), QStringLiteral("S1")),
        make(2, TranscriptEntryPhase::final, 12, QStringLiteral("cut away"), QStringLiteral("S2")),
        make(3, TranscriptEntryPhase::final, 30, QStringLiteral("after the cut"), QStringLiteral("S2")),
    };
    awaitTask(service->saveSession(session, stored));
    const StoredSpeaker alice = awaitTask(memory->enrollSpeaker(QStringLiteral("Alice"), {0.5f}, QStringLiteral("spectral-v1"), 31));
    // S1 is matched to the enrolled speaker and S2 to nobody, so one label must be translated and
    // the other shown as it is. The last stretch has no speaker at all and must not be credited to
    // either.
    awaitTask(service->persistDetectedSpeakerBundle(
        {id,
         {{QStringLiteral("S1"), {}, 2, alice.id, 0.9}, {QStringLiteral("S2"), {}, 4, std::nullopt, std::nullopt}},
         {{1, 4, SpeakerActivityKind::speaker, QStringLiteral("S1"), AudioSource::systemAudio},
          {29, 33, SpeakerActivityKind::speaker, QStringLiteral("S2"), AudioSource::systemAudio},
          {40, 41, SpeakerActivityKind::unassigned, QString(), AudioSource::systemAudio}}}));

    // Without timeline edits the entries keep their times.
    SessionSpeakerPresentationSnapshot snapshot = awaitTask(service->fetchSpeakerPresentationSnapshot(id));
    EXPECT_TRUE(snapshot.exclusionRanges.isEmpty());
    ASSERT_EQ(snapshot.entries.size(), 4) << "every stored entry; the viewer de-duplicates";
    EXPECT_EQ(snapshot.entries[1].speaker, alice.id.toString(QUuid::WithoutBraces)) << "the matched label names the speaker";
    EXPECT_EQ(snapshot.entries[2].speaker, QStringLiteral("S2"));
    ASSERT_EQ(snapshot.speakerActivity.size(), 3);
    // Activity lanes carry a typed identity, while entries carry plain text. Both must lead to the
    // same speaker, or a lane and its entries would not match.
    EXPECT_EQ(snapshot.speakerActivity[0].speaker, SpeakerTimelineIdentity::storedSpeaker(alice.id));
    EXPECT_EQ(snapshot.speakerActivity[1].speaker, SpeakerTimelineIdentity::sessionLabel(QStringLiteral("S2")));
    EXPECT_EQ(snapshot.speakerActivity[2].speaker, SpeakerTimelineIdentity::unassigned());
    EXPECT_DOUBLE_EQ(snapshot.speakerActivity[1].interval.start, 29) << "activity stays in source time";
    EXPECT_FALSE(snapshot.localUserBinding.isBound());
    EXPECT_TRUE(snapshot.microphonePersonSegments.isEmpty());

    // Damaged stored ranges are left out; the valid ones place the entries on the active timeline.
    writeTimelineEdits(id, R"({"version":1,"exclusionRanges":[[null,4],[-1,2],[9,3],["x",5],[10,20],[15,25],[1e300,2e300]]})");
    snapshot = awaitTask(service->fetchSpeakerPresentationSnapshot(id));
    // Dropped are the pairs with a null or a string, the one starting below zero and the reversed
    // one. [15,25] overlaps the accepted [10,20] and is left out whole, not merged into it. The
    // huge last pair is finite and ordered, so it stays.
    EXPECT_EQ(snapshot.exclusionRanges, (SessionExclusionRanges{{10, 20}, {1e300, 2e300}}));
    // Both versions of number 1 lie at 2 to 4 s, before the cut, and remain. Number 2 runs from 12
    // to 14 s, inside it, and goes.
    ASSERT_EQ(snapshot.entries.size(), 3) << "the entry inside 10-20 s is hidden";
    EXPECT_EQ(snapshot.entries[2].id, 3);
    // The entry began at 30 s and ten seconds were cut before it, so it now starts at 20. The
    // range at 1e300 lies after it and takes nothing off.
    EXPECT_DOUBLE_EQ(snapshot.entries[2].start, 20);
    EXPECT_EQ(snapshot.entries[2].words, stored[3].words) << "word timings stay in source time";

    // The edits are as secret as the rest of the session.
    const QByteArray file = snapshotFiles().value(sessionFile(id, SessionService::timelineFileName()));
    ASSERT_FALSE(file.isEmpty());
    EXPECT_FALSE(file.contains("exclusionRanges"));

    // An unreadable edits file is that session's error, not a silent empty timeline.
    flipByte(sessionFile(id, SessionService::timelineFileName()), 40);
    EXPECT_THROW(awaitTask(service->fetchSpeakerPresentationSnapshot(id)), SessionContentCorruptedError);
}

// Speech transcribed without a speaker (an imported call) is named in the viewer after the
// analysed voice it overlaps most once that voice is a stored speaker; labels of the entries'
// own, the microphone's person and the user's corrections are not overridden.
TEST_F(SessionServiceTest, UnlabelledSpeechTakesTheAnalysedVoiceItOverlapsMost)
{
    const QString id = awaitTask(service->createSession(at(7, 15, 0)));
    LibrarySession session;
    session.id = id;
    session.startedAt = at(7, 15, 0);
    session.duration = 60;
    // One line of the table: an entry as transcribed, the speaker the snapshot should show for it,
    // and the reason, which is printed when the check fails.
    struct Row
    {
        int id;
        double start, duration;
        std::optional<QString> speaker;
        AudioSource source;
        std::optional<QString> expected;
        const char *what;
    };
    const StoredSpeaker avery = awaitTask(memory->enrollSpeaker(QStringLiteral("Avery"), {0.5f}, QStringLiteral("spectral-v1"), 31));
    const StoredSpeaker blake = awaitTask(memory->enrollSpeaker(QStringLiteral("Blake"), {0.25f}, QStringLiteral("spectral-v1"), 31));
    const QString averyLabel = avery.id.toString(QUuid::WithoutBraces);
    const QString blakeLabel = blake.id.toString(QUuid::WithoutBraces);
    // Each row isolates one rule. Row 2 runs from 9 to 13 s, sharing one second with S1 and three
    // with S2, so the larger share decides. Row 3 ends at 22 s, just where S3 begins; touching is
    // no overlap. Row 9 lies within S2's last stretch but has no length to share.
    const QList<Row> rows{
        {1, 0.5, 3, std::nullopt, AudioSource::systemAudio, averyLabel, "inside A's stretch: A, bound to Avery"},
        {2, 9, 4, std::nullopt, AudioSource::systemAudio, blakeLabel, "1 s of A's, 3 s of B's: Blake"},
        {10, 23, 2, std::nullopt, AudioSource::systemAudio, QStringLiteral("S3"), "a voice nobody has named yet: that voice"},
        {3, 20, 2, std::nullopt, AudioSource::systemAudio, std::nullopt, "in no stretch: nobody"},
        {4, 14, 1, QStringLiteral("name:Dana"), AudioSource::systemAudio, QStringLiteral("name:Dana"), "its own label stays"},
        {5, 1, 2, std::nullopt, AudioSource::microphone, std::nullopt, "microphone speech stays its person's"},
        {6, 30, 2, std::nullopt, AudioSource::systemAudio, std::nullopt, "only the other source's voice there"},
        {7, 40, 2, std::nullopt, AudioSource::systemAudio, std::nullopt, "speech the analysis left unassigned"},
        {8, 11, 1, std::nullopt, AudioSource::systemAudio, std::nullopt, "moved to nobody by the user"},
        {9, 50, 0, std::nullopt, AudioSource::systemAudio, std::nullopt, "no length, no overlap"},
    };
    QList<TranscriptEntry> stored;
    for (const Row &row : rows) {
        TranscriptEntry e = entry(row.id, QStringLiteral("words"), row.speaker, row.source);
        e.start = row.start;
        e.duration = row.duration;
        stored.append(e);
    }
    awaitTask(service->saveSession(session, stored));
    // S4 is bound to Avery but was heard on the microphone. Were the source ignored, row 6 at 30
    // to 32 s would wrongly take her label. S3 has no stored speaker, so row 10 shows the
    // session's own label for it.
    awaitTask(service->persistDetectedSpeakerBundle(
        {id,
         {{QStringLiteral("S1"), {}, 10, avery.id, 0.9}, {QStringLiteral("S2"), {}, 8, blake.id, 0.9},
          {QStringLiteral("S3"), {}, 3, std::nullopt, std::nullopt}, {QStringLiteral("S4"), {}, 3, avery.id, 0.9}},
         {{0, 10, SpeakerActivityKind::speaker, QStringLiteral("S1"), AudioSource::systemAudio},
          {10, 18, SpeakerActivityKind::speaker, QStringLiteral("S2"), AudioSource::systemAudio},
          {22, 26, SpeakerActivityKind::speaker, QStringLiteral("S3"), AudioSource::systemAudio},
          {29, 33, SpeakerActivityKind::speaker, QStringLiteral("S4"), AudioSource::microphone},
          {39, 43, SpeakerActivityKind::unassigned, QString(), AudioSource::systemAudio},
          {49, 51, SpeakerActivityKind::speaker, QStringLiteral("S2"), AudioSource::systemAudio}}}));
    // Moves entry 8 to nobody although it lies within S2's stretch. The snapshot has to tell this
    // decision apart from an entry that simply never had a speaker, or it would put Blake back.
    awaitTask(service->reassignSegmentSpeakers(id, {8}, std::nullopt));

    const SessionSpeakerPresentationSnapshot snapshot = awaitTask(service->fetchSpeakerPresentationSnapshot(id));
    ASSERT_EQ(snapshot.entries.size(), rows.size());
    for (const Row &row : rows) {
        // Looked up by number because the table is arranged by rule, not by time, and the snapshot
        // need not keep its order.
        const auto found = std::find_if(snapshot.entries.cbegin(), snapshot.entries.cend(),
                                        [&](const TranscriptEntry &e) { return e.id == row.id; });
        ASSERT_NE(found, snapshot.entries.cend()) << row.what;
        EXPECT_EQ(found->speaker, row.expected) << row.what;
    }
    // What is stored stays as transcribed.
    for (const TranscriptEntry &e : awaitTask(service->loadTranscriptEntries(id))) {
        const auto row = std::find_if(rows.cbegin(), rows.cend(), [&](const Row &r) { return r.id == e.id; });
        ASSERT_NE(row, rows.cend());
        // The names are worked out for the snapshot only. Written back into the transcript, they
        // would look like labels of the entry's own and no longer follow a later change of the
        // analysis.
        EXPECT_EQ(e.speaker, row->speaker) << row->what;
    }
}

// A session names its speakers in the order they are first heard, as its timeline's lanes take
// them, whichever speaks first and at every step: the recording (the person at the microphone),
// the analysis (a voice nobody has named), the review's names, a match filed by itself.
TEST_F(SessionServiceTest, SpeakersAreNamedInTheOrderTheyAreFirstHeard)
{
    const StoredSpeaker avery = awaitTask(memory->enrollSpeaker(QStringLiteral("Avery"), {0.5f}, QStringLiteral("spectral-v1"), 31));
    const QString me = QStringLiteral("name:Me");
    // Session records write a stored speaker with the uuid: prefix, while snapshot entries use the
    // bare identifier.
    const QString averyLabel = QStringLiteral("uuid:") + avery.id.toString(QUuid::WithoutBraces);
    // With the inner loop this makes four sessions: either side speaking first, each named by the
    // review or by an automatic match.
    for (const bool callFirst : {false, true}) {
        SCOPED_TRACE(callFirst ? "the call speaks first" : "the microphone speaks first");
        // Whoever speaks first starts at 1 s and the other at 6 s, two seconds each, so the two
        // never overlap.
        const double atMicrophone = callFirst ? 6 : 1;
        const double inTheCall = callFirst ? 1 : 6;
        const auto inOrder = [&](const QString &call) { return callFirst ? QStringList{call, me} : QStringList{me, call}; };
        const auto labels = [&](const QString &id) { return awaitTask(service->loadSession(id))->speakerLabels; };
        for (const bool named : {true, false}) {
            SCOPED_TRACE(named ? "named in the review" : "recognised");
            // The hour depends on the outer loop and the minutes on the inner one, giving 9:00,
            // 9:30, 10:00 and 10:30. The expected identifiers and times therefore never collide.
            const QString id = awaitTask(service->createSession(at(9, callFirst ? 10 : 9, named ? 0 : 30)));
            LibrarySession session;
            session.id = id;
            session.startedAt = at(9, callFirst ? 10 : 9, named ? 0 : 30);
            session.duration = 10;
            TranscriptEntry mine = entry(1, QStringLiteral("mine"), std::nullopt, AudioSource::microphone);
            mine.start = atMicrophone;
            mine.duration = 2;
            TranscriptEntry theirs = entry(2, QStringLiteral("theirs"), std::nullopt, AudioSource::systemAudio);
            theirs.start = inTheCall;
            theirs.duration = 2;
            // The call's entry is listed first in every run, even when the microphone spoke
            // earlier, so the order of labels has to come from the start times and not from the
            // list.
            awaitTask(service->saveSession(session, {theirs, mine}));
            // Before the analysis, the call's speech has no label and adds no name; only the
            // person at the microphone is known.
            EXPECT_EQ(labels(id), QStringList{me});

            SpeakerSessionData voice = detectedSpeaker(QStringLiteral("speaker-2"), {0.5f}, 2);
            voice.source = AudioSource::systemAudio;
            voice.segments = {{QUuid::createUuid(), inTheCall, inTheCall + 2, QStringLiteral("theirs")}};
            SessionSpeakerBundle analysis{id, {voice}, {{inTheCall, inTheCall + 2, SpeakerActivityKind::speaker, voice.speakerId,
                                                         AudioSource::systemAudio}}};
            awaitTask(service->persistDetectedSpeakerBundle(analysis));
            EXPECT_EQ(labels(id), inOrder(QStringLiteral("speaker-2")));

            // Both branches bind the same voice to the same stored speaker. One goes through the
            // names given in a review, the other through the bundle with its match filled in, and
            // they must leave equal labels.
            if (named) {
                AttributedSpeaker attributed;
                attributed.sessionSpeakerId = voice.speakerId;
                attributed.name = avery.name;
                attributed.knownSpeakerId = avery.id;
                attributed.segments = voice.segments;
                ASSERT_TRUE(awaitTask(service->saveSpeakerAttributions(id, {attributed})));
            } else {
                analysis.speakerData.first().knownSpeakerId = avery.id;
                ASSERT_TRUE(awaitTask(service->autoPersistConfidentSpeakerMappings(analysis)));
            }
            // The stored speaker takes the place that speaker-2 held. Appending the new label at
            // the end would go wrong in the runs where the call speaks first.
            EXPECT_EQ(labels(id), inOrder(averyLabel));
        }
    }
}

// Follows a set of cuts through its whole life: saved, answered at once with an updated snapshot,
// reread after reopening and finally lifted.
TEST_F(SessionServiceTest, ExclusionRangesAreStoredSealedAndComeBackInTheSnapshot)
{
    const QString id = awaitTask(service->createSession(at(9, 10, 0)));
    LibrarySession session;
    session.id = id;
    session.startedAt = at(9, 10, 0);
    session.duration = 60;
    TranscriptEntry early = entry(1, QStringLiteral("before the cut"));
    early.start = 2;
    TranscriptEntry hidden = entry(2, QStringLiteral("cut away"));
    hidden.start = 12;
    TranscriptEntry late = entry(3, QStringLiteral("after the cut"));
    late.start = 30;
    awaitTask(service->saveSession(session, {early, hidden, late}));

    // 45.125 has an exact binary form, so the ranges can be compared for equality after being
    // stored and read back.
    const SessionExclusionRanges ranges{{10, 20}, {45.125, 60}};
    // Saving returns the new snapshot itself, so a caller can show the result without a second
    // fetch.
    const SessionSpeakerPresentationSnapshot answered = awaitTask(service->saveExclusionRanges(ranges, id));
    EXPECT_EQ(answered.exclusionRanges, ranges);
    ASSERT_EQ(answered.entries.size(), 2) << "the entry inside 10-20 s is hidden";
    EXPECT_DOUBLE_EQ(answered.entries[1].start, 20) << "placed on the active timeline";

    const QByteArray sealed = snapshotFiles().value(sessionFile(id, SessionService::timelineFileName()));
    ASSERT_FALSE(sealed.isEmpty());
    EXPECT_FALSE(sealed.contains("exclusionRanges"));

    closeLibrary();
    openLibrary();
    EXPECT_EQ(awaitTask(service->fetchSpeakerPresentationSnapshot(id)).exclusionRanges, ranges);

    // An empty list restores the whole recording.
    EXPECT_TRUE(awaitTask(service->saveExclusionRanges({}, id)).exclusionRanges.isEmpty());
    closeLibrary();
    openLibrary();
    // All three entries are back after another reopening. A cut only hides entries while it is in
    // force; the transcript itself is not changed.
    const SessionSpeakerPresentationSnapshot restored = awaitTask(service->fetchSpeakerPresentationSnapshot(id));
    EXPECT_TRUE(restored.exclusionRanges.isEmpty());
    EXPECT_EQ(restored.entries.size(), 3);
}

// Saving is stricter than loading. Bad ranges found in a stored file are skipped, but a caller
// that passes even one has the whole list refused, so nothing is stored that differs from what was
// asked for.
TEST_F(SessionServiceTest, ExclusionRangesThatAreNotValidAndCanonicalAreRefusedAndNothingIsWritten)
{
    const LibrarySession session = saveSession(at(9, 11, 0), QStringLiteral("Cuts"));
    const SessionExclusionRanges stored{{5, 8}};
    // A valid cut is stored first. Against an empty timeline, a refused save that wiped the file
    // would look the same as one that left it alone.
    awaitTask(service->saveExclusionRanges(stored, session.id));
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // Together the rows state the accepted form: finite bounds, a start not below zero, an end
    // after its start, and ranges in order with a gap between them. Touching ranges such as 5 to
    // 10 and 10 to 12 are refused because the same cut has a single form, 5 to 12.
    const struct
    {
        const char *what;
        SessionExclusionRanges ranges;
    } refused[] = {
        {"out of order", {{20, 30}, {5, 8}}},
        {"overlapping", {{5, 10}, {8, 12}}},
        {"touching", {{5, 10}, {10, 12}}},
        {"reversed", {{9, 3}}},
        {"empty", {{4, 4}}},
        {"below zero", {{-1, 2}}},
        {"not a number", {{nan, 4}}},
        {"infinite", {{1, inf}}},
    };
    for (const auto &row : refused) {
        EXPECT_THROW(awaitTask(service->saveExclusionRanges(row.ranges, session.id)), SessionExclusionRangeError) << row.what;
        // Checked after every row, so a failure names the input that changed the stored cuts.
        EXPECT_EQ(awaitTask(service->fetchSpeakerPresentationSnapshot(session.id)).exclusionRanges, stored) << row.what;
    }
}

TEST_F(SessionServiceTest, TimelineEditsOfARecordingOrUnknownSessionAreRefused)
{
    // Created but never saved, so the session is still active, which is what counts as being
    // recorded.
    const QString recording = awaitTask(service->createSession(at(9, 12, 0)));
    // Caught by hand because the wording is checked as well as the type. Reaching the line after
    // the call means that nothing was thrown, and an exception of another type is not caught here
    // and fails the test.
    try {
        awaitTask(service->saveExclusionRanges({{1, 2}}, recording));
        ADD_FAILURE() << "a session being recorded was edited";
    } catch (const SessionBeingRecordedError &error) {
        EXPECT_TRUE(error.localizedDescription().contains(QStringLiteral("still being recorded")));
    }
    // The refusal must come before the edits file is created.
    EXPECT_FALSE(QFileInfo::exists(sessionFile(recording, SessionService::timelineFileName())));
    // A well-formed identifier without a session and a malformed one give different errors, as
    // they do for deletion.
    EXPECT_THROW(awaitTask(service->saveExclusionRanges({{1, 2}}, QStringLiteral("20260109-235959"))), SessionNotFoundError);
    EXPECT_THROW(awaitTask(service->saveExclusionRanges({{1, 2}}, QStringLiteral("../../etc"))), InvalidSessionIdentifierError);
}

// Times read from the library are in the system's zone: a session started the day before summer
// time begins keeps its local clock time in its record, in the listing, in its transcript and in
// the expiry of its audio a day later (23 hours after the start, not 24).
TEST_F(LibraryFixture, ReadTimesKeepTheLocalClockAcrossADaylightSavingChange)
{
    // Has to be in place before the start time is built, since a local QDateTime is interpreted in
    // the zone in force.
    const orvella::test::ScopedTimeZone berlin("Europe/Berlin");
    const QDateTime start(QDate(2021, 3, 27), QTime(9, 0), Qt::LocalTime);
    const QString id = awaitTask(service->createSession(start));
    // The stored record is loaded and edited, so the save below starts from the start time as the
    // library returned it and sends that time through a second round trip.
    LibrarySession session = *awaitTask(service->loadSession(id));
    session.duration = 60;
    session.isActive = false;
    TranscriptEntry spoken = entry(1, QStringLiteral("good morning"));
    spoken.timestamp = start;
    awaitTask(service->saveSession(session, {spoken}));
    awaitTask(service->writeRetainedAudio(id, QByteArray(16000 * 4, '\0')));
    // Set after the audio was written, yet the records read below carry an expiry, so the period
    // also applies to audio already there.
    stores.sessionIndex->setAudioRetentionPeriod(AudioRetentionPeriod::days(1));

    // Checks date, clock time and offset separately. Two times can denote the same moment and
    // compare equal while showing different clock times, so equality with the start would not be
    // enough.
    auto expectLocalNine = [](const QDateTime &time, QDate date, int offset, const char *what) {
        EXPECT_EQ(time.date(), date) << what;
        EXPECT_EQ(time.time(), QTime(9, 0)) << what;
        EXPECT_EQ(time.offsetFromUtc(), offset) << what;
    };
    const LibrarySession record = *awaitTask(service->loadSession(id));
    const LibrarySessionPage page = awaitTask(service->sessionPage(SessionQuery{}, std::nullopt));
    ASSERT_EQ(page.sessions.size(), 1);
    // The single record and the listing are read by different calls, so both are held to the same
    // expectations.
    for (const LibrarySession &read : {record, page.sessions.first()}) {
        EXPECT_EQ(read.startedAt, start);
        expectLocalNine(read.startedAt, QDate(2021, 3, 27), 3600, "start");
        ASSERT_TRUE(read.audioExpiresAt);
        expectLocalNine(*read.audioExpiresAt, QDate(2021, 3, 28), 7200, "audio expiry");
        // 9:00 on the 27th is 8:00 UTC and 9:00 on the 28th is 7:00 UTC, because the clock went
        // forward in between. Adding 24 hours instead of a calendar day would give 10:00.
        EXPECT_EQ(read.startedAt.secsTo(*read.audioExpiresAt), 23 * 3600);
    }
    const QList<TranscriptEntry> entries = awaitTask(service->loadTranscriptEntries(id));
    ASSERT_FALSE(entries.isEmpty());
    expectLocalNine(entries.first().timestamp, QDate(2021, 3, 27), 3600, "transcript entry");
    // Adding a day shows what kind of time was read: one with a fixed offset would stay at 3600,
    // while one in the local zone moves to 7200 and keeps nine o'clock.
    expectLocalNine(entries.first().timestamp.addDays(1), QDate(2021, 3, 28), 7200, "a day after the entry");
}
