/*
 * Checks how the session view model fetches a recording, cuts its exclusions out, hands it to the
 * engine and lets go of it again. A scripted provider in front of the stored audio counts
 * retrievals and can hold them, fail them or change the audio's revision, which lets a test act at
 * a chosen point of a fetch. Most tests load a session, request its audio and then compare the
 * audio state, the sample buffers and the engine. The revision tells whether loaded audio is still
 * current, and a fetch that was overtaken must leave no trace in the model.
 */
#include "ViewerFixture.h"

#include <QSignalSpy>

#include <cstring>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;
using orvella::test::ScriptedAudioPlaybackProvider;
using AudioState = SessionViewerViewModel::AudioState;

namespace {

// Every test starts from one 12 s recording with entries at 1 to 3 s and 6 to 8 s. The scripted
// provider is shared with the model, so a test can change its behaviour after the model is built.
class SessionViewerAudioTest : public orvella::test::ViewerFixture
{
protected:
    void SetUp() override
    {
        ViewerFixture::SetUp();
        stored = tone(12);
        sessionId = addSession({spoken(1, 1, 2), spoken(2, 6, 2)}, 12, stored);
        scripted = std::make_shared<ScriptedAudioPlaybackProvider>(storedAudio());
    }

    // Returns a model with its session loaded but no audio requested yet. The provider may be
    // null, which stands for a viewer that has no source of audio.
    std::unique_ptr<SessionViewerViewModel> loadedModel(std::shared_ptr<const AudioPlaybackProviding> provider,
                                                        std::function<QDateTime()> now = {})
    {
        auto model = makeModel(std::move(provider), std::move(now));
        awaitTask(model->loadSessionById(sessionId));
        return model;
    }

    QByteArray stored;
    QString sessionId;
    std::shared_ptr<ScriptedAudioPlaybackProvider> scripted;
};

} // namespace

TEST_F(SessionViewerAudioTest, StoredAudioIsHeldOnceAndLoadedIntoTheEngine)
{
    const auto model = loadedModel(scripted);
    // Connected after the session load, so the list holds only what the audio request causes.
    QList<AudioState> states;
    QObject::connect(model.get(), &SessionViewerViewModel::audioStateChanged, [&] { states.append(model->audioState()); });

    awaitTask(model->requestAudio());

    EXPECT_EQ(model->audioState(), AudioState::ready());
    ASSERT_GE(states.size(), 3);
    EXPECT_EQ(states.first(), AudioState::loading(0));
    double last = 0;
    // The first and the last state are left out: the ones between must all be loading, with
    // progress that may repeat but never falls.
    for (int i = 1; i + 1 < states.size(); ++i) {
        ASSERT_TRUE(states[i].isLoading());
        EXPECT_GE(states[i].progress(), last);
        last = states[i].progress();
    }
    EXPECT_TRUE(model->hasAudio());
    EXPECT_EQ(model->sourcePCMSamples().pcm(), stored) << "the recording, sample for sample";
    // With no exclusions the played samples and the source samples are the same data, so a second
    // buffer would double the memory a long recording takes.
    EXPECT_TRUE(model->pcmSamples().sharesStorageWith(model->sourcePCMSamples())) << "nothing excluded: one buffer";
    EXPECT_DOUBLE_EQ(model->sourceDuration(), 12);
    EXPECT_DOUBLE_EQ(model->timelineEnvelope().duration(), 12);
    EXPECT_DOUBLE_EQ(model->playbackEngine()->duration(), 12);
    EXPECT_EQ(model->loadedAudioRevision(), scripted->audioRevision(sessionId));
    EXPECT_FALSE(model->audioMaterialization());
    EXPECT_TRUE(model->canControlPlaybackTransport());

    // The loaded audio is current: asking again fetches nothing.
    awaitTask(model->requestAudio());
    EXPECT_EQ(scripted->retrievals.load(), 1);
}

