/*
 * Exercises reading a session's stored audio back through the playback provider: whole, in blocks
 * and on a background thread. Sessions are saved and their audio written through the fixture's
 * service, then read by a provider that shares the fixture's keys and session index. Further cases
 * cover compressed, damaged, missing and interrupted audio, and compare heap use before and after
 * opening several sessions. The last suite starts a separate program and checks that it ends while
 * work is still queued.
 */
#include "core/library/LibraryTestFixture.h"
#include "core/library/SessionIndex.h"
#include "core/compression/AudioPayloadDecoder.h"
#include "core/playback/ImportedAudioPlaybackProvider.h"

#include <QCoreApplication>
#include <QProcess>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <cmath>

#include <malloc.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature and GCC through __SANITIZE_ADDRESS__. The
// inner test is nested because a preprocessor without __has_feature could not evaluate it in one
// combined condition.
#define ORVELLA_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ORVELLA_TEST_ASAN 1
#endif
#ifdef ORVELLA_TEST_ASAN
// The sanitizer runtime exports this; GCC's Debian packages ship no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace orvella::test {
namespace {

using Kind = AudioPlaybackError::Kind;

class ImportedAudioPlaybackProviderTest : public LibraryFixture
{
protected:
    // Gives a new provider on each call. It is held by a shared pointer because the background
    // retrieval takes shared ownership of its source.
    std::shared_ptr<core::ImportedAudioPlaybackProvider> provider()
    {
        return std::make_shared<core::ImportedAudioPlaybackProvider>(keys, stores.sessionIndex);
    }

    // Makes a sine at half of full scale, at 16000 samples per second. The same arguments give the
    // same bytes, so a test can build the expected audio again instead of keeping it.
    static QByteArray tone(int samples, float frequency = 440.0f)
    {
        QByteArray pcm(samples * 4, Qt::Uninitialized);
        auto *data = reinterpret_cast<float *>(pcm.data());
        for (int i = 0; i < samples; ++i)
            data[i] = 0.5f * std::sin(2.0f * float(M_PI) * frequency * float(i) / 16000.0f);
        return pcm;
    }

    // Saves a session and waits until its audio is written, so callers can read or damage the
    // stored file straight away.
    QString sessionWithAudio(const QByteArray &pcm)
    {
        const QString id = saveSession(QDateTime(QDate(2024, 5, 2), QTime(10, 0)), QStringLiteral("Audio")).id;
        awaitTask(service->writeRetainedAudio(id, pcm));
        return id;
    }

    // Runs the call and returns the kind of playback error it threw; other exceptions pass
    // through. Without an error the test is marked as failed, and the readFailed returned then
    // matches no kind that these tests expect.
    static Kind errorKind(const std::function<void()> &call)
    {
        try {
            call();
        } catch (const AudioPlaybackError &error) {
            return error.kind();
        }
        ADD_FAILURE() << "no AudioPlaybackError";
        return Kind::readFailed;
    }
};

TEST_F(ImportedAudioPlaybackProviderTest, StoredAudioReadsBackBitForBitWithRisingProgress)
{
    // Several stream chunks and several read blocks.
    const QByteArray pcm = tone(16000 * 40 + 3);
    const QString id = sessionWithAudio(pcm);
    auto audio = provider();

    EXPECT_TRUE(audio->hasAudio(id));
    EXPECT_EQ(audio->payloadFormat(id), core::AudioPayloadFormat::pcmFloat32);
    const auto revision = audio->audioRevision(id);
    ASSERT_TRUE(revision.has_value());
    EXPECT_EQ(audio->audioRevision(id), revision) << "unchanged audio keeps its revision";

    std::vector<double> reports;
    const QByteArray read = audio->retrieveAudio(id, [&](double p) { reports.push_back(p); }, CancellationToken::none());
    EXPECT_TRUE(read == pcm);
    // Three reports are the least that show progress between the 0 at the start and the 1 at the
    // end.
    ASSERT_GE(reports.size(), 3u);
    EXPECT_DOUBLE_EQ(reports.front(), 0.0);
    EXPECT_DOUBLE_EQ(reports.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));

