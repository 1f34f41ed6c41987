#include "LibraryTestFixture.h"

#include "core/library/LibraryErrors.h"
#include "core/speakers/SpeakerMatchingService.h"
#include "core/timeline/SpeakerTimelineColorToken.h"

#include <limits>

using namespace orvella;
using namespace orvella::core;
using namespace orvella::test;

namespace {

const QString kExtractor = QStringLiteral("test-extractor-v1");
constexpr int kDimension = 3;

// A 192-value vector made from a name, as agents enrol it.
QList<float> placeholderVector(float seed)
{
    QList<float> values(192);
    for (qsizetype i = 0; i < values.size(); ++i)
        values[i] = std::sin(seed + float(i));
    return values;
}

} // namespace

// The speaker memory over a real encrypted library, comparing the vectors of a three-value
// test extractor.
class SpeakerMemoryServiceTest : public LibraryFixture
{
protected:
    SpeakerMemoryServiceTest()
    {
        memory = std::make_shared<SpeakerMemoryService>(SpeakerMemoryService::VoiceModel{kExtractor, kDimension});
    }

    StoredSpeaker enroll(const QString &name, QList<float> vector = {1, 0, 0}, double seconds = 10,
                         const QString &model = kExtractor)
    {
        return awaitTask(memory->enrollSpeaker(name, std::move(vector), model, seconds));
    }
    void accumulate(const QUuid &id, QList<float> vector, double seconds, const QString &model = kExtractor)
    {
        awaitTask(memory->accumulateSpeech(id, std::move(vector), model, seconds));
    }
    StoredSpeaker stored(const QUuid &id) const
    {
        const auto speaker = stores.sessionIndex->speaker(id);
        EXPECT_TRUE(speaker.has_value());
        return speaker.value_or(StoredSpeaker());
    }
    void withdraw(StoredSpeaker speaker)
    {
        speaker.isWithdrawn = true;
        stores.sessionIndex->upsertSpeaker(speaker);
    }
};

TEST_F(SpeakerMemoryServiceTest, VoiceSamplesItCannotKeepAreRefusedAndNothingIsStored)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        const char *what;
        QList<float> vector;
        QString model;
        double seconds;
    };
    const QList<Case> refused = {
        {"not a number", {0.5f, nan, 0.1f}, kExtractor, 10},
        {"infinite", {inf, 0, 0}, kExtractor, 10},
        {"zero vector", {0, 0, 0}, kExtractor, 10},
        {"empty", {}, kExtractor, 10},
        {"the extractor's identifier, another length", {1, 0}, kExtractor, 10},
        {"NaN under another identifier", {nan, 1}, QStringLiteral("other-v2"), 10},
        {"negative seconds", {1, 0, 0}, kExtractor, -1},
        {"seconds not finite", {1, 0, 0}, kExtractor, std::numeric_limits<double>::infinity()},
    };
    const StoredSpeaker anna = enroll(QStringLiteral("Anna"));
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(enroll(QStringLiteral("Bob"), c.vector, c.seconds, c.model), VoiceSampleRejectedError);
        EXPECT_THROW(accumulate(anna.id, c.vector, c.seconds, c.model), VoiceSampleRejectedError);
    }
    EXPECT_EQ(stores.sessionIndex->speakers().size(), 1);
    EXPECT_EQ(stores.sessionIndex->voiceContributions(anna.id).size(), 1);
    EXPECT_EQ(stored(anna.id), anna);

    // Another extractor's vectors are kept whatever their length; they are its own.
    EXPECT_NO_THROW(enroll(QStringLiteral("Carla"), {0.2f, 0.4f}, 3, QStringLiteral("other-v2")));
    EXPECT_NO_THROW(accumulate(anna.id, placeholderVector(1), 2, SpeakerMemoryService::placeholderModelIdentifier()));
}