TEST_F(SessionViewerAudioTest, SessionsWithoutReachableAudio)
{
    // One way for audio to be out of reach: prepare runs before the model is built, and expected
    // is the state the request must end in.
    struct Case
    {
        const char *name;
        std::shared_ptr<const AudioPlaybackProviding> provider;
        std::function<void()> prepare;
        AudioState expected;
    };
    // The cases share one session and one provider and build on each other, so their order
    // matters: a removed or damaged file and a set failWith last until a later case replaces them.
    const QList<Case> cases{
        {"no provider", nullptr, [] {}, AudioState::unavailable()},
        {"no audio kept", scripted, [&] { QFile::remove(sessionFile(sessionId, SessionService::audioFileName())); },
         AudioState::unavailable()},
        {"audio that does not decrypt", scripted,
         [&] {
             // Puts back the file that the case before removed, then damages a single byte of it.
             awaitTask(service->writeRetainedAudio(sessionId, stored));
             flipByte(sessionFile(sessionId, SessionService::audioFileName()), 70000);
         },
         AudioState::decryptionFailed()},
        {"a read that fails", scripted,
         [&] {
             // Writes an intact file over the damaged one, so the failure can come only from
             // failWith.
             awaitTask(service->writeRetainedAudio(sessionId, stored));
             scripted->failWith = [] { throw AudioPlaybackError(AudioPlaybackError::Kind::readFailed, QStringLiteral("gone")); };
         },
         AudioState::failed()},
        {"a retrieval the provider cancels", scripted, [&] { scripted->failWith = [] { throw CancellationError(); }; },
         AudioState::cancelled()},
    };
    for (const Case &c : cases) {
        c.prepare();
        const auto model = loadedModel(c.provider);
        awaitTask(model->requestAudio());
        EXPECT_EQ(model->audioState(), c.expected) << c.name;
        // Whatever the reason, the model and the engine must both end up empty, so that a state
        // other than ready never comes with something to play.
        EXPECT_FALSE(model->hasAudio()) << c.name;
        EXPECT_TRUE(model->pcmSamples().isEmpty()) << c.name;
        EXPECT_DOUBLE_EQ(model->playbackEngine()->duration(), 0) << c.name;
    }
}

TEST_F(SessionViewerAudioTest, ExpiredAudioIsNeverPlayable)
{
    const QDateTime expiry = QDateTime::currentDateTimeUtc().addDays(1);
    stores.sessionIndex->setAudio(sessionId, stored.size(), expiry);
    QDateTime now = expiry.addSecs(-60);
    // The clock captures now by reference, so assigning to now later moves the model's time
    // without any waiting.
    const auto model = loadedModel(scripted, [&] { return now; });
    awaitTask(model->requestAudio());
    ASSERT_EQ(model->audioState(), AudioState::ready());

    // The stored audio changes after its expiry: the next request finds it expired and lets go of
    // what was loaded, so nothing stays playable.
    now = expiry;
    scripted->revisionBumps = 1;
    awaitTask(model->requestAudio());
    EXPECT_EQ(model->audioState(), AudioState::expired());
    EXPECT_FALSE(model->hasAudio());
    EXPECT_TRUE(model->pcmSamples().isEmpty());
    EXPECT_DOUBLE_EQ(model->playbackEngine()->duration(), 0);
    // Still the one retrieval from before the expiry: expired audio is turned down without being
    // fetched.
    EXPECT_EQ(scripted->retrievals.load(), 1);

    // Expired exactly now counts, even without a provider.
    const auto withoutProvider = loadedModel(nullptr, [&] { return expiry; });
    awaitTask(withoutProvider->requestAudio());
    EXPECT_EQ(withoutProvider->audioState(), AudioState::expired());
}

TEST_F(SessionViewerAudioTest, AudioThatChangesDuringEveryFetchIsGivenUpAfterThree)
{
    // Each payload belongs to a revision that has already been replaced by the time it arrives, so
    // it is thrown away and fetched again. Without a limit this would go on forever.
    scripted->bumpRevisionOnEachRetrieval = true;
    const auto model = loadedModel(scripted);
    awaitTask(model->requestAudio());
    EXPECT_EQ(scripted->retrievals.load(), 3);
    // The state goes back to notRequested instead of failed, and nothing of the discarded payloads
    // is kept.
    EXPECT_EQ(model->audioState(), AudioState::notRequested());
    EXPECT_FALSE(model->hasAudio());
    EXPECT_TRUE(model->sourcePCMSamples().isEmpty());

    // Once it holds still, the next request loads it.
    scripted->bumpRevisionOnEachRetrieval = false;
    awaitTask(model->requestAudio());
    EXPECT_EQ(scripted->retrievals.load(), 4);
    EXPECT_EQ(model->audioState(), AudioState::ready());
}

TEST_F(SessionViewerAudioTest, ARequestWhileLoadingStartsNoSecondFetch)
{
    const auto model = loadedModel(scripted);
    scripted->hold = true;
    auto first = model->requestAudio();
    // Waits until the retrieval is inside the provider; only then does the next request surely
    // meet a fetch in progress.
    ASSERT_TRUE(scripted->waitUntilHeld());
    // The second request has to end by itself while the first is still held. If it waited for the
    // first, the test would hang here, since release comes later.
    awaitTask(model->requestAudio());
    EXPECT_TRUE(model->audioState().isLoading());
    scripted->release();
    awaitTask(std::move(first));
    EXPECT_EQ(scripted->retrievals.load(), 1);
    EXPECT_EQ(model->audioState(), AudioState::ready());
}