    // Keeps the two writes apart in time, so that a revision taken from a timestamp would differ
    // as well.
    QThread::msleep(20);
    awaitTask(service->writeRetainedAudio(id, tone(16000, 220.0f)));
    EXPECT_NE(audio->audioRevision(id), revision) << "new audio has a new revision";
}

TEST_F(ImportedAudioPlaybackProviderTest, CompressedAudioReadsBackAsTheStoreDecodesIt)
{
    const QByteArray pcm = tone(16000 * 5);
    const QString id = sessionWithAudio(pcm);
    auto audio = provider();
    const auto before = audio->audioRevision(id);
    QThread::msleep(20);

    core::AudioCompressConditions conditions;
    conditions.fidelityPolicy = core::AudioFidelityPolicy::compressAfterAnalysis;
    const auto format = core::AudioPayloadFormat::opusSpeech;
    const auto skipped = awaitTask(service->compressRetainedAudio(id, conditions, format));
    // A value here means that nothing was compressed, and the checks below would then look at the
    // raw audio.
    ASSERT_FALSE(skipped.has_value());
    EXPECT_EQ(audio->payloadFormat(id), format);
    EXPECT_NE(audio->audioRevision(id), before) << "compressed audio is new audio";

    const QByteArray read = audio->retrieveAudio(id, {}, CancellationToken::none());
    const auto stored = awaitTask(service->readRetainedAudio(id, CancellationToken::none()));
    EXPECT_TRUE(read == stored.pcm) << "the provider and the store decode alike";
    // The lossy codec must still give back the exact number of samples; the loop below relies on
    // it when it indexes both arrays up to one length.
    ASSERT_EQ(read.size(), pcm.size());
    // Within the codec's error: the decoded tone stays close to the original.
    const auto *a = reinterpret_cast<const float *>(pcm.constData());
    const auto *b = reinterpret_cast<const float *>(read.constData());
    // Sums the squared difference and the squared original. Their ratio grows with a shift in time
    // as well as with noise: a tone moved by half a period doubles each difference and gives about
    // 4, far above the limit of 0.1.
    double error = 0, signal = 0;
    for (qsizetype i = 0; i < pcm.size() / 4; ++i) {
        error += double(a[i] - b[i]) * double(a[i] - b[i]);
        signal += double(a[i]) * double(a[i]);
    }
    EXPECT_LT(error / signal, 0.1) << int(format);
    EXPECT_LT(error / signal, 0.1);
}

TEST_F(ImportedAudioPlaybackProviderTest, MissingDamagedAndUnreachableAudioAreTheirOwnErrors)
{
    const QString without = saveSession(QDateTime(QDate(2024, 5, 2), QTime(11, 0)), QStringLiteral("No audio")).id;
    const QString damaged = sessionWithAudio(tone(16000));
    // Changed bytes in the file must show up as a decryption failure, not as altered sound.
    flipByte(sessionFile(damaged, core::SessionService::audioFileName()), 200);
    auto audio = provider();

    struct Case
    {
        QString sessionId;
        Kind kind;
    };
    // The first three ids stand for a session saved without audio, a path that leads out of the
    // sessions directory, and a session that was not saved here. They share one error kind, so a
    // malformed id is treated like missing audio.
    for (const Case &c : {Case{without, Kind::audioUnavailable}, Case{QStringLiteral("../../etc"), Kind::audioUnavailable},
                          Case{QStringLiteral("20240101-000000"), Kind::audioUnavailable},
                          Case{damaged, Kind::decryptionFailed}}) {
        EXPECT_EQ(errorKind([&] { audio->retrieveAudio(c.sessionId, {}, CancellationToken::none()); }), c.kind)
            << c.sessionId.toStdString();
    }
    EXPECT_FALSE(audio->hasAudio(without));
    EXPECT_FALSE(audio->audioRevision(without).has_value());
    EXPECT_FALSE(audio->payloadFormat(without).has_value());
    EXPECT_FALSE(audio->hasAudio(QStringLiteral("../../etc")));

    // Before the library opens, nothing can be decrypted.
    const QString fine = sessionWithAudio(tone(1600));
    // Without a session index the provider can still see in the given directory that audio exists,
    // but can't read it. Handing over the index later makes the same object work, with no need for
    // a new one.
    core::ImportedAudioPlaybackProvider early(keys, nullptr, service->sessionsDirectory());
    EXPECT_TRUE(early.hasAudio(fine));
    EXPECT_EQ(errorKind([&] { early.retrieveAudio(fine, {}, CancellationToken::none()); }), Kind::libraryUnavailable);
    early.updateSessionIndex(stores.sessionIndex);
    EXPECT_TRUE(early.retrieveAudio(fine, {}, CancellationToken::none()) == tone(1600));

    // The provider uses the fixture's own keys object, so locking it affects a provider that
    // already exists. The index is present this time, and the error kind is the same as without
    // one.
    keys->locked = true;
    EXPECT_EQ(errorKind([&] { audio->retrieveAudio(fine, {}, CancellationToken::none()); }), Kind::libraryUnavailable);
    keys->locked = false;
}

