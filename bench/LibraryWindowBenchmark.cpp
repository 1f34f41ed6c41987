// The library window over a ready library of 10,000 and 40,000 sessions (offscreen): from making
// the window until its first frame is painted with the loaded counts in its footer, and one
// keystroke of the session search with the window open, until the window has redrawn its
// columns. Beside both, the same figure of plain Qt over the same rows in the same run: a list
// view over a QSortFilterProxyModel of a QStandardItemModel holding each session's title, date
// and speakers, shown in a window of the same size, and one keystroke of its fixed-string
// filter until the window has redrawn. With the
// menu bar installed, the menus re-read the window's values on every change of the library:
// the same keystroke, a change of the selected session, and one refresh of the menus alone.
// The keystroke's search in the index alone is timed too (`BM_IndexSearchOfAKeystroke`).
// Each opening also reports the main thread's CPU time (on a loaded machine the wall time holds
// the waits for a processor). Under `valgrind --tool=callgrind --instr-atstart=no` only the
// openings, the keystrokes and the index's searches are counted (the library's filling is left
// out), every thread on its own with `--separate-threads=yes`.
#include "support/BenchmarkLibrary.h"

#include "library/LibraryMenuBar.h"
#include "library/LibraryView.h"
#include "platform/FocusedValues.h"
#include "platform/UserDefaults.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QListView>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QVBoxLayout>
#include "support/BenchmarkMain.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

using namespace orvella;
using namespace orvella::bench;

namespace {

struct Window
{
    explicit Window(const SharedLibrary &library, bool withMenus = false)
        : defaults(folder.filePath(QStringLiteral("defaults.ini")))
        , sessions(library.sessions)
    {
        LibraryView::Inputs inputs;
        inputs.model = library.makeModel();
        inputs.sessionService = library.service;
        inputs.libraryReady = true;
        inputs.defaults = &defaults;
        view = std::make_unique<LibraryView>(std::move(inputs), LibraryViewFactories{});
        footer = view->findChild<QLabel *>(QStringLiteral("library-status-text"));
        if (withMenus)
            menus = new LibraryMenuBar(*view, {}, {});
    }

    // Shows the window and returns once its footer reads the loaded count and a frame is drawn.
    void showLoaded()
    {
        view->resize(1400, 850);
        view->show();
        const QString loaded = QLocale().toString(sessions) + QStringLiteral(" sessions");
        while (!footer->text().startsWith(loaded))
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        view->grab();
    }

    // The menus read the values of the window that has the focus.
    void focus()
    {
        view->activateWindow();
        view->setFocus();
        while (QApplication::focusWidget() == nullptr)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }

    QTemporaryDir folder;
    UserDefaults defaults;
    int sessions = 0;
    std::unique_ptr<LibraryView> view;
    QLabel *footer = nullptr;
    LibraryMenuBar *menus = nullptr;
};

// Counts the refreshes of the menus, so a figure can be read per refresh.
void countMenuRefreshes(const Window &window, int *counter)
{
    QObject::connect(&FocusedValues::shared(), &FocusedValues::changed, window.view.get(), [counter] { ++*counter; });
}

// The sessions of a library as the window lists them, read once per size for the plain reference.
const QList<core::LibrarySession> &loadedSessions(const SharedLibrary &library)
{
    static std::map<int, QList<core::LibrarySession>> loaded;
    auto found = loaded.find(library.sessions);
    if (found == loaded.end()) {
        auto model = library.makeModel();
        await(model->loadData());
        found = loaded.emplace(library.sessions, model->sessions()).first;
    }
    return found->second;
}

// The plain reference: a list of the same rows behind a fixed-string filter, in a window.
struct PlainWindow
{
    explicit PlainWindow(const QList<core::LibrarySession> &sessions)
    {
        rows.setRowCount(int(sessions.size()));
        int row = 0;
        const QLocale locale;
        for (const core::LibrarySession &session : sessions) {
            const QString title = session.title.value_or(QString());
            auto *item = new QStandardItem(title);
            item->setData(title + QLatin1Char(' ') + locale.toString(session.startedAt, QLocale::ShortFormat)
                              + QLatin1Char(' ') + session.speakerLabels.join(QLatin1Char(' ')),
                          Qt::UserRole);
            rows.setItem(row++, item);
        }
        filter.setSourceModel(&rows);
        filter.setFilterRole(Qt::UserRole);
        filter.setFilterCaseSensitivity(Qt::CaseInsensitive);
        auto *layout = new QVBoxLayout(&window);
        list = new QListView(&window);
        list->setUniformItemSizes(true);
        list->setModel(&filter);
        layout->addWidget(list);
        window.resize(1400, 850);
    }
    void showFirstFrame()
    {
        window.show();
        QCoreApplication::processEvents();
        window.grab();
    }

