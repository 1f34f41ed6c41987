// The session viewer's views on a three-hour session (4,000 transcript segments in a real
// encrypted library) and a twelve-hour one (16,000 segments): from the viewer's creation to its
// first painted frame with the whole transcript, with the main thread's CPU time (under
// `valgrind --tool=callgrind --instr-atstart=no` only the openings are counted, not the making of
// the library nor the viewer's teardown); one search keystroke (filter, rebuild of the
// text, paint); and the frames of
// scrolling through the transcript a page at a time from its first paint (median and worst, in
// wall time and in the main thread's CPU time: on a busy machine a frame's wall time also holds
// the time the thread waited for a processor), with the event loop's longest turn between frames,
// without and with a speaker selected on the timeline (its lines marked in the margin); back to
// back, and paced at 60 frames a second as a user scrolls (`paced`). The worst frame's context
// switches tell a frame that waited for other threads' work from one whose processor was taken.
//
// On a virtual machine the thread's CPU clock also runs while the host has taken the processor
// away, so a frame can read 50-150 ms of "CPU" time that was no work of ours. Each scrolling run
// therefore also times as many units of fixed arithmetic (about 1 ms each) on the same thread
// right after it: their worst (`control_worst_cpu_ms`) is the machine's own, and a worst frame
// of that size says nothing about the view.
//
// A long transcript's text is built a page first and the rest over later turns of the event
// loop (`BM_OpenToWholeText` times until it is whole, with the longest of those turns).
//
// Beside each, the same figure of plain Qt widgets in the same run (`BM_Plain...`): a QTextEdit
// given the same lines ("  1:05  S0  text") as plain text, in a window of the same size; a
// keystroke keeps the lines holding the text and sets them anew; scrolling is the same steps.
#include "support/BenchmarkLibrary.h"

#include "viewer/NativeTranscriptTextView.h"
#include "viewer/SessionViewerViewModel.h"
#include "viewer/SessionViewerWindow.h"
#include "viewer/TranscriptScrollView.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>

#include <sys/resource.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include "support/BenchmarkMain.h"

using namespace orvella;
using namespace orvella::core;
using namespace orvella::bench;

