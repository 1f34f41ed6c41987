/*
 * Follows a speaker from the raw label on a transcript entry to the name, lane and colour shown
 * for it. SessionSpeech::person turns stream, label and binding into a SpeakerTimelineIdentity,
 * and project does this for a whole transcript, adding names from a SpeakerNameDirectory.
 * SpeakerTimelineModel groups segments and detected activity into lanes by identity and gives each
 * lane a colour token. The identity is the key that these steps share. The last tests cover the
 * list of identified people and the selection's change signal.
 */
#include "core/library/SessionSpeakerAttribution.h"
#include "core/timeline/SegmentSelection.h"
#include "core/timeline/SessionSpeakerRegistry.h"
#include "core/timeline/SessionSpeech.h"
#include "core/timeline/SpeakerResolver.h"
#include "core/timeline/SpeakerTimelineColorToken.h"
#include "core/timeline/SpeakerTimelineModel.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <cmath>

using namespace orvella::core;

namespace {

// The ids are fixed rather than random, so whatever is derived from them, such as a palette
// colour, is the same in each run.
const QUuid alice = QUuid::fromString(QStringLiteral("{6f1c1b6e-3a47-4b8e-9a0c-2a6f4f3b2e11}"));
const QUuid bob = QUuid::fromString(QStringLiteral("{0d3b9b43-7e2a-4f41-8a40-97d1c61a5c02}"));

// A finished entry with sensible times by default. Tests override only the stream, label or timing
// they are about.
TranscriptEntry entry(int id, std::optional<AudioSource> source, std::optional<QString> speaker, double start = 1,
                      double duration = 2)
{
    TranscriptEntry e;
    e.id = id;
    e.source = source;
    e.speaker = std::move(speaker);
    e.start = start;
    e.duration = duration;
    e.text = QStringLiteral("line %1").arg(id);
    e.phase = TranscriptEntryPhase::final;
    return e;
}

} // namespace

TEST(SessionSpeechTest, PersonOfSourceLabelAndBinding)
{
    const QString aliceText = alice.toString(QUuid::WithoutBraces);
    struct Case
    {
        AudioSource source;
        std::optional<QString> label;
        LocalUserBinding binding;
        bool microphonePerson;
        SpeakerTimelineIdentity expected;
    };
    const auto system = AudioSource::systemAudio;
    // The microphone stream wins over its label. On system audio, a stored id is recognised bare,
    // in upper case, in braces or after "uuid:", while "name:" marks a typed name and is stripped.
    // Labels that are blank, also after the prefix, mean unassigned. Binding turns only the bound
    // speaker into the local user, and the microphone-person flag does the same for a plain label.
    for (const Case &c : {
             Case{AudioSource::microphone, QStringLiteral("Bob"), {}, false, SpeakerTimelineIdentity::localUser()},
             Case{system, std::nullopt, {}, false, SpeakerTimelineIdentity::unassigned()},
             Case{system, QStringLiteral("   "), {}, false, SpeakerTimelineIdentity::unassigned()},
             Case{system, aliceText, {}, false, SpeakerTimelineIdentity::storedSpeaker(alice)},
             Case{system, aliceText.toUpper(), {}, false, SpeakerTimelineIdentity::storedSpeaker(alice)},
             Case{system, QStringLiteral("uuid:") + aliceText, {}, false, SpeakerTimelineIdentity::storedSpeaker(alice)},
             Case{system, alice.toString(), {}, false, SpeakerTimelineIdentity::storedSpeaker(alice)},
             Case{system, aliceText, LocalUserBinding::boundSpeaker(alice), false, SpeakerTimelineIdentity::localUser()},
             Case{system, aliceText, LocalUserBinding::boundSpeaker(bob), false, SpeakerTimelineIdentity::storedSpeaker(alice)},
             Case{system, QStringLiteral("name:Carol"), {}, false, SpeakerTimelineIdentity::sessionLabel(QStringLiteral("Carol"))},
             Case{system, QStringLiteral("name: "), {}, false, SpeakerTimelineIdentity::unassigned()},
             Case{system, QStringLiteral("speaker_2"), {}, false, SpeakerTimelineIdentity::sessionLabel(QStringLiteral("speaker_2"))},
             Case{system, QStringLiteral("speaker_2"), {}, true, SpeakerTimelineIdentity::localUser()},
         }) {
        EXPECT_EQ(SessionSpeech::person(c.source, c.label, c.binding, c.microphonePerson), c.expected)
            << c.label.value_or(QStringLiteral("<none>")).toStdString();
    }
}

