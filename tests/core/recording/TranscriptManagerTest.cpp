/*
 * Checks how TranscriptManager writes a recording into the library, finishes or discards it, and
 * at the next start settles what an ended process left half written. The usual path is
 * beginSession, then appendAudio and appendEntry, then finishSession; a kill is played by
 * destroying the manager without a finish, after which a second manager runs the recovery over the
 * same files. Results are read back through the session service and from the disk, so the tests
 * judge what was stored and not only what the manager reports. Recovery needs a tail transcriber
 * to hear the audio after the last journalled entry, and it has to be set before recovery starts:
 * the fakes here either answer at the end or are stepped through atomics, and one test uses the
 * real engine on synthesized speech. Locked or held keys and a small file system produce the
 * failures.
 */
#include "support/SmallFileSystem.h"
#include "support/TestSession.h"
#include "core/recording/RecordingFixture.h"
#include "core/audio/SpeechFixture.h"

#include "core/audio/AudioSource.h"
#include "core/library/EnvelopeCrypto.h"
#include "core/library/LibraryErrors.h"
#include "core/library/SessionIndex.h"
#include "core/models/WhisperModel.h"
#include "core/playback/ImportedAudioPlaybackProvider.h"
#include "core/recording/StreamingOrvellaService.h"
#include "core/transcription/TranscriptionError.h"
#include "platform/Logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QRegularExpression>
#include <QScopeGuard>

#include <sodium.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <cmath>
#include <vector>

using namespace orvella;
using namespace orvella::core;
using namespace orvella::test;

namespace {

// The phase starts at zero on each call, so equal arguments give equal samples and the stored
// audio can be compared byte for byte with a tone made again. The sample count must not be
// negative, as it becomes the vector's size.
std::vector<float> tone(qint64 samples, float frequency = 440.0f)
{
    std::vector<float> out(size_t(samples), 0.0f);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = 0.3f * std::sin(2.0f * float(M_PI) * frequency * float(i) / float(kCaptureSampleRate));
    return out;
}

// Feeds the audio in pieces, as a capture would. The last piece may be shorter: 4000 samples in
// blocks of 1600 go over as 1600, 1600 and 800. An empty vector makes no call at all, and the
// block must be above zero or the offset would never advance.
void appendInBlocks(TranscriptManager &manager, const std::vector<float> &samples, size_t block = 1600)
{
    for (size_t offset = 0; offset < samples.size(); offset += block)
        manager.appendAudio(std::span<const float>(samples.data() + offset, std::min(block, samples.size() - offset)));
}

// Gives the samples as raw floats in memory order, the form in which retained audio is read back.
// The result is a copy, so it may outlive the vector; first plus count must stay within the
// samples, as nothing checks it here.
QByteArray bytesOf(const std::vector<float> &samples, size_t first, size_t count)
{
    return QByteArray(reinterpret_cast<const char *>(samples.data() + first), qsizetype(count * sizeof(float)));
}

// A tail transcriber over a function of all the audio handed over: the function runs at
// `finish`, and its entries go over one by one.
using WholeTail = std::function<QList<TranscriptEntry>(const std::vector<float> &samples, const CancellationToken &token)>;
// Each call of the returned transcriber builds a fresh Tail with an empty sample buffer, so two
// recoveries with one transcriber don't mix their audio. The function is copied into the Tail,
// while whatever that function captured by reference must live as long as the recovery runs.
TranscriptManager::TailTranscriber wholeTail(WholeTail function)
{
    struct Tail : TranscriptManager::TailTranscription
    {
        WholeTail function;
        CancellationToken token;
        TranscriptManager::TranscribedUtterance transcribed;
        std::vector<float> samples;

        void append(std::span<const float> more) override { samples.insert(samples.end(), more.begin(), more.end()); }
        // The function returns its whole list before the first entry is passed on. If it throws,
        // the exception leaves through finish and no entry has been handed over, which is how a
        // test plays a transcription that fails outright.
        void finish() override
        {
            for (const TranscriptEntry &entry : function(samples, token))
                transcribed(entry);
        }
    };
    return [function](const CancellationToken &token, TranscriptManager::TranscribedUtterance transcribed) {
        auto tail = std::make_unique<Tail>();
        tail->function = function;
        tail->token = token;
        tail->transcribed = std::move(transcribed);
        return std::unique_ptr<TranscriptManager::TailTranscription>(std::move(tail));
    };
}

} // namespace

// Tests start from the base fixture's manager and open library. To play a restart they reset that
// manager and make another one, in some tests with the library closed and opened again in between,
// so that what the second one knows about the session has to come from the stored files and the
// index.
class TranscriptManagerTest : public RecordingLibraryFixture
{
protected:
    QString journalPath(const QString &id) const { return sessionFile(id, TranscriptManager::journalFileName()); }
};

