/*
 * Connects agent applications to the shim by writing its path and a client's token into their
 * configuration. The installer's generate step takes the token from the credential store, writes a
 * private setup folder with the entry and the listening instructions, and then merges the same
 * entry into the agent's own file. The product's URL scheme is the server key throughout, so
 * setup, merge and later lookup find the same entry. The Cursor plugin is a separate path that
 * carries the instructions but no token. A last class reads Claude's configuration back and
 * compares its entry with a generated one.
 */
#include "core/mcp/MCPAgentInstaller.h"

#include "core/mcp/MCPAgentConfiguration.h"
#include "core/mcp/MCPManagedCredentialStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

#include <unistd.h>

// Stands outside the namespace because Q_INIT_RESOURCE declares a function and must not be used
// inside one.
static void initAgentSetupResources() { Q_INIT_RESOURCE(orvella_agent_setup_resources); }

namespace orvella::core {

namespace {

constexpr QFileDevice::Permissions kPrivateFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
// The owner's execute bit is what allows entering the folder; with read and write alone the files
// in it could not be opened.
constexpr QFileDevice::Permissions kPrivateFolder = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

// Gives an empty string for an unset, empty or relative value, so callers have one test for
// falling back. A usable value is cleaned: "/data/cfg/" becomes "/data/cfg".
QString absoluteFromEnvironment(const char *name)
{
    const QString value = qEnvironmentVariable(name);
    return QDir::isAbsolutePath(value) ? QDir::cleanPath(value) : QString();
}

// A folder of this user's own that nobody else can enter. A link is refused: the folder would
// then be somewhere else, possibly someone else's.
void makePrivateFolder(const QString &path)
{
    // Asked before isDir, which follows links and would accept a link to a folder.
    if (QFileInfo(path).isSymLink())
        throw MCPAgentInstallerError(QStringLiteral("The folder %1 is a link; the agent setup is not written there.").arg(path));
    // mkpath also makes missing parents, but only the last folder is restricted below.
    if (!QFileInfo(path).isDir() && !QDir().mkpath(path))
        throw MCPAgentInstallerError(QStringLiteral("The folder %1 could not be made.").arg(path));
    // Built after the folder exists, so it describes the folder now there. The owner is compared
    // before the permissions are set, so a folder of another user is refused unchanged.
    const QFileInfo info(path);
    if (!info.isDir() || info.ownerId() != ::getuid() || !QFile::setPermissions(path, kPrivateFolder))
        throw MCPAgentInstallerError(QStringLiteral("The folder %1 could not be made private.").arg(path));
}

// Replaces `path` at once (aside, then moved into place), readable by the user alone.
void writePrivateFile(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw MCPAgentInstallerError(QStringLiteral("The file %1 could not be written: %2").arg(path, file.errorString()));
    // Set before the first byte is written, so that the temporary file is already restricted when
    // the token goes into it.
    file.setPermissions(kPrivateFile);
    // A short write or failed commit leaves the earlier file as it was, since QSaveFile replaces
    // it only on a successful commit.
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw MCPAgentInstallerError(QStringLiteral("The file %1 could not be written: %2").arg(path, file.errorString()));
    // This result, unlike that of the call above, decides whether the function succeeds. When it
    // throws, the new content is already in place.
    if (!QFile::setPermissions(path, kPrivateFile))
        throw MCPAgentInstallerError(QStringLiteral("The file %1 could not be made private.").arg(path));
}

// Writes a shared file (no secret in it) in place, aside then moved.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw MCPAgentInstallerError(QStringLiteral("The file %1 could not be written: %2").arg(path, file.errorString()));
}

// Every client but "chatgpt" counts as JSON here, while entryFileName gives "config.toml" to every
// client but "claude" and "cursor". A further client has to be added to both, and to forClient, or
// its format and file name disagree.
bool isJsonAgent(const QString &client) { return client != QStringLiteral("chatgpt"); }

// Merges the entry into the agent's own configuration. A file that does not parse is not
// touched; a link is followed, so a configuration kept elsewhere stays where it is.
void mergeIntoAgentConfiguration(const QString &path, const QString &client, const QString &serverKey,
                                 const QString &shimPath, const QString &token)
{
    if (path.isEmpty())
        throw MCPAgentInstallerError(QStringLiteral("The agent's configuration file is not known."));
    const QFileInfo info(path);
    // The target is what gets read, written and named in the errors from here on; the link itself
    // stays.
    const QString target = info.isSymLink() ? info.symLinkTarget() : path;
    QByteArray existing;
    // A missing file counts as an empty configuration. One that exists but cannot be opened must
    // throw instead: taken as empty, it would be replaced by a file without the user's other
    // entries.
    if (QFileInfo::exists(target)) {
        QFile file(target);
        if (!file.open(QIODevice::ReadOnly))
            throw MCPAgentInstallerError(QStringLiteral("The configuration %1 could not be read: %2").arg(target, file.errorString()));
        existing = file.readAll();
    }
    QByteArray merged;
    try {
        merged = isJsonAgent(client)
            ? agentconfiguration::mergeJsonConfiguration(existing, serverKey, agentconfiguration::jsonServerEntry(shimPath, token))
            : agentconfiguration::mergeTomlConfiguration(existing, serverKey, shimPath, token);
    } catch (const MCPAgentConfigurationError &error) {
        // The merge works in memory only, so nothing has been written to the target when this is
        // thrown. The original error goes along as the cause.
        throw MCPAgentInstallerError(QStringLiteral("The configuration %1 was left as it is: %2").arg(target, error.localizedDescription()),
                                     std::make_shared<MCPAgentConfigurationError>(error));
    }
    const QString folder = QFileInfo(target).absolutePath();
    // Only a missing folder is made, and made private; one that exists keeps its permissions, as
    // other programs may rely on them.
    if (!QFileInfo(folder).isDir())
        makePrivateFolder(folder);
    // The file now holds a token: readable by the user alone, whatever it was before.
    writePrivateFile(target, merged);
}

} // namespace

