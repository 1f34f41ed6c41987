/*
 * Builds the settings tab where AI apps are allowed, connected and managed. Handlers store a
 * change in a field and call refresh(), which writes the fields into the widgets. The client list
 * goes another way: reloadClientPermissions() starts a coroutine that reads permission records and
 * token names, sorts them into m_clients and has rebuildClientRows() reconcile the row widgets.
 * Row actions write to the permission manager or the service and then reload, so the rows follow
 * the stored state. Two generation counters discard results that arrive too late, and a coroutine
 * that needs the tab after a wait first checks that it still exists.
 */
#include "agents/PrivacyTab.h"

#include "agents/MCPAgentSetupView.h"

#include "BuildConfig.h"
#include "agents/AgentsAppState.h"
#include "core/mcp/MCPAgentConfiguration.h"
#include "core/mcp/MCPPermissionManager.h"
#include "core/mcp/MCPService.h"
#include "core/mcp/MCPTokenStore.h"
#include "platform/AppRuntimeIdentity.h"
#include "platform/Logger.h"
#include "platform/SymbolImage.h"
#include "protection/DesktopRecoveryPlatform.h"

#include <QCheckBox>
#include <QClipboard>
#include <QCoreApplication>
#include <QCoroFuture>
#include <QDesktopServices>
#include <QDialog>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPromise>
#include <QPushButton>
#include <QShowEvent>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace orvella {

namespace {

// The logger is constructed on the first call, so it depends on no initialisation order between
// source files.
const Logger &log()
{
    static const Logger logger{QStringLiteral("PrivacyTab")};
    return logger;
}

// The order is shared: clientAccessRow() pairs entry i here with its own text i and loops up to 3,
// so adding or moving a level needs the same change there. The help popover lists the levels in
// this order too.
constexpr core::MCPClientAccessLevel kLevels[] = {core::MCPClientAccessLevel::disabled, core::MCPClientAccessLevel::enabled,
                                                  core::MCPClientAccessLevel::trusted};

// A format's one placeholder filled with a text that is never read as a format itself.
QString filled(QString format, const QString &value)
{
    // The format arrives by value because replace() edits it in place. Inserted text is not
    // scanned again: "Revoke token for %1?" with the name "50%1" gives "Revoke token for 50%1?".
    return format.replace(QLatin1String("%1"), value);
}

// Names of clients end up in these labels, so the text is fixed to plain: markup in a name is
// shown as typed. The accessible name is a copy made here, so code that changes the text later
// must set both, as refresh() does for the error text.
QLabel *plainLabel(const QString &text, const QString &objectName, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setText(text);
    label->setAccessibleName(text);
    return label;
}

QLabel *headline(const QString &text, const QString &objectName, QWidget *parent)
{
    QLabel *label = plainLabel(text, objectName, parent);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

// Selectable monospaced text: a path, a configuration or a token.
QFont codeFont(const QWidget *widget, qreal scale)
{
    // The scale applies to the widget's own point size, not to that of the system's fixed font: a
    // 10 point widget with 0.85 gives 8.5 points. It relies on the widget's font being sized in
    // points.
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(widget->font().pointSizeF() * scale);
    return font;
}

// Text meant to be read and copied (a path, a token): a read-only field rather than a label,
// so that Tab reaches it and a screen reader reads its text, not only its name.
QLineEdit *codeField(const QString &objectName, const QString &accessibleName, qreal scale, QWidget *parent)
{
    auto *field = new QLineEdit(parent);
    field->setObjectName(objectName);
    field->setAccessibleName(accessibleName);
    field->setReadOnly(true);
    field->setFont(codeFont(field, scale));
    return field;
}

// The same for several lines.
QPlainTextEdit *codeBlock(const QString &objectName, const QString &accessibleName, const QString &text, qreal scale,
                          QWidget *parent)
{
    auto *block = new QPlainTextEdit(parent);
    block->setObjectName(objectName);
    block->setAccessibleName(accessibleName);
    block->setReadOnly(true);
    // setReadOnly() chooses interaction flags of its own, so this has to come after it.
    block->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Tab moves on rather than being typed.
    block->setTabChangesFocus(true);
    // The height worked out below counts one row per newline. Wrapped lines would take more room
    // than that and be cut off.
    block->setLineWrapMode(QPlainTextEdit::NoWrap);
    block->setFont(codeFont(block, scale));
    block->setPlainText(text);
    // Four newlines make five lines, and an empty text still counts as one. The height is fixed
    // for this text, so setting a longer one later would not make the block grow.
    const int lines = int(text.count(QLatin1Char('\n'))) + 1;
    // Frame and document margin count twice, for top and bottom, and 4 pixels are spare. Five
    // lines of 16 pixels with a frame of 1 and a margin of 4 come to 80 + 2 + 8 + 4 = 94.
    block->setFixedHeight(QFontMetrics(block->font()).lineSpacing() * lines + 2 * block->frameWidth()
                          + int(block->document()->documentMargin() * 2) + 4);
    return block;
}

QPushButton *button(const QString &text, const QString &objectName, QWidget *parent)
{
    auto *pushButton = new QPushButton(text, parent);
    pushButton->setObjectName(objectName);
    pushButton->setAccessibleName(text);
    return pushButton;
}

// Starts collapsed. The arrow does not follow the checked state by itself: the toggled handler
// given by the caller has to lead to setDisclosed(), which both disclosures here reach through
// refresh().
QToolButton *disclosure(const QString &text, const QString &objectName, QWidget *parent)
{
    auto *toggle = new QToolButton(parent);
    toggle->setObjectName(objectName);
    toggle->setAccessibleName(text);
    toggle->setText(text);
    toggle->setCheckable(true);
    toggle->setAutoRaise(true);
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setArrowType(Qt::RightArrow);
    return toggle;
}

// Puts the stored state into the toggle. Signals are blocked because the toggled handler calls
// refresh(), which would come straight back here.
void setDisclosed(QToolButton *toggle, bool expanded)
{
    const QSignalBlocker blocker(toggle);
    toggle->setChecked(expanded);
    toggle->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
}

void setRed(QLabel *label)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(0xd7, 0x1f, 0x1f));
    label->setPalette(palette);
}

} // namespace

// Starts from a default Environment; the constructor below fills in openUrl and copySecret where
// they are empty.
PrivacyTab::PrivacyTab(AgentsAppState *appState, QWidget *parent)
    : PrivacyTab(appState, Environment{}, parent)
{
}

// refresh() runs last because it dereferences widgets that buildForm() creates. A null appState is
// allowed: the switch then shows off and a reload ends without touching the list. The list is not
// loaded here but when the tab is shown.
PrivacyTab::PrivacyTab(AgentsAppState *appState, Environment environment, QWidget *parent)
    : SettingsForm(QStringLiteral("settings-tab-Privacy"), parent)
    , m_appState(appState)
    , m_env(std::move(environment))
{
    // The click handlers call openUrl and copySecret without testing them, so both must be set
    // before the form can be used.
    if (!m_env.openUrl)
        m_env.openUrl = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
    if (!m_env.copySecret)
        m_env.copySecret = &desktoprecovery::writeSecretToClipboard;
    setAccessibleName(tr("AI Apps", "Settings tab for connecting AI applications"));
    // The switch shows the stored value; showing the tab changes nothing.
    m_mcpEnabled = m_appState && m_appState->mcpServerEnabled();
    buildForm();
    // The server's state can change without a click on this tab. Only the failure text depends on
    // it, so the signal refreshes that part and leaves the rest alone.
    if (m_appState)
        connect(m_appState, &AgentsAppState::mcpServerStateChanged, this, &PrivacyTab::refreshStartFailure);
    refresh();
}

