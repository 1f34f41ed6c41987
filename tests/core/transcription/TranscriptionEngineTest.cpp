#include "support/TestSession.h"
#include "core/transcription/TranscriptionEngine.h"

#include "core/audio/SpeechFixture.h"
#include "core/importing/AudioImportPipeline.h"
#include "core/transcription/TranscriptionPool.h"
#include "core/transcription/RecognizedText.h"
#include "core/transcription/SpeechEngineModule.h"
#include "core/transcription/JointDecoding.h"
#include "support/AwaitTask.h"
#include "support/GeneratedWhisperModel.h"

#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <set>
#include <thread>

using namespace orvella::core;
using namespace orvella::testing;
using orvella::test::GeneratedWhisperCatalog;
using orvella::test::GeneratedWhisperModel;

namespace {

// PocketSphinx on synthetic speech is imperfect: the tests speak short, common words slowly
// and expect a robust share of them back, never the exact sentence.
int recognisedWordCount(const QString &text, const QStringList &expected)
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

QString joinedWords(const TranscriptEntry &entry)
{
    QStringList texts;
    for (const auto &word : entry.words)
        texts << word.text;
    return texts.join(QLatin1Char(' '));
}

// Whatever the engine, an entry has one shape: its segment's source, start and length, and
// words in order inside the segment whose texts make up the entry's text.
void expectEntryShape(const TranscriptEntry &entry, AudioSource source, double start, double duration, const char *name)
{
    EXPECT_EQ(entry.source, source) << name;
    EXPECT_EQ(entry.phase, TranscriptEntryPhase::final) << name;
    EXPECT_DOUBLE_EQ(entry.start, start) << name;
    EXPECT_NEAR(entry.duration, duration, 1e-9) << name;
    EXPECT_EQ(entry.text, joinedWords(entry)) << name;
    double previousStart = entry.start;
    for (const auto &word : entry.words) {
        EXPECT_FALSE(word.text.isEmpty()) << name;
        EXPECT_FALSE(word.text.contains(QLatin1Char('<')) || word.text.startsWith(QLatin1Char('['))) << name;
        EXPECT_GE(word.start, previousStart - 1e-9) << name << ": words are in order";
        EXPECT_GE(word.end, word.start) << name;
        EXPECT_LE(word.end, entry.start + entry.duration + 0.011) << name;
        previousStart = word.start;
    }
}

class TranscriptionEngineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!hasCommand(QStringLiteral("espeak-ng")) || !hasCommand(QStringLiteral("sox")))
            ORVELLA_MISSING_SERVICE() << "espeak-ng and sox are needed to make speech";
        ASSERT_TRUE(WhisperModel::builtIn().isAvailableForUse()) << "the built-in model must be installed";
        ASSERT_TRUE(m_catalog.isValid());
    }

    std::vector<float> speechSamples(const QString &text)
    {
        const QString wav = m_dir.filePath(QStringLiteral("speech.wav"));
        EXPECT_TRUE(makeSpeechWav(wav, text));
        return readWavSamples(wav);
    }

    static TranscriptionEngineConfiguration whisperConfiguration()
    {
        TranscriptionEngineConfiguration configuration;
        configuration.model = WhisperModel(GeneratedWhisperCatalog::identifier());
        configuration.threads = 2;
        // Each utterance is decoded as soon as it comes: these tests hand over one at a time,
        // and gathering has a test of its own.
        configuration.liveGatheringDelay = std::chrono::milliseconds::zero();
        return configuration;
    }

    GeneratedWhisperCatalog m_catalog;
    QTemporaryDir m_dir;
};

} // namespace

