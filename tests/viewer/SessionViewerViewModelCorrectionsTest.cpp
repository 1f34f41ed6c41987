// Speaker corrections, "This is me" and new speakers on the viewer model, over the real store
// of an encrypted library in a temporary home (a thin layer over it records and scripts the
// correction calls) and an embedding extractor double.
#include "CorrectionsDoubles.h"
#include "ViewerFixture.h"
#include "support/FakeSpeakerEmbeddingExtractor.h"
#include "support/TestGate.h"

#include "core/library/LibraryErrors.h"
#include "core/library/SessionService.h"
#include "core/library/SpeakerMemoryService.h"
#include "core/speakers/AudioSegmentExtractor.h"

#include <QSignalSpy>

#include <cstring>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;

namespace {

using test::CorrectionsStore;
using test::FixedAudioProvider;

// Each test drives a viewer model over the same three enrolled speakers. The models write through
// the recording store, while set-up and checks go through the inherited service and memory, whose
// writes are not listed in the store's calls.
class SessionViewerCorrectionsTest : public test::ViewerFixture
{
protected:
    void SetUp() override
    {
        // The base set-up comes first because the store and the enrolments below use the stores,
        // keys and memory it prepares.
        ViewerFixture::SetUp();
        store = std::make_shared<CorrectionsStore>(stores.sessionIndex, keys);
        // The three speakers get embeddings at right angles to one another. Their order of
        // enrolment matters too: the picker test relies on Alice, Bob, Morgan being the memory's
        // order.
        alice = awaitTask(memory->enrollSpeaker(QStringLiteral("Alice"), {1, 0, 0}, QStringLiteral("test-voice-features-v1"), 30));
        bob = awaitTask(memory->enrollSpeaker(QStringLiteral("Bob"), {0, 1, 0}, QStringLiteral("test-voice-features-v1"), 30));
        morgan = awaitTask(memory->enrollSpeaker(QStringLiteral("Morgan"), {0, 0, 1}, QStringLiteral("test-voice-features-v1"), 30));
        // A notification that carries an object is ignored; one without an object adds to the
        // count. Tests therefore read libraryReloads as the number of library-wide announcements.
        posts = NotificationCenter::defaultCenter().addObserver(NotificationNames::sessionDataDidChange(), &observer,
                                                                [this](const Notification &notification) {
                                                                    if (!notification.object.isValid())
                                                                        ++libraryReloads;
                                                                });
    }
    void TearDown() override
    {
        // The observer's callback captures this fixture and writes to its counter, so it is taken
        // off the notification centre before the rest is torn down.
        NotificationCenter::defaultCenter().removeObserver(posts);
        ViewerFixture::TearDown();
    }

    // 1: "S1", which the analysis matched to Alice; 2: "S2"; 3: nobody; 4: Bob by his UUID;
    // 5: the microphone. Two seconds each, from 1 s, 4 s, 7 s, 10 s and 13 s.
    QString addConversation(const std::optional<QByteArray> &audio = std::nullopt)
    {
        // The last speech ends at 15 s, inside the 20 s session. Segment 3 carries no speaker at
        // all, which differs from segment 2, whose label is merely not tied to an enrolled person.
        const QString id = addSession({spoken(1, 1, 2, QStringLiteral("hello everyone"), QStringLiteral("S1")),
                                       spoken(2, 4, 2, QStringLiteral("thanks for coming"), QStringLiteral("S2")),
                                       spoken(3, 7, 2, QStringLiteral("can you hear me")),
                                       spoken(4, 10, 2, QStringLiteral("yes loud and clear"), label(bob.id)),
                                       spoken(5, 13, 2, QStringLiteral("good"), std::nullopt, AudioSource::microphone)},
                                      20, audio);
        // Segment 1 keeps the text "S1" in the transcript; this bundle is what makes it resolve to
        // Alice. S2 is left out of it, so segment 2 goes on showing as a session label.
        awaitTask(service->persistDetectedSpeakerBundle(
            {id, {{QStringLiteral("S1"), {}, 2, alice.id, 0.92}}, {}}));
        return id;
    }

    // Builds a model over whatever store, memory and extractor the fixture holds at this moment,
    // so a test that swaps the extractor must do so before calling. Passing false for a
    // collaborator hands the model a null one, which is how the error cases reach those branches.
    std::unique_ptr<SessionViewerViewModel> makeCorrectionsModel(std::shared_ptr<const AudioPlaybackProviding> provider = {},
                                                                 bool withMemory = true, bool withExtractor = true)
    {
        return std::make_unique<SessionViewerViewModel>(store, nullptr, nullptr, nullptr, std::move(provider),
                                                        withMemory ? memory : nullptr,
                                                        withExtractor ? extractor : nullptr);
    }

    // Transcript entries hold an enrolled speaker as the UUID's text without braces, so both the
    // seeded labels and the checks on stored entries must use this same form.
    static QString label(const QUuid &id) { return id.toString(QUuid::WithoutBraces); }

    // Collects who each segment is shown as, keyed by segment id. The result is a copy, so one
    // taken before a correction can be compared with the model afterwards.
    static QHash<int, SpeakerTimelineIdentity> identities(const SessionViewerViewModel &model)
    {
        QHash<int, SpeakerTimelineIdentity> found;
        for (const auto &segment : model.segments())
            found.insert(segment.id, segment.speakerIdentity);
        // Looking up an id that is not in the hash gives a default identity and no failure, so a
        // test that depends on the number of segments has to check that separately.
        return found;
    }

