// The review's speaker records: the rules of a detected speaker's computed members, the
// attribution made from an analysis, and the stored speaker record (its revision, its stored
// form and how it follows a split and a join).
#include "core/library/LibraryErrors.h"
#include "core/library/SessionSpeakerAttribution.h"
#include "core/library/SessionSpeakerRecord.h"
#include "core/library/SpeakerAttributionPresentation.h"

#include <gtest/gtest.h>

#include <limits>

using namespace orvella::core;

namespace {

// Checks the path from a speaker analysis to what a review shows: a bundle goes through fromBundle
// and comes out as UnidentifiedSpeaker rows, whose computed members depend on names, matches,
// segments and flags. A second group follows the stored record as it takes a new analysis, is
// encoded and decoded, and is cut at a time and joined again. The remaining tests cover the
// presentation state that carries a bundle to the review, the choice of colours, and the mark for
// the microphone user. The tests share no mutable state; they rely only on this helper, which
// builds segments from a start, an end and a text.
SpeakerSegment segment(double start, double end, const QString &text = QStringLiteral("words"))
{
    // The identifier is derived from the arguments, so segments built twice from the same values
    // are equal in every field. With random identifiers the expected segments below could not be
    // written as fresh calls.
    return {QUuid::createUuidV5(QUuid(), QStringLiteral("%1-%2-%3").arg(start).arg(end).arg(text)), start, end, text};
}

// Each row starts from the same base speaker and changes only what its label names, so a failing
// expectation points at the rule behind that change.
TEST(UnidentifiedSpeakerTest, ComputedMembersFollowTheirRules)
{
    const QUuid ana = QUuid::createUuidV5(QUuid(), QStringLiteral("ana"));
    // Both matches name the same stored speaker, so the difference between their rows comes from
    // the confidence of the match and not from who was matched.
    const KnownSpeakerMatch confident{ana, QStringLiteral("Ana"), 0.9f, true};
    const KnownSpeakerMatch suggestion{ana, QStringLiteral("Ana"), 0.7f, false};

    // The expected values stand in the order in which the loop at the end checks them; three of
    // them are plain booleans, so a swapped pair would still compile.
    struct Case
    {
        const char *what;
        UnidentifiedSpeaker speaker;
        QString displayName;
        bool representsPerson;
        bool isConfidentlyRecognized;
        bool canRememberVoice;
    };
    // The base has enough speech and an embedding but no identity. That makes canRememberVoice
    // false until a row adds a name or a stored speaker, and lets other rows take away one
    // condition at a time.
    const auto speaker = [&](auto change) {
        UnidentifiedSpeaker s;
        s.id = QStringLiteral("S3");
        // The index counts from zero and the shown number from one, so 2 gives "Speaker 3"
        // whenever no better name applies.
        s.speakerIndex = 2;
        // 4 + 2 = 6 seconds, just over the five seconds a voice needs before it can be remembered.
        s.segments = {segment(0, 4), segment(10, 12)};
        s.hasEmbedding = true;
        change(s);
        return s;
    };
    const Case cases[] = {
        {"nobody named yet", speaker([](UnidentifiedSpeaker &) {}), QStringLiteral("Speaker 3"), true, false, false},
        {"a typed name, trimmed", speaker([](UnidentifiedSpeaker &s) { s.name = QStringLiteral("  Dana "); }),
         QStringLiteral("Dana"), true, false, true},
        {"a blank name is none", speaker([](UnidentifiedSpeaker &s) { s.name = QStringLiteral("   "); }),
         QStringLiteral("Speaker 3"), true, false, false},
        {"the user of this computer", speaker([](UnidentifiedSpeaker &s) { s.isLocalUser = true; }), QStringLiteral("Me"),
         true, false, false},
        {"recognised confidently and still bound",
         speaker([&](UnidentifiedSpeaker &s) {
             // No name is set here: "Ana" comes from the match, and it counts because the bound
             // identifier equals the matched one.
             s.knownSpeakerMatch = confident;
             s.knownSpeakerId = ana;
         }),
         QStringLiteral("Ana"), true, true, true},
        {"recognised, then identified as someone else",
         speaker([&](UnidentifiedSpeaker &s) {
             // The binding now contradicts the match, so neither its name nor its confidence
             // applies. The speaker is still tied to a stored identity, which is enough to
             // remember the voice.
             s.knownSpeakerMatch = confident;
             s.knownSpeakerId = QUuid::createUuidV5(QUuid(), QStringLiteral("other"));
         }),
         QStringLiteral("Speaker 3"), true, false, true},
        {"only a suggestion", speaker([&](UnidentifiedSpeaker &s) { s.knownSpeakerMatch = suggestion; }),
         QStringLiteral("Speaker 3"), true, false, false},
        {"named but under five seconds of speech",
         speaker([](UnidentifiedSpeaker &s) {
             s.name = QStringLiteral("Dana");
             // 4.9 seconds falls just short of the limit while name and embedding are present, so
             // the length alone turns the last value false.
             s.segments = {segment(0, 4.9)};
         }),
         QStringLiteral("Dana"), true, false, false},
        {"named but without a voice embedding",
         speaker([](UnidentifiedSpeaker &s) {
             s.name = QStringLiteral("Dana");
             // The base's 6 seconds of speech stay, so the missing embedding is the only reason
             // for the refusal.
             s.hasEmbedding = false;
         }),
         QStringLiteral("Dana"), true, false, false},
        {"unconfirmed noise", speaker([](UnidentifiedSpeaker &s) { s.isUnconfirmed = true; }), QStringLiteral("Speaker 3"),
         false, false, false},
        {"unconfirmed but named", speaker([](UnidentifiedSpeaker &s) {
             // A name outweighs the unconfirmed mark: the speaker counts as a person again and the
             // voice may be remembered.
             s.isUnconfirmed = true;
             s.name = QStringLiteral("Dana");
         }),
         QStringLiteral("Dana"), true, false, true},
        {"no speech", speaker([](UnidentifiedSpeaker &s) { s.segments.clear(); }), QStringLiteral("Speaker 3"), false,
         false, false},
    };
    // The label is streamed into each expectation because a failure would otherwise show only the
    // values and not the row they came from.
    for (const Case &c : cases) {
        EXPECT_EQ(c.speaker.displayName(), c.displayName) << c.what;
        EXPECT_EQ(c.speaker.representsPerson(), c.representsPerson) << c.what;
        EXPECT_EQ(c.speaker.isConfidentlyRecognized(), c.isConfidentlyRecognized) << c.what;
        EXPECT_EQ(c.speaker.canRememberVoice(), c.canRememberVoice) << c.what;
    }
}

TEST(UnidentifiedSpeakerTest, SampleAndDurationPreferSpeechWithWords)
{
    UnidentifiedSpeaker speaker;
    // Without segments there is no sample and the duration is zero; neither call needs a check for
    // emptiness first.
    EXPECT_EQ(speaker.sampleSegment(), std::nullopt);
    EXPECT_EQ(speaker.totalDuration(), 0);

    // The longest segment holds only spaces, so choosing by length alone would pick it and fail
    // the test. Its 9 seconds still count towards the total.
    const SpeakerSegment silentLong = segment(0, 9, QStringLiteral("  "));
    const SpeakerSegment wordsShort = segment(10, 12);
    const SpeakerSegment wordsLong = segment(20, 24);
    const SpeakerSegment wordsSameLength = segment(30, 34);
    // Its length would be -10; added as it stands, it would pull the total from 19 down to 9.
    const SpeakerSegment backwards = segment(50, 40);
    speaker.segments = {silentLong, wordsShort, wordsLong, wordsSameLength, backwards};
    EXPECT_EQ(speaker.sampleSegment(), wordsLong) << "the longest with words, the earlier of two";
    EXPECT_DOUBLE_EQ(speaker.totalDuration(), 9 + 2 + 4 + 4) << "a segment ending before it starts counts nothing";

    // A null text counts as wordless just like a blank one, so the choice falls back to length: 9
    // seconds against 1.
    speaker.segments = {silentLong, segment(40, 41, QString())};
    EXPECT_EQ(speaker.sampleSegment(), silentLong) << "the longest of all when none has words";
}

TEST(SessionSpeakerAttributionTest, MadeFromAnAnalysis)
{
    const QUuid ana = QUuid::createUuidV5(QUuid(), QStringLiteral("ana"));
    SessionSpeakerBundle bundle;
    // The session's date is read from this identifier: 20260203-101500 becomes 3 February 2026,
    // 10:15.
    bundle.sessionId = QStringLiteral("20260203-101500");
    SpeakerSessionData first;
    first.speakerId = QStringLiteral("S1");
    first.embedding = {1, 0};
    first.segments = {segment(1, 6)};
    first.knownSpeakerId = ana;
    first.knownSpeakerMatch = KnownSpeakerMatch{ana, QStringLiteral("Ana"), 0.93f, true};
    SpeakerSessionData repeated;
    repeated.speakerId = QStringLiteral("S1"); // the same label twice must still be told apart
    repeated.segments = {segment(7, 30)};
    repeated.isUnconfirmed = true;
    SpeakerSessionData unlabelled;
    // The label is left empty, yet this speaker must also receive an identifier that differs from
    // the other two.
    unlabelled.segments = {segment(31, 33)};
    bundle.speakerData = {first, repeated, unlabelled};
    // Speech ends at 33 but this interval runs to 55, so the expected duration of 55 shows that
    // unassigned activity counts towards the length.
    bundle.activityIntervals = {{40, 55, SpeakerActivityKind::unassigned, QString(), std::nullopt}};

    const SessionSpeakerAttribution attribution = SessionSpeakerAttribution::fromBundle(bundle);
    EXPECT_EQ(attribution.sessionId, bundle.sessionId);
    EXPECT_EQ(attribution.date, QDateTime(QDate(2026, 2, 3), QTime(10, 15)));
    EXPECT_DOUBLE_EQ(attribution.duration, 55);
    ASSERT_EQ(attribution.speakers.size(), 3);
    // The set drops duplicates, so its size matches the number of speakers only when all
    // identifiers differ.
    QSet<QString> ids;
    for (const auto &speaker : attribution.speakers)
        ids.insert(speaker.id);
    EXPECT_EQ(ids.size(), 3) << "every speaker is found by an identifier of its own";
    // The first holder of a repeated label keeps it unchanged; it is the later one that has to
    // give way.
    EXPECT_EQ(attribution.speakers.at(0).id, QStringLiteral("S1"));
    // speakerIds has to produce the same identifiers in the same order as fromBundle, so that an
    // identifier from one can be looked up in the other.
    EXPECT_EQ(SessionSpeakerAttribution::speakerIds(bundle),
              (QStringList{attribution.speakers.at(0).id, attribution.speakers.at(1).id, attribution.speakers.at(2).id}));

    const UnidentifiedSpeaker &recognised = attribution.speakers.at(0);
    EXPECT_EQ(recognised.knownSpeakerId, ana);
    EXPECT_TRUE(recognised.isConfidentlyRecognized());
    EXPECT_EQ(recognised.displayName(), QStringLiteral("Ana"));
    EXPECT_TRUE(recognised.hasEmbedding);
    // Even a confident recognition leaves this switched off after the conversion.
    EXPECT_FALSE(recognised.rememberVoice);
    EXPECT_EQ(recognised.color, SpeakerColor::token(SpeakerTimelineIdentity::storedSpeaker(ana)))
        << "a stored speaker keeps its colour";
    EXPECT_TRUE(attribution.speakers.at(1).isUnconfirmed);
    EXPECT_FALSE(attribution.speakers.at(1).hasEmbedding);
    // The index is the position in the bundle, which is what the numbered fallback name is built
    // from.
    EXPECT_EQ(attribution.speakers.at(2).speakerIndex, 2);
    EXPECT_NE(attribution.speakers.at(1).color, attribution.speakers.at(2).color);
}

TEST(SpeakerRecordFormTest, TheRevisionFollowsTheAnalysis)
{
    SessionSpeakerBundle analysis;
    analysis.sessionId = QStringLiteral("20260203-101500");
    SpeakerSessionData data;
    data.speakerId = QStringLiteral("S1");
    data.segments = {segment(0, 5)};
    analysis.speakerData = {data};

    SessionSpeakerRecord record;
    EXPECT_EQ(record.revision, SpeakerAnalysisRevision());
    // The return value tells whether the revision moved on; the first analysis takes the counter
    // from its default to 1.
    EXPECT_TRUE(record.replaceAnalysis(analysis));
    const SpeakerAnalysisRevision first = record.revision;
    EXPECT_EQ(first.counter, 1u);
    EXPECT_FALSE(record.replaceAnalysis(analysis)) << "the same analysis is the same revision";
    EXPECT_EQ(record.revision, first);

    SessionSpeakerBundle compressed = analysis;
    // Speakers and segments stay the same and only this flag differs, yet that is enough for a new
    // counter and a new digest.
    compressed.analyzedCompressedAudio = true;
    EXPECT_TRUE(record.replaceAnalysis(compressed));
    EXPECT_EQ(record.revision.counter, 2u);
    EXPECT_TRUE(record.revision.analyzedCompressedAudio);
    EXPECT_NE(record.revision.digest, first.digest);
}

TEST(SpeakerRecordFormTest, StoredFormRoundTripsAcceptsTheEarlierFormAndRefusesDamage)
{
    SessionSpeakerBundle analysis;
    analysis.sessionId = QStringLiteral("20260203-101500");
    SpeakerSessionData data;
    data.speakerId = QStringLiteral("S1");
    data.embedding = {0.25f, -0.5f};
    data.segments = {segment(0, 5)};
    analysis.speakerData = {data};
    SessionSpeakerRecord record;
    // This must come before the counter is overwritten, because replacing the analysis sets the
    // counter itself.
    record.replaceAnalysis(analysis);
    record.revision.counter = std::numeric_limits<quint64>::max() - 1; // beyond what a double holds exactly
    // The two entries give opposite values to the flags and differ in having a name, merged
    // identifiers and segment text, so a field lost or swapped in the stored form breaks the
    // equality below.
    record.attribution = QList<AttributedSpeaker>{
        {QStringLiteral("S1"), QStringLiteral("Ana"), true, QUuid::createUuidV5(QUuid(), QStringLiteral("ana")),
         {segment(0, 5)}, true, {QStringLiteral("S2"), QStringLiteral("S4")}, false},
        {AttributedSpeaker::manualAssignmentId(), QString(), false, QUuid::createUuidV5(QUuid(), QStringLiteral("bo")),
         {segment(9, 10, QString())}, false, {}, true}};
    record.skipped = true;
    EXPECT_EQ(SessionSpeakerRecord::decode(record.encode()), record);
    // A record with nothing set must survive as well, with its absent attribution still absent.
    EXPECT_EQ(SessionSpeakerRecord::decode(SessionSpeakerRecord().encode()), SessionSpeakerRecord());

    // The earlier form is a bare bundle with no record around it. It is read as an analysis at
    // revision 1 that nobody has attributed yet.
    const SessionSpeakerRecord earlier = SessionSpeakerRecord::decode(encodeSpeakerBundle(analysis));
    EXPECT_EQ(earlier.bundle, analysis);
    EXPECT_EQ(earlier.revision.counter, 1u);
    EXPECT_FALSE(earlier.isAttributed());

    // In order: no bytes, an array in place of an object, a version that is not accepted, a
    // counter that is not a number, and a malformed identifier. The last has a valid counter, so
    // reading must get past the revision before it fails.
    for (const char *damaged : {"", "[]", "{\"version\": 3, \"revision\": {}}",
                                "{\"version\": 2, \"revision\": {\"counter\": \"many\"}}",
                                "{\"version\": 2, \"revision\": {\"counter\": \"1\"}, \"attribution\": "
                                "[{\"knownSpeakerId\": \"not an identifier\"}]}"})
        EXPECT_THROW(SessionSpeakerRecord::decode(QByteArray(damaged)), EncryptedContentCorruptedError) << damaged;
}

// The cut lies at 10 seconds. Ana speaks on both sides of it, Merged has no segments, and Bo's
// hand-assigned speech lies wholly before it, so each entry follows a different rule.
TEST(SpeakerRecordFormTest, AttributionFollowsASplitAndAJoin)
{
    const QUuid ana = QUuid::createUuidV5(QUuid(), QStringLiteral("ana"));
    const QUuid bo = QUuid::createUuidV5(QUuid(), QStringLiteral("bo"));
    SessionSpeakerRecord whole;
    whole.revision = {4, QByteArrayLiteral("digest"), false};
    whole.bundle = SessionSpeakerBundle{QStringLiteral("20260203-101500"), {}, {}};
    whole.attribution = QList<AttributedSpeaker>{
        {QStringLiteral("S1"), QStringLiteral("Ana"), false, ana, {segment(1, 3), segment(12, 14)}, false, {}, false},
        {QStringLiteral("S2"), QStringLiteral("Merged"), false, std::nullopt, {}, false, {}, false},
        {AttributedSpeaker::manualAssignmentId(), QStringLiteral("Bo"), false, bo, {segment(4, 6)}, false, {}, true}};
    // Open ends let the first part take everything before the cut and the second everything after
    // it, without knowing the recording's length.
    constexpr double inf = std::numeric_limits<double>::infinity();

    const auto before = SessionSpeakerRecord::part(whole, std::nullopt, -inf, 10);
    // The second part starts as a session of its own at the cut, so it gets a bundle with a later
    // identifier and times counted from 10.
    const auto after = SessionSpeakerRecord::part(whole, SessionSpeakerBundle{QStringLiteral("20260203-101510"), {}, {}}, 10, inf);
    ASSERT_TRUE(before && after);
    EXPECT_GT(after->revision.counter, whole.revision.counter) << "each part's analysis is a new revision";
    EXPECT_GT(before->revision.counter, whole.revision.counter);
    ASSERT_EQ(before->attribution->size(), 3);
    // Of Ana's two segments only 1–3 lies before the cut, and its times stay as they were.
    EXPECT_EQ(before->attribution->at(0).segments, QList<SpeakerSegment>{segment(1, 3)});
    ASSERT_EQ(after->attribution->size(), 2) << "hand-assigned speech only where it lies";
    // The segment started at 12 in the whole recording, and 12 - 10 = 2.
    EXPECT_EQ(after->attribution->at(0).segments.at(0).start, 2) << "moved back by the split time";
    EXPECT_EQ(after->attribution->at(1).name, QStringLiteral("Merged")) << "a speaker without speech holds for both";

    // The last argument is where the second part begins in the joined recording. It is added back
    // to that part's times, so Ana's 2–4 becomes 12–14 again.
    const auto joined = SessionSpeakerRecord::joined(before, after, whole.bundle, 10);
    ASSERT_TRUE(joined && joined->isAttributed());
    // Speech is gathered over all entries bound to Ana, so the check holds whether the join keeps
    // one entry per part or folds them into one.
    QList<SpeakerSegment> anaSpeech;
    for (const auto &speaker : *joined->attribution) {
        if (speaker.knownSpeakerId == ana)
            anaSpeech += speaker.segments;
    }
    EXPECT_EQ(anaSpeech, (QList<SpeakerSegment>{segment(1, 3), segment(12, 14)}));
    // The joined analysis is newer than its second part, so a revision remembered from before the
    // join no longer matches.
    EXPECT_GT(joined->revision.counter, after->revision.counter);

    SessionSpeakerRecord unreviewed;
    EXPECT_EQ(SessionSpeakerRecord::part(unreviewed, std::nullopt, 0, 10), std::nullopt) << "nothing left to keep";
    SessionSpeakerRecord skipped;
    skipped.skipped = true;
    // The result is dereferenced directly: joining a skipped part with an untouched one must still
    // give a record, just not a skipped one.
    EXPECT_FALSE(SessionSpeakerRecord::joined(skipped, unreviewed, std::nullopt, 10)->skipped)
        << "a join is skipped only when both parts were";
}

TEST(SpeakerAttributionPresentationTest, PresentingKeepsTheRequestAndCarriesTheReplacement)
{
    SpeakerAttributionPresentation presentation;
    presentation.sessionID = QStringLiteral("20260203-101500");
    presentation.routeRevision = 7;
    const SessionSpeakerBundle bundle{QStringLiteral("20260203-101500"), {}, {}};
    const SpeakerAnalysisRevision revision{3, QByteArrayLiteral("d"), true};

    // The call returns the changed state and takes the session and route revision from the
    // request, so the result still belongs to the route that asked for it.
    const SpeakerAttributionPresentation preview = presentation.presenting(bundle, revision);
    EXPECT_EQ(preview.sessionID, presentation.sessionID);
    EXPECT_EQ(preview.routeRevision, 7u);
    EXPECT_EQ(preview.bundle, bundle);
    EXPECT_TRUE(preview.isPresented);
    EXPECT_EQ(preview.replacementRevision, revision);
    // Leaving out the revision clears the one already held by preview; otherwise an ordinary
    // review would look like a replacement.
    EXPECT_EQ(preview.presenting(bundle).replacementRevision, std::nullopt) << "an ordinary review replaces nothing";
    // Dismissal names a session, here the one being presented, and returns the state with the
    // presentation ended.
    EXPECT_FALSE(preview.dismissing(*presentation.sessionID).isPresented);
}

// A recording's analysis as the recorder makes it: a voice on the microphone, two voices in the
// system audio (one recognised), and a second stretch of microphone speech the analysis took for
// another voice. The review agrees with the viewer: microphone speech is the user's, a
// recognised voice carries its stored name, the length is the session's.
TEST(SessionSpeakerAttributionTest, ARecordingsAnalysisAsTheViewerShowsIt)
{
    // A stored speaker whose colour is the palette's third, where a voice in third place was
    // given the same colour.
    QUuid ana;
    // The colour follows from the identifier, so names are tried until one lands on palette index
    // 2. The isNull test comes first so that the null identifier is never asked for its colour.
    for (int i = 0; ana.isNull() || SpeakerColor::token(SpeakerTimelineIdentity::storedSpeaker(ana)).paletteIndex() != 2; ++i)
        ana = QUuid::createUuidV5(QUuid(), QStringLiteral("ana-%1").arg(i));
    const auto data = [](const char *label, std::optional<AudioSource> source, QList<SpeakerSegment> segments) {
        SpeakerSessionData d;
        d.speakerId = QString::fromLatin1(label);
        d.source = source;
        d.segments = std::move(segments);
        d.embedding = {1, 0};
        return d;
    };
    SessionSpeakerBundle bundle;
    bundle.sessionId = QStringLiteral("20260203-101500");
    bundle.analyzedDuringRecording = true;
    // Only this voice has both a confident match and a bound identifier, so only this one arrives
    // with a name.
    SpeakerSessionData recognised = data("speaker-2", AudioSource::systemAudio, {segment(2, 9)});
    recognised.knownSpeakerId = ana;
    recognised.knownSpeakerMatch = KnownSpeakerMatch{ana, QStringLiteral("Ana Dupont"), 0.93f, true};
    SpeakerSessionData suggested = data("speaker-3", AudioSource::systemAudio, {segment(10, 14)});
    // It points at the same stored speaker as the recognised voice but is not bound to it, so the
    // two must not be merged or share a name.
    suggested.knownSpeakerMatch = KnownSpeakerMatch{ana, QStringLiteral("Ana Dupont"), 0.7f, false};
    // speaker-4 speaks at 15–18, between the two stretches of speaker-1. Merging by appending
    // would leave the segments out of order.
    bundle.speakerData = {data("speaker-1", AudioSource::microphone, {segment(0, 2), segment(20, 24)}), recognised, suggested,
                          data("speaker-4", AudioSource::microphone, {segment(15, 18)})};

    // One length beyond the speech, one of zero, and one shorter than the speech. Segments end at
    // 24, so the results are 33, 24 and 24: the recorded length can extend the session but never
    // cut off speech.
    for (const double recorded : {33.0, 0.0, 12.0}) {
        const SessionSpeakerAttribution attribution = SessionSpeakerAttribution::fromBundle(bundle, recorded);
        EXPECT_DOUBLE_EQ(attribution.duration, std::max(recorded, 24.0)) << "recorded " << recorded;
        ASSERT_EQ(attribution.speakers.size(), 3) << "both microphone voices are the user";

        const UnidentifiedSpeaker &me = attribution.speakers.at(0);
        EXPECT_TRUE(me.isLocalUser);
        EXPECT_EQ(me.displayName(), QStringLiteral("Me"));
        // The merged set names only the absorbed label, not the speaker's own.
        EXPECT_EQ(me.mergedSpeakerIds, QSet<QString>{QStringLiteral("speaker-4")});
        ASSERT_EQ(me.segments.size(), 3);
        EXPECT_DOUBLE_EQ(me.segments.at(1).start, 15) << "in time order";
        EXPECT_EQ(me.color, SpeakerColor::localUser());

        const UnidentifiedSpeaker &known = attribution.speakers.at(1);
        EXPECT_FALSE(known.isLocalUser);
        EXPECT_EQ(known.name, QStringLiteral("Ana Dupont")) << "a recognised voice comes named";
        EXPECT_TRUE(known.isConfidentlyRecognized());
        const UnidentifiedSpeaker &unknown = attribution.speakers.at(2);
        EXPECT_EQ(unknown.name, std::nullopt) << "a suggestion names nobody";
        // The user and Ana take the first two places, so this voice has index 2 and is shown as
        // number 3.
        EXPECT_EQ(unknown.displayName(), QStringLiteral("Speaker 3"));
        // By its place this voice would get palette index 2, which Ana already holds through her
        // stored identity, so it has to move to another colour.
        EXPECT_NE(unknown.color, known.color) << "two voices of one session never share a colour";
        EXPECT_EQ(known.color, SpeakerColor::token(SpeakerTimelineIdentity::storedSpeaker(ana)));

        int people = 0;
        for (const auto &speaker : attribution.speakers)
            people += speaker.representsPerson() ? 1 : 0;
        EXPECT_EQ(people, 3) << "the user and the two voices of the call";
    }
}

TEST(SessionSpeakerAttributionTest, UnknownVoicesTakeColoursNoSpeakerHas)
{
    SessionSpeakerBundle bundle;
    // Twelve voices are two more than the palette holds, so the colours must begin to repeat and
    // only the first ten can be required to differ.
    for (int i = 0; i < 12; ++i) {
        SpeakerSessionData d;
        d.speakerId = QStringLiteral("speaker-%1").arg(i + 1);
        d.segments = {segment(i, i + 1)};
        // Only the first voice is a stored speaker, and its identifier is searched for until its
        // colour is palette index 1. The others have no identity and take what is left.
        if (i == 0) {
            // Stored speakers whose colours are the palette's first two.
            for (int n = 0; !d.knownSpeakerId || SpeakerColor::token(SpeakerTimelineIdentity::storedSpeaker(*d.knownSpeakerId)).paletteIndex() != 1; ++n)
                d.knownSpeakerId = QUuid::createUuidV5(QUuid(), QStringLiteral("first-%1").arg(n));
        }
        bundle.speakerData.append(d);
    }
    const SessionSpeakerAttribution attribution = SessionSpeakerAttribution::fromBundle(bundle);
    QList<int> indexes;
    for (const auto &speaker : attribution.speakers) {
        // The kind is asserted before the index is read, since an index has meaning only for a
        // palette colour.
        ASSERT_EQ(speaker.color.kind(), SpeakerColor::Kind::palette);
        indexes.append(speaker.color.paletteIndex());
    }
    EXPECT_EQ(indexes.first(), 1);
    // The range covers as many voices as the palette has colours; the set's size reaches that
    // number only if none repeats.
    EXPECT_EQ(QSet<int>(indexes.cbegin(), indexes.cbegin() + SpeakerColor::kPaletteSize).size(), SpeakerColor::kPaletteSize)
        << "ten voices, ten colours";
    // Index 0 is still free and goes to the second voice; the third would come to 1, finds it
    // taken by the stored speaker, and gets 2.
    EXPECT_EQ(indexes.at(1), 0);
    EXPECT_EQ(indexes.at(2), 2) << "the stored speaker's colour is skipped";
}

} // namespace

