/*
 * Shows one row per agent application and lets the user connect it, disconnect it and, for Claude,
 * open the listening skill. reload() reads the stored profiles and the active tokens into members;
 * refreshViews() derives the widgets' state from those members, so handlers change the state first
 * and refresh afterwards. Connect, Disconnect and the skill button go through startSetupTask,
 * which runs one action at a time with a cancellation token, while m_busy locks the rows. A timer
 * repeats the reload while the view is shown, and hiding the view cancels the running action.
 * Coroutines that touch the view after an await first check a QPointer, because the view may have
 * been destroyed meanwhile.
 */
#include "agents/MCPAgentSetupView.h"

#include "agents/AgentApplications.h"
#include "agents/AgentSetupAppState.h"
#include "core/mcp/MCPAgentInstaller.h"
#include "core/mcp/MCPService.h"
#include "platform/Logger.h"

#include <QCoroFuture>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QHideEvent>
#include <QShowEvent>
#include <QVBoxLayout>

namespace orvella {

namespace {

const core::MCPSetupClient &claude()
{
    // Bound to the position in allCases(): a different order there would move the skill button,
    // the check for an existing install and openInstructions() to another client.
    return core::MCPSetupClient::allCases().at(1);
}

bool isClaude(const QString &rawValue) { return rawValue == claude().rawValue; }

// Turns the client name kept as a string in a stored profile back into a client. An unknown name
// gives nullopt, and the callers then stop instead of acting on the wrong application.
std::optional<core::MCPSetupClient> clientNamed(const QString &rawValue)
{
    for (const core::MCPSetupClient &client : core::MCPSetupClient::allCases())
        if (client.rawValue == rawValue)
            return client;
    return std::nullopt;
}

QString retryText(const core::MCPSetupClient &client)
{
    return MCPAgentSetupView::tr("Open %1, then try connecting again. See Connection help if it still fails.",
                                 "Failure of an agent setup; %1 is the agent application's name")
        .arg(client.displayName);
}

QString disconnectFailureText()
{
    return MCPAgentSetupView::tr("Couldn’t disconnect. Try again before quitting Orvella.",
                                 "Failure of disconnecting an agent application");
}

// The title doubles as the accessible name. Connect and Disconnect replace it afterwards with a
// name that includes the application, since the same title appears in several rows.
QPushButton *button(const QString &title, const QString &objectName, QWidget *parent)
{
    auto *pushButton = new QPushButton(title, parent);
    pushButton->setObjectName(objectName);
    pushButton->setAccessibleName(title);
    pushButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return pushButton;
}

// Plain text is forced so that an application name or message containing markup characters is
// shown literally instead of being rendered as rich text.
QLabel *plainLabel(const QString &objectName, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// Borrows the palette's placeholder colour for the text. The colour is read once, at the call, and
// stays on the label as an explicit palette entry.
void setSecondary(QLabel *label)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    label->setPalette(palette);
}

void setRed(QLabel *label)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(215, 0, 21));
    label->setPalette(palette);
}

// Only what changed is set: the reload every few seconds would otherwise lay the whole tab out
// again and announce unchanged names to screen readers.
void setText(QLabel *label, const QString &text)
{
    if (label->text() != text)
        label->setText(text);
    if (label->accessibleName() != text)
        label->setAccessibleName(text);
}

} // namespace

// Builds the widgets once; later changes go through refreshViews(). Nothing is loaded here: the
// first reload starts in showEvent(), and until it ends the rows show the loading state.
MCPAgentSetupView::MCPAgentSetupView(AgentSetupAppState &appState, std::function<QFuture<void>()> onCredentialsChanged,
                                     QWidget *parent)
    : QGroupBox(tr("Connect an app", "Header of the agent connection section"), parent)
    , m_appState(appState)
    , m_onCredentialsChanged(std::move(onCredentialsChanged))
{
    setObjectName(QStringLiteral("mcp-setup-section"));
    setAccessibleName(title());
    auto *outer = new QVBoxLayout(this);
    // Everything that must be locked during an action sits in this inner widget, so refreshViews()
    // can disable it in one call. The footer belongs to the outer box and keeps its normal look.
    m_content = new QWidget(this);
    m_content->setObjectName(QStringLiteral("mcp-setup-content"));
    m_content->setAccessibleName(title());
    auto *layout = new QVBoxLayout(m_content);
    layout->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_content);
    for (const core::MCPSetupClient &client : core::MCPSetupClient::allCases()) {
        m_rows.append(buildRow(client));
        // buildRow() creates the row as a child of the group box; adding it to this layout moves
        // it under m_content, which is what makes it follow the lock during an action.
        layout->addWidget(m_rows.last().row);
    }
    m_loadFailure = plainLabel(QStringLiteral("mcp-setup-load-failure"), m_content);
    setText(m_loadFailure, tr("Couldn’t load your connections. Try again.", "The agent connections could not be read"));
    setRed(m_loadFailure);
    layout->addWidget(m_loadFailure);
    m_tryAgain = button(tr("Try Again", "Reload the agent connections"), QStringLiteral("mcp-setup-try-again"), m_content);
    layout->addWidget(m_tryAgain, 0, Qt::AlignLeft);
    // The returned task is dropped on purpose of a plain click handler: a QCoro task starts at
    // once and runs on without its handle. The result reaches the user through refreshViews().
    QObject::connect(m_tryAgain, &QPushButton::clicked, this, [this] { reload(); });

    auto *footer = plainLabel(QStringLiteral("mcp-setup-footer"), this);
    setText(footer, tr("Your AI app may send transcripts to its provider.", "Footer of the agent connection section"));
    setSecondary(footer);
    outer->addWidget(footer);

    // Single shot, because periodicReload() starts the timer again only after its reload has
    // ended. A reload of 2 seconds thus gives 5 seconds between two starts, and slow reloads
    // cannot pile up.
    m_periodic.setSingleShot(true);
    m_periodic.setInterval(3000);
    QObject::connect(&m_periodic, &QTimer::timeout, this, [this] { periodicReload(); });
    QObject::connect(&m_appState, &AgentSetupAppState::changed, this, [this] { refreshViews(); });
    // Must come last: it touches the rows, the failure label and the Try Again button, which all
    // have to exist by now.
    refreshViews();
}

