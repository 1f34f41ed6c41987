// The library window over a ready library of 10,000 sessions (offscreen): from making the window
// until its first frame is painted with the loaded counts in its footer, and one keystroke of
// the session search with the window open, until the window has redrawn its columns.
#include "support/BenchmarkLibrary.h"

#include "library/LibraryView.h"
#include "platform/UserDefaults.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>

using namespace orvella;
using namespace orvella::bench;

namespace {

struct Window
{
    explicit Window(const SharedLibrary &library)
        : defaults(folder.filePath(QStringLiteral("defaults.ini")))
    {
        LibraryView::Inputs inputs;
        inputs.model = library.makeModel();
        inputs.sessionService = library.service;
        inputs.libraryReady = true;
        inputs.defaults = &defaults;
        view = std::make_unique<LibraryView>(std::move(inputs), LibraryViewFactories{});
        footer = view->findChild<QLabel *>(QStringLiteral("library-status-text"));
    }

    // Shows the window and returns once its footer reads the loaded count and a frame is drawn.
    void showLoaded()
    {
        view->resize(1400, 850);
        view->show();
        const QString loaded = QLocale().toString(librarySessions) + QStringLiteral(" sessions");
        while (!footer->text().startsWith(loaded))
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        view->grab();
    }

    QTemporaryDir folder;
    UserDefaults defaults;
    std::unique_ptr<LibraryView> view;
    QLabel *footer = nullptr;
};

void BM_OpenToFirstLoadedFrame(benchmark::State &state)
{
    auto &library = SharedLibrary::instance();
    for (auto _ : state) {
        auto window = std::make_unique<Window>(library);
        window->showLoaded();
        state.PauseTiming();
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    state.counters["sessions"] = librarySessions;
}
BENCHMARK(BM_OpenToFirstLoadedFrame)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_SearchKeystrokeWithTheWindowOpen(benchmark::State &state)
{
    auto &library = SharedLibrary::instance();
    Window window(library);
    window.showLoaded();
    core::LibraryViewModel *model = window.view->model();
    const QString texts[] = {QStringLiteral("budget"), QStringLiteral("budget ")};
    int turn = 0;
    for (auto _ : state) {
        model->setSessionSearchText(texts[turn++ % 2]);
        while (model->isSearchingSessions())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        window.view->grab();
    }
    state.counters["matches"] = double(model->filteredSessions().size());
}
BENCHMARK(BM_SearchKeystrokeWithTheWindowOpen)->Unit(benchmark::kMillisecond);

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