TEST(SessionSpeechTest, ProjectionNamesAndTimesEachEntry)
{
    // Knows Alice and a name for the local user but not Bob, so that both a hit and a miss occur
    // below.
    SpeakerNameDirectory names{{{alice, QStringLiteral("Alice")}}, QStringLiteral("Me")};
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(1700000000000);
    // Neither the start nor the duration is usable, which leaves the time stamp, 12.5 seconds
    // after the session's start, as the only way to place this entry.
    TranscriptEntry noStart = entry(7, AudioSource::systemAudio, QStringLiteral("name:Carol"), std::nan(""), -1);
    noStart.timestamp = start.addMSecs(12500);
    const QList<TranscriptEntry> entries{
        entry(1, AudioSource::microphone, std::nullopt),
        entry(2, AudioSource::systemAudio, alice.toString(QUuid::WithoutBraces), 4, 1.5),
        entry(3, AudioSource::systemAudio, bob.toString(QUuid::WithoutBraces)),
        entry(4, AudioSource::systemAudio, std::nullopt),
        entry(5, std::nullopt, QStringLiteral("name:Carol")),
        entry(6, AudioSource::systemAudio, QStringLiteral("Dan"), -3),
        noStart,
    };
    // The last argument holds the ids of entries marked as the microphone person, here the entry
    // labelled "Dan".
    const auto projection = SessionSpeech::project(entries, start, LocalUserBinding::unbound(), names, {6});
    ASSERT_EQ(projection.utterances.size(), entries.size());
    // Utterances keep the order of the entries, so u[i] belongs to the entry with id i + 1.
    const auto &u = projection.utterances;
    EXPECT_EQ(u[0].speakerIdentity, SpeakerTimelineIdentity::localUser());
    EXPECT_EQ(u[0].speakerName, QStringLiteral("Me"));
    EXPECT_EQ(u[1].speakerName, QStringLiteral("Alice"));
    EXPECT_DOUBLE_EQ(u[1].relativeTime, 4);
    EXPECT_DOUBLE_EQ(u[1].duration, 1.5);
    EXPECT_EQ(u[1].source, AudioSource::systemAudio);
    EXPECT_EQ(u[2].speakerIdentity, SpeakerTimelineIdentity::storedSpeaker(bob));
    EXPECT_EQ(u[2].speakerName, std::nullopt) << "a stored speaker the directory does not know has no name here";
    EXPECT_EQ(u[3].speakerIdentity, SpeakerTimelineIdentity::unassigned());
    EXPECT_EQ(u[3].speakerName, std::nullopt);
    EXPECT_EQ(u[4].source, AudioSource::systemAudio) << "speech of no known stream is correctable";
    EXPECT_EQ(u[4].speakerName, QStringLiteral("Carol"));
    EXPECT_EQ(u[5].speakerIdentity, SpeakerTimelineIdentity::localUser()) << "marked as the microphone person";
    // The entry starts at -3, which is clamped to the start of the session.
    EXPECT_DOUBLE_EQ(u[5].relativeTime, 0);
    EXPECT_DOUBLE_EQ(u[6].relativeTime, 12.5) << "placed by its time stamp";
    // The duration of -1 is treated as 0 and not used to move the end before the start.
    EXPECT_DOUBLE_EQ(u[6].duration, 0);

    // With the local user bound to Alice, her speech is the local user's and carries her name.
    const auto bound = SessionSpeech::project(entries, start, LocalUserBinding::boundSpeaker(alice), names, {});
    EXPECT_EQ(bound.utterances[1].speakerIdentity, SpeakerTimelineIdentity::localUser());
    EXPECT_EQ(bound.utterances[1].speakerName, QStringLiteral("Alice"));
    // The microphone entry carries no label at all. It takes Alice's name only because the local
    // user is bound to her.
    EXPECT_EQ(bound.utterances[0].speakerName, QStringLiteral("Alice"));
}

