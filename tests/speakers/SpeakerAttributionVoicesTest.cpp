// The review with real voices: two espeak-ng voices measured by the core's extractor, one of
// them remembered from an earlier session. The review suggests and applies it, the save adds
// this session's speech to its profile and remembers the other voice, and a later session is
// then offered that voice too.
#include "core/speakers/SpeakerEmbeddingExtractor.h"
#include "core/speakers/VoiceFixture.h"
#include "speakers/SpeakerAttributionFixture.h"

using namespace orvella;
using namespace orvella::core;
using namespace orvella::test;
namespace voices = orvella::testing;

namespace {

class SpeakerAttributionVoicesTest : public SpeakerAttributionFixture
{
protected:
    void SetUp() override
    {
        if (!voices::canSynthesiseVoices())
            ORVELLA_MISSING_SERVICE() << "espeak-ng and sox are needed";
        SpeakerAttributionFixture::SetUp();
    }

    // A detected speaker of `voice` speaking the texts, as the analysis reports it.
    static SpeakerSessionData spoken(const QString &label, const QString &voice, QList<int> texts, double from)
    {
        QStringList words;
        for (int t : texts)
            words << voices::evaluationTexts().at(t);
        const std::vector<float> samples = voices::synthesiseVoice(voice, words.join(QLatin1Char(' ')));
        EXPECT_FALSE(samples.empty()) << voice.toStdString();
        const double seconds = double(samples.size()) / SpeakerEmbeddingExtractor::kSampleRate;
        return detected(label, SpeakerEmbeddingExtractor::embed(samples), seconds, from, SpeakerEmbeddingExtractor::identifier());
    }
};

TEST_F(SpeakerAttributionVoicesTest, ARememberedVoiceIsSuggestedAppliedAndGrowsAndANewOneIsLearned)
{
    const QString avery = QStringLiteral("en+m3");
    const QString blake = QStringLiteral("en+f2");
    const SpeakerSessionData earlier = spoken(QStringLiteral("E1"), avery, {0, 1, 2}, 0);
    const StoredSpeaker known = enroll(QStringLiteral("Avery"), earlier.embedding, SpeakerEmbeddingExtractor::identifier(),
                                       earlier.totalSpeechDuration);

    auto model = loadedModel(bundleOf({spoken(QStringLiteral("S1"), avery, {3, 4}, 0), spoken(QStringLiteral("S2"), blake, {5, 6}, 60)}));
    const auto averyCandidates = model->knownSpeakerCandidates(model->session().speakers.at(0));
    ASSERT_FALSE(averyCandidates.isEmpty());
    EXPECT_EQ(averyCandidates.first().id, known.id);
    EXPECT_GE(averyCandidates.first().similarityScore, 0.85f);
    EXPECT_TRUE(averyCandidates.first().isConfidentMatch());
    for (const auto &candidate : model->knownSpeakerCandidates(model->session().speakers.at(1)))
        EXPECT_LT(candidate.similarityScore, 0.85f) << "another voice is never confident";
    EXPECT_EQ(model->confidentMatchCount(), 1);

    model->applyConfidentMatches();
    EXPECT_EQ(model->session().speakers.at(0).knownSpeakerId, known.id);
    model->updateName(QStringLiteral("Blake"), model->session().speakers.at(1));
    model->toggleRemember(model->session().speakers.at(1));
    const auto result = save(*model);
    ASSERT_TRUE(result && result->isCompleted()) << model->errorMessage().value_or(QString()).toStdString();
    EXPECT_EQ(model->enrolledCount(), 2);
    EXPECT_EQ(awaitTask(memory->contributions(known.id)).size(), 2) << "this session's speech joined Avery's voice";
    const std::optional<QUuid> blakeId = result->speakers().at(1).knownSpeakerId;
    ASSERT_TRUE(blakeId);
    EXPECT_EQ(awaitTask(memory->contributions(*blakeId)).size(), 1);

    // A later session of Blake's offers Blake first.
    auto later = loadedModel(bundleOf({spoken(QStringLiteral("S1"), blake, {7, 8}, 0)}));
    const auto blakeCandidates = later->knownSpeakerCandidates(later->session().speakers.first());
    ASSERT_FALSE(blakeCandidates.isEmpty());
    EXPECT_EQ(blakeCandidates.first().id, *blakeId);
    EXPECT_EQ(blakeCandidates.first().name, QStringLiteral("Blake"));
}

} // namespace
