/*
 * Installs agent configurations into a temporary folder and checks them by using them as an agent
 * would. A profile must be saved in the credential store before generate is called, since generate
 * receives only the profile's id and has to find the token there. It then writes an entry file and
 * instructions into the profile's folder and merges the entry into the agent's own configuration.
 * A Python launcher parses such a file and starts its entry, the recording shim writes down what
 * it was given, and the fixture reads that record back. Further tests cover refusals, detection of
 * an existing install, the Cursor plugin and the printed example.
 */
#include "support/AwaitTask.h"
#include "support/InMemoryKeychainStorage.h"
#include "support/TestSession.h"

#include "core/mcp/MCPAgentConfiguration.h"
#include "core/mcp/MCPAgentInstaller.h"
#include "core/mcp/MCPManagedCredentialStore.h"
#include "core/mcp/MCPSetupClient.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;

namespace {

// Reads an agent's configuration as the agent does (Python's json or tomllib), starts the
// server entry of `key` as the agent would (command, arguments, environment; no shell), and
// prints the whole parsed document as JSON.
const char *kAgentLauncher = R"PY(
import json, os, subprocess, sys, tomllib
kind, path, key = sys.argv[1:4]
with open(path, 'rb') as f:
    document = tomllib.load(f) if kind == 'toml' else json.load(f)
entry = document['mcp_servers' if kind == 'toml' else 'mcpServers'][key]
environment = dict(os.environ)
environment.update(entry.get('env', {}))
subprocess.run([entry['command']] + list(entry.get('args', [])), env=environment, check=True)
print(json.dumps(document))
)PY";

// Stands in for the shim: records its arguments and the token it was given.
const char *kRecordingShim = R"SH(#!/bin/sh
printf '%s\n' "$0" "$@" > "$SHIM_RECORD_DIR/arguments"
printf '%s' "$ORVELLA_MCP_TOKEN" > "$SHIM_RECORD_DIR/token"
)SH";

