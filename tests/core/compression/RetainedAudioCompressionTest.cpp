/*
 * Exercises compression of a session's retained audio through the library service. Tests save a
 * session, write PCM as its audio, ask the service to compress it, and then read the result back
 * or inspect the files. A call that compresses returns no value; otherwise it returns the reason
 * for skipping. The last test puts AudioCompressQueue on top: a scan lists the candidates, the
 * queue runs the same service call on them, and a virtual clock with a pump of the event loop
 * decides when it may act.
 */
#include <QCoreApplication>

#include "core/audio/SpeechFixture.h"
#include "core/compression/AudioCompressCandidate.h"
#include "core/compression/AudioCompressQueue.h"
#include "core/compression/AudioPayloadFormat.h"
#include "core/library/LibraryErrors.h"
#include "core/library/LibraryTestFixture.h"
#include "core/recording/TranscriptJournal.h"
#include "support/VirtualClock.h"

#include <QElapsedTimer>

#include <cmath>
#include <numbers>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;

namespace {

QByteArray speechPcm()
{
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("speech.wav"));
    std::vector<float> samples;
    if (orvella::testing::makeSpeechWav(wav, QStringLiteral("Please send the signed contract to the legal team by Friday.")))
        samples = orvella::testing::readWavSamples(wav);
    if (samples.empty()) { // without the speech tools: a gliding tone with pauses
        samples.resize(16000 * 3);
        // Quarter-second stretches of 4000 samples alternate between tone and silence, starting
        // with tone. The pitch rises twice as fast as the factor in the sine: at i = 1000 the
        // factor is 210 but the pitch is 220 Hz, because i also multiplies it.
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = (i / 4000) % 2 ? 0.0f : 0.4f * float(std::sin(2 * std::numbers::pi * (200 + i * 0.01) * double(i) / 16000));
    }
    return QByteArray(reinterpret_cast<const char *>(samples.data()), qsizetype(samples.size() * sizeof(float)));
}

double snrDb(const QByteArray &original, const QByteArray &decoded)
{
    const float *a = reinterpret_cast<const float *>(original.constData());
    const float *b = reinterpret_cast<const float *>(decoded.constData());
    double signal = 0, noise = 0;
    for (qsizetype i = 0; i < original.size() / 4; ++i) {
        signal += double(a[i]) * a[i];
        noise += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    }
    return 10 * std::log10(signal / std::max(noise, 1e-20));
}

// Conditions under which nothing stands in the way of compression, given a finished session with
// raw audio; the skip test changes one member at a time to block it.
AudioCompressConditions compressing()
{
    AudioCompressConditions conditions;
    conditions.fidelityPolicy = AudioFidelityPolicy::compressAfterAnalysis;
    return conditions;
}

} // namespace

class RetainedAudioCompression : public test::LibraryFixture
{
};

// The stored audio becomes an Opus payload and reads back as PCM of the same length within the
// codec's error bound (see AudioPayloadFormatTest for the measured figures).
TEST_F(RetainedAudioCompression, CompressedAudioReadsBackWithinTheErrorBound)
{
    const LibrarySession session = saveSession(QDateTime::currentDateTime(), QStringLiteral("Call"));
    const QByteArray pcm = speechPcm();
    awaitTask(service->writeRetainedAudio(session.id, pcm));
    const QString audioPath = sessionFile(session.id, SessionService::audioFileName());
    const qint64 before = QFileInfo(audioPath).size();
    EXPECT_EQ(awaitTask(service->audioPayloadFormat(session.id)), AudioPayloadFormat::pcmFloat32);

    EXPECT_EQ(awaitTask(service->compressRetainedAudio(session.id, compressing())), std::nullopt);

    EXPECT_EQ(awaitTask(service->audioPayloadFormat(session.id)), AudioPayloadFormat::opusSpeech);
    const RetainedAudio audio = awaitTask(service->readRetainedAudio(session.id, CancellationToken::none()));
    ASSERT_EQ(audio.pcm.size(), pcm.size());
    EXPECT_FALSE(audio.isTruncated);
    EXPECT_GT(snrDb(pcm, audio.pcm), 9.0);
    const qint64 after = QFileInfo(audioPath).size();
    // Compares whole files, so what the store adds around the audio counts too. One second of PCM
    // is 64000 bytes and would have to end below about 4267.
    EXPECT_LT(after * 15, before) << before << " -> " << after;
    const auto record = awaitTask(service->loadSession(session.id));
    ASSERT_TRUE(record && record->audioSize);
    EXPECT_LT(*record->audioSize * 15, pcm.size());
    // Compression replaces the audio and must leave the title and the transcript of the session as
    // they were.
    EXPECT_EQ(record->title, session.title);
    EXPECT_EQ(awaitTask(service->loadTranscriptEntries(session.id)).size(), 1);

    // A second pass must not encode again, since going through a lossy codec twice adds further
    // loss.
    EXPECT_EQ(awaitTask(service->compressRetainedAudio(session.id, compressing())), AudioCompressSkipReason::alreadyCompressed);
}

