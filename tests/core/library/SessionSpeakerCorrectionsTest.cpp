// The store's speaker corrections over a real encrypted library: what the next snapshot and
// transcript show, what is refused (with nothing written), and what survives a reopen.
#include "LibraryTestFixture.h"

#include "core/library/EnvelopeCrypto.h"
#include "core/library/LibraryErrors.h"
#include "core/library/SessionIndex.h"
#include "core/library/SessionSpeakerCorrections.h"
#include "core/timeline/SessionSpeakerPresentationSnapshot.h"
#include "core/timeline/SessionSpeech.h"
#include "core/timeline/SpeakerResolver.h"

#include <QFileInfo>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;
using orvella::test::LibraryFixture;

namespace {

// Gives each test three enrolled speakers and a recipe for a finished session with detected
// speakers. Tests that expect three speakers in the memory rely on exactly these enrolments.
class SessionSpeakerCorrectionsTest : public LibraryFixture
{
protected:
    void SetUp() override
    {
        // The base has to be set up first, because the enrolments below already use the speaker
        // memory.
        LibraryFixture::SetUp();
        alice = awaitTask(memory->enrollSpeaker(QStringLiteral("Alice"), {1.0f, 0.0f}, QStringLiteral("test-v1"), 20));
        bob = awaitTask(memory->enrollSpeaker(QStringLiteral("Bob"), {0.0f, 1.0f}, QStringLiteral("test-v1"), 20));
        me = awaitTask(memory->enrollSpeaker(QStringLiteral("Morgan"), {0.6f, 0.8f}, QStringLiteral("test-v1"), 20));
    }

    // Segments 1-4 on system audio ("S1" twice, unlabelled, Alice by UUID), 5 on the
    // microphone; the analysis matched "S1" to Bob.
    QString addSession()
    {
        const QDateTime start(QDate(2026, 2, 3), QTime(10, 0), Qt::LocalTime);
        const QString id = awaitTask(service->createSession(start));
        LibrarySession session;
        // The saved session must carry the id that createSession returned, since that ties the
        // transcript and the later speaker bundle to the same session.
        session.id = id;
        session.startedAt = start;
        session.duration = 30;
        const QString s1 = QStringLiteral("S1");
        // Saving also ends the recording state: a session that was created but not saved refuses
        // corrections with SessionBeingRecordedError. The five entries differ in where their
        // speaker comes from, so one session covers an analysis label, no label, a speaker's UUID
        // and the microphone.
        awaitTask(service->saveSession(session, {entry(1, QStringLiteral("one"), s1, AudioSource::systemAudio),
                                                 entry(2, QStringLiteral("two"), s1, AudioSource::systemAudio),
                                                 entry(3, QStringLiteral("three"), std::nullopt, AudioSource::systemAudio),
                                                 entry(4, QStringLiteral("four"), label(alice.id), AudioSource::systemAudio),
                                                 entry(5, QStringLiteral("five"))}));
        SpeakerSessionData matched;
        matched.speakerId = s1;
        // The transcript keeps the label S1; only this link leads from it to Bob. The snapshot
        // therefore shows Bob's UUID for segments 1 and 2, while the plain transcript still says
        // S1.
        matched.knownSpeakerId = bob.id;
        awaitTask(service->persistDetectedSpeakerBundle(
            {id, {matched}, {{1, 3, SpeakerActivityKind::speaker, s1, AudioSource::systemAudio}}}));
        return id;
    }

    // A known speaker appears in an entry's speaker text as the UUID without braces, so
    // expectations have to be built in the same form.
    static QString label(const QUuid &id) { return id.toString(QUuid::WithoutBraces); }

    // Looking up an id that is not in the result gives an empty optional, the same as an entry
    // without a speaker. A check for nullopt therefore does not prove that the segment exists.
    QHash<int, std::optional<QString>> speakersIn(const QList<TranscriptEntry> &entries) const
    {
        QHash<int, std::optional<QString>> speakers;
        for (const auto &e : entries)
            speakers.insert(e.id, e.speaker);
        return speakers;
    }
    // Fetches a new snapshot on each call, so a check after a correction does not look at an older
    // result.
    QHash<int, std::optional<QString>> snapshotSpeakers(const QString &id)
    {
        return speakersIn(awaitTask(service->fetchSpeakerPresentationSnapshot(id)).entries);
    }