    // Held by the fixture so that tests can script it and read its calls while a model is using
    // it.
    std::shared_ptr<CorrectionsStore> store;
    // GoogleTest builds a new fixture for each test, so a test starts with its own extractor.
    // Tests that loop over cases replace it per case to drop old scripts and counts.
    std::shared_ptr<test::FakeSpeakerEmbeddingExtractor> extractor = std::make_shared<test::FakeSpeakerEmbeddingExtractor>();
    StoredSpeaker alice, bob, morgan;
    QObject observer;
    NotificationCenter::Token posts{};
    // Counts up from the start of the test; loops that check an exact number per case set it back
    // to zero first.
    int libraryReloads = 0;
};

// What the microphone's segment 5 shows as without any correction, and what claimed system speech
// must turn into.
const SpeakerTimelineIdentity kMe = SpeakerTimelineIdentity::localUser();

} // namespace

// Follows a correction all the way: filtering the selection, one store call, the published
// segments and registry, the library announcement, and finally a reopened library.
TEST_F(SessionViewerCorrectionsTest, ReassignmentMovesSystemAudioInOneWriteAndPublishesIt)
{
    const QString id = addConversation();
    auto model = makeCorrectionsModel();
    awaitTask(model->loadSessionById(id));

    // Microphone speech and ids the transcript does not have are never sent.
    for (const QSet<int> &ignored : {QSet<int>{5}, QSet<int>{42}, QSet<int>{}}) {
        // Microphone only, unknown only and empty: in all three nothing is left after filtering,
        // so there must be neither a store call nor an announcement.
        awaitTask(model->reassignSegments(ignored, bob));
        EXPECT_TRUE(store->calls.isEmpty());
    }
    EXPECT_EQ(libraryReloads, 0);

    // From {5, 3, 1, 42} the microphone's 5 and the unknown 42 drop out, leaving {1, 3}. A QSet
    // has no order of its own, so the model has to restore the transcript's order before it
    // writes.
    awaitTask(model->reassignSegments({5, 3, 1, 42}, bob));
    EXPECT_EQ(store->reassigned, (QList<QList<int>>{{1, 3}})) << "one call, system audio only, in transcript order";
    auto now = identities(*model);
    EXPECT_EQ(now.value(1), SpeakerTimelineIdentity::storedSpeaker(bob.id));
    EXPECT_EQ(now.value(3), SpeakerTimelineIdentity::storedSpeaker(bob.id));
    EXPECT_EQ(now.value(5), kMe);
    EXPECT_EQ(model->segments()[0].speakerName, QStringLiteral("Bob"));
    // Segment 1 was Alice's only speech, so once it moves the first identified person is Bob.
    EXPECT_EQ(model->speakerRegistry()->identifiedPeople()[0].name, QStringLiteral("Bob"));
    EXPECT_EQ(libraryReloads, 1);
    EXPECT_FALSE(model->actionErrorMessage());

    // Unassigning: nobody's speech, and no speaker supplied to the known speakers.
    awaitTask(model->reassignSegments({4}, std::nullopt));
    // Segment 4 held Bob's UUID directly. Without a speaker it must become unassigned and not fall
    // back to a label.
    EXPECT_EQ(identities(*model).value(4), SpeakerTimelineIdentity::unassigned());
    // Still Alice, Bob and Morgan: unassigning adds no empty entry to the list and drops nobody
    // from it.
    EXPECT_EQ(model->knownSpeakers().size(), 3);
    EXPECT_EQ(libraryReloads, 2);

    // A reopened library shows the corrections.
    model.reset();
    // The model and this store layer are let go before the library closes, because the store was
    // built on the session index of the library being closed. A new one is made from the reopened
    // stores.
    store.reset();
    closeLibrary();
    openLibrary();
    store = std::make_shared<CorrectionsStore>(stores.sessionIndex, keys);
    const auto reopened = makeCorrectionsModel();
    awaitTask(reopened->loadSessionById(id));
    now = identities(*reopened);
    EXPECT_EQ(now.value(1), SpeakerTimelineIdentity::storedSpeaker(bob.id));
    // Segment 2 was in none of the selections, so its label must survive the two writes around it.
    EXPECT_EQ(now.value(2), SpeakerTimelineIdentity::sessionLabel(QStringLiteral("S2")));
    EXPECT_EQ(now.value(3), SpeakerTimelineIdentity::storedSpeaker(bob.id));
    EXPECT_EQ(now.value(4), SpeakerTimelineIdentity::unassigned());
}

// A refused write must be all or nothing, both on screen and in storage, and must surface as an
// action error that leaves the session visible.
TEST_F(SessionViewerCorrectionsTest, AFailedReassignmentChangesNothingAndKeepsTheSessionShown)
{
    const QString id = addConversation();
    const auto model = makeCorrectionsModel();
    awaitTask(model->loadSessionById(id));
    const auto before = identities(*model);

    // Removed from the speaker memory after the viewer listed it: the store refuses the whole list.
    const StoredSpeaker gone = awaitTask(memory->enrollSpeaker(QStringLiteral("Gone"), {1, 1, 0}, QStringLiteral("x"), 5));
    awaitTask(memory->removeSpeaker(gone.id));
    // All three segments are system audio the transcript does have, so the selection passes the
    // model's own filter and the refusal can come only from the missing speaker.
    awaitTask(model->reassignSegments({1, 2, 3}, gone));

    ASSERT_TRUE(model->actionErrorMessage());
    // Just the model's prefix is compared; the rest is the text of the underlying error.
    EXPECT_TRUE(model->actionErrorMessage()->startsWith(QStringLiteral("Failed to reassign speakers: ")));
    EXPECT_FALSE(model->errorMessage()) << "the session is not replaced by the error view";
    EXPECT_TRUE(model->speakerRegistry()) << "the registry stays published";
    EXPECT_EQ(model->segments().size(), 5);
    EXPECT_EQ(identities(*model), before);
    EXPECT_EQ(libraryReloads, 0);
    // Nothing was stored: a fresh read shows the session as it was.
    const auto stored = awaitTask(service->fetchSpeakerPresentationSnapshot(id));
    // The service is asked directly and not through the model, since an unchanged screen alone
    // would not prove that no entry was written.
    for (const auto &entry : stored.entries)
        EXPECT_NE(entry.speaker, label(gone.id)) << entry.id;
}