MCPAgentSetupView::~MCPAgentSetupView()
{
    // Only asks the running action to stop; its coroutine may outlive the view and finds out
    // through its QPointer.
    if (m_setupTask)
        m_setupTask->cancel();
}

// Creates the widgets of one row and connects them, but decides nothing about visibility;
// refreshRow() does that. The handlers capture the client or its name and never the local row,
// which is returned by value and would be gone when a click arrives.
MCPAgentSetupView::Row MCPAgentSetupView::buildRow(const core::MCPSetupClient &client)
{
    Row row{client};
    const QString raw = client.rawValue;
    row.row = new QWidget(this);
    row.row->setObjectName(QStringLiteral("mcp-setup-row-") + raw);
    row.row->setAccessibleName(client.displayName);
    auto *lines = new QVBoxLayout(row.row);
    lines->setSpacing(12);
    lines->setContentsMargins(0, 4, 0, 4);

    row.header = new QHBoxLayout;
    row.header->setSpacing(12);
    row.icon = new QLabel(row.row);
    row.icon->setObjectName(QStringLiteral("mcp-setup-icon-") + raw);
    row.icon->setFixedSize(32, 32);
    row.icon->setAccessibleName(QString()); // decorative: the name beside it says which app
    row.header->addWidget(row.icon);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto *name = plainLabel(QStringLiteral("mcp-setup-name-") + raw, row.row);
    setText(name, client.displayName);
    texts->addWidget(name);
    row.status = plainLabel(QStringLiteral("mcp-setup-status-") + raw, row.row);
    row.status->setWordWrap(false); // a short line; wrapping would split "Set up · Not connected"
    QFont caption = row.status->font();
    // Relative to the platform's font, so the caption scales with it: 10 points become 8.5.
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    row.status->setFont(caption);
    setSecondary(row.status);
    texts->addWidget(row.status);
    row.header->addLayout(texts);
    row.header->addStretch(1);
    row.progress = new QProgressBar(row.row);
    row.progress->setObjectName(QStringLiteral("mcp-setup-progress-") + raw);
    row.progress->setAccessibleName(tr("Working on %1", "Progress of an agent connection action; %1 is the app's name")
                                        .arg(client.displayName));
    // An empty range turns the bar into a busy indicator without a percentage, as the length of an
    // action is unknown.
    row.progress->setRange(0, 0);
    row.progress->setTextVisible(false);
    row.progress->setFixedWidth(48);
    row.header->addWidget(row.progress);

    const QString manageTitle = tr("Manage…", "Shows or hides an agent connection's controls");
    row.manage = button(manageTitle, QStringLiteral("mcp-setup-manage-") + raw, row.row);
    row.manage->setCheckable(true);
    row.manage->setLayoutDirection(Qt::RightToLeft); // the chevron to the right of the text
    QObject::connect(row.manage, &QPushButton::clicked, this, [this, raw] {
        // QSet::remove() returns true when the name was present, so this pair of lines is a
        // toggle: present means collapse, absent means expand. The button's own checked state is
        // set again from the set in refreshRow().
        if (!m_expandedClients.remove(raw))
            m_expandedClients.insert(raw);
        refreshViews();
    });
    row.header->addWidget(row.manage);
    row.connect = button(tr("Connect", "Connects an agent application"), QStringLiteral("mcp-setup-connect-") + raw, row.row);
    row.connect->setAccessibleName(tr("Connect %1", "Accessibility label of Connect; %1 is the app's name").arg(client.displayName));
    // Connect starts in the header line; refreshRow() moves this same button into the controls
    // once there is something to manage, so the handler is connected just once.
    QObject::connect(row.connect, &QPushButton::clicked, this, [this, client] {
        startSetupTask([this, client](CancellationToken token) { return connectClient(client, token); });
    });
    row.header->addWidget(row.connect);
    lines->addLayout(row.header);

    row.controls = new QWidget(row.row);
    row.controls->setObjectName(QStringLiteral("mcp-setup-controls-") + raw);
    row.controls->setAccessibleName(tr("%1 connection", "Controls of one agent connection; %1 is the app's name")
                                        .arg(client.displayName));
    auto *controlLines = new QVBoxLayout(row.controls);
    // 44 is the icon width of 32 plus the header spacing of 12, which lines the controls up with
    // the application's name.
    controlLines->setContentsMargins(44, 0, 0, 0);
    row.buttons = new QHBoxLayout;
    row.disconnect = button(tr("Disconnect", "Disconnects an agent application"), QStringLiteral("mcp-setup-disconnect-") + raw,
                            row.controls);
    row.disconnect->setAccessibleName(
        tr("Disconnect %1", "Accessibility label of Disconnect; %1 is the app's name").arg(client.displayName));
    QObject::connect(row.disconnect, &QPushButton::clicked, this, [this, client] {
        // The profile is looked up at the click, since the row is built before any profile has
        // been loaded. It goes first: revoke() removes token and profile together, while the
        // pending path knows only a client ID and suits a failed setup that has no listed profile.
        if (const auto stored = profile(client)) {
            // Copied because a reload replaces m_profiles while the action is still running.
            const core::MCPManagedCredentialProfile chosen = *stored;
            startSetupTask([this, chosen](CancellationToken token) { return revoke(chosen, token); });
        } else if (const auto pending = pendingCleanup(client)) {
            const QString clientID = *pending;
            startSetupTask([this, clientID, client](CancellationToken token) {
                return revokePending(clientID, client, token);
            });
        }
    });
    row.buttons->addWidget(row.disconnect);
    // Only this row gets the skill button; refreshRow() therefore tests the pointer before using
    // it, and the same holds for the note of the Cursor row.
    if (isClaude(raw)) {
        row.skill = button(tr("Add listening skill…", "Opens the listening skill in Claude"),
                           QStringLiteral("mcp-setup-skill-") + raw, row.controls);
        row.skill->setToolTip(tr("Review and add the listening skill in Claude.", "Tooltip of Add listening skill"));
        row.skill->setAccessibleDescription(row.skill->toolTip());
        QObject::connect(row.skill, &QPushButton::clicked, this, [this] {
            if (const auto stored = profile(claude())) {
                const core::MCPManagedCredentialProfile chosen = *stored;
                startSetupTask([this, chosen](CancellationToken token) { return openInstructions(chosen, token); });
            }
        });
        row.buttons->addWidget(row.skill);
    }
    row.buttons->addStretch(1);
    controlLines->addLayout(row.buttons);
    row.guidance = plainLabel(QStringLiteral("mcp-setup-guidance-") + raw, row.controls);
    setSecondary(row.guidance);
    controlLines->addWidget(row.guidance);
    if (raw == QStringLiteral("cursor")) {
        row.cursorNote = plainLabel(QStringLiteral("mcp-setup-cursor-note"), row.controls);
        setText(row.cursorNote, tr("Start a new chat in Cursor to use the listening skill.", "Note after connecting Cursor"));
        setSecondary(row.cursorNote);
        controlLines->addWidget(row.cursorNote);
    }
    lines->addWidget(row.controls);

    // Placed in the row itself and not in the controls, so a failed first setup is visible even
    // though there is no profile and the controls stay hidden.
    row.failure = plainLabel(QStringLiteral("mcp-setup-failure-") + raw, row.row);
    row.failure->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setRed(row.failure);
    lines->addWidget(row.failure);
    return row;
}