// lstat does not follow a symbolic link, so a link would report its own mode and not its target's.
// The mask also keeps the setuid, setgid and sticky bits, so a comparison with 0600 excludes those
// too. A missing file gives -1, which equals no mode and fails the comparison.
int permissionsOf(const QString &path)
{
    struct stat info{};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

// A file that cannot be opened reads as empty, so this result alone does not tell a missing file
// from an empty one.
QByteArray readInstalled(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Opening a file for writing does not create its folders, so they are made first. ASSERT_TRUE
// needs a function that returns void and leaves only this one; a test that calls it carries on
// after the failure.
void writeText(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// An unknown name gives a default client instead of a failure, so a mistyped one is noticed only
// by the checks that follow.
MCPSetupClient agent(const QString &rawValue)
{
    for (const MCPSetupClient &client : MCPSetupClient::allCases())
        if (client.rawValue == rawValue)
            return client;
    return {};
}

// A new fixture is built for each test, so folder, configurations and keyring start empty every
// time. Rounds of a loop inside one test do share them, which is why some loops remove a file
// first.
class MCPAgentInstallerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test works with paths
        // under a folder that could not be made.
        ASSERT_TRUE(root.isValid());
        // Only the paths are set here; neither the files nor their folders exist until a test or
        // the installer creates them.
        files = {root.filePath(QStringLiteral("config/Claude/claude_desktop_config.json")),
                 root.filePath(QStringLiteral("home/.cursor/mcp.json")), root.filePath(QStringLiteral("codex/config.toml"))};
        // A shim installed under a path with a space, quotation marks, an apostrophe and letters
        // outside ASCII.
        shimPath = root.filePath(QStringLiteral("Program Files/it's \"Ørvella\" 会议/orvella-mcp"));
        writeText(shimPath, kRecordingShim);
        // The launcher runs the command directly and not through a shell, so the script needs the
        // execute bit, which a newly written file lacks.
        QFile::setPermissions(shimPath, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        setupFolder = root.filePath(QStringLiteral("support/Orvella/AgentSetup"));
    }

    // Each call makes a new installer over the same files and credential store, so what one call
    // leaves for the next has to be on disk or in the keyring.
    MCPAgentInstaller installer() const
    {
        return MCPAgentInstaller(MCPAgentInstaller::bundledResourcesDirectory(), identity, {files, credentials});
    }

    // Has to run before generate, which takes the returned id. The client ID is derived from the
    // name, for example client-cursor for cursor.
    QUuid saveProfile(const QString &client, const QString &token)
    {
        return awaitTask(credentials->save(token, QStringLiteral("client-") + client, client));
    }

    // Gives each profile a folder named by its UUID in lower case and without braces, all under
    // the one setup folder.
    QString destination(const QUuid &id) const
    {
        return setupFolder + QLatin1Char('/') + id.toString(QUuid::WithoutBraces).toLower();
    }

    // Starts the configuration's entry as the agent would; returns the parsed document, the
    // shim's arguments and the token it received.
    struct Launch
    {
        QJsonObject document;
        QStringList arguments;
        QString token;
    };
    // No value means that python3 is not installed, which callers report as a missing service. A
    // launch that goes wrong adds a failure and returns an empty Launch instead, so the caller can
    // still read its fields and finish its checks.
    std::optional<Launch> launch(const QString &client, const QString &path)
    {
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (python.isEmpty())
            return std::nullopt;
        QDir(root.path()).mkpath(QStringLiteral("record"));
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("SHIM_RECORD_DIR"), root.filePath(QStringLiteral("record")));
        // A token already set in the environment of the test run would reach the shim as well and
        // could hide an entry that passes none.
        environment.remove(QStringLiteral("ORVELLA_MCP_TOKEN"));
        process.setProcessEnvironment(environment);
        // The words after the script become sys.argv[1:4]: the format, the path and the server's
        // key. Only chatgpt keeps its configuration in TOML.
        process.start(python, {QStringLiteral("-c"), QString::fromUtf8(kAgentLauncher),
                               client == QStringLiteral("chatgpt") ? QStringLiteral("toml") : QStringLiteral("json"), path,
                               identity.urlScheme});
        // The wait is also false when the process does not start or takes longer than 30 seconds.
        // A shim that fails makes the script fail too, because it runs the entry with check=True.
        if (!process.waitForFinished(30000) || process.exitCode() != 0) {
            ADD_FAILURE() << "the agent could not read or start its entry: " << process.readAllStandardError().toStdString();
            return Launch{};
        }
        // The shim prints its own path first and then one argument per line, so a start without
        // arguments gives a list of just that path. The text ends with a line break, which leaves
        // an empty string to remove after the split.
        QStringList arguments = QString::fromUtf8(readInstalled(root.filePath(QStringLiteral("record/arguments")))).split(QLatin1Char('\n'));
        arguments.removeAll(QString());
        return Launch{QJsonDocument::fromJson(process.readAllStandardOutput()).object(), arguments,
                      QString::fromUtf8(readInstalled(root.filePath(QStringLiteral("record/token"))))};
    }

    QTemporaryDir root;
    AgentConfigurationFiles files;
    QString shimPath;
    QString setupFolder;
    AppRuntimeIdentity identity = AppRuntimeIdentity::production();
    std::shared_ptr<test::InMemoryKeychainStorage> keychain = std::make_shared<test::InMemoryKeychainStorage>();
    // Built from keychain, so it has to stay declared after it: members are initialised in the
    // order of their declaration.
    std::shared_ptr<MCPManagedCredentialStore> credentials = std::make_shared<MCPManagedCredentialStore>(keychain);
};

TEST_F(MCPAgentInstallerTest, WritesPrivateArtefactsThatEachAgentReadsAndStartsWithTheTokenInItsEnvironment)
{
    for (const QString &client : {QStringLiteral("chatgpt"), QStringLiteral("claude"), QStringLiteral("cursor")}) {
        SCOPED_TRACE(client.toStdString());
        // The word secret is part of the token so that the checks of the URLs below can also find
        // a fragment of it.
        const QString token = QStringLiteral("orvmcp_") + client + QStringLiteral("_secret-value");
        const QUuid id = saveProfile(client, token);
        const QString folder = destination(id);
        const MCPAgentInstaller::Artifact artifact = awaitTask(installer().generate(agent(client), id, shimPath, folder));

        // Nothing in the fixture creates this parent folder, so its mode comes from generate. In
        // the second and third rounds it already exists and has to be private still.
        EXPECT_EQ(permissionsOf(setupFolder), 0700);
        EXPECT_EQ(permissionsOf(folder), 0700);
        const QString entryFile = QDir(folder).filePath(MCPAgentInstaller::entryFileName(agent(client)));
        // The agent's own configuration holds the token just as the entry file does, so it needs
        // the same private mode.
        for (const QString &path : {entryFile, QDir(folder).filePath(MCPAgentInstaller::instructionsFileName()),
                                    files.forClient(client)})
            EXPECT_EQ(permissionsOf(path), 0600) << path.toStdString();

        // The URLs handed on name the artefact's files and carry no token; computing them again
        // gives the same.
        EXPECT_EQ(artifact.handoffURL, QUrl::fromLocalFile(entryFile));
        EXPECT_EQ(artifact.instructionsURL.toLocalFile(), QDir(folder).filePath(MCPAgentInstaller::instructionsFileName()));
        for (const QUrl &url : {artifact.handoffURL, artifact.instructionsURL}) {
            EXPECT_FALSE(url.toString(QUrl::FullyEncoded).contains(QStringLiteral("secret")));
            EXPECT_FALSE(url.toString().contains(token));
        }
        // A new installer is given the same arguments, so the URLs cannot rest on something the
        // first object remembered from generate.
        const auto again = installer().artifact(agent(client), id, shimPath, folder);
        EXPECT_EQ(again.handoffURL, artifact.handoffURL);
        EXPECT_EQ(again.instructionsURL, artifact.instructionsURL);
        EXPECT_FALSE(readInstalled(artifact.instructionsURL.toLocalFile()).contains(token.toUtf8()));

        // Both the artefact and the agent's own configuration start the shim exactly at its
        // path, with the token in its environment and on no command line.
        for (const QString &path : {entryFile, files.forClient(client)}) {
            // The shim overwrites its record at each start, so a launch is checked completely
            // before the next one.
            const auto launched = launch(client, path);
            if (!launched)
                ORVELLA_MISSING_SERVICE() << "python3 is needed to read the configurations as the agents do";
            EXPECT_EQ(launched->token, token);
            EXPECT_EQ(launched->arguments, QStringList{shimPath});
            const QString serversKey = client == QStringLiteral("chatgpt") ? QStringLiteral("mcp_servers") : QStringLiteral("mcpServers");
            const QJsonObject entry = launched->document.value(serversKey).toObject().value(identity.urlScheme).toObject();
            // The launcher prints TOML as JSON too, so one expected object serves both formats:
            // each has to hold exactly these members, with nothing added.
            EXPECT_EQ(entry, agentconfiguration::jsonServerEntry(shimPath, token)) << path.toStdString();
        }
    }
}

// Each case puts a configuration in place, runs generate over it and reads the result back through
// the launcher. Most checks therefore look at what the agent parses, whatever the layout; keptText
// is for text that has to survive as it was typed.
TEST_F(MCPAgentInstallerTest, MergingKeepsEveryOtherEntryAndReplacesAnEarlierOne)
{
    struct Case
    {
        QString client;
        // Empty means that there is no file at all when generate runs, since the loop then writes
        // none.
        QByteArray existing;
        QString serversKey;
        QJsonObject keptTopLevel; // members that must read back unchanged
        QStringList keptText;     // lines of the user's text that must still be there
    };
    // Compared as a whole with what is read back, so it has to match the entry called other in the
    // cases below, arguments included.
    const QJsonObject otherServer{{"command", "/usr/bin/other-server"}, {"args", QJsonArray{"--stdio"}}};
    const QList<Case> cases{
        {QStringLiteral("claude"),
         R"({"globalShortcut": "Ctrl+Space", "mcpServers": {"other": {"command": "/usr/bin/other-server", "args": ["--stdio"]},
             "orvella": {"command": "/old/orvella-mcp", "env": {"ORVELLA_MCP_TOKEN": "orvmcp_old"}}}})",
         QStringLiteral("mcpServers"), {{"globalShortcut", "Ctrl+Space"}}, {}},
        {QStringLiteral("cursor"), R"({"mcpServers": {"other": {"command": "/usr/bin/other-server", "args": ["--stdio"]}}})",
         QStringLiteral("mcpServers"), {}, {}},
        {QStringLiteral("cursor"), "", QStringLiteral("mcpServers"), {}, {}},
        {QStringLiteral("chatgpt"),
         "# my Codex settings\nmodel = \"o3\" # fast enough\n\n[mcp_servers.other]\ncommand = \"/usr/bin/other-server\"\n"
         "args = [\"--stdio\"]\n\n[mcp_servers.orvella]\ncommand = \"/old/orvella-mcp\"\n\n[mcp_servers.orvella.env]\n"
         "ORVELLA_MCP_TOKEN = \"orvmcp_old\"\n\n[profiles.quick]\nmodel = \"o4-mini\"\n",
         QStringLiteral("mcp_servers"), {{"model", "o3"}, {"profiles", QJsonObject{{"quick", QJsonObject{{"model", "o4-mini"}}}}}},
         {QStringLiteral("# my Codex settings"), QStringLiteral("model = \"o3\" # fast enough")}},
        // An earlier entry written as an inline table cannot be cut out of the text: the merged
        // document is written anew, with the same other entries.
        {QStringLiteral("chatgpt"),
         "model = \"o3\"\nmcp_servers = { other = { command = \"/usr/bin/other-server\", args = [\"--stdio\"] },"
         " orvella = { command = \"/old\" } }\n",
         QStringLiteral("mcp_servers"), {{"model", "o3"}}, {}},
    };
    for (const Case &c : cases) {
        // Cursor and chatgpt occur in two cases each, so the start of the text is added to tell
        // them apart.
        SCOPED_TRACE(c.client.toStdString() + " " + c.existing.left(40).toStdString());
        const QString path = files.forClient(c.client);
        // Cases for the same client share one path. Without the removal, the empty cursor case
        // would find the file of the case before it and merge into that.
        QFile::remove(path);
        if (!c.existing.isEmpty())
            writeText(path, c.existing);
        const QString token = QStringLiteral("orvmcp_new");
        const QUuid id = saveProfile(c.client, token);
        awaitTask(installer().generate(agent(c.client), id, shimPath, destination(id)));

        const auto launched = launch(c.client, path);
        if (!launched)
            ORVELLA_MISSING_SERVICE() << "python3 is needed to read the configurations as the agents do";
        EXPECT_EQ(launched->token, token);
        const QJsonObject servers = launched->document.value(c.serversKey).toObject();
        EXPECT_EQ(servers.value(identity.urlScheme).toObject(), agentconfiguration::jsonServerEntry(shimPath, token));
        if (c.existing.contains("other")) {
            EXPECT_EQ(servers.value(QStringLiteral("other")).toObject(), otherServer);
        }
        // The new entry takes the place of an earlier one and does not join it: in the first case
        // other and orvella go in, and two servers come out, not three.
        EXPECT_EQ(servers.size(), c.existing.contains("other") ? 2 : 1);
        for (auto member = c.keptTopLevel.begin(); member != c.keptTopLevel.end(); ++member)
            EXPECT_EQ(launched->document.value(member.key()), member.value()) << member.key().toStdString();
        const QByteArray written = readInstalled(path);
        // Searches the raw bytes and not the parsed document, so an old token left behind in a
        // comment would be found as well.
        EXPECT_FALSE(written.contains("orvmcp_old"));
        // The inline-table case names no lines here, because a document that is written anew need
        // not keep the user's layout.
        for (const QString &line : c.keptText)
            EXPECT_TRUE(written.contains(line.toUtf8())) << line.toStdString();
    }
}