TEST_F(ImportedAudioPlaybackProviderTest, AnInterruptedRecordingReadsUpToItsLastCompletePart)
{
    const QString id = saveSession(QDateTime(QDate(2024, 5, 3), QTime(9, 0)), QStringLiteral("Interrupted")).id;
    const QByteArray first = tone(16000 * 3);
    {
        auto writer = service->openRetainedAudioWriter(id);
        writer->append(first);
        // The flush marks how far the recording can be read back. The 800 samples appended after
        // it must not appear in the result.
        writer->flush();
        writer->append(tone(800));
        // No finish: the process died here; the unflushed part never reached the disk. The
        // abandoned writer stays reachable, so the leak check knows it is left on purpose.
        [[maybe_unused]] static core::RetainedAudioWriter *volatile abandoned = nullptr;
        // Giving up ownership keeps the writer's destructor from running, as in a process that
        // died. The volatile pointer makes the compiler keep the store.
        abandoned = writer.release();
    }
    const QByteArray read = provider()->retrieveAudio(id, {}, CancellationToken::none());
    EXPECT_TRUE(read == first);
}

TEST_F(ImportedAudioPlaybackProviderTest, ReadingInBlocksHandsOnWhatReadingWholeGivesAndNeverAllAtOnce)
{
    // 640003 samples: the odd three leave a last block that is not filled evenly.
    const QString raw = sessionWithAudio(tone(16000 * 40 + 3));
    // Two minutes: a payload of several stream chunks.
    const QString compressed = sessionWithAudio(tone(16000 * 120, 330.0f));
    core::AudioCompressConditions conditions;
    conditions.fidelityPolicy = core::AudioFidelityPolicy::compressAfterAnalysis;
    ASSERT_FALSE(awaitTask(service->compressRetainedAudio(compressed, conditions, core::AudioPayloadFormat::opusSpeech)));
    const QString interrupted = saveSession(QDateTime(QDate(2024, 5, 3), QTime(9, 30)), QStringLiteral("Interrupted")).id;
    {
        auto writer = service->openRetainedAudioWriter(interrupted);
        writer->append(tone(16000 * 3 + 1));
        writer->flush();
        writer->append(tone(800));
        [[maybe_unused]] static core::RetainedAudioWriter *volatile abandoned = nullptr;
        abandoned = writer.release();
    }
    const QString damaged = sessionWithAudio(tone(16000 * 2));
    flipByte(sessionFile(damaged, core::SessionService::audioFileName()), 200);
    const QString without = saveSession(QDateTime(QDate(2024, 5, 3), QTime(10, 0)), QStringLiteral("No audio")).id;
    auto audio = provider();

    struct Case
    {
        const char *name;
        QString sessionId;
        // Empty when the read must succeed and match the whole read; otherwise the kind of error
        // expected.
        std::optional<Kind> error;
    };
    const std::vector<Case> cases{
        {"raw audio of many chunks", raw, std::nullopt},
        {"compressed audio", compressed, std::nullopt},
        {"interrupted recording", interrupted, std::nullopt},
        {"damaged audio", damaged, Kind::decryptionFailed},
        {"no audio", without, Kind::audioUnavailable},
    };
    for (const Case &c : cases) {
        QByteArray joined;
        size_t largest = 0, blocks = 0;
        std::vector<double> reports;
        // The last progress reported before the first block arrived, or 0 if there was none. It
        // tells a provider that reads everything first from one that hands blocks on as it goes.
        std::optional<double> readAtFirstBlock;
        const auto read = [&] {
            audio->readAudioBlocks(
                c.sessionId,
                [&](std::span<const float> block) {
                    if (!readAtFirstBlock)
                        readAtFirstBlock = reports.empty() ? 0.0 : reports.back();
                    ++blocks;
                    largest = std::max(largest, block.size());
                    // The samples are copied during the call, so the comparison later does not
                    // depend on how long the span stays valid.
                    joined.append(reinterpret_cast<const char *>(block.data()), qsizetype(block.size_bytes()));
                },
                [&](double p) { reports.push_back(p); }, CancellationToken::none());
        };
        if (c.error) {
            EXPECT_EQ(errorKind(read), *c.error) << c.name;
            // The checks below describe a complete read, so a case that ends in an error stops
            // here.
            continue;
        }
        read();
        EXPECT_TRUE(joined == audio->retrieveAudio(c.sessionId, {}, CancellationToken::none())) << c.name;
        EXPECT_GT(blocks, 1u) << c.name;
        // The block size counts samples and the joined size counts bytes, hence the factor of
        // four.
        EXPECT_LT(largest * sizeof(float), size_t(joined.size())) << c.name << ": handed on whole";
        // Handed on as the file is read, not after reading all of it.
        ASSERT_TRUE(readAtFirstBlock.has_value()) << c.name;
        EXPECT_LT(*readAtFirstBlock, 0.5) << c.name;
        EXPECT_LE(largest, core::AudioPayloadDecoder::blockSamples) << c.name;
        ASSERT_FALSE(reports.empty()) << c.name;
        EXPECT_DOUBLE_EQ(reports.back(), 1.0) << c.name;
        EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end())) << c.name;
    }
}