TEST_F(TranscriptionEngineTest, EveryEngineTranscribesEverySourceAndImportsWithOneEntryShape)
{
    const QStringList words = {QStringLiteral("hello"), QStringLiteral("world"), QStringLiteral("this"),
                               QStringLiteral("is"), QStringLiteral("a"), QStringLiteral("test")};
    const std::vector<float> samples = speechSamples(words.join(QLatin1Char(' ')));
    ASSERT_GT(samples.size(), 8000u);

    struct Engine
    {
        const char *name;
        TranscriptionEngineConfiguration configuration;
        bool understandsSpeech;
    };
    const std::vector<Engine> engines = {{"PocketSphinx", {}, true}, {"Whisper", whisperConfiguration(), false}};
    for (const Engine &engine : engines) {
        TranscriptionEngine transcription(engine.configuration);
        for (AudioSource source : {AudioSource::microphone, AudioSource::systemAudio}) {
            SpeechSegment segment;
            segment.source = source;
            segment.startSeconds = 12.5;
            segment.samples = samples;
            const TranscriptEntry entry = await(transcription.transcribeAsync(segment));
            const std::string name = std::string(engine.name) + (source == AudioSource::microphone ? " microphone" : " system audio");
            expectEntryShape(entry, source, 12.5, segment.durationSeconds(), name.c_str());
            EXPECT_FALSE(entry.text.isEmpty()) << name;
            if (engine.understandsSpeech) {
                // One phrase is too little speech to judge recognition on (see the test below):
                // a word or two back shows the audio reached the decoder as speech.
                EXPECT_GE(recognisedWordCount(entry.text, words), 1) << name << ": " << entry.text.toStdString();
            }
            // Decoding the same audio again gives the same words.
            EXPECT_EQ(transcription.transcribe(segment).text, entry.text) << name;
        }

        // An import: the configured model, speech cut out of a longer stream, entries numbered
        // in order and dated from the file's start.
        OrvellaConfiguration configuration;
        configuration.general.selectedModel = engine.configuration.model.identifier();
        DefaultAudioImportTranscriber importer(std::make_shared<TranscriptionEngine>(engine.configuration));
        const QDateTime startedAt(QDate(2024, 3, 4), QTime(9, 0));
        auto stream = importer.begin(configuration, startedAt, {});
        std::vector<float> file(kCaptureSampleRate, 0.0f);
        file.insert(file.end(), samples.begin(), samples.end());
        file.insert(file.end(), kCaptureSampleRate * 2, 0.0f);
        file.insert(file.end(), samples.begin(), samples.end());
        file.insert(file.end(), kCaptureSampleRate, 0.0f);
        for (size_t offset = 0; offset < file.size(); offset += 4000)
            stream->append(std::span<const float>(file).subspan(offset, std::min<size_t>(4000, file.size() - offset)));
        const QList<TranscriptEntry> entries = stream->finish();
        // PocketSphinx hears both utterances. The generated Whisper model's words are
        // meaningless and timed at random; the two utterances, decoded together, share them by
        // their times, so one of them may be left with none (and no entry).
        if (engine.understandsSpeech)
            ASSERT_EQ(entries.size(), 2) << engine.name << " import";
        else
            ASSERT_TRUE(entries.size() == 1 || entries.size() == 2) << engine.name << " import: " << entries.size();
        const double speechSeconds = double(samples.size()) / kCaptureSampleRate;
        const std::vector<double> speechStarts = {1.0, 3.0 + speechSeconds};
        for (int i = 0; i < entries.size(); ++i) {
            const TranscriptEntry &entry = entries.at(i);
            EXPECT_EQ(entry.id, i + 1) << engine.name;
            // An imported file is the call's speech, not the microphone user's.
            expectEntryShape(entry, AudioSource::systemAudio, entry.start, entry.duration, engine.name);
            EXPECT_EQ(entry.timestamp, startedAt.addMSecs(qint64(entry.start * 1000.0))) << engine.name;
            // Each entry is one of the two utterances, begun just before its speech.
            EXPECT_TRUE(std::any_of(speechStarts.begin(), speechStarts.end(),
                                    [&](double start) { return std::abs(entry.start - start) < 0.5; }))
                << engine.name << ": an entry at " << entry.start;
            if (i > 0) {
                EXPECT_GT(entry.start, entries.at(i - 1).start + entries.at(i - 1).duration) << engine.name;
            }
        }
    }
}