// With XDG_CONFIG_HOME set to "/data/cfg", Claude's file is
// "/data/cfg/Claude/claude_desktop_config.json"; when it is unset or relative, "/data/cfg" gives
// way to ".config" in the home folder. Cursor's path depends on neither variable.
AgentConfigurationFiles AgentConfigurationFiles::standard()
{
    const QString home = QDir::homePath();
    QString config = absoluteFromEnvironment("XDG_CONFIG_HOME");
    if (config.isEmpty())
        config = home + QStringLiteral("/.config");
    QString codex = absoluteFromEnvironment("CODEX_HOME");
    if (codex.isEmpty())
        codex = home + QStringLiteral("/.codex");
    return {config + QStringLiteral("/Claude/claude_desktop_config.json"), home + QStringLiteral("/.cursor/mcp.json"),
            codex + QStringLiteral("/config.toml")};
}

QString AgentConfigurationFiles::forClient(const QString &client) const
{
    if (client == QStringLiteral("claude"))
        return claude;
    if (client == QStringLiteral("cursor"))
        return cursor;
    if (client == QStringLiteral("chatgpt"))
        return codex;
    // An empty path means an unknown client; mergeIntoAgentConfiguration refuses it.
    return {};
}

QString MCPAgentInstaller::bundledResourcesDirectory()
{
    // Resources linked in from a static library are not registered by themselves, so this comes
    // before the path is handed out. Repeating it does no harm.
    initAgentSetupResources();
    return QStringLiteral(":/orvella/agent-setup");
}

// The names equal the last part of the paths in AgentConfigurationFiles::standard, so a file in
// the setup folder is called what the agent calls its own.
QString MCPAgentInstaller::entryFileName(const MCPSetupClient &client)
{
    if (client.rawValue == QStringLiteral("claude"))
        return QStringLiteral("claude_desktop_config.json");
    if (client.rawValue == QStringLiteral("cursor"))
        return QStringLiteral("mcp.json");
    return QStringLiteral("config.toml");
}