TEST_F(ImportedAudioPlaybackProviderTest, BackgroundRetrievalReportsOnTheMainThreadAndCanBeCancelled)
{
    const QByteArray pcm = tone(16000 * 20);
    const QString id = sessionWithAudio(pcm);
    std::shared_ptr<const AudioPlaybackProviding> audio = provider();
    QObject context;
    std::vector<double> reports;
    // Set with an or, so a single report from another thread is remembered even if later ones
    // arrive correctly.
    bool offMainThread = false;
    const QByteArray read = awaitTask(core::ImportedAudioPlaybackProvider::retrieveInBackground(
        audio, id, &context,
        [&](double p) {
            offMainThread |= QThread::currentThread() != QCoreApplication::instance()->thread();
            reports.push_back(p);
        },
        CancellationToken::none()));
    EXPECT_TRUE(read == pcm);
    // Every report has arrived before the result, the last one for the whole: a viewer shows
    // the progress before the audio, never after it.
    ASSERT_FALSE(reports.empty());
    EXPECT_DOUBLE_EQ(reports.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_FALSE(offMainThread);
    const size_t seen = reports.size();
    // Gives a late report the chance to arrive; without this round it would still sit in the queue
    // and the count would match anyway.
    QCoreApplication::processEvents();
    EXPECT_EQ(reports.size(), seen) << "no report is left behind the result";

    TaskHandle handle;
    // Cancelled before the retrieval starts, so waiting for it must throw and must not return
    // audio.
    handle.cancel();
    EXPECT_THROW(awaitTask(core::ImportedAudioPlaybackProvider::retrieveInBackground(audio, id, &context, {}, handle.token())),
                 CancellationError);
}

// Bytes the process's allocator holds for the program (ASan's allocator replaces the C library's).
size_t heapBytesInUse()
{
#ifdef ORVELLA_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    // Adds the blocks that the C library maps separately from its ordinary heap. Large buffers
    // such as a session's audio can land there, and the first figure alone would miss them.
    return info.uordblks + info.hblkhd;
#endif
}

// A viewer opens one session's audio after another: each one's audio is given back once its
// caller lets go of it, and nothing of it stays behind in the process.
TEST_F(ImportedAudioPlaybackProviderTest, AudioOfSessionsOpenedInTurnIsGivenBackWhenDropped)
{
    const QByteArray pcm = tone(16000 * 20);
    QStringList ids;
    // Nine sessions: one to warm up and eight to measure.
    for (int i = 0; i < 9; ++i)
        ids.append(sessionWithAudio(pcm));
    std::shared_ptr<const AudioPlaybackProviding> audio = provider();
    QObject context;
    const auto open = [&](const QString &id) {
        {
            const QByteArray read = awaitTask(core::ImportedAudioPlaybackProvider::retrieveInBackground(
                audio, id, &context, [](double) {}, CancellationToken::none()));
            // A failed ASSERT leaves this lambda alone, and the test goes on with the next
            // session.
            ASSERT_TRUE(read == pcm) << id.toStdString();
        }
        // The worker's task and the queued hand-over end after the caller resumes.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    };
    // The first opening settles the allocator's and the library's own caches.
    open(ids.takeFirst());
    const size_t before = heapBytesInUse();
    ASSERT_GT(before, 0u) << "the allocator reports nothing";
    for (const QString &id : ids)
        open(id);
    // Converted before subtracting, since the heap may have shrunk and an unsigned difference
    // would wrap to a huge number.
    const double grown = double(heapBytesInUse()) - double(before);
#ifdef ORVELLA_TEST_ASAN
    // ASan's allocator counts a few freed blocks a while longer (measured: under three sessions'
    // audio); kept for good, the audio of all eight sessions would stay.
    const double bound = 4.0 * double(pcm.size());
#else
    // One session's audio is 320000 samples or 1.28 MB. If all eight stayed, growth would be about
    // 10.24 MB, well above this bound and also above the 5.12 MB allowed under the sanitizer.
    const double bound = double(pcm.size());
#endif
    EXPECT_LT(grown, bound) << "kept after " << ids.size() << " sessions: " << grown / 1e6
                                         << " MB, one session's audio is " << pcm.size() / 1e6 << " MB";
}

} // namespace
} // namespace orvella::test