// What the built-in engine recognises of short, common phrases, each decoded on its own as a
// recording's utterances are. Synthetic speech in phrases this short comes back at about a
// third of its words, and which words of a phrase come back changes with any change of the
// search, so the floor is over all ten; a decoder fed the wrong audio (rate, scale, format)
// returns next to none.
TEST_F(TranscriptionEngineTest, BuiltInEngineRecognisesAShareOfShortCommonPhrases)
{
    const QStringList phrases{
        QStringLiteral("hello world this is a test"),   QStringLiteral("good morning everyone"),
        QStringLiteral("thank you very much"),          QStringLiteral("see you next week"),
        QStringLiteral("let us start the meeting"),     QStringLiteral("can you hear me now"),
        QStringLiteral("the weather is nice today"),    QStringLiteral("please send me the report"),
        QStringLiteral("we will meet again on friday"), QStringLiteral("i think that is a good idea"),
    };
    TranscriptionEngine engine;
    int spoken = 0, recognised = 0;
    QStringList heard;
    for (const QString &phrase : phrases) {
        SpeechSegment segment;
        segment.samples = speechSamples(phrase);
        ASSERT_FALSE(segment.samples.empty()) << phrase.toStdString();
        const QString text = engine.transcribe(segment).text;
        const QStringList words = phrase.split(QLatin1Char(' '));
        spoken += int(words.size());
        recognised += recognisedWordCount(text, words);
        heard << text;
    }
    EXPECT_GE(recognised * 5, spoken) << "at least a fifth of the words: " << heard.join(QStringLiteral(" | ")).toStdString();
}

TEST_F(TranscriptionEngineTest, SilenceGivesAnEmptyEntryAndAsyncDecodingMatchesBlocking)
{
    TranscriptionEngine engine;
    await(engine.preloadModel());
    EXPECT_TRUE(engine.isModelLoaded());

    SpeechSegment silence;
    silence.samples.assign(kCaptureSampleRate, 0.0f);
    EXPECT_TRUE(await(engine.transcribeAsync(silence)).text.isEmpty());

    SpeechSegment segment;
    segment.samples = speechSamples(QStringLiteral("good morning everyone"));
    const TranscriptEntry blocking = engine.transcribe(segment);
    const TranscriptEntry async = await(engine.transcribeAsync(segment));
    EXPECT_EQ(async.text, blocking.text);
    EXPECT_EQ(async.source, AudioSource::microphone);
}

TEST_F(TranscriptionEngineTest, WhisperDecodesUtterancesThatFitOneWindowTogetherEachWithItsOwnWords)
{
    const std::vector<float> speech = speechSamples(QStringLiteral("hello world this is a test"));
    ASSERT_GT(speech.size(), size_t(kCaptureSampleRate));
    auto segmentAt = [](double start, std::vector<float> samples) {
        SpeechSegment segment;
        segment.source = AudioSource::systemAudio;
        segment.startSeconds = start;
        segment.samples = std::move(samples);
        return segment;
    };
    std::vector<float> longSpeech;
    while (longSpeech.size() < size_t(35 * kCaptureSampleRate))
        longSpeech.insert(longSpeech.end(), speech.begin(), speech.end());
    const double afterFirst = 12.5 + double(speech.size()) / kCaptureSampleRate;
    const std::vector<SpeechSegment> segments = {
        segmentAt(12.5, speech),
        segmentAt(afterFirst + 0.3, std::vector<float>(kCaptureSampleRate / 20, 0.0f)), // too short to decode
        segmentAt(afterFirst + 0.6, std::vector<float>(kCaptureSampleRate, 0.0f)),      // silence
        segmentAt(afterFirst + 2.0, speech),
        segmentAt(afterFirst + 60.0, longSpeech), // longer than a window
    };

    const WhisperModel model(GeneratedWhisperCatalog::identifier());
    const SpeechModelFiles files{model.engine(), model.identifier(), model.displayName(), model.engineFiles()};
    SpeechDecodingOptions options;
    options.threads = 2;
    // A random model's text is no better for being long: held to what speech yields.
    options.maximumTokensPerSecond = 3.0;
    options.temperatureFallback = false;
    const std::unique_ptr<SpeechDecoder> decoder = speechEngineModule(files).load(files)->makeDecoder(options);

    std::vector<UtteranceTiming> timings;
    for (const SpeechSegment &segment : segments)
        timings.push_back(UtteranceTiming::of(segment));
    EXPECT_EQ(decoder->jointDecodeCount(timings), 4u) << "the four short ones share a window";
    EXPECT_EQ(decoder->jointDecodeCount(std::span(timings).subspan(4)), 1u);

    const std::vector<TranscriptEntry> entries = decoder->decodeTogether(segments, {});
    ASSERT_EQ(entries.size(), segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
        const std::string name = "utterance " + std::to_string(i);
        // Every word lies inside its own utterance, in that utterance's source time.
        expectEntryShape(entries[i], AudioSource::systemAudio, segments[i].startSeconds, segments[i].durationSeconds(),
                         name.c_str());
    }
    EXPECT_TRUE(entries[1].text.isEmpty());
    EXPECT_TRUE(entries[1].words.isEmpty());
    EXPECT_FALSE(entries[4].text.isEmpty()) << "the long utterance is decoded on its own";

    orvella::TaskHandle cancelled;
    cancelled.cancel();
    EXPECT_THROW(decoder->decodeTogether(segments, cancelled.token()), orvella::CancellationError);
}