TEST(SessionSpeechTest, NameDirectoryFallsBack)
{
    const SpeakerNameDirectory names{{{alice, QStringLiteral("Alice")}}, SpeakerResolver::microphoneDisplayName()};
    EXPECT_EQ(names.name(SpeakerTimelineIdentity::storedSpeaker(alice), {}), QStringLiteral("Alice"));
    // Here an unknown stored speaker gets a placeholder text, whereas the projection leaves the
    // name empty. Code that needs to tell "no name" from a real name has to use the projection.
    EXPECT_EQ(names.name(SpeakerTimelineIdentity::storedSpeaker(bob), {}), QStringLiteral("Unknown Speaker"));
    EXPECT_EQ(names.name(SpeakerTimelineIdentity::sessionLabel(QStringLiteral("Guest")), {}), QStringLiteral("Guest"));
    EXPECT_EQ(names.name(SpeakerTimelineIdentity::unassigned(), {}), QStringLiteral("Unassigned"));
    EXPECT_EQ(names.name(SpeakerTimelineIdentity::localUser(), {}), SpeakerResolver::microphoneDisplayName());
    // Bob is bound but not in the directory, so the name falls back to the one for the local user
    // and not to the unknown-speaker text.
    EXPECT_EQ(names.name(SpeakerTimelineIdentity::localUser(), LocalUserBinding::boundSpeaker(bob)),
              SpeakerResolver::microphoneDisplayName());
    EXPECT_EQ(names.name(SpeakerTimelineIdentity::localUser(), LocalUserBinding::boundSpeaker(alice)), QStringLiteral("Alice"));
}

// The analysis numbers the voices it finds ("speaker-2"); wherever a session label is shown
// (lane, transcript, inspector, row) that reads as the unnamed voice the review calls it.
TEST(SessionSpeechTest, AnalysisLabelsReadAsUnnamedVoices)
{
    struct Case
    {
        QString label;
        QString shown;
    };
    // Only "speaker-" followed by a positive whole number without a leading zero is rewritten.
    // Zero, "02", a missing number and trailing letters leave the label as it is, so a name that
    // merely resembles an analysis label is shown unchanged.
    const Case cases[] = {
        {QStringLiteral("speaker-2"), QStringLiteral("Speaker 2")},
        {QStringLiteral("speaker-12"), QStringLiteral("Speaker 12")},
        {QStringLiteral("speaker-0"), QStringLiteral("speaker-0")},
        {QStringLiteral("speaker-02"), QStringLiteral("speaker-02")},
        {QStringLiteral("speaker-"), QStringLiteral("speaker-")},
        {QStringLiteral("speaker-2b"), QStringLiteral("speaker-2b")},
        {QStringLiteral("Guest"), QStringLiteral("Guest")},
    };
    const SpeakerNameDirectory names{{}, SpeakerResolver::microphoneDisplayName()};
    for (const Case &c : cases) {
        EXPECT_EQ(SpeakerResolver::sessionLabelDisplayName(c.label), c.shown) << c.label.toStdString();
        EXPECT_EQ(names.name(SpeakerTimelineIdentity::sessionLabel(c.label), {}), c.shown) << c.label.toStdString();
    }
    UnidentifiedSpeaker unnamed;
    // The index counts from 0 and the label from 1, so index 1 has to match "speaker-2".
    unnamed.speakerIndex = 1;
    EXPECT_EQ(unnamed.displayName(), SpeakerResolver::sessionLabelDisplayName(QStringLiteral("speaker-2")))
        << "the review and the viewer call the same voice alike";

    // The transcript's label of an entry the analysis attributed.
    TranscriptEntry entry;
    entry.source = AudioSource::systemAudio;
    entry.speaker = QStringLiteral("speaker-2");
    entry.text = QStringLiteral("words");
    entry.start = 1;
    entry.duration = 2;
    // The session's start is a null date here. The entry has a usable start of its own, so no time
    // stamp is needed to place it.
    const auto projection = SessionSpeech::project({entry}, QDateTime(), {}, names, {});
    ASSERT_EQ(projection.utterances.size(), 1);
    EXPECT_EQ(projection.utterances[0].speakerName, QStringLiteral("Speaker 2"));
}

