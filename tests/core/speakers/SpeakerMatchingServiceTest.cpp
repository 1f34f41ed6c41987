/*
 * Checks how voices detected in a session are matched to stored speakers, from the bare similarity
 * of two vectors up to profiles read from an open library. The tests of the rules build both sides
 * by hand, give the service a null memory and call assignMatches(), which writes its results into
 * the list it is given. A close enough voice gets a knownSpeakerMatch as a suggestion;
 * knownSpeakerId is set as well when the match is confident and no closer voice has taken that
 * speaker. The tests on a library fixture enrol through the memory first and then ask the service,
 * which has to notice that the stored profiles changed.
 */
#include "core/speakers/SpeakerMatchingService.h"

#include "core/library/LibraryTestFixture.h"
#include "core/library/SpeakerMemoryService.h"
#include "core/speakers/SpeakerEmbeddingExtractor.h"
#include "support/AwaitTask.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;

namespace {

// The tests of the rules score plain cosine similarities: an extractor of this identifier has
// no calibration of its own.
const QString kCosineModel = QStringLiteral("test.cosine");
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

// Gives each profile a fresh random id, so a test can tell which profile was matched even where
// two hold the same vector.
StoredSpeaker profile(QString name, QList<float> embedding, double seconds, bool withdrawn = false,
                      QString model = kCosineModel)
{
    StoredSpeaker speaker;
    speaker.id = QUuid::createUuid();
    speaker.name = std::move(name);
    speaker.embedding = std::move(embedding);
    speaker.totalSpeechSeconds = seconds;
    speaker.isWithdrawn = withdrawn;
    speaker.modelIdentifier = std::move(model);
    return speaker;
}

// The embedding carries its model identifier because matching depends on it: a voice left with the
// default is not comparable to profiles of the built-in extractor.
SpeakerSessionData detected(QString id, QList<float> embedding, QString model = kCosineModel)
{
    SpeakerSessionData data;
    data.speakerId = std::move(id);
    data.embedding = std::move(embedding);
    data.embeddingModelIdentifier = std::move(model);
    return data;
}

// A unit vector at `degrees` from (1, 0, 0) in the first plane: cosine = cos(degrees).
QList<float> atAngle(double degrees)
{
    const double radians = degrees * 3.14159265358979323846 / 180.0;
    return {float(std::cos(radians)), float(std::sin(radians)), 0.0f};
}

} // namespace

TEST(SpeakerMatchingServiceTest, SimilarityIsCosineAndNotANumberWhenVectorsCannotBeCompared)
{
    struct Case
    {
        const char *name;
        QList<float> first;
        QList<float> second;
        float expected; // NaN: not comparable
    };
    // The largest floats guard against overflow: 3e38 squared is about 9e76, far beyond a float,
    // so sums kept in float would become infinite and the score NaN instead of 1. A zero vector
    // has no direction, hence NaN and not 0, which would read as orthogonal.
    const std::vector<Case> cases{
        {"same", {0.6f, 0.8f}, {0.6f, 0.8f}, 1.0f},
        {"same direction, other length", {1, 2, 3}, {2, 4, 6}, 1.0f},
        {"opposite", {1, 0}, {-1, 0}, -1.0f},
        {"orthogonal", {1, 0}, {0, 5}, 0.0f},
        {"sixty degrees", {1, 0}, {0.5f, 0.8660254f}, 0.5f},
        {"largest floats", {3e38f, 3e38f}, {3e38f, 3e38f}, 1.0f},
        {"unequal lengths", {1, 0, 0}, {1, 0}, notANumber},
        {"longer second", {1}, {1, 0, 0, 0}, notANumber},
        {"both empty", {}, {}, notANumber},
        {"one empty", {}, {1}, notANumber},
        {"zero vector", {0, 0}, {1, 0}, notANumber},
        {"both zero", {0, 0}, {0, 0}, notANumber},
        {"NaN inside", {1, notANumber}, {1, 0}, notANumber},
        {"infinity inside", {1, 0}, {infinity, 0}, notANumber},
        {"negative infinity", {-infinity, 1}, {1, 1}, notANumber},
    };
    for (const Case &c : cases) {
        const float score = SpeakerMatchingService::similarity(c.first, c.second);
        // NaN equals nothing, itself included, and EXPECT_NEAR fails on it, so these cases need a
        // check of their own.
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(score)) << c.name << ": " << score;
        else
            EXPECT_NEAR(score, c.expected, 1e-6) << c.name;
        // The order of the two never matters.
        const float swapped = SpeakerMatchingService::similarity(c.second, c.first);
        // Compared exactly, without a tolerance: swapping the arguments must not change even the
        // last bit.
        EXPECT_TRUE(std::isnan(score) ? std::isnan(swapped) : swapped == score) << c.name;
    }
}

