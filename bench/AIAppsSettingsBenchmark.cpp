// The "AI Apps" settings (offscreen) over a running agent server with 50 hand-configured clients
// and the three agent applications connected (3 credential profiles, each with its client): the
// tab made and painted (its first frame; `loadedMs` to the list and the panel filled), and the
// reloads the tab and the "Connect an app" panel run while on screen, during which the longest
// gap between two turns of the main loop is reported as `maxStallMs` (wall clock) and
// `maxStallCpuMs` (the main thread's CPU time within a gap). The keyring is the tests'
// in-memory one: what the desktop's keyring adds is its own latency, off the main thread.
#include "support/BenchmarkLibrary.h"
#include "support/InMemoryKeychainStorage.h"

#include "agents/AgentApplications.h"
#include "agents/AgentSetupAppState.h"
#include "agents/AgentsAppState.h"
#include "agents/MCPAgentSetupView.h"
#include "agents/PrivacyTab.h"
#include "core/mcp/MCPAgentInstaller.h"
#include "core/mcp/MCPManagedCredentialStore.h"
#include "core/mcp/MCPPermissionManager.h"
#include "core/mcp/MCPService.h"
#include "core/mcp/MCPSetupClient.h"
#include "core/mcp/MCPTokenStore.h"
#include "platform/UserDefaults.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFuture>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>

using namespace orvella;
using namespace orvella::bench;

namespace {

constexpr int handConfiguredClients = 50;

class BenchAgents final : public AgentsAppState
{
public:
    bool mcpServerEnabled() const override { return true; }
    void setMCPServerEnabled(bool) override {}
    std::shared_ptr<core::MCPService> ensureMCPService() override { return service; }
    std::shared_ptr<core::MCPService> mcpService() const override { return service; }
    std::shared_ptr<core::MCPPermissionManager> mcpPermissionManager() const override { return permissions; }
    QLocale currentLocale() const override { return QLocale(QLocale::English, QLocale::UnitedStates); }

    std::shared_ptr<core::MCPService> service;
    std::shared_ptr<core::MCPPermissionManager> permissions;
};

class BenchAgentSetup final : public AgentSetupAppState
{
public:
    bool canSetUpMCPAgent() const override { return true; }
    std::shared_ptr<core::MCPService> ensureMCPService() override { return service; }
    const AgentSetupEnvironment &agentSetupEnvironment() const override { return environment; }

    std::shared_ptr<core::MCPService> service;
    AgentSetupEnvironment environment;
};

// The server, its clients and the profiles, made once for the whole run.
struct AIApps
{
    AIApps()
    {
        defaults = std::make_unique<UserDefaults>(folder.filePath(QStringLiteral("defaults.ini")));
        core::MCPPermissionManager::Options permissionOptions;
        permissionOptions.defaults = defaults.get();
        agents.permissions = std::make_shared<core::MCPPermissionManager>(permissionOptions);
        core::MCPService::Dependencies dependencies;
        dependencies.permissionManager = agents.permissions;
        dependencies.tokenStore = std::make_shared<core::MCPTokenStore>(keychain);
        core::MCPService::Options options;
        options.socketPath = folder.filePath(QStringLiteral("agents.socket"));
        agents.service = std::make_shared<core::MCPService>(std::move(dependencies), options);
        QDir().mkpath(folder.filePath(QStringLiteral("data")));
        await(agents.service->start(folder.filePath(QStringLiteral("data"))));
        for (int i = 0; i < handConfiguredClients; ++i)
            await(agents.service->issueClientToken(QStringLiteral("Client %1").arg(i, 2, 10, QLatin1Char('0'))));

        setup.service = agents.service;
        AgentSetupEnvironment &environment = setup.environment;
        environment.runtimeIdentity = AppRuntimeIdentity::current();
        environment.credentialKeychain = keychain;
        environment.configurationFiles = core::AgentConfigurationFiles{folder.filePath(QStringLiteral("claude.json")),
                                                                       folder.filePath(QStringLiteral("cursor.json")),
                                                                       folder.filePath(QStringLiteral("codex.toml"))};
        environment.resourcesDirectory = core::MCPAgentInstaller::bundledResourcesDirectory();
        environment.shimPath = folder.filePath(QStringLiteral("bin/")) + environment.runtimeIdentity.mcpShimIdentifier;
        environment.applicationSupportBase = folder.filePath(QStringLiteral("share"));
        environment.homeDirectory = folder.filePath(QStringLiteral("home"));
        QDir().mkpath(folder.filePath(QStringLiteral("applications")));
        environment.applications = std::make_shared<AgentApplications>(QStringList{folder.filePath(QStringLiteral("applications"))},
                                                                       nullptr);
        core::MCPManagedCredentialStore credentials(keychain);
        for (const core::MCPSetupClient &client : core::MCPSetupClient::allCases()) {
            const core::MCPIssuedClientToken issued = await(agents.service->issueClientToken(client.displayName));
            await(credentials.save(issued.token, issued.clientID, client.rawValue));
        }
        profiles = int(await(credentials.listProfiles()).size());
    }

