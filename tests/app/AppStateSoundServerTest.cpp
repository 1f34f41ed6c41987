// Start Listening looks at the permissions again before it decides, and a sound server that goes
// away ends the recording at once with the reason in the library window as well.
#include "AppStateRecordingFixture.h"

using namespace orvella;
using namespace orvella::test;
using namespace std::chrono_literals;

namespace {

const QString kNoSoundServer = QStringLiteral("No sound server is running. Start PulseAudio or PipeWire, then try again.");
const QString kSoundServerStopped = QStringLiteral(
    "The sound server stopped, so the recording ended. Start PulseAudio or PipeWire, then start listening again.");

class AppStateSoundServerTest : public AppStateRecordingFixture
{
protected:
    // What the menu shows: the status the last look found.
    void lookAt(int status)
    {
        permissions->setStatus(status);
        launch(permissions->checkPermissions());
        settle();
    }
};

} // namespace

TEST_F(AppStateSoundServerTest, StartListeningLooksAgainAndThenStartsSaysThereIsNoServerOrAsksForPermissions)
{
    permissions->guidance = kNoSoundServer;
    enum class Outcome { records, noSoundServer, permissionsWindow };
    struct Case
    {
        const char *name;
        int shown; // the status of the last look
        int found; // what Start's own look finds
        Outcome outcome;
    };
    const Case cases[] = {
        {"the sound server came back since the last look", 4, 0, Outcome::records},
        {"still no sound server", 4, 4, Outcome::noSoundServer},
        {"the sound server went away since the last look", 0, 4, Outcome::noSoundServer},
        {"a microphone was plugged in since", 1, 0, Outcome::records},
        {"the microphone was unplugged since", 0, 1, Outcome::permissionsWindow},
        {"everything in place", 0, 0, Outcome::records},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        lookAt(c.shown);
        state->setShouldShowPermissions(false);
        state->setShouldOpenLibrary(false);
        const int startsBefore = service->startCalls();
        const int checksBefore = permissions->checks;

        permissions->changeAtNextCheck(c.found);
        state->startListening();
        ASSERT_TRUE(waitUntil([&] {
            return state->serviceState().isRunning() || state->soundServerNotice() || state->shouldShowPermissions();
        }));
        EXPECT_EQ(permissions->checks, checksBefore + 1) << "one look before the decision";
        EXPECT_EQ(service->startCalls() - startsBefore, c.outcome == Outcome::records ? 1 : 0);
        EXPECT_EQ(state->shouldShowPermissions(), c.outcome == Outcome::permissionsWindow);
        EXPECT_EQ(state->soundServerNotice(), c.outcome == Outcome::noSoundServer ? std::optional(kNoSoundServer) : std::nullopt);
        // The library window is where the missing server is told.
        EXPECT_EQ(state->shouldOpenLibrary(), c.outcome == Outcome::noSoundServer);

        if (c.outcome == Outcome::records) {
            state->pauseSession();
            ASSERT_TRUE(waitUntil([&] { return !state->serviceState().isRunning() && !state->hasOutstandingRecordingActivity(); }));
        }
        state->dismissSoundServerNotice();
    }
}

TEST_F(AppStateSoundServerTest, ANoticeOfAMissingServerStaysUntilARecordingStarts)
{
    permissions->guidance = kNoSoundServer;
    lookAt(4);
    permissions->changeAtNextCheck(4);
    state->startListening();
    ASSERT_TRUE(waitUntil([&] { return state->soundServerNotice().has_value(); }));

    // Looks that find the server back do not take the notice away before it is read.
    lookAt(0);
    EXPECT_EQ(state->soundServerNotice(), kNoSoundServer);

    state->startListening();
    ASSERT_TRUE(waitUntil([&] { return state->serviceState().isRunning(); }));
    EXPECT_FALSE(state->soundServerNotice().has_value());
}

TEST_F(AppStateSoundServerTest, TheSoundServerGoingAwayEndsTheRecordingAtOnceAndTheReasonStays)
{
    struct Case
    {
        const char *name;
        std::function<void()> loss;
    };
    const Case cases[] = {
        // The capture's own report arrives first: no need to wait for the next permission look.
        {"reported by the capture",
         [&] {
             permissions->changeAtNextCheck(4);
             service->onCaptureWarning(core::AudioCaptureError(core::AudioCaptureError::Kind::audioServerUnavailable));
         }},
        // A look while recording finds it gone (the capture said nothing).
        {"found by the permission look",
         [&] {
             permissions->setStatus(4);
             clock.advance(5s);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        permissions->setStatus(0);
        launch(permissions->checkPermissions());
        service->setCaptureWarning(std::nullopt);
        startRecording(MeetingRecordingOwner::manual());
        EXPECT_FALSE(state->soundServerNotice().has_value());
        const QStringList stopsBefore = service->stopReasons();

        c.loss();
        ASSERT_TRUE(waitUntil([&] { return state->serviceState().isError(); }));
        EXPECT_EQ(state->serviceState().errorMessage(), kSoundServerStopped);
        EXPECT_EQ(service->stopReasons().mid(stopsBefore.size()), QStringList{kSoundServerStopped}) << "stopped once";
        EXPECT_EQ(state->soundServerNotice(), kSoundServerStopped);
        EXPECT_TRUE(state->currentMeetingRecordingOwner().isNone());
        EXPECT_FALSE(state->hasPermissionCheckTimer());
        // The permission block of the menu learns of it too.
        ASSERT_TRUE(waitUntil([&] { return permissions->status() == 4; }));

        // Later looks and reports change nothing of what the window says.
        settle();
        EXPECT_EQ(service->stopReasons().size(), stopsBefore.size() + 1);
        EXPECT_EQ(state->soundServerNotice(), kSoundServerStopped);
        state->dismissSoundServerNotice();
        EXPECT_FALSE(state->soundServerNotice().has_value());
    }
}
