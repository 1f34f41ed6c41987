// The combined download of the transcription and speaker-recognition models: its one progress
// value, its states, and which model a failure is recorded against.
#include "app/RequiredModelsDownloadFlow.h"
#include "support/VirtualClock.h"

#include "platform/OrvellaError.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

using namespace orvella;
using namespace std::chrono_literals;
using Kind = RequiredModelsDownloadState::Kind;

namespace {

// Drives the combined model download through fake steps whose waits run on a virtual clock, so no
// network or real time is involved. The fixture builds a flow whose steps report one half, sleep
// one virtual second and then succeed, throw or leave the model unverified. A test sets the
// pending fields, calls start(), and alternates clock.advance() with settleDownloads(). The
// settling comes after every start and every advance, because coroutine continuations run from the
// event loop and one pass may only queue the next. The fixture's counters and recorded service
// states then show what the flow did.
void settleDownloads()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}

// The total is the megabytes done over the megabytes of both models. With 486 and 28 at one half,
// the first step gives 243 / 514 and the second gives (486 + 14) / 514 = 500 / 514, so the bar
// does not jump back between the steps.
TEST(RequiredModelsDownloadSizes, WeighEachDownloadByItsSize)
{
    struct Case
    {
        int transcription;
        int speaker;
        double fraction;
        // Expected total while the transcription model is at this fraction and the speaker model
        // has not begun.
        double duringTranscription;
        // Expected total while the speaker model is at this fraction, with the transcription model
        // counted as complete.
        double duringSpeaker;
    };
    const Case cases[] = {
        {486, 28, 0.5, 243.0 / 514, 500.0 / 514},
        {486, 28, 1.0, 486.0 / 514, 1.0},
        {77, 0, 0.3, 0.3, 1.0},  // only the transcription model: its own fraction
        {0, 28, 0.25, 0.0, 0.25}, // only the speaker model: its own fraction
        {0, 0, 0.5, 0.0, 0.0},    // nothing weighs: the total never divides by zero
    };
    for (const Case &c : cases) {
        const RequiredModelsDownloadSizes sizes{c.transcription, c.speaker};
        EXPECT_DOUBLE_EQ(sizes.duringTranscription(c.fraction), c.duringTranscription) << c.transcription << "+" << c.speaker;
        EXPECT_DOUBLE_EQ(sizes.duringSpeakerRecognition(c.fraction), c.duringSpeaker) << c.transcription << "+" << c.speaker;
    }
}

// Downloads that report half-way, then wait for the virtual clock, then end as told.
class RequiredModelsDownloadFlowTest : public ::testing::Test
{
protected:
    // How a fake download ends once its sleep is over. With unverified the transcription step
    // returns normally but leaves downloaded false, so only the flow's own check afterwards can
    // notice; the speaker step treats it like succeed.
    enum class End { succeed, fail, unverified };

    // The steps capture the fixture, so the returned flow must not outlive it. They read the
    // chosen End only after the sleep, which means a test can set it at any time before advancing
    // the clock.
    std::unique_ptr<RequiredModelsDownloadFlow> makeFlow()
    {
        RequiredModelsDownloadFlow::Steps steps;
        steps.downloadTranscription = [this](RequiredModelsDownloadFlow::Progress progress,
                                             CancellationToken token) -> QCoro::Task<> {
            ++transcriptionDownloads;
            progress(0.5);
            // The token goes into the sleep, so a cancelled run ends here and reaches neither the
            // failure nor the assignment below.
            co_await clock.sleep(1s, token);
            if (transcriptionEnd == End::fail)
                throw OrvellaError(QStringLiteral("The server closed the connection."));
            downloaded = transcriptionEnd != End::unverified;
        };
        steps.transcriptionIsDownloaded = [this] { return downloaded; };
        steps.downloadSpeakerRecognition = [this](RequiredModelsDownloadFlow::Progress progress,
                                                  CancellationToken token) -> QCoro::Task<> {
            ++speakerDownloads;
            progress(0.5);
            co_await clock.sleep(1s, token);
            if (speakerEnd == End::fail)
                throw OrvellaError(QStringLiteral("The speaker model could not be fetched."));
        };
        steps.applyServiceState = [this](const core::ServiceState &state) { serviceStates.append(state); };
        steps.startWaitingSession = [this] { ++sessionStarts; };
        return std::make_unique<RequiredModelsDownloadFlow>(std::move(steps));
    }