// The single way from state to widgets. It can be called at any time and in any number, because it
// sets each state outright instead of toggling it, and stateChanged tells listeners that the state
// may have changed.
void MCPAgentSetupView::refreshViews()
{
    // Locks all rows, not just the busy one, since only one action may run at a time.
    m_content->setEnabled(!m_busy);
    for (Row &row : m_rows)
        refreshRow(row);
    m_loadFailure->setVisible(m_loadFailed);
    m_tryAgain->setVisible(m_loadFailed);
    Q_EMIT stateChanged();
}

void MCPAgentSetupView::refreshRow(Row &row)
{
    const core::MCPSetupClient &client = row.client;
    const QString raw = client.rawValue;
    const auto stored = profile(client);
    const bool pending = m_pendingCleanup.contains(raw);
    // A leftover token without a profile must be manageable too, otherwise there would be no
    // Disconnect button to remove it with.
    const bool manageable = stored || pending;
    const bool expanded = m_expandedClients.contains(raw);

    // Looked up afresh each time: the application may have been installed meanwhile. The
    // picture is made again only when the entry or its icon changed.
    const AgentApplications *applications = m_appState.agentSetupEnvironment().applications.get();
    const std::optional<DesktopEntry> entry = applications ? applications->entryFor(client) : std::nullopt;
    // Path and icon name joined by a line break serve as the cache key. A missing entry gives an
    // empty string, which still differs from the unset value of a new row, so the fallback icon is
    // drawn once.
    const QString iconSource = entry ? entry->path + QLatin1Char('\n') + entry->icon : QString();
    if (!row.iconSource || *row.iconSource != iconSource) {
        QIcon icon = applications ? applications->icon(client) : QIcon();
        // Used when the application is not installed or its icon cannot be found: first the
        // theme's generic program icon, then the style's desktop icon.
        if (icon.isNull())
            icon = QIcon::fromTheme(QStringLiteral("application-x-executable"), style()->standardIcon(QStyle::SP_DesktopIcon));
        row.icon->setPixmap(icon.pixmap(QSize(32, 32), devicePixelRatioF()));
        row.iconSource = iconSource;
    }

    setText(row.status, status(client));
    row.progress->setVisible(m_busyClient == raw);

    row.manage->setVisible(manageable);
    row.manage->setChecked(expanded);
    // Icon and description are touched only when the state differs from the last one shown,
    // because this runs with each periodic reload.
    if (row.manageShowsExpanded != expanded) {
        row.manage->setIcon(style()->standardIcon(expanded ? QStyle::SP_TitleBarShadeButton : QStyle::SP_TitleBarUnshadeButton));
        row.manage->setAccessibleDescription(expanded ? tr("Expanded", "State of an agent's controls")
                                                      : tr("Collapsed", "State of an agent's controls"));
        row.manageShowsExpanded = expanded;
    }

    // One Connect button per agent: in the header line, or first in the management controls.
    const bool connectInControls = manageable;
    // This is the layout the button would have to leave, not the one it belongs in. After a first
    // setup, connectInControls is true, so the header is searched; the button is found there and
    // becomes the first of the control buttons. On the next refresh the header no longer holds it
    // and nothing moves.
    QLayout *current = connectInControls ? static_cast<QLayout *>(row.header) : static_cast<QLayout *>(row.buttons);
    if (current->indexOf(row.connect) >= 0) {
        current->removeWidget(row.connect);
        if (connectInControls) {
            row.connect->setParent(row.controls);
            row.buttons->insertWidget(0, row.connect);
        } else {
            row.connect->setParent(row.row);
            row.header->addWidget(row.connect);
        }
    }
    const bool removal = needsRemoval(client);
    // Has to follow the move above, because QWidget::setParent() hides the widget. In the
    // controls, Connect disappears when the token is gone or a clean-up is due, which leaves
    // Disconnect as the only way on.
    row.connect->setVisible(connectInControls ? (!removal && !pending) : true);
    // Before the first successful load it is unknown whether a profile exists, and connecting then
    // could create a second one.
    row.connect->setEnabled(m_loaded && !pending);

    row.controls->setVisible(manageable && expanded);
    row.disconnect->setVisible(manageable);
    if (row.skill)
        row.skill->setVisible(stored && !removal);
    // The hint ends as soon as the agent is connected, even if the next reload has not yet dropped
    // the entry from m_handoffOpened.
    const bool guided = m_handoffOpened.contains(raw) && !isConnected(client);
    row.guidance->setVisible(guided);
    if (guided)
        setText(row.guidance,
                m_reusedInstall.contains(raw)
                    ? tr("%1 already has Orvella. Ask it to connect to Orvella. If it can’t, quit and reopen the app.",
                         "Guidance when the agent application already had the integration; %1 is the app's name")
                          .arg(client.displayName)
                    : tr("Finish setup in %1, then ask it to connect to Orvella.",
                         "Guidance after handing the setup to an agent application; %1 is the app's name")
                          .arg(client.displayName));
    if (row.cursorNote)
        row.cursorNote->setVisible(m_handoffOpened.contains(raw));

    const QString failureText = m_failures.value(raw);
    row.failure->setVisible(!failureText.isEmpty());
    setText(row.failure, failureText);
}