// The user may open another session while a write is under way. The write must finish for the
// session it was meant for without touching what is now shown.
TEST_F(SessionViewerCorrectionsTest, AReassignmentOfASessionLeftMeanwhileIsStoredButNotShown)
{
    const QString first = addConversation();
    const QString second = addSession({spoken(1, 1, 2, QStringLiteral("other"), QStringLiteral("S9"))}, 10, std::nullopt, 11 * 60);
    const auto model = makeCorrectionsModel();
    awaitTask(model->loadSessionById(first));
    // Starts closed, so the store call stops at the gate until the test opens it.
    test::TestGate gate(false);
    store->gate = &gate;

    auto reassigning = model->reassignSegments({2}, alice);
    // Waiting for the arrival makes sure the write has reached the store before the other session
    // is loaded; otherwise the load could come first and the overlap would not be tested.
    ASSERT_TRUE(spinUntil([&] { return gate.arrivals == 1; }));
    awaitTask(model->loadSessionById(second));
    gate.open();
    awaitTask(std::move(reassigning));

    EXPECT_EQ(model->session()->id, second);
    // Both sessions have a segment 1, so a late result applied by id alone could land on the wrong
    // session's speech.
    EXPECT_EQ(identities(*model).value(1), SpeakerTimelineIdentity::sessionLabel(QStringLiteral("S9")));
    EXPECT_FALSE(model->actionErrorMessage());
    EXPECT_EQ(libraryReloads, 0);
    // Index 1 is segment 2, the one given to Alice. The service reads the first session from
    // storage although the model has moved on.
    EXPECT_EQ(awaitTask(service->fetchSpeakerPresentationSnapshot(first)).entries[1].speaker, label(alice.id))
        << "the old session's correction was still stored";
}

// An isolated mix is built from one person's time ranges. When a correction takes those ranges
// away, the model must rebuild the full mix and hold the transport until that succeeds.
TEST_F(SessionViewerCorrectionsTest, AnIsolatedSpeakerIsBroughtBackToTheFullMixAfterACorrection)
{
    const QString id = addConversation(tone(20));
    auto model = makeCorrectionsModel(storedAudio());
    // Starts open, so builds pass straight through until the test closes it for the retry.
    test::TestGate gate(true);
    int builds = 0;
    int failingBuilds = 0;
    QList<SampleBuffer> published;
    // Wraps the real mix builder with a counter, a gate and a scripted failure. Counting happens
    // before the gate, so a held build is already included; a mix is added to published only after
    // it was built, so that list counts successes.
    model->setPlaybackMixMaterializer([&](SampleBuffer samples, std::optional<QList<TimeInterval>> ranges,
                                          CancellationToken token) -> QCoro::Task<AudioPlaybackEngine::PreparedAudio> {
        ++builds;
        auto passing = gate.pass();
        co_await std::move(passing);
        // Checked after the wait, so a build cancelled while held at the gate stops here and
        // publishes nothing.
        token.checkCancellation();
        if (failingBuilds > 0) {
            // Each scripted failure is used up by one build, so with a count of one the next
            // attempt succeeds.
            --failingBuilds;
            throw OrvellaError(QStringLiteral("no memory for the mix"));
        }
        AudioPlaybackEngine::PreparedAudio prepared = SessionViewerViewModel::preparePlaybackMix(samples, ranges, token);
        published.append(prepared.samples());
        co_return prepared;
    });
    awaitTask(model->loadSessionById(id));
    awaitTask(model->requestAudio());
    ASSERT_TRUE(model->hasAudio());

    // Nothing isolated: a correction leaves the playback mix alone.
    awaitTask(model->reassignSegments({3}, morgan));
    // Segment 3 went from nobody to Morgan with everyone audible, and the full mix does not depend
    // on who speaks.
    EXPECT_EQ(builds, 0);

    // Alice (segment 1) alone, listened to from 8.5 s.
    const SpeakerTimelineIdentity isolated = identities(*model).value(1);
    model->selectTimelineSpeaker(isolated);
    awaitTask(model->toggleSpeakerIsolation());
    ASSERT_EQ(model->isolatedTimelineSpeaker(), isolated);
    // Isolation was the first build and the first success. It is the baseline for the counts
    // below: the failed build makes it two builds, the retry three.
    ASSERT_EQ(published.size(), 1);
    model->seekPlayback(8.5);

    // Her speech now belongs to Bob: the isolated mix no longer means anything, and the full
    // mix is owed. Its first build fails: only a retry can end the error, the transport waits.
    failingBuilds = 1;
    awaitTask(model->reassignSegments({1}, bob));
    // The correction stands even though the mix build after it failed; the two outcomes are
    // reported separately.
    EXPECT_EQ(identities(*model).value(1), SpeakerTimelineIdentity::storedSpeaker(bob.id));
    EXPECT_EQ(builds, 2);
    EXPECT_EQ(model->playbackMixError(), QStringLiteral("Couldn’t update speaker playback. Try again."));
    EXPECT_TRUE(model->requiresPlaybackMixRetry());
    EXPECT_FALSE(model->canControlPlaybackTransport());
    // Dismissing must have no effect here. If it cleared the error, the listener could go on with
    // a mix for a speaker who no longer has any speech in the session.
    model->dismissPlaybackMixError();
    EXPECT_TRUE(model->playbackMixError()) << "a full mix is owed: it cannot be dismissed";
    EXPECT_FALSE(model->canControlPlaybackTransport());

    // The retry is held while the mix is built: still blocked, then everyone plays again from
    // where the listener was.
    gate.close();
    auto retrying = model->retryPlaybackMixTransition();
    // Third arrival: the isolation, the failed full mix and now the retry. Only then is the model
    // certain to be in the middle of a transition.
    ASSERT_TRUE(spinUntil([&] { return gate.arrivals == 3; }));
    EXPECT_TRUE(model->isPlaybackMixTransitioning());
    EXPECT_FALSE(model->playbackMixError()) << "cleared while the new attempt runs";
    EXPECT_FALSE(model->canControlPlaybackTransport());
    gate.open();
    awaitTask(std::move(retrying));

    EXPECT_FALSE(model->isolatedTimelineSpeaker());
    EXPECT_FALSE(model->playbackMixError());
    EXPECT_FALSE(model->requiresPlaybackMixRetry());
    EXPECT_TRUE(model->canControlPlaybackTransport());
    ASSERT_EQ(published.size(), 2);
    // Compares addresses, not contents: with nobody isolated the builder must hand back the loaded
    // samples themselves and not a copy of a whole recording.
    EXPECT_EQ(published.last().data(), model->pcmSamples().data()) << "the full mix is the active samples";
    // The position set before the correction must last through the failed build and the retry.
    EXPECT_DOUBLE_EQ(model->playbackEngine()->currentTime(), 8.5);
    EXPECT_FALSE(model->actionErrorMessage());
}