// Live utterances shorter than what Whisper's encoder reads anyway wait for the next ones of
// their source and are decoded together with them, as a backlog is; each still gets its own
// entry, in its own source and time, and the other source is gathered apart.
TEST_F(TranscriptionEngineTest, WhisperGathersShortLiveUtterancesOfEachSourceAndKeepsTheirOwnEntries)
{
    const std::vector<float> speech = speechSamples(QStringLiteral("hello world"));
    ASSERT_GT(speech.size(), size_t(kCaptureSampleRate / 2));
    const double seconds = double(speech.size()) / kCaptureSampleRate;
    auto segmentAt = [&](AudioSource source, double start) {
        SpeechSegment segment;
        segment.source = source;
        segment.startSeconds = start;
        segment.samples = speech;
        return segment;
    };
    const std::vector<SpeechSegment> segments = {segmentAt(AudioSource::microphone, 3.0),
                                                 segmentAt(AudioSource::systemAudio, 3.5),
                                                 segmentAt(AudioSource::microphone, 3.0 + seconds + 0.5)};
    TranscriptionEngineConfiguration configuration = whisperConfiguration();
    configuration.maximumTokensPerSecond = 3.0;
    configuration.temperatureFallback = false;
    configuration.liveGatheringDelay = std::chrono::hours(1); // never reached: the stop below ends it
    TranscriptionEngine engine(configuration);
    engine.loadModel();

    // Each task hands its utterance over at once and then waits for its entry.
    std::vector<QCoro::Task<TranscriptEntry>> decodings;
    for (const SpeechSegment &segment : segments)
        decodings.push_back(engine.transcribeAsync(segment));
    engine.finishGathering();
    std::vector<TranscriptEntry> entries;
    for (auto &decoding : decodings)
        entries.push_back(await(std::move(decoding)));

    // The microphone's two utterances came out of one joint decode.
    const WhisperModel model(GeneratedWhisperCatalog::identifier());
    const SpeechModelFiles files{model.engine(), model.identifier(), model.displayName(), model.engineFiles()};
    SpeechDecodingOptions options;
    options.threads = 1; // the engine's two threads, split between the sources
    options.maximumTokensPerSecond = 3.0;
    options.temperatureFallback = false;
    const std::unique_ptr<SpeechDecoder> decoder = speechEngineModule(files).load(files)->makeDecoder(options);
    const std::vector<SpeechSegment> microphone = {segments[0], segments[2]};
    const std::vector<TranscriptEntry> joint = decoder->decodeTogether(microphone, {});
    const TranscriptEntry alone = decoder->decode(segments[0], {});
    ASSERT_NE(joint[0].text, alone.text) << "the check below tells a joint decode from a lone one";
    EXPECT_EQ(entries[0].text, joint[0].text);
    EXPECT_EQ(entries[2].text, joint[1].text);
    for (size_t i = 0; i < segments.size(); ++i) {
        const std::string name = "utterance " + std::to_string(i);
        expectEntryShape(entries[i], segments[i].source, segments[i].startSeconds, seconds, name.c_str());
    }
}