// Goes through three ways to overtake a fetch: cleanup, a new session load and the end of the
// model. The count of cancelled retrievals adds up over all three, from 1 to 3.
TEST_F(SessionViewerAudioTest, CleanupOrANewLoadWhileFetchingStopsTheWorkerAndPublishesNothing)
{
    const auto model = loadedModel(scripted);
    scripted->hold = true;
    auto fetching = model->requestAudio();
    ASSERT_TRUE(scripted->waitUntilHeld());
    // Nothing releases the held retrieval here, so the cancellation itself has to end it.
    model->cleanup();
    awaitTask(std::move(fetching));
    EXPECT_EQ(scripted->cancelledRetrievals.load(), 1) << "the worker was told to stop";
    EXPECT_EQ(model->audioState(), AudioState::notRequested());
    EXPECT_TRUE(model->pcmSamples().isEmpty());

    const auto next = loadedModel(scripted);
    auto superseded = next->requestAudio();
    // The hold set above is still in force, so this fetch stops in the provider too.
    ASSERT_TRUE(scripted->waitUntilHeld());
    awaitTask(next->loadSessionById(sessionId));
    // Released only after the new load, so the old fetch comes back to a model that has moved on.
    // Its result must not be published.
    scripted->release();
    awaitTask(std::move(superseded));
    EXPECT_EQ(scripted->cancelledRetrievals.load(), 2);
    EXPECT_EQ(next->audioState(), AudioState::notRequested()) << "the new load starts over";
    awaitTask(next->requestAudio());
    EXPECT_EQ(next->audioState(), AudioState::ready());

    // The model goes away while its audio is fetched: the fetch ends without it.
    scripted->hold = true;
    auto doomed = loadedModel(scripted);
    auto orphaned = doomed->requestAudio();
    ASSERT_TRUE(scripted->waitUntilHeld());
    // The task handle outlives the model, so the rest of the fetch must not touch the model and
    // still has to finish.
    doomed.reset();
    awaitTask(std::move(orphaned));
    EXPECT_EQ(scripted->cancelledRetrievals.load(), 3);
}

// The preparation is a static function of the bytes and the ranges, so it is tested here without a
// session or a provider.
TEST(SessionViewerMaterializationTest, PreparationCutsTheExclusionsOut)
{
    QByteArray pcm(5 * 16000 * 4, Qt::Uninitialized);
    auto *samples = reinterpret_cast<float *>(pcm.data());
    // Each sample holds its own index, so a value in the result tells which source sample it came
    // from. A float holds whole numbers up to 2^24 exactly, far above the 80000 used here.
    for (int i = 0; i < 5 * 16000; ++i)
        samples[i] = float(i);
    // Cutting 1 to 2 s and 3 to 4 s from 5 s keeps 0 to 1, 2 to 3 and 4 to 5 s, which is 3 * 16000
    // samples. Sample 16000 of the result is therefore source sample 32000, and sample 32000 is
    // source sample 64000.
    const auto audio = SessionViewerViewModel::materializeAudio(pcm, {{1, 2}, {3, 4}});
    EXPECT_TRUE(audio.sourceSamples.pcm() == pcm);
    ASSERT_EQ(audio.activeSamples.size(), 3 * 16000);
    EXPECT_EQ(audio.activeSamples[15999], 15999.0f);
    EXPECT_EQ(audio.activeSamples[16000], 32000.0f) << "the second kept second starts at source 2 s";
    EXPECT_EQ(audio.activeSamples[32000], 64000.0f);
    EXPECT_DOUBLE_EQ(audio.timelineEnvelope.duration(), 3);
    EXPECT_TRUE(audio.preparedWAV.samples().sharesStorageWith(audio.activeSamples));

    // A range that begins before the cursor keeps nothing; one far beyond the end cuts nothing.
    EXPECT_EQ(SessionViewerViewModel::materializeAudio(pcm, {{1, 3}, {2, 4}}).activeSamples.size(), 2 * 16000);
    // 1e300 s fits a double but no integer sample index, and converting it unchecked would be
    // undefined behaviour, so it has to be limited to the recording's length first.
    EXPECT_EQ(SessionViewerViewModel::materializeAudio(pcm, {{1e300, 2e300}}).activeSamples.size(), 5 * 16000);

    // Seven bytes hold one whole 4-byte sample; the three left over are dropped.
    const auto seven = SessionViewerViewModel::materializeAudio(QByteArray(7, '\0'), {});
    EXPECT_EQ(seven.sourceSamples.size(), 1);
    const auto empty = SessionViewerViewModel::materializeAudio(QByteArray(), {});
    EXPECT_TRUE(empty.activeSamples.isEmpty());
    EXPECT_EQ(empty.timelineEnvelope.duration(), 0);

    // The token is cancelled before the call, so the preparation must throw instead of returning a
    // result that nobody wants.
    TaskHandle cancelled;
    cancelled.cancel();
    EXPECT_THROW(SessionViewerViewModel::materializeAudio(pcm, {{1, 2}}, cancelled.token()), CancellationError);
}

