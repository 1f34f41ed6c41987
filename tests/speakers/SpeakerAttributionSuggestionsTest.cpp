// Suggestions of stored speakers for detected ones: the thresholds as 32-bit floats, the order,
// which profiles are scored at all, and the confident matches applied in one step.
#include "speakers/SpeakerAttributionFixture.h"

#include <limits>

using namespace orvella;
using namespace orvella::core;
using namespace orvella::test;

namespace {

// The nearest float on the zero side of value, so for a positive threshold it is the largest float
// that must still miss it.
float below(float value)
{
    return std::nextafter(value, 0.0f);
}

// A detected voice (x, 1) that scores exactly `target` against the stored voice (1, 0): the
// float x whose cosine rounds to it, found by stepping through the floats near the exact answer
// (one step of x moves the score by less than one step of a float score).
QList<float> voiceScoring(float target)
{
    const QList<float> stored{1, 0};
    // Solves x / sqrt(x² + 1) = target for x, in double so that the start lies close to the
    // answer: 0.6 gives 0.6 / 0.8 = 0.75. For 1.0 the divisor is 0 and x starts at infinity. A NaN
    // score there would fail both comparisons below and step x down to the largest finite float.
    float x = float(double(target) / std::sqrt(1.0 - double(target) * double(target)));
    // The bound turns a target that no x reaches into a test failure instead of an endless loop.
    for (int step = 0; step < 4096; ++step) {
        const QList<float> voice{x, 1};
        const float score = SpeakerMatchingService::similarity(voice, stored);
        // Exact equality is intended: the threshold rows need this very float, since a neighbour
        // could fall on the other side.
        if (score == target)
            return voice;
        // The score grows with x.
        x = score < target ? std::nextafter(x, std::numeric_limits<float>::infinity()) : std::nextafter(x, 0.0f);
    }
    // ADD_FAILURE does not leave the function, so a voice must still be returned; the test is
    // already marked as failed by then.
    ADD_FAILURE() << "no voice scores " << target;
    return {1, 0};
}

class SpeakerAttributionSuggestionsTest : public SpeakerAttributionFixture
{
};

// Checks each score twice: first on a hand-made candidate, then through a model that has to
// compute the same score from a stored and a detected voice.
TEST_F(SpeakerAttributionSuggestionsTest, ThresholdsAreComparedAsFloats)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        float score;
        // Uncertain and confident exclude each other, and a score from 0.4 up to just below 0.6 is
        // a candidate that is neither.
        bool candidate, uncertain, confident;
    };
    // Each threshold appears with its own float and the float just below it, which pins the lower
    // bound as inclusive. At 0.85 uncertain ends exactly where confident begins. NaN must fail all
    // three checks.
    const Case cases[] = {
        {0.4f, true, false, false},        {below(0.4f), false, false, false}, {0.6f, true, true, false},
        {below(0.6f), true, false, false}, {0.85f, true, false, true},         {below(0.85f), true, true, false},
        {1.0f, true, false, true},         {nan, false, false, false},
    };
    for (const Case &c : cases) {
        const KnownSpeakerCandidate candidate{QUuid::createUuid(), QStringLiteral("Ana"), c.score};
        EXPECT_EQ(KnownSpeakerCandidate::isCandidateScore(c.score), c.candidate) << c.score;
        EXPECT_EQ(candidate.isUncertainMatch(), c.uncertain) << c.score;
        EXPECT_EQ(candidate.isConfidentMatch(), c.confident) << c.score;
    }

    // The same through the review: each row is one stored speaker against one detected voice.
    const StoredSpeaker ana = enroll(QStringLiteral("Ana"), {1, 0});
    for (const Case &c : cases) {
        // NaN equals nothing, itself included, so voiceScoring could never hit it as a target; a
        // NaN component is put into the voice instead.
        const QList<float> voice = std::isnan(c.score) ? QList<float>{nan, 1} : voiceScoring(c.score);
        auto model = loadedModel(bundleOf({detected(QStringLiteral("S1"), voice)}));
        const auto candidates = model->knownSpeakerCandidates(model->session().speakers.first());
        // An assertion that stops the test, because first() below must not be called on an empty
        // list.
        ASSERT_EQ(candidates.size(), c.candidate ? 1 : 0) << c.score;
        if (c.candidate) {
            // Can be compared exactly because voiceScoring accepted this voice only when
            // similarity returned this same float.
            EXPECT_EQ(candidates.first().similarityScore, c.score);
            EXPECT_EQ(candidates.first().id, ana.id);
            EXPECT_EQ(candidates.first().name, QStringLiteral("Ana"));
        }
        EXPECT_EQ(model->confidentMatchCount(), c.confident ? 1 : 0) << c.score;
    }
}