    ~AIApps() { await(agents.service->stop()); }

    QTemporaryDir folder;
    std::shared_ptr<test::InMemoryKeychainStorage> keychain = std::make_shared<test::InMemoryKeychainStorage>();
    std::unique_ptr<UserDefaults> defaults;
    BenchAgents agents;
    BenchAgentSetup setup;
    int profiles = 0;
};

// Made on first use, ended before the application: the server's stop needs the event loop.
std::unique_ptr<AIApps> g_aiApps;

AIApps &aiApps()
{
    if (!g_aiApps)
        g_aiApps = std::make_unique<AIApps>();
    return *g_aiApps;
}

std::unique_ptr<PrivacyTab> makeTab(AIApps &apps)
{
    PrivacyTab::Environment environment;
    environment.agentSetup = &apps.setup;
    auto tab = std::make_unique<PrivacyTab>(&apps.agents, std::move(environment));
    tab->resize(720, 1000);
    return tab;
}

bool filled(PrivacyTab &tab, int clients)
{
    auto *panel = tab.findChild<MCPAgentSetupView *>();
    return tab.clients().size() == clients && panel && panel->isLoaded() && !panel->isBusy();
}

void waitUntilFilled(PrivacyTab &tab, int clients)
{
    while (!filled(tab, clients))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

void BM_AIAppsTabShown(benchmark::State &state)
{
    AIApps &apps = aiApps();
    const int clients = handConfiguredClients + apps.profiles;
    double loadedTotal = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        auto tab = makeTab(apps);
        tab->show();
        QCoreApplication::processEvents();
        tab->grab();
        state.PauseTiming();
        waitUntilFilled(*tab, clients);
        loadedTotal += double(clock.nsecsElapsed()) / 1e6;
        tab.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    state.counters["clients"] = clients;
    state.counters["profiles"] = apps.profiles;
    state.counters["loadedMs"] = loadedTotal / double(state.iterations());
}
BENCHMARK(BM_AIAppsTabShown)->Unit(benchmark::kMillisecond)->MinTime(3);

// The tab's reload of the clients (`clients`: on appearance and after an action) and the panel's
// reload (`panel`: also every 3 seconds while on screen), each alone, then both together.
enum class Reload { clients, panel, both };

void BM_AIAppsReloads(benchmark::State &state)
{
    const auto which = Reload(state.range(0));
    AIApps &apps = aiApps();
    const int clients = handConfiguredClients + apps.profiles;
    auto tab = makeTab(apps);
    tab->show();
    waitUntilFilled(*tab, clients);
    // Advanced open: the clients' rows are on screen and repainted.
    tab->findChild<QToolButton *>(QStringLiteral("mcpAdvancedToggle"))->click();
    QCoreApplication::processEvents();
    auto *panel = tab->findChild<MCPAgentSetupView *>();
    double maxStall = 0;
    double maxStallCpu = 0;
    for (auto _ : state) {
        StallMonitor monitor;
        QFuture<void> clientsReloaded;
        if (which != Reload::panel)
            clientsReloaded = tab->reloadClientPermissions();
        if (which != Reload::clients)
            await(panel->reload());
        while (which != Reload::panel && !clientsReloaded.isFinished())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        QCoreApplication::processEvents(); // the repaint of what changed
        maxStall = std::max(maxStall, monitor.longestMilliseconds());
        maxStallCpu = std::max(maxStallCpu, monitor.longestCpuMilliseconds());
    }
    state.counters["clients"] = clients;
    state.counters["maxStallMs"] = maxStall;
    state.counters["maxStallCpuMs"] = maxStallCpu;
}
BENCHMARK(BM_AIAppsReloads)
    ->ArgName("clients0_panel1_both2")
    ->Arg(int(Reload::clients))
    ->Arg(int(Reload::panel))
    ->Arg(int(Reload::both))
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_aiApps.reset();
    return 0;
}
