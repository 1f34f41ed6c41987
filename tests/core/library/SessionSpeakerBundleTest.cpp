/*
 * Checks how a session's speaker bundle is stored and two small calculations made on it. One test
 * sends a filled bundle through encodeSpeakerBundle and decodeSpeakerBundle and compares the
 * result as a whole. The next two give hand-written JSON to the decoder alone, showing that
 * missing keys load as defaults and that damaged text or oversized numbers throw. The last two use
 * no JSON and run tables of cases through interval clipping and the unknown-speaker count. The
 * tests share no state, so their order does not matter.
 */
#include "core/library/LibraryErrors.h"
#include "core/library/SessionSpeakerBundle.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <utility>

using namespace orvella::core;

TEST(SessionSpeakerBundleTest, EveryFieldSurvivesTheStoredForm)
{
    SessionSpeakerBundle bundle;
    bundle.sessionId = QStringLiteral("20260105-093000");
    SpeakerSessionData speaker;
    speaker.speakerId = QStringLiteral("speaker-1");
    // Neither value is exact in binary, so the final comparison also demands that the stored text
    // keeps enough digits to give back the same floats.
    speaker.embedding = {0.6f, -0.8f};
    speaker.embeddingModelIdentifier = QStringLiteral("voice-v1");
    speaker.totalSpeechDuration = 12.5;
    speaker.source = AudioSource::systemAudio;
    speaker.segments = {{QUuid::createUuid(), 1.0, 4.5, QStringLiteral("Hello there")}, {QUuid::createUuid(), 9.0, 18.0, QString()}};
    speaker.knownSpeakerMatch = KnownSpeakerMatch{QUuid::createUuid(), QStringLiteral("Alice"), 0.875f, true};
    speaker.knownSpeakerId = speaker.knownSpeakerMatch->speakerId;
    speaker.matchScore = 0.875;
    speaker.isUnconfirmed = true;
    // The second speaker is default-constructed, so empty lists and unset optionals have to come
    // back unset as well.
    bundle.speakerData = {speaker, SpeakerSessionData{}};
    // The three intervals cover both kinds and three states of the source. An absent source must
    // stay absent and not turn into one of the two channels.
    bundle.activityIntervals = {{1.0, 4.5, SpeakerActivityKind::speaker, QStringLiteral("speaker-1"), AudioSource::systemAudio},
                                {5.0, 5.4, SpeakerActivityKind::unassigned, QString(), AudioSource::microphone},
                                {6.0, 7.0, SpeakerActivityKind::unassigned, QString(), std::nullopt}};
    bundle.analyzedDuringRecording = true;
    // This flag differs from its neighbours, so storing it under the key of one of them, or
    // swapping two of them, breaks the comparison.
    bundle.usedVoiceTurns = false;
    bundle.analyzedCompressedAudio = true;
    bundle.audioWasIncomplete = true;

    // A field that the encoder forgets comes back with its default, so it is noticed here only if
    // it was set to something else above. A new field needs such a value to be covered.
    EXPECT_EQ(decodeSpeakerBundle(encodeSpeakerBundle(bundle)), bundle);
}