    StoredSpeaker alice, bob, me;
};

TEST_F(SessionSpeakerCorrectionsTest, ReassignmentsShowInTheSnapshotAndTranscriptAndSurviveAReopen)
{
    const QString id = addSession();
    EXPECT_EQ(snapshotSpeakers(id).value(1), label(bob.id)) << "the analysis' match";

    // Covers both forms of the call, a batch and a single segment. Segment 4 has Alice's UUID in
    // the saved transcript, so the empty speaker must override that label and not merely remove an
    // earlier correction.
    awaitTask(service->reassignSegmentSpeakers(id, {1, 3}, alice.id));
    awaitTask(service->reassignSegmentSpeaker(id, 4, std::nullopt));

    // Shared by the checks before and after the reopen, so both demand the same result.
    const auto expected = [&](const QHash<int, std::optional<QString>> &speakers) {
        EXPECT_EQ(speakers.value(1), label(alice.id));
        EXPECT_EQ(speakers.value(2), label(bob.id)) << "untouched segments keep the analysis' speaker";
        EXPECT_EQ(speakers.value(3), label(alice.id));
        EXPECT_EQ(speakers.value(4), std::nullopt) << "unassigned";
    };
    expected(snapshotSpeakers(id));
    // Readers of the transcript (export, agents) see the corrections too; segment 2 still
    // carries the analysis' own label there.
    const auto transcript = speakersIn(awaitTask(service->loadTranscriptEntries(id)));
    EXPECT_EQ(transcript.value(1), label(alice.id));
    // Corrections are laid over the transcript, but the analysis' match is not resolved here: the
    // snapshot shows Bob for this segment.
    EXPECT_EQ(transcript.value(2), QStringLiteral("S1"));
    EXPECT_EQ(transcript.value(4), std::nullopt);

    // Sealed with the session's key: nothing of it in the clear.
    const QByteArray sealed = snapshotFiles().value(sessionFile(id, SessionService::correctionsFileName()));
    // A missing file would give an empty array, and the two checks below would then pass without
    // having looked at anything.
    ASSERT_FALSE(sealed.isEmpty());
    EXPECT_FALSE(sealed.contains(label(alice.id).toUtf8()));
    EXPECT_FALSE(sealed.contains("segmentSpeakers"));

    // Closing and opening the library makes the last check depend on what was written to disk.
    closeLibrary();
    openLibrary();
    expected(snapshotSpeakers(id));
}

// Before anybody is named, speech the analysis gave a voice reads as that voice everywhere the
// transcript shows it, never as nobody's: the transcript label and the timeline lane agree.
TEST_F(SessionSpeakerCorrectionsTest, SpeechOfAnUnnamedVoiceIsThatVoices)
{
    const QDateTime start(QDate(2026, 2, 3), QTime(11, 0), Qt::LocalTime);
    const QString id = awaitTask(service->createSession(start));
    LibrarySession session;
    session.id = id;
    session.startedAt = start;
    session.duration = 30;
    // Segment 3 is the microphone's, and segment 9 is there to lie outside the detected intervals,
    // which end at 4 seconds.
    awaitTask(service->saveSession(session, {entry(1, QStringLiteral("one"), std::nullopt, AudioSource::systemAudio),
                                             entry(2, QStringLiteral("two"), std::nullopt, AudioSource::systemAudio),
                                             entry(3, QStringLiteral("three")),
                                             entry(9, QStringLiteral("nine"), std::nullopt, AudioSource::systemAudio)}));
    SpeakerSessionData first;
    // Neither voice gets a knownSpeakerId, so the labels speaker-1 and speaker-2 are all there is
    // to identify them.
    first.speakerId = QStringLiteral("speaker-1");
    SpeakerSessionData second;
    second.speakerId = QStringLiteral("speaker-2");
    // The last interval puts speaker-2 on the microphone. Segment 3 must still have no speaker
    // afterwards, so a detected voice does not label microphone speech.
    awaitTask(service->persistDetectedSpeakerBundle({id,
                                                     {first, second},
                                                     {{0.5, 1.9, SpeakerActivityKind::speaker, first.speakerId, AudioSource::systemAudio},
                                                      {1.9, 2.9, SpeakerActivityKind::speaker, second.speakerId, AudioSource::systemAudio},
                                                      {2.9, 4, SpeakerActivityKind::speaker, second.speakerId, AudioSource::microphone}}}));

    const SessionSpeakerPresentationSnapshot snapshot = awaitTask(service->fetchSpeakerPresentationSnapshot(id));
    const auto speakers = speakersIn(snapshot.entries);
    EXPECT_EQ(speakers.value(1), first.speakerId);
    EXPECT_EQ(speakers.value(2), second.speakerId);
    EXPECT_EQ(speakers.value(3), std::nullopt) << "microphone speech stays its person's";
    EXPECT_EQ(speakers.value(9), std::nullopt) << "speech no voice covers stays nobody's";

    // No known names are passed in, so the shown names have to be derived from the session labels,
    // with speaker-1 becoming Speaker 1.
    const SpeakerNameDirectory names{{}, SpeakerResolver::microphoneDisplayName()};
    const auto shown = SessionSpeech::project(snapshot.entries, start, snapshot.localUserBinding, names, {});
    QStringList labels;
    // The dash keeps a place for speech without a name, so the comparison checks the order and
    // number of utterances as well as their names.
    for (const auto &utterance : shown.utterances)
        labels.append(utterance.speakerName.value_or(QStringLiteral("-")));
    EXPECT_EQ(labels, (QStringList{QStringLiteral("Speaker 1"), QStringLiteral("Speaker 2"), QStringLiteral("Me"), QStringLiteral("-")}));
    // The detected stretches make the same identities as the transcript: one lane per voice.
    for (const auto &activity : snapshot.speakerActivity) {
        // The microphone interval also names speaker-2 but is left out, because the expected
        // identity below applies to system audio only.
        if (activity.interval.source == AudioSource::systemAudio) {
            EXPECT_EQ(activity.speaker, SpeakerTimelineIdentity::sessionLabel(activity.interval.speakerId));
        }
    }
}

TEST_F(SessionSpeakerCorrectionsTest, RefusedCorrectionsChangeNothing)
{
    const QString id = addSession();
    // One correction is stored first, so the final comparison also notices a refused call that
    // drops or overwrites earlier corrections.
    awaitTask(service->reassignSegmentSpeakers(id, {1}, alice.id));
    const auto before = awaitTask(service->fetchSpeakerPresentationSnapshot(id));
    // Created but never saved, so this session still counts as being recorded.
    const QString recording = awaitTask(service->createSession(QDateTime(QDate(2026, 2, 4), QTime(9, 0), Qt::LocalTime)));
    const QUuid unknown = QUuid::createUuid();

    // Segment 2 exists and 99 does not. The batch has to be checked as a whole before anything is
    // written, or segment 2 would move to Alice although the call failed.
    EXPECT_THROW(awaitTask(service->reassignSegmentSpeakers(id, {2, 99}, alice.id)), SegmentNotFoundError);
    EXPECT_THROW(awaitTask(service->reassignSegmentSpeakers(id, {2, 3}, unknown)), SpeakerNotFoundError);
    EXPECT_THROW(awaitTask(service->bindLocalUser(id, unknown)), SpeakerNotFoundError);
    EXPECT_THROW(awaitTask(service->markMicrophonePersonSegments(id, {3, 42})), SegmentNotFoundError);
    // A merge checks both its target and its segments. Here the target is unknown; in the next
    // call the target is fine but the session has no segment 7.
    EXPECT_THROW(awaitTask(service->mergeSpeakersIntoLocalUser(id, {bob.id}, unknown, {3})), SpeakerNotFoundError);
    EXPECT_THROW(awaitTask(service->mergeSpeakersIntoLocalUser(id, {bob.id}, me.id, {7})), SegmentNotFoundError);
    EXPECT_THROW(awaitTask(service->reassignSegmentSpeakers(recording, {1}, alice.id)), SessionBeingRecordedError);
    EXPECT_THROW(awaitTask(service->bindLocalUser(recording, me.id)), SessionBeingRecordedError);
    // A well-formed id without a session is reported as not found, while text that is not a
    // session id at all is refused for its form.
    EXPECT_THROW(awaitTask(service->bindLocalUser(QStringLiteral("20250101-000000"), me.id)), SessionNotFoundError);
    EXPECT_THROW(awaitTask(service->bindLocalUser(QStringLiteral("../x"), me.id)), InvalidSessionIdentifierError);

    // Compares the whole snapshot, so a change to the binding, the marked segments or the activity
    // would show as well as one to the speakers.
    EXPECT_EQ(awaitTask(service->fetchSpeakerPresentationSnapshot(id)), before);
    // The refused calls must not leave even an empty corrections file with the session being
    // recorded.
    EXPECT_FALSE(QFileInfo::exists(sessionFile(recording, SessionService::correctionsFileName())));

    // The messages say what was wrong.
    try {
        awaitTask(service->reassignSegmentSpeakers(id, {99}, alice.id));
        // Without this line the test would pass silently if the call did not throw.
        ADD_FAILURE() << "an unknown segment was reassigned";
    } catch (const SegmentNotFoundError &error) {
        EXPECT_TRUE(error.localizedDescription().contains(QStringLiteral("segment 99"))) << error.localizedDescription().toStdString();
    }
    try {
        awaitTask(service->bindLocalUser(recording, me.id));
        ADD_FAILURE() << "a session being recorded was corrected";
    } catch (const SessionBeingRecordedError &error) {
        EXPECT_TRUE(error.localizedDescription().contains(QStringLiteral("still being recorded")));
    }
}

TEST_F(SessionSpeakerCorrectionsTest, LocalUserBindingMicrophonePersonAndSessionOnlyMerge)
{
    const QString id = addSession();
    // The second session names Bob directly by UUID. It serves as the control that shows whether
    // the merge below reaches beyond its own session.
    const QString other = [&] {
        const QDateTime start(QDate(2026, 2, 5), QTime(10, 0), Qt::LocalTime);
        const QString otherId = awaitTask(service->createSession(start));
        LibrarySession session;
        session.id = otherId;
        session.startedAt = start;
        session.duration = 5;
        awaitTask(service->saveSession(session, {entry(1, QStringLiteral("hi"), label(bob.id), AudioSource::systemAudio)}));
        return otherId;
    }();

    awaitTask(service->markMicrophonePersonSegments(id, {3}));
    auto snapshot = awaitTask(service->fetchSpeakerPresentationSnapshot(id));
    EXPECT_EQ(snapshot.microphonePersonSegments, QSet<int>{3});
    // Marking segments as the microphone person's does not bind the local user; the two are stored
    // as separate facts.
    EXPECT_FALSE(snapshot.localUserBinding.isBound());

    awaitTask(service->bindLocalUser(id, me.id));
    EXPECT_EQ(awaitTask(service->fetchSpeakerPresentationSnapshot(id)).localUserBinding, LocalUserBinding::boundSpeaker(me.id));

    // Bob (matched by the analysis, segments 1 and 2 and his activity) and the segment moved to
    // him by hand join the local user; so does the unassigned segment 3 named in the merge.
    awaitTask(service->reassignSegmentSpeakers(id, {4}, bob.id));
    // Bob reaches the segments by different routes: 1 and 2 through the analysis' match of S1, and
    // 4 through the correction just made, over Alice's label. The merge has to follow both.
    // Segment 3 belongs to nobody, so it moves only because it is listed.
    awaitTask(service->mergeSpeakersIntoLocalUser(id, {bob.id}, me.id, {3}));
    snapshot = awaitTask(service->fetchSpeakerPresentationSnapshot(id));
    const auto speakers = speakersIn(snapshot.entries);
    for (int segment : {1, 2, 3, 4})
        EXPECT_EQ(speakers.value(segment), label(me.id)) << segment;
    // The session has one detected interval, from 1 to 3 seconds, labelled S1. The size is
    // asserted because first() needs an element.
    ASSERT_EQ(snapshot.speakerActivity.size(), 1);
    EXPECT_TRUE(snapshot.speakerActivity.first().speaker.isLocalUser()) << "the merged speaker's activity is the local user's";
    EXPECT_EQ(snapshot.localUserBinding, LocalUserBinding::boundSpeaker(me.id));

    // A segment moved to the merged speaker afterwards stays with him.
    awaitTask(service->reassignSegmentSpeakers(id, {2}, bob.id));
    // The merge cannot be a plain replacement of Bob by the local user in whatever a segment
    // finally holds, or this later choice would be turned back into Morgan. The order of
    // corrections matters.
    EXPECT_EQ(snapshotSpeakers(id).value(2), label(bob.id));

    // Session-only: the other session and the speaker memory are untouched.
    EXPECT_EQ(snapshotSpeakers(other).value(1), label(bob.id));
    // Bob stays enrolled after being merged, since all three speakers are still listed.
    EXPECT_EQ(awaitTask(memory->listSpeakers()).size(), 3);
}

TEST_F(SessionSpeakerCorrectionsTest, StoredFormRoundTripsAndDamageIsReported)
{
    SessionSpeakerCorrections attribution;
    attribution.segmentSpeakers.insert(4, QUuid::createUuid());
    // An empty value means that the segment was unassigned on purpose, which differs from having
    // no entry, so it must survive as an entry. The negative key shows that segment numbers need
    // not be positive.
    attribution.segmentSpeakers.insert(-2, std::nullopt);
    attribution.localUser = QUuid::createUuid();
    attribution.microphonePersonSegments = {1, 7};
    // The key is the speaker who was merged and the value is the one who took over.
    attribution.mergedSpeakers.insert(QUuid::createUuid(), *attribution.localUser);
    EXPECT_EQ(SessionSpeakerCorrections::decode(attribution.encode()), attribution);
    // Having no corrections at all is a valid stored form and differs from the empty text refused
    // below.
    EXPECT_EQ(SessionSpeakerCorrections::decode(SessionSpeakerCorrections().encode()), SessionSpeakerCorrections());

    // Each text breaks one rule: it must be a JSON object, have a known version, use whole segment
    // numbers and hold real UUIDs. -3e9 is whole but lies below an int's lowest value,
    // -2147483648.
    for (const char *damaged : {"", "[]", "{\"version\":2}", "{\"version\":1,\"segmentSpeakers\":[[1.5,null]]}",
                                "{\"version\":1,\"localUser\":\"not a uuid\"}",
                                "{\"version\":1,\"mergedSpeakers\":[[\"x\",\"y\"]]}",
                                // Segment numbers beyond an int's range are damage, not a wrapped number.
                                "{\"version\":1,\"segmentSpeakers\":[[6.7e54,null]]}",
                                "{\"version\":1,\"microphonePersonSegments\":[-3e9]}"})
        EXPECT_THROW(SessionSpeakerCorrections::decode(QByteArray(damaged)), EncryptedContentCorruptedError) << damaged;

    const QString id = addSession();
    awaitTask(service->bindLocalUser(id, me.id));
    // The seal is right, with the session's key and the expected purpose, so the file opens and
    // the failure comes from its content, which lacks a version. The service reports this as
    // SessionContentCorruptedError, whereas decode alone throws EncryptedContentCorruptedError.
    EnvelopeCrypto::writeSealedFile(sessionFile(id, SessionService::correctionsFileName()), "{}", sessionKey(id),
                                    EnvelopeCrypto::associatedData(QStringLiteral("attribution"), id));
    EXPECT_THROW(awaitTask(service->fetchSpeakerPresentationSnapshot(id)), SessionContentCorruptedError);
    // A corrections file sealed for another purpose does not open.
    EnvelopeCrypto::writeSealedFile(sessionFile(id, SessionService::correctionsFileName()),
                                    SessionSpeakerCorrections().encode(), sessionKey(id),
                                    EnvelopeCrypto::associatedData(QStringLiteral("timeline"), id));
    // The content and the key are valid this time and only the associated data differs, so the
    // refusal comes from opening the seal and not from decoding.
    EXPECT_THROW(awaitTask(service->fetchSpeakerPresentationSnapshot(id)), SessionContentCorruptedError);
}

TEST_F(SessionSpeakerCorrectionsTest, RemovingAJustEnrolledSpeaker)
{
    const StoredSpeaker extra = awaitTask(memory->enrollSpeaker(QStringLiteral("Temp"), {1.0f}, QStringLiteral("test-v1"), 2));
    // Read after the enrolment, so that the increase checked below can come only from the removal.
    const quint64 revision = memory->changeRevision();
    awaitTask(memory->removeSpeaker(extra.id));
    EXPECT_GT(memory->changeRevision(), revision);
    EXPECT_EQ(awaitTask(memory->listSpeakers()).size(), 3);
    // Removing a speaker twice is an error and not a silent success, so callers have to expect it
    // when the speaker is already gone.
    EXPECT_THROW(awaitTask(memory->removeSpeaker(extra.id)), SpeakerNotFoundError);
}

} // namespace