// The dialogs, the sheet and the popover are children of the tab, so the base class destructor
// deletes them when the members of this class are already gone but connections to the tab still
// stand. The popover's destroyed handler, for one, would then write to a field that no longer
// exists. Cutting the connections here prevents that.
PrivacyTab::~PrivacyTab()
{
    // A confirmation or the sheet closing as the tab goes must not call back into it.
    for (const QPointer<QMessageBox> &dialog : m_confirmations)
        if (dialog)
            dialog->disconnect(this);
    if (m_sheet)
        m_sheet->disconnect(this);
    if (m_helpPopover)
        m_helpPopover->disconnect(this);
}

// ---- Form ------------------------------------------------------------------------------------

void PrivacyTab::buildForm()
{
    // Creates and connects the widgets once. Visibility, and text that depends on state, are left
    // to refresh() and rebuildClientRows(), so the form is not ready to show until refresh() has
    // run.
    QVBoxLayout *switchSection = addSection(QString(), QStringLiteral("mcpSwitchSection"), tr("AI apps"));
    m_switch = settingSwitch(tr("Allow AI apps"), QStringLiteral("mcpEnabledSwitch"));
    switchSection->addWidget(m_switch);
    // toggled also fires when code changes the box, which is why refresh() blocks the switch's
    // signals before setting it.
    connect(m_switch, &QCheckBox::toggled, this, &PrivacyTab::setMCPEnabled);
    m_startFailure = new QWidget;
    m_startFailure->setObjectName(QStringLiteral("mcpStartFailure"));
    auto *failureLayout = new QVBoxLayout(m_startFailure);
    failureLayout->setContentsMargins(0, 0, 0, 0);
    failureLayout->setSpacing(2);
    QLabel *failureTitle = plainLabel(tr("The agent server could not start.", "Shown under the Allow AI apps switch when the agent server failed to start"),
                                      QStringLiteral("mcpStartFailureTitle"), m_startFailure);
    setRed(failureTitle);
    failureLayout->addWidget(failureTitle);
    m_startFailureReason = settingCaption(QString(), QStringLiteral("mcpStartFailureReason"), m_startFailure);
    failureLayout->addWidget(m_startFailureReason);
    switchSection->addWidget(m_startFailure);
    switchSection->addWidget(settingCaption(tr("Connect an AI app to work with your recordings and transcripts."),
                                            QStringLiteral("mcpSwitchFooter")));

    m_agentSetupPanel = makeAgentSetupPanel();
    addSectionWidget(m_agentSetupPanel);

    QVBoxLayout *errorSection = addSection(QString(), QStringLiteral("mcpTokenManagementErrorSection"), tr("Client access problem"));
    // addSection() returns the inner layout, while refresh() shows and hides whole sections, so
    // the box is fetched as the layout's parent widget. refresh() uses the result without a null
    // test: that parent has to be a QGroupBox. The same holds for the two sections below.
    m_errorSection = qobject_cast<QGroupBox *>(errorSection->parentWidget());
    m_errorText = plainLabel(QString(), QStringLiteral("mcpTokenManagementError"), m_errorSection);
    setRed(m_errorText);
    errorSection->addWidget(m_errorText);

    // Advanced: the command path and the configuration example for clients set up by hand.
    QVBoxLayout *advanced = addSection(QString(), QStringLiteral("mcpAdvancedSection"), tr("Advanced"));
    m_advancedSection = qobject_cast<QGroupBox *>(advanced->parentWidget());
    m_advancedToggle = disclosure(tr("Advanced"), QStringLiteral("mcpAdvancedToggle"), m_advancedSection);
    advanced->addWidget(m_advancedToggle);
    // The field is the state and the toggle merely reports a click. The Clients section further
    // down depends on this field as well, so the handler goes through refresh() rather than
    // showing the content itself.
    connect(m_advancedToggle, &QToolButton::toggled, this, [this](bool expanded) {
        m_showAdvancedMCPSettings = expanded;
        refresh();
    });
    m_advancedContent = new QWidget(m_advancedSection);
    m_advancedContent->setObjectName(QStringLiteral("mcpAdvancedContent"));
    auto *content = new QVBoxLayout(m_advancedContent);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(10);
    QLabel *pathLabel = settingCaption(tr("Command path for your MCP client:", "Label for MCP shim command path"),
                                       QStringLiteral("mcpCommandPathLabel"));
    content->addWidget(pathLabel);
    auto *pathRow = new QHBoxLayout;
    pathRow->setSpacing(8);
    QLineEdit *path = codeField(QStringLiteral("mcpCommandPath"), tr("Command path", "Accessible name of the MCP shim command path"),
                                0.85, m_advancedContent);
    path->setText(mcpShimExecutablePath());
    pathLabel->setBuddy(path);
    pathRow->addWidget(path, 1, Qt::AlignTop);
    pathRow->addSpacing(8);
    QPushButton *copyPath = button(tr("Copy Path", "Button label to copy MCP shim executable path"), QStringLiteral("mcpCopyPath"),
                                   m_advancedContent);
    // The path goes onto the ordinary clipboard, unlike an issued token, which is copied through
    // m_env.copySecret.
    connect(copyPath, &QPushButton::clicked, this, [] {
        QClipboard *clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(mcpShimExecutablePath());
    });
    pathRow->addWidget(copyPath, 0, Qt::AlignTop);
    content->addLayout(pathRow);
    content->addWidget(settingCaption(tr("Create one token per MCP client from the Clients section. Tokens are shown once when issued.",
                                         "Guidance for per-client token issuance in MCP settings"),
                                      QStringLiteral("mcpTokenGuidance")));
    content->addWidget(settingCaption(tr("If your connection uses --token, move the token to ORVELLA_MCP_TOKEN in the client environment, then restart the client.",
                                         "MCP migration guidance; keep --token and ORVELLA_MCP_TOKEN unchanged"),
                                      QStringLiteral("mcpTokenMigrationGuidance")));
    m_jsonToggle = disclosure(tr("Show JSON example", "Expandable label for MCP configuration example"),
                              QStringLiteral("mcpShowJsonExample"), m_advancedContent);
    content->addWidget(m_jsonToggle);
    connect(m_jsonToggle, &QToolButton::toggled, this, [this](bool expanded) {
        m_showMCPConfigExample = expanded;
        refresh();
    });
    // The example is made once, and codeBlock() sizes the block to it. The block stays hidden
    // until its toggle is opened.
    m_jsonExample = codeBlock(QStringLiteral("mcpJsonExample"), tr("JSON example", "Accessible name of the MCP configuration example"),
                              mcpConfigSnippet(), 0.75, m_advancedContent);
    content->addWidget(m_jsonExample);
    advanced->addWidget(m_advancedContent);

    // Clients.
    QVBoxLayout *clients = addSection(tr("Clients", "Section header for MCP client management"), QStringLiteral("mcpClientsSection"));
    m_clientsSection = qobject_cast<QGroupBox *>(clients->parentWidget());
    m_noClients = settingCaption(tr("No clients registered yet.", "Placeholder text when no MCP clients have been registered"),
                                 QStringLiteral("mcpNoClients"), m_clientsSection);
    clients->addWidget(m_noClients);
    // The rows get a container of their own so that an index in m_rowsLayout can equal an index in
    // m_clients. The placeholder text and the Add Client button must stay outside it, or
    // rebuildClientRows() would take them for outdated rows.
    m_rows = new QWidget(m_clientsSection);
    m_rows->setObjectName(QStringLiteral("mcpClientRows"));
    m_rowsLayout = new QVBoxLayout(m_rows);
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    m_rowsLayout->setSpacing(8);
    clients->addWidget(m_rows);
    auto *addRow = new QHBoxLayout;
    m_addClient = button(tr("Add Client", "Button to create a new MCP client token"), QStringLiteral("mcpAddClient"), m_clientsSection);
    m_addClient->setDefault(true);
    connect(m_addClient, &QPushButton::clicked, this, &PrivacyTab::presentAddClientSheet);
    addRow->addWidget(m_addClient);
    addRow->addStretch(1);
    clients->addLayout(addRow);

    QVBoxLayout *help = addSection(QString(), QStringLiteral("mcpHelpSection"), tr("Help"));
    QPushButton *guide = button(tr("Connection help"), QStringLiteral("mcp-agent-setup-guide"), nullptr);
    guide->setFlat(true);
    guide->setCursor(Qt::PointingHandCursor);
    QPalette palette = guide->palette();
    palette.setColor(QPalette::ButtonText, palette.color(QPalette::Link));
    guide->setPalette(palette);
    connect(guide, &QPushButton::clicked, this, [this] { m_env.openUrl(connectionHelpUrl()); });
    auto *helpRow = new QHBoxLayout;
    helpRow->addWidget(guide);
    helpRow->addStretch(1);
    help->addLayout(helpRow);
}