// Follows one recording through its whole life: the record is there from the start, the journal
// carries the entries while it runs, and finishing replaces the journal with the sealed
// transcript. Between the steps it searches the files for spoken words and raw samples to show
// that neither is stored as plain text.
TEST_F(TranscriptManagerTest, WritesTheSessionWhileRecordingAndSealsItAtFinish)
{
    QList<QPair<QString, QString>> published;
    manager->setLiveEntryPublisher([&](const QString &sessionId, const QString &json) { published.append({sessionId, json}); });

    const QDateTime start = QDateTime::currentDateTime();
    const QString id = awaitTask(manager->beginSession(start, true));
    EXPECT_EQ(manager->currentSessionId(), id);
    // A session counts as unsaved as soon as it begins, before any entry or audio has arrived,
    // because its record already exists and still has to be finished or discarded.
    EXPECT_TRUE(manager->hasUnsavedTranscript());
    ASSERT_TRUE(stores.sessionIndex->session(id).has_value());
    EXPECT_TRUE(stores.sessionIndex->session(id)->isActive) << "the library shows the recording in progress";

    // Two and a half seconds is not a whole number of chunks, so the comparison further down also
    // proves that finishing writes out the last, partly filled chunk.
    const std::vector<float> audio = tone(qint64(2.5 * kCaptureSampleRate));
    appendInBlocks(*manager, audio);
    const TranscriptEntry first = spokenEntry(1, QStringLiteral("quarterly budget marmalade"), AudioSource::microphone, 0.2);
    const TranscriptEntry second = spokenEntry(2, QStringLiteral("seventeen orange zeppelins"), AudioSource::systemAudio, 1.1);
    manager->appendEntry(first);
    manager->appendEntry(second);

    // While recording: the journal holds the entries, encrypted.
    EXPECT_TRUE(QFileInfo::exists(journalPath(id)));
    // This search is worth something only together with the check before it: the journal exists
    // and holds both entries, yet the word can't be found in the files.
    EXPECT_TRUE(filesContaining("marmalade").isEmpty()) << filesContaining("marmalade").join(", ").toStdString();
    EXPECT_TRUE(filesContaining("zeppelins").isEmpty());

    // The completion carries what the manager can't work out from the audio and entries it was
    // given. The duration and the system audio flag are expected unchanged in the loaded record.
    TranscriptSessionCompletion completion;
    completion.duration = 2.5;
    completion.systemAudioCaptureIncomplete = true;
    awaitTask(manager->finishSession(completion));

    EXPECT_FALSE(manager->hasUnsavedTranscript());
    EXPECT_FALSE(manager->currentSessionId().has_value());
    EXPECT_FALSE(QFileInfo::exists(journalPath(id))) << "the journal goes once the transcript is sealed";

    const auto record = awaitTask(service->loadSession(id));
    ASSERT_TRUE(record.has_value());
    EXPECT_FALSE(record->isActive);
    EXPECT_DOUBLE_EQ(record->duration, 2.5);
    EXPECT_TRUE(record->systemAudioCaptureIncomplete);
    EXPECT_FALSE(record->transcriptionIncomplete);
    // The size in the record is that of the decoded audio, samples times the size of a float, and
    // not that of the encrypted file, which is larger by its header and the overhead of each
    // chunk.
    EXPECT_EQ(record->audioSize, qint64(audio.size() * sizeof(float)));
    EXPECT_EQ(awaitTask(service->loadTranscriptEntries(id)), (QList<TranscriptEntry>{first, second}));

    const RetainedAudio retained = awaitTask(service->readRetainedAudio(id, CancellationToken::none()));
    EXPECT_FALSE(retained.isTruncated);
    EXPECT_EQ(retained.pcm, bytesOf(audio, 0, audio.size()));

    // Nothing of the transcript or the audio is on disk in the clear.
    EXPECT_TRUE(filesContaining("marmalade").isEmpty());
    EXPECT_TRUE(filesContaining("zeppelins").isEmpty());
    // Takes 256 samples starting at sample 20000, from the middle of the tone. A run that long
    // does not turn up in encrypted data by chance, so a hit would mean that audio was written in
    // the clear.
    EXPECT_TRUE(filesContaining(bytesOf(audio, 20000, 256)).isEmpty());

    // One message per appended entry, in the order of the appends; finishing the session publishes
    // nothing more. The second one also shows that the source is written out by name in the JSON.
    ASSERT_EQ(published.size(), 2);
    EXPECT_EQ(published.at(0).first, id);
    EXPECT_TRUE(published.at(0).second.contains(QStringLiteral("marmalade")));
    EXPECT_TRUE(published.at(1).second.contains(QStringLiteral("\"source\":\"systemAudio\"")));
}

// Shows what survives when the process ends without a finish: the journal's entries in full, and
// the audio up to the last chunk that was complete. Audio still waiting in memory for its chunk to
// fill is lost, and the read reports the stream as truncated.
TEST_F(TranscriptManagerTest, InterruptedRecordingIsReadableUpToItsLastCompleteChunk)
{
    const QString id = awaitTask(manager->beginSession(QDateTime::currentDateTime(), true));
    // Three seconds of audio: two complete chunks reach the file, the rest is still buffered.
    const std::vector<float> audio = tone(3 * kCaptureSampleRate, 300.0f);
    appendInBlocks(*manager, audio);
    const TranscriptEntry first = spokenEntry(1, QStringLiteral("alpha bravo"), AudioSource::microphone, 0.1);
    const TranscriptEntry second = spokenEntry(2, QStringLiteral("charlie delta"), AudioSource::systemAudio, 1.6);
    manager->appendEntry(first);
    manager->appendEntry(second);

    // The process dies: nothing is finished or flushed any more.
    manager.reset();
    EXPECT_TRUE(QFileInfo::exists(journalPath(id)));
    // Without a transcript file the journal is the sole source for the entries, so the recovered
    // list below can have come from nowhere else.
    EXPECT_FALSE(QFileInfo::exists(sessionFile(id, SessionService::transcriptFileName())));

    // The next start of the application opens the library again.
    closeLibrary();
    openLibrary();
    auto restarted = makeManager();
    EXPECT_EQ(awaitTask(restarted->recoverInterruptedSessions()), QStringList{id});

    EXPECT_EQ(awaitTask(service->loadTranscriptEntries(id)), (QList<TranscriptEntry>{first, second}));
    const RetainedAudio retained = awaitTask(service->readRetainedAudio(id, CancellationToken::none()));
    EXPECT_TRUE(retained.isTruncated);
    // Three seconds fill two chunks but not a third, so a chunk holds more than one second and at
    // most a second and a half. The expected audio is cut at that border and not at the end of the
    // tone.
    const size_t chunkSamples = EnvelopeCrypto::streamChunkBytes / sizeof(float);
    ASSERT_EQ(retained.pcm.size(), qsizetype(2 * chunkSamples * sizeof(float)));
    EXPECT_EQ(retained.pcm, bytesOf(audio, 0, 2 * chunkSamples));

    const auto record = awaitTask(service->loadSession(id));
    ASSERT_TRUE(record.has_value());
    EXPECT_FALSE(record->isActive);
    EXPECT_TRUE(record->transcriptionIncomplete) << "the last seconds were never transcribed";
    EXPECT_EQ(record->audioSize, retained.pcm.size());
    // The second entry starts at 1.6 and lasts 1.5 seconds, so it ends at 3.1, later than the
    // audio that was kept and even than the three seconds appended. The duration therefore has to
    // reach to the last entry and can't be taken from the audio size alone.
    EXPECT_GE(record->duration, second.start + second.duration);
    EXPECT_FALSE(QFileInfo::exists(journalPath(id)));
    // A second run finds nothing, as the first one removed the journal and marked the record
    // inactive. Recovery can thus be started again at any time without adding entries twice.
    EXPECT_TRUE(awaitTask(restarted->recoverInterruptedSessions()).isEmpty()) << "recovered once";
}