// ---- Predicates -----------------------------------------------------------------------------

std::optional<core::MCPManagedCredentialProfile> MCPAgentSetupView::profile(const core::MCPSetupClient &client) const
{
    // The first match counts if a client has several profiles. reload() picks the client ID for
    // its hand-off check by the same rule, and the two must agree.
    for (const core::MCPManagedCredentialProfile &stored : m_profiles)
        if (stored.client == client.rawValue)
            return stored;
    return std::nullopt;
}

std::optional<QString> MCPAgentSetupView::pendingCleanup(const core::MCPSetupClient &client) const
{
    const auto found = m_pendingCleanup.constFind(client.rawValue);
    if (found == m_pendingCleanup.cend())
        return std::nullopt;
    return *found;
}

// True for a profile whose token is no longer among the active ones. Requires m_loaded: without a
// complete reload, m_activeIDs may be empty or out of date, and an intact connection would be
// reported as removed.
bool MCPAgentSetupView::needsRemoval(const core::MCPSetupClient &client) const
{
    const auto stored = profile(client);
    return m_loaded && stored && !m_activeIDs.contains(stored->clientID);
}

// Needs an active token as well as a connection, so a revoked client is not shown as connected.
bool MCPAgentSetupView::isConnected(const core::MCPSetupClient &client) const
{
    const auto stored = profile(client);
    return m_loaded && stored && m_activeIDs.contains(stored->clientID) && m_connectedIDs.contains(stored->clientID);
}

bool MCPAgentSetupView::isIdle(const core::MCPSetupClient &client) const
{
    const auto stored = profile(client);
    return m_loaded && stored && m_activeIDs.contains(stored->clientID) && m_idleIDs.contains(stored->clientID)
        && !m_connectedIDs.contains(stored->clientID);
}

// The order of the tests matters, as several can be true at once. Load states come first because
// the sets mean nothing without a load; a pending clean-up comes before the profile tests, so a
// failed setup without a profile reads "Setup incomplete" and not "Not set up".
QString MCPAgentSetupView::status(const core::MCPSetupClient &client) const
{
    if (m_loadFailed)
        return tr("Connection unavailable", "Status of an agent when the connections could not be read");
    if (!m_loaded)
        return tr("Loading…", "Status of an agent before the connections are read");
    if (m_pendingCleanup.contains(client.rawValue))
        return tr("Setup incomplete", "Status of an agent whose failed setup left a token");
    if (needsRemoval(client))
        return tr("Access has been removed.", "Status of an agent whose token was revoked elsewhere");
    if (isConnected(client))
        return tr("Connected", "Status of a connected agent");
    if (isIdle(client))
        return tr("Set up · Idle", "Status of an agent that connected earlier and is idle");
    if (!profile(client))
        return tr("Not set up", "Status of an agent without a connection");
    return tr("Set up · Not connected", "Status of an agent set up but not connected");
}

