// The "Connect an app" panel driven under the offscreen platform over the real application
// state, agent server, credential store and installer, with stand-in desktop entries.
#include "AgentSetupFixture.h"

#include "support/MCPTestClient.h"

#include <QImage>
#include <QProgressBar>

using namespace orvella;
using orvella::test::agent;
using orvella::test::awaitTask;

namespace {

// These raw identifiers are also the suffixes of the row widgets' object names, so a loop over the
// list can build names such as mcp-setup-connect-claude and look them up.
const QStringList kAgents{QStringLiteral("chatgpt"), QStringLiteral("claude"), QStringLiteral("cursor")};

// Adds nothing to the fixture except a suite name. gtest builds a new fixture object for each
// test, so a keyring fault or a desktop entry set up in one test does not reach the next.
class MCPAgentSetupViewTest : public test::AgentSetupFixture
{
};

TEST_F(MCPAgentSetupViewTest, EveryRowReadsLoadingUntilTheFirstReloadThenNotSetUpWithItsControlsNamed)
{
    // The first reload is not awaited here. The test waits for it itself further down, so that it
    // can look at the rows while they still read as loading.
    showPanel(false);
    // Before the reload has ended: nothing can be connected yet.
    for (const QString &raw : kAgents) {
        // The two expectations below hold only before the load ends. If it is already over the
        // loop stops without checking anything, which keeps the test independent of how fast the
        // reload is.
        if (view->isLoaded())
            break;
        EXPECT_EQ(statusOf(raw), QStringLiteral("Loading…"));
        EXPECT_FALSE(child<QPushButton>(QStringLiteral("mcp-setup-connect-") + raw)->isEnabled());
    }
    // Runs the event loop until the panel reports itself loaded, for at most 20 seconds. It is an
    // assertion because the rows' resting state, checked from here on, does not exist before that.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->isLoaded(); }, 20000));

    for (const QString &raw : kAgents) {
        SCOPED_TRACE(raw.toStdString());
        ASSERT_NE(child(QStringLiteral("mcp-setup-row-") + raw), nullptr);
        ASSERT_NE(child(QStringLiteral("mcp-setup-manage-") + raw), nullptr);
        auto *connect = child<QPushButton>(QStringLiteral("mcp-setup-connect-") + raw);
        ASSERT_NE(connect, nullptr);
        EXPECT_EQ(statusOf(raw), QStringLiteral("Not set up"));
        EXPECT_TRUE(connect->isEnabled());
        EXPECT_EQ(connect->accessibleName(), QStringLiteral("Connect ") + agent(raw).displayName);
        // No profile: Connect in the header and no management controls.
        EXPECT_TRUE(shown(QStringLiteral("mcp-setup-connect-") + raw));
        // The Manage button was found just above, so a false here means that it exists and is
        // hidden, not that it is missing.
        EXPECT_FALSE(shown(QStringLiteral("mcp-setup-manage-") + raw));
        EXPECT_FALSE(shown(QStringLiteral("mcp-setup-controls-") + raw));
    }
    EXPECT_FALSE(shown(QStringLiteral("mcp-setup-load-failure")));
    EXPECT_EQ(view->title(), QStringLiteral("Connect an app"));
    EXPECT_EQ(child<QLabel>(QStringLiteral("mcp-setup-footer"))->text(), QStringLiteral("Your AI app may send transcripts to its provider."));
    // Every control can be found and named by assistive technologies.
    for (QAbstractButton *button : view->findChildren<QAbstractButton *>()) {
        // A button without an object name is reported by its text, and one without an accessible
        // name by its object name, so a failure still says which button is meant.
        EXPECT_FALSE(button->objectName().isEmpty()) << button->text().toStdString();
        EXPECT_FALSE(button->accessibleName().isEmpty()) << button->objectName().toStdString();
    }
}

TEST_F(MCPAgentSetupViewTest, ConnectingClaudeWritesItsEntryStartsItAndTheRowFollowsItsConnection)
{
    // The server has to run before Connect is pressed. With it off a setup ends in a failure and
    // leaves no profile, as the first row of the failure table shows.
    ASSERT_TRUE(server.startServer());
    // %U is the desktop entry field code for a list of URLs. Nothing is being opened, so it has to
    // be dropped: the start recorded below is /opt/Claude/claude with an empty argument list.
    installDesktopEntry(QStringLiteral("claude"), QStringLiteral("/opt/Claude/claude %U"));
    showPanel();

    press(QStringLiteral("mcp-setup-connect-claude"));
    const auto profiles = storedProfiles();
    // An assertion and not an expectation, because first() on an empty list is undefined.
    ASSERT_EQ(profiles.size(), 1);
    const core::MCPManagedCredentialProfile profile = profiles.first();
    EXPECT_EQ(profile.client, QStringLiteral("claude"));
    // The profile and the token are joined by the client ID: the one active token must be the one
    // that the stored profile names.
    EXPECT_EQ(activeTokenClients(), QStringList{profile.clientID});
    // The entry is merged into Claude's own configuration, naming the shim; the artefact folder
    // is named by the profile.
    const QByteArray configuration = readFile(QStringLiteral("config/Claude/claude_desktop_config.json"));
    EXPECT_TRUE(configuration.contains(environment.shimPath.toUtf8())) << configuration.toStdString();
    // The folder's name is the profile's UUID without braces and in lower case, so the path has to
    // be built in exactly that form.
    EXPECT_TRUE(QFileInfo(environment.runtimeIdentity.applicationSupportURL(path(QStringLiteral("share"))) + QStringLiteral("/AgentSetup/")
                          + profile.id.toString(QUuid::WithoutBraces).toLower())
                    .isDir());
    // Claude is started from its entry with an argument list carrying no token.
    ASSERT_EQ(runner->detached.size(), 1);
    EXPECT_EQ(runner->detached.first().program, QStringLiteral("/opt/Claude/claude"));
    EXPECT_TRUE(runner->detached.first().arguments.isEmpty());
    EXPECT_EQ(statusOf(QStringLiteral("claude")), QStringLiteral("Set up · Not connected"));
    EXPECT_TRUE(shown(QStringLiteral("mcp-setup-controls-claude")));
    EXPECT_EQ(child<QLabel>(QStringLiteral("mcp-setup-guidance-claude"))->text(),
              QStringLiteral("Finish setup in Claude, then ask it to connect to Orvella."));
    // Connect stays available in an expanded row that is already set up, beside Disconnect and the
    // skill button. Pressing it a second time is tried further down.
    for (const char *name : {"mcp-setup-connect-claude", "mcp-setup-disconnect-claude", "mcp-setup-skill-claude"})
        EXPECT_TRUE(shown(QString::fromLatin1(name))) << name;
    // Only a lower bound: a setup has to announce a credential change, but this test does not fix
    // how many times.
    EXPECT_GE(credentialChanges, 1);

    // The agent connects with the profile's token: the next reload reads it connected.
    const QString token = awaitTask(core::MCPManagedCredentialStore(std::shared_ptr<KeychainStoring>(keychain)).credential(profile.id)).token;
    test::MCPTestClient client(server.socketPath());
    ASSERT_TRUE(client.connect());
    // MCP speaks JSON-RPC, where a reply carries result on success and error otherwise, so the
    // presence of that key is the success check. The token is presented before the session is
    // initialized.
    ASSERT_TRUE(client.authenticate(token).contains(QStringLiteral("result")));
    ASSERT_TRUE(client.initialize().contains(QStringLiteral("result")));
    awaitTask(view->reload());
    EXPECT_EQ(statusOf(QStringLiteral("claude")), QStringLiteral("Connected"));
    EXPECT_FALSE(shown(QStringLiteral("mcp-setup-guidance-claude")));
    // The client's session is what ended the hand-off opened by Connect. The rule for that is
    // tested on its own at the end of the file.
    EXPECT_FALSE(view->isHandoffOpened(agent(QStringLiteral("claude"))));

    // Connect again: Claude already holds this very entry, so nothing is started and no
    // token is issued.
    press(QStringLiteral("mcp-setup-connect-claude"));
    EXPECT_TRUE(view->isReusedInstall(agent(QStringLiteral("claude"))));
    // Still the one start from the first Connect. Together with the unchanged client ID below it
    // shows that the existing entry was reused.
    EXPECT_EQ(runner->detached.size(), 1);
    EXPECT_EQ(activeTokenClients(), QStringList{profile.clientID});

    // The listening skill opens in Claude, as a file of the setup folder.
    press(QStringLiteral("mcp-setup-skill-claude"));
    // One start from the first Connect and one for the skill make two; the second Connect added
    // none.
    ASSERT_EQ(runner->detached.size(), 2);
    const QStringList skillArguments = runner->detached.last().arguments;
    ASSERT_EQ(skillArguments.size(), 1);
    EXPECT_TRUE(skillArguments.first().startsWith(QStringLiteral("file://")));
    EXPECT_TRUE(skillArguments.first().endsWith(core::MCPAgentInstaller::instructionsFileName()));
    EXPECT_TRUE(view->failure(agent(QStringLiteral("claude"))).isEmpty());

    // Disconnect: token and profile gone, the row collapsed and back to its start.
    press(QStringLiteral("mcp-setup-disconnect-claude"));
    EXPECT_TRUE(storedProfiles().isEmpty());
    EXPECT_TRUE(activeTokenClients().isEmpty());
    EXPECT_EQ(statusOf(QStringLiteral("claude")), QStringLiteral("Not set up"));
    EXPECT_FALSE(view->isExpanded(agent(QStringLiteral("claude"))));
    EXPECT_FALSE(shown(QStringLiteral("mcp-setup-manage-claude")));
}

// How a setup ends by what fails, each from a fresh panel.
struct FailedSetup
{
    // Used for the trace and, with its spaces replaced, as the name of the generated test. It
    // therefore has to be unique in the table and made of ASCII letters, digits and spaces only.
    const char *name;
    QString agent;
    // Prepares the fault. It runs after the server has started and before the panel is shown; an
    // empty function means that there is nothing to prepare.
    std::function<void(test::AgentSetupFixture &)> arrange;
    // When this is false the server is not started and the number of active tokens is not compared
    // either.
    bool serverOn;
    QString status;
    QString failure;
    // Profiles that remain in the store once the setup has ended, not the number that were written
    // on the way.
    int profiles;
    int activeTokens;
};

// The parameter is an index into failedSetups(). Each test builds the table again and takes its
// own row, so a counter captured by a fault is not shared between tests.
class MCPAgentSetupFailureTest : public test::AgentSetupFixture, public ::testing::WithParamInterface<int>
{
};

// The outcomes are of three kinds. With no profile and no active token the user can simply retry;
// with one of both the setup stands and only opening the application failed; with a profile but no
// active token the setup is incomplete and has to be disconnected first.
QList<FailedSetup> failedSetups()
{
    const QString retryClaude = QStringLiteral("Open Claude, then try connecting again. See Connection help if it still fails.");
    const QString incomplete = QStringLiteral("Setup couldn’t finish. Disconnect this app before trying again.");
    // Writes of the token list after the issue: the revocation cannot be saved.
    const auto failRevocation = [](test::AgentSetupFixture &f) {
        // The counter is shared through a pointer because the inner function outlives this one,
        // and because a lambda's call operator is const and could not change an int captured by
        // value.
        auto writes = std::make_shared<int>(0);
        f.keychain->failWrite = [writes](const QString &key) {
            // The counter moves only for the token list's key, since && stops before it for other
            // keys. The first such write, the issue, makes it 1 and passes; the second, the
            // revocation, makes it 2 and is refused.
            return key == core::MCPTokenStore::defaultClientsKey() && ++*writes > 1;
        };
    };
    // The file is not valid JSON, so there is nothing into which Claude's entry could be merged.
    const auto damagedClaudeConfiguration = [](test::AgentSetupFixture &f) {
        f.writeFile(QStringLiteral("config/Claude/claude_desktop_config.json"), "{ not json");
    };
    return {
        {"the switch is off", QStringLiteral("chatgpt"), {}, false, QStringLiteral("Not set up"),
         QStringLiteral("Open ChatGPT, then try connecting again. See Connection help if it still fails."), 0, 0},
        {"the configuration cannot be merged", QStringLiteral("claude"), damagedClaudeConfiguration, true,
         QStringLiteral("Not set up"), retryClaude, 0, 0},
        {"the application is not installed", QStringLiteral("cursor"), {}, true, QStringLiteral("Set up · Not connected"),
         QStringLiteral("Couldn’t open the app. Make sure it’s installed, then try again."), 1, 1},
        {"the token cannot be revoked after a failure", QStringLiteral("claude"),
         [=](test::AgentSetupFixture &f) {
             // Both faults are needed. The damaged file makes the setup fail once a token exists,
             // and the refused write then keeps the clean-up from saving the revocation.
             damagedClaudeConfiguration(f);
             failRevocation(f);
         },
         true, QStringLiteral("Setup incomplete"), incomplete, 1, 0},
        {"the profile cannot be deleted after the revocation", QStringLiteral("claude"),
         [=](test::AgentSetupFixture &f) {
             damagedClaudeConfiguration(f);
             // Matches by prefix, so the removal of any profile's entry is refused, whatever
             // follows the prefix. Writes still succeed, which is why the revocation goes through
             // and the profile alone is left.
             f.keychain->failRemove = [](const QString &key) { return key.startsWith(QStringLiteral("agent-setup-profile.")); };
         },
         true, QStringLiteral("Setup incomplete"), incomplete, 1, 0},
        {"the profile cannot be stored", QStringLiteral("chatgpt"),
         [](test::AgentSetupFixture &f) {
             // Refuses every write of the profile list from the first one on, unlike the counted
             // fault above. The issued token can still be revoked, so the row returns to its start
             // with nothing left over.
             f.keychain->failWrite = [](const QString &key) { return key == core::MCPManagedCredentialStore::profileListKey(); };
         },
         true, QStringLiteral("Not set up"), QStringLiteral("Open ChatGPT, then try connecting again. See Connection help if it still fails."),
         0, 0},
    };
}

TEST_P(MCPAgentSetupFailureTest, ASetupEndsAsItsFailureDemands)
{
    // The row is copied, because the list returned by failedSetups() is a temporary that is gone
    // after this statement.
    const FailedSetup setup = failedSetups().at(GetParam());
    SCOPED_TRACE(setup.name);
    if (setup.serverOn) {
        ASSERT_TRUE(server.startServer());
    }
    // Calling an empty std::function throws, so rows without a preparation skip the call. The
    // fault is in place before the panel is created and starts its first reload.
    if (setup.arrange)
        setup.arrange(*this);
    showPanel();
    press(QStringLiteral("mcp-setup-connect-") + setup.agent);

    EXPECT_EQ(statusOf(setup.agent), setup.status);
    auto *failure = child<QLabel>(QStringLiteral("mcp-setup-failure-") + setup.agent);
    EXPECT_EQ(failure->text(), setup.failure);
    EXPECT_TRUE(shown(failure->objectName()));
    // The message can be selected with the mouse, so a user can copy it.
    EXPECT_TRUE(failure->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(storedProfiles().size(), setup.profiles);
    if (setup.serverOn) {
        EXPECT_EQ(activeTokenClients().size(), setup.activeTokens);
    }
    // The other agents are untouched.
    for (const QString &raw : kAgents) {
        if (raw != setup.agent) {
            EXPECT_EQ(statusOf(raw), QStringLiteral("Not set up")) << raw.toStdString();
        }
    }
}

// Range leaves out its end, so a row added to the table becomes a test without a change here. The
// table is also built while the tests are being registered, before there is a fixture, so
// failedSetups() may only create values and functions and must leave fixture work to arrange.
INSTANTIATE_TEST_SUITE_P(Causes, MCPAgentSetupFailureTest, ::testing::Range(0, int(failedSetups().size())),
                         [](const ::testing::TestParamInfo<int> &info) {
                             QString name = QString::fromLatin1(failedSetups().at(info.param).name);
                             // gtest accepts only ASCII letters, digits and underscores in a
                             // parameter's name: "the switch is off" becomes the_switch_is_off.
                             name.replace(QLatin1Char(' '), QLatin1Char('_'));
                             return name.toStdString();
                         });

TEST_F(MCPAgentSetupViewTest, AnIncompleteSetupOffersOnlyDisconnectWhichCleansItUp)
{
    ASSERT_TRUE(server.startServer());
    writeFile(QStringLiteral("config/Claude/claude_desktop_config.json"), "{ not json");
    // Shared with the function below, so that the fault can be switched on and off while the
    // function stays installed.
    auto failing = std::make_shared<bool>(false);
    auto writes = std::make_shared<int>(0);
    // While the flag is false nothing is refused and nothing is counted. Once it is on, the
    // profile list is refused every time, and the token list passes once (1 > 1 is false) and is
    // refused from the second write on. That leaves an issued token with neither a profile nor a
    // saved revocation.
    keychain->failWrite = [writes, failing](const QString &key) {
        // The profile's list cannot be written (no profile) and, after the issue, neither can
        // the token list (no revocation).
        return *failing && (key == core::MCPManagedCredentialStore::profileListKey()
                            || (key == core::MCPTokenStore::defaultClientsKey() && ++*writes > 1));
    };
    *failing = true;
    showPanel();
    press(QStringLiteral("mcp-setup-connect-chatgpt"));
    // Kept so that the refused disconnect below can be shown to leave this very entry in place,
    // and not merely some entry.
    const auto pending = view->pendingCleanup(agent(QStringLiteral("chatgpt")));
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(statusOf(QStringLiteral("chatgpt")), QStringLiteral("Setup incomplete"));
    EXPECT_TRUE(storedProfiles().isEmpty());
    // The token is blocked for this run even though its revocation could not be saved.
    EXPECT_TRUE(activeTokenClients().isEmpty());
    // No profile but a pending clean-up: "Manage…", and expanded only Disconnect.
    EXPECT_TRUE(shown(QStringLiteral("mcp-setup-manage-chatgpt")));
    EXPECT_TRUE(shown(QStringLiteral("mcp-setup-controls-chatgpt")));
    EXPECT_FALSE(shown(QStringLiteral("mcp-setup-connect-chatgpt")));
    EXPECT_TRUE(shown(QStringLiteral("mcp-setup-disconnect-chatgpt")));

    // Disconnect while the keyring still refuses: the entry and the text stay.
    press(QStringLiteral("mcp-setup-disconnect-chatgpt"));
    EXPECT_EQ(view->pendingCleanup(agent(QStringLiteral("chatgpt"))), pending);
    EXPECT_EQ(view->failure(agent(QStringLiteral("chatgpt"))), QStringLiteral("Couldn’t disconnect. Try again before quitting Orvella."));

    *failing = false;
    // The same button with a keyring that accepts writes again. The pending entry is what lets the
    // panel finish the revocation, since no profile was stored to find the client by.
    press(QStringLiteral("mcp-setup-disconnect-chatgpt"));
    EXPECT_FALSE(view->pendingCleanup(agent(QStringLiteral("chatgpt"))).has_value());
    EXPECT_TRUE(activeTokenClients().isEmpty());
    EXPECT_TRUE(view->failure(agent(QStringLiteral("chatgpt"))).isEmpty());
    EXPECT_FALSE(view->isExpanded(agent(QStringLiteral("chatgpt"))));
    EXPECT_EQ(statusOf(QStringLiteral("chatgpt")), QStringLiteral("Not set up"));
    EXPECT_TRUE(shown(QStringLiteral("mcp-setup-connect-chatgpt")));
}

TEST_F(MCPAgentSetupViewTest, AProfileWhoseTokenWasRevokedElsewhereOffersOnlyDisconnect)
{
    ASSERT_TRUE(server.startServer());
    installDesktopEntry(QStringLiteral("claude"), QStringLiteral("claude-desktop"));
    showPanel();
    press(QStringLiteral("mcp-setup-connect-claude"));
    const auto profiles = storedProfiles();
    ASSERT_EQ(profiles.size(), 1);

    // Revoked through the service and not through the panel, so the stored profile stays behind
    // with a client ID that no longer has an active token. The panel learns of it from the reload
    // that follows.
    awaitTask(server.state->ensureMCPService()->revokeClientToken(profiles.first().clientID));
    awaitTask(view->reload());
    EXPECT_EQ(statusOf(QStringLiteral("claude")), QStringLiteral("Access has been removed."));
    EXPECT_TRUE(view->needsRemoval(agent(QStringLiteral("claude"))));
    EXPECT_TRUE(shown(QStringLiteral("mcp-setup-disconnect-claude")));
    EXPECT_FALSE(shown(QStringLiteral("mcp-setup-connect-claude")));
    EXPECT_FALSE(shown(QStringLiteral("mcp-setup-skill-claude")));
}

TEST_F(MCPAgentSetupViewTest, AFailedReloadOffersTryAgainWhichClearsIt)
{
    // Has to be set before the panel is shown, because the first reload reads the keyring.
    keychain->failReads = true;
    showPanel();
    // Checked without a further wait: showPanel() returns once the first reload has ended, also
    // when it ended in a failure.
    ASSERT_TRUE(view->hasLoadFailed());
    for (const QString &raw : kAgents) {
        EXPECT_EQ(statusOf(raw), QStringLiteral("Connection unavailable"));
        EXPECT_FALSE(child<QPushButton>(QStringLiteral("mcp-setup-connect-") + raw)->isEnabled());
    }
    EXPECT_TRUE(shown(QStringLiteral("mcp-setup-load-failure")));
    EXPECT_EQ(child<QLabel>(QStringLiteral("mcp-setup-load-failure"))->text(), QStringLiteral("Couldn’t load your connections. Try again."));
    ASSERT_TRUE(shown(QStringLiteral("mcp-setup-try-again")));

    keychain->failReads = false;
    // The click only starts the reload, so its end has to be awaited separately.
    child<QPushButton>(QStringLiteral("mcp-setup-try-again"))->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->isLoaded(); }, 20000));
    EXPECT_FALSE(shown(QStringLiteral("mcp-setup-load-failure")));
    EXPECT_FALSE(shown(QStringLiteral("mcp-setup-try-again")));
    EXPECT_EQ(statusOf(QStringLiteral("claude")), QStringLiteral("Not set up"));
}

