// Both sources of a recording are transcribed side by side, each by its own decoder: what
// each source's entries say must not depend on whether the other source records too.
#include "support/TestSession.h"
#include "core/recording/StreamingOrvellaService.h"

#include "core/audio/SpeechFixture.h"
#include "core/models/WhisperModel.h"
#include "core/recording/RecordingFixture.h"
#include "core/transcription/TranscriptionEngine.h"
#include "core/transcription/TranscriptionError.h"
#include "support/GeneratedWhisperModel.h"
#include "support/ScriptedAudioCapture.h"

#include <algorithm>
#include <cmath>

using namespace orvella;
using namespace orvella::core;
using namespace orvella::test;
using namespace orvella::testing;

namespace {

// What an entry says, apart from the session it landed in (identifier and wall-clock time).
struct Said
{
    QString text;
    double start;
    double duration;
    QList<TranscriptWord> words;
    bool operator==(const Said &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Said &said)
{
    return out << said.start << "+" << said.duration << " '" << said.text.toStdString() << "'";
}

} // namespace

class ParallelTranscriptionTest : public RecordingLibraryFixture
{
protected:
    void SetUp() override
    {
        if (!hasCommand(QStringLiteral("espeak-ng")) || !hasCommand(QStringLiteral("sox")))
            ORVELLA_MISSING_SERVICE() << "espeak-ng and sox are needed to make speech";
        RecordingLibraryFixture::SetUp();
        ASSERT_TRUE(m_catalog.isValid());
        m_microphone = conversation({QStringLiteral("hello world this is a test"), QStringLiteral("good morning everyone")});
        m_systemAudio = conversation({QStringLiteral("one two three four five six"), QStringLiteral("see you on friday")});
        ASSERT_GT(m_microphone.size(), size_t(5 * kCaptureSampleRate));
        ASSERT_GT(m_systemAudio.size(), size_t(5 * kCaptureSampleRate));
    }

    // Utterances with pauses between them, and a pause at the end that closes the last one.
    std::vector<float> conversation(const QStringList &utterances)
    {
        std::vector<float> audio(kCaptureSampleRate / 2, 0.0f);
        for (const QString &text : utterances) {
            const QString wav = m_speech.filePath(QStringLiteral("utterance.wav"));
            EXPECT_TRUE(makeSpeechWav(wav, text));
            const std::vector<float> samples = readWavSamples(wav);
            audio.insert(audio.end(), samples.begin(), samples.end());
            audio.insert(audio.end(), kCaptureSampleRate * 3 / 2, 0.0f);
        }
        return audio;
    }

    // Records with the given sources and returns what each source's entries said.
    QMap<AudioSource, QList<Said>> record(const QString &model, bool microphone, bool systemAudio)
    {
        OrvellaConfiguration configuration;
        configuration.general.selectedModel = model;
        configuration.captureMicrophone = microphone;
        configuration.captureSystemAudio = systemAudio;
        configuration.retainAudio = false;
        auto capture = std::make_shared<ScriptedAudioCapture>(m_microphone, m_systemAudio);
        StreamingOrvellaService service(configuration, capture, manager);
        awaitTask(service.start([] { return true; }));
        const std::optional<QString> id = service.currentSessionId();
        EXPECT_TRUE(id.has_value());
        EXPECT_TRUE(runEventsUntil([&] { return capture->delivered() && service.queuedAudioBlocks() == 0; }, 60000));
        awaitTask(service.stop());
        EXPECT_EQ(service.sessionSaveFailure(), nullptr);
        QMap<AudioSource, QList<Said>> said;
        if (!id)
            return said;
        for (const TranscriptEntry &entry : awaitTask(this->service->loadTranscriptEntries(*id)))
            said[*entry.source].append({entry.text, entry.start, entry.duration, entry.words});
        return said;
    }