// A table of what claiming speech does, depending on who is selected and who the local user is
// already bound to. Each row checks the exact store calls, the binding, the segments shown as mine
// and the number of announcements.
TEST_F(SessionViewerCorrectionsTest, ThisIsMeOutcomes)
{
    struct Case
    {
        const char *what;
        // Bound through the service before the model loads, so the binding is part of the loaded
        // session and not one of the recorded calls.
        std::optional<QUuid> boundBefore;
        QSet<int> selected;
        bool pickerOpen;
        QStringList calls;                            // store calls, in order
        std::optional<QUuid> boundAfter;
        QSet<int> mine;                               // segments shown as the local user's
        int reloads;
        // The question appears at once; with the picker open, mergeWaits is expected instead. A
        // merge is pending in both cases.
        bool asksToMerge;
        bool mergeWaits;
        std::optional<QString> message;
    };
    const QString ambiguous = QStringLiteral("Select speech from one speaker to mark as you.");
    // Selecting {1, 2, 3} unbound shows the fullest path: Alice is the one known person, so the
    // session is bound to her, then 2 and 3, which that binding does not cover, are reassigned:
    // two calls, two announcements. With {2, 3} nobody known is selected, so they are marked and
    // no binding is made. Alice with Bob is ambiguous. Alice while bound to Morgan needs a merge.
    const Case cases[] = {
        {"bind without reassignment", std::nullopt, {1, 5}, false, {"bind"}, alice.id, {1, 5}, 1, false, false, std::nullopt},
        {"bind with reassignment", std::nullopt, {1, 2, 3}, false, {"bind", "reassign"}, alice.id, {1, 2, 3, 5}, 2, false, false,
         std::nullopt},
        {"mark", std::nullopt, {2, 3}, false, {"mark"}, std::nullopt, {2, 3, 5}, 1, false, false, std::nullopt},
        {"the bound user claims a label", morgan.id, {2}, false, {"bind", "reassign"}, morgan.id, {2, 5}, 2, false, false,
         std::nullopt},
        {"merge asks first", morgan.id, {1, 3}, false, {}, morgan.id, {5}, 0, true, false, std::nullopt},
        {"merge waits while the picker is open", morgan.id, {1}, true, {}, morgan.id, {5}, 0, false, true, std::nullopt},
        {"ambiguous", std::nullopt, {1, 4}, false, {}, std::nullopt, {5}, 0, false, false, ambiguous},
        {"microphone speech only", std::nullopt, {5}, false, {}, std::nullopt, {5}, 0, false, false, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new session per row, because bindings and corrections are stored and would carry over
        // into the next one.
        const QString id = addConversation();
        if (c.boundBefore)
            awaitTask(service->bindLocalUser(id, *c.boundBefore));
        const auto model = makeCorrectionsModel();
        awaitTask(model->loadSessionById(id));
        // The store and counter are shared by all rows, so both are cleared after loading and just
        // before the action being measured.
        store->calls.clear();
        libraryReloads = 0;
        model->selectTranscriptSegments(c.selected);
        model->setShowSpeakerPicker(c.pickerOpen);

        awaitTask(model->identifySelectedAsMicrophoneUser());

        EXPECT_EQ(store->calls, c.calls);
        EXPECT_EQ(model->localUserBinding().boundSpeakerId(), c.boundAfter);
        // The microphone's segment 5 is in every expected set, as it is the local user's whether
        // or not anything was claimed.
        QSet<int> mine;
        const auto now = identities(*model);
        for (auto it = now.cbegin(); it != now.cend(); ++it) {
            if (it.value() == kMe)
                mine.insert(it.key());
        }
        EXPECT_EQ(mine, c.mine);
        EXPECT_EQ(libraryReloads, c.reloads);
        EXPECT_EQ(model->showLocalUserMergeConfirmation(), c.asksToMerge);
        // A merge that waits is pending although no question is shown, which is the state the view
        // later picks up.
        EXPECT_EQ(model->pendingLocalUserMerge().has_value(), c.asksToMerge || c.mergeWaits);
        EXPECT_EQ(model->actionErrorMessage(), c.message);
        EXPECT_FALSE(model->errorMessage());
        if (c.mergeWaits) {
            // The picker must be closed before the waiting merge is presented, in the order the
            // view does it.
            model->setShowSpeakerPicker(false);
            model->presentPendingLocalUserMerge(); // what the view does when the picker closes
            EXPECT_TRUE(model->showLocalUserMergeConfirmation());
        }
        model->cleanup();
        // Sessions start at 09:00 and a new one takes the next free second.
    }
}

// Merging is a decision about one session. Two sessions with the same conversation show that
// Alice's speech in the other one is left as it was.
TEST_F(SessionViewerCorrectionsTest, AConfirmedMergeJoinsTheSpeakerToMeInThisSessionOnly)
{
    const QString id = addConversation();
    const QString other = addConversation();
    // Already bound to Morgan, so claiming Alice's speech cannot be a plain binding and has to be
    // confirmed.
    awaitTask(service->bindLocalUser(id, morgan.id));
    const auto model = makeCorrectionsModel();
    awaitTask(model->loadSessionById(id));
    model->selectTranscriptSegments({1, 3});
    awaitTask(model->identifySelectedAsMicrophoneUser());
    ASSERT_TRUE(model->showLocalUserMergeConfirmation());
    // Segment 1 is covered by its speaker, Alice. Segment 3 has no speaker to merge, so it must be
    // listed by its own id; selecting {1, 3} thus gives one speaker and one segment.
    EXPECT_EQ(model->pendingLocalUserMerge()->speakerIds, QSet<QUuid>{alice.id});
    EXPECT_EQ(model->pendingLocalUserMerge()->segmentIds, QList<int>{3});

    awaitTask(model->confirmLocalUserMerge());
    EXPECT_FALSE(model->showLocalUserMergeConfirmation());
    EXPECT_FALSE(model->pendingLocalUserMerge());
    // One store call does the whole merge, so there is no separate binding or reassignment that
    // could succeed alone.
    EXPECT_EQ(store->calls, QStringList{QStringLiteral("merge")});
    const auto now = identities(*model);
    EXPECT_EQ(now.value(1), kMe);
    EXPECT_EQ(now.value(3), kMe);
    EXPECT_EQ(now.value(4), SpeakerTimelineIdentity::storedSpeaker(bob.id));
    EXPECT_EQ(libraryReloads, 1);

    // Alice stays herself everywhere else.
    const auto elsewhere = makeCorrectionsModel();
    awaitTask(elsewhere->loadSessionById(other));
    EXPECT_EQ(identities(*elsewhere).value(1), SpeakerTimelineIdentity::storedSpeaker(alice.id));
}

// A confirmation belongs to the load it was prepared in. After a reload, or during one, pressing
// "Merge" must not write anything.
TEST_F(SessionViewerCorrectionsTest, AMergeConfirmedAfterAReloadSendsNothing)
{
    const QString id = addConversation();
    awaitTask(service->bindLocalUser(id, morgan.id));
    const auto model = makeCorrectionsModel();
    awaitTask(model->loadSessionById(id));
    model->selectTranscriptSegments({1});
    // With the picker open the merge is held back as pending, which gives the reload something to
    // drop.
    model->setShowSpeakerPicker(true);
    awaitTask(model->identifySelectedAsMicrophoneUser());
    ASSERT_TRUE(model->pendingLocalUserMerge());

    // The same session loaded again drops the waiting merge; a stale copy confirmed later
    // (the alert still on screen) sends nothing either.
    awaitTask(model->loadSessionById(id));
    EXPECT_FALSE(model->pendingLocalUserMerge());
    // Nothing is pending any more, so confirming has to end quietly without a store call.
    awaitTask(model->confirmLocalUserMerge());
    EXPECT_TRUE(store->calls.isEmpty());

    model->setShowSpeakerPicker(false);
    model->selectTranscriptSegments({1});
    awaitTask(model->identifySelectedAsMicrophoneUser());
    ASSERT_TRUE(model->showLocalUserMergeConfirmation());
    // The generation in force when the merge was prepared, to compare with the one after the
    // reload has begun.
    const quint64 prepared = model->loadGeneration();
    test::TestGate reading(false);
    // Holds the next load while it reads the record, so that the test can act between the start of
    // a reload and its result.
    store->loadGate = &reading;
    auto reloading = model->loadSessionById(id); // still reading the record while "Merge" is pressed
    // The generation moves on as soon as a load starts, before the record has been read. That is
    // what makes the prepared merge out of date at this point.
    EXPECT_GT(model->loadGeneration(), prepared);
    // The merge is still there, so its mere presence cannot be the reason to send it; the
    // confirmation must notice that a newer load has started.
    ASSERT_TRUE(model->pendingLocalUserMerge());
    awaitTask(model->confirmLocalUserMerge());
    reading.open();
    awaitTask(std::move(reloading));
    // Detached so that no later load is held by a gate local to this test.
    store->loadGate = nullptr;
    EXPECT_TRUE(store->calls.isEmpty());
    EXPECT_FALSE(model->showLocalUserMergeConfirmation());
    // Alice keeps her speech: neither confirmation changed the session.
    EXPECT_EQ(identities(*model).value(1), SpeakerTimelineIdentity::storedSpeaker(alice.id));
}

// The picker lists the people heard in this session's system audio first, then the other known
// speakers, with each group ordered by name.
TEST_F(SessionViewerCorrectionsTest, PickerOrderAndOpening)
{
    // Known speakers in the memory's order: Alice, Bob, Morgan, then these.
    const auto enrol = [&](const char *name) {
        return awaitTask(memory->enrollSpeaker(QString::fromUtf8(name), {1, 0, 0}, QStringLiteral("test-voice-features-v1"), 5));
    };
    const StoredSpeaker zoe = enrol("zoe");
    // Differs from the enrolled Bob only in case, to test what happens with equal names.
    const StoredSpeaker bob2 = enrol("bob");
    const StoredSpeaker carl = enrol("Carl");
    const StoredSpeaker mic = enrol("Mika");
    // This session's system audio: Zoe, Bob (both of them), Alice (matched); Mika only on the
    // microphone.
    const QString id = addSession({spoken(1, 1, 1, QStringLiteral("a"), label(zoe.id)),
                                   spoken(2, 3, 1, QStringLiteral("b"), label(bob2.id)),
                                   spoken(3, 5, 1, QStringLiteral("c"), label(bob.id)),
                                   spoken(4, 7, 1, QStringLiteral("d"), QStringLiteral("S1")),
                                   spoken(5, 9, 1, QStringLiteral("e"), label(mic.id), AudioSource::microphone)});
    // Segment 4 holds just "S1", so Alice counts as present in the session only through this
    // match.
    awaitTask(service->persistDetectedSpeakerBundle({id, {{QStringLiteral("S1"), {}, 1, alice.id, 0.9}}, {}}));
    const auto model = makeCorrectionsModel();
    awaitTask(model->loadSessionById(id));

    QStringList order;
    QList<QUuid> ids;
    for (const auto &speaker : model->sortedSpeakersForPicker()) {
        order.append(speaker.name);
        ids.append(speaker.id);
    }
    // Alice, both Bobs and zoe are heard here, so zoe comes before Carl. Mika's only speech is on
    // the microphone, which does not count, so Mika is sorted among the rest although a segment
    // carries that id.
    EXPECT_EQ(order, (QStringList{QStringLiteral("Alice"), QStringLiteral("Bob"), QStringLiteral("bob"), QStringLiteral("zoe"),
                                  QStringLiteral("Carl"), QStringLiteral("Mika"), QStringLiteral("Morgan")}));
    // The transcript has the later Bob first, in segment 2 before segment 3, so this order cannot
    // have come from the transcript.
    EXPECT_EQ(ids.mid(1, 2), (QList<QUuid>{bob.id, bob2.id})) << "equal names keep the memory's order";

    EXPECT_FALSE(model->openSpeakerPickerIfValid()) << "nothing selected";
    model->selectTranscriptSegments({5});
    EXPECT_FALSE(model->openSpeakerPickerIfValid()) << "microphone speech only";
    EXPECT_FALSE(model->showSpeakerPicker());
    // One system segment is enough; the microphone's 5 in the same selection does not block the
    // picker.
    model->selectTranscriptSegments({5, 2});
    EXPECT_TRUE(model->openSpeakerPickerIfValid());
    EXPECT_TRUE(model->showSpeakerPicker());
}

// Runs through the steps of creating a speaker in order, failing one at a time: session, segments,
// audio, length, extractor, its model, the embedding, the memory, the name. Whatever fails, nobody
// may be enrolled and no correction sent.
TEST_F(SessionViewerCorrectionsTest, NewSpeakerErrorLadder)
{
    const QString id = addConversation();
    const QByteArray audio = tone(20);
    struct Case
    {
        const char *what;
        bool load = true;
        QList<int> segments{1};
        // A factory and not a provider, so that each case builds its own when it runs.
        std::function<std::shared_ptr<const AudioPlaybackProviding>()> provider;
        bool withMemory = true;
        bool withExtractor = true;
        // Run after the case's new extractor is in place; the scripts capture the fixture and so
        // act on that one.
        std::function<void()> script;
        QString name = QStringLiteral("Dana");
        QString message;
        // Tells whether the failure comes before or after the embedding is computed.
        bool extractorAsked = false;
    };
    const auto fixed = [](QByteArray pcm, bool fail = false) {
        return [pcm, fail] {
            auto provider = std::make_shared<FixedAudioProvider>();
            provider->pcm = pcm;
            provider->fail = fail;
            return std::shared_ptr<const AudioPlaybackProviding>(provider);
        };
    };
    const QString extraction = QStringLiteral("Could not extract speaker embedding.");
    const QString noAudio = QStringLiteral("Could not extract speaker embedding. Audio is not available.");
    std::vector<Case> cases;
    cases.push_back({.what = "no session", .load = false, .provider = fixed(audio), .message = QStringLiteral("No session loaded")});
    cases.push_back({.what = "microphone speech only", .segments = {5}, .provider = fixed(audio),
                     .message = QStringLiteral("No system-audio segments were selected.")});
    cases.push_back({.what = "the stored audio cannot be read", .provider = fixed(audio, true), .message = extraction});
    cases.push_back({.what = "three bytes of audio", .provider = fixed(QByteArray(3, '\1')), .message = noAudio});
    cases.push_back({.what = "no provider and no audio loaded", .provider = [] { return nullptr; }, .message = noAudio});
    // Segment 1 covers 1 s to 3 s, but the audio ends at 1.5 s, so just half a second of it can be
    // used.
    cases.push_back({.what = "under a second", .provider = fixed(tone(1.5)),
                     .message = QStringLiteral("The selected audio is too short to create a speaker.")});
    cases.push_back({.what = "no extractor", .provider = fixed(audio), .withExtractor = false, .message = extraction});
    cases.push_back({.what = "the model does not load", .provider = fixed(audio),
                     .script = [this] {
                         // The loop marks each extractor as loaded, so this must be undone first;
                         // otherwise no load would be tried and the scripted failure would not be
                         // met.
                         extractor->setLoaded(false);
                         extractor->failLoading(std::make_exception_ptr(OrvellaError(QStringLiteral("no model"))));
                     },
                     .message = extraction});
    cases.push_back({.what = "no voice in the audio", .provider = fixed(audio),
                     .script = [this] { extractor->answerWith([](const auto &) -> QList<float> { throw SpeakerEmbeddingError(); }); },
                     .message = extraction, .extractorAsked = true});
    cases.push_back({.what = "the extractor says why",
                     .provider = fixed(audio),
                     .script = [this] {
                         extractor->answerWith([](const auto &) -> QList<float> {
                             throw SpeakerEmbeddingError::because(QStringLiteral("The selected audio holds no speech."));
                         });
                     },
                     .message = QStringLiteral("Could not extract speaker embedding. The selected audio holds no speech."),
                     .extractorAsked = true});
    // The extractor is asked before the missing memory is noticed, so this case expects a computed
    // embedding.
    cases.push_back({.what = "no speaker memory", .provider = fixed(audio), .withMemory = false,
                     .message = QStringLiteral("Speaker memory service not available"), .extractorAsked = true});
    cases.push_back({.what = "the memory refuses the name", .provider = fixed(audio), .name = QStringLiteral("   "),
                     .message = QStringLiteral("Failed to create speaker: A speaker needs a name."), .extractorAsked = true});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new extractor per case starts its call count at zero and carries no script from the
        // case before.
        extractor = std::make_shared<test::FakeSpeakerEmbeddingExtractor>();
        extractor->setLoaded(true);
        if (c.script)
            c.script();
        const auto model = makeCorrectionsModel(c.provider(), c.withMemory, c.withExtractor);
        if (c.load)
            awaitTask(model->loadSessionById(id));
        QList<ViewerSegment> chosen;
        for (const auto &segment : model->segments()) {
            if (c.segments.contains(segment.id))
                chosen.append(segment);
        }
        // A model without a session has no segments, so one is made by hand. With an empty
        // selection the refusal could be put down to the selection and not to the missing session.
        if (!c.load) // what the sheet would still hold
            chosen.append(ViewerSegment{.id = 1, .relativeTime = 1, .duration = 2, .isSystemAudio = true});
        store->calls.clear();

        EXPECT_FALSE(awaitTask(model->createNewSpeaker(chosen, c.name)));
        EXPECT_EQ(model->actionErrorMessage(), c.message);
        EXPECT_FALSE(model->errorMessage());
        EXPECT_EQ(extractor->computeCalls() > 0, c.extractorAsked);
        EXPECT_TRUE(store->calls.isEmpty());
        // Still the three from the set-up, read from the memory itself and not from the model's
        // list.
        EXPECT_EQ(awaitTask(memory->listSpeakers()).size(), 3) << "nothing enrolled";
        if (c.load) {
            EXPECT_TRUE(model->speakerRegistry());
        }
    }
}