// Keeps the agents that were handed a setup but have not yet used it. With cursor opened and its
// client ID c1 active, cursor stays while c1 has not been reached and is dropped once c1 is
// connected or idle. An agent without a profile, or with an inactive token, also stays.
QSet<QString> MCPAgentSetupView::unfinishedHandoffs(const QSet<QString> &opened, const QHash<QString, QString> &clientIDs,
                                                    const QSet<QString> &activeIDs, const QSet<QString> &reachedIDs)
{
    QSet<QString> kept;
    for (const QString &agent : opened) {
        const auto clientID = clientIDs.constFind(agent);
        if (clientID != clientIDs.cend() && activeIDs.contains(*clientID) && reachedIDs.contains(*clientID))
            continue;
        kept.insert(agent);
    }
    return kept;
}

// ---- Files ----------------------------------------------------------------------------------

QString MCPAgentSetupView::shimURL() const
{
    return m_appState.agentSetupEnvironment().shimPath;
}

// Maps a profile to its setup folder. The path depends only on the data folder and the profile ID,
// so a later Connect or skill request arrives at the folder used when the profile was set up.
// Throws when the data folder is unset or cannot be created.
QString MCPAgentSetupView::directory(const QUuid &profileID) const
{
    const AgentSetupEnvironment &environment = m_appState.agentSetupEnvironment();
    const QString base = environment.applicationSupportBase;
    // Only the data folder itself is made here; the installer makes the setup folders private.
    if (base.isEmpty() || !QDir().mkpath(base))
        throw core::MCPAgentInstallerError(QStringLiteral("The data folder %1 cannot be had.").arg(base));
    return QDir(environment.runtimeIdentity.applicationSupportURL(base))
        .filePath(QStringLiteral("AgentSetup/") + profileID.toString(QUuid::WithoutBraces).toLower());
}

// Does nothing for other clients. Both the new setup and the repeated Connect call it before they
// obtain the artefact.
void MCPAgentSetupView::installCursorPluginIfNeeded(const core::MCPSetupClient &client) const
{
    if (client.rawValue != QStringLiteral("cursor"))
        return;
    const AgentSetupEnvironment &environment = m_appState.agentSetupEnvironment();
    const QString plugins = QDir(environment.homeDirectory).filePath(QStringLiteral(".cursor/plugins/local"));
    environment.makeInstaller(environment.makeCredentialStore()).installCursorPlugin(plugins);
}

bool MCPAgentSetupView::handOff(const core::MCPSetupClient &client, const QUrl &url, bool checkExistingInstall)
{
    const AgentSetupEnvironment &environment = m_appState.agentSetupEnvironment();
    // If Claude already has an enabled install matching this hand-off, the hand-off counts as done
    // without starting the application. m_reusedInstall then selects the guidance that tells the
    // user to ask the app directly.
    if (checkExistingInstall && isClaude(client.rawValue)) {
        const core::ClaudeInstalledExtensions installed(environment.agentConfigurationFiles().claude,
                                                        environment.runtimeIdentity.urlScheme);
        if (installed.hasEnabledInstall(url)) {
            m_reusedInstall.insert(client.rawValue);
            return true;
        }
    }
    // Clears the mark of an earlier attempt, or the guidance would still speak of an existing
    // install after a real hand-off.
    m_reusedInstall.remove(client.rawValue);
    // The artefact is already merged into the agent's configuration: starting the agent
    // application is the hand-off.
    return environment.applications && environment.applications->start(client);
}

// Reports every obstacle as a cancellation: a cancelled token, a hidden view or an app state that
// does not permit a setup. Callers repeat it right before a visible effect, as any of these can
// change during an await.
void MCPAgentSetupView::requireEligible(const CancellationToken &token) const
{
    token.checkCancellation();
    if (!m_isVisible || !m_appState.canSetUpMCPAgent())
        throw CancellationError();
}