    VirtualClock clock;
    End transcriptionEnd = End::succeed;
    End speakerEnd = End::succeed;
    // Stands for the model being present: written at the end of the fake transcription step and
    // read back through transcriptionIsDownloaded.
    bool downloaded = false;
    int transcriptionDownloads = 0;
    int speakerDownloads = 0;
    int sessionStarts = 0;
    // Every service state the flow applied, in order. It is empty until the first report, so
    // last() may only be read after settling.
    QList<core::ServiceState> serviceStates;
};

TEST_F(RequiredModelsDownloadFlowTest, BothModelsShowOneProgressAndStartTheWaitingRecordingOnce)
{
    auto flow = makeFlow();
    flow->transcriptionPendingSizeMB = 486;
    flow->speakerPending = true;
    flow->startSessionAfterDownload = true;
    flow->start();
    EXPECT_EQ(flow->state().kind, Kind::downloadingTranscription);
    EXPECT_TRUE(flow->isDownloadingTranscription());
    settleDownloads();
    EXPECT_NEAR(flow->progress(), 243.0 / 514, 1e-9);
    EXPECT_NEAR(serviceStates.last().downloadProgress(), 0.473, 1e-3);

    // The first second ends the transcription step, and settling carries the run into the speaker
    // step up to its half-way report.
    clock.advance(1s);
    settleDownloads();
    EXPECT_EQ(flow->state().kind, Kind::downloadingSpeakerRecognition);
    EXPECT_FALSE(flow->transcriptionPendingSizeMB);
    // The pending size is already cleared here, yet the total still counts 486 MB as done: the
    // weights must come from the start of the run and not from the pending field.
    EXPECT_NEAR(flow->progress(), 500.0 / 514, 1e-9);
    EXPECT_NEAR(serviceStates.last().downloadProgress(), 0.973, 1e-3);
    EXPECT_EQ(sessionStarts, 0);

    clock.advance(1s);
    settleDownloads();
    EXPECT_EQ(flow->state().kind, Kind::completed);
    EXPECT_DOUBLE_EQ(flow->progress(), 1.0);
    EXPECT_TRUE(serviceStates.last().isIdle());
    EXPECT_FALSE(flow->speakerPending);
    EXPECT_FALSE(flow->startSessionAfterDownload);
    EXPECT_EQ(sessionStarts, 1);
}

// With no transcription size pending, the speaker model carries the whole weight, so its half is
// also the total's half.
TEST_F(RequiredModelsDownloadFlowTest, OnlyTheSpeakerModelStartsInItsOwnStep)
{
    auto flow = makeFlow();
    flow->speakerPending = true;
    flow->start();
    EXPECT_EQ(flow->state().kind, Kind::downloadingSpeakerRecognition);
    EXPECT_TRUE(serviceStates.isEmpty()); // the service state follows the first report
    settleDownloads();
    EXPECT_DOUBLE_EQ(flow->progress(), 0.5);
    EXPECT_EQ(transcriptionDownloads, 0);
    clock.advance(1s);
    settleDownloads();
    EXPECT_EQ(flow->state().kind, Kind::completed);
}