// The extractor must receive the selected speech as it sounds after the edits, whether the samples
// are already loaded or have to be fetched for the purpose. Both passes expect the same bytes.
TEST_F(SessionViewerCorrectionsTest, NewSpeakerTakesTheSelectedSpeechOfTheActiveTimeline)
{
    // 20 s whose level marks each second; 5-8 s removed. Segment 2 (source 4-9 s) crosses the
    // cut and plays source 4-5 s and 8-9 s; segment 3 (source 10-12 s) plays at 7-9 s.
    const QByteArray audio = tone(20);
    const QString id = addSession({spoken(1, 1, 2, QStringLiteral("hello everyone"), QStringLiteral("S1")),
                                   spoken(2, 4, 5, QStringLiteral("thanks for coming today"), QStringLiteral("S2")),
                                   spoken(3, 10, 2, QStringLiteral("can you hear me")),
                                   spoken(4, 13, 1, QStringLiteral("good"), std::nullopt, AudioSource::microphone)},
                                  20, audio);
    // Written before a model loads the session, so the cut is part of the timeline from the start.
    writeTimelineEdits(id, R"({"version":1,"exclusionRanges":[[5,8]]})");
    const std::vector<float> source = core::AudioSegmentExtractor::samplesFromPCM(audio);
    // Takes source seconds from one point up to but not including the other, so neighbouring
    // pieces would not share a sample.
    const auto cut = [&](double from, double to) {
        return std::vector<float>(source.begin() + qsizetype(from * kRate), source.begin() + qsizetype(to * kRate));
    };
    std::vector<float> expected;
    // Two seconds, one, one and two: 6 s in all. The removed 5-8 s and the microphone's segment
    // are absent, and the pieces follow one another without a gap.
    for (const auto &piece : {cut(1, 3), cut(4, 5), cut(8, 9), cut(10, 12)})
        expected.insert(expected.end(), piece.begin(), piece.end());

    // Both passes use the same stored session, so the second starts with segments 1 to 3 belonging
    // to Dana and moves them to Eli. The different names keep the search for the created speaker
    // unambiguous.
    for (const bool audioLoaded : {true, false}) {
        SCOPED_TRACE(audioLoaded ? "audio loaded" : "no audio loaded");
        std::vector<float> received;
        extractor = std::make_shared<test::FakeSpeakerEmbeddingExtractor>();
        extractor->setLoaded(false); // loaded on first use
        extractor->answerWith([&received](const std::vector<float> &samples) {
            received = samples;
            // Of length one, as 0.6² + 0.8² = 1.
            return QList<float>{0.0f, 0.6f, 0.8f};
        });
        const auto model = makeCorrectionsModel(storedAudio());
        awaitTask(model->loadSessionById(id));
        if (audioLoaded) {
            // In the other pass no audio is requested beforehand, so the model has to read it
            // through the provider itself.
            awaitTask(model->requestAudio());
            ASSERT_TRUE(model->audioState().isReady());
        }
        ASSERT_EQ(model->segments().size(), 4);
        const QList<ViewerSegment> chosen = model->segments(); // the microphone's segment 4 is left out by the model
        libraryReloads = 0;
        const QString name = audioLoaded ? QStringLiteral("Dana") : QStringLiteral("Eli");

        ASSERT_TRUE(awaitTask(model->createNewSpeaker(chosen, name))) << model->actionErrorMessage().value_or(QString()).toStdString();

        // The extractor started out unloaded and must be loaded exactly once for this speaker.
        EXPECT_EQ(extractor->loadCalls(), 1);
        ASSERT_EQ(received.size(), expected.size());
        // Compared bit for bit, which works because the expected samples come from the same stored
        // PCM and nothing may resample or scale them on the way.
        EXPECT_EQ(std::memcmp(received.data(), expected.data(), expected.size() * sizeof(float)), 0)
            << "exactly the selected speech";
        const auto created = std::find_if(model->knownSpeakers().cbegin(), model->knownSpeakers().cend(),
                                          [&](const StoredSpeaker &speaker) { return speaker.name == name; });
        ASSERT_NE(created, model->knownSpeakers().cend());
        EXPECT_EQ(created->modelIdentifier, extractor->modelIdentifier()) << "filed under the extractor that made it";
        // The length of speech sent to the extractor, 6 s, and not the 20 s of the recording or
        // the 9 s the selected segments span in the source.
        EXPECT_DOUBLE_EQ(created->totalSpeechSeconds, double(expected.size()) / kRate);
        // The store's list grows over both passes, so the latest entry is the one to check. The
        // microphone's segment 4 was in the chosen list and must be missing here.
        EXPECT_EQ(store->reassigned.last(), (QList<int>{1, 2, 3}));
        const auto now = identities(*model);
        for (int segment : {1, 2, 3})
            EXPECT_EQ(now.value(segment), SpeakerTimelineIdentity::storedSpeaker(created->id)) << segment;
        EXPECT_EQ(now.value(4), kMe);
        EXPECT_EQ(libraryReloads, 1);
        EXPECT_FALSE(model->actionErrorMessage());
    }
}