TEST(SpeakerTimelineModelTest, LanesInOrderOfFirstSpeechWithMergedIntervals)
{
    const auto a = SpeakerTimelineIdentity::storedSpeaker(alice);
    const auto label = SpeakerTimelineIdentity::sessionLabel(QStringLiteral("S2"));
    const auto me = SpeakerTimelineIdentity::localUser();
    const auto nobody = SpeakerTimelineIdentity::unassigned();
    const auto system = AudioSource::systemAudio;
    // The first list holds transcript segments and the second detected activity; both feed the
    // same lanes. First speech is at 3 for Alice, 4 for the local user and 6 for the label. The
    // unassigned segment starts at 0 and would lead if start time alone decided the order.
    const SpeakerTimelineModel model({{nobody, system, 0, 1}, {label, system, 6, 8}, {a, system, 3, 5}, {me, AudioSource::microphone, 4, 6},
                                      {a, system, 9, 10}},
                                     {{a, system, 4.5, 7}, {label, system, 20, 21}, {a, system, std::nan(""), 2}}, 0, std::nullopt, {});
    ASSERT_EQ(model.lanes().size(), 4);
    EXPECT_EQ(model.lanes()[0].identity, a);
    EXPECT_EQ(model.lanes()[1].identity, me);
    EXPECT_EQ(model.lanes()[2].identity, label);
    EXPECT_EQ(model.lanes()[3].identity, nobody) << "unassigned speech comes last";
    const auto &intervals = model.lanes()[0].intervals;
    ASSERT_EQ(intervals.size(), 2) << "segment 3-5 and detected 4.5-7 join; 9-10 stays apart; the NaN one is dropped";
    EXPECT_DOUBLE_EQ(intervals[0].start, 3);
    EXPECT_DOUBLE_EQ(intervals[0].end, 7);
    EXPECT_DOUBLE_EQ(intervals[1].start, 9);
    // One interval comes from a segment (6-8) and one from detected activity (20-21). They lie
    // apart, so they are not merged.
    EXPECT_EQ(model.lane(label)->intervals.size(), 2);
    // A speaker without speech has no lane, and the lookup answers with a null pointer that
    // callers must check.
    EXPECT_EQ(model.lane(SpeakerTimelineIdentity::storedSpeaker(bob)), nullptr);

    EXPECT_EQ(model.colors().value(a), SpeakerTimelineColorToken::token(a)) << "a stored speaker keeps its colour everywhere";
    // The local user and unassigned speech have fixed tokens of their own; only the other lanes
    // compete for palette colours.
    EXPECT_EQ(model.colors().value(me), SpeakerTimelineColorToken::localUser());
    EXPECT_EQ(model.colors().value(nobody), SpeakerTimelineColorToken::unassigned());
    EXPECT_NE(model.colors().value(label), model.colors().value(a));
    for (const auto &lane : model.lanes())
        EXPECT_EQ(lane.color, model.colors().value(lane.identity));
}