// The credential store is built from m_identity, not from the parameter, which has been moved from
// by then. Members are initialised in the order of their declaration, so m_identity must stay
// declared before m_credentials.
MCPAgentInstaller::MCPAgentInstaller(QString resourcesDirectory, AppRuntimeIdentity runtimeIdentity, Environment environment)
    : m_resources(std::move(resourcesDirectory))
    , m_identity(std::move(runtimeIdentity))
    , m_files(environment.configurationFiles ? *environment.configurationFiles : AgentConfigurationFiles::standard())
    , m_credentials(environment.credentials ? std::move(environment.credentials)
                                            : std::make_shared<MCPManagedCredentialStore>(m_identity))
{
}

MCPAgentInstaller::~MCPAgentInstaller() = default;

QByteArray MCPAgentInstaller::resource(const QString &name) const
{
    QFile file(QDir(m_resources).filePath(name));
    if (!file.open(QIODevice::ReadOnly))
        throw MCPAgentInstallerError(QStringLiteral("The application's file %1 is missing.").arg(name));
    return file.readAll();
}

// With the URL scheme "orvella" the skill is named "orvella-listening". installCursorPlugin builds
// its skill folder from the same suffix, so the two must change together.
QByteArray MCPAgentInstaller::listeningSkill() const
{
    QString text = QString::fromUtf8(resource(instructionsFileName()));
    text.replace(QStringLiteral("{{skill}}"), m_identity.urlScheme + QStringLiteral("-listening"));
    text.replace(QStringLiteral("{{server}}"), m_identity.urlScheme);
    text.replace(QStringLiteral("{{product}}"), m_identity.productName);
    return text.toUtf8();
}

// Only puts the paths together and does not look whether the files exist. The profile and the shim
// path have no influence on the result.
MCPAgentInstaller::Artifact MCPAgentInstaller::artifact(const MCPSetupClient &client, const QUuid &,
                                                        const QString &, const QString &directory) const
{
    const QDir folder(directory);
    return {QUrl::fromLocalFile(folder.filePath(entryFileName(client))),
            QUrl::fromLocalFile(folder.filePath(instructionsFileName()))};
}

// The parameters are taken by value because the coroutine may be suspended while the credential is
// read, and references could outlive what they refer to. All checks come before the first write.
QCoro::Task<MCPAgentInstaller::Artifact> MCPAgentInstaller::generate(MCPSetupClient client, QUuid profileID,
                                                                     QString installedShimPath,
                                                                     QString destinationDirectory)
{
    if (!MCPSetupClient::forBundleIdentifier(client.bundleIdentifier))
        throw MCPAgentInstallerError(QStringLiteral("The agent application is not known."));
    if (!QDir::isAbsolutePath(installedShimPath) || !QDir::isAbsolutePath(destinationDirectory))
        throw MCPAgentInstallerError(QStringLiteral("The agent setup needs absolute paths."));
    auto reading = m_credentials->credential(profileID);
    const MCPManagedCredentialStore::Credential credential = co_await std::move(reading);
    // Keeps one client's token from being written into another agent's configuration.
    if (credential.profile.client != client.rawValue)
        throw MCPAgentInstallerError(QStringLiteral("The credential profile belongs to another agent application."));

    // Cleaning drops a final slash, which the parent lookup below depends on: for "/a/setup/"
    // QFileInfo would give "/a/setup" as the containing folder, for "/a/setup" it gives "/a".
    const QString folder = QDir::cleanPath(destinationDirectory);
    // The parent is restricted too, so the destination must lie in a folder that belongs to this
    // user and may be closed to others. Directly below a shared folder owned by someone else, this
    // throws.
    makePrivateFolder(QFileInfo(folder).absolutePath());
    makePrivateFolder(folder);
    const QDir directory(folder);
    const QString serverKey = m_identity.urlScheme;
    const QByteArray entry = isJsonAgent(client.rawValue)
        ? agentconfiguration::jsonConfiguration(serverKey, agentconfiguration::jsonServerEntry(installedShimPath, credential.token))
        : agentconfiguration::tomlConfiguration(serverKey, installedShimPath, credential.token);
    writePrivateFile(directory.filePath(entryFileName(client)), entry);
    writePrivateFile(directory.filePath(instructionsFileName()), listeningSkill());

    // Comes last, so when the agent's configuration cannot be merged the setup folder is already
    // complete. Running generate again replaces its files.
    mergeIntoAgentConfiguration(m_files.forClient(client.rawValue), client.rawValue, serverKey, installedShimPath,
                                credential.token);
    co_return artifact(client, profileID, installedShimPath, folder);
}