TEST(SpeakerMatchingServiceTest, ConfidenceDependsOnScoreAndEnrolledSpeech)
{
    const SpeakerMatchingService service(nullptr, 0.85f, 0.60f, 0.72f, 30.0);
    struct Case
    {
        float score;
        double enrolledSeconds;
        bool confident;
    };
    // A profile of less than 30 s of speech is confident from 0.72, a fuller one from 0.85.
    const std::vector<Case> cases{
        {0.85f, 30.0, true},  {0.8499f, 30.0, false}, {0.99f, 600.0, true}, {0.84f, 600.0, false},
        {0.72f, 29.9, true},  {0.7199f, 29.9, false}, {0.72f, 5.0, true},   {0.72f, 30.0, false},
        {0.60f, 5.0, false},  {1.0f, 0.0, true},      {notANumber, 5.0, false},    {notANumber, 300.0, false},
    };
    // Both limits are tested at their edges. A score equal to the threshold passes, and 30.0 s
    // already counts as a full profile: 0.72 is confident at 29.9 s and no longer at 30.0 s. A NaN
    // score is never confident, whatever the amount of speech.
    for (const Case &c : cases)
        EXPECT_EQ(service.isConfident(c.score, c.enrolledSeconds), c.confident) << c.score << " x " << c.enrolledSeconds << " s";
}

TEST(SpeakerMatchingServiceTest, MatchesOnlyComparableProfilesAndBindsEachStoredSpeakerOnce)
{
    const SpeakerMatchingService service(nullptr, 0.85f, 0.60f, 0.72f, 30.0, kCosineModel);
    const StoredSpeaker alice = profile(QStringLiteral("Alice"), atAngle(0), 120);
    const StoredSpeaker bob = profile(QStringLiteral("Bob"), atAngle(90), 10); // sparse profile
    // Nearer to speaker-1 and speaker-2 than Alice is (19 and 9 degrees against 20 and 10), so it
    // would win both if withdrawn profiles were scored.
    const StoredSpeaker withdrawn = profile(QStringLiteral("Gone"), atAngle(1), 120, true);
    const StoredSpeaker otherModel = profile(QStringLiteral("Other model"), atAngle(0), 120, false, QStringLiteral("another-v1"));
    const StoredSpeaker otherSize = profile(QStringLiteral("Other size"), {1.0f, 0.0f}, 120);
    // The three profiles that must be passed over come first, so that taking the first good score,
    // or the first of two equal ones, would show up as a wrong id.
    const QList<StoredSpeaker> profiles{withdrawn, otherModel, otherSize, alice, bob};

    QList<SpeakerSessionData> speakers{
        detected(QStringLiteral("speaker-1"), atAngle(20)),   // cos 0.94 to Alice
        detected(QStringLiteral("speaker-2"), atAngle(10)),   // cos 0.985 to Alice: the best
        detected(QStringLiteral("speaker-3"), atAngle(130)),  // cos 0.77 to Bob, sparse: confident
        detected(QStringLiteral("speaker-4"), atAngle(45)),   // cos 0.707 to both: uncertain suggestion
        detected(QStringLiteral("speaker-5"), {0.0f, 0.0f, 1.0f}), // nobody
    };
    service.assignMatches(speakers, profiles);

    // ASSERT and not EXPECT, because the next lines dereference the match; the test has to stop
    // here if there is none.
    ASSERT_TRUE(speakers[0].knownSpeakerMatch);
    EXPECT_EQ(speakers[0].knownSpeakerMatch->speakerId, alice.id);
    EXPECT_FALSE(speakers[0].knownSpeakerMatch->isConfident) << "Alice belongs to the closer speaker-2";
    // A score of 0.94 passes the 0.85 needed for Alice's 120 s, yet the voice stays unbound:
    // losing her to a closer voice leaves just the suggestion.
    EXPECT_FALSE(speakers[0].knownSpeakerId);

    ASSERT_TRUE(speakers[1].knownSpeakerMatch);
    EXPECT_EQ(speakers[1].knownSpeakerMatch->speakerId, alice.id);
    EXPECT_EQ(speakers[1].knownSpeakerMatch->speakerName, QStringLiteral("Alice"));
    EXPECT_TRUE(speakers[1].knownSpeakerMatch->isConfident);
    EXPECT_EQ(speakers[1].knownSpeakerId, alice.id);
    // The score is the bare cosine, since kCosineModel has no calibration.
    EXPECT_NEAR(*speakers[1].matchScore, std::cos(10 * 3.14159265 / 180), 1e-5);

    ASSERT_TRUE(speakers[2].knownSpeakerMatch);
    EXPECT_EQ(speakers[2].knownSpeakerMatch->speakerId, bob.id);
    EXPECT_TRUE(speakers[2].knownSpeakerMatch->isConfident);
    EXPECT_EQ(speakers[2].knownSpeakerId, bob.id);

    // 0.707 lies above the 0.60 needed for a suggestion but below both confidence limits, 0.72 for
    // Bob's sparse profile and 0.85 for Alice's. Which of the two is suggested is left open, as
    // they are equally far away.
    ASSERT_TRUE(speakers[3].knownSpeakerMatch);
    EXPECT_FALSE(speakers[3].knownSpeakerMatch->isConfident);
    EXPECT_FALSE(speakers[3].knownSpeakerId);

    // At right angles to Alice and Bob, so it scores 0 and gets no suggestion either.
    EXPECT_FALSE(speakers[4].knownSpeakerMatch);
    EXPECT_FALSE(speakers[4].knownSpeakerId);

    // An embedding of another extractor is never scored, even against an equal vector.
    QList<SpeakerSessionData> foreign{detected(QStringLiteral("speaker-1"), atAngle(0))};
    // The profiles do hold an equal vector under this same identifier. There is still no match,
    // because the voice has to come from the model the service was built for, not merely from the
    // same model as a profile.
    foreign[0].embeddingModelIdentifier = QStringLiteral("another-v1");
    service.assignMatches(foreign, profiles);
    EXPECT_FALSE(foreign[0].knownSpeakerMatch);
}