// The speaker is enrolled before the speech is moved, so a failed move has to take the enrolment
// back.
TEST_F(SessionViewerCorrectionsTest, ANewSpeakerWhoseSpeechCannotBeMovedIsRemovedAgain)
{
    const QString id = addConversation(tone(20));
    const auto model = makeCorrectionsModel(storedAudio());
    extractor->setLoaded(true);
    awaitTask(model->loadSessionById(id));
    // The three system-audio segments. They are kept as copies and used again for the second
    // attempt.
    const QList<ViewerSegment> chosen = model->segments().mid(0, 3);
    // Makes the store refuse the move, after the embedding and the enrolment have already
    // succeeded.
    store->failReassignment = true;

    EXPECT_FALSE(awaitTask(model->createNewSpeaker(chosen, QStringLiteral("Dana"))));
    EXPECT_EQ(model->actionErrorMessage(), QStringLiteral("Failed to create speaker: The disk is full."));
    EXPECT_EQ(awaitTask(memory->listSpeakers()).size(), 3) << "no speaker without speech is left behind";
    // The model's own list must agree with the memory, or the picker would offer a person who no
    // longer exists.
    EXPECT_EQ(model->knownSpeakers().size(), 3);
    EXPECT_EQ(identities(*model).value(1), SpeakerTimelineIdentity::storedSpeaker(alice.id));
    EXPECT_TRUE(model->speakerRegistry());

    // Trying again makes exactly one speaker of that name.
    store->failReassignment = false;
    // The same chosen segments work again because the failed attempt left the session as it was.
    EXPECT_TRUE(awaitTask(model->createNewSpeaker(chosen, QStringLiteral("Dana"))));
    int danas = 0;
    for (const auto &speaker : awaitTask(memory->listSpeakers()))
        danas += speaker.name == QStringLiteral("Dana") ? 1 : 0;
    // Counted by name: a leftover from the first attempt would make this two.
    EXPECT_EQ(danas, 1);
}