// Binds the routines of one setup to this view and client. What needs the view goes through a
// QPointer and ends with a cancellation, or quietly in refresh, once the view is gone. What needs
// only the credential store uses the copied environment and works without the view.
MCPAgentSetupOperation MCPAgentSetupView::operation(const core::MCPSetupClient &client, CancellationToken token)
{
    QPointer<MCPAgentSetupView> self(this);
    const AgentSetupEnvironment environment = m_appState.agentSetupEnvironment();
    MCPAgentSetupOperation operation;
    operation.validateEligibility = [self, token] {
        if (!self)
            throw CancellationError();
        self->requireEligible(token);
    };
    operation.issue = [self, client]() -> QCoro::Task<core::MCPIssuedClientToken> {
        if (!self)
            throw CancellationError();
        // The shared pointer stays in the coroutine's frame and so keeps the service alive until
        // the token has been issued.
        const std::shared_ptr<core::MCPService> service = self->m_appState.ensureMCPService();
        auto issuing = service->issueClientToken(client.displayName);
        co_return co_await std::move(issuing);
    };
    operation.saveProfile = [environment, client](core::MCPIssuedClientToken issued) -> QCoro::Task<QUuid> {
        const auto store = environment.makeCredentialStore();
        // The raw client name is stored with the token; profile() and clientNamed() later match on
        // exactly this string.
        auto saving = store->save(issued.token, issued.clientID, client.rawValue);
        co_return co_await std::move(saving);
    };
    operation.prepare = [self, environment, client](QUuid profileID) -> QCoro::Task<QUrl> {
        if (!self)
            throw CancellationError();
        self->installCursorPluginIfNeeded(client);
        const QString folder = self->directory(profileID);
        const QString shim = self->shimURL();
        // Held in the frame for the whole await, since the installer has to exist until generate()
        // has finished.
        auto installer = std::make_shared<core::MCPAgentInstaller>(environment.makeInstaller(environment.makeCredentialStore()));
        auto generating = installer->generate(client, profileID, shim, folder);
        const core::MCPAgentInstaller::Artifact artifact = co_await std::move(generating);
        co_return artifact.handoffURL;
    };
    operation.revokeToken = [self](QString clientID) -> QCoro::Task<> {
        // The service is reached through the view, so without the view this throws; deleteProfile
        // below does not have that dependency.
        if (!self)
            throw CancellationError();
        const std::shared_ptr<core::MCPService> service = self->m_appState.ensureMCPService();
        auto revoking = service->revokeClientToken(clientID);
        co_await std::move(revoking);
    };
    operation.deleteProfile = [environment](QUuid profileID) -> QCoro::Task<> {
        const auto store = environment.makeCredentialStore();
        auto deleting = store->deleteProfile(profileID);
        co_await std::move(deleting);
    };
    // A new setup has just merged its own entry: that is no earlier install to reuse.
    operation.open = [self, client](QUrl url) { return self && self->handOff(client, url, false); };
    operation.refresh = [self]() -> QCoro::Task<> {
        if (!self)
            co_return;
        // Reload first, notify second: listeners are told only after this view shows the new
        // state. The view is checked between the two, as it may go away during the reload.
        auto reloading = self->reload();
        co_await std::move(reloading);
        if (!self)
            co_return;
        auto notifying = self->credentialsChanged();
        co_await std::move(notifying);
    };
    operation.logger = [](const QString &line) {
        Logger(QString::fromLatin1(kDiagnosticsLoggerSubsystem), QStringLiteral("MCPAgentSetup")).warning(line);
    };
    return operation;
}

// Waits for the owner's callback, so an action does not count as finished before the owner has
// reacted. Without a callback it ends at once.
QCoro::Task<> MCPAgentSetupView::credentialsChanged()
{
    if (!m_onCredentialsChanged)
        co_return;
    QFuture<void> future = m_onCredentialsChanged();
    co_await future;
}

// ---- Actions --------------------------------------------------------------------------------

void MCPAgentSetupView::startSetupTask(std::function<QCoro::Task<>(CancellationToken)> action)
{
    // A request that arrives during an action is dropped, not queued. This also holds for an
    // action already cancelled by hiding the view, until its coroutine has ended.
    if (m_setupTask)
        return;
    // Must be set before the call below: the coroutine runs at once up to its first suspension,
    // may even finish there, and then resets m_setupTask itself.
    m_setupTask.emplace();
    runSetupTask(std::move(action), m_setupTask->token());
}

// Takes the action by value, which keeps the closure in this frame until the action is done. Only
// then is m_setupTask released and the next action accepted.
QCoro::Task<> MCPAgentSetupView::runSetupTask(std::function<QCoro::Task<>(CancellationToken)> action,
                                               CancellationToken token)
{
    QPointer<MCPAgentSetupView> self(this);
    auto running = action(token);
    co_await std::move(running);
    if (!self)
        co_return;
    m_setupTask.reset();
    refreshViews();
}

// Connects a client in one of two ways: without a profile it runs a full new setup, with one it
// reuses the stored credentials and only repeats the hand-off. Both end in the same result type,
// which the last part turns into row state. An unfinished clean-up blocks it, because a new setup
// would add another token to the one left behind.
QCoro::Task<> MCPAgentSetupView::connectClient(core::MCPSetupClient client, CancellationToken token)
{
    QPointer<MCPAgentSetupView> self(this);
    const QString raw = client.rawValue;
    if (m_busy || m_pendingCleanup.contains(raw))
        co_return;
    m_busy = true;
    m_busyClient = raw;
    m_failures.remove(raw);
    refreshViews();

    // Failed is the starting value, so a path that sets nothing is reported as a failure and not
    // as a success.
    MCPAgentSetupOperation::Result result = MCPAgentSetupOperation::Failed{};
    if (const auto stored = profile(client); !stored) {
        auto creating = operation(client, token).create();
        result = co_await std::move(creating);
        if (!self)
            co_return;
    } else {
        // A copy, since it is still used after the await below.
        const AgentSetupEnvironment environment = m_appState.agentSetupEnvironment();
        try {
            requireEligible(token);
            const auto store = environment.makeCredentialStore();
            auto authorizing = store->authorizeSession(stored->id);
            co_await std::move(authorizing);
            if (!self)
                co_return;
            const std::optional<core::MCPSetupClient> storedClient = clientNamed(stored->client);
            if (!storedClient)
                throw CancellationError();
            installCursorPluginIfNeeded(*storedClient);
            const core::MCPAgentInstaller::Artifact artifact = environment.makeInstaller(store).artifact(
                *storedClient, stored->id, shimURL(), directory(stored->id));
            // Asked again after the await: the view may have been hidden or the action cancelled
            // meanwhile, and then the application must not be started.
            requireEligible(token);
            result = handOff(*storedClient, artifact.handoffURL) ? MCPAgentSetupOperation::Result(MCPAgentSetupOperation::Opened{})
                                                                 : MCPAgentSetupOperation::Result(MCPAgentSetupOperation::OpenFailed{});
        } catch (...) {
            // Cancellations land here too and are treated as an ordinary failure, so the row asks
            // the user to try again.
            result = MCPAgentSetupOperation::Failed{};
        }
        if (!self)
            co_return;
        auto reloading = reload();
        co_await std::move(reloading);
        if (!self)
            co_return;
    }

    if (std::holds_alternative<MCPAgentSetupOperation::Opened>(result))
        m_handoffOpened.insert(raw);
    else
        m_handoffOpened.remove(raw);
    // Expanded for every outcome, so that the guidance or the Disconnect button is in view.
    // Without a profile or pending clean-up the controls remain hidden all the same.
    m_expandedClients.insert(raw);
    if (std::holds_alternative<MCPAgentSetupOperation::OpenFailed>(result)) {
        m_failures.insert(raw, tr("Couldn’t open the app. Make sure it’s installed, then try again.",
                                  "The agent application could not be started"));
    } else if (std::holds_alternative<MCPAgentSetupOperation::Failed>(result)) {
        m_failures.insert(raw, retryText(client));
    } else if (const auto *cleanup = std::get_if<MCPAgentSetupOperation::CleanupRequired>(&result)) {
        // This client ID is what Disconnect later needs to revoke the leftover token. reload()
        // does not rebuild the entry, so losing it here would lose the way to that token from this
        // row.
        m_pendingCleanup.insert(raw, cleanup->clientID);
        m_failures.insert(raw, tr("Setup couldn’t finish. Disconnect this app before trying again.",
                                  "A failed agent setup left a token behind"));
    }
    m_busy = false;
    m_busyClient.reset();
    refreshViews();
}

