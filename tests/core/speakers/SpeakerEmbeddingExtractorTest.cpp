#include "support/TestSession.h"
#include "core/speakers/SpeakerEmbeddingExtractor.h"
#include "core/speakers/SpeakerMatchingService.h"
#include "core/speakers/RealVoices.h"
#include "core/speakers/SpeakerEvaluation.h"
#include "core/speakers/VoiceFixture.h"
#include "support/AwaitTask.h"

#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cmath>
#include <limits>
#include <random>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;
namespace voices = orvella::testing;

namespace {

QList<float> centroid(const QList<QList<float>> &embeddings)
{
    QList<float> sum(embeddings.first().size(), 0.0f);
    for (const auto &embedding : embeddings)
        for (qsizetype i = 0; i < embedding.size(); ++i)
            sum[i] += embedding[i];
    double norm = 0;
    for (float value : sum)
        norm += double(value) * value;
    for (float &value : sum)
        value = float(value / std::sqrt(norm));
    return sum;
}

// A real person of the speaker evaluation's list: the person's clips from `firstClip` on (so
// that two recordings of one person share no words), joined until they last `seconds`, 16 kHz
// mono; through a telephone line (300...3400 Hz, 8 kHz mu-law) when `line`. Empty when the
// material is missing.
std::vector<float> realVoice(const QString &person, double seconds, bool line, qsizetype firstClip = 0)
{
    const voices::realvoices::RealSpeaker *speaker = voices::realvoices::realSpeaker(person);
    if (!speaker)
        return {};
    const QStringList clips = voices::realvoices::clipsOf(*speaker);
    std::vector<float> joined;
    for (qsizetype at = firstClip; at < clips.size() && double(joined.size()) < seconds * 16000; at += 8)
        for (const std::vector<float> &clip : voices::realvoices::decodeClips(clips.mid(at, 8)))
            joined.insert(joined.end(), clip.begin(), clip.end());
    if (double(joined.size()) < seconds * 16000)
        return {};
    joined.resize(size_t(seconds * 16000));
    if (line)
        voices::evaluation::passThrough(joined, voices::evaluation::Channel::telephoneLine, 0);
    return joined;
}

// `samples` with noise `snr` decibels under their level (the mean power of samples above
// -60 dBFS), the noise pink, or buzzing with mains hum and its harmonics, and band-limited
// to what a telephone line passes; then all of it `gain` decibels louder.
std::vector<float> degraded(std::vector<float> samples, double snr, double gain, bool hum = false)
{
    const double speechLevel = voices::evaluation::speechLevelOf(samples);
    std::mt19937 random(11);
    std::normal_distribution<double> white(0.0, 1.0);
    std::vector<double> noise(samples.size());
    double b0 = 0, b1 = 0, b2 = 0, low = 0, lower = 0, noisePower = 0;
    for (size_t i = 0; i < noise.size(); ++i) {
        const double w = white(random);
        b0 = 0.99765 * b0 + w * 0.0990460;
        b1 = 0.96300 * b1 + w * 0.2965164;
        b2 = 0.57000 * b2 + w * 1.0526913;
        double value = b0 + b1 + b2 + w * 0.1848;
        if (hum)
            for (int k = 1; k <= 6; ++k)
                value += 3.0 / k * std::sin(2 * M_PI * 50 * k * double(i) / 16000);
        // Two one-pole stages: about 300...3400 Hz.
        low += 0.75 * (value - low);
        lower += 0.11 * (low - lower);
        noise[i] = low - lower;
        noisePower += noise[i] * noise[i];
    }
    const double scale = speechLevel / std::sqrt(noisePower / double(noise.size())) * std::pow(10.0, -snr / 20);
    const double factor = std::pow(10.0, gain / 20);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = std::clamp(float((samples[i] + scale * noise[i]) * factor), -1.0f, 1.0f);
    return samples;
}

class SpeakerEmbeddingExtractorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!orvella::testing::canSynthesiseVoices())
            ORVELLA_MISSING_SERVICE() << "espeak-ng and sox are needed";
    }
};

} // namespace