TEST_F(MCPAgentInstallerTest, LeavesAConfigurationThatDoesNotParseUntouched)
{
    struct Case
    {
        QString client;
        QByteArray existing;
    };
    // The cases fail at different depths: a missing brace or value, a comment that JSON does not
    // allow, a top level that is an array, and a list of servers that is an array or a number.
    for (const Case &c : {Case{QStringLiteral("claude"), "{\"mcpServers\": {\"other\": {}}"},
                          Case{QStringLiteral("claude"), "[1, 2]"},
                          Case{QStringLiteral("cursor"), "{\"mcpServers\": [\"other\"]}"},
                          Case{QStringLiteral("cursor"), "// comment\n{}"},
                          Case{QStringLiteral("chatgpt"), "model = \n[mcp_servers.other]\n"},
                          Case{QStringLiteral("chatgpt"), "mcp_servers = 3\n"},
                          // Parses, but written anew it would not: the writer quotes the key holding
                          // a quote mark in a form the reader refuses.
                          Case{QStringLiteral("chatgpt"), "mcp_servers = { files = { c.x.\"olla'\" = \"npx\" } }\n"}}) {
        SCOPED_TRACE(c.existing.toStdString());
        const QString path = files.forClient(c.client);
        writeText(path, c.existing);
        // This is 0644, which differs from the 0600 that an install leaves. A refused install that
        // only tightened the mode would therefore be caught below.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        const QUuid id = saveProfile(c.client, QStringLiteral("orvmcp_t"));
        // EXPECT_THROW could not look at the message, so the exception is caught by hand. One of
        // another type passes this handler and fails the test.
        try {
            awaitTask(installer().generate(agent(c.client), id, shimPath, destination(id)));
            ADD_FAILURE() << "a configuration that does not parse was accepted";
        } catch (const MCPAgentInstallerError &error) {
            EXPECT_TRUE(error.localizedDescription().contains(QStringLiteral("left as it is"))) << error.fullDescription().toStdString();
        }
        EXPECT_EQ(readInstalled(path), c.existing);
        EXPECT_EQ(permissionsOf(path), 0644);
    }
}