TEST_F(SpeakerMemoryServiceTest, TheProfileIsTheSpeechWeightedCentroidOfTheExtractorsContributions)
{
    const StoredSpeaker anna = enroll(QStringLiteral("Anna"), {1, 0, 0}, 10);
    EXPECT_EQ(anna.embedding, (QList<float>{1, 0, 0}));
    EXPECT_EQ(stored(anna.id), anna);

    accumulate(anna.id, {0, 1, 0}, 30);
    StoredSpeaker now = stored(anna.id);
    EXPECT_EQ(now.embedding, (QList<float>{0.25f, 0.75f, 0}));
    EXPECT_EQ(now.modelIdentifier, kExtractor);
    EXPECT_DOUBLE_EQ(now.totalSpeechSeconds, 40);
    EXPECT_GE(now.lastSeenAt, anna.lastSeenAt);

    // Another extractor's and the placeholder's speech count as speech but never move the
    // centroid: they cannot be compared with the extractor's vectors.
    accumulate(anna.id, {0, 0, 1, 0}, 5, QStringLiteral("older-extractor"));
    accumulate(anna.id, placeholderVector(2), 5, SpeakerMemoryService::placeholderModelIdentifier());
    now = stored(anna.id);
    EXPECT_EQ(now.embedding, (QList<float>{0.25f, 0.75f, 0}));
    EXPECT_DOUBLE_EQ(now.totalSpeechSeconds, 50);

    const auto contributions = awaitTask(memory->contributions(anna.id));
    ASSERT_EQ(contributions.size(), 4);
    EXPECT_EQ(contributions.at(0).embedding, (QList<float>{1, 0, 0}));
    EXPECT_DOUBLE_EQ(contributions.at(1).speechSeconds, 30);
    EXPECT_EQ(contributions.at(2).modelIdentifier, QStringLiteral("older-extractor"));
    EXPECT_EQ(contributions.at(3).modelIdentifier, SpeakerMemoryService::placeholderModelIdentifier());

    // A speaker heard only through another extractor is described by that extractor's centroid.
    const StoredSpeaker old = enroll(QStringLiteral("Old"), {0, 2, 0, 0}, 4, QStringLiteral("older-extractor"));
    accumulate(old.id, {0, 0, 2, 0}, 4, QStringLiteral("older-extractor"));
    EXPECT_EQ(stored(old.id).embedding, (QList<float>{0, 1, 1, 0}));
    EXPECT_EQ(stored(old.id).modelIdentifier, QStringLiteral("older-extractor"));
}

TEST_F(SpeakerMemoryServiceTest, ARetriedSaveLeavesOneContribution)
{
    const StoredSpeaker anna = enroll(QStringLiteral("Anna"), {1, 0, 0}, 10);
    accumulate(anna.id, {0.6f, 0.8f, 0}, 12.5);
    const StoredSpeaker first = stored(anna.id);
    const quint64 revision = memory->changeRevision();
    accumulate(anna.id, {0.6f, 0.8f, 0}, 12.5);
    accumulate(anna.id, {0.6f, 0.8f, 0}, 12.5);
    EXPECT_EQ(stores.sessionIndex->voiceContributions(anna.id).size(), 2);
    EXPECT_EQ(stored(anna.id), first);
    EXPECT_EQ(memory->changeRevision(), revision);

    // The same vector with other seconds is other speech.
    accumulate(anna.id, {0.6f, 0.8f, 0}, 3);
    EXPECT_EQ(stores.sessionIndex->voiceContributions(anna.id).size(), 3);
}

TEST_F(SpeakerMemoryServiceTest, APlaceholderVoiceIsNeverScored)
{
    const StoredSpeaker agentMade = enroll(QStringLiteral("Named By Agent"), placeholderVector(3), 12,
                                           SpeakerMemoryService::placeholderModelIdentifier());
    EXPECT_TRUE(agentMade.embedding.isEmpty());
    EXPECT_DOUBLE_EQ(stored(agentMade.id).totalSpeechSeconds, 12);
    EXPECT_TRUE(stored(agentMade.id).embedding.isEmpty());

    // Neither a matcher of the extractor nor one asking for the placeholder's identifier itself
    // finds the name-made vector.
    for (const QString &model : {kExtractor, SpeakerMemoryService::placeholderModelIdentifier()}) {
        SpeakerMatchingService matcher(memory, 0.85f, 0.60f, 0.72f, 30.0, model);
        const QList<float> probe = model == kExtractor ? QList<float>{1, 0, 0} : placeholderVector(3);
        EXPECT_FALSE(matcher.bestMatch(probe, stores.sessionIndex->speakers()).has_value()) << model.toStdString();
    }

    // Real speech added later gives the speaker a voice made of that speech alone.
    accumulate(agentMade.id, {0, 0, 1}, 8);
    EXPECT_EQ(stored(agentMade.id).embedding, (QList<float>{0, 0, 1}));
    EXPECT_DOUBLE_EQ(stored(agentMade.id).totalSpeechSeconds, 20);
}