// Work whose result or job is still queued when the application is destroyed must not keep the
// program from ending (Qt discards the queued calls while it holds the event queue): a background
// audio retrieval's result, and a keyring job the main thread never took.
class ApplicationExitWithWorkQueuedTest : public ::testing::TestWithParam<const char *>
{
};

// Runs the helper program that lies beside the test binary, so that a hang at exit hits the child
// and not the test run itself.
TEST_P(ApplicationExitWithWorkQueuedTest, TheProgramEnds)
{
    QProcess child;
    QStringList arguments;
    // An empty parameter starts the program without arguments, which is its audio retrieval case;
    // "keyring" is passed on as it is.
    if (*GetParam())
        arguments << QString::fromLatin1(GetParam());
    child.start(QCoreApplication::applicationDirPath() + QStringLiteral("/orvella-retrieval-at-exit"), arguments);
    ASSERT_TRUE(child.waitForStarted()) << child.errorString().toStdString();
    // Only a hang lets this wait run out.
    const bool ended = child.waitForFinished(120000);
    // Comes before the ASSERT, which leaves the test at once when the child has not ended.
    if (!ended)
        child.kill();
    ASSERT_TRUE(ended) << "the program hung at exit";
    // A crash is told apart from a normal end first, because the exit code has a meaning after a
    // normal end alone.
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << child.readAllStandardError().toStdString();
    EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Work, ApplicationExitWithWorkQueuedTest, ::testing::Values("", "keyring"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             // GoogleTest does not accept an empty test name, so the empty
                             // parameter gets one of its own.
                             return std::string(*info.param ? info.param : "audioRetrieval");
                         });