TEST_F(MCPAgentSetupViewTest, WhileAnActionRunsTheSectionIsDisabledAndASecondConnectDoesNothing)
{
    ASSERT_TRUE(server.startServer());
    // The argument in this entry has to survive into the start, in contrast to the %U of the
    // Claude entry, which is dropped.
    installDesktopEntry(QStringLiteral("cursor"), QStringLiteral("cursor --new-window"));
    showPanel();
    // The tab's reload of its list holds the action at its end.
    holdCredentialChanges = std::make_shared<QPromise<void>>();
    // A promise that is started but not finished keeps whoever awaits its future suspended. The
    // action therefore stays in its last step until finish() is called below.
    holdCredentialChanges->start();
    // Clicked without waiting for the action to end, since it cannot end while the promise is
    // held.
    child<QPushButton>(QStringLiteral("mcp-setup-connect-cursor"))->click();
    // The change notice tells that the action has reached the held step, so the busy state can be
    // examined without a race.
    ASSERT_TRUE(QTest::qWaitFor([&] { return credentialChanges > 0; }, 20000));
    EXPECT_TRUE(view->isBusy());
    EXPECT_FALSE(child(QStringLiteral("mcp-setup-content"))->isEnabled());
    EXPECT_TRUE(shown(QStringLiteral("mcp-setup-progress-cursor")));
    EXPECT_FALSE(shown(QStringLiteral("mcp-setup-progress-chatgpt")));
    // click() has no effect on a button that is disabled, whether by itself or through a parent.
    // That this one did nothing is seen at the end, where Cursor's profile must be the only one.
    child<QPushButton>(QStringLiteral("mcp-setup-connect-chatgpt"))->click();

    holdCredentialChanges->finish();
    // The busy flag and the setup task are asked for separately, so both have to be clear before
    // the stored result is read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isBusy() && !view->hasSetupTask(); }, 20000));
    EXPECT_TRUE(child(QStringLiteral("mcp-setup-content"))->isEnabled());
    EXPECT_FALSE(shown(QStringLiteral("mcp-setup-progress-cursor")));
    // Only Cursor was set up; its plug-in is in the home folder and its note is shown.
    const auto profiles = storedProfiles();
    ASSERT_EQ(profiles.size(), 1);
    EXPECT_EQ(profiles.first().client, QStringLiteral("cursor"));
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("home/.cursor/plugins/local"))).isDir());
    EXPECT_EQ(runner->detached.size(), 1);
    EXPECT_EQ(runner->detached.first().arguments, QStringList{QStringLiteral("--new-window")});
    EXPECT_TRUE(shown(QStringLiteral("mcp-setup-cursor-note")));
    EXPECT_EQ(statusOf(QStringLiteral("chatgpt")), QStringLiteral("Not set up"));
}