    GeneratedWhisperCatalog m_catalog;
    QTemporaryDir m_speech;
    std::vector<float> m_microphone;
    std::vector<float> m_systemAudio;
};

TEST_F(ParallelTranscriptionTest, TwoSourcesAtOnceGiveTheEntriesOfEachSourceAlone)
{
    // PocketSphinx decodes each utterance alone: what each source says is exactly the same
    // with or without the other source.
    const QString pocketSphinx = QStringLiteral("pocketsphinx-en-us");
    const auto together = record(pocketSphinx, true, true);
    const auto microphoneAlone = record(pocketSphinx, true, false);
    const auto systemAudioAlone = record(pocketSphinx, false, true);
    ASSERT_EQ(microphoneAlone.value(AudioSource::microphone).size(), 2);
    ASSERT_EQ(systemAudioAlone.value(AudioSource::systemAudio).size(), 2);
    EXPECT_FALSE(microphoneAlone.contains(AudioSource::systemAudio));
    EXPECT_FALSE(systemAudioAlone.contains(AudioSource::microphone));
    EXPECT_EQ(together.value(AudioSource::microphone), microphoneAlone.value(AudioSource::microphone));
    EXPECT_EQ(together.value(AudioSource::systemAudio), systemAudioAlone.value(AudioSource::systemAudio));

    // Whisper joins the utterances that piled up while its decoder was busy, which depends on
    // the machine's load, and the generated model's random words then fall into either
    // utterance. What holds: each source's entries are its own utterances, one or both, with
    // or without the other source.
    const QMap<AudioSource, QList<Said>> utterances{{AudioSource::microphone, microphoneAlone.value(AudioSource::microphone)},
                                                   {AudioSource::systemAudio, systemAudioAlone.value(AudioSource::systemAudio)}};
    const QString whisper = GeneratedWhisperCatalog::identifier();
    const auto whisperTogether = record(whisper, true, true);
    const auto whisperMicrophone = record(whisper, true, false);
    const auto whisperSystemAudio = record(whisper, false, true);
    EXPECT_FALSE(whisperMicrophone.contains(AudioSource::systemAudio));
    EXPECT_FALSE(whisperSystemAudio.contains(AudioSource::microphone));
    for (const auto &[recording, source] : {std::pair{whisperTogether, AudioSource::microphone},
                                            std::pair{whisperTogether, AudioSource::systemAudio},
                                            std::pair{whisperMicrophone, AudioSource::microphone},
                                            std::pair{whisperSystemAudio, AudioSource::systemAudio}}) {
        const QList<Said> entries = recording.value(source);
        EXPECT_GE(entries.size(), 1) << int(source);
        EXPECT_LE(entries.size(), 2) << int(source);
        for (const Said &entry : entries)
            EXPECT_TRUE(std::any_of(utterances.value(source).cbegin(), utterances.value(source).cend(),
                                    [&](const Said &utterance) { return std::abs(entry.start - utterance.start) < 0.5; }))
                << int(source) << ": an entry at " << entry;
    }
}

TEST_F(ParallelTranscriptionTest, AModelThatFailsToLoadLeavesTheEngineInServiceUsable)
{
    OrvellaConfiguration configuration;
    configuration.captureSystemAudio = false;
    configuration.retainAudio = false;
    auto capture = std::make_shared<ScriptedAudioCapture>(m_microphone, m_systemAudio);
    StreamingOrvellaService service(configuration, capture, manager);
    awaitTask(service.preloadModelIfNeeded());

    // The generated model's file is cut short before it is chosen.
    QFile model(m_catalog.modelPath());
    ASSERT_TRUE(model.resize(model.size() / 3));
    OrvellaConfiguration damaged = configuration;
    damaged.general.selectedModel = GeneratedWhisperCatalog::identifier();
    service.updateConfiguration(damaged);
    try {
        awaitTask(service.start([] { return true; }));
        ADD_FAILURE() << "a recording started with a damaged model";
    } catch (const ModelLoadError &error) {
        EXPECT_EQ(error.reason(), ModelLoadError::Reason::truncated) << error.localizedDescription().toStdString();
    }
    EXPECT_FALSE(service.hasActiveOrPendingSession()) << "the failed start left no session";
    EXPECT_FALSE(WhisperModel(GeneratedWhisperCatalog::identifier()).isInUse());

    // Back to the model in service: it records at once, nothing to load again.
    service.updateConfiguration(configuration);
    awaitTask(service.start([] { return true; }));
    const std::optional<QString> id = service.currentSessionId();
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(runEventsUntil([&] { return capture->delivered() && service.queuedAudioBlocks() == 0; }, 60000));
    awaitTask(service.stop());
    EXPECT_EQ(awaitTask(this->service->loadTranscriptEntries(*id)).size(), 2);
}

TEST_F(ParallelTranscriptionTest, TheLaunchPreloadLoadsTheModelAndEachRecordingMakesTheDecodersOfItsSources)
{
    OrvellaConfiguration configuration;
    configuration.captureSystemAudio = false;
    configuration.retainAudio = false;
    auto capture = std::make_shared<ScriptedAudioCapture>(m_microphone, m_systemAudio);
    StreamingOrvellaService service(configuration, capture, manager);
    awaitTask(service.preloadModelIfNeeded());
    const std::shared_ptr<const TranscriptionEngine> engine = service.transcriptionEngine();
    ASSERT_NE(engine, nullptr);
    EXPECT_TRUE(engine->isModelLoaded());
    EXPECT_FALSE(engine->hasDecoder(AudioSource::microphone)) << "no source's decoder before a recording";
    EXPECT_FALSE(engine->hasDecoder(AudioSource::systemAudio));

    // Records the configured sources with the preloaded engine; what each source said.
    auto recordWith = [&](const OrvellaConfiguration &recording) {
        service.updateConfiguration(recording);
        awaitTask(service.start([] { return true; }));
        EXPECT_EQ(service.transcriptionEngine(), engine) << "the preloaded model is not loaded again";
        const std::optional<QString> id = service.currentSessionId();
        EXPECT_TRUE(runEventsUntil([&] { return capture->delivered() && service.queuedAudioBlocks() == 0; }, 60000));
        awaitTask(service.stop());
        QMap<AudioSource, QStringList> said;
        if (id) {
            for (const TranscriptEntry &entry : awaitTask(this->service->loadTranscriptEntries(*id)))
                said[*entry.source].append(entry.text);
        }
        return said;
    };

    // Each source's first recording is decoded by a fresh decoder, as in a service that had
    // nothing preloaded: the same entries. (A decoder's later results may differ: PocketSphinx
    // carries what it heard before into the next utterance.)
    const auto texts = [](const QList<Said> &entries) {
        QStringList result;
        for (const Said &entry : entries)
            result << entry.text;
        return result;
    };
    const QStringList microphoneFresh = texts(record(QStringLiteral("pocketsphinx-en-us"), true, false).value(AudioSource::microphone));
    const QStringList systemAudioFresh = texts(record(QStringLiteral("pocketsphinx-en-us"), false, true).value(AudioSource::systemAudio));
    ASSERT_EQ(microphoneFresh.size(), 2);
    ASSERT_EQ(systemAudioFresh.size(), 2);

    // After a stop the decoders go, the model stays loaded for the next recording.
    auto decodersReleased = [&] {
        return runEventsUntil([&] { return !engine->hasDecoder(AudioSource::microphone) && !engine->hasDecoder(AudioSource::systemAudio); },
                              60000);
    };
    const auto microphoneOnly = recordWith(configuration);
    EXPECT_EQ(microphoneOnly.value(AudioSource::microphone), microphoneFresh);
    EXPECT_FALSE(microphoneOnly.contains(AudioSource::systemAudio));
    EXPECT_TRUE(decodersReleased());
    EXPECT_TRUE(engine->isModelLoaded());

    OrvellaConfiguration both = configuration;
    both.captureSystemAudio = true;
    const auto together = recordWith(both);
    EXPECT_EQ(together.value(AudioSource::microphone), microphoneFresh) << "a fresh decoder after the release";
    EXPECT_EQ(together.value(AudioSource::systemAudio), systemAudioFresh);
    EXPECT_TRUE(decodersReleased());
    EXPECT_EQ(service.transcriptionEngine(), engine);
    EXPECT_TRUE(engine->isModelLoaded());

    // A source that is not recorded gets no decoder: while a microphone recording runs, only
    // the microphone's is made.
    service.updateConfiguration(configuration);
    awaitTask(service.start([] { return true; }));
    EXPECT_TRUE(runEventsUntil([&] { return engine->hasDecoder(AudioSource::microphone); }, 60000));
    EXPECT_FALSE(engine->hasDecoder(AudioSource::systemAudio));
    awaitTask(service.stop());
    EXPECT_TRUE(decodersReleased());
}