// The encoder reads as much audio as an utterance holds, up to a whole window: every length
// around the bounds (short, the least the encoder reads, the margin reaching a whole window,
// a window and more) decodes without an error to an entry of its own shape, as with the
// whole window.
TEST_F(TranscriptionEngineTest, WhisperDecodesEveryUtteranceLengthWithTheEncoderSizedToTheAudio)
{
    const std::vector<float> speech = speechSamples(QStringLiteral("good morning everyone"));
    ASSERT_GT(speech.size(), size_t(kCaptureSampleRate / 2));
    const WhisperModel model(GeneratedWhisperCatalog::identifier());
    const SpeechModelFiles files{model.engine(), model.identifier(), model.displayName(), model.engineFiles()};
    const auto loaded = speechEngineModule(files).load(files);
    for (const bool fullWindow : {false, true}) {
        SpeechDecodingOptions options;
        options.threads = 2;
        options.maximumTokensPerSecond = 3.0;
        options.temperatureFallback = false;
        options.fullEncoderWindow = fullWindow;
        const std::unique_ptr<SpeechDecoder> decoder = loaded->makeDecoder(options);
        for (const double seconds : {0.2, 1.0, 7.9, 8.1, 27.9, 28.1, 29.99, 30.0, 30.5, 61.0}) {
            SpeechSegment segment;
            segment.startSeconds = 4.0;
            while (segment.samples.size() < size_t(seconds * kCaptureSampleRate))
                segment.samples.insert(segment.samples.end(), speech.begin(), speech.end());
            segment.samples.resize(size_t(seconds * kCaptureSampleRate));
            const std::string name = std::to_string(seconds) + " s" + (fullWindow ? ", whole window" : "");
            TranscriptEntry entry;
            ASSERT_NO_THROW(entry = decoder->decode(segment, {})) << name;
            expectEntryShape(entry, AudioSource::microphone, 4.0, segment.durationSeconds(), name.c_str());
        }
    }
}

TEST_F(TranscriptionEngineTest, DamagedModelFilesAreRefusedEachWithItsOwnError)
{
    QFile original(m_catalog.modelPath());
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    const QByteArray model = original.readAll();
    original.close();
    ASSERT_GT(model.size(), 100000);

    // A header that ggml itself would abort the process on (a weight format it only names).
    QByteArray abortingHeader = model;
    const qint32 forbiddenFormat = 4;
    std::memcpy(abortingHeader.data() + 4 * 11, &forbiddenFormat, 4);

    struct Case
    {
        const char *name;
        QByteArray contents;
        ModelLoadError::Reason reason;
        const char *messagePart;
    };
    const std::vector<Case> cases = {
        {"empty", QByteArray(), ModelLoadError::Reason::empty, "empty"},
        {"cut in its tensors", model.left(model.size() / 2), ModelLoadError::Reason::truncated, "incomplete"},
        {"cut in its header", model.left(30), ModelLoadError::Reason::truncated, "incomplete"},
        {"cut between two tensors", QByteArray(), ModelLoadError::Reason::truncated, "incomplete"},
        {"a WAV file", QByteArray("RIFF\x24\x00\x00\x00WAVEfmt ", 16) + QByteArray(4000, '\0'),
         ModelLoadError::Reason::notAModelFile, "not a Whisper model"},
        {"a newer ggml format", QByteArray("GGUF\x03\x00\x00\x00", 8) + QByteArray(4000, '\x01'),
         ModelLoadError::Reason::notAModelFile, "not a Whisper model"},
        {"an impossible weight format", abortingHeader, ModelLoadError::Reason::notAModelFile, "not a Whisper model"},
    };
    for (const Case &c : cases) {
        QByteArray contents = c.contents;
        if (QByteArray(c.name) == "cut between two tensors") {
            // The file ends right after the decoder's last tensor but one: every byte it has
            // is well formed, yet tensors are missing.
            const qint64 lastTensor = 4 * 3 + 4 * 1 + qstrlen("decoder.ln.bias") + 4 * 64; // header, shape, name, data
            contents = model.left(model.size() - lastTensor);
        }
        QFile file(m_catalog.modelPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(contents);
        file.close();

        TranscriptionEngine engine(whisperConfiguration());
        try {
            engine.loadModel();
            ADD_FAILURE() << c.name << ": the model loaded";
        } catch (const ModelLoadError &error) {
            EXPECT_EQ(error.reason(), c.reason) << c.name << ": " << error.localizedDescription().toStdString();
            EXPECT_EQ(error.modelIdentifier(), GeneratedWhisperCatalog::identifier()) << c.name;
            EXPECT_TRUE(error.localizedDescription().contains(QLatin1String(c.messagePart))) << c.name;
            EXPECT_TRUE(error.localizedDescription().contains(QLatin1String("Generated Whisper"))) << c.name;
        }
        EXPECT_FALSE(engine.isModelLoaded()) << c.name;
        EXPECT_THROW(await(engine.preloadModel()), ModelLoadError) << c.name;
    }

    // Another engine is untouched by the refused file.
    TranscriptionEngine builtIn;
    SpeechSegment segment;
    segment.samples = speechSamples(QStringLiteral("hello world"));
    EXPECT_FALSE(builtIn.transcribe(segment).text.isEmpty());
}

TEST_F(TranscriptionEngineTest, ErrorsKeepTheirTypeAcrossTheWorkerThread)
{
    TranscriptionEngine missing(TranscriptionEngineConfiguration{WhisperModel(QStringLiteral("not-in-catalog"))});
    EXPECT_THROW(missing.loadModel(), ModelLoadError);
    EXPECT_THROW(await(missing.preloadModel()), ModelLoadError);
    EXPECT_THROW(await(missing.preloadModelOnly()), ModelLoadError);
    EXPECT_FALSE(missing.isModelLoaded());

    for (const auto &configuration : {TranscriptionEngineConfiguration{}, whisperConfiguration()}) {
        TranscriptionEngine engine(configuration);
        orvella::TaskHandle handle;
        handle.cancel();
        SpeechSegment segment;
        segment.samples.assign(kCaptureSampleRate * 3, 0.0f);
        EXPECT_THROW(await(engine.transcribeAsync(segment, handle.token())), orvella::CancellationError);
    }
}

bool isMapped(const char *library)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(library);
}