namespace {

template<typename Predicate> void spinUntil(Predicate done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

// Three speakers, every fifth segment the microphone's, three texts in turn; one session of
// each length for the whole run.
ThreeHourSessionLibrary &transcript(int segments)
{
    static std::map<int, std::unique_ptr<ThreeHourSessionLibrary>> sessions;
    std::unique_ptr<ThreeHourSessionLibrary> &session = sessions[segments];
    if (!session)
        session = std::make_unique<ThreeHourSessionLibrary>(ThreeHourSessionShape{
            .segments = segments,
            .texts = {QStringLiteral("we should look at the numbers for the next quarter before friday"),
                      QStringLiteral("the budget review moves to thursday afternoon"),
                      QStringLiteral("can everyone send their slides by the end of the day please")},
            .speakers = 3,
            .microphoneEvery = 5,
        });
    return *session;
}

// The plain text of the same lines, one per segment.
QStringList plainLines(int segments)
{
    const ThreeHourSessionLibrary &session = transcript(segments);
    const QStringList texts{QStringLiteral("we should look at the numbers for the next quarter before friday"),
                            QStringLiteral("the budget review moves to thursday afternoon"),
                            QStringLiteral("can everyone send their slides by the end of the day please")};
    QStringList lines;
    const double spacing = double(session.durationSeconds) / segments;
    for (int i = 0; i < segments; ++i) {
        const int seconds = int(i * spacing);
        lines.append(QStringLiteral("%1:%2  S%3  ").arg(seconds / 60, 5).arg(seconds % 60, 2, 10, QLatin1Char('0')).arg(i % 3)
                     + texts.at(i % texts.size()));
    }
    return lines;
}

// The plain reference: a read-only text edit in a window of the same size.
struct PlainViewer
{
    explicit PlainViewer(const QStringList &lines)
    {
        text.setReadOnly(true);
        text.setLineWrapMode(QTextEdit::WidgetWidth);
        text.resize(900, 800);
        text.setPlainText(lines.join(QLatin1Char('\n')));
        text.show();
    }
    void paint() { text.viewport()->repaint(); }
    QTextEdit text;
};

// A viewer in a window of the library's detail size, shown.
struct OpenViewer
{
    explicit OpenViewer(int segments)
        : segmentCount(segments)
        , model(transcript(segments).service, nullptr, nullptr, nullptr, nullptr, transcript(segments).memory, nullptr)
        , viewer(&model, transcript(segments).id, {})
    {
        viewer.resize(900, 800);
        viewer.setReduceMotion(true);
        viewer.show();
    }
    bool transcriptShown() const
    {
        NativeTranscriptTextView *text = viewer.transcriptPane()->textView();
        return text->renderedSnapshot() && text->renderedSnapshot()->rows.size() == segmentCount;
    }
    // Paints the viewer now, as the next frame would.
    void paint() { viewer.repaint(); }

    int segmentCount = 0;
    SessionViewerViewModel model;
    SessionViewerContent viewer;
};

void BM_OpenToFirstPaint(benchmark::State &state)
{
    const int segments = int(state.range(0));
    transcript(segments);
    double cpu = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        const double cpuBefore = threadCpuMilliseconds();
        CALLGRIND_START_INSTRUMENTATION;
        {
            OpenViewer open(segments);
            spinUntil([&] { return open.viewer.currentLayout() == SessionViewerContent::Layout::session && open.transcriptShown(); });
            open.paint();
            CALLGRIND_STOP_INSTRUMENTATION;
            state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
            cpu += threadCpuMilliseconds() - cpuBefore;
        }
    }
    state.counters["main_thread_cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OpenToFirstPaint)->ArgName("segments")->Arg(4000)->Arg(16000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// A long transcript is painted with its first page; the rest goes into the text over later
// turns of the event loop. From the viewer's creation until the whole text is in, with the
// longest of those turns in the main thread's CPU time (the longest wait it adds to input).
void BM_OpenToWholeText(benchmark::State &state)
{
    const int segments = int(state.range(0));
    transcript(segments);
    double longestTurn = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        OpenViewer open(segments);
        spinUntil([&] { return open.viewer.currentLayout() == SessionViewerContent::Layout::session && open.transcriptShown(); });
        open.paint();
        NativeTranscriptTextView *text = open.viewer.transcriptPane()->textView();
        while (text->document()->blockCount() < segments) {
            const double before = threadCpuMilliseconds();
            QCoreApplication::processEvents();
            longestTurn = std::max(longestTurn, threadCpuMilliseconds() - before);
        }
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
    }
    state.counters["longest_turn_cpu_ms"] = longestTurn;
}
BENCHMARK(BM_OpenToWholeText)->ArgName("segments")->Arg(4000)->Arg(16000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PlainOpenToFirstPaint(benchmark::State &state)
{
    const QStringList lines = plainLines(int(state.range(0)));
    double cpu = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        const double cpuBefore = threadCpuMilliseconds();
        CALLGRIND_START_INSTRUMENTATION;
        {
            PlainViewer plain(lines);
            QCoreApplication::processEvents();
            plain.paint();
            CALLGRIND_STOP_INSTRUMENTATION;
            state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
            cpu += threadCpuMilliseconds() - cpuBefore;
        }
    }
    state.counters["main_thread_cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PlainOpenToFirstPaint)->ArgName("segments")->Arg(4000)->Arg(16000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SearchKeystroke(benchmark::State &state)
{
    OpenViewer open(int(state.range(0)));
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
BENCHMARK(BM_SearchKeystroke)->ArgName("segments")->Arg(4000)->Arg(16000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(24);

void BM_PlainSearchKeystroke(benchmark::State &state)
{
    const QStringList lines = plainLines(int(state.range(0)));
    PlainViewer plain(lines);
    QCoreApplication::processEvents();
    plain.paint();
    const QString word = QStringLiteral("budget");
    int letter = 0;
    qsizetype shown = 0;
    for (auto _ : state) {
        const QString query = word.left(letter % word.size() + 1);
        ++letter;
        QElapsedTimer clock;
        clock.start();
        const QStringList kept = lines.filter(query, Qt::CaseInsensitive);
        plain.text.setPlainText(kept.join(QLatin1Char('\n')));
        plain.paint();
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        shown = kept.size();
    }
    state.counters["rows"] = double(shown);
}
BENCHMARK(BM_PlainSearchKeystroke)->ArgName("segments")->Arg(4000)->Arg(16000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(24);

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

// The processor's switches away from the calling thread so far: those it asked for (it waited for
// something) and those forced on it (another thread was given its processor).
struct ContextSwitches
{
    long voluntary = 0;
    long involuntary = 0;

    static ContextSwitches now()
    {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return {usage.ru_nvcsw, usage.ru_nivcsw};
    }
};

// The frames of scrolling a text view a third of its height at a time from the top to the end.
// Back to back, the frames follow each other at once, so that the thread never sleeps: on a busy
// machine the scheduler then takes its processor away in the middle of frames, as it does from
// any thread that has run its share. Paced, a frame starts every 1/60 s and the thread waits in
// the event loop in between, as it does while a user scrolls on a 60 Hz display.
struct FrameFigures
{
    static constexpr int kPaceMilliseconds = 16;

    QList<double> frames;
    QList<double> cpuFrames;
    double idleTurn = 0;
    // The worst frame's switches, and the most forced switches within any frame.
    ContextSwitches worstFrameSwitches;
    long mostInvoluntarySwitches = 0;

    void scroll(QAbstractScrollArea &view, const std::function<void()> &paint, bool paced)
    {
        frames.clear();
        cpuFrames.clear();
        mostInvoluntarySwitches = 0;
        double worst = -1;
        QScrollBar *bar = view.verticalScrollBar();
        bar->setValue(0);
        paint();
        // A frame is one step of a quick scroll (a third of the view) and its paint, from the
        // moment the session's text is first shown. Between two frames the event loop takes
        // what is pending (once when back to back, until the next frame is due when paced); the
        // longest of those turns is noted too, as that work runs on the same thread.
        const int step = std::max(1, view.viewport()->height() / 3);
        QElapsedTimer pace;
        pace.start();
        qint64 nextFrame = 0;
        for (int value = 0; value < bar->maximum(); value += step) {
            const double idleBefore = threadCpuMilliseconds();
            if (paced) {
                nextFrame += kPaceMilliseconds;
                const qint64 wait = nextFrame - pace.elapsed();
                if (wait > 0) {
                    QEventLoop loop;
                    QTimer::singleShot(std::chrono::milliseconds(wait), Qt::PreciseTimer, &loop, &QEventLoop::quit);
                    loop.exec();
                } else {
                    nextFrame = pace.elapsed();
                    QCoreApplication::processEvents();
                }
            } else {
                QCoreApplication::processEvents();
            }
            idleTurn = std::max(idleTurn, threadCpuMilliseconds() - idleBefore);
            QElapsedTimer clock;
            clock.start();
            const double cpuBefore = threadCpuMilliseconds();
            const ContextSwitches switchesBefore = ContextSwitches::now();
            bar->setValue(value + step);
            view.viewport()->repaint();
            const double frame = double(clock.nsecsElapsed()) / 1e6;
            const ContextSwitches switchesAfter = ContextSwitches::now();
            frames.append(frame);
            cpuFrames.append(threadCpuMilliseconds() - cpuBefore);
            const ContextSwitches switches{switchesAfter.voluntary - switchesBefore.voluntary,
                                           switchesAfter.involuntary - switchesBefore.involuntary};
            mostInvoluntarySwitches = std::max(mostInvoluntarySwitches, switches.involuntary);
            if (frame > worst) {
                worst = frame;
                worstFrameSwitches = switches;
            }
        }
    }

    void report(benchmark::State &state)
    {
        std::sort(frames.begin(), frames.end());
        std::sort(cpuFrames.begin(), cpuFrames.end());
        state.counters["frames"] = double(frames.size());
        state.counters["median_ms"] = frames.isEmpty() ? 0 : frames[frames.size() / 2];
        state.counters["worst_ms"] = frames.isEmpty() ? 0 : frames.last();
        state.counters["median_cpu_ms"] = cpuFrames.isEmpty() ? 0 : cpuFrames[cpuFrames.size() / 2];
        state.counters["worst_cpu_ms"] = cpuFrames.isEmpty() ? 0 : cpuFrames.last();
        state.counters["longest_turn_between_frames_cpu_ms"] = idleTurn;
        // Whether the worst frame waited for other threads' work (voluntary: Qt's raster engine
        // hands large fills to its worker threads and waits for them) or for a processor the
        // scheduler had given to another thread (involuntary).
        state.counters["worst_frame_voluntary_switches"] = double(worstFrameSwitches.voluntary);
        state.counters["worst_frame_involuntary_switches"] = double(worstFrameSwitches.involuntary);
        state.counters["frames_most_involuntary_switches"] = double(mostInvoluntarySwitches);
        state.counters["control_worst_cpu_ms"] = worstFixedWorkMilliseconds(int(frames.size()));
    }
};

void BM_ScrollingFrames(benchmark::State &state)
{
    const bool speakerMarked = state.range(1) != 0;
    const bool paced = state.range(2) != 0;
    OpenViewer open(int(state.range(0)));
    spinUntil([&] { return open.transcriptShown(); });
    if (speakerMarked)
        open.model.selectTimelineSpeaker(open.model.speakerTimeline().lanes().first().identity);
    open.paint();
    NativeTranscriptTextView *text = open.viewer.transcriptPane()->textView();
    FrameFigures figures;
    for (auto _ : state)
        figures.scroll(*text, [&] { open.paint(); }, paced);
    figures.report(state);
}
BENCHMARK(BM_ScrollingFrames)
    ->ArgNames({"segments", "speaker_marked", "paced"})
    ->ArgsProduct({{4000, 16000}, {0, 1}, {0}})
    ->Args({16000, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_PlainScrollingFrames(benchmark::State &state)
{
    const bool paced = state.range(1) != 0;
    PlainViewer plain(plainLines(int(state.range(0))));
    QCoreApplication::processEvents();
    plain.paint();
    FrameFigures figures;
    for (auto _ : state)
        figures.scroll(plain.text, [&] { plain.paint(); }, paced);
    figures.report(state);
}
BENCHMARK(BM_PlainScrollingFrames)
    ->ArgNames({"segments", "paced"})
    ->Args({4000, 0})
    ->Args({16000, 0})
    ->Args({16000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    return runRegisteredBenchmarks(argc, argv);
}
