// The library model over a library of 10,000 sessions, 200 folders and 50 speakers: a full
// load, and one keystroke of the session search from setting the text until the filtered list
// is published, for a rare and for a common word.
#include "support/BenchmarkLibrary.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include "support/BenchmarkMain.h"

using namespace orvella;
using namespace orvella::core;
using namespace orvella::bench;

namespace {

void BM_LoadData(benchmark::State &state)
{
    auto &library = SharedLibrary::instance();
    qsizetype sessions = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto model = library.makeModel();
        state.ResumeTiming();
        await(model->loadData());
        sessions = model->sessions().size();
        state.PauseTiming();
        model.reset();
        state.ResumeTiming();
    }
    state.counters["sessions"] = double(sessions);
    state.counters["folders"] = double(library.stores.sessionIndex->folders().size());
    state.counters["speakers"] = double(library.stores.sessionIndex->speakers().size());
}
BENCHMARK(BM_LoadData)->Unit(benchmark::kMillisecond)->MinTime(3);

// One keystroke: the text changes and the search runs in the index off the main thread; the
// time ends when the filtered list has been published. Two spellings of the word alternate so
// every keystroke is a real change.
void searchKeystroke(benchmark::State &state, const QString &word)
{
    auto &library = SharedLibrary::instance();
    auto model = library.makeModel();
    await(model->loadData());
    const QString texts[] = {word, word + QLatin1Char(' ')};
    int turn = 0;
    for (auto _ : state) {
        model->setSessionSearchText(texts[turn++ % 2]);
        while (model->isSearchingSessions())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    state.counters["matches"] = double(model->filteredSessions().size());
}

void BM_SearchKeystrokeRareWord(benchmark::State &state) { searchKeystroke(state, QStringLiteral("zanzibar")); }
BENCHMARK(BM_SearchKeystrokeRareWord)->Unit(benchmark::kMillisecond);

void BM_SearchKeystrokeCommonWord(benchmark::State &state) { searchKeystroke(state, QStringLiteral("budget")); }
BENCHMARK(BM_SearchKeystrokeCommonWord)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    return runRegisteredBenchmarks(argc, argv);
}