// A suite of its own: it needs a process in which no earlier test loaded a model, and a run that
// groups the tests of a suite in one process gives it one.
class TranscriptionEngineFirstLoadTest : public TranscriptionEngineTest
{
};

TEST_F(TranscriptionEngineFirstLoadTest, SpeechEnginesAreLoadedOnlyWithTheFirstModel)
{
    if (isSpeechEngineModuleLoaded())
        GTEST_SKIP() << "an earlier test of this process loaded a model";
    const char *const engineLibraries[] = {"liborvella_speech_engines", "libpocketsphinx", "libsphinxbase", "libblas"};
    {
        // An engine that is made but never used loads nothing.
        TranscriptionEngine engine(whisperConfiguration());
        EXPECT_FALSE(engine.isModelLoaded());
    }
    for (const char *library : engineLibraries)
        EXPECT_FALSE(isMapped(library)) << library;

    // A model refused before any engine reads it leaves the engines unloaded too.
    TranscriptionEngine missing(TranscriptionEngineConfiguration{WhisperModel(QStringLiteral("not-in-catalog"))});
    EXPECT_THROW(missing.loadModel(), ModelLoadError);
    EXPECT_FALSE(isSpeechEngineModuleLoaded());

    TranscriptionEngine engine;
    engine.loadModel();
    EXPECT_TRUE(isSpeechEngineModuleLoaded()) << "the module beside the program is loaded on demand";
    for (const char *library : engineLibraries)
        EXPECT_TRUE(isMapped(library)) << library;
    SpeechSegment segment;
    segment.samples = speechSamples(QStringLiteral("hello world"));
    EXPECT_FALSE(engine.transcribe(segment).text.isEmpty());
}

TEST(TranscriptionEngineWordTest, CleansDecoderMarkers)
{
    struct Case { const char *raw; const char *clean; };
    for (auto c : {Case{"hello", "hello"}, Case{"read(2)", "read"}, Case{"<s>", ""}, Case{"</s>", ""},
                   Case{"<sil>", ""}, Case{"[NOISE]", ""}, Case{"++UH++", ""}, Case{" world ", "world"}})
        EXPECT_EQ(TranscriptionEngine::cleanWord(QString::fromUtf8(c.raw)), QString::fromUtf8(c.clean)) << c.raw;
}