    QStandardItemModel rows;
    QSortFilterProxyModel filter;
    QWidget window;
    QListView *list = nullptr;
};

void BM_OpenToFirstLoadedFrame(benchmark::State &state)
{
    auto &library = SharedLibrary::instance(int(state.range(0)));
    double cpu = 0;
    for (auto _ : state) {
        const double cpuBefore = threadCpuMilliseconds();
        CALLGRIND_START_INSTRUMENTATION;
        auto window = std::make_unique<Window>(library);
        window->showLoaded();
        CALLGRIND_STOP_INSTRUMENTATION;
        cpu += threadCpuMilliseconds() - cpuBefore;
        state.PauseTiming();
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    state.counters["sessions"] = double(library.sessions);
    state.counters["main_thread_cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OpenToFirstLoadedFrame)->ArgName("sessions")->Arg(librarySessions)->Arg(40000)->Unit(benchmark::kMillisecond)->MinTime(3);

// The reference of the window's opening: the plain list made, filled with the same rows and
// shown until its first frame.
void BM_PlainListOpenToFirstFrame(benchmark::State &state)
{
    const QList<core::LibrarySession> &sessions = loadedSessions(SharedLibrary::instance(int(state.range(0))));
    double cpu = 0;
    for (auto _ : state) {
        const double cpuBefore = threadCpuMilliseconds();
        CALLGRIND_START_INSTRUMENTATION;
        auto window = std::make_unique<PlainWindow>(sessions);
        window->showFirstFrame();
        CALLGRIND_STOP_INSTRUMENTATION;
        cpu += threadCpuMilliseconds() - cpuBefore;
        state.PauseTiming();
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    state.counters["sessions"] = double(sessions.size());
    state.counters["main_thread_cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PlainListOpenToFirstFrame)->ArgName("sessions")->Arg(librarySessions)->Arg(40000)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_SearchKeystrokeWithTheWindowOpen(benchmark::State &state)
{
    auto &library = SharedLibrary::instance(int(state.range(0)));
    Window window(library);
    window.showLoaded();
    core::LibraryViewModel *model = window.view->model();
    const QString texts[] = {QStringLiteral("budget"), QStringLiteral("budget ")};
    int turn = 0;
    for (auto _ : state) {
        CALLGRIND_START_INSTRUMENTATION;
        model->setSessionSearchText(texts[turn++ % 2]);
        while (model->isSearchingSessions())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        window.view->grab();
        CALLGRIND_STOP_INSTRUMENTATION;
    }
    state.counters["matches"] = double(model->filteredSessions().size());
}
BENCHMARK(BM_SearchKeystrokeWithTheWindowOpen)->ArgName("sessions")->Arg(librarySessions)->Arg(40000)->Unit(benchmark::kMillisecond);

// The worker's share of that keystroke: the index's search for the sessions matching the text,
// called directly, for a word in every transcript and for one in every hundredth.
void BM_IndexSearchOfAKeystroke(benchmark::State &state)
{
    auto &library = SharedLibrary::instance(int(state.range(0)));
    const QString word = state.range(1) != 0 ? QStringLiteral("budget") : QStringLiteral("zanzibar");
    qsizetype matches = 0;
    for (auto _ : state) {
        CALLGRIND_START_INSTRUMENTATION;
        matches = library.stores.sessionIndex->matchingSessionIds(word).size();
        CALLGRIND_STOP_INSTRUMENTATION;
    }
    state.counters["matches"] = double(matches);
}
BENCHMARK(BM_IndexSearchOfAKeystroke)->ArgNames({"sessions", "common"})->Args({40000, 1})->Args({40000, 0})->Unit(benchmark::kMillisecond);

// The reference of a keystroke: the plain list's filter set to the next text and the window
// redrawn.
void BM_PlainListSearchKeystroke(benchmark::State &state)
{
    PlainWindow window(loadedSessions(SharedLibrary::instance(int(state.range(0)))));
    window.showFirstFrame();
    const QString texts[] = {QStringLiteral("budget"), QStringLiteral("budget ")};
    int turn = 0;
    for (auto _ : state) {
        window.filter.setFilterFixedString(texts[turn++ % 2]);
        window.window.grab();
    }
    state.counters["matches"] = double(window.filter.rowCount());
}
BENCHMARK(BM_PlainListSearchKeystroke)->ArgName("sessions")->Arg(librarySessions)->Arg(40000)->Unit(benchmark::kMillisecond);

void BM_SearchKeystrokeWithTheMenusInstalled(benchmark::State &state)
{
    auto &library = SharedLibrary::instance();
    Window window(library, true);
    window.showLoaded();
    window.focus();
    int refreshes = 0;
    countMenuRefreshes(window, &refreshes);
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
    state.counters["menuRefreshes"] = benchmark::Counter(double(refreshes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SearchKeystrokeWithTheMenusInstalled)->Unit(benchmark::kMillisecond);

// Another session selected, as a click in the list does: the window's values change several
// times and the menus follow each change at once.
void BM_SelectionChangeWithTheMenus(benchmark::State &state)
{
    const bool withMenus = state.range(0) != 0;
    auto &library = SharedLibrary::instance();
    Window window(library, withMenus);
    window.showLoaded();
    window.focus();
    int refreshes = 0;
    countMenuRefreshes(window, &refreshes);
    core::LibraryViewModel *model = window.view->model();
    const QList<core::LibrarySession> sessions = model->filteredSessions();
    int turn = 0;
    for (auto _ : state) {
        model->selectSessions({sessions.at(turn++ % 50).id});
        QCoreApplication::processEvents();
    }
    state.SetLabel(withMenus ? "with the menus" : "without menus");
    state.counters["menuRefreshes"] = benchmark::Counter(double(refreshes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SelectionChangeWithTheMenus)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One refresh of every menu item (File, Edit, the timeline items and Go) with a session and its
// folder tree in the focused window's values.
void BM_MenuRefreshAlone(benchmark::State &state)
{
    auto &library = SharedLibrary::instance();
    Window window(library, true);
    window.showLoaded();
    window.focus();
    core::LibraryViewModel *model = window.view->model();
    model->selectSessions({model->filteredSessions().first().id});
    QCoreApplication::processEvents();
    for (auto _ : state)
        FocusedValues::shared().invalidate();
}
BENCHMARK(BM_MenuRefreshAlone)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    return runRegisteredBenchmarks(argc, argv);
}