TEST_F(SpeakerEmbeddingExtractorTest, RefusesAudioWithoutASecondOfUsableSpeech)
{
    const std::vector<float> speech = voices::synthesiseVoice(QStringLiteral("en+m3"), voices::evaluationTexts().at(0));
    ASSERT_GT(speech.size(), size_t(3 * 16000));
    std::vector<float> withNaN = speech;
    withNaN[withNaN.size() / 2] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> withInfinity = speech;
    withInfinity[100] = std::numeric_limits<float>::infinity();
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> whiteNoise(3 * 16000);
    for (float &value : whiteNoise)
        value = noise(random);
    // Half a second cut from the middle of speech.
    const std::vector<float> halfSecond(speech.begin() + 16000, speech.begin() + 24000);

    // Half a second of speech padded with two seconds of silence.
    std::vector<float> padded = halfSecond;
    padded.resize(padded.size() + 2 * 16000, 0.0f);

    // Each refusal says why in the user's words: what the audio lacks, and what would do.
    struct Case
    {
        const char *name;
        std::vector<float> samples;
        QString reason;
    };
    const std::vector<Case> cases{
        {"nothing", {}, QStringLiteral("The selected audio is shorter than 1.0 s; select at least 1.0 s of this person speaking.")},
        {"digital silence", std::vector<float>(5 * 16000, 0.0f), QStringLiteral("The selected audio holds no speech.")},
        {"silence at -90 dBFS", std::vector<float>(5 * 16000, 3e-5f), QStringLiteral("The selected audio holds no speech.")},
        {"half a second of speech", halfSecond,
         QStringLiteral("The selected audio is shorter than 1.0 s; select at least 1.0 s of this person speaking.")},
        {"half a second of speech among silence", padded,
         QStringLiteral("The selected audio holds only 0.5 s of speech; select at least 1.0 s of this person speaking.")},
        {"speech with a NaN", withNaN, QStringLiteral("The selected audio is damaged: it holds values that are not sound.")},
        {"speech with an infinity", withInfinity, QStringLiteral("The selected audio is damaged: it holds values that are not sound.")},
        {"unvoiced noise", whiteNoise,
         QStringLiteral("The selected audio holds almost no voiced speech (0.0 s): it sounds like noise, whispering or music rather "
                        "than a voice. Select stretches where this person can be heard talking.")},
    };
    SpeakerEmbeddingExtractor extractor;
    for (const Case &c : cases) {
        EXPECT_FALSE(SpeakerEmbeddingExtractor::measure(c.samples).has_value()) << c.name;
        try {
            awaitTask(extractor.computeEmbedding(c.samples, 16000));
            ADD_FAILURE() << c.name << ": an embedding was made";
        } catch (const SpeakerEmbeddingError &error) {
            EXPECT_EQ(error.localizedDescription(), QStringLiteral("Could not extract speaker embedding.")) << c.name;
            EXPECT_EQ(error.reason(), c.reason) << c.name;
        }
    }
    // Other sample rates are refused rather than misread.
    EXPECT_THROW(awaitTask(extractor.computeEmbedding(speech, 44100)), SpeakerEmbeddingError);
}

TEST_F(SpeakerEmbeddingExtractorTest, SameAudioGivesTheSameUnitEmbeddingOnAnyThreadAtAnyLevel)
{
    const std::vector<float> speech = voices::synthesiseVoice(QStringLiteral("en+f2"), voices::evaluationTexts().at(1));
    SpeakerEmbeddingExtractor extractor;
    EXPECT_TRUE(extractor.isModelLoaded());
    awaitTask(extractor.loadModel(true));
    EXPECT_EQ(extractor.modelIdentifier(), SpeakerEmbeddingExtractor::identifier());
    EXPECT_EQ(extractor.dimension(), SpeakerEmbeddingExtractor::kDimension);

    const QList<float> first = awaitTask(extractor.computeEmbedding(speech, 16000));
    ASSERT_EQ(first.size(), SpeakerEmbeddingExtractor::kDimension);
    double norm = 0;
    for (float value : first) {
        EXPECT_TRUE(std::isfinite(value));
        norm += double(value) * value;
    }
    EXPECT_NEAR(norm, 1.0, 1e-5);

    // Repeats, also eight at once on the thread pool, give exactly the same numbers.
    QList<QFuture<QList<float>>> runs;
    for (int i = 0; i < 8; ++i)
        runs.append(QtConcurrent::run([&speech] { return SpeakerEmbeddingExtractor::embed(speech); }));
    for (auto &run : runs)
        EXPECT_EQ(run.result(), first);

    // A quieter or louder recording of the same voice is the same voice.
    for (float gain : {0.1f, 0.5f, 2.0f}) {
        std::vector<float> scaled = speech;
        for (float &value : scaled)
            value = std::clamp(value * gain, -1.0f, 1.0f);
        EXPECT_GT(SpeakerMatchingService::similarity(SpeakerEmbeddingExtractor::embed(scaled), first), 0.99f) << gain;
    }
}

TEST_F(SpeakerEmbeddingExtractorTest, SumsOfPiecesAddUpToTheSumsOfTheWhole)
{
    const std::vector<float> speech = voices::synthesiseVoice(QStringLiteral("en+m3"), voices::evaluationTexts().at(2));
    ASSERT_GT(speech.size(), size_t(4 * 16000));
    const QList<float> whole = SpeakerEmbeddingExtractor::embed(speech);
    const std::span<const float> all(speech);
    struct Case
    {
        const char *name;
        std::vector<size_t> cuts; // sample positions where the audio is cut into pieces
    };
    const std::vector<Case> cases{
        {"halves", {speech.size() / 2}},
        {"pieces of 0.8 s, each too short alone", {}},
        {"uneven thirds", {speech.size() / 5, speech.size() * 3 / 5}},
    };
    for (const Case &c : cases) {
        std::vector<size_t> cuts = c.cuts;
        if (cuts.empty())
            for (size_t at = 12800; at < speech.size(); at += 12800)
                cuts.push_back(at);
        cuts.push_back(speech.size());
        VoiceStatistics sums;
        size_t from = 0;
        for (size_t cut : cuts) {
            const auto piece = all.subspan(from, cut - from);
            if (cuts.size() > 4) {
                EXPECT_FALSE(SpeakerEmbeddingExtractor::measure(piece)) << c.name;
            }
            sums += SpeakerEmbeddingExtractor::accumulate(piece);
            from = cut;
        }
        const auto features = SpeakerEmbeddingExtractor::features(sums);
        ASSERT_TRUE(features) << c.name;
        // Only the frames across each cut are lost.
        EXPECT_GT(SpeakerMatchingService::similarity(SpeakerEmbeddingExtractor::embedding(*features), whole), 0.99f) << c.name;
    }
}