// Removes the token and profile of a stored connection. The row's memory of hand-off, expansion
// and clean-up is cleared only if both are gone; otherwise it stays as it was and the failure
// invites another try.
QCoro::Task<> MCPAgentSetupView::revoke(core::MCPManagedCredentialProfile stored, CancellationToken token)
{
    QPointer<MCPAgentSetupView> self(this);
    const QString raw = stored.client;
    if (m_busy)
        co_return;
    const std::optional<core::MCPSetupClient> client = clientNamed(raw);
    if (!client)
        co_return;
    m_busy = true;
    m_busyClient = raw;
    m_failures.remove(raw);
    refreshViews();
    auto revoking = operation(*client, token).revoke(stored.clientID, stored.id);
    const bool gone = co_await std::move(revoking);
    if (!self)
        co_return;
    if (gone) {
        m_handoffOpened.remove(raw);
        m_expandedClients.remove(raw);
        m_pendingCleanup.remove(raw);
    } else {
        m_failures.insert(raw, disconnectFailureText());
    }
    m_busy = false;
    m_busyClient.reset();
    refreshViews();
}

// Revokes the token a failed setup left behind. The cancellation token is unnamed and unused:
// hiding the view does not interrupt this clean-up.
QCoro::Task<> MCPAgentSetupView::revokePending(QString clientID, core::MCPSetupClient client, CancellationToken)
{
    QPointer<MCPAgentSetupView> self(this);
    const QString raw = client.rawValue;
    if (m_busy)
        co_return;
    m_busy = true;
    m_busyClient = raw;
    refreshViews();
    bool revoked = true;
    try {
        const std::shared_ptr<core::MCPService> service = m_appState.ensureMCPService();
        auto revoking = service->revokeClientToken(clientID);
        co_await std::move(revoking);
    } catch (...) {
        revoked = false;
    }
    if (!self)
        co_return;
    if (revoked) {
        // The entry goes only after a successful revocation. That enables Connect again; after a
        // failure the client ID is kept for the next Disconnect.
        m_pendingCleanup.remove(raw);
        m_expandedClients.remove(raw);
        m_failures.remove(raw);
    } else {
        m_failures.insert(raw, disconnectFailureText());
    }
    auto reloading = reload();
    co_await std::move(reloading);
    if (!self)
        co_return;
    auto notifying = credentialsChanged();
    co_await std::move(notifying);
    if (!self)
        co_return;
    // Released only after the reload and the notification, so no other action and no periodic
    // reload starts while the lists are being renewed.
    m_busy = false;
    m_busyClient.reset();
    refreshViews();
}

// Hands the skill file of an existing profile to Claude. It creates no credentials, and a missing
// application or an unusable artefact ends in the one failure message below.
QCoro::Task<> MCPAgentSetupView::openInstructions(core::MCPManagedCredentialProfile stored, CancellationToken token)
{
    QPointer<MCPAgentSetupView> self(this);
    const QString raw = stored.client;
    if (m_busy)
        co_return;
    m_busy = true;
    m_busyClient = raw;
    m_failures.remove(raw);
    refreshViews();
    bool opened = false;
    try {
        requireEligible(token);
        const AgentSetupEnvironment &environment = m_appState.agentSetupEnvironment();
        // Claude's own desktop entry opens the skill, so the user reviews it in Claude.
        if (!isClaude(raw) || !environment.applications || !environment.applications->entryFor(claude()))
            throw core::MCPAgentInstallerError(QStringLiteral("Claude is not installed."));
        const core::MCPAgentInstaller::Artifact artifact = environment.makeInstaller(environment.makeCredentialStore())
                                                               .artifact(claude(), stored.id, shimURL(), directory(stored.id));
        requireEligible(token);
        // The application receives a plain file path as its argument, so the URL is converted
        // first.
        opened = environment.applications->start(claude(), {artifact.instructionsURL.toLocalFile()});
    } catch (...) {
        opened = false;
    }
    if (!self)
        co_return;
    // A cancellation or a hidden view is the user leaving, not a failure, and so gives no message.
    // connectClient() differs here and reports both.
    if (!opened && !token.isCancelled() && m_isVisible)
        m_failures.insert(raw, tr("Couldn’t open the instructions. See Connection help.",
                                  "The listening skill could not be opened in Claude"));
    m_busy = false;
    m_busyClient.reset();
    refreshViews();
}

