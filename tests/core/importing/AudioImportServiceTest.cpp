/*
 * Exercises the audio import service end to end: real media files are generated, handed over as
 * batches, and the outcome is read back through the library service and the session index. A test
 * builds an importer with makeService, submits files through importAndWait or importSources, and
 * collects the outcome as a batch result, a progress stream, or both. The fixture's decoder,
 * session service and stores are shared, so stored sessions can be compared with what the decoder
 * yields and with how many sessions the index holds. Streams are taken before a batch is
 * submitted, because the tests expect to see its first queued snapshot.
 */
#include "ImportFixture.h"

#include "core/importing/AudioImportDecoder.h"
#include "core/importing/MediaImportSourceResolver.h"
#include "core/library/SessionIndex.h"

#include <QRandomGenerator>
#include <QtEndian>

#include <cstring>

namespace orvella::test {
namespace {

using core::AudioImportPhase;

class AudioImportServiceTest : public ImportFixture
{
protected:
    // A service destroyed by the test leaves its cancelled sleeps to notice the cancellation;
    // they finish here rather than stay suspended past the test.
    void TearDown() override { orvella::test::drainPendingWork(); }
};

// The seven words of kImportedSpeech, lower case and without punctuation. The transcript check
// asks for 4 of them, which leaves room for recognition errors without accepting an empty or
// unrelated transcript.
const QStringList kWords{QStringLiteral("hello"), QStringLiteral("world"), QStringLiteral("one"), QStringLiteral("two"),
                         QStringLiteral("three"), QStringLiteral("four"), QStringLiteral("five")};
const QString kImportedSpeech = QStringLiteral("hello world. one two three four five.");

TEST_F(AudioImportServiceTest, AudioAndVideoFilesBecomeTranscribedSessionsAndADamagedFileFailsAlone)
{
    const QString wav = speechFile(QStringLiteral("standup.wav"), kImportedSpeech);
    const QString mp3 = speechFile(QStringLiteral("call.mp3"), kImportedSpeech, {QStringLiteral("-c:a"), QStringLiteral("libmp3lame"), QStringLiteral("-b:a"), QStringLiteral("64k")});
    const QString ogg = speechFile(QStringLiteral("review.ogg"), kImportedSpeech, {QStringLiteral("-c:a"), QStringLiteral("libvorbis")});
    const QString damaged = path(QStringLiteral("damaged.wav"));
    {
        // The inner scope closes the file, and so flushes it, before the import reads it.
        QFile file(damaged);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The buffer may start uninitialised because fillRange overwrites it completely: 40000
        // bytes are 10000 quint32 values. The fixed seed gives the same bytes on every run.
        QByteArray noise(40000, Qt::Uninitialized);
        QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
        file.write(noise);
    }
    // A stereo 44.1 kHz video with a picture track: only its audio is imported.
    const QString speechWav = speechFile(QStringLiteral("video-audio.wav"), kImportedSpeech);
    // The arguments bring their own two inputs, a generated test picture and speechWav. The
    // picture source has no end of its own, so -shortest stops the file when the speech ends.
    const QString video = speechFile(QStringLiteral("screen recording.mp4"), QString(),
                                     {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                      QStringLiteral("testsrc=size=160x120:rate=10"), QStringLiteral("-i"), speechWav,
                                      QStringLiteral("-shortest"), QStringLiteral("-c:v"), QStringLiteral("mpeg4"),
                                      QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-ac"),
                                      QStringLiteral("2"), QStringLiteral("-ar"), QStringLiteral("44100")});
    // Confirms that the generated file really has a picture track; without one the test would pass
    // without covering video input.
    ASSERT_TRUE(decoder->probe(video).hasVideo);

    auto importer = makeService();
    // Taken before the batch is submitted, since the first snapshot read below has to be the
    // queued one.
    auto stream = importer->progressUpdates();
    // The damaged file sits in the middle, so the two files after it show that the batch carries
    // on past a failure.
    const auto result = importAndWait(*importer, {wav, mp3, damaged, ogg, video});

    ASSERT_EQ(result.failures.size(), 1);
    EXPECT_EQ(result.failures.at(0).fileUrl, url(damaged));
    EXPECT_EQ(result.failures.at(0).reason, QStringLiteral("The file is damaged or not in a supported audio or video format."));
    ASSERT_EQ(result.successes.size(), 4);
    // Successes keep the order of submission with the failed file left out, so index 2 is the ogg
    // file although it was submitted fourth. Each title is the file name without its extension.
    const QStringList titles{QStringLiteral("standup"), QStringLiteral("call"), QStringLiteral("review"), QStringLiteral("screen recording")};
    for (int i = 0; i < 4; ++i) {
        const auto &success = result.successes.at(i);
        const auto session = awaitTask(service->loadSession(success.sessionId));
        ASSERT_TRUE(session.has_value());
        EXPECT_EQ(session->title, titles.at(i));
        EXPECT_TRUE(session->isImportedFile) << "the session says it was made from a file";
        EXPECT_FALSE(session->isActive);
        EXPECT_NEAR(session->duration, success.duration, 1e-9);
        EXPECT_GT(success.duration, 2.0);
        EXPECT_TRUE(session->hasAudio()) << "imported audio is retained";
        const QString text = transcriptText(success.sessionId);
        EXPECT_GE(recognised(text, kWords), 4) << titles.at(i).toStdString() << ": " << text.toStdString();
    }
    EXPECT_EQ(stores.sessionIndex->sessionCount(), 4) << "the damaged file leaves no session behind";

    // The stream showed the batch queued, processing each file, and completed with every count.
    std::vector<core::AudioImportProgressSnapshot> snapshots;
    // Stops at the terminal snapshot rather than at the end of the stream: the importer is still
    // alive, so the stream stays open and a further read would wait for a snapshot that isn't
    // coming.
    while (true) {
        auto next = stream->next();
        auto snapshot = awaitTask(std::move(next));
        // An empty value means the stream ended before any terminal phase; the assertion also
        // guards the dereference below.
        ASSERT_TRUE(snapshot.has_value());
        snapshots.push_back(*snapshot);
        if (core::isTerminal(snapshot->phase))
            break;
    }
    EXPECT_EQ(snapshots.front().phase, AudioImportPhase::queued);
    EXPECT_EQ(snapshots.front().processedCount, 0);
    EXPECT_EQ(snapshots.back().phase, AudioImportPhase::completed);
    // A failed file counts as processed too: 4 successes and 1 failure give 5.
    EXPECT_EQ(snapshots.back().processedCount, 5);
    EXPECT_EQ(snapshots.back().totalCount, 5);
    EXPECT_EQ(snapshots.back().failedCount, 1);
    // Looks for one file by name, as the number of processing snapshots for a file is not fixed
    // here.
    EXPECT_TRUE(std::any_of(snapshots.begin(), snapshots.end(), [&](const auto &s) {
        return s.phase == AudioImportPhase::processing && s.fileUrl == url(ogg);
    }));
    // Starts at 1 because each snapshot is compared with the one before it. Equal counts are
    // allowed, since several snapshots can be sent during one file.
    for (size_t i = 1; i < snapshots.size(); ++i)
        EXPECT_GE(snapshots[i].processedCount, snapshots[i - 1].processedCount);
    EXPECT_TRUE(awaitTask(importer->batchSnapshots()).isEmpty()) << "a collected result leaves the service";
}

TEST_F(AudioImportServiceTest, RetainedAudioIsExactlyTheDecodedAudio)
{
    // A float WAV at the library's own rate is stored sample for sample; a compressed file is
    // stored as exactly what its decoder produced.
    const QString speech = speechFile(QStringLiteral("source.wav"), kImportedSpeech);
    const QString floatWav = path(QStringLiteral("float.wav"));
    int code = -1;
    // Rewrites the speech as 32-bit float samples, the sample format the retained audio is
    // compared in, so that no conversion stands between the file and the store.
    runCommand(QStringLiteral("sox"), {speech, QStringLiteral("-e"), QStringLiteral("floating-point"), QStringLiteral("-b"), QStringLiteral("32"), floatWav}, &code);
    ASSERT_EQ(code, 0);
    const QString mp3 = speechFile(QStringLiteral("call.mp3"), kImportedSpeech, {QStringLiteral("-c:a"), QStringLiteral("libmp3lame"), QStringLiteral("-ar"), QStringLiteral("44100"), QStringLiteral("-ac"), QStringLiteral("2")});

    auto importer = makeService();
    const auto result = importAndWait(*importer, {floatWav, mp3});
    ASSERT_EQ(result.successes.size(), 2) << (result.failures.isEmpty() ? std::string() : result.failures[0].reason.toStdString());

    QFile file(floatWav);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray wavBytes = file.readAll();
    // The samples are located by searching for the chunk name, because other chunks may come
    // before it. The name takes 4 bytes and the size another 4: if it is found at 56, the size is
    // at 60 and the samples start at 64. A missing chunk gives -1, which the assertion below
    // catches.
    const qsizetype data = wavBytes.indexOf("data");
    ASSERT_GT(data, 0);
    quint32 dataSize = 0;
    // Copied with memcpy because the offset inside the byte array need not be aligned for a
    // quint32.
    std::memcpy(&dataSize, wavBytes.constData() + data + 4, 4);
    // Cut to the declared size, so that any chunk after the samples stays out of the comparison.
    const QByteArray expectedFloat = wavBytes.mid(data + 8, dataSize);

    const auto storedFloat = awaitTask(service->readRetainedAudio(result.successes[0].sessionId, CancellationToken::none()));
    EXPECT_FALSE(storedFloat.isTruncated);
    EXPECT_EQ(storedFloat.pcm.size(), expectedFloat.size());
    EXPECT_TRUE(storedFloat.pcm == expectedFloat) << "uncompressed 16 kHz float audio is stored bit for bit";

    QByteArray decodedMp3;
    // Runs the same decoder directly and collects the raw bytes of its blocks. Equality with the
    // stored audio then shows that the import neither altered, dropped nor repeated a block.
    decoder->decode(
        mp3, [&](std::span<const float> s) { decodedMp3.append(reinterpret_cast<const char *>(s.data()), qsizetype(s.size_bytes())); },
        CancellationToken::none());
    const auto storedMp3 = awaitTask(service->readRetainedAudio(result.successes[1].sessionId, CancellationToken::none()));
    EXPECT_TRUE(storedMp3.pcm == decodedMp3);
    // Bytes divided by 4 per float sample and by 16000 samples per second give seconds: 128000
    // bytes are 32000 samples, or 2.0 s. The tolerance is there because MP3 encoding pads the
    // audio slightly.
    EXPECT_NEAR(double(storedMp3.pcm.size()) / 4 / 16000, double(expectedFloat.size()) / 4 / 16000, 0.1)
        << "44.1 kHz stereo is resampled to 16 kHz mono of the same length";
}

// An AIFF file whose header announces 12.5 hours of 8 kHz audio (it holds one second): what the
// container declares is enough to refuse it before anything is decoded or stored.
QByteArray overLongAiff()
{
    // AIFF stores its numbers in big-endian order, so sizes and counts are converted whatever the
    // byte order of the machine.
    auto be32 = [](quint32 v) {
        QByteArray b(4, '\0');
        qToBigEndian(v, b.data());
        return b;
    };
    QByteArray comm;
    // The frame count makes the file too long: 360000000 frames at 8000 per second are 45000 s, or
    // 12.5 hours, just over the limit of 12.
    comm += QByteArray::fromHex("0001") + be32(360000000) + QByteArray::fromHex("0010");
    comm += QByteArray::fromHex("400BFA00000000000000"); // 8000 as an 80-bit extended float
    // Two zero fields come before the samples; 16000 bytes of 16-bit mono are 8000 samples, the
    // one second really present.
    QByteArray ssnd = be32(0) + be32(0) + QByteArray(16000, '\x10');
    // A chunk's size leaves out its own 8-byte header, so COMM declares 18 and SSND 16008. Both
    // are even, so neither needs the padding byte AIFF puts after an odd chunk. The FORM size
    // covers everything after it, including the AIFF tag.
    QByteArray body = QByteArray("AIFF") + "COMM" + be32(quint32(comm.size())) + comm + "SSND" + be32(quint32(ssnd.size())) + ssnd;
    return QByteArray("FORM") + be32(quint32(body.size())) + body;
}

TEST_F(AudioImportServiceTest, EachBadFileFailsWithItsReasonAndTheRestImport)
{
    // One bad file: its name, how to create it, and the failure expected. The files are created in
    // a loop after the table is built, so make receives the full path at that point.
    struct Case
    {
        QString name;
        std::function<void(const QString &)> make;
        // Compared as a prefix, so a case may give just the beginning of a longer message, as
        // cut.wav does.
        QString reason;
    };
    const QString good = speechFile(QStringLiteral("good.wav"), kImportedSpeech);
    // Three times the speech, so that the third kept by the cut.wav case still holds a fair amount
    // of audio and the failure comes from the missing rest.
    const QString longWav = speechFile(QStringLiteral("long.wav"), kImportedSpeech + QLatin1Char(' ') + kImportedSpeech + QLatin1Char(' ') + kImportedSpeech);
    auto write = [](const QByteArray &bytes) {
        // The bytes are captured by value because the returned function runs long after the
        // temporary passed to write is gone.
        return [bytes](const QString &file) {
            QFile f(file);
            // A failed assertion returns from this lambda alone, not from the test; gtest still
            // records it as a failure.
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        };
    };
    const std::vector<Case> cases{
        {QStringLiteral("missing.wav"), [](const QString &) {}, QStringLiteral("The file could not be found.")},
        {QStringLiteral("empty.mp3"), write(QByteArray()), QStringLiteral("The file is empty.")},
        {QStringLiteral("notes.mp3"), write(QByteArrayLiteral("These are meeting notes, not audio.\n").repeated(50)),
         QStringLiteral("The file is damaged or not in a supported audio or video format.")},
        {QStringLiteral("notes.txt"), write(QByteArrayLiteral("text")), QStringLiteral("Files of this type cannot be imported.")},
        {QStringLiteral("cut.wav"),
         [&](const QString &file) {
             QFile::copy(longWav, file);
             QFile f(file);
             // The header at the start survives and still announces the full length, while two
             // thirds of the file are gone. That mismatch is what the import has to notice.
             f.resize(f.size() / 3);
         },
         QStringLiteral("The file ends early; it seems to be incomplete")},
        {QStringLiteral("all-day.aiff"), write(overLongAiff()),
         QStringLiteral("The file is too long to import: at most 12 hours of audio can be imported.")},
        {QStringLiteral("silent-video.mp4"),
         [&](const QString &file) {
             int code = -1;
             runCommand(QStringLiteral("ffmpeg"), {QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                                   QStringLiteral("testsrc=size=64x64:rate=5:duration=1"), QStringLiteral("-c:v"), QStringLiteral("mpeg4"), file},
                        &code);
             ASSERT_EQ(code, 0);
         },
         QStringLiteral("The file contains no audio track.")},
    };
    QStringList files;
    for (const Case &c : cases) {
        c.make(path(c.name));
        files.append(path(c.name));
    }
    // Placed last, so it is imported only if the batch gets past every failure before it.
    files.append(good);

    auto importer = makeService();
    const auto result = importAndWait(*importer, files);
    // The assertion on the size comes first because the loop below pairs failures with cases by
    // index, which relies on failures keeping the order of submission.
    ASSERT_EQ(result.failures.size(), qsizetype(cases.size()));
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(result.failures.at(qsizetype(i)).fileUrl, url(path(cases[i].name)));
        EXPECT_TRUE(result.failures.at(qsizetype(i)).reason.startsWith(cases[i].reason))
            << cases[i].name.toStdString() << ": " << result.failures.at(qsizetype(i)).reason.toStdString();
    }
    ASSERT_EQ(result.successes.size(), 1);
    EXPECT_EQ(stores.sessionIndex->sessionCount(), 1) << "no failed file leaves a session behind";
    // Counts the directories on disk as well, since a failed import could leave a folder that the
    // index doesn't know about.
    EXPECT_EQ(QDir(QDir(dir.path()).filePath(QStringLiteral("sessions"))).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
}

TEST_F(AudioImportServiceTest, CancellingStopsTheRunningFileAndSkipsTheRest)
{
    // Ten minutes of speech-like noise keeps the first file busy long enough to cancel it.
    const QString longFile = path(QStringLiteral("long.flac"));
    int code = -1;
    runCommand(QStringLiteral("sox"), {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("16000"), QStringLiteral("-c"), QStringLiteral("1"), longFile,
                                       QStringLiteral("synth"), QStringLiteral("600"), QStringLiteral("pinknoise"), QStringLiteral("tremolo"), QStringLiteral("2"), QStringLiteral("90")},
               &code);
    ASSERT_EQ(code, 0);
    const QString good = speechFile(QStringLiteral("good.wav"), kImportedSpeech);

    auto importer = makeService();
    // The good file behind the long one is there to be skipped: if cancelling stopped just the
    // current file, it would turn up among the successes.
    const QUuid running = awaitTask(importer->importSources({{url(longFile), false}, {url(good), false}}, std::nullopt));
    // Waits behind the first batch, which gives the test one running and one queued batch to
    // cancel.
    const QUuid waiting = awaitTask(importer->importSources({{url(good), false}}, std::nullopt));
    // Waiting for a fraction above zero makes the cancellation land in the middle of the file, not
    // before its import has begun. The time limit is generous because decoding speed varies
    // between machines.
    ASSERT_TRUE(spinUntil([&] {
        const auto current = awaitTask(importer->currentSnapshot());
        return current && current->phase == AudioImportPhase::processing && current->currentFileFraction > 0;
    }, 120000)) << "the long file reports progress while it is imported";

    // The queued batch is cancelled first, while the long file still keeps the service busy. In
    // the opposite order it could start, and perhaps finish, before its own cancellation arrived.
    awaitTask(importer->cancelBatch(waiting));
    const auto waitingResult = awaitTask(importer->batchResult(waiting));
    EXPECT_TRUE(waitingResult.wasCancelled);
    EXPECT_TRUE(waitingResult.successes.isEmpty());

    awaitTask(importer->cancelBatch(running));
    const auto runningResult = awaitTask(importer->batchResult(running));
    EXPECT_TRUE(runningResult.wasCancelled);
    EXPECT_TRUE(runningResult.successes.isEmpty());
    EXPECT_TRUE(runningResult.failures.isEmpty()) << "a cancelled file is not a failure";
    EXPECT_EQ(stores.sessionIndex->sessionCount(), 0) << "the cancelled file leaves no session behind";

    // The service goes on with later batches.
    const auto after = importAndWait(*importer, {good});
    EXPECT_EQ(after.successes.size(), 1);
}

TEST_F(AudioImportServiceTest, ImportsWaitForARecordingAndFileIntoTheDestinationFolder)
{
    const QString good = speechFile(QStringLiteral("good.wav"), kImportedSpeech);
    const auto folder = awaitTask(service->createFolder(QStringLiteral("Imports"), std::nullopt, core::LibraryFolderDomain::sessions));
    bool recording = true;
    // The callback captures the flag by reference, so a later change is visible to the service.
    // The flag is declared before the importer and therefore outlives it.
    auto importer = makeService([&] { return recording; });
    const QUuid batch = awaitTask(importer->importSources({{url(good), false}}, folder.id));
    QElapsedTimer timer;
    timer.start();
    // Keeps the event loop turning for 300 ms, so that an import which ignored the recording would
    // have the chance to start and be caught. Merely sleeping would block the loop and prove
    // nothing.
    while (timer.elapsed() < 300)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    const auto snapshots = awaitTask(importer->batchSnapshots());
    ASSERT_EQ(snapshots.size(), 1);
    EXPECT_EQ(snapshots[0].phase, AudioImportPhase::queued) << "nothing starts while a recording runs";
    EXPECT_EQ(stores.sessionIndex->sessionCount(), 0);

    // Changing the flag notifies nobody, so the batch can finish only if the service asks the
    // callback again by itself.
    recording = false;
    const auto result = awaitTask(importer->batchResult(batch));
    ASSERT_EQ(result.successes.size(), 1);
    EXPECT_EQ(awaitTask(service->loadSession(result.successes[0].sessionId))->folderId, folder.id);
}

TEST_F(AudioImportServiceTest, DroppedAudioDataIsImportedFromAPrivateCopyThatIsThenRemoved)
{
    const QString wav = speechFile(QStringLiteral("clip.wav"), kImportedSpeech);
    QFile file(wav);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The text entry comes first to show that the audio entry is picked by its type and not by its
    // position. The suggested name carries parent-directory parts, which must not reach the file
    // path.
    const auto payload = core::MediaImportSourceResolver::pasteboardAudioPayload(
        {{QStringLiteral("text/plain"), QByteArrayLiteral("x")}, {QStringLiteral("audio/x-wav"), file.readAll()}},
        QStringLiteral("../../Team Sync"));
    ASSERT_TRUE(payload.has_value());
    const auto source = core::MediaImportSourceResolver::resolveSource(*payload);
    ASSERT_TRUE(source.has_value());
    const QString copy = source->fileUrl.toLocalFile();
    // The added slash makes the prefix end at a directory boundary, so a sibling folder whose name
    // merely begins the same way doesn't match.
    EXPECT_TRUE(copy.startsWith(core::MediaImportSourceResolver::managedTemporaryDropDirectory() + QLatin1Char('/')));
    EXPECT_EQ(QFileInfo(copy).fileName(), QStringLiteral("Team Sync.wav")) << "the suggested name cannot leave the folder";
    // Only the read bits of group and others are masked out and compared with none; the owner's
    // permissions don't matter here.
    EXPECT_EQ(QFileInfo(copy).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions());

    auto importer = makeService();
    const QUuid batch = awaitTask(importer->importSources({*source}, std::nullopt));
    const auto result = awaitTask(importer->batchResult(batch));
    ASSERT_EQ(result.successes.size(), 1);
    EXPECT_EQ(awaitTask(service->loadSession(result.successes[0].sessionId))->title, QStringLiteral("Team Sync"));
    EXPECT_FALSE(QFileInfo::exists(copy));
    // The copy's own parent folder has to go as well, otherwise each drop would leave an empty
    // directory behind.
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(copy).absolutePath()));
}