TEST_F(SpeakerAttributionSuggestionsTest, CandidatesAreRankedAndOnlyComparableProfilesScored)
{
    // Scores against the detected voice (1, 0, 0): 0.6, 0.8, 0.8, 1.0.
    const StoredSpeaker sixty = enroll(QStringLiteral("Sixty"), {3, 4, 0});
    // Both Eighty voices have length 5 and score 4/5 = 0.8 against (1, 0, 0), which makes the tie.
    // The weakest voice is enrolled first and the exact one last, so returning profiles in
    // enrolment order would fail the ranking check.
    const StoredSpeaker firstEighty = enroll(QStringLiteral("Eighty A"), {4, 3, 0});
    const StoredSpeaker secondEighty = enroll(QStringLiteral("Eighty B"), {4, 0, 3});
    // Would score 1.0, but cannot be compared: another extractor, another length, a name-made
    // placeholder, or a speaker whose voice was forgotten.
    enroll(QStringLiteral("Other extractor"), {1, 0, 0}, QStringLiteral("other-extractor-v2"));
    enroll(QStringLiteral("Longer"), {1, 0, 0, 0});
    enroll(QStringLiteral("Placeholder"), {1, 0, 0}, SpeakerMemoryService::placeholderModelIdentifier());
    StoredSpeaker withdrawn = enroll(QStringLiteral("Withdrawn"), {1, 0, 0});
    // The local copy still holds its matching voice, so it is the flag that has to exclude this
    // speaker. The change counts only once upsertSpeaker writes the copy to the index.
    withdrawn.isWithdrawn = true;
    stores.sessionIndex->upsertSpeaker(withdrawn);
    const StoredSpeaker exact = enroll(QStringLiteral("Exact"), {1, 0, 0});
    awaitTask(memory->createSpeaker(QStringLiteral("No voice")));

    // Built with makeModel so that the state before loadKnownSpeakers can be checked first.
    auto model = makeModel(bundleOf({detected(QStringLiteral("S1"), {1, 0, 0}), detected(QStringLiteral("S2"), {}),
                                     detected(QStringLiteral("S3"), {0, 0, 1})}));
    const UnidentifiedSpeaker s1 = model->session().speakers.at(0);
    EXPECT_TRUE(model->knownSpeakerCandidates(s1).isEmpty()) << "nothing before the known speakers are loaded";
    EXPECT_EQ(model->confidentMatchCount(), 0);
    awaitTask(model->loadKnownSpeakers());

    QList<QUuid> ranked;
    for (const auto &candidate : model->knownSpeakerCandidates(s1))
        ranked.append(candidate.id);
    // Comparing the whole list also proves that the five other stored speakers are absent, not
    // just ranked lower.
    EXPECT_EQ(ranked, (QList<QUuid>{exact.id, firstEighty.id, secondEighty.id, sixty.id}))
        << "best first; equal scores in the memory's order";

    EXPECT_TRUE(model->knownSpeakerCandidates(model->session().speakers.at(1)).isEmpty()) << "empty embedding";
    // The copy keeps everything else from S1, which does have candidates, so the changed index
    // alone must empty the result.
    UnidentifiedSpeaker outside = s1;
    outside.speakerIndex = 7;
    EXPECT_TRUE(model->knownSpeakerCandidates(outside).isEmpty()) << "index outside the analysis";
    outside.speakerIndex = -1;
    EXPECT_TRUE(model->knownSpeakerCandidates(outside).isEmpty()) << "negative index";

    // Without a matching service or a bundle nobody is suggested.
    for (Options options : {Options{.withMatching = false}, Options{.withBundle = false}}) {
        // This voice would score 1.0 against Exact, so only the switched-off option can explain an
        // empty result.
        auto bare = makeModel(bundleOf({detected(QStringLiteral("S1"), {1, 0, 0})}), options);
        awaitTask(bare->loadKnownSpeakers());
        EXPECT_TRUE(bare->knownSpeakerCandidates(bare->session().speakers.first()).isEmpty());
        EXPECT_EQ(bare->confidentMatchCount(), 0);
    }

    // Merge targets: every other speaker, in order.
    QStringList others;
    // S2 is expected here although its embedding is empty: merging does not depend on a voice.
    for (const auto &speaker : model->mergeCandidates(s1))
        others << speaker.id;
    EXPECT_EQ(others, (QStringList{QStringLiteral("S2"), QStringLiteral("S3")}));
    auto single = makeModel(bundleOf({detected(QStringLiteral("S1"), {1, 0, 0})}));
    EXPECT_TRUE(single->mergeCandidates(single->session().speakers.first()).isEmpty());
}