TEST_F(SessionViewerAudioTest, AnEmptyPayloadOrAFullyExcludedRecordingIsReadyWithoutAudio)
{
    // The one range covers all 12 s. The source samples stay complete while the active samples
    // come out empty, so ready means that the fetch succeeded and not that there is something to
    // play.
    writeTimelineEdits(sessionId, R"({"version":1,"exclusionRanges":[[0,12]]})");
    const auto model = loadedModel(scripted);
    awaitTask(model->requestAudio());
    EXPECT_EQ(model->audioState(), AudioState::ready());
    EXPECT_FALSE(model->hasAudio());
    EXPECT_EQ(model->sourcePCMSamples().size(), 12 * kRate);
    EXPECT_FALSE(model->canControlPlaybackTransport());
}

TEST_F(SessionViewerAudioTest, TransportWaitsForAudioThatChangedAndRestoresThePlayhead)
{
    const auto model = loadedModel(scripted);
    awaitTask(model->requestAudio());
    model->seekPlayback(4);
    ASSERT_DOUBLE_EQ(model->playbackEngine()->currentTime(), 4);

    // The store's audio changed (say, compressed): the action waits for the new audio, which
    // is loaded with the playhead where it was, and then runs.
    QList<double> seeks;
    QObject::connect(model.get(), &SessionViewerViewModel::playbackPositionRevisionChanged,
            [&] { seeks.append(model->playbackEngine()->currentTime()); });
    scripted->revisionBumps = 1;
    // The seek finds the loaded revision out of date and starts a refresh instead of moving the
    // old audio. Its target of 9 s is kept until the new audio is in.
    model->seekPlayback(9);
    EXPECT_TRUE(model->hasPlaybackRefreshTask());
    // Both conditions are needed: the revision alone can match before the waiting seek has run.
    ASSERT_TRUE(spinUntil([&] { return model->loadedAudioRevision() == scripted->audioRevision(sessionId)
                                       && model->playbackEngine()->currentTime() == 9; }));
    EXPECT_EQ(scripted->retrievals.load(), 2);
    ASSERT_GE(seeks.size(), 2);
    EXPECT_DOUBLE_EQ(seeks[seeks.size() - 2], 4) << "the playhead came back before the action ran";
    EXPECT_DOUBLE_EQ(seeks.last(), 9);

    // Without audio the transport does nothing, except pausing.
    awaitTask(model->loadSessionById(sessionId));
    ASSERT_FALSE(model->hasAudio());
    model->seekPlayback(3);
    model->skipPlayback(2);
    model->togglePlayback();
    EXPECT_FALSE(model->playbackEngine()->isPlaying());
    EXPECT_DOUBLE_EQ(model->playbackEngine()->currentTime(), 0);
}