TEST_F(AudioImportServiceTest, StartUpRemovesWhatEarlierRunsLeftInTheCleanupRoots)
{
    const QString root = path(QStringLiteral("drops"));
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/old")));
    // The temporary QFile creates an empty file and closes it at the end of the statement. One
    // file in a subfolder and one directly in the root cover both shapes of leftover.
    QFile(root + QStringLiteral("/old/left.wav")).open(QIODevice::WriteOnly);
    QFile(root + QStringLiteral("/loose.wav")).open(QIODevice::WriteOnly);
    // The checks follow at once, without running the event loop, so the clean-up has to be
    // finished when makeService returns. The root itself stays and only its contents go.
    auto importer = makeService({}, {root});
    EXPECT_TRUE(QDir(root).exists());
    EXPECT_TRUE(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(AudioImportServiceTest, DestroyingTheServiceEndsItsStreamsAndResults)
{
    const QString good = speechFile(QStringLiteral("good.wav"), kImportedSpeech);
    // A recording that never ends keeps the batch queued, so the service is destroyed with work
    // that has not started.
    auto importer = makeService([] { return true; });
    auto stream = importer->progressUpdates();
    const QUuid batch = awaitTask(importer->importSources({{url(good), false}}, std::nullopt));
    std::optional<core::AudioImportBatchResult> result;
    auto *importing = importer.get();
    // The closure needs a name that lives until the coroutine ends, because a coroutine lambda
    // reads its captures through the closure object. The plain pointer is used once, when the
    // coroutine starts.
    auto waitForResult = [&]() -> QCoro::Task<> { result = co_await importing->batchResult(batch); };
    // A QCoro task starts running when it is called, so batchResult has been requested and is
    // being waited for before the importer is destroyed below.
    auto waiting = waitForResult();
    importer.reset();
    // The waiting coroutine must be resumed with a result although the service is gone; if it were
    // left suspended, this wait would run out.
    ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
    EXPECT_TRUE(result->wasCancelled);
    std::optional<core::AudioImportProgressSnapshot> last;
    // Reads to the end of the stream, not just to a terminal phase, because the end itself is
    // under test: the loop finishes only when next yields an empty value.
    for (;;) {
        auto next = stream->next();
        auto snapshot = awaitTask(std::move(next));
        if (!snapshot)
            break;
        last = snapshot;
    }
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->phase, AudioImportPhase::cancelled);
}

// Collects snapshots until the stream ends, then raises the flag. The vector and the flag are held
// through shared pointers copied into the coroutine, so they stay valid however the caller leaves
// its scope. The stream is a plain pointer and must outlive the reading.
QCoro::Task<> readUntilTheEnd(AudioImportProgressStream *stream,
                              std::shared_ptr<std::vector<core::AudioImportProgressSnapshot>> seen,
                              std::shared_ptr<bool> ended)
{
    for (;;) {
        auto next = stream->next();
        const auto snapshot = co_await std::move(next);
        if (!snapshot)
            break;
        seen->push_back(*snapshot);
    }
    *ended = true;
}

TEST_F(AudioImportServiceTest, AWaitingReaderGetsEverySnapshotOnceWhenSeveralArriveTogether)
{
    // A file of the wrong type fails at once: the whole batch, queued to completed, is
    // announced before the waiting reader runs again.
    const QString notes = path(QStringLiteral("notes.txt"));
    {
        QFile file(notes);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not audio");
    }
    auto importer = makeService();
    auto stream = importer->progressUpdates();
    auto seen = std::make_shared<std::vector<core::AudioImportProgressSnapshot>>();
    auto ended = std::make_shared<bool>(false);
    // Runs at once up to its first wait, so the reader is already suspended in next when the batch
    // is submitted. That is the situation under test.
    auto reading = readUntilTheEnd(stream.get(), seen, ended);
    Q_UNUSED(reading);

    const QUuid batch = awaitTask(importer->importSources({{url(notes), false}}, std::nullopt));
    ASSERT_TRUE(spinUntil([&] { return !seen->empty() && core::isTerminal(seen->back().phase); }));
    // The condition is never true, so this runs the event loop for the whole period; a repeated or
    // late snapshot would then show up in the size check below.
    spinUntil([] { return false; }, 200); // nothing further may arrive
    // Phase and processed count in order of arrival. The single file is announced with 0
    // processed, then again with 1 once it has failed, before the batch completes with the count
    // still at 1.
    const std::vector<std::pair<AudioImportPhase, int>> expected{
        {AudioImportPhase::queued, 0}, {AudioImportPhase::processing, 0}, {AudioImportPhase::processing, 1},
        {AudioImportPhase::completed, 1}};
    ASSERT_EQ(seen->size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(seen->at(i).batchId, batch);
        EXPECT_EQ(seen->at(i).phase, expected[i].first) << "snapshot " << i;
        EXPECT_EQ(seen->at(i).processedCount, expected[i].second) << "snapshot " << i;
    }
    // A completed batch must not end the stream, since the service could still take another one.
    EXPECT_FALSE(*ended);

    // The reader waits again; the service's end ends the stream.
    importer.reset();
    EXPECT_TRUE(spinUntil([&] { return *ended; }));
    // Shutting down adds no snapshot here because the batch was already complete, unlike a queued
    // batch, which is still reported as cancelled.
    EXPECT_EQ(seen->size(), expected.size());
}

} // namespace
} // namespace orvella::test
