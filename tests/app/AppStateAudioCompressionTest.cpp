// Compression of retained audio driven by the application state over the real library: it
// waits while the application is busy with a session's audio and runs once it is idle.
#include "AppStateRecordingFixture.h"

#include "core/compression/AudioPayloadFormat.h"
#include "core/library/LibrarySession.h"
#include "platform/SessionServiceProtocol.h"

#include <cmath>

using namespace orvella;
using namespace orvella::test;
using namespace std::chrono_literals;

namespace {

// Makes mono float samples at 16000 a second that switch between a 220 Hz tone and silence. `i /
// 4000` goes up every quarter of a second, so samples 0 to 3999 hold the tone, 4000 to 7999 are
// zero, and so on.
QByteArray tonePcm(int seconds)
{
    // Four seconds take 64000 samples, or 256000 bytes. The buffer may start uninitialized because
    // the loop below writes each sample.
    QByteArray pcm(qsizetype(16000) * seconds * qsizetype(sizeof(float)), Qt::Uninitialized);
    auto *samples = reinterpret_cast<float *>(pcm.data());
    for (int i = 0; i < 16000 * seconds; ++i)
        samples[i] = (i / 4000) % 2 ? 0.0f : 0.3f * float(std::sin(2 * 3.14159265 * 220.0 * i / 16000.0));
    return pcm;
}

// Adds an opened library with the compression policy switched on, a store to write and inspect
// audio, and a record of the sessions reported as changed.
class AppStateAudioCompression : public AppStateRecordingFixture
{
protected:
    void SetUp() override
    {
        AppStateRecordingFixture::SetUp();
        // The key is in place before the bootstrap is scheduled. The index appears some time
        // later, hence the wait, and the session service is only made once it exists.
        library.keyring->setKeyringContent(LibraryFolder::randomKey());
        state->scheduleSpeakerServicesBootstrap();
        ASSERT_TRUE(waitUntil([&] { return state->sessionIndex() != nullptr; }));
        auto value = configuration->configuration();
        value.audioFidelityPolicy = core::AudioFidelityPolicy::compressAfterAnalysis;
        configuration->updateConfiguration(value);
        // The new policy reaches the state through the configuration and not by a direct call, so
        // a test must not start before the state shows it.
        ASSERT_TRUE(waitUntil([&] {
            return state->configuration().audioFidelityPolicy == core::AudioFidelityPolicy::compressAfterAnalysis;
        }));
        store = state->makeSessionService();
        ASSERT_TRUE(store);
        // Collects the id carried by each change notice, which lets a test check that a finished
        // compression was announced.
        center.addObserver(NotificationNames::sessionDataDidChange(), &observer, [this](const Notification &notification) {
            changedSessions << notification.object.toString();
        });
    }

    // Stores a session with four seconds of uncompressed audio and no transcript. Callers pass
    // different values of `minutesAgo` so that the sessions start at different times.
    QString sessionWithAudio(int minutesAgo)
    {
        const QDateTime start = QDateTime::currentDateTime().addSecs(-60 * minutesAgo);
        const QString id = awaitTask(store->createSession(start));
        core::LibrarySession session;
        session.id = id;
        session.startedAt = QDateTime::fromMSecsSinceEpoch(start.toMSecsSinceEpoch());
        session.duration = 4;
        awaitTask(store->saveSession(session, {}));
        awaitTask(store->writeRetainedAudio(id, tonePcm(4)));
        return id;
    }

    // Audio whose format the store cannot tell counts as plain PCM, so `compressed` is true only
    // when another format was really reported.
    core::AudioPayloadFormat format(const QString &id)
    {
        return awaitTask(store->audioPayloadFormat(id)).value_or(core::AudioPayloadFormat::pcmFloat32);
    }

    bool compressed(const QString &id) { return format(id) != core::AudioPayloadFormat::pcmFloat32; }

    // Several poll intervals of the queue pass while the condition holds.
    void pollWhileBusy()
    {
        // Four steps of five seconds, each followed by the work that has come due. A queue that
        // held back only at its first look would be caught by a later one.
        for (int i = 0; i < 4; ++i) {
            clock.advance(5s);
            settle();
        }
    }