TEST_F(MCPAgentInstallerTest, RefusesAProfileOfAnotherAgentOrOneThatIsGone)
{
    const QUuid cursorProfile = saveProfile(QStringLiteral("cursor"), QStringLiteral("orvmcp_t"));
    // The two refusals have different error types: a profile saved for another client is the
    // installer's error, while a deleted profile surfaces as the credential store's.
    EXPECT_THROW(awaitTask(installer().generate(agent(QStringLiteral("claude")), cursorProfile, shimPath,
                                                destination(cursorProfile))),
                 MCPAgentInstallerError);
    awaitTask(credentials->deleteProfile(cursorProfile));
    EXPECT_THROW(awaitTask(installer().generate(agent(QStringLiteral("cursor")), cursorProfile, shimPath,
                                                destination(cursorProfile))),
                 MCPManagedCredentialError);
    // Checked after both refusals, so neither may leave a configuration or a profile folder
    // behind.
    EXPECT_FALSE(QFile::exists(files.claude));
    EXPECT_FALSE(QFile::exists(files.cursor));
    EXPECT_FALSE(QFile::exists(destination(cursorProfile)));
}

TEST_F(MCPAgentInstallerTest, ClaudeHasTheInstallOnlyWhileItsEntryIsUnchanged)
{
    const QUuid id = saveProfile(QStringLiteral("claude"), QStringLiteral("orvmcp_claude"));
    const auto artifact = awaitTask(installer().generate(agent(QStringLiteral("claude")), id, shimPath, destination(id)));
    // One object answers all the questions below while the file changes under it, so it has to
    // read the configuration anew each time and cannot keep its first answer.
    const ClaudeInstalledExtensions extensions(files.claude, identity.urlScheme);
    EXPECT_TRUE(extensions.hasEnabledInstall(artifact.handoffURL));

    // The exact bytes are kept for two uses: as the base of the altered configurations and to
    // restore the install at the end.
    const QByteArray installed = readInstalled(files.claude);
    struct Case
    {
        const char *name;
        QByteArray configuration;
    };
    const QString otherToken = QStringLiteral("orvmcp_other");
    // The first two cases merge into the installed text and change one value each, the token or
    // the command, so either difference alone has to be enough for a no.
    for (const Case &c :
         {Case{"another token", agentconfiguration::mergeJsonConfiguration(installed, identity.urlScheme,
                                                                           agentconfiguration::jsonServerEntry(shimPath, otherToken))},
          Case{"another shim", agentconfiguration::mergeJsonConfiguration(
                                   installed, identity.urlScheme, agentconfiguration::jsonServerEntry(QStringLiteral("/opt/x"), QStringLiteral("orvmcp_claude")))},
          Case{"entry removed", R"({"mcpServers": {}})"}, Case{"not JSON", "{"}, Case{"no file", {}}}) {
        // The last case writes nothing, so without this removal it would see the file of the case
        // before it.
        QFile::remove(files.claude);
        if (!c.configuration.isEmpty())
            writeText(files.claude, c.configuration);
        EXPECT_FALSE(extensions.hasEnabledInstall(artifact.handoffURL)) << c.name;
    }
    writeText(files.claude, installed);
    EXPECT_TRUE(extensions.hasEnabledInstall(artifact.handoffURL));
    // The configuration is right again at this point, so these two answers depend on the URL
    // alone: one is not a file URL, the other names a file that does not exist.
    EXPECT_FALSE(extensions.hasEnabledInstall(QUrl(QStringLiteral("claude://open"))));
    EXPECT_FALSE(extensions.hasEnabledInstall(QUrl::fromLocalFile(root.filePath(QStringLiteral("missing.json")))));
}