TEST_F(SpeakerMemoryServiceTest, AWithdrawnVoiceIsNeitherFoundNorCollectedAgain)
{
    const StoredSpeaker anna = enroll(QStringLiteral("Anna"));
    withdraw(stored(anna.id));

    const auto all = stores.sessionIndex->speakers();
    EXPECT_FALSE(speakerNamed(all, QStringLiteral("anna")).has_value());
    EXPECT_THROW(accumulate(anna.id, {0, 1, 0}, 10), SpeakerWithdrawnError);
    EXPECT_THROW(enroll(QStringLiteral(" ANNA "), {0, 1, 0}), SpeakerWithdrawnError);
    EXPECT_EQ(stores.sessionIndex->voiceContributions(anna.id).size(), 1);
    EXPECT_EQ(stores.sessionIndex->speakers().size(), 1);

    // A name alone may be used again: nothing of the voice is kept with it.
    const StoredSpeaker again = awaitTask(memory->createSpeaker(QStringLiteral("Anna")));
    EXPECT_NE(again.id, anna.id);
    EXPECT_TRUE(again.embedding.isEmpty());
    EXPECT_THROW(accumulate(QUuid::createUuid(), {1, 0, 0}, 1), SpeakerNotFoundError);
}

TEST_F(SpeakerMemoryServiceTest, NamesAreLookedUpTrimmedAndIgnoringLetterCase)
{
    const StoredSpeaker anna = enroll(QStringLiteral("Anna Berg"));
    const StoredSpeaker bob = awaitTask(memory->createSpeaker(QStringLiteral("  Bob ")));
    EXPECT_EQ(bob.name, QStringLiteral("Bob"));
    const auto all = stores.sessionIndex->speakers();

    const QList<std::pair<QString, std::optional<QUuid>>> lookups = {
        {QStringLiteral("Anna Berg"), anna.id},  {QStringLiteral("  anna berg\n"), anna.id},
        {QStringLiteral("ANNA BERG"), anna.id},  {QStringLiteral("bob"), bob.id},
        {QStringLiteral("Anna"), std::nullopt},  {QStringLiteral("   "), std::nullopt},
        {QStringLiteral("AnnaBerg"), std::nullopt},
    };
    for (const auto &[name, expected] : lookups) {
        const auto found = speakerNamed(all, name);
        EXPECT_EQ(found ? std::optional<QUuid>(found->id) : std::nullopt, expected) << name.toStdString();
    }

    // Creating a name that exists returns that speaker, so a retried save makes no second one.
    for (const QString &name : {QStringLiteral("anna berg"), QStringLiteral(" Anna Berg ")})
        EXPECT_EQ(awaitTask(memory->createSpeaker(name)).id, anna.id);
    EXPECT_EQ(awaitTask(memory->createSpeaker(QStringLiteral("BOB"))).id, bob.id);
    EXPECT_EQ(stores.sessionIndex->speakers().size(), 2);
    EXPECT_THROW(awaitTask(memory->createSpeaker(QStringLiteral(" "))), SessionServiceError);
}

TEST_F(SpeakerMemoryServiceTest, MergingKeepsTheMergedSpeakersSpeech)
{
    const StoredSpeaker anna = enroll(QStringLiteral("Anna"), {1, 0, 0}, 10);
    const StoredSpeaker annaAgain = enroll(QStringLiteral("Anna B"), {0, 1, 0}, 10);
    awaitTask(memory->mergeSpeakers(anna.id, {annaAgain.id}));
    EXPECT_EQ(stores.sessionIndex->voiceContributions(anna.id).size(), 2);
    // The next speech rebuilds the centroid from all three contributions.
    accumulate(anna.id, {0, 0, 1}, 20);
    EXPECT_EQ(stored(anna.id).embedding, (QList<float>{0.25f, 0.25f, 0.5f}));
}

// A stored speaker's colour follows from its identifier on every page; a new speaker takes
// the colour the stored ones use least, so that a list of speakers never shows two alike while
// the palette lasts, whichever way the speaker came to be stored.
TEST_F(SpeakerMemoryServiceTest, NewSpeakersTakeTheColourLeastUsed)
{
    const auto colour = [](const StoredSpeaker &speaker) {
        return SpeakerTimelineColorToken::token(SpeakerTimelineIdentity::storedSpeaker(speaker.id)).paletteIndex();
    };
    QList<int> colours;
    for (int i = 0; i < SpeakerTimelineColorToken::kPaletteSize; ++i) {
        const QString name = QStringLiteral("Person %1").arg(i);
        const StoredSpeaker speaker = i % 2 ? awaitTask(memory->createSpeaker(name)) : enroll(name);
        EXPECT_EQ(stored(speaker.id).id, speaker.id) << "the identifier returned is the one stored";
        colours.append(colour(speaker));
    }
    EXPECT_EQ(QSet<int>(colours.cbegin(), colours.cend()).size(), SpeakerTimelineColorToken::kPaletteSize)
        << "ten speakers, ten colours";

    // With every colour taken once, a withdrawn speaker's colour is free again.
    const StoredSpeaker gone = stored(memory->listSpeakersBlocking().first().id);
    withdraw(gone);
    EXPECT_EQ(colour(enroll(QStringLiteral("Person 10"))), colour(gone));
}