class SpeakerMatchingLibraryTest : public orvella::test::LibraryFixture
{
};

TEST(SpeakerMatchingServiceTest, TheBuiltInExtractorsScoresAreCalibratedAndOthersAreNot)
{
    const QString builtIn = SpeakerEmbeddingExtractor::identifier();
    // Built with the defaults, which must select the built-in extractor's model.
    const SpeakerMatchingService service(nullptr);
    EXPECT_EQ(service.modelIdentifier(), builtIn);
    // With 10 s of speech the profile is sparse, so the lower confidence limit of 0.72 applies
    // below.
    const StoredSpeaker sparse = profile(QStringLiteral("Sparse"), atAngle(0), 10, false, builtIn);
    // The cosines run from 1 down to about 0.34. The expectations are derived from
    // calibratedScore() itself, so the curve can be refitted without editing this test.
    for (const double degrees : {0.0, 20.0, 35.0, 45.0, 55.0, 70.0}) {
        SpeakerSessionData speaker = detected(QStringLiteral("speaker-1"), atAngle(degrees));
        speaker.embeddingModelIdentifier = builtIn;
        QList<SpeakerSessionData> speakers{speaker};
        service.assignMatches(speakers, {sparse});
        const float cosine = float(std::cos(degrees * 3.14159265358979323846 / 180.0));
        const float calibrated = SpeakerEmbeddingExtractor::calibratedScore(cosine);
        // The same two vectors give a calibrated score or the plain cosine depending on the
        // identifier alone.
        EXPECT_FLOAT_EQ(SpeakerEmbeddingExtractor::score(builtIn, speaker.embedding, sparse.embedding), calibrated);
        EXPECT_FLOAT_EQ(SpeakerEmbeddingExtractor::score(kCosineModel, speaker.embedding, sparse.embedding), cosine);
        // The rules see the calibrated score: a match from 0.60, bound from 0.72.
        EXPECT_EQ(bool(speakers[0].knownSpeakerMatch), calibrated >= 0.60f) << degrees;
        EXPECT_EQ(bool(speakers[0].knownSpeakerId), calibrated >= 0.72f) << degrees;
        if (speakers[0].knownSpeakerMatch) {
            EXPECT_FLOAT_EQ(speakers[0].knownSpeakerMatch->similarityScore, calibrated) << degrees;
        }
    }
}

// Profiles made by the first version of the built-in extractor measured another band and were
// not calibrated: they stay stored, and are neither scored nor suggested against the current
// extractor's voices (not even an equal vector), until the person's voice is heard again.
class SpeakerMatchingVoiceModelTest : public orvella::test::LibraryFixture
{
protected:
    // Set in the constructor, which GoogleTest runs before SetUp() and the test body, so that
    // every later use sees this memory.
    SpeakerMatchingVoiceModelTest()
    {
        // As the application wires it: the memory prefers the built-in extractor's vectors.
        memory = std::make_shared<SpeakerMemoryService>(
            SpeakerMemoryService::VoiceModel{SpeakerEmbeddingExtractor::identifier(), SpeakerEmbeddingExtractor::kDimension});
    }
};

