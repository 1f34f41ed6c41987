#pragma once

#include "core/mcp/MCPClientIdentity.h"
#include "core/mcp/MCPToolValues.h"
#include "settings/SettingsForm.h"

#include <QCoroTask>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QAbstractButton;
class QCheckBox;
class QDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;
template<typename T> class QPromise;

namespace orvella {

class AgentSetupAppState;
class AgentsAppState;

// The "AI Apps" category: the "Allow AI apps" switch, the panel that connects the supported
// agent applications, the command path and configuration example for clients configured by
// hand, and the clients that have a record with their access levels, with the sheet that
// issues a client token and shows it once. Main thread.
class PrivacyTab : public SettingsForm
{
    Q_OBJECT
public:
    // One client of the list. A record whose key does not parse has no identity: it is listed
    // by its key so that it can be forgotten.
    struct ClientPermissionRow
    {
        std::optional<core::MCPClientIdentity> identity;
        QString key; // the permission record's key: the row identifier
        core::MCPClientPermissions permissions;

        const QString &id() const { return key; }
    };

    // What the tab does outside the window; the desktop's when unset.
    struct Environment
    {
        std::function<bool(const QUrl &)> openUrl;
        // Puts a secret on the clipboard with the password managers' hint; false when it did not
        // stick.
        std::function<bool(const QString &)> copySecret;
        // What the "Connect an app" panel is built over; without it the panel's place is empty.
        AgentSetupAppState *agentSetup = nullptr;
    };

    explicit PrivacyTab(AgentsAppState *appState, QWidget *parent = nullptr);
    PrivacyTab(AgentsAppState *appState, Environment environment, QWidget *parent = nullptr);
    ~PrivacyTab() override;

    // Loads the permission records and the token clients' names and replaces the list. Only
    // the newest of overlapping reloads stores its result; every one's future finishes.
    QFuture<void> reloadClientPermissions();
    // Opens the add-client sheet with an empty form.
    void presentAddClientSheet();

    const QList<ClientPermissionRow> &clients() const { return m_clients; }

    // ---- Rules of the list, shared with the tests ----------------------------------------------
    // The identity a row identifier stands for; none unless it is three non-empty pieces
    // separated by "|" that the core knows as a client.
    static std::optional<core::MCPClientIdentity> identity(const QString &rowIdentifier);
    static QString displayName(const ClientPermissionRow &row, const QHash<QString, QString> &tokenClientNamesByID);
    static std::optional<QString> subtitle(const ClientPermissionRow &row);
    // The records as rows, sorted case-blind by display name.
    static QList<ClientPermissionRow> sortedRows(const QMap<QString, core::MCPClientPermissions> &records,
                                                 const QHash<QString, QString> &tokenClientNamesByID);
    // Names of the token clients by identifier; a later summary of the same client wins.
    static QHash<QString, QString> namesByID(const QList<core::MCPTokenClientSummary> &summaries);
    static QString accessLevelName(core::MCPClientAccessLevel level);
    static QString accessLevelDescription(core::MCPClientAccessLevel level);
    // The shim a hand-configured client starts, beside the application.
    static QString mcpShimExecutablePath();
    // The configuration example for hand-configured clients.
    static QString mcpConfigSnippet();
    // The help page "Connection help" opens.
    static QUrl connectionHelpUrl();

protected:
    void showEvent(QShowEvent *event) override;

private:
    enum class Confirmation { revoke, forget, trusted };

    void buildForm();
    QWidget *makeAgentSetupPanel();
    void refresh();
    void refreshStartFailure();
    void rebuildClientRows();
    QString rowSignature(const ClientPermissionRow &row) const;
    QWidget *clientAccessRow(const ClientPermissionRow &row);
    QWidget *accessLevelHelpContent(QWidget *parent);
    void showAccessLevelHelp(const QString &rowID, QToolButton *anchor);
    void setMCPEnabled(bool enabled);

    std::optional<ClientPermissionRow> clientRow(const std::optional<QString> &id) const;
    QString displayName(const ClientPermissionRow &row) const { return displayName(row, m_tokenClientNamesByID); }
    QString confirmationTitle(Confirmation kind) const;
    void askConfirmation(Confirmation kind, const QString &rowID);
    void answerConfirmation(Confirmation kind, bool confirmed);

    void chooseAccessLevel(const ClientPermissionRow &row, core::MCPClientAccessLevel level);
    QCoro::Task<> storeAccessLevel(ClientPermissionRow row, core::MCPClientAccessLevel level);
    QCoro::Task<> confirmRevokeToken(std::optional<QString> clientID);
    QCoro::Task<> confirmForgetClient(std::optional<QString> clientID);
    QCoro::Task<> confirmTrustedAccess(std::optional<QString> clientID);
    QCoro::Task<> revokeMCPClientToken(QString clientId);
    QCoro::Task<> createMCPClientToken();
    QCoro::Task<> runReload(std::shared_ptr<QPromise<void>> done);

    void buildAddClientSheet();
    void refreshAddClientSheet();
    void addClientSheetClosed();

    QPointer<AgentsAppState> m_appState;
    Environment m_env;

    // ---- Tab state ----
    bool m_mcpEnabled = false;
    bool m_showMCPConfigExample = false;
    bool m_showAdvancedMCPSettings = false;
    bool m_showAddClientSheet = false;
    QString m_newClientName;
    std::optional<core::MCPIssuedClientToken> m_issuedClientToken;
    std::optional<QString> m_tokenManagementError;
    std::optional<QString> m_accessLevelHelpClientID;
    std::optional<QString> m_revokeConfirmationClientID;
    bool m_showRevokeConfirmation = false;
    std::optional<QString> m_forgetConfirmationClientID;
    bool m_showForgetConfirmation = false;
    std::optional<QString> m_trustedConfirmationClientID;
    bool m_showTrustedConfirmation = false;
    QHash<QString, QString> m_tokenClientNamesByID;
    QList<ClientPermissionRow> m_clients;

    quint64 m_reloadGeneration = 0;
    // Each opening of the sheet; an issue answered after its sheet closed is dropped.
    quint64 m_sheetGeneration = 0;
    bool m_issuing = false;
    bool m_shownOnce = false;

    // ---- Widgets ----
    QCheckBox *m_switch = nullptr;
    QWidget *m_startFailure = nullptr;
    QLabel *m_startFailureReason = nullptr;
    QWidget *m_agentSetupPanel = nullptr;
    QGroupBox *m_errorSection = nullptr;
    QLabel *m_errorText = nullptr;
    QGroupBox *m_advancedSection = nullptr;
    QToolButton *m_advancedToggle = nullptr;
    QWidget *m_advancedContent = nullptr;
    QToolButton *m_jsonToggle = nullptr;
    QPlainTextEdit *m_jsonExample = nullptr;
    QGroupBox *m_clientsSection = nullptr;
    QWidget *m_rows = nullptr;
    QVBoxLayout *m_rowsLayout = nullptr;
    QLabel *m_noClients = nullptr;
    QPushButton *m_addClient = nullptr;
    QPointer<QWidget> m_helpPopover;
    QPointer<QMessageBox> m_confirmations[3];

    QPointer<QDialog> m_sheet;
    QStackedWidget *m_sheetPages = nullptr;
    QLineEdit *m_nameField = nullptr;
    QLabel *m_sheetError = nullptr;
    QPushButton *m_createToken = nullptr;
    QLabel *m_issuedName = nullptr;
    QLineEdit *m_issuedToken = nullptr;
};

} // namespace orvella
