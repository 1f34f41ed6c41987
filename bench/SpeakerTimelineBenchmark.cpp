// The speaker timeline on a three-hour session (about 4,000 segments of four speakers, and the
// whole recording's envelope, in a real encrypted library), offscreen: one frame while playing
// (the engine's position moves, the timeline repaints what changed) with the whole session shown
// and zoomed to a minute with following (the window moves with every tick, so the lanes are drawn
// anew); median and worst frame of each. Also the first paint of the whole timeline. The same
// session spoken by forty speakers (no retained audio) shows what lanes past the visible rows
// cost: opening the timeline, and a frame zoomed with following.
#include "support/BenchmarkLibrary.h"

#include "core/playback/AudioPlaybackEngine.h"
#include "viewer/SessionViewerViewModel.h"
#include "viewer/SpeakerTimelineView.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include "support/BenchmarkMain.h"

using namespace orvella;
using namespace orvella::core;
using namespace orvella::bench;

namespace {

constexpr int kFrames = 400;
// A playback tick: the engine reports its position about 20 times a second.
constexpr double kTickSeconds = 0.05;

// The three-hour session, loaded into a model once for every benchmark: four speakers with its
// audio, or forty without.
struct ThreeHourSession
{
    explicit ThreeHourSession(int speakers = 4, bool withAudio = true)
        : speakers(speakers)
        , withAudio(withAudio)
        , library(ThreeHourSessionShape{.texts = {QStringLiteral("the budget review moves to thursday afternoon")},
                                        .speakers = speakers,
                                        .retainedAudio = withAudio})
        , model(std::make_unique<SessionViewerViewModel>(library.service, nullptr, nullptr, nullptr, library.provider,
                                                         library.memory, nullptr))
    {
        await(model->loadSessionById(library.id));
        if (withAudio)
            await(model->requestAudio());
    }

    static ThreeHourSession &shared()
    {
        static ThreeHourSession session;
        return session;
    }

    static ThreeHourSession &fortySpeakers()
    {
        static ThreeHourSession session(40, false);
        return session;
    }

    bool ready() const
    {
        return model->segments().size() == ThreeHourSessionLibrary::segments && model->speakerTimeline().lanes().size() == speakers
            && (!withAudio
                || (model->hasAudio() && model->timelineEnvelope().duration() > ThreeHourSessionLibrary::seconds - 1));
    }

    int speakers;
    bool withAudio;
    ThreeHourSessionLibrary library;
    std::unique_ptr<SessionViewerViewModel> model;
};

// The timeline as the viewer shows it, in a window of the detail column's size.
std::unique_ptr<HistoricalSpeakerTimelineView> shownTimeline(SessionViewerViewModel &model)
{
    auto timeline = std::make_unique<HistoricalSpeakerTimelineView>(&model, 800);
    timeline->resize(900, 300);
    timeline->show();
    QCoreApplication::processEvents();
    return timeline;
}

// Frames of playback: each tick reports the engine's next position as its ticker does, and the
// frame ends when the timeline has painted what changed.
void playFrames(benchmark::State &state, ThreeHourSession &session, bool zoomed)
{
    if (!session.ready()) {
        state.SkipWithError("the session did not load whole");
        return;
    }
    core::AudioPlaybackEngine *engine = session.model->playbackEngine();
    QList<double> frames;
    for (auto _ : state) {
        auto timeline = shownTimeline(*session.model);
        double time = 1800;
        if (zoomed)
            timeline->setNavigation(timeline->navigation().zoomedIn(time, std::nullopt));
        QCoreApplication::processEvents();
        const int drawnBefore = timeline->laneTracks().value(0)->contentRenderCount();
        frames.clear();
        for (int i = 0; i < kFrames; ++i) {
            time += kTickSeconds;
            QElapsedTimer timer;
            timer.start();
            Q_EMIT engine->currentTimeChanged(time);
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
            frames.append(double(timer.nsecsElapsed()) / 1e6);
        }
        const int drawn = timeline->laneTracks().value(0)->contentRenderCount() - drawnBefore;
        state.counters["lane_redraws"] = drawn;
        if (zoomed != (drawn > 0)) {
            state.SkipWithError(zoomed ? "following did not move the window" : "a tick redrew the lanes");
            return;
        }
    }
    std::sort(frames.begin(), frames.end());
    state.counters["frames"] = double(frames.size());
    state.counters["median_ms"] = frames[frames.size() / 2];
    state.counters["p95_ms"] = frames[frames.size() * 95 / 100];
    state.counters["worst_ms"] = frames.last();
}

void BM_PlayingFrameWholeSession(benchmark::State &state)
{
    playFrames(state, ThreeHourSession::shared(), false);
}
BENCHMARK(BM_PlayingFrameWholeSession)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PlayingFrameZoomedFollowing(benchmark::State &state)
{
    playFrames(state, ThreeHourSession::shared(), true);
}
BENCHMARK(BM_PlayingFrameZoomedFollowing)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PlayingFrameZoomedFollowingFortySpeakers(benchmark::State &state)
{
    playFrames(state, ThreeHourSession::fortySpeakers(), true);
}
BENCHMARK(BM_PlayingFrameZoomedFollowingFortySpeakers)->Unit(benchmark::kMillisecond)->Iterations(1);

// The first paint of the whole timeline: every lane and the waveform drawn from nothing.
void BM_FirstPaintWholeSession(benchmark::State &state)
{
    ThreeHourSession &session = ThreeHourSession::shared();
    if (!session.ready()) {
        state.SkipWithError("the session did not load whole");
        return;
    }
    for (auto _ : state) {
        auto timeline = std::make_unique<HistoricalSpeakerTimelineView>(session.model.get(), 800);
        timeline->resize(900, 300);
        QElapsedTimer timer;
        timer.start();
        timeline->show();
        timeline->repaint();
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
}
BENCHMARK(BM_FirstPaintWholeSession)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// Opening the timeline of forty speakers, of whom the detail height shows about ten rows: the
// view built, laid out and painted once.
void BM_OpenFortySpeakers(benchmark::State &state)
{
    ThreeHourSession &session = ThreeHourSession::fortySpeakers();
    if (!session.ready()) {
        state.SkipWithError("the session did not load whole");
        return;
    }
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        auto timeline = std::make_unique<HistoricalSpeakerTimelineView>(session.model.get(), 800);
        timeline->resize(900, 400);
        timeline->show();
        timeline->repaint();
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        state.counters["visible_rows"] = timeline->visibleLaneCount();
        state.counters["built_rows"] = double(timeline->laneTracks().size());
    }
}
BENCHMARK(BM_OpenFortySpeakers)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    return runRegisteredBenchmarks(argc, argv);
}