// ---- Reload ---------------------------------------------------------------------------------

QCoro::Task<> MCPAgentSetupView::reload()
{
    // Reads the profiles first and the token state second, with the view checked after each await.
    // If either read fails, m_loaded is cleared and the rows show the connections as unavailable;
    // members from an earlier load may remain, which is why the predicates test m_loaded.
    QPointer<MCPAgentSetupView> self(this);
    const auto store = m_appState.agentSetupEnvironment().makeCredentialStore();
    QList<core::MCPManagedCredentialProfile> listed;
    bool failed = false;
    try {
        auto listing = store->listProfiles();
        listed = co_await std::move(listing);
    } catch (...) {
        failed = true;
    }
    if (!self)
        co_return;
    if (failed) {
        m_loaded = false;
        m_loadFailed = true;
        refreshViews();
        co_return;
    }
    // Already replaced although the second read can still fail. In that case m_activeIDs is older
    // than this list, and only the cleared m_loaded keeps the two from being compared.
    m_profiles = listed;

    const std::shared_ptr<core::MCPService> service = m_appState.ensureMCPService();
    QList<core::MCPTokenClientSummary> summaries;
    try {
        auto reading = service->activeClientTokenSummaries();
        summaries = co_await std::move(reading);
    } catch (...) {
        failed = true;
    }
    if (!self)
        co_return;
    if (failed) {
        m_loaded = false;
        m_loadFailed = true;
        refreshViews();
        co_return;
    }
    m_activeIDs.clear();
    for (const core::MCPTokenClientSummary &summary : summaries)
        m_activeIDs.insert(summary.clientID);
    // A client lands in at most one of the two sets, and being connected wins over being idle.
    // Profiles are the basis, so clients without a stored profile do not appear.
    QSet<QString> connected;
    QSet<QString> idle;
    for (const core::MCPManagedCredentialProfile &stored : m_profiles) {
        if (service->isClientConnected(stored.clientID))
            connected.insert(stored.clientID);
        else if (service->isClientIdle(stored.clientID))
            idle.insert(stored.clientID);
    }
    m_connectedIDs = connected;
    m_idleIDs = idle;
    // Keeps the first profile of each client, the same one profile() returns.
    QHash<QString, QString> clientIDs;
    for (const core::MCPManagedCredentialProfile &stored : m_profiles)
        if (!clientIDs.contains(stored.client))
            clientIDs.insert(stored.client, stored.clientID);
    // Needs the new m_activeIDs from above. Connected and idle both count as reached, since an
    // idle client has been in contact before; its guidance is then no longer needed.
    m_handoffOpened = unfinishedHandoffs(m_handoffOpened, clientIDs, m_activeIDs, connected | idle);
    m_loaded = true;
    m_loadFailed = false;
    refreshViews();
}

// ---- Appearance -----------------------------------------------------------------------------

void MCPAgentSetupView::showEvent(QShowEvent *event)
{
    QGroupBox::showEvent(event);
    // Spontaneous events come from the window system, for example when a minimised window is
    // restored. They do not count as appearing, and a second show without a hide in between does
    // not start another reload.
    if (event->spontaneous() || m_isVisible)
        return;
    m_isVisible = true;
    m_periodic.stop();
    // Loads at once instead of after the first interval; the timer starts again when this call
    // ends.
    periodicReload();
}

void MCPAgentSetupView::hideEvent(QHideEvent *event)
{
    QGroupBox::hideEvent(event);
    // Minimising the window leaves the reload and a running action alone; only a real hide, such
    // as a change of tab, ends them.
    if (event->spontaneous())
        return;
    m_isVisible = false;
    m_periodic.stop();
    // Cancels but does not reset: runSetupTask() clears m_setupTask when the action has really
    // ended, so no second one can overlap with it.
    if (m_setupTask)
        m_setupTask->cancel();
}

// Performs one round and arms the timer for the next, even when the round was skipped because of a
// running action. Otherwise a single skip would end the periodic reload.
QCoro::Task<> MCPAgentSetupView::periodicReload()
{
    QPointer<MCPAgentSetupView> self(this);
    // The 3-second reload skips itself while an action runs, and never runs twice at once.
    if (!m_busy && !m_periodicReloading) {
        m_periodicReloading = true;
        auto reloading = reload();
        co_await std::move(reloading);
        if (!self)
            co_return;
        m_periodicReloading = false;
    }
    // Checked after the await, because the view may have been hidden during the reload and must
    // not start the timer again. If two rounds overlap after a quick hide and show, start() merely
    // restarts the one timer.
    if (m_isVisible)
        m_periodic.start();
}

} // namespace orvella