// The panel awaits the future returned by the callback, so it can go on once the list has been
// reloaded. Without an agent setup state an empty, named widget takes the panel's place, and
// refresh() can set its visibility without a special case.
QWidget *PrivacyTab::makeAgentSetupPanel()
{
    // The "Connect an app" panel; it reloads this tab's list after credential changes.
    if (m_env.agentSetup)
        return new MCPAgentSetupView(*m_env.agentSetup, [this] { return reloadClientPermissions(); });
    auto *slot = new QWidget;
    slot->setObjectName(QStringLiteral("mcp-agent-setup-panel-slot"));
    slot->setAccessibleName(tr("Connect an app"));
    return slot;
}

// A spontaneous show event comes from the window system, for example when a minimised window is
// restored, and does not reload the list. Switching to this tab does.
void PrivacyTab::showEvent(QShowEvent *event)
{
    SettingsForm::showEvent(event);
    // The list is loaded each time the tab comes on screen, whatever the switch says.
    if (!event->spontaneous())
        reloadClientPermissions();
}

// Switching off leaves m_clients as it is and merely hides the sections. Switching on reloads,
// since the records may have changed in between. A call with the current value does nothing.
void PrivacyTab::setMCPEnabled(bool enabled)
{
    if (enabled == m_mcpEnabled)
        return;
    // Set before the app state is told, so that a state signal raised during that call finds the
    // new value in refreshStartFailure().
    m_mcpEnabled = enabled;
    if (m_appState)
        m_appState->setMCPServerEnabled(enabled);
    refresh();
    if (enabled)
        reloadClientPermissions();
}

// Copies the fields into the widgets and changes none of the fields, so it may be called at any
// time after buildForm() and as often as needed. The client rows are not part of it;
// rebuildClientRows() looks after them.
void PrivacyTab::refresh()
{
    {
        // The value comes from the field, not from the user, so toggled must not fire and lead
        // back into setMCPEnabled().
        const QSignalBlocker blocker(m_switch);
        m_switch->setChecked(m_mcpEnabled);
    }
    refreshStartFailure();
    m_agentSetupPanel->setVisible(m_mcpEnabled);
    const QString error = m_tokenManagementError.value_or(QString());
    m_errorText->setText(error);
    m_errorText->setAccessibleName(error);
    m_errorSection->setVisible(m_mcpEnabled && m_tokenManagementError.has_value());
    m_advancedSection->setVisible(m_mcpEnabled);
    setDisclosed(m_advancedToggle, m_showAdvancedMCPSettings);
    // This looks at the toggle alone: the content lies inside the Advanced section, which is
    // hidden as a whole while the switch is off.
    m_advancedContent->setVisible(m_showAdvancedMCPSettings);
    setDisclosed(m_jsonToggle, m_showMCPConfigExample);
    m_jsonExample->setVisible(m_showMCPConfigExample);
    // The client list counts as an advanced setting although it is a section of its own, so it
    // needs both the switch and the open disclosure.
    m_clientsSection->setVisible(m_mcpEnabled && m_showAdvancedMCPSettings);
    refreshAddClientSheet();
}

void PrivacyTab::refreshStartFailure()
{
    // The reason of the last failed start stays until a start succeeds.
    const std::shared_ptr<core::MCPService> service = m_appState ? m_appState->mcpService() : nullptr;
    // The stored reason is read only while the service is not running, so a running service shows
    // no failure even if it still holds an older reason. No service counts as no failure.
    const std::optional<QString> failure = service && !service->isRunning() ? service->lastStartFailure() : std::nullopt;
    m_startFailureReason->setText(failure.value_or(QString()));
    m_startFailureReason->setAccessibleName(failure.value_or(QString()));
    m_startFailure->setVisible(m_mcpEnabled && failure.has_value());
}

// ---- Rules of the list -----------------------------------------------------------------------

std::optional<core::MCPClientIdentity> PrivacyTab::identity(const QString &rowIdentifier)
{
    // Empty pieces must be kept for the count to mean anything. With S as the separator, "aSbSc"
    // passes, "aSc" has two pieces and "aSSc" has an empty one, so both are refused. If empty
    // pieces were skipped, "aSSbSc" would pass as three.
    const QStringList pieces = rowIdentifier.split(core::MCPClientIdentity::kSeparator, Qt::KeepEmptyParts);
    if (pieces.size() != 3 || std::any_of(pieces.begin(), pieces.end(), [](const QString &piece) { return piece.isEmpty(); }))
        return std::nullopt;
    return core::MCPClientIdentity::fromRowIdentifier(rowIdentifier);
}

// The first source that has a name wins: the token store's name for a token client, then the name
// in the record, then a fixed label, then the identity's own name. A token client whose ID is not
// in the map, as when the store could not be read, therefore falls back to the recorded name. A
// record that did not parse has nothing but its key.
QString PrivacyTab::displayName(const ClientPermissionRow &row, const QHash<QString, QString> &tokenClientNamesByID)
{
    if (!row.identity)
        return row.key;
    const core::MCPClientIdentity &identity = *row.identity;
    if (identity.recordKind().isToken()) {
        const QString name = tokenClientNamesByID.value(identity.recordKind().tokenClientID);
        if (!name.isEmpty())
            return name;
    }
    if (!row.permissions.storedName.isEmpty())
        return row.permissions.storedName;
    // The fixed labels come after the recorded name. An "a.out" client recorded as "My tool" is
    // listed as "My tool"; the label is used when the record holds no name.
    if (identity.codeSigningIdentifier() == QLatin1String("a.out"))
        return QStringLiteral("OpenCode (CLI)");
    if (identity.codeSigningIdentifier() == QLatin1String("org.python.python"))
        return QStringLiteral("Python Script");
    return identity.displayName();
}

// Shows the signing identifier under the name, which helps to tell apart clients that share a
// display name. Token clients and records that did not parse return nothing, and clientAccessRow()
// then leaves the caption out.
std::optional<QString> PrivacyTab::subtitle(const ClientPermissionRow &row)
{
    if (!row.identity || row.identity->recordKind().isToken())
        return std::nullopt;
    const QString &identifier = row.identity->codeSigningIdentifier();
    if (identifier == QLatin1String("a.out"))
        return QStringLiteral("CLI wrapper (") + identifier + QLatin1Char(')');
    if (identifier == QLatin1String("org.python.python"))
        return QStringLiteral("Local script client (") + identifier + QLatin1Char(')');
    return identifier;
}

// Should two summaries carry the same ID, the later one wins, because insert() replaces the value.
QHash<QString, QString> PrivacyTab::namesByID(const QList<core::MCPTokenClientSummary> &summaries)
{
    QHash<QString, QString> names;
    for (const core::MCPTokenClientSummary &summary : summaries)
        names.insert(summary.clientID, summary.name);
    return names;
}