// Runs recovery with the real model on spoken audio and checks how the new entries join the old
// ones: later in time, with higher ids, and with word times and timestamps moved onto the
// session's own time line. It compares single words and not the whole sentence, as recognition of
// synthetic speech can vary.
TEST_F(TranscriptManagerTest, RecoveryTranscribesTheRetainedAudioAfterTheLastEntry)
{
    if (!orvella::testing::hasCommand(QStringLiteral("espeak-ng")) || !orvella::testing::hasCommand(QStringLiteral("sox")))
        ORVELLA_MISSING_SERVICE() << "espeak-ng and sox are needed to make speech";
    QTemporaryDir speechFolder;
    const QString wav = speechFolder.filePath(QStringLiteral("tail.wav"));
    ASSERT_TRUE(orvella::testing::makeSpeechWav(wav, QStringLiteral("hello world this is a test")));
    const std::vector<float> speech = orvella::testing::readWavSamples(wav);
    ASSERT_GT(speech.size(), size_t(kCaptureSampleRate));

    // Two seconds whose entry reached the journal, then speech the process never transcribed,
    // then enough silence that the speech's chunks reach the file before the process dies.
    std::vector<float> audio(size_t(2 * kCaptureSampleRate), 0.0f);
    audio.insert(audio.end(), speech.begin(), speech.end());
    audio.insert(audio.end(), size_t(3 * kCaptureSampleRate), 0.0f);
    const QString id = awaitTask(manager->beginSession(QDateTime::currentDateTime(), true));
    appendInBlocks(*manager, audio);
    // The id is 4 and not 1 so that the test notices if recovery numbers its entries from the
    // start again; the new ones have to go on above the highest id in the journal.
    const TranscriptEntry journalled = spokenEntry(4, QStringLiteral("alpha bravo"), AudioSource::microphone, 0.1);
    manager->appendEntry(journalled);
    manager.reset();

    closeLibrary();
    openLibrary();
    auto restarted = makeManager();
    // As the recording engine hands it over: the configured model and speech detection.
    core::OrvellaConfiguration configuration;
    configuration.general.selectedModel = WhisperModel::builtIn().identifier();
    // Built for what its constructor does with the manager it is given; no method of it is called
    // here. It has to come before the recovery starts and stay alive until that is done.
    core::StreamingOrvellaService engine(configuration, nullptr, restarted);
    EXPECT_EQ(awaitTask(restarted->recoverInterruptedSessions()), QStringList{id});

    const QList<TranscriptEntry> entries = awaitTask(service->loadTranscriptEntries(id));
    ASSERT_GE(entries.size(), 2);
    EXPECT_EQ(entries.first(), journalled) << "the journal's entries stay as they were";
    QStringList tailText;
    for (const TranscriptEntry &entry : entries.mid(1)) {
        // The transcriber counts time from the start of the audio it was handed, which here begins
        // where the last entry ends, at 1.6 seconds. Recovery has to add that offset to entry and
        // word times; the tiny tolerance covers rounding in the addition.
        EXPECT_GE(entry.start, journalled.start + journalled.duration - 1e-9) << "only the audio after the last entry";
        EXPECT_GT(entry.id, journalled.id);
        EXPECT_EQ(entry.phase, TranscriptEntryPhase::final);
        // On the same clock as the journal's entries.
        EXPECT_LE(std::abs(journalled.timestamp.msecsTo(entry.timestamp) - qint64((entry.start - journalled.start) * 1000.0)), 1);
        for (const TranscriptWord &word : entry.words)
            EXPECT_GE(word.start, entry.start - 1e-9) << "word times are on the session's time line";
        tailText << entry.text;
    }
    const QString text = tailText.join(QLatin1Char(' '));
    EXPECT_TRUE(text.contains(QLatin1String("hello")) && text.contains(QLatin1String("world"))) << text.toStdString();
    // The speech starts two seconds in; its entry cannot start much before that.
    EXPECT_GT(entries.at(1).start, 1.5);

    const auto record = awaitTask(service->loadSession(id));
    ASSERT_TRUE(record.has_value());
    EXPECT_FALSE(record->transcriptionIncomplete) << "the end was transcribed after all";
}

// Walks through the ways in which the end of a session can or can't be transcribed. In each of
// them the session is recovered and its journalled entry kept; what differs is whether the record
// stays marked as incomplete.
TEST_F(TranscriptManagerTest, RecoveredSessionIsIncompleteOnlyWhenItsEndCannotBeTranscribed)
{
    struct Case
    {
        const char *name;
        bool retainAudio;
        bool transcriberFails;
        bool incomplete;
    };
    // A transcriber that hears nothing still settles the end, so the first case is complete
    // although no entry was added. Without retained audio there is nothing to ask the transcriber
    // about, and the session stays incomplete for good.
    for (const Case &c : {Case{"transcribed", true, false, false}, Case{"transcription fails", true, true, true},
                          Case{"no retained audio", false, false, true}}) {
        SCOPED_TRACE(c.name);
        auto writer = makeManager();
        const QString id = awaitTask(writer->beginSession(QDateTime::currentDateTime(), c.retainAudio));
        appendInBlocks(*writer, tone(3 * kCaptureSampleRate, 300.0f));
        writer->appendEntry(spokenEntry(1, QStringLiteral("kilo lima"), AudioSource::microphone, 0.1));
        writer.reset();

        auto restarted = makeManager();
        int calls = 0;
        std::vector<float> handed;
        restarted->setTailTranscriber(wholeTail([&](const std::vector<float> &samples, const CancellationToken &) {
            ++calls;
            handed = samples;
            if (c.transcriberFails)
                throw TranscriptionError(QStringLiteral("The model could not be loaded."));
            return QList<TranscriptEntry>();
        }));
        // The library is shared by all three rounds, and the list holds just this round's id. The
        // sessions of earlier rounds were therefore settled too, including the one whose
        // transcription failed, which is not tried again.
        EXPECT_EQ(awaitTask(restarted->recoverInterruptedSessions()), QStringList{id});
        EXPECT_EQ(calls, c.retainAudio ? 1 : 0);
        if (c.retainAudio) {
            // From the end of the last entry to the last complete chunk of the file.
            const size_t chunkSamples = EnvelopeCrypto::streamChunkBytes / sizeof(float);
            // The entry runs from 0.1 to 1.6 seconds, so that much is left off the front of the
            // two complete chunks. Audio before that point was covered by the journal, and hearing
            // it again would give its words twice.
            EXPECT_EQ(handed.size(), 2 * chunkSamples - size_t(1.6 * kCaptureSampleRate));
        }
        const auto record = awaitTask(service->loadSession(id));
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->transcriptionIncomplete, c.incomplete);
        EXPECT_EQ(awaitTask(service->loadTranscriptEntries(id)).size(), 1);
    }
}

// A killed session is worth keeping if it holds at least one entry or one whole chunk of audio;
// otherwise its record and folder go. This spares the user empty sessions in the library after a
// crash right at the start.
TEST_F(TranscriptManagerTest, ARecordingKilledBeforeItKeptAnythingIsRemovedAtTheNextStart)
{
    struct Case
    {
        const char *name;
        bool retainAudio;
        double audioSeconds; // written before the kill; a chunk holds about a second
        bool entry;
        bool kept;
    };
    // Half a second never fills a chunk, so it stays in memory and dies with the writer, which
    // leaves the same as no audio at all. Three seconds leave two whole chunks, and these are
    // enough to keep the session even though the transcriber below hears nothing in them.
    for (const Case &c : {Case{"journal only", false, 0, false, false},
                          Case{"audio short of a whole chunk", true, 0.5, false, false},
                          Case{"whole chunks of audio", true, 3, false, true},
                          Case{"an entry, no audio kept", false, 0, true, true}}) {
        SCOPED_TRACE(c.name);
        auto writer = makeManager();
        const QString id = awaitTask(writer->beginSession(QDateTime::currentDateTime(), c.retainAudio));
        if (c.audioSeconds > 0)
            appendInBlocks(*writer, tone(qint64(c.audioSeconds * kCaptureSampleRate), 300.0f));
        if (c.entry)
            writer->appendEntry(spokenEntry(1, QStringLiteral("mike november"), AudioSource::microphone, 0.1));
        writer.reset();

        auto restarted = makeManager();
        restarted->setTailTranscriber(wholeTail([](const std::vector<float> &, const CancellationToken &) { return QList<TranscriptEntry>(); }));
        const QStringList recovered = awaitTask(restarted->recoverInterruptedSessions());
        EXPECT_EQ(recovered.contains(id), c.kept);
        const std::optional<LibrarySession> record = awaitTask(service->loadSession(id));
        ASSERT_EQ(record.has_value(), c.kept);
        EXPECT_EQ(QFileInfo::exists(sessionFolder(id)), c.kept) << "nothing of a removed session stays on disk";
        if (c.kept) {
            EXPECT_FALSE(record->isActive);
        }
    }
}