TEST_F(SpeakerAttributionSuggestionsTest, ConfidentMatchesFollowTheTypedNameAndApplyAsOneStep)
{
    const StoredSpeaker ana = enroll(QStringLiteral("Ana"), {1, 0, 0});
    const StoredSpeaker bo = enroll(QStringLiteral("Bo"), {0, 1, 0});
    // Takes the data by value and returns the changed copy. The match always carries Ana's id,
    // whatever name is passed as suggested, and its 0.9 is a fixed number, not a score computed
    // from the voice.
    const auto withMatch = [&](SpeakerSessionData data, const QString &suggested) {
        data.knownSpeakerMatch = KnownSpeakerMatch{ana.id, suggested, 0.9f, false};
        return data;
    };
    struct Case
    {
        const char *what;
        SpeakerSessionData data;
        // No value means updateName is not called at all, which is a different case from typing a
        // blank name.
        std::optional<QString> typed;
        bool confident;
    };
    // The typed name is compared trimmed and without regard to case. In the last row (4, 3, 0)
    // scores 0.8 against Ana and 0.6 against Bo, so even the best stays under 0.85.
    const QList<Case> cases = {
        {"unnamed, best score 1.0", detected(QStringLiteral("S1"), {1, 0, 0}), std::nullopt, true},
        {"blank name counts as none", detected(QStringLiteral("S1"), {1, 0, 0}), QStringLiteral("   "), true},
        {"typed the suggested name in other case and spaces", withMatch(detected(QStringLiteral("S1"), {1, 0, 0}), QStringLiteral("Ana")),
         QStringLiteral("  aNA "), true},
        {"typed another name than the suggestion", withMatch(detected(QStringLiteral("S1"), {1, 0, 0}), QStringLiteral("Ana")),
         QStringLiteral("Cleo"), false},
        {"typed a name without a suggestion", detected(QStringLiteral("S1"), {1, 0, 0}), QStringLiteral("Ana"), false},
        // The voice decides which stored speaker, even when the suggested name is another's.
        {"suggested name is Ana, the voice is Bo's", withMatch(detected(QStringLiteral("S1"), {0, 1, 0}), QStringLiteral("Ana")),
         QStringLiteral("Ana"), true},
        {"best below 0.85", detected(QStringLiteral("S1"), {4, 3, 0}), std::nullopt, false},
    };
    for (const Case &c : cases) {
        // A new model for each row keeps a typed name from reaching the next one.
        auto model = loadedModel(bundleOf({c.data}));
        if (c.typed)
            model->updateName(*c.typed, model->session().speakers.first());
        EXPECT_EQ(model->confidentMatchCount(), c.confident ? 1 : 0) << c.what;
    }

    // Two confident speakers, one identified already, one not confident.
    auto model = loadedModel(bundleOf({detected(QStringLiteral("S1"), {1, 0, 0}), detected(QStringLiteral("S2"), {0, 1, 0}),
                                       detected(QStringLiteral("S3"), {0, 0.8f, 0.6f}), detected(QStringLiteral("S4"), {1, 0.01f, 0})}));
    // S4 scores about 0.99995 against Ana, so it would be a third confident match if it were not
    // identified here. S3 scores 0.8 against Bo and stays below the limit.
    model->identifySpeaker(model->session().speakers.at(3), KnownSpeakerCandidate{ana.id, QStringLiteral("Ana"), 0.99f});
    const auto matches = model->confidentIdentifyMatches();
    ASSERT_EQ(matches.size(), 2);
    EXPECT_EQ(matches.at(0).speaker.id, QStringLiteral("S1"));
    EXPECT_EQ(matches.at(0).candidate.id, ana.id);
    EXPECT_EQ(matches.at(1).speaker.id, QStringLiteral("S2"));
    EXPECT_EQ(matches.at(1).candidate.id, bo.id);

    // Taken after S4 was identified, so the single undo below must stop at this state and leave
    // that earlier identification in place.
    const SessionSpeakerAttribution before = model->session();
    model->applyConfidentMatches();
    EXPECT_EQ(model->session().speakers.at(0).knownSpeakerId, ana.id);
    EXPECT_EQ(model->session().speakers.at(0).name, QStringLiteral("Ana"));
    EXPECT_TRUE(model->session().speakers.at(0).rememberVoice);
    EXPECT_EQ(model->session().speakers.at(1).knownSpeakerId, bo.id);
    EXPECT_FALSE(model->session().speakers.at(2).knownSpeakerId);
    // Speakers that were just identified no longer count as matches, which is why a second apply
    // finds nothing to do.
    EXPECT_EQ(model->confidentMatchCount(), 0);
    model->undo();
    EXPECT_EQ(model->session(), before) << "one undo takes back the whole apply";
    // Redo brings back the applied state, so the next apply has no match left. Had it still
    // recorded an empty step, the undo after it would remove only that step and the session would
    // differ from before.
    model->redo();
    model->applyConfidentMatches();
    model->undo();
    EXPECT_EQ(model->session(), before) << "an apply that changed nothing recorded no step";
}

} // namespace