// Whether a new voice would be learnt from degraded audio depends on the format the recording is
// stored in, not on its samples, which are the same tone in every case.
TEST_F(SessionViewerCorrectionsTest, DegradedEnrolmentFollowsTheStoredPayloadFormat)
{
    const QString id = addConversation();
    struct Case
    {
        std::optional<AudioPayloadFormat> format;
        bool degraded;
    };
    // Being an Opus format is not enough: speech and narrowband count as degraded, transparent
    // does not. An unknown format is not reported as degraded.
    const Case cases[] = {{std::nullopt, false},
                          {AudioPayloadFormat::pcmFloat32, false},
                          {AudioPayloadFormat::opusSpeech, true},
                          {AudioPayloadFormat::opusTransparent, false},
                          {AudioPayloadFormat::pcmInt16, false},
                          {AudioPayloadFormat::opusNarrowband, true}};
    for (const Case &c : cases) {
        // Shown in failure messages to tell the rows apart; -1 stands for no format.
        const int raw = c.format ? int(*c.format) : -1;
        auto provider = std::make_shared<FixedAudioProvider>();
        provider->pcm = tone(20);
        provider->format = c.format;
        const auto model = makeCorrectionsModel(provider);
        awaitTask(model->loadSessionById(id));
        // The answer is read once the audio is ready, and the last check shows that it goes away
        // with the audio.
        awaitTask(model->requestAudio());
        ASSERT_TRUE(model->audioState().isReady()) << raw;
        EXPECT_EQ(model->newSpeakerEnrollmentIsDegraded(), c.degraded) << raw;
        model->cleanup();
        EXPECT_FALSE(model->newSpeakerEnrollmentIsDegraded()) << "cleared with the audio";
    }
}