// Two limits on recovery: without the library key it must leave the files as they are and report
// nothing, without an error, and it must pass over the session that the same manager is writing,
// whose journal and active record look just like those of an interrupted one.
TEST_F(TranscriptManagerTest, RecoveryWaitsForTheKeyAndSkipsTheSessionBeingWritten)
{
    const QString interrupted = awaitTask(manager->beginSession(QDateTime::currentDateTime(), false));
    manager->appendEntry(spokenEntry(1, QStringLiteral("echo foxtrot"), AudioSource::microphone, 0));
    manager.reset();

    auto restarted = makeManager();
    keys->locked = true;
    EXPECT_TRUE(awaitTask(restarted->recoverInterruptedSessions()).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(journalPath(interrupted))) << "left for a later attempt";
    keys->locked = false;

    // A recording running in this process is never taken for an interrupted one.
    const QString running = awaitTask(restarted->beginSession(QDateTime::currentDateTime().addSecs(5), false));
    restarted->appendEntry(spokenEntry(1, QStringLiteral("golf hotel"), AudioSource::microphone, 0));
    // Both sessions have a journal and an active record at this point. The running one is missing
    // from the result, and the checks after this show that it kept its journal, its place as the
    // current session and its active mark.
    EXPECT_EQ(awaitTask(restarted->recoverInterruptedSessions()), QStringList{interrupted});
    EXPECT_TRUE(QFileInfo::exists(journalPath(running)));
    EXPECT_EQ(restarted->currentSessionId(), running);
    EXPECT_TRUE(awaitTask(service->loadSession(running))->isActive);
}

// A save that fails must leave the manager as it was before: same session, same entries, journal
// still on disk. The caller can then call finishSession again once the cause is gone, and the
// audio must come out whole although the first attempt had already begun to finish it.
TEST_F(TranscriptManagerTest, FailedSaveKeepsEverythingAndASecondFinishSavesIt)
{
    struct Case
    {
        const char *name;
        std::function<void(const QString &id)> breakSave;
        std::function<void(const QString &id)> repair;
    };
    const std::vector<Case> cases = {
        {"transcript file cannot be written",
         [&](const QString &id) { ASSERT_TRUE(QDir().mkpath(sessionFile(id, SessionService::transcriptFileName()))); },
         [&](const QString &id) { ASSERT_TRUE(QDir(sessionFile(id, SessionService::transcriptFileName())).removeRecursively()); }},
        {"keyring locked at stop", [&](const QString &) { keys->locked = true; }, [&](const QString &) { keys->locked = false; }},
    };
    int second = 0;
    for (const auto &c : cases) {
        // The same manager serves both cases, so this call also shows that a session can begin
        // after one that was saved at the second attempt. The starts are set ten seconds apart, at
        // 10 and then 20.
        const QString id = awaitTask(manager->beginSession(QDateTime::currentDateTime().addSecs(second += 10), true));
        const std::vector<float> audio = tone(kCaptureSampleRate / 2);
        appendInBlocks(*manager, audio);
        const TranscriptEntry entry = spokenEntry(1, QStringLiteral("india juliet"), AudioSource::microphone, 0);
        manager->appendEntry(entry);

        c.breakSave(id);
        EXPECT_ANY_THROW(awaitTask(manager->finishSession({0.5, false, false}))) << c.name;
        EXPECT_TRUE(manager->hasUnsavedTranscript()) << c.name;
        EXPECT_EQ(manager->currentSessionId(), id) << c.name;
        EXPECT_EQ(manager->entries(), QList<TranscriptEntry>{entry}) << c.name;
        EXPECT_TRUE(QFileInfo::exists(journalPath(id))) << c.name << ": the journal stays until the save succeeds";

        c.repair(id);
        EXPECT_NO_THROW(awaitTask(manager->finishSession({0.5, false, false}))) << c.name;
        EXPECT_FALSE(manager->hasUnsavedTranscript()) << c.name;
        EXPECT_EQ(awaitTask(service->loadTranscriptEntries(id)), QList<TranscriptEntry>{entry}) << c.name;
        EXPECT_FALSE(awaitTask(service->loadSession(id))->isActive) << c.name;
        EXPECT_EQ(awaitTask(service->readRetainedAudio(id, CancellationToken::none())).pcm,
                  bytesOf(audio, 0, audio.size()))
            << c.name;
    }
}

// A session that can't begin must leave no trace: no unsaved state when there is no library, no
// record in the index when the key is locked. A session that did begin loses record and folder
// alike when it is discarded, even with an entry in its journal.
TEST_F(TranscriptManagerTest, BeginNeedsAnOpenLibraryAndDiscardLeavesNothing)
{
    TranscriptManager closed(std::nullopt, keys, nullptr);
    EXPECT_THROW(awaitTask(closed.beginSession(QDateTime::currentDateTime(), true)), LibraryNotOpenError);
    EXPECT_FALSE(closed.hasUnsavedTranscript());

    keys->locked = true;
    EXPECT_THROW(awaitTask(manager->beginSession(QDateTime::currentDateTime(), true)), LockedKeychainError);
    keys->locked = false;
    // The key has to be had before the record is created. In the other order a locked key would
    // leave an empty active session behind for the next start to clear away.
    EXPECT_EQ(stores.sessionIndex->sessionCount(), 0);

    const QString id = awaitTask(manager->beginSession(QDateTime::currentDateTime(), true));
    manager->appendEntry(spokenEntry(1, QStringLiteral("kilo lima"), AudioSource::microphone, 0));
    awaitTask(manager->discardSession());
    EXPECT_FALSE(manager->hasUnsavedTranscript());
    EXPECT_FALSE(awaitTask(service->loadSession(id)).has_value());
    EXPECT_FALSE(QFileInfo::exists(sessionFolder(id)));
}

namespace {

// A tail transcriber the test steps through. It hears an utterance in every ten seconds of
// audio handed over (one second in, a second and a half long) and hands each one over only
// when the test lets it go; a cancelled recovery (the program quits) stops it at once.
struct SteppedTranscriber
{
    static constexpr double utteranceEvery = 10;

    // This number doesn't go down when an utterance is let go, so it is also the number of the
    // latest one heard. The test reads it as a position: 3 means that the third utterance has been
    // reached.
    std::atomic<int> waiting{0};   // utterances heard and waiting to be let go
    // A limit and not a single permit: with 2, the first and second utterance pass and the third
    // waits. Tests that don't want to step through set it to 100, more than they ever reach.
    std::atomic<int> released{0};  // utterances the test lets go
    std::atomic<int> cancelled{0};
    std::atomic<int> transcriptions{0};
    std::atomic<size_t> handed{0}; // samples handed over, all transcriptions together