// The display name is worked out once per record and carried beside the row, so the sort does not
// derive it again at each comparison.
QList<PrivacyTab::ClientPermissionRow> PrivacyTab::sortedRows(const QMap<QString, core::MCPClientPermissions> &records,
                                                              const QHash<QString, QString> &tokenClientNamesByID)
{
    QList<std::pair<QString, ClientPermissionRow>> named;
    for (auto it = records.cbegin(); it != records.cend(); ++it) {
        // A record whose key does not parse is listed by its key, so that it can be forgotten.
        ClientPermissionRow row{identity(it.key()), it.key(), it.value()};
        // The order inside the braces is fixed from left to right, so the name is read from the
        // row before the row is moved away. The arguments of a plain function call would give no
        // such guarantee.
        named.append({displayName(row, tokenClientNamesByID), std::move(row)});
    }
    // Case is folded first, so "alpha" comes before "Beta". The sort is stable and QMap iterates
    // in key order, so two clients both named "Editor" stay ordered by key and do not swap places
    // between reloads.
    std::stable_sort(named.begin(), named.end(), [](const auto &a, const auto &b) {
        return QString::localeAwareCompare(a.first.toCaseFolded(), b.first.toCaseFolded()) < 0;
    });
    QList<ClientPermissionRow> rows;
    rows.reserve(named.size());
    for (auto &entry : named)
        rows.append(std::move(entry.second));
    return rows;
}

// There is no default label, so a compiler can warn when a new level is not handled. The empty
// string is for a value outside the enumeration.
QString PrivacyTab::accessLevelName(core::MCPClientAccessLevel level)
{
    switch (level) {
    case core::MCPClientAccessLevel::disabled:
        return tr("Disabled", "MCP access level name in help popover: disabled");
    case core::MCPClientAccessLevel::enabled:
        return tr("Enabled", "MCP access level name in help popover: enabled");
    case core::MCPClientAccessLevel::trusted:
        return tr("Trusted", "MCP access level name in help popover: trusted");
    }
    return QString();
}

QString PrivacyTab::accessLevelDescription(core::MCPClientAccessLevel level)
{
    switch (level) {
    case core::MCPClientAccessLevel::disabled:
        return tr("Pauses this token without revoking it.", "MCP access level help description: disabled");
    case core::MCPClientAccessLevel::enabled:
        return tr("Allows normal usage and prompts before destructive actions.", "MCP access level help description: enabled");
    case core::MCPClientAccessLevel::trusted:
        return tr("Allows autopilot behavior with no destructive-action prompts.", "MCP access level help description: trusted");
    }
    return QString();
}

// Expects the shim beside the application's executable. The path is put together without checking
// that the file exists.
QString PrivacyTab::mcpShimExecutablePath()
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + AppRuntimeIdentity::current().mcpShimIdentifier;
}

QString PrivacyTab::mcpConfigSnippet()
{
    // Written by the JSON writer: a path with a quotation mark or a backslash stays valid JSON.
    return core::agentconfiguration::configurationExample(AppRuntimeIdentity::current().urlScheme, mcpShimExecutablePath());
}

QUrl PrivacyTab::connectionHelpUrl()
{
    return QUrl(QStringLiteral(ORVELLA_CONNECTION_HELP_URL));
}

// ---- Loading the list ------------------------------------------------------------------------

QFuture<void> PrivacyTab::reloadClientPermissions()
{
    // The future completes however the reload ends, also when there is no app state or a newer
    // reload has overtaken it, so a caller may wait for it or ignore it. QCoro starts a task at
    // once: runReload() has already run up to its first wait when the future is returned.
    auto done = std::make_shared<QPromise<void>>();
    done->start();
    QFuture<void> future = done->future();
    runReload(done);
    return future;
}

QCoro::Task<> PrivacyTab::runReload(std::shared_ptr<QPromise<void>> done)
{
    // Finishes the promise on whichever path the coroutine ends, including the early exits and an
    // exception. It is declared before the other locals and so is destroyed after them; callers
    // waiting on the future see the rebuilt rows.
    struct Finish
    {
        std::shared_ptr<QPromise<void>> promise;
        ~Finish() { promise->finish(); }
    } finish{done};
    // These copies live in the coroutine's frame, so they can still be tested after the wait.
    // Reading m_appState at that point would already need a living tab.
    QPointer<PrivacyTab> self(this);
    QPointer<AgentsAppState> state = m_appState;
    // Suppose one reload takes number 5 and waits, and a change starts another with number 6. When
    // the first resumes it finds 6 in the field and leaves without storing its older records.
    const quint64 generation = ++m_reloadGeneration;
    if (!state)
        co_return;
    // The records first, then the token clients' names.
    const std::shared_ptr<core::MCPPermissionManager> permissions = state->mcpPermissionManager();
    // This is a snapshot from before the wait. A change made during the wait is not in it, which
    // is why the actions on this tab start a reload of their own after writing.
    const QMap<QString, core::MCPClientPermissions> records =
        permissions ? permissions->allClientPermissions() : QMap<QString, core::MCPClientPermissions>();
    const std::shared_ptr<core::MCPService> service = state->ensureMCPService();
    // The keyring's list of token clients is read here, when the tab appears or after an
    // action, and then kept by the store; the list's reload reads nothing else from it.
    if (const std::shared_ptr<core::MCPTokenStore> store = service ? service->tokenStore() : nullptr) {
        try {
            auto loading = store->ensureLoaded();
            co_await std::move(loading);
        } catch (const OrvellaError &error) {
            // The list then names token clients by their records.
            log().error(QStringLiteral("The agent clients' tokens could not be read: ") + error.localizedDescription());
        }
    }
    // Only the newest reload stores its result: an older one finishing late would put back a
    // list from before the latest change.
    if (!self || !state || generation != m_reloadGeneration)
        co_return;
    // The names must be in place first: sortedRows() orders the rows by the name they display.
    m_tokenClientNamesByID = namesByID(service ? service->clientTokenSummaries() : QList<core::MCPTokenClientSummary>());
    m_clients = sortedRows(records, m_tokenClientNamesByID);
    rebuildClientRows();
}

// Returns a copy, so the result stays valid when a reload replaces m_clients. An absent id and an
// id no longer in the list give the same empty result, which the confirmation code takes as
// nothing to act on.
std::optional<PrivacyTab::ClientPermissionRow> PrivacyTab::clientRow(const std::optional<QString> &id) const
{
    if (!id)
        return std::nullopt;
    for (const ClientPermissionRow &row : m_clients)
        if (row.id() == *id)
            return row;
    return std::nullopt;
}

// ---- Rows ------------------------------------------------------------------------------------

QString PrivacyTab::rowSignature(const ClientPermissionRow &row) const
{
    // Everything a row shows or acts on: a row whose signature is unchanged is kept as it is.
    const QLocale locale = m_appState ? m_appState->currentLocale() : QLocale();
    // Whatever clientAccessRow() comes to show or capture must be added here, or a kept row would
    // go on showing and using the old value. The locale is included because the creation date is
    // formatted with it. The null character keeps the parts separate: without it "ab" and "c"
    // would join to the same text as "a" and "bc".
    const QStringList parts{row.key, displayName(row), row.permissions.storedName,
                            core::mcpClientAccessLevelRawValue(row.permissions.accessLevel),
                            row.permissions.createdAt ? row.permissions.createdAt->toString(Qt::ISODateWithMs) : QString(),
                            locale.name()};
    return parts.join(QChar(0));
}