TEST_F(SpeakerEmbeddingExtractorTest, SeparatesTheEvaluationVoicesAcrossTexts)
{
    const auto score = [](const QList<float> &a, const QList<float> &b) {
        return SpeakerEmbeddingExtractor::score(SpeakerEmbeddingExtractor::identifier(), a, b);
    };
    // Each voice's centroid over four sentences (two speeds) against its centroid over four
    // other sentences: the same voice is close, another voice far.
    const QStringList &voices = voices::evaluationVoices();
    QList<QList<float>> first, second;
    for (const QString &voice : voices) {
        QList<QList<float>> a, b;
        for (int t = 0; t < 4; ++t) {
            a.append(SpeakerEmbeddingExtractor::embed(voices::synthesiseVoice(voice, voices::evaluationTexts().at(t), t % 2 ? 180 : 140)));
            b.append(SpeakerEmbeddingExtractor::embed(voices::synthesiseVoice(voice, voices::evaluationTexts().at(4 + t), t % 2 ? 140 : 180)));
        }
        first.append(centroid(a));
        second.append(centroid(b));
    }
    QString table = QStringLiteral("\n%1").arg(QString(), -10);
    for (const QString &voice : voices)
        table += QStringLiteral("%1").arg(voice, 10);
    for (qsizetype i = 0; i < voices.size(); ++i) {
        table += QStringLiteral("\n%1").arg(voices[i], -10);
        for (qsizetype j = 0; j < voices.size(); ++j)
            table += QStringLiteral("%1").arg(score(first[i], second[j]), 10, 'f', 3);
    }
    std::printf("%s\n", qPrintable(table));
    for (qsizetype i = 0; i < voices.size(); ++i)
        for (qsizetype j = 0; j < voices.size(); ++j) {
            // On the calibrated scale the matching uses: the same voice reaches the full
            // profiles' binding score, another voice stays clear of a suggestion.
            const float value = score(first[i], second[j]);
            if (i == j)
                EXPECT_GE(value, 0.85f) << qPrintable(voices[i]);
            else
                EXPECT_LT(value, 0.5f) << qPrintable(voices[i]) << " / " << qPrintable(voices[j]);
        }
}

TEST_F(SpeakerEmbeddingExtractorTest, EveryRealVoiceWithTenSecondsOfSpeechEnrolsThroughANoisyNarrowLine)
{
    // Four real people (three women, a man, in three languages), 12 s of their prompts
    // (some 10 s of speech), heard as a user meets them: clean, over a telephone line, over a
    // line with hiss or hum at 10 dB down to hiss louder than the voice, and quieter on top. In
    // the loudest hiss few frames are clearly voiced, and the faintly voiced ones count too.
    struct Condition
    {
        const char *name;
        bool line;
        double snr; // none above 90
        double gain;
        bool hum = false;
    };
    const std::vector<Condition> conditions{
        {"clean", false, 100, 0},
        {"telephone line", true, 100, 0},
        {"telephone line, hiss at 10 dB", true, 10, 0},
        {"telephone line, hiss at 5 dB", true, 5, 0},
        {"telephone line, hiss at 0 dB", true, 0, 0},
        {"telephone line, hiss 5 dB louder than the voice", true, -5, 0},
        {"telephone line, hum at 5 dB", true, 5, 0, true},
        {"telephone line, hiss at 5 dB, 20 dB quieter", true, 5, -20},
        {"telephone line, hiss at 5 dB, 35 dB quieter", true, 5, -35},
    };
    const QStringList people{QStringLiteral("allison"), QStringLiteral("carlo"), QStringLiteral("june"), QStringLiteral("menardi")};
    SpeakerEmbeddingExtractor extractor;
    for (const QString &person : people) {
        for (const Condition &c : conditions) {
            SCOPED_TRACE(qPrintable(person + QStringLiteral(", ") + QLatin1String(c.name)));
            std::vector<float> samples = realVoice(person, 12, c.line);
            if (samples.empty())
                ORVELLA_MISSING_SERVICE() << qPrintable(voices::realvoices::realVoicesUnavailable());
            if (c.snr < 90 || c.gain != 0)
                samples = degraded(std::move(samples), c.snr, c.gain, c.hum);
            try {
                const QList<float> embedding = awaitTask(extractor.computeEmbedding(samples, 16000));
                EXPECT_EQ(embedding.size(), SpeakerEmbeddingExtractor::kDimension);
            } catch (const SpeakerEmbeddingError &error) {
                ADD_FAILURE() << "refused: " << qPrintable(error.reason());
            }
        }
    }
}