    struct Tail : TranscriptManager::TailTranscription
    {
        SteppedTranscriber *owner = nullptr;
        CancellationToken token;
        TranscriptManager::TranscribedUtterance transcribed;
        size_t heard = 0;
        int utterances = 0;

        void append(std::span<const float> samples) override
        {
            heard += samples.size();
            owner->handed += samples.size();
            // A loop and not a plain condition, as one append can bring enough audio for several
            // utterances. The first is due once 10 seconds have been heard, the second at 20,
            // whatever the size of the pieces.
            while (double(heard) / kCaptureSampleRate >= (utterances + 1) * utteranceEvery) {
                const int number = ++owner->waiting;
                while (owner->released.load() < number) {
                    if (token.isCancelled()) {
                        ++owner->cancelled;
                        // Thrown before the entry is handed over, so an utterance that was heard
                        // but not let go is not kept. The next recovery has to hear its audio
                        // again.
                        throw CancellationError();
                    }
                    QThread::msleep(5);
                }
                // Times count from the start of the handed audio: the second utterance, with one
                // already counted, starts at 1 * 10 + 1 = 11 seconds. The id of 0 and the empty
                // timestamp below leave it to the recovery to supply both, and the tests check
                // that it does.
                TranscriptEntry entry = spokenEntry(0, QStringLiteral("utterance %1").arg(number), AudioSource::systemAudio,
                                                    utterances * utteranceEvery + 1.0);
                entry.timestamp = QDateTime();
                // Counted before the callback, so the place in the audio has moved on even if
                // handing the entry over throws.
                ++utterances;
                transcribed(entry);
            }
        }
        void finish() override
        {
            // Set before the wait, so the test can tell that all audio has been heard and that
            // what remains is the end of the transcription.
            owner->finishing = true;
            while (owner->holdFinish.load() && !token.isCancelled())
                QThread::msleep(5);
            // The wait also ends on cancellation, and returning normally then would pass for a
            // complete transcription. This check turns that case into an error instead.
            token.checkCancellation();
        }
    };

    std::atomic<bool> holdFinish{false}; // the end of the transcription waits while set
    std::atomic<bool> finishing{false};

    TranscriptManager::TailTranscriber function()
    {
        return [this](const CancellationToken &token, TranscriptManager::TranscribedUtterance transcribed) {
            ++transcriptions;
            auto tail = std::make_unique<Tail>();
            tail->owner = this;
            tail->token = token;
            tail->transcribed = std::move(transcribed);
            return std::unique_ptr<TranscriptManager::TailTranscription>(std::move(tail));
        };
    }
};

} // namespace

// A kill -9 while recording: the next start shows the session at once, inactive, with what its
// journal held, marked as still being transcribed; the untranscribed end is added utterance by
// utterance, each one kept in the journal and the library as it comes, so a quit in the middle
// ends at once, loses nothing, and the start after it goes on where it stopped.
TEST_F(TranscriptManagerTest, RecoveryShowsTheJournalAtOnceAndKeepsEachUtteranceAsItIsTranscribed)
{
    // The journal covers the first 1.6 seconds; 45 seconds follow that the process never
    // transcribed.
    const std::vector<float> audio = tone(qint64(46.6 * kCaptureSampleRate), 300.0f);
    // The audio is kept for this session, as without it there would be nothing left to transcribe
    // after the kill.
    const QString id = awaitTask(manager->beginSession(QDateTime::currentDateTime(), true));
    appendInBlocks(*manager, audio);
    const TranscriptEntry journalled = spokenEntry(1, QStringLiteral("alpha bravo"), AudioSource::microphone, 0.1);
    manager->appendEntry(journalled);
    manager.reset();

    const auto entryTexts = [&] {
        QStringList texts;
        for (const TranscriptEntry &entry : awaitTask(service->loadTranscriptEntries(id)))
            texts << entry.text;
        return texts;
    };

    // The start-up: the opened library is handed to the recording's transcript manager.
    closeLibrary();
    openLibrary();
    SteppedTranscriber first;
    QStringList announced;
    auto restarted = makeManager();
    restarted->setTailTranscriber(first.function());
    restarted->setRecoveredSessionSaved([&](const QString &sessionId) { announced << sessionId; });
    // Handing over the index is what starts the recovery here; nobody calls
    // recoverInterruptedSessions or waits for it. The transcriber and the callback therefore have
    // to be set before this line.
    restarted->updateSessionIndex(stores.sessionIndex);
    ASSERT_TRUE(runEventsUntil([&] { return first.waiting.load() == 1; }, 60000));

    // While its end is being transcribed, the session is already in the library, and said so.
    ASSERT_TRUE(runEventsUntil([&] { return announced.contains(id); }, 60000)) << "the library hears of it at once";
    std::optional<LibrarySession> record = awaitTask(service->loadSession(id));
    ASSERT_TRUE(record.has_value());
    EXPECT_FALSE(record->isActive);
    EXPECT_TRUE(record->transcriptionIncomplete);
    EXPECT_GT(record->audioSize.value_or(0), 0);
    EXPECT_EQ(entryTexts(), QStringList{journalled.text});

    // Each utterance is in the library as soon as it is transcribed, the session still marked.
    first.released = 1;
    ASSERT_TRUE(runEventsUntil([&] { return entryTexts().size() == 2; }, 60000)) << "the first utterance is kept at once";
    first.released = 2;
    // Both conditions matter: two utterances are saved and the third has been reached but is held.
    // The quit below then falls in the middle of a transcription and not between two of them.
    ASSERT_TRUE(runEventsUntil([&] { return first.waiting.load() == 3 && entryTexts().size() == 3; }, 60000));
    EXPECT_EQ(entryTexts(), (QStringList{journalled.text, QStringLiteral("utterance 1"), QStringLiteral("utterance 2")}));
    EXPECT_TRUE(awaitTask(service->loadSession(id))->transcriptionIncomplete) << "still being transcribed";
    EXPECT_GE(announced.count(id), 2) << "the library hears of each step";

    // The program quits while the third utterance is transcribed: the transcription stops at
    // once and the work on the global pool ends with it.
    restarted.reset();
    ASSERT_TRUE(runEventsUntil([&] { return first.cancelled.load() == 1; }, 60000)) << "the quit stops the transcription";
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(60000));
    EXPECT_EQ(entryTexts(), (QStringList{journalled.text, QStringLiteral("utterance 1"), QStringLiteral("utterance 2")}));
    // The session is not complete yet, so its journal must stay: it is what tells the next start
    // that there is work left and where to go on.
    EXPECT_TRUE(QFileInfo::exists(journalPath(id)));

    // The next start goes on after the second utterance: nothing before it is heard again.
    closeLibrary();
    openLibrary();
    SteppedTranscriber second;
    second.released = 100;
    auto again = makeManager();
    again->setTailTranscriber(second.function());
    EXPECT_EQ(awaitTask(again->recoverInterruptedSessions()), QStringList{id});
    ASSERT_EQ(second.transcriptions.load(), 1);
    // The second utterance starts 11 seconds into audio that itself began at 1.6, and lasts 1.5
    // seconds: 1.6 + 10 + 1 + 1.5 = 14.1 seconds. The second recovery has to begin there and not
    // at 1.6.
    const double resumedAt = 1.6 + SteppedTranscriber::utteranceEvery + 1.0 + 1.5; // the end of utterance 2
    const size_t completeSamples = size_t(awaitTask(service->loadSession(id))->audioSize.value_or(0)) / sizeof(float);
    ASSERT_GT(completeSamples, size_t(45 * kCaptureSampleRate));
    // Rounded and not cut, as the sum for 14.1 may come out slightly below the true value as a
    // double, and cutting would then be one sample off.
    EXPECT_EQ(second.handed.load(), completeSamples - size_t(std::llround(resumedAt * kCaptureSampleRate)))
        << "from the end of the last kept utterance to the last complete chunk of the audio";
    // More than 45 seconds of audio are kept, so between 30.9 and 32.5 remain after 14.1. That is
    // enough for utterances at 10, 20 and 30 seconds and too little for a fourth.
    EXPECT_EQ(second.waiting.load(), 3);

    const QList<TranscriptEntry> entries = awaitTask(service->loadTranscriptEntries(id));
    ASSERT_EQ(entries.size(), 6);
    EXPECT_EQ(entries.at(0), journalled);
    // The first two were heard from 1.6 on, giving 1.6 + 1 and 1.6 + 11. The others were heard
    // from 14.1 on, giving 15.1, 25.1 and 35.1. The texts start at 1 again because the second
    // transcriber has its own counter.
    const double starts[] = {2.6, 12.6, resumedAt + 1.0, resumedAt + 11.0, resumedAt + 21.0};
    const QString texts[] = {QStringLiteral("utterance 1"), QStringLiteral("utterance 2"), QStringLiteral("utterance 1"),
                             QStringLiteral("utterance 2"), QStringLiteral("utterance 3")};
    for (int i = 1; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries.at(i).text, texts[i - 1]);
        EXPECT_NEAR(entries.at(i).start, starts[i - 1], 0.01) << "on the session's time line";
        // The journalled entry has id 1, so the added ones run from 2 to 6 without a gap or a
        // repeat, although two separate recoveries numbered them.
        EXPECT_EQ(entries.at(i).id, i + 1);
        EXPECT_EQ(entries.at(i).phase, TranscriptEntryPhase::final);
        // On the clock of the journal's entries.
        EXPECT_LE(std::abs(journalled.timestamp.msecsTo(entries.at(i).timestamp) - qint64((entries.at(i).start - journalled.start) * 1000.0)), 1);
    }
    record = awaitTask(service->loadSession(id));
    EXPECT_FALSE(record->transcriptionIncomplete);
    EXPECT_FALSE(QFileInfo::exists(journalPath(id)));
    EXPECT_TRUE(awaitTask(again->recoverInterruptedSessions()).isEmpty()) << "finished work is not done again";
}