TEST_F(RetainedAudioCompression, SkipReasonsLeaveTheAudioAsItWas)
{
    const QByteArray pcm = speechPcm().left(16000 * 4);
    const LibrarySession stored = saveSession(QDateTime::currentDateTime().addSecs(-600), QStringLiteral("Stored"));
    awaitTask(service->writeRetainedAudio(stored.id, pcm));
    const LibrarySession silent = saveSession(QDateTime::currentDateTime().addSecs(-1200), QStringLiteral("No audio"));
    // Created but not saved, so this session still counts as unfinished; having audio does not
    // make it ready.
    const QString recording = awaitTask(service->createSession(QDateTime::currentDateTime()));
    awaitTask(service->writeRetainedAudio(recording, pcm));
    // Saved, but its transcript journal says the rest of its audio is still to be transcribed.
    const LibrarySession owing = saveSession(QDateTime::currentDateTime().addSecs(-1800), QStringLiteral("Owing"));
    awaitTask(service->writeRetainedAudio(owing.id, pcm));
    // An empty journal is enough: its presence marks the session as unfinished.
    QFile journal(sessionFile(owing.id, TranscriptJournal::fileName()));
    ASSERT_TRUE(journal.open(QIODevice::WriteOnly));
    journal.close();

    // final tells whether the reason will last. Policy, missing audio and a missing session are
    // final; recording, refinement, speaker identification and unfinished transcription pass, so a
    // later attempt can succeed.
    struct Case { QString id; AudioCompressConditions conditions; AudioCompressSkipReason reason; bool final; };
    AudioCompressConditions fullFidelity = compressing();
    fullFidelity.fidelityPolicy = AudioFidelityPolicy::fullFidelity;
    AudioCompressConditions recorded = compressing();
    recorded.isBeingRecorded = true;
    AudioCompressConditions refined = compressing();
    refined.isBeingRefined = true;
    AudioCompressConditions identifying = compressing();
    identifying.isIdentifyingSpeakers = true;
    const QList<Case> cases{
        {stored.id, fullFidelity, AudioCompressSkipReason::fullFidelityPolicy, true},
        {silent.id, compressing(), AudioCompressSkipReason::noRetainedAudio, true},
        {stored.id, recorded, AudioCompressSkipReason::sessionRecording, false},
        {QStringLiteral("20200101-000000"), compressing(), AudioCompressSkipReason::sessionNotFound, true},
        {stored.id, refined, AudioCompressSkipReason::speakerRefinementRunning, false},
        {stored.id, identifying, AudioCompressSkipReason::speakerIdentificationRunning, false},
        {recording, compressing(), AudioCompressSkipReason::recordingUnfinished, false},
        {owing.id, compressing(), AudioCompressSkipReason::recordingUnfinished, false},
    };
    const auto files = snapshotFiles();
    for (const Case &c : cases) {
        EXPECT_EQ(awaitTask(service->compressRetainedAudio(c.id, c.conditions)), c.reason) << qPrintable(c.id);
        EXPECT_EQ(isFinal(c.reason), c.final) << qPrintable(description(c.reason));
    }
    EXPECT_EQ(snapshotFiles(), files);
    EXPECT_EQ(awaitTask(service->readRetainedAudio(stored.id, CancellationToken::none())).pcm, pcm);
    // An identifier that would lead out of the sessions folder is an error, not a skip, unlike a
    // well-formed one that is not found.
    EXPECT_THROW(awaitTask(service->compressRetainedAudio(QStringLiteral("../x"), compressing())), InvalidSessionIdentifierError);
}

TEST_F(RetainedAudioCompression, DamagedCompressedAudioIsReportedNotDecoded)
{
    const LibrarySession session = saveSession(QDateTime::currentDateTime(), QStringLiteral("Call"));
    awaitTask(service->writeRetainedAudio(session.id, speechPcm()));
    ASSERT_EQ(awaitTask(service->compressRetainedAudio(session.id, compressing())), std::nullopt);
    const QString path = sessionFile(session.id, SessionService::audioFileName());
    // One altered byte near the end must fail the whole read, and with the library's own error
    // type, so callers need not know AudioPayloadError.
    flipByte(path, QFileInfo(path).size() - 40);
    EXPECT_THROW(awaitTask(service->readRetainedAudio(session.id, CancellationToken::none())), SessionContentCorruptedError);
}

