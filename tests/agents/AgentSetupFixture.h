#pragma once

// The "Connect an app" panel over the real application state and agent server (a temporary
// socket and library), the real credential store and installer over an in-memory keyring with
// failure seams, the agents' configuration files, a data folder, a home folder and the
// applications folder of stand-in desktop entries, all in a temporary folder.
#include "../app/AgentServerLibraryFixture.h"

#include "support/FakeProcessRunner.h"
#include "support/TestSession.h"

#include "agents/AgentApplications.h"
#include "agents/MCPAgentSetupView.h"
#include "app/AppStateAgentSetup.h"
#include "core/mcp/MCPManagedCredentialStore.h"
#include "core/mcp/MCPTokenStore.h"

#include <QAbstractButton>
#include <QFile>
#include <QLabel>
#include <QPromise>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

namespace orvella::test {

// The in-memory keyring with a switch per kind of call: a predicate on the key makes a write
// or a removal fail as a locked keyring would.
class SeamedKeychain : public InMemoryKeychainStorage
{
public:
    std::function<bool(const QString &key)> failWrite;
    std::function<bool(const QString &key)> failRemove;

    QCoro::Task<> write(QString key, QByteArray data) override
    {
        if (failWrite && failWrite(key))
            throw KeychainStorageError(QStringLiteral("The keyring is locked."));
        auto writing = InMemoryKeychainStorage::write(key, data);
        co_await std::move(writing);
    }
    QCoro::Task<> remove(QString key) override
    {
        if (failRemove && failRemove(key))
            throw KeychainStorageError(QStringLiteral("The keyring is locked."));
        auto removing = InMemoryKeychainStorage::remove(key);
        co_await std::move(removing);
    }
};

inline const core::MCPSetupClient &agent(const QString &rawValue)
{
    for (const core::MCPSetupClient &client : core::MCPSetupClient::allCases())
        if (client.rawValue == rawValue)
            return client;
    Q_UNREACHABLE();
}

class AgentSetupFixture : public ::testing::Test
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        server.keychain = keychain;
        server.open();
        ASSERT_TRUE(server.opened);
        environment.runtimeIdentity = AppRuntimeIdentity::current();
        environment.credentialKeychain = keychain;
        environment.configurationFiles = core::AgentConfigurationFiles{path(QStringLiteral("config/Claude/claude_desktop_config.json")),
                                                                       path(QStringLiteral("home/.cursor/mcp.json")),
                                                                       path(QStringLiteral("home/.codex/config.toml"))};
        environment.resourcesDirectory = core::MCPAgentInstaller::bundledResourcesDirectory();
        environment.shimPath = path(QStringLiteral("bin/")) + environment.runtimeIdentity.mcpShimIdentifier;
        environment.applicationSupportBase = path(QStringLiteral("share"));
        environment.homeDirectory = path(QStringLiteral("home"));
        QDir().mkpath(path(QStringLiteral("applications")));
        environment.applications = std::make_shared<AgentApplications>(QStringList{path(QStringLiteral("applications"))}, runner);
        appState = std::make_unique<AppStateAgentSetup>(server.state.get(), environment);
    }

    void TearDown() override
    {
        view.reset();
        drainPendingWork();
        server.close();
    }

    QString path(const QString &relative) const { return folder.filePath(relative); }

    // A stand-in desktop entry for the agent, whose program is never really started.
    void installDesktopEntry(const QString &rawValue, const QString &exec)
    {
        QFile entry(path(QStringLiteral("applications/")) + agent(rawValue).bundleIdentifier + QStringLiteral(".desktop"));
        ASSERT_TRUE(entry.open(QIODevice::WriteOnly | QIODevice::Truncate));
        entry.write("[Desktop Entry]\nType=Application\nName=" + agent(rawValue).displayName.toUtf8() + "\nExec="
                    + exec.toUtf8() + "\nIcon=" + rawValue.toUtf8() + "\n");
    }

    void writeFile(const QString &relative, const QByteArray &content)
    {
        QDir().mkpath(QFileInfo(path(relative)).absolutePath());
        QFile file(path(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    QByteArray readFile(const QString &relative) const
    {
        QFile file(path(relative));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Builds the panel, shows it and waits for its first reload.
    void showPanel(bool waitForLoad = true)
    {
        view = std::make_unique<MCPAgentSetupView>(*appState, [this] {
            ++credentialChanges;
            if (holdCredentialChanges)
                return holdCredentialChanges->future();
            QPromise<void> done;
            done.start();
            done.finish();
            return done.future();
        });
        view->resize(520, 600);
        view->show();
        if (waitForLoad) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return view->isLoaded() || view->hasLoadFailed(); }, 20000));
        }
    }

    // Presses a button by its object name, and waits until the action it started has ended.
    void press(const QString &objectName)
    {
        auto *button = view->findChild<QPushButton *>(objectName);
        ASSERT_NE(button, nullptr) << objectName.toStdString();
        button->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->hasSetupTask() && !view->isBusy(); }, 20000));
    }

    template<typename T = QWidget> T *child(const QString &objectName) const
    {
        return view->findChild<T *>(objectName);
    }
    QString statusOf(const QString &raw) const { return child<QLabel>(QStringLiteral("mcp-setup-status-") + raw)->text(); }
    // Shown as the panel shows it (the panel itself is on screen).
    bool shown(const QString &objectName) const
    {
        QWidget *widget = child(objectName);
        return widget && widget->isVisibleTo(view.get());
    }

    QList<core::MCPManagedCredentialProfile> storedProfiles()
    {
        return awaitTask(core::MCPManagedCredentialStore(std::shared_ptr<KeychainStoring>(keychain)).listProfiles());
    }
    QStringList activeTokenClients()
    {
        QStringList ids;
        for (const core::MCPTokenClientSummary &summary : awaitTask(server.state->ensureMCPService()->activeClientTokenSummaries()))
            ids.append(summary.clientID);
        return ids;
    }

    QTemporaryDir folder;
    std::shared_ptr<SeamedKeychain> keychain = std::make_shared<SeamedKeychain>();
    AgentServerLibrary server;
    std::shared_ptr<FakeProcessRunner> runner = std::make_shared<FakeProcessRunner>();
    AgentSetupEnvironment environment;
    std::unique_ptr<AppStateAgentSetup> appState;
    std::unique_ptr<MCPAgentSetupView> view;
    int credentialChanges = 0;
    std::shared_ptr<QPromise<void>> holdCredentialChanges;
};

} // namespace orvella::test