TEST_F(MCPAgentSetupViewTest, ARowTakesTheIconOfAnAppInstalledMeanwhileAndKeepsItsPictureOtherwise)
{
    showPanel();
    auto *icon = child<QLabel>(QStringLiteral("mcp-setup-icon-claude"));
    ASSERT_NE(icon, nullptr);
    // The cache key identifies a pixmap's content: copies share it, while a pixmap that is made
    // anew gets another one even if its pixels are equal. An equal key therefore proves that the
    // picture was left alone.
    const qint64 fallback = icon->pixmap().cacheKey();
    // A null pixmap has the key 0, so without this check the comparison after the reload would
    // also pass for a row that has no picture at all.
    ASSERT_FALSE(icon->pixmap().isNull());

    // Nothing changed: the same picture.
    awaitTask(view->reload());
    EXPECT_EQ(icon->pixmap().cacheKey(), fallback);

    // Claude installed since, with an icon file of its own: its picture.
    QImage red(32, 32, QImage::Format_ARGB32);
    // One solid colour, so that a single pixel is enough to recognize the picture in the row.
    red.fill(QColor(255, 0, 0));
    ASSERT_TRUE(red.save(path(QStringLiteral("claude.png"))));
    // Written by hand because the entry needs an Icon line. Its value is an absolute path, which
    // the desktop entry format allows, so no icon theme has to be searched.
    writeFile(QStringLiteral("applications/") + agent(QStringLiteral("claude")).bundleIdentifier + QStringLiteral(".desktop"),
              "[Desktop Entry]\nType=Application\nName=Claude\nExec=claude\nIcon=" + path(QStringLiteral("claude.png")).toUtf8()
                  + "\n");
    awaitTask(view->reload());
    EXPECT_NE(icon->pixmap().cacheKey(), fallback);
    EXPECT_EQ(icon->pixmap().toImage().pixelColor(16, 16), QColor(255, 0, 0));
    const qint64 installed = icon->pixmap().cacheKey();
    // The rule holds for an installed icon too: a reload that finds nothing new keeps the pixmap
    // it has.
    awaitTask(view->reload());
    EXPECT_EQ(icon->pixmap().cacheKey(), installed);
}

