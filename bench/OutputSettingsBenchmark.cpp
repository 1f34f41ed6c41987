// The Output settings over a ready library of 10,000 sessions (offscreen): the tab made and
// painted, and a preview of a shorter transcript period from the slider's move to the shown
// count. The preview reads the library off the main thread; the longest gap between two turns
// of the main loop while it runs is reported as `maxStallMs`.
#include "support/BenchmarkLibrary.h"

#include "settings/FakeRetentionAppState.h"
#include "settings/FakeSettingsAppState.h"

#include "core/config/ConfigurationManager.h"
#include "core/retention/RetentionSlider.h"
#include "settings/RetentionTab.h"
#include "settings/SettingsEditor.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QSlider>
#include <QTemporaryDir>
#include <QTimer>

#include <cmath>
#include "support/BenchmarkMain.h"

using namespace orvella;
using namespace orvella::bench;

namespace {

struct OutputSettings
{
    explicit OutputSettings(const SharedLibrary &library)
        : store(core::ConfigurationManager::Options{folder.filePath(QStringLiteral("configuration.json")), {}})
        , settings(store)
        , retention(store, library.stores.sessionIndex, nullptr)
        , editor(&settings)
    {
    }

    // Returns once the tab is painted.
    void show()
    {
        tab = std::make_unique<RetentionTab>(&settings, &retention, &editor);
        tab->resize(640, 900);
        tab->show();
        QCoreApplication::processEvents();
        tab->grab();
    }

    QTemporaryDir folder;
    core::ConfigurationManager store;
    test::FakeSettingsAppState settings;
    test::FakeRetentionAppState retention;
    SettingsEditor editor;
    std::unique_ptr<RetentionTab> tab;
};

void BM_OutputTabShown(benchmark::State &state)
{
    auto &library = SharedLibrary::instance();
    for (auto _ : state) {
        state.PauseTiming();
        auto output = std::make_unique<OutputSettings>(library);
        state.ResumeTiming();
        output->show();
        state.PauseTiming();
        while (output->tab->isSurveyingAudio())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        output.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    state.counters["sessions"] = librarySessions;
}
BENCHMARK(BM_OutputTabShown)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_TranscriptRetentionPreview(benchmark::State &state)
{
    auto &library = SharedLibrary::instance();
    OutputSettings output(library);
    output.show();
    while (output.tab->isSurveyingAudio())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    auto *slider = output.tab->findChild<QSlider *>(QStringLiteral("transcriptRetentionSlider"));
    const int presets = int(core::RetentionSlider::presets().size());
    // Between 5 minutes and a day: every session counts, none is a recording.
    const int positions[] = {0, int(std::lround(1000.0 / (presets - 1))), int(std::lround(2000.0 / (presets - 1)))};
    qint64 maxStall = 0;
    int turn = 0;
    for (auto _ : state) {
        QElapsedTimer gap;
        gap.start();
        slider->setValue(positions[turn++ % 3]);
        QTimer beat;
        beat.setInterval(0);
        QObject::connect(&beat, &QTimer::timeout, [&] {
            maxStall = std::max(maxStall, gap.restart());
        });
        beat.start();
        while (output.tab->isCalculatingImpact())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        beat.stop();
    }
    state.counters["sessions"] = librarySessions;
    state.counters["maxStallMs"] = double(maxStall);
}
BENCHMARK(BM_TranscriptRetentionPreview)->Unit(benchmark::kMillisecond)->MinTime(3);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    return runRegisteredBenchmarks(argc, argv);
}
