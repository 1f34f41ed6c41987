#include "core/transcription/TranscriptionEngine.h"

#include "core/audio/SpeechFixture.h"
#include "support/AwaitTask.h"

#include <QCoroTask>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace orvella::core;
using namespace orvella::testing;

namespace {

// PocketSphinx on synthetic speech is imperfect: the tests speak short, common words slowly
// and expect a robust share of them back, never the exact sentence.
int recognisedCount(const QString &text, const QStringList &expected)
{
    const QStringList words = text.toLower().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    int count = 0;
    for (const QString &word : expected)
        count += words.contains(word) ? 1 : 0;
    return count;
}

template<typename T>
T await(QCoro::Task<T> task)
{
    return orvella::test::awaitTask(std::move(task));
}

class TranscriptionEngineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!hasCommand(QStringLiteral("espeak-ng")) || !hasCommand(QStringLiteral("sox")))
            GTEST_SKIP() << "espeak-ng and sox are needed to make speech";
        ASSERT_TRUE(WhisperModel::builtIn().isAvailableForUse()) << "the built-in model must be installed";
    }

    SpeechSegment speech(const QString &text, double startSeconds, AudioSource source)
    {
        const QString wav = m_dir.filePath(QStringLiteral("speech.wav"));
        EXPECT_TRUE(makeSpeechWav(wav, text));
        SpeechSegment segment;
        segment.source = source;
        segment.startSeconds = startSeconds;
        segment.samples = readWavSamples(wav);
        return segment;
    }

    QTemporaryDir m_dir;
};

} // namespace

TEST_F(TranscriptionEngineTest, RecognisesSpokenWordsWithSourceAndWordTimes)
{
    TranscriptionEngine engine;
    const QStringList words = {QStringLiteral("hello"), QStringLiteral("world"), QStringLiteral("this"),
                               QStringLiteral("is"), QStringLiteral("a"), QStringLiteral("test")};
    const SpeechSegment segment = speech(words.join(QLatin1Char(' ')), 12.5, AudioSource::systemAudio);
    ASSERT_GT(segment.samples.size(), 8000u);

    const TranscriptEntry entry = engine.transcribe(segment);
    EXPECT_EQ(entry.source, AudioSource::systemAudio);
    EXPECT_EQ(entry.phase, TranscriptEntryPhase::final);
    EXPECT_DOUBLE_EQ(entry.start, 12.5);
    EXPECT_NEAR(entry.duration, segment.durationSeconds(), 1e-9);
    EXPECT_GE(recognisedCount(entry.text, words), 4) << entry.text.toStdString();

    ASSERT_FALSE(entry.words.isEmpty());
    double previousEnd = entry.start;
    for (const auto &word : entry.words) {
        EXPECT_FALSE(word.text.contains(QLatin1Char('<'))) << word.text.toStdString();
        EXPECT_GE(word.start, previousEnd - 1e-9) << "words are in order and do not overlap";
        EXPECT_GT(word.end, word.start);
        EXPECT_LE(word.end, entry.start + entry.duration + 0.011);
        previousEnd = word.end;
    }
    EXPECT_EQ(entry.text, [&] {
        QStringList texts;
        for (const auto &word : entry.words)
            texts << word.text;
        return texts.join(QLatin1Char(' '));
    }());
}

TEST_F(TranscriptionEngineTest, SilenceGivesAnEmptyEntryAndAsyncDecodingMatchesBlocking)
{
    TranscriptionEngine engine;
    await(engine.preloadModel());
    EXPECT_TRUE(engine.isModelLoaded());

    SpeechSegment silence;
    silence.samples.assign(kCaptureSampleRate, 0.0f);
    EXPECT_TRUE(await(engine.transcribeAsync(silence)).text.isEmpty());

    const SpeechSegment segment = speech(QStringLiteral("good morning everyone"), 0, AudioSource::microphone);
    const TranscriptEntry blocking = engine.transcribe(segment);
    const TranscriptEntry async = await(engine.transcribeAsync(segment));
    EXPECT_EQ(async.text, blocking.text);
    EXPECT_EQ(async.source, AudioSource::microphone);
}

TEST_F(TranscriptionEngineTest, ErrorsKeepTheirTypeAcrossTheWorkerThread)
{
    TranscriptionEngine missing(TranscriptionEngineConfiguration{WhisperModel(QStringLiteral("not-in-catalog"))});
    EXPECT_THROW(missing.loadModel(), TranscriptionError);
    EXPECT_THROW(await(missing.preloadModel()), TranscriptionError);

    TranscriptionEngine engine;
    orvella::TaskHandle handle;
    handle.cancel();
    SpeechSegment segment;
    segment.samples.assign(kCaptureSampleRate * 3, 0.0f);
    EXPECT_THROW(await(engine.transcribeAsync(segment, handle.token())), orvella::CancellationError);
}

TEST(TranscriptionEngineWordTest, CleansDecoderMarkers)
{
    struct Case { const char *raw; const char *clean; };
    for (auto c : {Case{"hello", "hello"}, Case{"read(2)", "read"}, Case{"<s>", ""}, Case{"</s>", ""},
                   Case{"<sil>", ""}, Case{"[NOISE]", ""}, Case{"++UH++", ""}, Case{" world ", "world"}})
        EXPECT_EQ(TranscriptionEngine::cleanWord(QString::fromUtf8(c.raw)), QString::fromUtf8(c.clean)) << c.raw;
}