// Works in two passes: the first removes widgets that match no wanted signature, the second walks
// down the list until layout index i shows client i. If A, B, C becomes A, C, D, B is removed, A
// and C are found in place and D alone is built. A changed access level changes the signature, so
// that row is replaced by a new one.
void PrivacyTab::rebuildClientRows()
{
    // Rows that show the same thing as before stay where they are: laying out some fifty rows
    // of wrapped text afresh on each reload would stall the window.
    QStringList wanted;
    wanted.reserve(m_clients.size());
    for (const ClientPermissionRow &row : m_clients)
        wanted.append(rowSignature(row));
    QHash<QString, QWidget *> kept;
    // Goes backwards because takeAt() moves the later items up by one; the indexes still to be
    // visited stay correct.
    for (int index = m_rowsLayout->count() - 1; index >= 0; --index) {
        QWidget *widget = m_rowsLayout->itemAt(index)->widget();
        const QString signature = widget ? widget->property("rowSignature").toString() : QString();
        if (widget && wanted.contains(signature) && !kept.contains(signature)) {
            kept.insert(signature, widget);
            continue;
        }
        // takeAt() hands over the layout item but not the widget, so deleting the item leaves the
        // widget for the code below.
        delete m_rowsLayout->takeAt(index);
        if (widget) {
            // A row may be the sender of the click that reloaded the list.
            widget->hide();
            // Hiding takes the row off the screen now; the widget itself is deleted once control
            // is back in the event loop.
            widget->deleteLater();
        }
    }
    for (int index = 0; index < m_clients.size(); ++index) {
        const QString &signature = wanted.at(index);
        QLayoutItem *current = m_rowsLayout->itemAt(index);
        // The positions before this one are already final, so a matching widget here needs no
        // work.
        if (current && current->widget() && current->widget()->property("rowSignature").toString() == signature)
            continue;
        QWidget *rowWidget = kept.value(signature);
        if (rowWidget) {
            m_rowsLayout->removeWidget(rowWidget); // moved: the sort order changed
        } else {
            rowWidget = clientAccessRow(m_clients.at(index));
            rowWidget->setProperty("rowSignature", signature);
        }
        // Inserting pushes the rows not yet visited down. With B, A in the layout and A, B wanted,
        // A is taken out and inserted at 0, and the next step finds B already at 1.
        m_rowsLayout->insertWidget(index, rowWidget);
        rowWidget->show();
    }
    m_noClients->setVisible(m_clients.isEmpty());
    m_rows->setVisible(!m_clients.isEmpty());
    m_addClient->setDefault(m_clients.isEmpty());
    // An open confirmation names the row as the list now has it.
    for (Confirmation kind : {Confirmation::revoke, Confirmation::forget, Confirmation::trusted})
        if (QMessageBox *dialog = m_confirmations[int(kind)]) {
            // If the reload took the row away, the title falls back to the wording without a name,
            // and confirming then does nothing because clientRow() finds no row.
            dialog->setWindowTitle(confirmationTitle(kind));
            dialog->setText(confirmationTitle(kind));
        }
}

// Builds a row from one state of the record. It is not updated afterwards but replaced when its
// signature changes. The handlers capture the id or a copy of the row, never a pointer into
// m_clients, because a reload replaces that list.
QWidget *PrivacyTab::clientAccessRow(const ClientPermissionRow &row)
{
    const QString name = displayName(row);
    auto *widget = new QFrame;
    widget->setObjectName(QStringLiteral("mcpClientRow"));
    widget->setProperty("rowIdentifier", row.id());
    widget->setAccessibleName(name);
    widget->setFrameShape(QFrame::NoFrame);
    auto *layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(8);

    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(headline(name, QStringLiteral("mcpClientName"), widget), 0, Qt::AlignBaseline);
    header->addStretch(1);
    // A record that did not parse counts as no token client and so gets Forget Client, which
    // confirmForgetClient() can carry out by key alone.
    const bool tokenClient = row.identity && row.identity->recordKind().isToken();
    QPushButton *action = tokenClient
        ? button(tr("Revoke Token", "Button to revoke an MCP client token"), QStringLiteral("mcpRevokeToken"), widget)
        : button(tr("Forget Client", "Button to forget an MCP signing-identity client"), QStringLiteral("mcpForgetClient"), widget);
    QPalette red = action->palette();
    red.setColor(QPalette::ButtonText, QColor(0xd7, 0x1f, 0x1f));
    action->setPalette(red);
    const QString id = row.id();
    connect(action, &QPushButton::clicked, this, [this, id, tokenClient] {
        askConfirmation(tokenClient ? Confirmation::revoke : Confirmation::forget, id);
    });
    header->addWidget(action, 0, Qt::AlignBaseline);
    layout->addLayout(header);

    if (const std::optional<QString> text = subtitle(row))
        layout->addWidget(settingCaption(*text, QStringLiteral("mcpClientSubtitle"), widget));
    if (row.permissions.createdAt) {
        const QLocale locale = m_appState ? m_appState->currentLocale() : QLocale();
        // The conversion comes before the split into date and time because it can change the day:
        // 23:30 UTC is 01:30 on the following day at UTC+2.
        const QDateTime created = row.permissions.createdAt->toLocalTime();
        const QString date = locale.toString(created.date(), QLocale::ShortFormat) + QLatin1Char(' ')
            + locale.toString(created.time(), QLocale::ShortFormat);
        QLabel *createdLabel = settingCaption(filled(tr("Created %1", "Created-date label for issued MCP client token"), date),
                                              QStringLiteral("mcpClientCreated"), widget);
        layout->addWidget(createdLabel);
    }

    // A record that does not parse has no identity to give a level to.
    if (!row.identity)
        return widget;

    auto *levelLine = new QHBoxLayout;
    levelLine->setSpacing(8);
    QLabel *levelLabel = plainLabel(tr("Access Level", "Label for MCP access level picker"), QStringLiteral("mcpAccessLevelLabel"), widget);
    QFont medium = levelLabel->font();
    medium.setWeight(QFont::Medium);
    levelLabel->setFont(medium);
    levelLine->addWidget(levelLabel, 0, Qt::AlignBaseline);
    auto *help = new QToolButton(widget);
    help->setObjectName(QStringLiteral("mcpAccessLevelHelp"));
    help->setAccessibleName(tr("Show access level details", "Tooltip for access level help button"));
    help->setToolTip(tr("Show access level details", "Tooltip for access level help button"));
    help->setAutoRaise(true);
    help->setIcon(symbolIcon(QStringLiteral("questionmark.circle"), secondaryLabelColor(help->palette()), 13));
    connect(help, &QToolButton::clicked, this, [this, id, help] { showAccessLevelHelp(id, help); });
    levelLine->addWidget(help);
    levelLine->addStretch(1);
    layout->addLayout(levelLine);

    // The segments show the stored level; a choice goes to the store and comes back with the reload.
    auto *picker = new QWidget(widget);
    picker->setObjectName(QStringLiteral("mcpAccessLevelPicker"));
    picker->setAccessibleName(tr("Access Level", "Label for MCP access level picker"));
    auto *segments = new QHBoxLayout(picker);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    const QString segmentTexts[] = {tr("Disabled", "MCP access level: disabled"), tr("Enabled", "MCP access level: enabled"),
                                    tr("Trusted", "MCP access level: trusted")};
    QList<QToolButton *> buttons;
    for (int i = 0; i < 3; ++i) {
        auto *segment = new QToolButton(picker);
        segment->setObjectName(QStringLiteral("mcpAccessLevel-") + core::mcpClientAccessLevelRawValue(kLevels[i]));
        segment->setText(segmentTexts[i]);
        segment->setAccessibleName(segmentTexts[i]);
        segment->setCheckable(true);
        segment->setChecked(row.permissions.accessLevel == kLevels[i]);
        segment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        segments->addWidget(segment);
        buttons.append(segment);
    }
    for (int i = 0; i < 3; ++i) {
        const core::MCPClientAccessLevel level = kLevels[i];
        // Qt has already flipped the clicked segment, so the loop first puts all three back to the
        // stored level. With Enabled stored, a click on Trusted shows Enabled again while the
        // confirmation is open, and cancelling needs no repair. The captured row cannot go stale,
        // since a changed level brings a new row widget.
        connect(buttons[i], &QToolButton::clicked, this, [this, row, level, buttons] {
            for (int j = 0; j < 3; ++j) {
                const QSignalBlocker blocker(buttons[j]);
                buttons[j]->setChecked(row.permissions.accessLevel == kLevels[j]);
            }
            chooseAccessLevel(row, level);
        });
    }
    layout->addWidget(picker);
    return widget;
}