TEST(SpeakerTimelineModelTest, SessionLabelsTakeFreePaletteColours)
{
    QList<SpeakerTimelineSegment> segments{{SpeakerTimelineIdentity::storedSpeaker(alice), AudioSource::systemAudio, 0, 1}};
    // Nine labels plus the stored speaker make ten lanes. The stored speaker's colour follows from
    // its id, so the labels have to take palette entries that are still free.
    for (int i = 0; i < 9; ++i)
        segments.append({SpeakerTimelineIdentity::sessionLabel(QStringLiteral("speaker_%1").arg(i)), AudioSource::systemAudio,
                         double(i + 1), double(i + 2)});
    const SpeakerTimelineModel model(segments, {}, 0, std::nullopt, {});
    QSet<int> used;
    for (const auto &lane : model.lanes()) {
        // paletteIndex is read just below, so a token of another kind must stop the test first.
        ASSERT_EQ(lane.color.kind(), SpeakerTimelineColorToken::Kind::palette);
        used.insert(lane.color.paletteIndex());
    }
    EXPECT_EQ(used.size(), 10) << "ten lanes, ten different colours";
}

// Asking twice for the same speaker must give the same token, since a lane and a list entry may
// each ask separately.
TEST(SpeakerTimelineColorTokenTest, TokenOfAStoredSpeakerIsStable)
{
    const auto first = SpeakerTimelineColorToken::token(SpeakerTimelineIdentity::storedSpeaker(alice));
    EXPECT_EQ(first.kind(), SpeakerTimelineColorToken::Kind::palette);
    EXPECT_EQ(SpeakerTimelineColorToken::token(SpeakerTimelineIdentity::storedSpeaker(alice)), first);
    EXPECT_TRUE(first.color().isValid());
    EXPECT_NE(SpeakerTimelineColorToken::unallocated().color(), SpeakerTimelineColorToken::localUser().color());
    // A set swallows duplicates, so its size equals kPaletteSize only if no two palette entries
    // have the same colour.
    QSet<QRgb> colours;
    for (int i = 0; i < SpeakerTimelineColorToken::kPaletteSize; ++i)
        colours.insert(SpeakerTimelineColorToken::palette(i).color().rgba());
    EXPECT_EQ(colours.size(), SpeakerTimelineColorToken::kPaletteSize);
}

TEST(SessionSpeakerRegistryTest, IdentifiedPeopleLeaveOutNobodyAndTheUnknownLabel)
{
    SessionSpeakerRegistry registry;
    registry.sessionID = QStringLiteral("20260105-093000");
    // Five people go in and three come out in their original order. Unassigned speech and the
    // lower-case label "unknown" are left out, and the capitalised "Unknown" stays because the
    // comparison is case-sensitive.
    for (const auto &identity : {SpeakerTimelineIdentity::storedSpeaker(alice), SpeakerTimelineIdentity::unassigned(),
                                 SpeakerTimelineIdentity::sessionLabel(QStringLiteral("unknown")),
                                 SpeakerTimelineIdentity::sessionLabel(QStringLiteral("Unknown")), SpeakerTimelineIdentity::localUser()})
        registry.people.append({identity, QStringLiteral("x"), SpeakerTimelineColorToken::token(identity)});
    const auto identified = registry.identifiedPeople();
    ASSERT_EQ(identified.size(), 3);
    EXPECT_EQ(identified[0].id, SpeakerTimelineIdentity::storedSpeaker(alice));
    EXPECT_EQ(identified[1].id, SpeakerTimelineIdentity::sessionLabel(QStringLiteral("Unknown"))) << "only the exact label is dropped";
    EXPECT_EQ(identified[2].id, SpeakerTimelineIdentity::localUser());
}

TEST(SegmentSelectionTest, NotifiesOnlyWhenTheSelectionChanges)
{
    SegmentSelection selection;
    QSignalSpy changed(&selection, &SegmentSelection::selectionChanged);
    // The repeated 3 collapses, because the selection is a set. Order and duplicates therefore do
    // not make {1, 3} a different selection in the next call.
    selection.selectAll({3, 1, 3});
    EXPECT_EQ(selection.selectedIDs(), (QSet<int>{1, 3}));
    selection.selectAll({1, 3});
    selection.clearSelection();
    EXPECT_TRUE(selection.isEmpty());
    selection.clearSelection();
    // Two of the four calls change something: the first selectAll and the first clearSelection.
    // Selecting the same ids again and clearing an empty selection must stay silent.
    EXPECT_EQ(changed.count(), 2);
}