TEST(SessionSpeakerBundleTest, BundlesStoredBeforeTheAnalysisDetailsStillLoad)
{
    // The form written before speakers carried segments, matches, sources and the flags.
    const QByteArray older = R"({"version":1,"sessionId":"20251201-101500",
        "speakerData":[{"speakerId":"S1","embedding":[0.5,0.25],"totalSpeechDuration":8,
                        "knownSpeakerId":"6f1c2f1e-8f5e-4f7a-9d0e-1b2c3d4e5f60","matchScore":0.9}],
        "activityIntervals":[{"start":0,"end":4.5,"kind":0,"speakerId":"S1","source":1}]})";
    const SessionSpeakerBundle bundle = decodeSpeakerBundle(older);
    EXPECT_EQ(bundle.sessionId, QStringLiteral("20251201-101500"));
    ASSERT_EQ(bundle.speakerCount(), 1);
    const SpeakerSessionData &speaker = bundle.speakerData.first();
    // 0.5 and 0.25 are exact in binary, so plain equality is enough.
    EXPECT_EQ(speaker.embedding, (QList<float>{0.5f, 0.25f}));
    EXPECT_EQ(speaker.knownSpeakerId, QUuid::fromString(QStringLiteral("6f1c2f1e-8f5e-4f7a-9d0e-1b2c3d4e5f60")));
    EXPECT_EQ(speaker.matchScore, 0.9);
    EXPECT_TRUE(speaker.segments.isEmpty());
    // The stored text has a knownSpeakerId but no match details. The id has to load by itself,
    // without a match being made up from it.
    EXPECT_FALSE(speaker.knownSpeakerMatch);
    EXPECT_FALSE(speaker.source);
    EXPECT_FALSE(speaker.isUnconfirmed);
    EXPECT_TRUE(speaker.embeddingModelIdentifier.isEmpty());
    ASSERT_EQ(bundle.activityIntervals.size(), 1);
    // The text holds the source as the number 1. That number has to keep meaning systemAudio, or
    // bundles already on disk would change channel.
    EXPECT_EQ(bundle.activityIntervals.first().source, AudioSource::systemAudio);
    EXPECT_FALSE(bundle.analyzedDuringRecording || bundle.usedVoiceTurns || bundle.analyzedCompressedAudio
                 || bundle.audioWasIncomplete);
    // The only voice has no source but does have a knownSpeakerId, and the id is enough for it not
    // to count as unknown.
    EXPECT_FALSE(bundle.hasUnknownSpeakers());

    // Text that does not parse and valid JSON whose top level is an array end in the same error,
    // so callers have one type to catch.
    EXPECT_THROW(decodeSpeakerBundle("not json"), EncryptedContentCorruptedError);
    EXPECT_THROW(decodeSpeakerBundle("[1,2]"), EncryptedContentCorruptedError);
}

TEST(SessionSpeakerBundleTest, NumbersBeyondAFloatsRangeAreDamageNotInfinity)
{
    // A float field holding 1e300 would load as infinity; the stored form is refused instead.
    const auto withSpeaker = [](const char *fields) {
        // The opening text leaves the speaker object unfinished; the given fields complete it and
        // the closing brackets end the speaker, the list and the bundle. Fields must therefore
        // come without a trailing comma.
        return QByteArray(R"({"version":1,"sessionId":"20251201-101500","speakerData":[{"speakerId":"S1",)") + fields + "}]}";
    };
    // A float reaches about 3.4028e38. 1e300 and -1e39 are ordinary finite doubles, so the range
    // has to be checked before narrowing, for negative numbers too and for the score as well as
    // the embedding.
    const char *damaged[] = {
        R"("embedding":[0.5,1e300])",
        R"("embedding":[-1e39])",
        R"("embedding":[0.5],"knownSpeakerMatch":{"speakerName":"Alice","score":1e300,"confident":true})",
        R"("embedding":[0.5],"knownSpeakerMatch":{"speakerName":"Alice","score":-1e300,"confident":true})",
    };
    for (const char *fields : damaged) {
        SCOPED_TRACE(fields);
        EXPECT_THROW(decodeSpeakerBundle(withSpeaker(fields)), EncryptedContentCorruptedError);
    }
    // 3.4e38 lies just below the limit and must still load, which keeps the range check from being
    // too strict.
    const SessionSpeakerBundle largest = decodeSpeakerBundle(
        withSpeaker(R"("embedding":[3.4e38],"knownSpeakerMatch":{"speakerName":"Alice","score":-3.4e38,"confident":true})"));
    ASSERT_EQ(largest.speakerCount(), 1);
    EXPECT_EQ(largest.speakerData.first().embedding, QList<float>{3.4e38f});
    ASSERT_TRUE(largest.speakerData.first().knownSpeakerMatch);
    EXPECT_EQ(largest.speakerData.first().knownSpeakerMatch->similarityScore, -3.4e38f);
}

