// Cost of one settings change as a slider drag makes it: set one field and save the whole
// configuration. A drag saves once per reported value, so the time the calling (main) thread
// spends bounds how smoothly a slider can move; the write itself happens on the store's
// worker. BM_SaveAndWaitForTheDisk is what the same save costs when it waits for the file,
// as it did when saving was synchronous; the ratio of the two is the main thread's gain.
#include "core/config/ConfigurationManager.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

using namespace orvella::core;

namespace {

void BM_SetValueAndSave(benchmark::State &state)
{
    QTemporaryDir folder;
    ConfigurationManager manager(ConfigurationManager::Options{folder.filePath(QStringLiteral("configuration.json")), {}});
    int step = 0;
    for (auto _ : state) {
        const double threshold = 0.001 * (1 + step++ % 100); // 0.001 ... 0.1
        manager.setValue(threshold, QStringLiteral("vadThreshold"));
        manager.saveConfiguration();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetValueAndSave)->Unit(benchmark::kMicrosecond);

void BM_UpdateWholeConfigurationAndSave(benchmark::State &state)
{
    QTemporaryDir folder;
    ConfigurationManager manager(ConfigurationManager::Options{folder.filePath(QStringLiteral("configuration.json")), {}});
    OrvellaConfiguration configuration = manager.configuration();
    int step = 0;
    for (auto _ : state) {
        configuration.transcriptionInterval = 1.0 + 0.1 * (step++ % 141); // 1.0 ... 15.0
        manager.updateConfiguration(configuration);
        manager.saveConfiguration();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateWholeConfigurationAndSave)->Unit(benchmark::kMicrosecond);

void BM_SaveAndWaitForTheDisk(benchmark::State &state)
{
    QTemporaryDir folder;
    ConfigurationManager manager(ConfigurationManager::Options{folder.filePath(QStringLiteral("configuration.json")), {}});
    int step = 0;
    for (auto _ : state) {
        const double threshold = 0.001 * (1 + step++ % 100);
        manager.setValue(threshold, QStringLiteral("vadThreshold"));
        manager.saveConfiguration();
        manager.flush();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveAndWaitForTheDisk)->Unit(benchmark::kMicrosecond);

void BM_LoadAtStart(benchmark::State &state)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("configuration.json"));
    ConfigurationManager(ConfigurationManager::Options{path, {}}).saveConfiguration(); // written as it is destroyed
    for (auto _ : state) {
        ConfigurationManager manager(ConfigurationManager::Options{path, {}});
        benchmark::DoNotOptimize(manager.configuration());
    }
}
BENCHMARK(BM_LoadAtStart)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