namespace {

// The mark has to move, not add up: naming another speaker clears the previous one.
TEST(SessionSpeakerAttributionTest, MarkingTheMicrophoneUserLeavesOneSpeakerMarked)
{
    SessionSpeakerAttribution attribution;
    for (const char *id : {"S1", "S2", "S3"}) {
        UnidentifiedSpeaker speaker;
        speaker.id = QString::fromLatin1(id);
        attribution.speakers.append(speaker);
    }
    // It captures the attribution by reference and collects the marked identifiers anew on each
    // call, so it shows the state after the latest change and would reveal a second mark.
    const auto marked = [&] {
        QStringList ids;
        for (const auto &speaker : attribution.speakers) {
            if (speaker.isLocalUser)
                ids << speaker.id;
        }
        return ids;
    };
    attribution.markMicrophoneUser(QStringLiteral("S2"));
    EXPECT_EQ(marked(), QStringList{QStringLiteral("S2")});
    attribution.markMicrophoneUser(QStringLiteral("S3"));
    EXPECT_EQ(marked(), QStringList{QStringLiteral("S3")});
    // An identifier of nobody in the session marks nobody and keeps the user.
    attribution.markMicrophoneUser(QStringLiteral("S9"));
    EXPECT_EQ(marked(), QStringList{QStringLiteral("S3")});
}

} // namespace