TEST_F(SpeakerMatchingVoiceModelTest, ProfilesOfTheFirstExtractorVersionAreKeptButNeverCompared)
{
    const QString firstVersion = QStringLiteral("orvella.voice-envelope-pitch.v1");
    // If the two identifiers were equal, the test would compare vectors of one model and prove
    // nothing.
    ASSERT_NE(firstVersion, SpeakerEmbeddingExtractor::identifier());
    QList<float> voice(SpeakerEmbeddingExtractor::kDimension, 0.0f);
    // 0.6 and 0.8 give a vector of length 1 (0.36 + 0.64).
    voice[0] = 0.6f;
    voice[3] = 0.8f;
    const StoredSpeaker avery = awaitTask(memory->enrollSpeaker(QStringLiteral("Avery"), voice, firstVersion, 45));
    // Shorter than the current extractor's vectors, to show that a stored vector of another size
    // is kept unaltered.
    const QList<float> olderVector{0.1f, 0.2f, 0.3f};
    awaitTask(memory->enrollSpeaker(QStringLiteral("Blair"), olderVector, firstVersion, 12));

    const SpeakerMatchingService service(memory);
    SpeakerSessionData heard = detected(QStringLiteral("speaker-1"), voice);
    heard.embeddingModelIdentifier = SpeakerEmbeddingExtractor::identifier();
    QList<SpeakerSessionData> matched = awaitTask(service.matchSpeakers({heard}));
    EXPECT_FALSE(matched[0].knownSpeakerMatch) << "an equal vector of the first version is no match";

    const QList<StoredSpeaker> kept = awaitTask(memory->listSpeakers());
    ASSERT_EQ(kept.size(), 2);
    for (const StoredSpeaker &speaker : kept)
        EXPECT_EQ(speaker.modelIdentifier, firstVersion) << qPrintable(speaker.name);
    EXPECT_EQ(kept[1].embedding, olderVector);

    // Heard again through the current extractor, the profile is that speech's, and the first
    // version's speech stays among its contributions.
    awaitTask(memory->accumulateSpeech(avery.id, voice, SpeakerEmbeddingExtractor::identifier(), 8));
    // The same service object is asked again with the same voice: it must pick up the changed
    // profile without being rebuilt.
    matched = awaitTask(service.matchSpeakers({heard}));
    ASSERT_TRUE(matched[0].knownSpeakerMatch);
    EXPECT_EQ(matched[0].knownSpeakerMatch->speakerId, avery.id);
    const auto contributions = awaitTask(memory->contributions(avery.id));
    // Contributions are expected in the order they were made: the enrolment first, then the speech
    // added later.
    ASSERT_EQ(contributions.size(), 2);
    EXPECT_EQ(contributions[0].modelIdentifier, firstVersion);
    EXPECT_EQ(contributions[1].modelIdentifier, SpeakerEmbeddingExtractor::identifier());
}

TEST_F(SpeakerMatchingLibraryTest, ReadsProfilesAgainOnlyAfterTheMemoryChanged)
{
    SpeakerMatchingService service(memory);
    const quint64 before = memory->changeRevision();
    // Reading while the library is still empty makes the service hold an empty list, so the match
    // further down succeeds only if enrolling Alice makes it read again.
    EXPECT_TRUE(awaitTask(service.profiles()).isEmpty());

    awaitTask(memory->enrollSpeaker(QStringLiteral("Alice"), atAngle(0), SpeakerEmbeddingExtractor::identifier(), 45));
    EXPECT_GT(memory->changeRevision(), before);
    const QList<SpeakerSessionData> matched =
        awaitTask(service.matchSpeakers({detected(QStringLiteral("speaker-1"), atAngle(5), SpeakerEmbeddingExtractor::identifier())}));
    ASSERT_TRUE(matched[0].knownSpeakerMatch);
    EXPECT_EQ(matched[0].knownSpeakerMatch->speakerName, QStringLiteral("Alice"));
    EXPECT_TRUE(matched[0].knownSpeakerMatch->isConfident);

    // With the library closed the kept profiles still serve until the memory changes.
    const quint64 kept = memory->changeRevision();
    EXPECT_EQ(service.profilesBlocking().size(), 1);
    // Reading must not count as a change, or the kept profiles would be outdated by their own use.
    EXPECT_EQ(memory->changeRevision(), kept);
    closeLibrary();
    // The call that returned one profile before the library was closed now throws.
    EXPECT_THROW(service.profilesBlocking(), LibraryNotOpenError);
}
