#include "support/TestSession.h"
#include "core/speakers/SpeakerEmbeddingExtractor.h"
#include "core/speakers/SpeakerMatchingService.h"
#include "core/speakers/VoiceFixture.h"
#include "support/AwaitTask.h"

#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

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

    struct Case
    {
        const char *name;
        std::vector<float> samples;
    };
    const std::vector<Case> cases{
        {"nothing", {}},
        {"digital silence", std::vector<float>(5 * 16000, 0.0f)},
        {"silence at -90 dBFS", std::vector<float>(5 * 16000, 3e-5f)},
        {"half a second of speech", halfSecond},
        {"speech with a NaN", withNaN},
        {"speech with an infinity", withInfinity},
        {"unvoiced noise", whiteNoise},
    };
    SpeakerEmbeddingExtractor extractor;
    for (const Case &c : cases) {
        EXPECT_FALSE(SpeakerEmbeddingExtractor::measure(c.samples).has_value()) << c.name;
        try {
            awaitTask(extractor.computeEmbedding(c.samples, 16000));
            ADD_FAILURE() << c.name << ": an embedding was made";
        } catch (const SpeakerEmbeddingError &error) {
            EXPECT_EQ(error.localizedDescription(), QStringLiteral("Could not extract speaker embedding.")) << c.name;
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
    EXPECT_EQ(extractor.dimension(), 16);

    const QList<float> first = awaitTask(extractor.computeEmbedding(speech, 16000));
    ASSERT_EQ(first.size(), 16);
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