TEST_F(MCPAgentSetupViewTest, TheManageToggleOnlyFlipsTheRowsExpansion)
{
    ASSERT_TRUE(server.startServer());
    showPanel();
    press(QStringLiteral("mcp-setup-connect-chatgpt")); // not installed: profile kept, row expanded
    auto *manage = child<QPushButton>(QStringLiteral("mcp-setup-manage-chatgpt"));
    ASSERT_TRUE(shown(manage->objectName()));
    EXPECT_EQ(manage->accessibleDescription(), QStringLiteral("Expanded"));
    EXPECT_TRUE(shown(QStringLiteral("mcp-setup-controls-chatgpt")));
    const QString failureBefore = view->failure(agent(QStringLiteral("chatgpt")));
    // The failed start left the row expanded, so the first click collapses it. Each click has to
    // move four things together: the view's state, the button's check mark, its accessible
    // description and the visibility of the controls.
    for (const bool expanded : {false, true, false}) {
        manage->click();
        EXPECT_EQ(view->isExpanded(agent(QStringLiteral("chatgpt"))), expanded);
        EXPECT_EQ(manage->isChecked(), expanded);
        EXPECT_EQ(manage->accessibleDescription(), expanded ? QStringLiteral("Expanded") : QStringLiteral("Collapsed"));
        EXPECT_EQ(shown(QStringLiteral("mcp-setup-controls-chatgpt")), expanded);
    }
    EXPECT_EQ(view->failure(agent(QStringLiteral("chatgpt"))), failureBefore);
    EXPECT_EQ(storedProfiles().size(), 1);
}