QWidget *PrivacyTab::accessLevelHelpContent(QWidget *parent)
{
    auto *content = new QWidget(parent);
    content->setObjectName(QStringLiteral("mcpAccessLevelHelpContent"));
    // The fixed width lets the wrapped captions settle on a height before adjustSize() measures
    // the popover.
    content->setFixedWidth(300);
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(10);
    layout->addWidget(headline(tr("Access Levels", "Title for MCP access levels help popover"), QStringLiteral("mcpAccessLevelsTitle"),
                               content));
    for (core::MCPClientAccessLevel level : kLevels) {
        auto *entry = new QVBoxLayout;
        entry->setSpacing(2);
        const QString raw = core::mcpClientAccessLevelRawValue(level);
        entry->addWidget(headline(accessLevelName(level), QStringLiteral("mcpAccessLevelName-") + raw, content));
        entry->addWidget(settingCaption(accessLevelDescription(level), QStringLiteral("mcpAccessLevelDescription-") + raw, content));
        layout->addLayout(entry);
    }
    return content;
}

void PrivacyTab::showAccessLevelHelp(const QString &rowID, QToolButton *anchor)
{
    // One popover at a time: the mark moves to this row before the other popover closes, so
    // that its late close leaves this row's mark alone.
    m_accessLevelHelpClientID = rowID;
    if (m_helpPopover)
        m_helpPopover->close();
    auto *popover = new QFrame(this, Qt::Popup);
    popover->setObjectName(QStringLiteral("mcpAccessLevelHelpPopover"));
    popover->setAccessibleName(tr("Access Levels", "Title for MCP access levels help popover"));
    popover->setProperty("rowIdentifier", rowID);
    // The popover deletes itself when it closes, so the destroyed signal below covers all the ways
    // it can go.
    popover->setAttribute(Qt::WA_DeleteOnClose);
    popover->setFrameShape(QFrame::StyledPanel);
    auto *layout = new QVBoxLayout(popover);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(accessLevelHelpContent(popover));
    // The id is compared because the old popover may be destroyed after another row has opened its
    // own. If the mark has moved from A to B, the late signal for A does not match and B's mark
    // stays.
    connect(popover, &QObject::destroyed, this, [this, rowID] {
        if (m_accessLevelHelpClientID == rowID)
            m_accessLevelHelpClientID.reset();
    });
    m_helpPopover = popover;
    // The size must be settled first, as the position uses the popover's width. It is centred
    // under the button: for a button 20 wide and a popover 300 wide, it starts at 10 - 150 = -140
    // from the button's left edge.
    popover->adjustSize();
    popover->move(anchor->mapToGlobal(QPoint(anchor->width() / 2 - popover->width() / 2, anchor->height())));
    popover->show();
}

// ---- Level changes and confirmations ---------------------------------------------------------

void PrivacyTab::chooseAccessLevel(const ClientPermissionRow &row, core::MCPClientAccessLevel level)
{
    if (!row.identity)
        return;
    // Raising a client to Trusted lets it change the library without asking: confirmed first.
    if (level == core::MCPClientAccessLevel::trusted && row.permissions.accessLevel != core::MCPClientAccessLevel::trusted) {
        askConfirmation(Confirmation::trusted, row.id());
        return;
    }
    // Lowering a level, or choosing Trusted again for a client that already has it, is stored
    // without a question.
    storeAccessLevel(row, level);
}

// The row is taken by value because a coroutine keeps a reference parameter as a mere reference,
// and the reload started here can remove the widget whose handler owns the original. The picker
// changes through that reload, not directly.
QCoro::Task<> PrivacyTab::storeAccessLevel(ClientPermissionRow row, core::MCPClientAccessLevel level)
{
    if (!m_appState || !row.identity)
        co_return;
    if (const std::shared_ptr<core::MCPPermissionManager> permissions = m_appState->mcpPermissionManager())
        permissions->setAccessLevel(level, *row.identity);
    QFuture<void> reload = reloadClientPermissions();
    co_await reload;
}

// The row is looked up at each call instead of being kept, so rebuildClientRows() gets the current
// name by asking again. The client's name goes in through filled(), which leaves a "%1" inside it
// alone.
QString PrivacyTab::confirmationTitle(Confirmation kind) const
{
    switch (kind) {
    case Confirmation::revoke:
        if (const auto row = clientRow(m_revokeConfirmationClientID))
            return filled(tr("Revoke token for %1?", "Title for revoke token confirmation dialog"), displayName(*row));
        return tr("Revoke token?", "Fallback title for revoke token confirmation dialog");
    case Confirmation::forget:
        if (const auto row = clientRow(m_forgetConfirmationClientID))
            return filled(tr("Forget client %1?", "Title for forget MCP signing-identity confirmation dialog"), displayName(*row));
        return tr("Forget client?", "Fallback title for forget MCP signing-identity confirmation dialog");
    case Confirmation::trusted:
        if (const auto row = clientRow(m_trustedConfirmationClientID))
            return filled(tr("Grant Trusted access to %1?", "Title for trusted access confirmation dialog"), displayName(*row));
        return tr("Grant Trusted access?", "Fallback title for trusted access confirmation dialog");
    }
    return QString();
}

// Shows the question and returns at once; the answer arrives later in answerConfirmation(). The id
// has to be stored before the title is built, because confirmationTitle() reads it from the field.
// There is at most one open dialog per kind.
void PrivacyTab::askConfirmation(Confirmation kind, const QString &rowID)
{
    QString confirm;
    QString cancel;
    QString message;
    QString objectName;
    switch (kind) {
    case Confirmation::revoke:
        m_revokeConfirmationClientID = rowID;
        m_showRevokeConfirmation = true;
        confirm = tr("Revoke Token", "Confirm action to revoke an MCP client token");
        cancel = tr("Cancel", "Cancel token revocation confirmation");
        message = tr("This client will lose access immediately until a new token is issued.",
                     "Message shown when confirming MCP token revocation");
        objectName = QStringLiteral("mcpRevokeConfirmation");
        break;
    case Confirmation::forget:
        m_forgetConfirmationClientID = rowID;
        m_showForgetConfirmation = true;
        confirm = tr("Forget Client", "Confirm action to forget an MCP signing-identity client");
        cancel = tr("Cancel", "Cancel forget client confirmation");
        message = tr("This removes the saved client. If it is still installed, it can reappear after reconnecting.",
                     "Message shown when confirming MCP signing-identity forget");
        objectName = QStringLiteral("mcpForgetConfirmation");
        break;
    case Confirmation::trusted:
        m_trustedConfirmationClientID = rowID;
        m_showTrustedConfirmation = true;
        confirm = tr("Grant Trusted Access", "Confirm action to grant trusted MCP access level");
        cancel = tr("Cancel", "Cancel trusted access confirmation");
        message = tr("Trusted clients can run destructive operations without prompts.",
                     "Message shown when confirming trusted MCP access level");
        objectName = QStringLiteral("mcpTrustedConfirmation");
        break;
    }
    // The old dialog must be disconnected before it is closed. Its finished signal would otherwise
    // count as a refusal, and answerConfirmation() would clear the id just stored for the new
    // dialog.
    if (QMessageBox *open = m_confirmations[int(kind)]) {
        open->disconnect(this);
        open->close();
        open->deleteLater();
    }
    auto *dialog = new QMessageBox(this);
    dialog->setObjectName(objectName);
    dialog->setIcon(QMessageBox::Warning);
    // The title contains a client's name, which has to appear as it is and not be read as markup.
    dialog->setTextFormat(Qt::PlainText);
    const QString title = confirmationTitle(kind);
    dialog->setWindowTitle(title);
    dialog->setText(title);
    dialog->setAccessibleName(title);
    dialog->setInformativeText(message);
    dialog->setWindowModality(Qt::WindowModal);
    QPushButton *confirmButton = dialog->addButton(confirm, QMessageBox::DestructiveRole);
    confirmButton->setObjectName(QStringLiteral("mcpConfirmationConfirm"));
    confirmButton->setAccessibleName(confirm);
    QPushButton *cancelButton = dialog->addButton(cancel, QMessageBox::RejectRole);
    cancelButton->setObjectName(QStringLiteral("mcpConfirmationCancel"));
    cancelButton->setAccessibleName(cancel);
    // Cancel is both the default and the escape button, so pressing Enter or Escape in a freshly
    // opened dialog does not confirm.
    dialog->setDefaultButton(cancelButton);
    dialog->setEscapeButton(cancelButton);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // With buttons of its own the box reports no standard result code, so the clicked button
    // itself is compared. Anything other than the confirm button counts as a refusal.
    connect(dialog, &QMessageBox::finished, this, [this, kind, dialog, confirmButton] {
        answerConfirmation(kind, dialog->clickedButton() == confirmButton);
    });
    m_confirmations[int(kind)] = dialog;
    dialog->open();
}