namespace {

// The library's key, handed out at once unless the test holds it: then the next request
// waits (a save of the library, say) until the test lets it go.
struct HeldKeyProvider : SessionKeyProviding
{
    std::shared_ptr<const SessionKeyProviding> keys;
    mutable std::atomic<bool> hold{false};
    mutable std::atomic<int> waiting{0};

    QByteArray libraryMasterKey() const override
    {
        if (hold.load()) {
            // Counted before the wait, so once the test sees the number it knows that the caller
            // has arrived here and will stay until the hold is lifted.
            ++waiting;
            while (hold.load())
                QThread::msleep(5);
        }
        return keys->libraryMasterKey();
    }
};

} // namespace

// The program quits while the recovered session's last save is being written: the save
// completes, and with the session whole in the library the journal goes too, so the next
// start has nothing to recover again.
TEST_F(TranscriptManagerTest, AQuitDuringARecoveredSessionsLastSaveStillEndsItsJournal)
{
    // The journal covers the first 1.6 seconds; eleven seconds (one utterance) follow.
    const std::vector<float> audio = tone(qint64(12.6 * kCaptureSampleRate), 300.0f);
    const QString id = awaitTask(manager->beginSession(QDateTime::currentDateTime(), true));
    appendInBlocks(*manager, audio);
    manager->appendEntry(spokenEntry(1, QStringLiteral("alpha bravo"), AudioSource::microphone, 0.1));
    manager.reset();
    const auto entryCount = [&] { return awaitTask(service->loadTranscriptEntries(id)).size(); };

    closeLibrary();
    openLibrary();
    SteppedTranscriber tail;
    tail.released = 100;
    // Keeps the transcription open after its one utterance, so the save of that utterance is over
    // before the last save begins and the two can't be taken for each other.
    tail.holdFinish = true;
    auto heldKeys = std::make_shared<HeldKeyProvider>();
    heldKeys->keys = keys;
    auto restarted = makeManager(heldKeys);
    restarted->setTailTranscriber(tail.function());
    restarted->updateSessionIndex(stores.sessionIndex);
    // The utterance is saved; the transcription's end waits.
    ASSERT_TRUE(runEventsUntil([&] { return tail.finishing.load() && entryCount() == 2; }, 60000));

    // The transcription ends; the save of what it came to waits for the key.
    heldKeys->hold = true;
    // A failed assertion leaves the test early. Without this guard the save's thread would then
    // wait for the key forever and the test program could not end.
    const auto release = qScopeGuard([&] { heldKeys->hold = false; });
    tail.holdFinish = false;
    ASSERT_TRUE(runEventsUntil([&] { return heldKeys->waiting.load() == 1; }, 60000));

    // The quit; then the save is written.
    restarted.reset();
    heldKeys->hold = false;
    // The back reference asks for the same number twice: transcribed up to the full length. The
    // line for a save that stopped short of the end has two different numbers and doesn't match,
    // so the wait below can't end on the earlier save of the utterance.
    const QRegularExpression lastSave(QStringLiteral("Saved interrupted session %1 with \\d+ entries, transcribed up to ([\\d.]+) of \\1 seconds")
                                          .arg(QRegularExpression::escape(id)));
    ASSERT_TRUE(runEventsUntil(
        [&] {
            for (const DiagnosticsEntry &line : DiagnosticsRecorder::shared().entries())
                if (lastSave.match(line.message).hasMatch())
                    return true;
            return false;
        },
        60000));
    // The wait ends as soon as the log line shows up. One more round of events runs what is still
    // queued for this thread before the record and the journal are checked.
    QCoreApplication::processEvents();

    const std::optional<LibrarySession> record = awaitTask(service->loadSession(id));
    ASSERT_TRUE(record.has_value());
    EXPECT_FALSE(record->transcriptionIncomplete);
    EXPECT_EQ(entryCount(), 2);
    EXPECT_FALSE(QFileInfo::exists(journalPath(id))) << "the library holds it all";

    closeLibrary();
    openLibrary();
    auto again = makeManager();
    again->setTailTranscriber(tail.function());
    EXPECT_TRUE(awaitTask(again->recoverInterruptedSessions()).isEmpty()) << "nothing is recovered twice";
}

