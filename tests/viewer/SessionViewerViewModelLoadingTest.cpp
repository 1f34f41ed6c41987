/*
 * Checks what the viewer model publishes while it opens a session, and how it follows stored
 * changes afterwards. The usual path is to store a session through the fixture's service, build a
 * model, await loadSessionById and read its segments, speaker lanes, registry, progress and
 * messages; audio is a separate request made after the load. A gated service holds reads open for
 * the tests of clean-up and destruction, while flipped bytes and hand-written edits stand for
 * damaged storage. An open model learns of changes through a notification with the session's
 * identifier. That path returns no task, so the tests spin until the expected state appears.
 */
#include "ViewerFixture.h"
#include "support/GatedSessionService.h"

#include "core/library/LibraryErrors.h"
#include "core/timeline/SpeakerResolver.h"

#include <QPointer>
#include <QSignalSpy>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;

namespace {

class SessionViewerLoadingTest : public orvella::test::ViewerFixture
{
protected:
    // A session with a live entry replaced by its final one, two speakers of the analysis (one
    // matched to a stored speaker) and the microphone.
    QString addConversation()
    {
        // Enrolled first, because the speaker bundle below needs the new speaker's id.
        alice = awaitTask(memory->enrollSpeaker(QStringLiteral("Alice"), {0.5f}, QStringLiteral("spectral-v1"), 30));
        // The live entry and its final version share identifier 1, so the four entries passed in
        // must load as three segments.
        TranscriptEntry live = spoken(1, 1, 2, QStringLiteral("helo everyone"), QStringLiteral("S1"));
        live.phase = TranscriptEntryPhase::live;
        const QString id = addSession({live, spoken(1, 1, 2, QStringLiteral("hello everyone"), QStringLiteral("S1")),
                                       spoken(2, 4, 2, QStringLiteral("thanks for coming"), QStringLiteral("S2")),
                                       spoken(3, 7, 1, QStringLiteral("sure"), std::nullopt, AudioSource::microphone)});
        // S1 is matched to Alice and S2 to nobody, which gives the tests one stored speaker and
        // one bare label. The detected activity is wider than the transcript: S1 is active from
        // 0.5 s but transcribed from 1 s, so a lane starting at 0.5 must have used the activity.
        // The microphone entry has no label and no activity here.
        awaitTask(service->persistDetectedSpeakerBundle(
            {id,
             {{QStringLiteral("S1"), {}, 2, alice.id, 0.92}, {QStringLiteral("S2"), {}, 2, std::nullopt, std::nullopt}},
             {{0.5, 3.5, SpeakerActivityKind::speaker, QStringLiteral("S1"), AudioSource::systemAudio},
              {3.8, 6.5, SpeakerActivityKind::speaker, QStringLiteral("S2"), AudioSource::systemAudio}}}));
        return id;
    }

    // Filled in by addConversation(); before that call it is an empty default.
    StoredSpeaker alice;
};

} // namespace

TEST_F(SessionViewerLoadingTest, ConstructionLoadsNothingAndObservesStoredChanges)
{
    const auto model = makeModel(storedAudio());
    EXPECT_FALSE(model->session());
    EXPECT_FALSE(model->isLoading());
    EXPECT_EQ(model->audioState(), SessionViewerViewModel::AudioState::notRequested());
    EXPECT_TRUE(model->isObservingSessionDataChanges());
    // Counts the requests for a speaker snapshot. Later tests compare it with an earlier value to
    // tell whether a notification was acted on.
    EXPECT_EQ(model->speakerSnapshotRequestRevision(), 0u);
    EXPECT_TRUE(model->speakerTimelineBase().lanes().isEmpty());
    EXPECT_TRUE(model->autoScrollEnabled());
    EXPECT_EQ(model->timelineEnvelope().duration(), 0);
    EXPECT_FALSE(model->speakerRegistry());
    // Ends the observation while the model still exists, so a closed viewer does not have to be
    // destroyed to stop listening.
    model->cleanup();
    EXPECT_FALSE(model->isObservingSessionDataChanges());
}