TEST_F(RequiredModelsDownloadFlowTest, AFailureIsRecordedAgainstTheModelThatFailed)
{
    struct Case
    {
        const char *name;
        End transcription;
        End speaker;
        QString message;
        bool transcriptionFailed;
    };
    const QList<Case> cases{
        {"transcription download fails", End::fail, End::succeed, QStringLiteral("The server closed the connection."), true},
        {"transcription not verified", End::unverified, End::succeed, QStringLiteral("Download verification failed"), true},
        {"speaker download fails", End::succeed, End::fail, QStringLiteral("The speaker model could not be fetched."), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        transcriptionEnd = c.transcription;
        speakerEnd = c.speaker;
        // The flag outlives a case, so it is reset to make each one begin without a transcription
        // model.
        downloaded = false;
        serviceStates.clear();
        auto flow = makeFlow();
        flow->transcriptionPendingSizeMB = 153;
        flow->speakerPending = true;
        flow->startSessionAfterDownload = true;
        flow->start();
        settleDownloads();
        clock.advance(1s);
        settleDownloads();
        // Only the speaker case needs this second advance: its first second goes to the successful
        // transcription download. The other two cases have already failed.
        clock.advance(1s);
        settleDownloads();

        EXPECT_EQ(flow->state(), RequiredModelsDownloadState::failed(c.message));
        // The service state carries the prefix for display, while the flow's state and its
        // per-model errors keep the bare message.
        EXPECT_EQ(serviceStates.last().errorMessage(), QStringLiteral("Download failed: ") + c.message);
        EXPECT_EQ(flow->transcriptionError(), c.transcriptionFailed ? std::optional<QString>(c.message) : std::nullopt);
        EXPECT_EQ(flow->speakerError(), c.transcriptionFailed ? std::nullopt : std::optional<QString>(c.message));
        EXPECT_FALSE(flow->isDownloadingTranscription());
        EXPECT_FALSE(flow->isDownloadingSpeakerRecognition());
        // What failed stays waiting for the next attempt, and so does the recording start.
        EXPECT_EQ(flow->transcriptionPendingSizeMB.has_value(), c.transcriptionFailed);
        // True in all three cases: the speaker model was either never reached or is the one that
        // failed.
        EXPECT_TRUE(flow->speakerPending);
        EXPECT_TRUE(flow->startSessionAfterDownload);
        EXPECT_EQ(sessionStarts, 0);
    }
}

TEST_F(RequiredModelsDownloadFlowTest, CancellingForgetsTheWaitingRecordingAndARestartCancelsTheEarlierRun)
{
    auto flow = makeFlow();
    flow->transcriptionPendingSizeMB = 77;
    flow->speakerPending = true;
    flow->startSessionAfterDownload = true;
    flow->start();
    settleDownloads();
    flow->start(); // a second start replaces the first run
    settleDownloads();
    EXPECT_EQ(transcriptionDownloads, 2);

    flow->cancel();
    EXPECT_EQ(flow->state().kind, Kind::idle);
    EXPECT_DOUBLE_EQ(flow->progress(), 0.0);
    EXPECT_FALSE(flow->startSessionAfterDownload);
    EXPECT_FALSE(flow->transcriptionPendingSizeMB);
    EXPECT_TRUE(serviceStates.last().isIdle());
    // Five seconds would be enough for both one-second steps, so a run that survived the cancel
    // would show up as a speaker download or a session start.
    clock.advance(5s);
    settleDownloads();
    EXPECT_EQ(flow->state().kind, Kind::idle);
    EXPECT_EQ(speakerDownloads, 0);
    EXPECT_EQ(sessionStarts, 0);
}

// The first run is cancelled in its sleep and unwinds while the second is active. Its ending must
// not reset the state, the pending fields or the waiting recording of the second run.
TEST_F(RequiredModelsDownloadFlowTest, AReplacedRunDoesNotUndoTheRunThatReplacedIt)
{
    auto flow = makeFlow();
    flow->transcriptionPendingSizeMB = 77;
    flow->speakerPending = true;
    flow->startSessionAfterDownload = true;
    flow->start();
    settleDownloads();
    flow->start();
    settleDownloads();
    // Two advances finish the second run, one for each model; the third leaves room for any late
    // effect of the first.
    for (int i = 0; i < 3; ++i) {
        clock.advance(1s);
        settleDownloads();
    }
    EXPECT_EQ(flow->state().kind, Kind::completed);
    EXPECT_TRUE(serviceStates.last().isIdle());
    // One speaker download, because the replaced run never got past its transcription step.
    EXPECT_EQ(speakerDownloads, 1);
    EXPECT_EQ(sessionStarts, 1);
}

} // namespace