// An import writes its record first, its audio next and its transcript last; a recording's
// record precedes its journal. Whatever the stage at which the process ended, the next start
// leaves no empty session and keeps every one that was saved.
TEST_F(TranscriptManagerTest, StartUpSettlesSessionsThatAnInterruptedWriteLeftActive)
{
    enum class Stage { recordWritten, audioPartlyWritten, audioWhole, transcriptWritten };
    struct Case
    {
        const char *name;
        Stage stage;
        bool kept;
        int transcriberCalls;
    };
    const std::vector<float> audio = tone(qint64(3.5 * kCaptureSampleRate), 500.0f);
    const TranscriptEntry imported = spokenEntry(1, QStringLiteral("india juliett"), AudioSource::microphone, 0.2);
    // Neither of the first two stages has a journal or sealed audio, so the session goes, even
    // though 3.5 seconds include whole chunks. This differs from a killed recording, where the
    // journal shows that the chunks on disk are worth keeping.
    for (const Case &c : {Case{"record written", Stage::recordWritten, false, 0},
                          Case{"audio partly written", Stage::audioPartlyWritten, false, 0},
                          Case{"audio whole, no transcript", Stage::audioWhole, true, 1},
                          Case{"transcript written", Stage::transcriptWritten, true, 0}}) {
        SCOPED_TRACE(c.name);
        const QString id = awaitTask(service->createSession(QDateTime::currentDateTime().addDays(-1)));
        if (c.stage != Stage::recordWritten) {
            std::unique_ptr<RetainedAudioWriter> writer = service->openRetainedAudioWriter(id);
            writer->append(bytesOf(audio, 0, audio.size()));
            // Flushing puts the audio on disk without ending the stream, as if the process had
            // stopped midway, while finish seals it. That end is what lets recovery tell a whole
            // import from a partial one.
            if (c.stage == Stage::audioPartlyWritten)
                writer->flush();
            else
                writer->finish();
        }
        if (c.stage == Stage::transcriptWritten) {
            LibrarySession record = *awaitTask(service->loadSession(id));
            record.isActive = false;
            record.title = QStringLiteral("Board meeting");
            record.duration = 3.5;
            awaitTask(service->saveSession(record, {imported}));
        }

        // The next start, while this start's own import has just written its record.
        closeLibrary();
        openLibrary();
        // Created after the library was opened again and before recovery runs, so it is active and
        // empty just like the first case. Its date is older than that of the interrupted session,
        // so a comparison of dates would not protect it.
        const QString importing = awaitTask(service->createSession(QDateTime::currentDateTime().addDays(-2)));
        auto restarted = makeManager();
        std::vector<size_t> handed;
        restarted->setTailTranscriber(wholeTail([&](const std::vector<float> &samples, const CancellationToken &) {
            handed.push_back(samples.size());
            return QList<TranscriptEntry>{imported};
        }));
        const QStringList recovered = awaitTask(restarted->recoverInterruptedSessions());

        EXPECT_EQ(int(handed.size()), c.transcriberCalls);
        const std::optional<LibrarySession> record = awaitTask(service->loadSession(id));
        EXPECT_EQ(record.has_value(), c.kept);
        EXPECT_EQ(QFileInfo::exists(sessionFolder(id)), c.kept) << "nothing of a removed session stays on disk";
        if (c.kept) {
            EXPECT_FALSE(record->isActive);
            EXPECT_FALSE(record->transcriptionIncomplete);
            const QList<TranscriptEntry> entries = awaitTask(service->loadTranscriptEntries(id));
            ASSERT_EQ(entries.size(), 1);
            EXPECT_EQ(entries.first().text, imported.text);
            // There was no entry to continue from, so the audio is handed over from its beginning
            // and the start of 0.2 seconds stays as it is, with no offset added.
            EXPECT_DOUBLE_EQ(entries.first().start, imported.start);
            EXPECT_EQ(record->audioSize, c.stage == Stage::audioWhole || c.stage == Stage::transcriptWritten
                                             ? std::optional<qint64>(qint64(audio.size() * sizeof(float)))
                                             : std::nullopt);
        }
        // A session counts as recovered if recovery had to complete it. One that was already saved
        // is left out, and so is one that was removed.
        EXPECT_EQ(recovered.contains(id), c.stage == Stage::audioWhole);
        if (c.stage == Stage::audioWhole) {
            EXPECT_EQ(handed.front(), audio.size()) << "the whole audio is transcribed";
        }
        EXPECT_FALSE(QFileInfo::exists(journalPath(id)));
        const std::optional<LibrarySession> running = awaitTask(service->loadSession(importing));
        ASSERT_TRUE(running.has_value()) << "an import of the running program is left alone";
        EXPECT_TRUE(running->isActive);
        // Both sessions go before the next round; otherwise this round's import would still be
        // active after the library is reopened and would be settled as an interrupted one.
        awaitTask(service->deleteSessions({id, importing}));
    }
}