TEST_F(SessionViewerLoadingTest, WithoutAStoreOfItsOwnTheModelMakesOneFromTheKeysAndTheIndex)
{
    const QString id = addConversation();
    // As the library window builds it from the application state: the security manager as
    // both key providers, the session index, the speaker memory, no extractor yet.
    SessionViewerViewModel model(nullptr, keys, keys, stores.sessionIndex, storedAudio(), memory, nullptr);
    // The constructor was given no service, so this one is the model's own. The cast below brings
    // both pointers to the same interface type, which lets them be compared as objects.
    ASSERT_NE(model.sessionService(), nullptr);
    EXPECT_NE(model.sessionService(), std::static_pointer_cast<SessionServiceProtocol>(service));
    // The session was written by the fixture's service and is read by the model's own one, so both
    // must agree on the keys and the index.
    awaitTask(model.loadSessionById(id));
    EXPECT_FALSE(model.errorMessage());
    EXPECT_EQ(model.segments().size(), 3);
    awaitTask(model.requestAudio());
    EXPECT_EQ(model.audioState(), SessionViewerViewModel::AudioState::unavailable()) << "this session keeps no audio";
}

TEST_F(SessionViewerLoadingTest, LoadPublishesTranscriptSpeakersAndRegistry)
{
    const QString id = addConversation();
    const auto model = makeModel(storedAudio());
    // The spy and the progress handler are connected before the load, as they would miss changes
    // made earlier.
    QSignalSpy loading(model.get(), &SessionViewerViewModel::isLoadingChanged);
    QList<double> progress;
    // The value is read inside the handler because the next step overwrites it; after the load
    // only 1.0 would be left.
    QObject::connect(model.get(), &SessionViewerViewModel::loadProgressChanged, [&] { progress.append(model->loadProgress()); });

    awaitTask(model->loadSessionById(id));

    ASSERT_TRUE(model->session());
    EXPECT_EQ(model->session()->id, id);
    EXPECT_FALSE(model->isLoading());
    EXPECT_EQ(loading.count(), 2) << "true while loading, then false";
    EXPECT_EQ(progress, (QList<double>{0.25, 0.4, 1.0}));
    EXPECT_FALSE(model->errorMessage());
    EXPECT_DOUBLE_EQ(model->sourceDuration(), 60);
    EXPECT_EQ(model->knownSpeakers().size(), 1);

    // One segment per entry identifier: the final entry replaced the live one.
    ASSERT_EQ(model->segments().size(), 3);
    EXPECT_EQ(model->loadedEntries().size(), 3);
    const ViewerSegment &first = model->segments()[0];
    EXPECT_EQ(first.text, QStringLiteral("hello everyone"));
    // The three kinds of identity appear side by side: a label matched to a stored speaker takes
    // that speaker's identity, an unmatched label stays a session label, and microphone speech
    // belongs to the local user.
    EXPECT_EQ(first.speakerIdentity, SpeakerTimelineIdentity::storedSpeaker(alice.id));
    EXPECT_EQ(first.speakerName, QStringLiteral("Alice"));
    EXPECT_TRUE(first.isSystemAudio);
    // The entry starts 1 s into the session, so its clock time is the session's start plus 1000
    // ms.
    EXPECT_EQ(first.timestamp, model->session()->startedAt.addMSecs(1000));
    EXPECT_EQ(model->segments()[1].speakerIdentity, SpeakerTimelineIdentity::sessionLabel(QStringLiteral("S2")));
    EXPECT_EQ(model->segments()[2].speakerIdentity, SpeakerTimelineIdentity::localUser());
    EXPECT_FALSE(model->segments()[2].isSystemAudio);

    // The speaker timeline and the registry: one lane and one person per speaker.
    const auto timeline = model->speakerTimeline();
    ASSERT_EQ(timeline.lanes().size(), 3);
    EXPECT_EQ(timeline.lanes()[0].identity, SpeakerTimelineIdentity::storedSpeaker(alice.id));
    EXPECT_DOUBLE_EQ(timeline.lanes()[0].intervals.first().start, 0.5) << "detected activity widens the lane";
    const auto registry = model->speakerRegistry();
    ASSERT_TRUE(registry);
    EXPECT_EQ(registry->sessionID, id);
    ASSERT_EQ(registry->people.size(), 3);
    EXPECT_EQ(registry->people[0].name, QStringLiteral("Alice"));
    EXPECT_EQ(registry->people[1].name, QStringLiteral("S2"));
    EXPECT_EQ(registry->people[2].name, SpeakerResolver::microphoneDisplayName());
    // S2 has nothing but its label for a name and still counts as identified.
    EXPECT_EQ(registry->identifiedPeople().size(), 3);
    EXPECT_EQ(model->timelineSpeakerName(SpeakerTimelineIdentity::sessionLabel(QStringLiteral("S2"))), QStringLiteral("S2"));
    EXPECT_EQ(model->sessionColor(alice.id), SpeakerTimelineColorToken::token(SpeakerTimelineIdentity::storedSpeaker(alice.id)))
        << "the speaker pages show a stored speaker in the same colour";
    // A random id has no lane in this session, so it gets the shared unallocated colour and not
    // one of its own.
    EXPECT_EQ(model->timelineColor(SpeakerTimelineIdentity::storedSpeaker(QUuid::createUuid())),
              SpeakerTimelineColorToken::unallocated());

    // Of a selection, only system-audio speech can be corrected.
    model->selectTranscriptSegments({1, 2, 3, 77});
    // Segment 3 comes from the microphone and 77 does not exist, so both drop out and 1 and 2
    // remain.
    EXPECT_EQ(model->selectedSystemAudioSegmentIds(), (QSet<int>{1, 2}));
    // Only stored speakers have a UUID, so S2 and the microphone add nothing to this set.
    EXPECT_EQ(model->sessionSpeakerIds(), (QSet<QUuid>{alice.id}));

    // Picking a speaker changes the drawn timeline, not its base.
    model->selectTimelineSpeaker(SpeakerTimelineIdentity::sessionLabel(QStringLiteral("S2")));
    EXPECT_EQ(model->speakerTimeline().selectedSpeaker(), SpeakerTimelineIdentity::sessionLabel(QStringLiteral("S2")));
    EXPECT_FALSE(model->speakerTimelineBase().selectedSpeaker());
    EXPECT_TRUE(model->isTimelineSpeakerSelected(model->segments()[1]));
    EXPECT_FALSE(model->isTimelineSpeakerSelected(model->segments()[0]));
    model->clearTimelineSpeakerSelection();
    EXPECT_FALSE(model->isTimelineSpeakerSelected(model->segments()[1]));
}

