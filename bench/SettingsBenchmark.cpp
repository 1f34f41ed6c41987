// The library window over a ready library of 10,000 sessions (offscreen), routed to the
// settings as "Settings..." routes it: from making the window until the General tab is
// painted. The settings load neither the speech-engine module nor Qt Multimedia; the
// benchmark reports whether either is mapped into the process afterwards.
#include "support/BenchmarkLibrary.h"
#include "support/FakeLibraryAppState.h"

#include "settings/FakeSettingsAppState.h"

#include "app/LibraryRouteDelivery.h"
#include "core/config/ConfigurationManager.h"
#include "library/LibraryView.h"
#include "menubar/UpdaterController.h"
#include "platform/ActivationPolicy.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "settings/SettingsViews.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include "support/BenchmarkMain.h"

using namespace orvella;
using namespace orvella::bench;

namespace {

// Searches the process's own memory map for the text, so any mapped path containing it counts. A
// map that cannot be opened gives false, the same answer as a module that is not loaded.
bool isMapped(const char *fragment)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(fragment);
}

struct SettingsWindow
{
    explicit SettingsWindow(const SharedLibrary &library)
        : defaults(folder.filePath(QStringLiteral("defaults.ini")))
        , store(core::ConfigurationManager::Options{folder.filePath(QStringLiteral("configuration.json")), {}})
        , settingsState(store)
    {
        // The environment holds plain pointers to members of this struct, so they have to outlive
        // the updater.
        UpdaterController::Environment environment;
        environment.network = &network;
        environment.configuration = &store;
        environment.notificationCenter = &notifications;
        environment.defaults = &defaults;
        environment.activationPolicy = &policy;
        // A loopback address keeps the update feed off the network, so a remote server's answer
        // cannot enter the timing.
        environment.updaterOptions.appcastUrl = QUrl(QStringLiteral("http://127.0.0.1:9/appcast.json"));
        environment.updaterOptions.allowLoopbackHttp = true;
        updater = std::make_unique<UpdaterController>(false, environment);
        libraryState.index = library.stores.sessionIndex;
        installSettingsViews(factories, &settingsState);
        // The route is stored before any window exists; the view gets it through the routeDelivery
        // callback set up in openSettings.
        delivery = LibraryRouteDelivery{}.delivering(core::LibraryWorkspaceRoute::settings());
    }

    // "Settings...": the window is made, routed to the settings and shown; returns once the
    // General tab is painted.
    void openSettings(const SharedLibrary &library)
    {
        LibraryView::Inputs inputs;
        inputs.model = library.makeModel();
        inputs.sessionService = library.service;
        inputs.libraryReady = true;
        inputs.defaults = &defaults;
        inputs.appState = &libraryState;
        inputs.updaterController = updater.get();
        // Both callbacks capture this and share the one delivery member, so what the view writes
        // back is what its next read returns. The struct therefore has to stay at one address
        // while the view lives.
        inputs.routeDelivery = [this] { return delivery; };
        inputs.setRouteDelivery = [this](const LibraryRouteDelivery &next) { delivery = next; };
        view = std::make_unique<LibraryView>(std::move(inputs), factories);
        view->resize(1400, 850);
        view->show();
        QWidget *general = nullptr;
        // The tab may be created, or become visible, only while events are handled, so the lookup
        // is repeated after each round.
        while (!(general = view->findChild<QWidget *>(QStringLiteral("settings-tab-General"))) || !general->isVisible())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        // Renders the window into a pixmap that is thrown away. This forces the painting to finish
        // inside the timed section instead of waiting for a later paint event.
        view->grab();
    }

    // Members are destroyed in reverse order: the view goes first, then what it points to, and the
    // folder last, after the objects given files in it.
    QTemporaryDir folder;
    UserDefaults defaults;
    core::ConfigurationManager store;
    test::FakeSettingsAppState settingsState;
    test::FakeLibraryAppState libraryState;
    QNetworkAccessManager network;
    NotificationCenter notifications;
    ActivationPolicyState policy;
    std::unique_ptr<UpdaterController> updater;
    LibraryViewFactories factories;
    LibraryRouteDelivery delivery;
    std::unique_ptr<LibraryView> view;
};

void BM_SettingsToPaintedGeneralTab(benchmark::State &state)
{
    auto &library = SharedLibrary::instance();
    for (auto _ : state) {
        // Building the fixture and tearing it down are both untimed; only openSettings is
        // measured.
        state.PauseTiming();
        auto window = std::make_unique<SettingsWindow>(library);
        state.ResumeTiming();
        window->openSettings(library);
        state.PauseTiming();
        window.reset();
        // No event loop runs between iterations, so objects released with deleteLater are deleted
        // here. Otherwise they would pile up and be dealt with during a later timed section.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    state.counters["sessions"] = librarySessions;
    // Read once after the loop, so a module mapped at any earlier point in the process and still
    // mapped gives 1.
    state.counters["speechEngineLoaded"] = isMapped("orvella_speech_engines") ? 1 : 0;
    state.counters["multimediaLoaded"] = isMapped("libQt6Multimedia") ? 1 : 0;
}
BENCHMARK(BM_SettingsToPaintedGeneralTab)->Unit(benchmark::kMillisecond)->MinTime(3);

} // namespace

int main(int argc, char **argv)
{
    // Must come before QApplication, which picks its platform plugin while being constructed. A
    // value already set by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    return runRegisteredBenchmarks(argc, argv);
}