TEST(SessionSpeakerBundleTest, IntersectingKeepsOnlySpeechInsideTheRange)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        const char *what;
        double start, end, lower, upper;
        // Empty means that the clipped interval is expected to vanish.
        std::optional<std::pair<double, double>> kept;
    };
    // The kept piece runs from the later start to the earlier end: 8 to 12 within 0 to 10 gives 8
    // to 10. The endless case would clip to 2 to 10 by that rule alone, yet nothing is expected,
    // so infinite ends have to be refused before clipping.
    const Case cases[] = {
        {"inside", 2, 3, 0, 10, std::pair{2.0, 3.0}},
        {"starts before the range", -1, 3, 0, 10, std::pair{0.0, 3.0}},
        {"ends after the range", 8, 12, 0, 10, std::pair{8.0, 10.0}},
        {"covers the range", -5, 50, 0, 10, std::pair{0.0, 10.0}},
        {"wholly after", 11, 12, 0, 10, std::nullopt},
        {"wholly before", -3, -1, 0, 10, std::nullopt},
        // Touching at one end leaves no speech: nothing is kept.
        {"touches the end", 10, 12, 0, 10, std::nullopt},
        {"touches the start", -2, 0, 0, 10, std::nullopt},
        {"no length", 4, 4, 0, 10, std::nullopt},
        {"reversed", 5, 4, 0, 10, std::nullopt},
        {"start not a number", nan, 4, 0, 10, std::nullopt},
        {"endless", 2, inf, 0, 10, std::nullopt},
        {"empty range", 2, 3, 0, 0, std::nullopt},
    };
    for (const Case &c : cases) {
        SpeakerActivityInterval interval{c.start, c.end, SpeakerActivityKind::unassigned, QStringLiteral("x"), AudioSource::microphone};
        const auto piece = interval.intersecting(c.lower, c.upper);
        // This has to be an ASSERT because the lines below dereference both optionals. A mismatch
        // therefore ends the whole table, not just this case.
        ASSERT_EQ(piece.has_value(), c.kept.has_value()) << c.what;
        if (!piece)
            continue;
        EXPECT_EQ(piece->start, c.kept->first) << c.what;
        EXPECT_EQ(piece->end, c.kept->second) << c.what;
        // Clipping changes the times only; kind, speaker and source are carried over to the piece.
        EXPECT_EQ(piece->kind, SpeakerActivityKind::unassigned) << c.what;
        EXPECT_EQ(piece->speakerId, QStringLiteral("x")) << c.what;
        EXPECT_EQ(piece->source, AudioSource::microphone) << c.what;
    }
}

TEST(SessionSpeakerBundleTest, OnlyVoicesNobodyHasNamedCountAsUnknown)
{
    // The microphone's voice is the person at this computer: nobody has to name it.
    const auto voice = [](std::optional<AudioSource> source, bool known) {
        SpeakerSessionData data;
        data.speakerId = QStringLiteral("speaker-1");
        data.source = source;
        if (known)
            data.knownSpeakerId = QUuid::createUuid();
        return data;
    };
    struct Case
    {
        const char *name;
        QList<SpeakerSessionData> voices;
        int unknown;
    };
    // The voices all have the id speaker-1, so the last case also shows that entries are counted
    // and not distinct ids: three voices less the microphone's gives 2.
    const Case cases[] = {
        {"an imported voice", {voice(std::nullopt, false)}, 1},
        {"a system-audio voice", {voice(AudioSource::systemAudio, false)}, 1},
        {"the microphone's voice", {voice(AudioSource::microphone, false)}, 0},
        {"a stored speaker and the microphone", {voice(AudioSource::systemAudio, true), voice(AudioSource::microphone, false)}, 0},
        {"two unnamed and the microphone",
         {voice(AudioSource::systemAudio, false), voice(std::nullopt, false), voice(AudioSource::microphone, false)},
         2},
    };
    for (const Case &c : cases) {
        SessionSpeakerBundle bundle;
        bundle.speakerData = c.voices;
        EXPECT_EQ(bundle.unknownSpeakerCount(), c.unknown) << c.name;
        EXPECT_EQ(bundle.hasUnknownSpeakers(), c.unknown > 0) << c.name;
    }
}