TEST_F(MCPAgentInstallerTest, InstallsTheListeningSkillAsALocalCursorPlugin)
{
    const QString plugins = root.filePath(QStringLiteral("home/.cursor/plugins/local"));
    // The second run installs over the first, so a plugin folder that already exists must neither
    // stop the install nor change the result.
    for (int run = 0; run < 2; ++run) {
        const QString plugin = installer().installCursorPlugin(plugins);
        EXPECT_EQ(plugin, QDir(plugins).filePath(identity.urlScheme));
        const QJsonObject manifest = QJsonDocument::fromJson(readInstalled(plugin + QStringLiteral("/.cursor-plugin/plugin.json"))).object();
        EXPECT_EQ(manifest.value("name").toString(), identity.urlScheme);
        const QString skill = QString::fromUtf8(readInstalled(plugin + QStringLiteral("/skills/") + identity.urlScheme
                                                        + QStringLiteral("-listening/SKILL.md")));
        // The line break after the name makes this a check of the whole name; a longer one with
        // the same beginning would fail.
        EXPECT_TRUE(skill.startsWith(QStringLiteral("---\nname: ") + identity.urlScheme + QStringLiteral("-listening\n")));
        EXPECT_TRUE(skill.contains(QStringLiteral("start_recording")));
        EXPECT_FALSE(skill.contains(QStringLiteral("{{")));
        EXPECT_FALSE(skill.contains(QStringLiteral("orvmcp_")));
    }
}