// Writes only the manifest and the instructions, neither of which holds a token, so the folders
// and files are not made private. Existing files are replaced, which makes a repeated call an
// update.
QString MCPAgentInstaller::installCursorPlugin(const QString &localPluginsDirectory) const
{
    const QString name = m_identity.urlScheme;
    const QDir plugin(QDir(localPluginsDirectory).filePath(name));
    const QString skillFolder = plugin.filePath(QStringLiteral("skills/") + name + QStringLiteral("-listening"));
    const QString manifestFolder = plugin.filePath(QStringLiteral(".cursor-plugin"));
    for (const QString &path : {skillFolder, manifestFolder})
        if (!QDir().mkpath(path))
            throw MCPAgentInstallerError(QStringLiteral("The folder %1 could not be made.").arg(path));
    const QJsonObject manifest{{"name", name},
                               {"displayName", m_identity.productName},
                               {"description", QStringLiteral("Listen to meetings and read their transcripts with %1.").arg(m_identity.productName)}};
    writeFile(QDir(manifestFolder).filePath(QStringLiteral("plugin.json")), QJsonDocument(manifest).toJson(QJsonDocument::Indented));
    writeFile(QDir(skillFolder).filePath(QStringLiteral("SKILL.md")), listeningSkill());
    return plugin.path();
}

ClaudeInstalledExtensions::ClaudeInstalledExtensions(QString configurationFile, QString serverKey)
    : m_configurationFile(std::move(configurationFile))
    , m_serverKey(std::move(serverKey))
{
}

const ClaudeInstalledExtensions &ClaudeInstalledExtensions::current()
{
    // Built at the first call and kept: a later change of XDG_CONFIG_HOME is not noticed, while
    // the configuration file itself is read anew at each question.
    static const ClaudeInstalledExtensions extensions(AgentConfigurationFiles::standard().claude,
                                                      AppRuntimeIdentity::current().urlScheme);
    return extensions;
}

// True only if the artifact and Claude's configuration hold equal entries under the server key.
// The whole entry counts: the same command with a different token, or one additional member, gives
// false.
bool ClaudeInstalledExtensions::hasEnabledInstall(const QUrl &artifactURL) const
{
    const auto serverEntry = [this](const QString &path) -> std::optional<QJsonObject> {
        QFile file(path);
        if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
            return std::nullopt;
        // Text that is not JSON gives a null document, and each lookup on it an empty object or
        // undefined value, so a broken file ends as no entry without an error.
        const QJsonValue entry = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("mcpServers"))
                                     .toObject().value(m_serverKey);
        // An empty entry counts as none; otherwise two empty ones would compare as an install.
        if (!entry.isObject() || entry.toObject().isEmpty())
            return std::nullopt;
        return entry.toObject();
    };
    if (!artifactURL.isLocalFile())
        return false;
    const auto expected = serverEntry(artifactURL.toLocalFile());
    const auto installed = serverEntry(m_configurationFile);
    return expected && installed && *expected == *installed;
}

} // namespace orvella::core
