// The session viewer's views on a three-hour session (4,000 transcript segments in a real
// encrypted library): from the viewer's creation to its first painted frame with the whole
// transcript; one search keystroke (filter, rebuild of the text, paint); and the frames of
// scrolling through the transcript a page at a time from its first paint (median and worst, in
// wall time and in the main thread's CPU time: on a busy machine a frame's wall time also holds
// the time the thread waited for a processor), with the event loop's longest turn between frames,
// without and with a speaker selected on the timeline (its lines marked in the margin).
//
// On a virtual machine the thread's CPU clock also runs while the host has taken the processor
// away, so a frame can read 50-150 ms of "CPU" time that was no work of ours. Each scrolling run
// therefore also times as many units of fixed arithmetic (about 1 ms each) on the same thread
// right after it: their worst (`control_worst_cpu_ms`) is the machine's own, and a worst frame
// of that size says nothing about the view.
#include "support/BenchmarkLibrary.h"

#include "viewer/NativeTranscriptTextView.h"
#include "viewer/SessionViewerViewModel.h"
#include "viewer/SessionViewerWindow.h"
#include "viewer/TranscriptScrollView.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

using namespace orvella;
using namespace orvella::core;
using namespace orvella::bench;

namespace {

constexpr int kSegments = ThreeHourSessionLibrary::segments;

template<typename Predicate> void spinUntil(Predicate done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

// Three speakers, every fifth segment the microphone's, three texts in turn.
ThreeHourSessionLibrary &transcript()
{
    static ThreeHourSessionLibrary instance(ThreeHourSessionShape{
        .texts = {QStringLiteral("we should look at the numbers for the next quarter before friday"),
                  QStringLiteral("the budget review moves to thursday afternoon"),
                  QStringLiteral("can everyone send their slides by the end of the day please")},
        .speakers = 3,
        .microphoneEvery = 5,
    });
    return instance;
}

// A viewer in a window of the library's detail size, shown.
struct OpenViewer
{
    OpenViewer()
        : model(transcript().service, nullptr, nullptr, nullptr, nullptr, transcript().memory, nullptr)
        , viewer(&model, transcript().id, {})
    {
        viewer.resize(900, 800);
        viewer.setReduceMotion(true);
        viewer.show();
    }
    bool transcriptShown() const
    {
        NativeTranscriptTextView *text = viewer.transcriptPane()->textView();
        return text->renderedSnapshot() && text->renderedSnapshot()->rows.size() == kSegments;
    }
    // Paints the viewer now, as the next frame would.
    void paint() { viewer.repaint(); }

    SessionViewerViewModel model;
    SessionViewerContent viewer;
};

void BM_OpenToFirstPaint(benchmark::State &state)
{
    transcript();
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        OpenViewer open;
        spinUntil([&] { return open.viewer.currentLayout() == SessionViewerContent::Layout::session && open.transcriptShown(); });
        open.paint();
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
    }
}
BENCHMARK(BM_OpenToFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SearchKeystroke(benchmark::State &state)
{
    OpenViewer open;
    spinUntil([&] { return open.transcriptShown(); });
    open.paint();
    // Typing "budget": each keystroke narrows the rows anew; the last letters match a third.
    const QString word = QStringLiteral("budget");
    int letter = 0;
    for (auto _ : state) {
        const QString query = word.left(letter % word.size() + 1);
        ++letter;
        QElapsedTimer clock;
        clock.start();
        open.viewer.setTranscriptSearchText(query);
        open.viewer.transcriptPane()->flushUpdate();
        open.paint();
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
    }
    state.counters["rows"] = double(open.viewer.transcriptPane()->textView()->renderedSnapshot()->rows.size());
}
BENCHMARK(BM_SearchKeystroke)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(24);

// The worst CPU time of `units` units of fixed arithmetic, each about a millisecond.
double worstFixedWorkMilliseconds(int units)
{
    double worst = 0;
    volatile double sink = 1;
    for (int unit = 0; unit < units; ++unit) {
        const double before = threadCpuMilliseconds();
        double value = sink;
        for (int i = 0; i < 250000; ++i)
            value = std::fma(value, 1.0000001, 1e-9);
        sink = value;
        worst = std::max(worst, threadCpuMilliseconds() - before);
    }
    return worst;
}

void BM_ScrollingFrames(benchmark::State &state)
{
    const bool speakerMarked = state.range(0) != 0;
    OpenViewer open;
    spinUntil([&] { return open.transcriptShown(); });
    if (speakerMarked)
        open.model.selectTimelineSpeaker(open.model.speakerTimeline().lanes().first().identity);
    open.paint();
    NativeTranscriptTextView *text = open.viewer.transcriptPane()->textView();
    QScrollBar *bar = text->verticalScrollBar();
    QList<double> frames;
    QList<double> cpuFrames;
    double idleTurn = 0;
    for (auto _ : state) {
        frames.clear();
        cpuFrames.clear();
        bar->setValue(0);
        open.paint();
        // A frame is one step of a quick scroll (a third of the view) and its paint, from the
        // moment the session's text is first shown. Between two frames the event loop takes
        // what is pending once, as it does in the 16 ms between frames; its longest turn is
        // noted too, as that work runs on the same thread.
        const int step = std::max(1, text->viewport()->height() / 3);
        for (int value = 0; value < bar->maximum(); value += step) {
            const double idleBefore = threadCpuMilliseconds();
            QCoreApplication::processEvents();
            idleTurn = std::max(idleTurn, threadCpuMilliseconds() - idleBefore);
            QElapsedTimer clock;
            clock.start();
            const double cpuBefore = threadCpuMilliseconds();
            bar->setValue(value + step);
            text->viewport()->repaint();
            frames.append(double(clock.nsecsElapsed()) / 1e6);
            cpuFrames.append(threadCpuMilliseconds() - cpuBefore);
        }
    }
    std::sort(frames.begin(), frames.end());
    std::sort(cpuFrames.begin(), cpuFrames.end());
    state.counters["frames"] = double(frames.size());
    state.counters["median_ms"] = frames.isEmpty() ? 0 : frames[frames.size() / 2];
    state.counters["worst_ms"] = frames.isEmpty() ? 0 : frames.last();
    state.counters["median_cpu_ms"] = cpuFrames.isEmpty() ? 0 : cpuFrames[cpuFrames.size() / 2];
    state.counters["worst_cpu_ms"] = cpuFrames.isEmpty() ? 0 : cpuFrames.last();
    state.counters["longest_turn_between_frames_cpu_ms"] = idleTurn;
    state.counters["control_worst_cpu_ms"] = worstFixedWorkMilliseconds(int(frames.size()));
}
BENCHMARK(BM_ScrollingFrames)->ArgName("speaker_marked")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