TEST(MCPAgentConfigurationTest, TheJsonExampleIsWrittenByTheJsonWriter)
{
    // The text is compared exactly, so the indent of two spaces, the order of the members and the
    // lack of a final line break are all fixed here.
    EXPECT_EQ(agentconfiguration::configurationExample(QStringLiteral("orvella"), QStringLiteral("/usr/lib/orvella/orvella-mcp")),
              QStringLiteral("{\n"
                             "  \"mcpServers\": {\n"
                             "    \"orvella\": {\n"
                             "      \"command\": \"/usr/lib/orvella/orvella-mcp\",\n"
                             "      \"env\": {\n"
                             "        \"ORVELLA_MCP_TOKEN\": \"<token-from-add-client>\"\n"
                             "      }\n"
                             "    }\n"
                             "  }\n"
                             "}"));
    // A path with quotation marks, a backslash and a line break stays one path.
    for (const QString &path : {QStringLiteral("/opt/My \"Apps\"/orvella-mcp"), QStringLiteral("/opt/a\\b/orvella-mcp"),
                                QStringLiteral("/opt/x\",\"args\":[\"--token\"],\"y\":\"/orvella-mcp"),
                                QStringLiteral("/opt/line\nbreak/orvella-mcp")}) {
        QJsonParseError error;
        const QJsonDocument parsed = QJsonDocument::fromJson(agentconfiguration::configurationExample(QStringLiteral("orvella-qa"), path).toUtf8(), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << path.toStdString();
        const QJsonObject entry = parsed.object().value("mcpServers").toObject().value("orvella-qa").toObject();
        EXPECT_EQ(entry.value("command").toString(), path);
        // The third path closes its string and goes on with an args member. Pasted in without
        // escaping, it would add args and y to the entry, and this check would show them. keys()
        // returns the names sorted, so the order does not depend on the writer.
        EXPECT_EQ(entry.keys(), (QStringList{QStringLiteral("command"), QStringLiteral("env")}));
    }
}

} // namespace