TEST_F(SessionViewerLoadingTest, MissingAndRefusedSessionsEndWithTheirMessage)
{
    const auto model = makeModel(storedAudio());
    // This identifier is accepted but names no stored session, which has a message of its own. The
    // path-like one further down is refused with an error, and its text follows the general
    // prefix.
    awaitTask(model->loadSessionById(QStringLiteral("20260101-000000")));
    EXPECT_EQ(model->errorMessage(), QStringLiteral("Session not found."));
    EXPECT_FALSE(model->isLoading());
    EXPECT_FALSE(model->session());
    // With no record found, progress goes back to 0 instead of stopping at the step it had
    // reached.
    EXPECT_EQ(model->loadProgress(), 0);

    awaitTask(model->loadSessionById(QStringLiteral("../../etc")));
    // Has to be fatal, because the next line dereferences the optional.
    ASSERT_TRUE(model->errorMessage());
    EXPECT_TRUE(model->errorMessage()->startsWith(QStringLiteral("Failed to load session: "))) << model->errorMessage()->toStdString();
    EXPECT_FALSE(model->isLoading());
}

TEST_F(SessionViewerLoadingTest, OnlyTheLatestOfTwoLoadsPublishes)
{
    const QString first = addSession({spoken(1, 0, 1, QStringLiteral("first session"))});
    const QString second = addSession({spoken(1, 0, 1, QStringLiteral("second session"))}, 30, std::nullopt, 10 * 60);
    const auto model = makeModel(storedAudio());

    // Both loads are started before either is awaited, so the second supersedes the first while
    // that one is unfinished.
    auto older = model->loadSessionById(first);
    auto newer = model->loadSessionById(second);
    awaitTask(std::move(newer));
    // The older task is awaited as well, so that anything it published late would show in the
    // checks below.
    awaitTask(std::move(older));
    ASSERT_TRUE(model->session());
    EXPECT_EQ(model->session()->id, second);
    ASSERT_EQ(model->segments().size(), 1);
    EXPECT_EQ(model->segments()[0].text, QStringLiteral("second session"));
    EXPECT_FALSE(model->isLoading());
    EXPECT_EQ(model->loadProgress(), 1);

    // A failure of the superseded load is never shown.
    auto failing = model->loadSessionById(QStringLiteral("not-an-identifier"));
    // Started after the failing load and therefore the one that counts. The bad identifier would
    // raise a message if it were loaded alone.
    auto good = model->loadSessionById(first);
    awaitTask(std::move(good));
    awaitTask(std::move(failing));
    EXPECT_FALSE(model->errorMessage());
    EXPECT_EQ(model->session()->id, first);
}

