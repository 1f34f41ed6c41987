// Cost of the tray picture: a cached lookup (what every redraw of the tray item costs) against
// drawing the picture at the tray's size.
#include "menubar/MenuBarIcon.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include "support/BenchmarkMain.h"

using namespace orvella;

namespace {

void BM_CachedIcon(benchmark::State &state)
{
    createMenuBarIcon(IndicatorState::transcribing);
    for (auto _ : state)
        benchmark::DoNotOptimize(createMenuBarIcon(IndicatorState::transcribing).cacheKey());
}
BENCHMARK(BM_CachedIcon)->Unit(benchmark::kMicrosecond);

void BM_DrawIcon(benchmark::State &state)
{
    const QIcon icon = createMenuBarIcon({IndicatorState::RecordingStatus::downloading, true});
    const int size = int(state.range(0));
    QImage target(size, size, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        target.fill(Qt::transparent);
        QPainter painter(&target);
        icon.paint(&painter, target.rect());
    }
}
BENCHMARK(BM_DrawIcon)->Arg(22)->Arg(44)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    return runRegisteredBenchmarks(argc, argv);
}