// Takes the id out of the field and clears it before the action starts, leaving the field free for
// the next question. A refusal clears the same state and starts nothing.
void PrivacyTab::answerConfirmation(Confirmation kind, bool confirmed)
{
    std::optional<QString> id;
    switch (kind) {
    case Confirmation::revoke:
        id = std::exchange(m_revokeConfirmationClientID, std::nullopt);
        m_showRevokeConfirmation = false;
        if (confirmed)
            confirmRevokeToken(id);
        break;
    case Confirmation::forget:
        id = std::exchange(m_forgetConfirmationClientID, std::nullopt);
        m_showForgetConfirmation = false;
        if (confirmed)
            confirmForgetClient(id);
        break;
    case Confirmation::trusted:
        id = std::exchange(m_trustedConfirmationClientID, std::nullopt);
        m_showTrustedConfirmation = false;
        if (confirmed)
            confirmTrustedAccess(id);
        break;
    }
}

QCoro::Task<> PrivacyTab::confirmRevokeToken(std::optional<QString> clientID)
{
    // The row as the list has it now: a reload while the dialog was up may have taken it.
    const std::optional<ClientPermissionRow> row = clientRow(clientID);
    // Nothing happens if the row has gone or belongs to a client that has no token.
    if (!row || !row->identity || !row->identity->recordKind().isToken())
        co_return;
    auto revoking = revokeMCPClientToken(row->identity->recordKind().tokenClientID);
    co_await std::move(revoking);
}

// Revokes, reports and reloads in both outcomes, so the list shows what the service holds even
// after a failure. A new success also removes the message of an earlier failure.
QCoro::Task<> PrivacyTab::revokeMCPClientToken(QString clientId)
{
    QPointer<PrivacyTab> self(this);
    if (!m_appState)
        co_return;
    const std::shared_ptr<core::MCPService> service = m_appState->ensureMCPService();
    // The language allows no co_await inside a catch block, so the outcome is kept in a flag and
    // handled after it.
    bool saved = true;
    try {
        auto revoking = service->revokeClientToken(clientId);
        co_await std::move(revoking);
    } catch (const OrvellaError &error) {
        saved = false;
        log().error(QStringLiteral("A client token's revocation could not be saved: ") + error.localizedDescription());
    }
    // The tab may have been destroyed during the wait. Members may be used only after this test.
    if (!self)
        co_return;
    if (saved)
        m_tokenManagementError.reset();
    else
        m_tokenManagementError = tr("Unable to save revocation. Access is blocked for this run. Retry before quitting.",
                                    "MCP credential revocation persistence failure");
    // Shows or clears the message now, before the wait for the reload.
    refresh();
    QFuture<void> reload = reloadClientPermissions();
    co_await reload;
}

QCoro::Task<> PrivacyTab::confirmForgetClient(std::optional<QString> clientID)
{
    // The list may have been reloaded while the dialog was open, so the current row decides which
    // of the cases below applies.
    const std::optional<ClientPermissionRow> row = clientRow(clientID);
    if (!row || !m_appState)
        co_return;
    const std::shared_ptr<core::MCPPermissionManager> permissions = m_appState->mcpPermissionManager();
    if (!permissions)
        co_return;
    if (!row->identity)
        permissions->forgetRecord(row->key); // a record whose key does not parse
    else if (row->identity->recordKind().isToken())
        co_return; // a token client is revoked, not forgotten
    else
        permissions->forgetClient(*row->identity);
    QFuture<void> reload = reloadClientPermissions();
    co_await reload;
}

// Writes the level directly instead of calling chooseAccessLevel(), which would find the client
// not yet Trusted and ask again.
QCoro::Task<> PrivacyTab::confirmTrustedAccess(std::optional<QString> clientID)
{
    const std::optional<ClientPermissionRow> row = clientRow(clientID);
    if (!row || !row->identity || !m_appState)
        co_return;
    if (const std::shared_ptr<core::MCPPermissionManager> permissions = m_appState->mcpPermissionManager())
        permissions->setAccessLevel(core::MCPClientAccessLevel::trusted, *row->identity);
    QFuture<void> reload = reloadClientPermissions();
    co_await reload;
}

// ---- The add-client sheet --------------------------------------------------------------------

void PrivacyTab::presentAddClientSheet()
{
    // The sheet is built once and used again, so what an earlier use left behind is cleared before
    // it opens.
    m_tokenManagementError.reset();
    m_issuedClientToken.reset();
    m_newClientName.clear();
    m_showAddClientSheet = true;
    // A token still being issued for an earlier opening carries an older number, so its result is
    // not put into this sheet. Create Token stays disabled until that earlier request has
    // returned.
    ++m_sheetGeneration;
    if (!m_sheet)
        buildAddClientSheet();
    m_nameField->clear();
    // Runs before open(), so the sheet appears on the form page and without an old message.
    refresh();
    m_sheet->open();
    m_nameField->setFocus();
}