TEST_F(RetainedAudioCompression, CandidatesAreTheSessionFoldersHoldingAudioNewestFirst)
{
    const QByteArray pcm = speechPcm().left(1600 * 4);
    const LibrarySession older = saveSession(QDateTime(QDate(2025, 3, 1), QTime(9, 0)), QStringLiteral("Older"));
    const LibrarySession newer = saveSession(QDateTime(QDate(2025, 4, 1), QTime(9, 0)), QStringLiteral("Newer"));
    saveSession(QDateTime(QDate(2025, 5, 1), QTime(9, 0)), QStringLiteral("Without audio"));
    awaitTask(service->writeRetainedAudio(older.id, pcm));
    awaitTask(service->writeRetainedAudio(newer.id, pcm));
    const QDir sessions(QDir(dir.path()).filePath(QStringLiteral("sessions")));
    // Neither a hidden folder nor a stray file counts.
    ASSERT_TRUE(sessions.mkpath(QStringLiteral(".20250601-090000")));
    QFile(sessions.filePath(QStringLiteral(".20250601-090000/audio.enc"))).open(QIODevice::WriteOnly);
    QFile(sessions.filePath(QStringLiteral("audio.enc"))).open(QIODevice::WriteOnly);

    const QList<AudioCompressCandidate> candidates = AudioCompressCandidate::scan(sessions.path());
    ASSERT_EQ(candidates.size(), 2);
    EXPECT_EQ(candidates.at(0).sessionId, newer.id);
    EXPECT_EQ(candidates.at(1).sessionId, older.id);
    // The size is what the audio takes in storage, so it exceeds the 6400 bytes of PCM.
    EXPECT_GT(candidates.at(0).audioBytes, pcm.size());
    EXPECT_TRUE(AudioCompressCandidate::scan(dir.filePath(QStringLiteral("missing"))).isEmpty());
}

// The queue end to end over the real store: nothing is compressed while the application is
// busy; afterwards every candidate is compressed once, and a final skip is not retried.
TEST_F(RetainedAudioCompression, QueueCompressesTheScannedCandidatesOnceTheApplicationIsIdle)
{
    const QByteArray pcm = speechPcm().left(16000 * 4 * 2);
    const LibrarySession first = saveSession(QDateTime::currentDateTime().addSecs(-900), QStringLiteral("First"));
    const LibrarySession second = saveSession(QDateTime::currentDateTime().addSecs(-300), QStringLiteral("Second"));
    awaitTask(service->writeRetainedAudio(first.id, pcm));
    awaitTask(service->writeRetainedAudio(second.id, pcm));

    // Declared before the queue, like busy and outcomes, because the queue refers to them until it
    // is destroyed.
    VirtualClock clock;
    bool busy = true;
    QList<std::optional<AudioCompressSkipReason>> outcomes;
    auto store = service;
    AudioCompressQueue queue(
        std::chrono::seconds(5), [&] { return busy; }, std::nullopt,
        [&, store](QString id) -> QCoro::Task<AudioCompressQueue::RunResult> {
            // The id is a by-value parameter so that it lives in the coroutine frame across the
            // co_await.
            auto compress = store->compressRetainedAudio(id, compressing());
            const auto skipped = co_await std::move(compress);
            outcomes.append(skipped);
            // No skip and final skips end the work on this session; a passing reason such as
            // sessionRecording asks the queue to try again.
            co_return skipped && !isFinal(*skipped) ? AudioCompressQueue::RunResult::retry
                                                    : AudioCompressQueue::RunResult::done;
        },
        clock);
    for (const AudioCompressCandidate &candidate : AudioCompressCandidate::scan(service->sessionsDirectory()))
        awaitTask(queue.enqueue(candidate.sessionId));
    awaitTask(queue.enqueue(first.id)); // already pending: once only

    // Moves virtual time, then runs the event loop at least once so the queue can notice it, and
    // goes on while a session is being compressed. Compression takes real time, so the limit of 10
    // seconds is measured with a real timer and keeps a job that never ends from holding the loop.
    auto pump = [&](std::chrono::milliseconds by) {
        clock.advance(by);
        QElapsedTimer wait;
        wait.start();
        do
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        while (queue.runningSessionId() && wait.elapsed() < 10000);
    };
    // Thirty virtual seconds are six times the five seconds given to the queue, so only busy can
    // be holding it back.
    pump(std::chrono::seconds(30));
    EXPECT_TRUE(outcomes.isEmpty());
    EXPECT_EQ(awaitTask(service->audioPayloadFormat(first.id)), AudioPayloadFormat::pcmFloat32);

    busy = false;
    // The bound of four steps keeps a queue that never goes idle from looping for ever.
    for (int i = 0; i < 4 && queue.isActive(); ++i)
        pump(std::chrono::seconds(5));
    // Exactly two results, both without a skip: the second enqueue of first added no run.
    EXPECT_EQ(outcomes, (QList<std::optional<AudioCompressSkipReason>>{std::nullopt, std::nullopt}));
    for (const QString &id : {first.id, second.id})
        EXPECT_EQ(awaitTask(service->audioPayloadFormat(id)), AudioPayloadFormat::opusSpeech);

    // Enqueued again (as the next start-up scan would): a final skip, done with.
    awaitTask(queue.enqueue(first.id));
    // Moves no time and just runs the event loop, so what the enqueue left pending is dealt with
    // before the five seconds pass.
    pump(std::chrono::seconds(0));
    pump(std::chrono::seconds(5));
    ASSERT_EQ(outcomes.size(), 3);
    EXPECT_EQ(outcomes.last(), AudioCompressSkipReason::alreadyCompressed);
    // A queue that meant to retry would still be active.
    EXPECT_FALSE(queue.isActive());
}