TEST_F(SessionViewerAudioTest, WhileTheAudioIsReadToGoOnFromAPlaceTheClockShowsThatPlace)
{
    // A new viewer given the place its session was left at (the library window builds one when
    // the user comes back from another pane), and an open viewer whose stored audio changed.
    struct Case
    {
        const char *name;
        bool newViewer;
    };
    // The provider is made anew for each case, so the retrieval counts start from zero.
    for (const Case &c : {Case{"a new viewer of the session", true}, Case{"the stored audio changed", false}}) {
        SCOPED_TRACE(c.name);
        const auto provider = std::make_shared<ScriptedAudioPlaybackProvider>(storedAudio());
        const auto model = loadedModel(provider);
        if (c.newViewer) {
            // No audio is loaded yet, so the engine cannot seek; the model keeps the place and
            // uses it once the audio arrives.
            model->resumePlaybackAt(7);
        } else {
            awaitTask(model->requestAudio());
            model->seekPlayback(7);
            provider->revisionBumps = 1;
        }
        // Created after the place is set, so it sees only the clock changes that the request
        // itself brings.
        QSignalSpy clockChanges(model.get(), &SessionViewerViewModel::playbackClockTimeChanged);
        provider->hold = true;
        auto reading = model->requestAudio();
        ASSERT_TRUE(provider->waitUntilHeld());
        EXPECT_TRUE(model->audioState().isLoading());
        EXPECT_DOUBLE_EQ(model->playbackEngine()->currentTime(), 0) << "the engine holds no audio meanwhile";
        // The clock shows the place still to be restored and not the engine's position, which
        // would make it jump to 0 and back during the read.
        EXPECT_DOUBLE_EQ(model->playbackClockTime(), 7);
        EXPECT_FALSE(clockChanges.isEmpty());

        provider->release();
        awaitTask(std::move(reading));
        EXPECT_EQ(model->audioState(), AudioState::ready());
        EXPECT_DOUBLE_EQ(model->playbackEngine()->currentTime(), 7);
        EXPECT_DOUBLE_EQ(model->playbackClockTime(), 7);
        EXPECT_FALSE(model->playbackEngine()->isPlaying()) << "it was paused there";
        // The new viewer reads once; the open one read once before the change and once after it.
        // Restoring the place must not cost a further read.
        EXPECT_EQ(provider->retrievals.load(), c.newViewer ? 1 : 2) << "one read of the audio to go on from the place";
    }

    // Cleaned up while reading, or the read failing: no place to go on from is shown.
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the read fails" : "cleaned up while reading");
        const auto provider = std::make_shared<ScriptedAudioPlaybackProvider>(storedAudio());
        const auto model = loadedModel(provider);
        model->resumePlaybackAt(7);
        // The failure is set before the read, but the retrieval stops at the hold first, so the
        // clock can be seen at 7 before the error comes.
        if (fails)
            provider->failWith = [] { throw AudioPlaybackError(AudioPlaybackError::Kind::readFailed, QStringLiteral("gone")); };
        provider->hold = true;
        auto reading = model->requestAudio();
        ASSERT_TRUE(provider->waitUntilHeld());
        ASSERT_DOUBLE_EQ(model->playbackClockTime(), 7);
        if (!fails)
            model->cleanup();
        provider->release();
        awaitTask(std::move(reading));
        EXPECT_FALSE(model->hasAudio());
        // A place that can no longer be reached must be forgotten along with the read, or the
        // clock would go on showing 7 s with no audio behind it.
        EXPECT_DOUBLE_EQ(model->playbackClockTime(), 0);
    }
}

TEST_F(SessionViewerAudioTest, APlaceGivenWhileTheAudioIsReadIsWhereItGoesOn)
{
    // The library window hands a viewer its place and asks for the audio; the audio may be asked
    // for again (the play button, another pane) before the first read ends.
    struct Case
    {
        const char *name;
        // Empty when the viewer had no place as the read began; 3.0 checks that the later place of
        // 7 s wins over it.
        std::optional<double> placeBeforeTheRead;
        bool askedAgain;
    };
    for (const Case &c : {Case{"given during a read of an open viewer", std::nullopt, false},
                          Case{"given during the read, then the audio asked for again", std::nullopt, true},
                          Case{"a newer place than the one the read began with", 3.0, true}}) {
        SCOPED_TRACE(c.name);
        const auto provider = std::make_shared<ScriptedAudioPlaybackProvider>(storedAudio());
        const auto model = loadedModel(provider);
        if (c.placeBeforeTheRead)
            model->resumePlaybackAt(*c.placeBeforeTheRead);
        provider->hold = true;
        auto reading = model->requestAudio();
        ASSERT_TRUE(provider->waitUntilHeld());
        // Arrives while the fetch is under way, so the place has to be looked up when the read
        // ends and not fixed when it begins.
        model->resumePlaybackAt(7);
        EXPECT_DOUBLE_EQ(model->playbackClockTime(), 7);
        // This request ends while the first is still held. It must not take the empty engine's
        // position of 0 as the place to go on from.
        if (c.askedAgain)
            awaitTask(model->requestAudio());
        EXPECT_DOUBLE_EQ(model->playbackClockTime(), 7);

        provider->release();
        awaitTask(std::move(reading));
        EXPECT_EQ(model->audioState(), AudioState::ready());
        EXPECT_DOUBLE_EQ(model->playbackEngine()->currentTime(), 7);
        EXPECT_DOUBLE_EQ(model->playbackClockTime(), 7);
        // Neither the new place nor the repeated request starts another read.
        EXPECT_EQ(provider->retrievals.load(), 1);
    }
}