// The sheet has two pages: the form at index 0 and the token at index 1. refreshAddClientSheet()
// selects them by these numbers, so the order of the two calls that add them to m_sheetPages
// matters.
void PrivacyTab::buildAddClientSheet()
{
    auto *sheet = new QDialog(this);
    sheet->setObjectName(QStringLiteral("mcpAddClientSheet"));
    sheet->setWindowTitle(tr("Add MCP Client", "Title for adding an MCP client token"));
    sheet->setAccessibleName(tr("Add MCP Client", "Title for adding an MCP client token"));
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setFixedWidth(460);
    auto *outer = new QVBoxLayout(sheet);
    outer->setContentsMargins(20, 20, 20, 20);
    m_sheetPages = new QStackedWidget(sheet);
    m_sheetPages->setObjectName(QStringLiteral("mcpAddClientPages"));
    outer->addWidget(m_sheetPages);

    auto *form = new QWidget;
    form->setObjectName(QStringLiteral("mcpAddClientForm"));
    auto *formLayout = new QVBoxLayout(form);
    formLayout->setContentsMargins(0, 0, 0, 0);
    formLayout->setSpacing(14);
    formLayout->addWidget(headline(tr("Add MCP Client", "Title for adding an MCP client token"), QStringLiteral("mcpAddClientTitle"), form));
    formLayout->addWidget(settingCaption(tr("Create a dedicated token for this client.", "Description for MCP add-client form"),
                                         QStringLiteral("mcpAddClientDescription"), form));
    m_nameField = new QLineEdit(form);
    m_nameField->setObjectName(QStringLiteral("mcpClientNameField"));
    m_nameField->setPlaceholderText(tr("Client name", "Placeholder for MCP client display name input"));
    m_nameField->setAccessibleName(tr("Client name", "Placeholder for MCP client display name input"));
    // The name is copied at each change, so createMCPClientToken() reads m_newClientName and not
    // the widget.
    connect(m_nameField, &QLineEdit::textChanged, this, [this](const QString &text) { m_newClientName = text; });
    formLayout->addWidget(m_nameField);
    m_sheetError = settingCaption(QString(), QStringLiteral("mcpAddClientError"), form);
    formLayout->addWidget(m_sheetError);
    auto *formButtons = new QHBoxLayout;
    formButtons->addStretch(1);
    QPushButton *cancel = button(tr("Cancel", "Cancel button for MCP add-client form"), QStringLiteral("mcpAddClientCancel"), form);
    // Buttons in a dialog can become the default by taking focus. With that turned off here, Enter
    // keeps belonging to Create Token.
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, sheet, &QDialog::reject);
    formButtons->addWidget(cancel);
    m_createToken = button(tr("Create Token", "Submit button for MCP add-client token creation"), QStringLiteral("mcpCreateToken"), form);
    m_createToken->setDefault(true);
    connect(m_createToken, &QPushButton::clicked, this, [this] { createMCPClientToken(); });
    formButtons->addWidget(m_createToken);
    formLayout->addLayout(formButtons);
    m_sheetPages->addWidget(form);

    auto *reveal = new QWidget;
    reveal->setObjectName(QStringLiteral("mcpTokenReveal"));
    auto *revealLayout = new QVBoxLayout(reveal);
    revealLayout->setContentsMargins(0, 0, 0, 0);
    revealLayout->setSpacing(14);
    revealLayout->addWidget(headline(tr("Client token created", "Title for created MCP client token sheet"),
                                     QStringLiteral("mcpTokenRevealTitle"), reveal));
    revealLayout->addWidget(settingCaption(tr("Copy this token now. It will not be shown again.",
                                              "One-time token reveal warning in MCP add-client flow"),
                                           QStringLiteral("mcpTokenRevealWarning"), reveal));
    m_issuedName = settingCaption(QString(), QStringLiteral("mcpIssuedClientName"), reveal);
    revealLayout->addWidget(m_issuedName);
    // The token is the field's text, read on request, never its name (which is announced).
    m_issuedToken = codeField(QStringLiteral("mcpIssuedToken"), tr("Client token", "Accessible name of the issued MCP client token"),
                              0.85, reveal);
    revealLayout->addWidget(m_issuedToken);
    auto *revealButtons = new QHBoxLayout;
    QPushButton *copy = button(tr("Copy Token", "Button to copy newly issued MCP token"), QStringLiteral("mcpCopyToken"), reveal);
    copy->setAutoDefault(false);
    connect(copy, &QPushButton::clicked, this, [this] {
        // The token is read when the button is pressed, not when the sheet is built, as the same
        // button serves each token issued later.
        if (m_issuedClientToken)
            m_env.copySecret(m_issuedClientToken->token);
    });
    revealButtons->addWidget(copy);
    revealButtons->addStretch(1);
    QPushButton *done = button(tr("Done", "Button to close MCP token reveal sheet"), QStringLiteral("mcpAddClientDone"), reveal);
    done->setDefault(true);
    connect(done, &QPushButton::clicked, sheet, &QDialog::accept);
    revealButtons->addWidget(done);
    revealLayout->addLayout(revealButtons);
    m_sheetPages->addWidget(reveal);

    // finished is emitted for Done, Cancel, Escape and the window's close button alike, so the
    // clean-up has a single place.
    connect(sheet, &QDialog::finished, this, &PrivacyTab::addClientSheetClosed);
    m_sheet = sheet;
}

void PrivacyTab::refreshAddClientSheet()
{
    // refresh() also runs before the sheet has been opened for the first time, when none of its
    // widgets exist.
    if (!m_sheet)
        return;
    // Whether a token is held decides the page; there is no separate page state that could
    // disagree with it.
    const bool revealing = m_issuedClientToken.has_value();
    m_sheetPages->setCurrentIndex(revealing ? 1 : 0);
    const QString error = m_tokenManagementError.value_or(QString());
    m_sheetError->setText(error);
    m_sheetError->setAccessibleName(error);
    m_sheetError->setVisible(m_tokenManagementError.has_value());
    m_createToken->setEnabled(!m_issuing);
    m_issuedName->setText(revealing ? m_issuedClientToken->name : QString());
    m_issuedName->setAccessibleName(m_issuedName->text());
    // Writing an empty text is what takes the token out of the widget after addClientSheetClosed()
    // has reset the field.
    m_issuedToken->setText(revealing ? m_issuedClientToken->token : QString());
}

void PrivacyTab::addClientSheetClosed()
{
    // However the sheet went, the token goes with it: it lives nowhere else.
    m_showAddClientSheet = false;
    m_newClientName.clear();
    m_issuedClientToken.reset();
    m_tokenManagementError.reset();
    // Tells a createMCPClientToken() still waiting that its sheet has closed.
    ++m_sheetGeneration;
    if (m_nameField) {
        const QSignalBlocker blocker(m_nameField);
        m_nameField->clear();
    }
    // Needed although the sheet is closed: it empties the token field and puts the reused sheet
    // back on its first page.
    refresh();
}

// Issues a token for the trimmed name and moves the sheet to its second page. A name of spaces
// alone is refused as empty. A failure leaves the form open with the name still typed in, so the
// user can try again.
QCoro::Task<> PrivacyTab::createMCPClientToken()
{
    QPointer<PrivacyTab> self(this);
    const QString name = m_newClientName.trimmed();
    if (name.isEmpty()) {
        m_tokenManagementError = tr("Client name is required.", "Validation error when creating an MCP client token without a name");
        refresh();
        co_return;
    }
    // One issue at a time: a second press would make a token that is never shown.
    if (m_issuing || !m_appState)
        co_return;
    // Remembers which opening of the sheet asked. If it was opened as 3, closing makes the counter
    // 4 and opening it again makes it 5, so after the wait 3 no longer matches in either case.
    const quint64 sheet = m_sheetGeneration;
    const std::shared_ptr<core::MCPService> service = m_appState->ensureMCPService();
    // Set before the wait so that a second press is turned away; the refresh() that follows
    // disables the button as well.
    m_issuing = true;
    refresh();
    std::optional<core::MCPIssuedClientToken> issued;
    try {
        auto issuing = service->issueClientToken(name);
        issued = co_await std::move(issuing);
    } catch (const OrvellaError &error) {
        log().error(QStringLiteral("A client token could not be issued: ") + error.localizedDescription());
    }
    if (!self)
        co_return;
    // Cleared before the generation is compared, as a sheet opened in the meantime needs its
    // button back too.
    m_issuing = false;
    if (sheet != m_sheetGeneration) {
        // The sheet closed meanwhile: the token is not shown, the client stays listed for revoking.
        refresh();
        if (issued)
            reloadClientPermissions();
        co_return;
    }
    if (!issued) {
        m_tokenManagementError = tr("Unable to create client token.", "Error shown when MCP token issuance fails");
        refresh();
        co_return;
    }
    // Holding the token is what makes the next refresh() turn to the second page. The reload comes
    // after it, so the user sees the token without waiting for the list.
    m_issuedClientToken = std::move(issued);
    m_tokenManagementError.reset();
    refresh();
    QFuture<void> reload = reloadClientPermissions();
    co_await reload;
}

} // namespace orvella