TEST(WhisperRepetitionTest, ATokenRunRepeatedOverAWholeSegmentIsRecognised)
{
    struct Case
    {
        const char *name;
        std::vector<int> tokens;
        bool repeated;
    };
    const std::vector<Case> cases = {
        {"one token ten times", {7, 7, 7, 7, 7, 7, 7, 7, 7, 7}, true},
        {"a three-token phrase four times", {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}, true},
        {"a phrase repeated after a short lead-in", {9, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2}, true},
        {"a short exclamation", {5, 5, 5}, false},
        {"ordinary speech", {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, false},
        {"a phrase said twice", {1, 2, 3, 4, 5, 1, 2, 3, 4, 5}, false},
        {"a repeat inside longer speech", {1, 2, 1, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, false},
        {"nothing", {}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isRepeatedTokenRun(c.tokens), c.repeated) << c.name;
}

TEST(TranscriptionPoolSizeTest, DecodersFollowTheCoresAndTheMemory)
{
    constexpr qint64 GB = 1LL << 30;
    struct Case
    {
        int cores;
        qint64 available;
        qint64 perDecoder;
        int expected;
    };
    for (const Case &c : {Case{8, 16 * GB, 100 << 20, 7}, Case{4, 16 * GB, 100 << 20, 3}, Case{2, 16 * GB, 100 << 20, 1},
                          Case{1, 16 * GB, 100 << 20, 1}, Case{8, 1 * GB, 200 << 20, 2}, Case{8, 100 << 20, 200 << 20, 1},
                          Case{8, 0, 200 << 20, 7}})
        EXPECT_EQ(TranscriptionPool::decoderCountFor(c.cores, c.available, c.perDecoder), c.expected)
            << c.cores << " cores, " << c.available << " bytes";
    EXPECT_GT(TranscriptionPool::availableMemoryBytes().value_or(0), 0);
}

TEST_F(TranscriptionEngineTest, APreloadedModelMakesASourcesDecoderOnlyWhenThatSourceIsNeeded)
{
    struct Engine
    {
        const char *name;
        TranscriptionEngineConfiguration configuration;
        bool understandsSpeech;
    };
    const std::vector<Engine> engines = {{"PocketSphinx", TranscriptionEngineConfiguration{}, true},
                                         {"Whisper", whisperConfiguration(), false}};
    SpeechSegment segment;
    segment.source = AudioSource::systemAudio;
    segment.samples = speechSamples(QStringLiteral("hello world"));
    for (const Engine &e : engines) {
        TranscriptionEngine engine(e.configuration);
        await(engine.preloadModelOnly());
        EXPECT_TRUE(engine.isModelLoaded()) << e.name;
        EXPECT_FALSE(engine.hasDecoder(AudioSource::microphone)) << e.name;
        EXPECT_FALSE(engine.hasDecoder(AudioSource::systemAudio)) << e.name;

        // Asked for one source, the engine makes that source's decoder in the background.
        engine.prepareSources({AudioSource::microphone});
        QElapsedTimer waited;
        waited.start();
        while (!engine.hasDecoder(AudioSource::microphone) && waited.elapsed() < 60000)
            QThread::msleep(10);
        EXPECT_TRUE(engine.hasDecoder(AudioSource::microphone)) << e.name;
        EXPECT_FALSE(engine.hasDecoder(AudioSource::systemAudio)) << e.name;

        // A source never prepared gets its decoder with its first segment.
        const TranscriptEntry entry = await(engine.transcribeAsync(segment));
        EXPECT_TRUE(engine.hasDecoder(AudioSource::systemAudio)) << e.name;
        expectEntryShape(entry, AudioSource::systemAudio, 0, segment.durationSeconds(), e.name);
        if (e.understandsSpeech) {
            EXPECT_FALSE(entry.text.isEmpty()) << e.name;
        }

        // Released after a recording, the decoders go and the model stays; the next segment
        // gets a fresh decoder, which hears it as the first one did.
        engine.releaseDecoders();
        engine.waitForLoading();
        EXPECT_TRUE(engine.isModelLoaded()) << e.name;
        EXPECT_FALSE(engine.hasDecoder(AudioSource::microphone)) << e.name;
        EXPECT_FALSE(engine.hasDecoder(AudioSource::systemAudio)) << e.name;
        EXPECT_EQ(await(engine.transcribeAsync(segment)).text, entry.text) << e.name;
        EXPECT_TRUE(engine.hasDecoder(AudioSource::systemAudio)) << e.name;
        EXPECT_FALSE(engine.hasDecoder(AudioSource::microphone)) << e.name;
    }
}

// The end of a recording lets the decoders go on the loading thread, behind whatever that
// thread still does; a recording that begins meanwhile keeps the decoder it claimed, rather
// than losing it between two of its utterances (a PocketSphinx decoder carries what it heard
// into the next utterance, so that changed the words).
TEST_F(TranscriptionEngineTest, TheNextRecordingKeepsItsDecoderWhenTheLastOnesReleaseComesLate)
{
    SpeechSegment segment;
    segment.source = AudioSource::systemAudio;
    segment.samples = speechSamples(QStringLiteral("hello world"));
    TranscriptionEngine engine{TranscriptionEngineConfiguration{}};
    await(engine.preloadModelOnly());

    // A recording of both sources: the system audio's first segment comes before its decoder
    // is prepared, and the loading thread is still making the microphone's when it ends.
    engine.prepareSources({AudioSource::systemAudio});
    await(engine.transcribeAsync(segment));
    engine.prepareSources({AudioSource::microphone});
    engine.releaseDecoders();

    // The next recording, of the system audio, begins at once and decodes.
    engine.prepareSources({AudioSource::systemAudio});
    await(engine.transcribeAsync(segment));
    engine.waitForLoading();
    EXPECT_TRUE(engine.hasDecoder(AudioSource::systemAudio)) << "the recording in progress lost its decoder";
    EXPECT_FALSE(engine.hasDecoder(AudioSource::microphone)) << "the ended recording's decoder stays";

    engine.releaseDecoders();
    engine.waitForLoading();
    EXPECT_FALSE(engine.hasDecoder(AudioSource::systemAudio));
    EXPECT_TRUE(engine.isModelLoaded());
}

namespace {

std::set<QString> processThreads()
{
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return {tasks.begin(), tasks.end()};
}

} // namespace

// However busy the computer looks (here: the decoding thread may run on one processor only,
// as a load average above the processor count would leave it), a decode runs on the threads
// it was configured with: its worker threads are there after it.
TEST_F(TranscriptionEngineTest, WhisperDecodesOnItsConfiguredThreadsWhateverTheProcessorsFree)
{
    SpeechSegment segment;
    segment.samples = speechSamples(QStringLiteral("hello world"));
    for (const int threadsPerSource : {2, 3}) {
        int workersStarted = -1;
        std::thread decoding([&] {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(sched_getcpu(), &one);
            ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
            TranscriptionEngineConfiguration configuration = whisperConfiguration();
            configuration.threads = threadsPerSource * 2; // split between the two sources
            TranscriptionEngine engine(configuration);
            engine.loadModel();
            const std::set<QString> before = processThreads();
            EXPECT_FALSE(engine.transcribe(segment).text.isEmpty());
            // The decode's own short-lived helpers may still be leaving; its workers stay.
            auto started = [&] {
                const std::set<QString> after = processThreads();
                return int(std::count_if(after.begin(), after.end(), [&](const QString &id) { return !before.contains(id); }));
            };
            QElapsedTimer stable;
            stable.start();
            workersStarted = started();
            while (workersStarted != threadsPerSource - 1 && stable.elapsed() < 10000) {
                QThread::msleep(20);
                workersStarted = started();
            }
        });
        decoding.join();
        EXPECT_EQ(workersStarted, threadsPerSource - 1) << threadsPerSource << " threads per source";
    }
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime exports this; GCC's Debian packages ship no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// What the program holds: resident memory, or under the address sanitizer (whose shadow and
// guard zones add a third to every allocation) the bytes its allocator handed out.
qint64 heldBytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
#endif
}

} // namespace

// The pool's size rule divides the free memory by what one decoder takes: the model's figure
// must not be below what a further decoder really adds, or a small computer runs out of memory.
TEST(PocketSphinxDecoderMemoryTest, TheFigureOfADecoderIsNotBelowWhatOneMoreTakes)
{
    const WhisperModel model = TranscriptionEngineConfiguration{}.model;
    ASSERT_EQ(model.engine(), SpeechEngineKind::pocketSphinx);
    ASSERT_TRUE(model.isAvailableForUse()) << "the built-in PocketSphinx model must be installed";
    const SpeechModelFiles files{model.engine(), model.identifier(), model.displayName(), model.engineFiles()};
    const std::shared_ptr<SpeechRecognitionModel> loaded = speechEngineModule(files).load(files);
    // The first decoder was made with the model; the next ones are each a decoder more.
    std::vector<std::unique_ptr<SpeechDecoder>> decoders;
    decoders.push_back(loaded->makeDecoder({}));
    const qint64 before = heldBytes();
    ASSERT_GT(before, 0);
    decoders.push_back(loaded->makeDecoder({}));
    decoders.push_back(loaded->makeDecoder({}));
    const qint64 perDecoder = (heldBytes() - before) / 2;
    std::printf("memory held per decoder %lld bytes, the model's figure %lld bytes\n", (long long)perDecoder,
                (long long)loaded->decoderMemoryBytes());
    EXPECT_GE(loaded->decoderMemoryBytes(), perDecoder * 9 / 10);
}