// The session folders on a small file system that runs full while the recording is written
// (the library index stays on the ordinary disk). What was written before the disk filled is
// never lost, what comes after it is held and written once there is space again, and audio
// held for too long is given up with the stream ended at its last whole chunk.
TEST_F(TranscriptManagerTest, AFullDiskKeepsTheAudioBeforeItAndResumesOnceSpaceIsBack)
{
    const QString sessionsRoot = QDir(dir.path()).filePath(QStringLiteral("sessions"));
    SmallFileSystem disk(sessionsRoot, 2 * 1024 * 1024);
    if (!disk.isMounted()) {
        // On the build server a skip would go unnoticed and this behaviour would stay untested, so
        // a missing mount is a failure there. Elsewhere the rights to mount may simply be lacking.
        if (qEnvironmentVariable("CI") == QLatin1String("true"))
            FAIL() << "a small file system could not be mounted: " << disk.error().toStdString();
        GTEST_SKIP() << "a small file system could not be mounted: " << disk.error().toStdString();
    }

    constexpr qint64 chunkBytes = EnvelopeCrypto::streamChunkBytes;
    // The size of one encrypted chunk in the file: libsodium adds a fixed number of bytes to each
    // message of a secretstream, and the format four more. With the stream's header in front, a
    // file of whole chunks has a size of headerBytes + n * recordBytes.
    constexpr qint64 recordBytes = 4 + chunkBytes + crypto_secretstream_xchacha20poly1305_ABYTES;
    constexpr qint64 headerBytes = 5 + crypto_secretstream_xchacha20poly1305_HEADERBYTES;
    const qint64 secondBytes = qint64(kCaptureSampleRate) * qint64(sizeof(float));
    // One second of a tone, repeated: the expected audio is that block over and over.
    const std::vector<float> second = tone(kCaptureSampleRate, 523.0f);
    const auto expectedAudio = [&](qint64 bytes) {
        QByteArray out;
        while (out.size() < bytes)
            out += bytesOf(second, 0, second.size());
        out.truncate(bytes);
        return out;
    };
    const auto appendSeconds = [&](TranscriptManager &writer, int seconds) {
        for (int i = 0; i < seconds; ++i)
            appendInBlocks(writer, second);
    };
    // Reads the audio the way playback does, a second path beside the service's own read, so the
    // test also shows that a stream that was interrupted and resumed can be played.
    const auto playable = [&](const QString &id) {
        ImportedAudioPlaybackProvider playback(keys, stores.sessionIndex);
        return playback.retrieveAudio(id, [](double) {}, CancellationToken::none());
    };

    enum class SpaceBack { whileRecording, afterStop, never };
    struct Case
    {
        const char *name;
        SpaceBack spaceBack;
    };
    int offset = 0;
    for (const Case &c : {Case{"space freed while recording", SpaceBack::whileRecording},
                          Case{"space freed after Stop, then Retry Saving", SpaceBack::afterStop},
                          Case{"the disk stays full past what is held", SpaceBack::never}}) {
        SCOPED_TRACE(c.name);
        auto writer = makeManager();
        QList<QPair<TranscriptManager::RetainedAudioState, QString>> told;
        QMutex toldMutex;
        writer->setRetainedAudioObserver([&](TranscriptManager::RetainedAudioState state, const QString &reason) {
            // The observer may be called from another thread than the one that reads the list, so
            // both sides take the lock.
            QMutexLocker lock(&toldMutex);
            told.append({state, reason});
        });
        const QString id = awaitTask(writer->beginSession(QDateTime::currentDateTime().addSecs(offset += 10), true));
        const TranscriptEntry entry = spokenEntry(1, QStringLiteral("kilo lima"), AudioSource::microphone, 0.5);
        writer->appendEntry(entry);

        // About three chunks of room, then the disk is full: the fourth chunk is cut off.
        ASSERT_TRUE(disk.fillLeaving(3 * recordBytes + 8 * 1024));
        appendSeconds(*writer, 8);
        const QString audioPath = sessionFile(id, SessionService::audioFileName());
        // The division drops a remainder, so this alone would hide a cut-off chunk; the comparison
        // of the exact size below is what rules one out. The bounds are loose because the file
        // system's own needs decide how many chunks fit.
        const qint64 keptChunks = (QFileInfo(audioPath).size() - headerBytes) / recordBytes;
        EXPECT_GE(keptChunks, 2);
        EXPECT_LT(keptChunks, 7);
        EXPECT_EQ(QFileInfo(audioPath).size(), headerBytes + keptChunks * recordBytes) << "the file ends at a whole chunk";
        {
            QMutexLocker lock(&toldMutex);
            // Several chunks fail to be written in these eight seconds, yet the observer hears of
            // it once: it is told when the state changes and not at each failed attempt.
            ASSERT_EQ(told.size(), 1);
            EXPECT_EQ(told.at(0).first, TranscriptManager::RetainedAudioState::waiting);
            EXPECT_EQ(told.at(0).second, QStringLiteral("The disk is full."));
        }

        qint64 expectedBytes = 8 * secondBytes;
        TranscriptManager::RetainedAudioState last = TranscriptManager::RetainedAudioState::waiting;
        switch (c.spaceBack) {
        case SpaceBack::whileRecording:
            ASSERT_TRUE(disk.freeUp());
            appendSeconds(*writer, 2);
            // All ten seconds are expected, without a gap: the chunks held in memory are written
            // first and the new audio after them.
            expectedBytes += 2 * secondBytes;
            last = TranscriptManager::RetainedAudioState::kept;
            EXPECT_NO_THROW(awaitTask(writer->finishSession({10, false, false})));
            break;
        case SpaceBack::afterStop:
            try {
                // Stopping on a full disk has to fail with a cause the user can act on. The held
                // audio exists only in memory at this point, so ending the session here would lose
                // it.
                awaitTask(writer->finishSession({8, false, false}));
                ADD_FAILURE() << "the save succeeded on a full disk";
            } catch (const OrvellaError &error) {
                EXPECT_EQ(storageProblemOf(error), StorageProblem::diskFull) << error.localizedDescription().toStdString();
                EXPECT_TRUE(error.localizedDescription().contains(QStringLiteral("The disk is full.")))
                    << error.localizedDescription().toStdString();
            }
            EXPECT_EQ(writer->currentSessionId(), id) << "kept for Retry Saving";
            ASSERT_TRUE(disk.freeUp());
            EXPECT_NO_THROW(awaitTask(writer->finishSession({8, false, false})));
            break;
        case SpaceBack::never: {
            const int held = int(TranscriptManager::maximumHeldAudioSeconds);
            appendSeconds(*writer, held);
            // Appending the full limit on top of what was already held goes past it for certain.
            // The held audio is then dropped, and what is left are the chunks written before the
            // disk filled.
            expectedBytes = keptChunks * chunkBytes;
            last = TranscriptManager::RetainedAudioState::givenUp;
            ASSERT_TRUE(disk.freeUp());
            // The space is back, but this second must not reach the file: after the gap it would
            // sit directly behind much older audio, and everything from there on would play at the
            // wrong time.
            appendSeconds(*writer, 1); // no longer kept
            EXPECT_NO_THROW(awaitTask(writer->finishSession({8.0 + held + 1, false, false})));
            break;
        }
        }
        {
            QMutexLocker lock(&toldMutex);
            // The observer hears of waiting in all three cases. A second message, kept or given
            // up, comes only when that is settled during the recording; space that returns after
            // the stop brings none.
            ASSERT_EQ(told.size(), last == TranscriptManager::RetainedAudioState::waiting ? 1 : 2);
            EXPECT_EQ(told.last().first, last);
        }
        EXPECT_FALSE(writer->hasUnsavedTranscript());
        const auto record = awaitTask(service->loadSession(id));
        ASSERT_TRUE(record.has_value());
        EXPECT_FALSE(record->isActive);
        EXPECT_EQ(record->audioSize, expectedBytes);
        EXPECT_EQ(awaitTask(service->loadTranscriptEntries(id)), QList<TranscriptEntry>{entry});
        const RetainedAudio stored = awaitTask(service->readRetainedAudio(id, CancellationToken::none()));
        // This holds for the audio that was given up as well: the stream was ended properly at its
        // last whole chunk, so a reader takes it for a short recording and not a damaged one.
        EXPECT_FALSE(stored.isTruncated) << "the stream is sealed";
        const QByteArray played = playable(id);
        EXPECT_EQ(played.size(), expectedBytes);
        EXPECT_TRUE(played == expectedAudio(expectedBytes)) << "the audio plays back sample for sample";
        std::printf("[ figures  ] %s: %lld chunks on disk when it filled; %lld audio bytes kept, %.2f s playable\n", c.name,
                    static_cast<long long>(keptChunks), static_cast<long long>(played.size()),
                    double(played.size()) / double(secondBytes));
        ASSERT_TRUE(disk.freeUp());
    }
}
