#pragma once

#include "agents/MCPAgentSetupOperation.h"
#include "core/mcp/MCPManagedCredentialStore.h"
#include "core/mcp/MCPSetupClient.h"
#include "platform/TaskHandle.h"

#include <QCoroTask>
#include <QFuture>
#include <QGroupBox>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class QHBoxLayout;

namespace orvella {

class AgentSetupAppState;

// The "Connect an app" panel: one row per agent application (ChatGPT, Claude, Cursor) from
// which the user connects the agent to the agent server with one button, disconnects it, adds
// Claude's listening skill, and reads the agent's status. A connection issues a client token,
// keeps it as a credential profile in the keyring, writes the agent's configuration and starts
// the agent application. The state is reloaded on appearance and every 3 seconds while the panel
// is on screen. Main thread.
class MCPAgentSetupView : public QGroupBox
{
    Q_OBJECT
public:
    // `onCredentialsChanged`: the embedding tab's reload of its client list, awaited after an
    // agent's credentials changed.
    MCPAgentSetupView(AgentSetupAppState &appState, std::function<QFuture<void>()> onCredentialsChanged,
                      QWidget *parent = nullptr);
    ~MCPAgentSetupView() override;

    // ---- Predicates of a row ------------------------------------------------------------------
    std::optional<core::MCPManagedCredentialProfile> profile(const core::MCPSetupClient &client) const;
    bool isConnected(const core::MCPSetupClient &client) const;
    bool isIdle(const core::MCPSetupClient &client) const;
    bool needsRemoval(const core::MCPSetupClient &client) const;
    QString status(const core::MCPSetupClient &client) const;

    // ---- Operations ---------------------------------------------------------------------------
    QCoro::Task<> reload();
    // The agents of `opened` (raw values) whose hand-off has not been seen through yet: kept
    // unless the agent's client identifier is active and has reached the server.
    static QSet<QString> unfinishedHandoffs(const QSet<QString> &opened, const QHash<QString, QString> &clientIDs,
                                            const QSet<QString> &activeIDs, const QSet<QString> &reachedIDs);
    // The shim the agents start, and a profile's artefact folder (throws when the data folder
    // cannot be had).
    QString shimURL() const;
    QString directory(const QUuid &profileID) const;
    // The steps of one action for `client`; `token` is that action's cancellation.
    MCPAgentSetupOperation operation(const core::MCPSetupClient &client, CancellationToken token);
    // Hands a setup's artefact to the agent application; true when that worked. The installer
    // merges the entry into the agent's configuration when it writes the artefact, so only a
    // re-connect (`checkExistingInstall`) may find Claude already holding it and start nothing.
    bool handOff(const core::MCPSetupClient &client, const QUrl &url, bool checkExistingInstall = true);
    void installCursorPluginIfNeeded(const core::MCPSetupClient &client) const;

    // ---- State, for the tab and for tests -----------------------------------------------------
    bool isBusy() const { return m_busy; }
    bool isLoaded() const { return m_loaded; }
    bool hasLoadFailed() const { return m_loadFailed; }
    bool hasSetupTask() const { return m_setupTask.has_value(); }
    const QList<core::MCPManagedCredentialProfile> &profiles() const { return m_profiles; }
    QString failure(const core::MCPSetupClient &client) const { return m_failures.value(client.rawValue); }
    std::optional<QString> pendingCleanup(const core::MCPSetupClient &client) const;
    bool isHandoffOpened(const core::MCPSetupClient &client) const { return m_handoffOpened.contains(client.rawValue); }
    bool isReusedInstall(const core::MCPSetupClient &client) const { return m_reusedInstall.contains(client.rawValue); }
    bool isExpanded(const core::MCPSetupClient &client) const { return m_expandedClients.contains(client.rawValue); }

Q_SIGNALS:
    // An action, a reload or a toggle changed the state the rows show.
    void stateChanged();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    struct Row
    {
        core::MCPSetupClient client;
        QWidget *row = nullptr;
        QLabel *icon = nullptr;
        QLabel *status = nullptr;
        QProgressBar *progress = nullptr;
        QPushButton *manage = nullptr;
        QPushButton *connect = nullptr;
        QHBoxLayout *header = nullptr;
        QWidget *controls = nullptr;
        QHBoxLayout *buttons = nullptr;
        QPushButton *disconnect = nullptr;
        QPushButton *skill = nullptr;
        QLabel *guidance = nullptr;
        QLabel *cursorNote = nullptr;
        QLabel *failure = nullptr;
        // What the icon and the Manage button show now; none before the first refresh.
        std::optional<QString> iconSource;
        std::optional<bool> manageShowsExpanded;
    };

    QCoro::Task<> connectClient(core::MCPSetupClient client, CancellationToken token);
    QCoro::Task<> revoke(core::MCPManagedCredentialProfile profile, CancellationToken token);
    QCoro::Task<> revokePending(QString clientID, core::MCPSetupClient client, CancellationToken token);
    QCoro::Task<> openInstructions(core::MCPManagedCredentialProfile profile, CancellationToken token);
    // Runs one action as the setup task, unless one runs already.
    void startSetupTask(std::function<QCoro::Task<>(CancellationToken)> action);
    QCoro::Task<> runSetupTask(std::function<QCoro::Task<>(CancellationToken)> action, CancellationToken token);
    QCoro::Task<> periodicReload();
    // Throws CancellationError when the action was cancelled, the panel has gone or the switch
    // is off.
    void requireEligible(const CancellationToken &token) const;
    QCoro::Task<> credentialsChanged();

    Row buildRow(const core::MCPSetupClient &client);
    void refreshViews();
    void refreshRow(Row &row);

    AgentSetupAppState &m_appState;
    std::function<QFuture<void>()> m_onCredentialsChanged;

    std::optional<TaskHandle> m_setupTask;
    bool m_isVisible = false;
    QSet<QString> m_expandedClients;
    std::optional<QString> m_busyClient;
    QList<core::MCPManagedCredentialProfile> m_profiles;
    QSet<QString> m_connectedIDs;
    QSet<QString> m_activeIDs;
    QSet<QString> m_idleIDs;
    bool m_busy = false;
    bool m_loaded = false;
    bool m_loadFailed = false;
    QHash<QString, QString> m_failures;
    QSet<QString> m_handoffOpened;
    QSet<QString> m_reusedInstall;
    QHash<QString, QString> m_pendingCleanup;

    QTimer m_periodic;
    bool m_periodicReloading = false;
    QWidget *m_content = nullptr;
    QList<Row> m_rows;
    QLabel *m_loadFailure = nullptr;
    QPushButton *m_tryAgain = nullptr;
};

} // namespace orvella