TEST_F(SessionViewerLoadingTest, CleanupOrDestructionWhileLoadingPublishesNothing)
{
    const QString id = addConversation();
    // Built over the fixture's index and keys, so it finds the session that was stored through the
    // other service.
    auto gated = std::make_shared<orvella::test::GatedSessionService>(stores.sessionIndex, keys);
    // The key providers and the index can be null here because the model is handed a finished
    // service and needs to make none.
    auto modelOver = [&] {
        return std::make_unique<SessionViewerViewModel>(gated, nullptr, nullptr, nullptr, storedAudio(), memory, nullptr);
    };

    // Clean-up while the store looks the session up, then while it reads the transcript.
    for (int heldAt : {1, 2}) {
        const auto model = modelOver();
        // Exactly one of the two reads is held in each pass: the lookup of the record in the
        // first, the transcript snapshot in the second.
        gated->holdLookups = heldAt == 1;
        gated->holdSnapshots = heldAt == 2;
        auto loading = model->loadSessionById(id);
        // Clean-up has to meet a read that is really under way, so the test waits until the store
        // reports one held.
        ASSERT_TRUE(spinUntil([&] { return gated->heldReads == 1; }));
        EXPECT_TRUE(model->isLoading());
        model->cleanup();
        // Released after the clean-up and before the await: a read still held would keep the task
        // from ever finishing.
        gated->holdLookups = gated->holdSnapshots = false;
        awaitTask(std::move(loading));
        // In the second pass the lookup had already finished when the load was stopped, so the
        // record is there. In the first pass it was still held, so there is none.
        EXPECT_EQ(model->session().has_value(), heldAt == 2) << "clean-up leaves the record it found";
        EXPECT_TRUE(model->segments().isEmpty()) << heldAt;
        EXPECT_FALSE(model->isLoading()) << heldAt;
        EXPECT_EQ(model->loadProgress(), 0) << heldAt;
        EXPECT_FALSE(model->errorMessage()) << heldAt;
    }

    // The model goes away while the store is still reading; the load ends without touching it.
    auto doomed = modelOver();
    // A QPointer becomes null when its object is destroyed. It shows at the end that the suspended
    // load did not keep the model alive.
    QPointer<SessionViewerViewModel> watched(doomed.get());
    gated->holdSnapshots = true;
    auto orphaned = doomed->loadSessionById(id);
    ASSERT_TRUE(spinUntil([&] { return gated->heldReads == 1; }));
    // Destroys the model while its load is suspended in the store. The task is held by the test,
    // outlives the model and must still run to its end.
    doomed.reset();
    gated->holdSnapshots = false;
    awaitTask(std::move(orphaned));
    EXPECT_FALSE(watched);
}

TEST_F(SessionViewerLoadingTest, AFailedSnapshotReadKeepsTheRecordWithAnError)
{
    const QString id = addConversation();
    // Damages the transcript file only. The record is found by a separate, earlier read, so the
    // load gets halfway before it fails.
    flipByte(sessionFile(id, SessionService::transcriptFileName()), 60);
    const auto model = makeModel(storedAudio());
    awaitTask(model->loadSessionById(id));
    ASSERT_TRUE(model->session());
    ASSERT_TRUE(model->errorMessage());
    EXPECT_TRUE(model->errorMessage()->startsWith(QStringLiteral("Failed to load session: ")));
    EXPECT_TRUE(model->segments().isEmpty());
    EXPECT_FALSE(model->isLoading());
    // Progress stays at the step reached before the transcript was read, unlike the missing
    // session, which ends at 0.
    EXPECT_EQ(model->loadProgress(), 0.4);
    EXPECT_FALSE(model->speakerRegistry()) << "no registry while the load error is shown";
}