    std::shared_ptr<SessionServiceProtocol> store;
    QObject observer;
    QStringList changedSessions;
    // The hooks installed by the tests read these flags at each call, so changing a flag takes
    // effect at once.
    bool refining = false;
    bool presented = false;
    bool preparing = false;
};

TEST_F(AppStateAudioCompression, WaitsWhileTheApplicationIsBusyAndRunsWhenIdle)
{
    state->speakerActivity.isRefinementActive = [this] { return refining; };
    state->speakerActivity.isAttributionPresented = [this] { return presented; };
    state->speakerActivity.isPreparingSpeakerAttribution = [this] { return preparing; };

    // `set(true)` brings about one reason for being busy and `set(false)` ends it, so the loop can
    // treat a real recording and a plain flag alike.
    struct Case
    {
        const char *name;
        std::function<void(bool busy)> set;
    };
    const QList<Case> cases{
        {"recording",
         [this](bool busy) {
             if (busy) {
                 startRecording(MeetingRecordingOwner::manual());
             } else {
                 // Pausing takes effect later, so the case waits until the service no longer runs.
                 // A failed assertion here leaves only the lambda, and the idle check in the loop
                 // then reports the state.
                 state->pauseSession();
                 ASSERT_TRUE(waitUntil([&] { return !state->serviceState().isRunning(); }));
             }
         }},
        {"refining", [this](bool busy) { refining = busy; }},
        {"identifying speakers", [this](bool busy) { presented = busy; }},
        {"preparing identification", [this](bool busy) { preparing = busy; }},
    };
    int minutes = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = sessionWithAudio(minutes += 10);
        c.set(true);
        // Checked before the enqueue; if the application were idle, the job could run and the
        // waiting would prove nothing.
        ASSERT_TRUE(state->isAudioCompressionBusy());
        awaitTask(state->audioCompressQueue().enqueue(id));
        pollWhileBusy();
        EXPECT_FALSE(compressed(id));
        EXPECT_TRUE(state->audioCompressQueue().pendingSessionIds().contains(id));

        // Ending the reason is not enough by itself: the clock has to move on five seconds for the
        // queue to look again. Once it is inactive, the audio must be compressed and the change
        // announced.
        c.set(false);
        EXPECT_FALSE(state->isAudioCompressionBusy());
        clock.advance(5s);
        EXPECT_TRUE(waitUntil([&] { return !state->audioCompressQueue().isActive(); }));
        EXPECT_TRUE(compressed(id));
        EXPECT_TRUE(changedSessions.contains(id));
    }
}

// Deletion is respected at three points: when the startup scan fills the queue, when a queued job
// runs, and when compression is called directly.
TEST_F(AppStateAudioCompression, DeletedSessionsAreNeitherEnqueuedNorCompressed)
{
    const QString kept = sessionWithAudio(30);
    const QString deleted = sessionWithAudio(40);
    const QString recording = sessionWithAudio(1);
    service->setSessionId(recording);
    state->deletedSessionIDs.insert(deleted);

    // Busy while the scan fills the queue, so what it enqueued can be read.
    state->speakerActivity.isRefinementActive = [this] { return refining; };
    refining = true;
    awaitTask(state->enqueuePendingAudioCompressionOnStartup());
    const QStringList pending = state->audioCompressQueue().pendingSessionIds();
    EXPECT_TRUE(pending.contains(kept));
    EXPECT_FALSE(pending.contains(deleted));
    EXPECT_FALSE(pending.contains(recording));

    // Deleted after it was enqueued: the job is done with it and leaves the audio alone.
    state->deletedSessionIDs.insert(kept);
    // The queue may now work through what the scan left in it, with `kept` marked as deleted in
    // the meantime.
    refining = false;
    clock.advance(5s);
    EXPECT_TRUE(waitUntil([&] { return !state->audioCompressQueue().isActive(); }));
    EXPECT_FALSE(compressed(kept));
    EXPECT_FALSE(compressed(deleted));
    // The result is `done` and not `retry`, so a deleted session does not keep coming back.
    EXPECT_EQ(awaitTask(state->compressSessionAudio(deleted)), core::AudioCompressQueue::RunResult::done);
}

// A session in use gives `retry` and stays uncompressed, once because it is being recorded and
// once because its speakers are being identified. When neither holds, the same call compresses it.
TEST_F(AppStateAudioCompression, TheSessionBeingRecordedOrIdentifiedIsRetried)
{
    const QString id = sessionWithAudio(50);
    service->setSessionId(id);
    EXPECT_EQ(awaitTask(state->compressSessionAudio(id)), core::AudioCompressQueue::RunResult::retry);
    service->setSessionId(std::nullopt);

    // The hook reads this variable when called, so the test can later end the identification by
    // clearing it.
    std::optional<QString> named = id;
    state->speakerActivity.attributionSessionId = [&] { return named; };
    state->speakerActivity.isAttributionPresented = [] { return true; };
    EXPECT_TRUE(state->isEditingSpeakers(id));
    // Only the session named by the hook counts as being edited, not every session while
    // identification is shown.
    EXPECT_FALSE(state->isEditingSpeakers(QStringLiteral("20200101-000000")));
    EXPECT_EQ(awaitTask(state->compressSessionAudio(id)), core::AudioCompressQueue::RunResult::retry);
    EXPECT_FALSE(compressed(id));

    // Identification is still presented, which makes the queue wait in the first test. The direct
    // call looks at the session's own id, finds it no longer named, and goes ahead.
    named = std::nullopt;
    EXPECT_FALSE(state->isEditingSpeakers(id));
    EXPECT_EQ(awaitTask(state->compressSessionAudio(id)), core::AudioCompressQueue::RunResult::done);
    EXPECT_TRUE(compressed(id));
}

} // namespace