// The rule is a static function of plain sets, so it needs no panel. An opened hand-off is kept
// unless its agent has a client ID and that ID is found among both the active and the reached
// ones.
TEST(MCPAgentSetupHandoffTest, AHandOffEndsOnlyWhenItsActiveTokenHasReachedTheServer)
{
    // ChatGPT has no client ID on purpose. Nothing can end its hand-off, so it stays in the kept
    // set of every case.
    const QHash<QString, QString> ids{{QStringLiteral("claude"), QStringLiteral("c-1")},
                                      {QStringLiteral("cursor"), QStringLiteral("c-2")}};
    const struct
    {
        const char *name;
        // This set and the next hold client IDs, while the opened and the kept sets hold agents.
        // The ids table above translates between the two.
        QSet<QString> active;
        QSet<QString> reached;
        QSet<QString> kept;
    } cases[] = {
        {"nothing seen", {}, {}, {QStringLiteral("chatgpt"), QStringLiteral("claude"), QStringLiteral("cursor")}},
        {"active, not reached", {QStringLiteral("c-1")}, {}, {QStringLiteral("chatgpt"), QStringLiteral("claude"), QStringLiteral("cursor")}},
        {"reached, not active", {}, {QStringLiteral("c-1")}, {QStringLiteral("chatgpt"), QStringLiteral("claude"), QStringLiteral("cursor")}},
        {"Claude active and reached", {QStringLiteral("c-1")}, {QStringLiteral("c-1")}, {QStringLiteral("chatgpt"), QStringLiteral("cursor")}},
        {"both", {QStringLiteral("c-1"), QStringLiteral("c-2")}, {QStringLiteral("c-1"), QStringLiteral("c-2")}, {QStringLiteral("chatgpt")}},
    };
    const QSet<QString> opened{QStringLiteral("chatgpt"), QStringLiteral("claude"), QStringLiteral("cursor")};
    // In the fourth case, for example, c-1 is in both sets and so Claude is dropped, while
    // Cursor's c-2 is in neither and Cursor stays.
    for (const auto &c : cases)
        EXPECT_EQ(MCPAgentSetupView::unfinishedHandoffs(opened, ids, c.active, c.reached), c.kept) << c.name;
}

} // namespace