TEST_F(SessionViewerLoadingTest, LabelsReloadOnlyForTheOpenSession)
{
    const QString id = addConversation();
    // A second stored session, so that one of the posts below can carry a real identifier that is
    // not the open one.
    const QString other = addSession({spoken(1, 0, 1)}, 10, std::nullopt, 11 * 60);
    const auto model = makeModel(storedAudio());
    awaitTask(model->loadSessionById(id));
    // The starting point for the counts below, which look at differences and not at absolute
    // values.
    const quint64 revision = model->speakerSnapshotRequestRevision();

    // The analysis now matches S2 to a new stored speaker.
    const StoredSpeaker bob = awaitTask(memory->enrollSpeaker(QStringLiteral("Bob"), {0.1f}, QStringLiteral("spectral-v1"), 30));
    auto bundle = *awaitTask(service->loadSpeakerBundle(id));
    // Index 1 is S2, the second speaker stored by addConversation().
    bundle.speakerData[1].knownSpeakerId = bob.id;
    awaitTask(service->persistDetectedSpeakerBundle(bundle));

    for (const QVariant &object : {QVariant(), QVariant(other), QVariant(QStringLiteral("garbage"))}) {
        NotificationCenter::defaultCenter().post(NotificationNames::sessionDataDidChange(), object);
        // There is no state to wait for when nothing should happen, so the queued events are run
        // before the counter is checked.
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(model->speakerSnapshotRequestRevision(), revision) << "posts without the open session's identifier change nothing";
    // The store already holds the match to Bob, so a name that is still S2 shows that nothing was
    // read again.
    EXPECT_EQ(model->segments()[1].speakerName, QStringLiteral("S2"));

    NotificationCenter::defaultCenter().post(NotificationNames::sessionDataDidChange(), id);
    ASSERT_TRUE(spinUntil([&] { return model->segments()[1].speakerName == QStringLiteral("Bob"); }));
    EXPECT_EQ(model->speakerSnapshotRequestRevision(), revision + 1);
    // The list of known speakers is refreshed by the same reload: Bob was enrolled after the model
    // had loaded Alice alone.
    EXPECT_EQ(model->knownSpeakers().size(), 2);
    EXPECT_EQ(model->speakerRegistry()->people[1].name, QStringLiteral("Bob"));

    // A reload that fails is an alert over the session shown: the transcript and the registry
    // stay, and the load error view is not raised.
    flipByte(sessionFile(id, SessionService::speakersFileName()), 50);
    // The same post as before, but the speakers file is now damaged, so this reload fails.
    NotificationCenter::defaultCenter().post(NotificationNames::sessionDataDidChange(), id);
    ASSERT_TRUE(spinUntil([&] { return model->actionErrorMessage().has_value(); }));
    EXPECT_TRUE(model->actionErrorMessage()->startsWith(QStringLiteral("Failed to load session: ")));
    EXPECT_FALSE(model->errorMessage());
    EXPECT_EQ(model->segments().size(), 3);
    EXPECT_TRUE(model->speakerRegistry());

    // After clean-up nothing is observed any more.
    model->cleanup();
    NotificationCenter::defaultCenter().post(NotificationNames::sessionDataDidChange(), id);
    QCoreApplication::processEvents();
    // Two more than at the start: one for the reload that named Bob and one for the reload that
    // failed. The post after clean-up adds none.
    EXPECT_EQ(model->speakerSnapshotRequestRevision(), revision + 2);
}

// The window hands the model its own notification centre: the model hears changes there and
// announces its stored edits there, where the window's session list listens.
TEST_F(SessionViewerLoadingTest, TheWindowsCentreCarriesWhatTheModelHearsAndAnnounces)
{
    const QString id = addConversation();
    const auto model = makeModel(storedAudio());
    awaitTask(model->loadSessionById(id));
    NotificationCenter window;
    model->setNotificationCenter(&window);
    // Changing the centre moves the observation over and does not end it.
    EXPECT_TRUE(model->isObservingSessionDataChanges());

    int windowAnnouncements = 0;
    int defaultAnnouncements = 0;
    QObject context;
    // Counts posts without an object. The test's own posts carry the session's identifier and are
    // left out, so what remains are the model's announcements. The returned handler keeps a
    // reference to the counter, which must therefore live as long as the observer.
    auto count = [](int &counter) {
        return [&counter](const Notification &notification) {
            if (!notification.object.isValid())
                ++counter;
        };
    };
    window.addObserver(NotificationNames::sessionDataDidChange(), &context, count(windowAnnouncements));
    const auto defaultToken =
        NotificationCenter::defaultCenter().addObserver(NotificationNames::sessionDataDidChange(), &context, count(defaultAnnouncements));

    const quint64 revision = model->speakerSnapshotRequestRevision();
    // Carries the open session's identifier, so the model would react if it still listened to this
    // centre.
    NotificationCenter::defaultCenter().post(NotificationNames::sessionDataDidChange(), id);
    QCoreApplication::processEvents();
    EXPECT_EQ(model->speakerSnapshotRequestRevision(), revision) << "the process's centre is no longer heard";
    window.post(NotificationNames::sessionDataDidChange(), id);
    ASSERT_TRUE(spinUntil([&] { return model->speakerSnapshotRequestRevision() == revision + 1; }));

    // A stored edit is announced on the window's centre only.
    awaitTask(model->requestAudio());
    // 1-2 s becomes the removed range, and the check below finds exactly {1, 2} in the store.
    model->selectTimeRange({1, 2});
    awaitTask(model->removeSelection());
    // The text after the macro is evaluated only when the assertion fails, so the optional is
    // dereferenced only when it holds a message.
    ASSERT_FALSE(model->timelineMutationError()) << model->timelineMutationError()->toStdString();
    EXPECT_EQ(awaitTask(service->fetchSpeakerPresentationSnapshot(id)).exclusionRanges, (SessionExclusionRanges{{1, 2}}));
    EXPECT_EQ(windowAnnouncements, 1);
    EXPECT_EQ(defaultAnnouncements, 0);

    // A model that was cleaned up stays deaf when given another centre.
    model->cleanup();
    model->setNotificationCenter(&NotificationCenter::defaultCenter());
    EXPECT_FALSE(model->isObservingSessionDataChanges());
    // The default centre outlives this test, and its observer counts into a local variable, so it
    // is taken off before the function returns.
    NotificationCenter::defaultCenter().removeObserver(defaultToken);
}

TEST_F(SessionViewerLoadingTest, DamagedStoredRangesAndDurationsLoadWithoutHarm)
{
    // The session claims 60 s but its audio lasts 40 s, so the checks can tell which of the two a
    // duration came from.
    const QString id = addSession({spoken(1, 2, 2), spoken(2, 12, 2), spoken(3, 30, 2)}, 60, tone(40));
    // Of the seven ranges two survive. Those with a null or text bound, a negative start or an end
    // before the start are dropped. [15,25] overlaps [10,20] and is dropped too, not merged, since
    // the result ends at 20. The huge range is kept because its bounds are finite and in order.
    writeTimelineEdits(id, R"({"version":1,"exclusionRanges":[[null,3],[-4,2],[9,3],[10,20],[15,25],[1e300,2e300],["NaN",1]]})");
    const auto model = makeModel(storedAudio());
    awaitTask(model->loadSessionById(id));
    EXPECT_FALSE(model->errorMessage());
    EXPECT_EQ(model->sourceExclusionRanges(), (SessionExclusionRanges{{10, 20}, {1e300, 2e300}}));
    EXPECT_DOUBLE_EQ(model->sourceDuration(), 2e300) << "raised to the last range's end";
    EXPECT_TRUE(std::isfinite(model->activeDuration()));
    ASSERT_EQ(model->segments().size(), 2) << "the entry inside 10-20 s is hidden";
    // The entry at 30 s comes after the 10 s removed, so it is shown at 30 - 10 = 20 s.
    EXPECT_DOUBLE_EQ(model->segments()[1].relativeTime, 20);

    awaitTask(model->requestAudio());
    EXPECT_EQ(model->audioState(), SessionViewerViewModel::AudioState::ready());
    EXPECT_EQ(model->pcmSamples().size(), 30 * kRate) << "40 s less the 10 s excluded; the far range keeps nothing";
    // Once the audio is read, its real length replaces both the stored 60 s and the 2e300 s taken
    // from the last range.
    EXPECT_DOUBLE_EQ(model->sourceDuration(), 40);
    // Extreme values go through selection, seeking and the engine's tick in turn. The position
    // must end at 30 s, the length of the active audio, and not at the time asked for.
    model->selectTimeRange({-1e300, 1e300});
    model->seekPlayback(1e300);
    model->playbackEngine()->timeTickHandler(std::numeric_limits<double>::infinity());
    EXPECT_DOUBLE_EQ(model->playbackEngine()->currentTime(), 30);

    // A stored duration that is not finite counts as 0.
    LibrarySession damaged = *model->session();
    damaged.duration = std::numeric_limits<double>::infinity();
    awaitTask(service->saveSession(damaged, {spoken(1, 2, 2)}));
    // Makes sure the infinite duration really reached the store; otherwise the reload below would
    // prove nothing about the model.
    ASSERT_TRUE(std::isinf(awaitTask(service->loadSession(id))->duration)) << "the store keeps what it was given";
    // A new model, so that no duration from the earlier load or from its audio can hide the stored
    // one.
    const auto reloaded = makeModel(storedAudio());
    awaitTask(reloaded->loadSessionById(id));
    EXPECT_FALSE(reloaded->errorMessage());
    EXPECT_TRUE(std::isfinite(reloaded->sourceDuration()));
}
