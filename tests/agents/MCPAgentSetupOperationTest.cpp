// The setup operation's order, clean-up and Disconnect, built by the panel over the real
// application state, credential store and installer; each failure comes from a seam around one
// real member.
#include "AgentSetupFixture.h"

#include "platform/OrvellaError.h"

using namespace orvella;
using orvella::test::agent;
using orvella::test::awaitTask;

namespace {

using Result = MCPAgentSetupOperation::Result;

// Runs the panel's setup operation with its steps wrapped, so that a test can count them, make one
// fail and then look at what is left in the keyring and among the active tokens. seamed() builds
// the wrapped operation; its wrappers write to calls, issued, openedURL and logged, which the
// tests read afterwards and partly reset between cases. One test drives create(), the next drives
// revoke() on a connection it makes itself, and the last checks the paths the panel derives.
// Outcome reduces the result variant to a value that a case table can hold.
enum class Outcome { opened, openFailed, failed, cleanupRequired };

Outcome outcomeOf(const Result &result)
{
    if (std::holds_alternative<MCPAgentSetupOperation::Opened>(result))
        return Outcome::opened;
    if (std::holds_alternative<MCPAgentSetupOperation::OpenFailed>(result))
        return Outcome::openFailed;
    if (std::holds_alternative<MCPAgentSetupOperation::Failed>(result))
        return Outcome::failed;
    // Reached by elimination, without a check of its own: a further alternative in Result would
    // also be reported as cleanupRequired until it gets a branch above.
    return Outcome::cleanupRequired;
}

// What a step does under a case: run as the panel made it, or fail.
struct Seams
{
    bool issueFails = false;
    bool prepareFails = false;
    bool revokeFails = false;
    bool deleteFails = false;
    // Counted from one: 3 lets the first two checks through to the real member and throws
    // CancellationError from the third on.
    int eligibilityFailsFromCall = 0; // 0: never
    std::optional<bool> openAnswers;  // none: the panel's own hand-off
};

class MCPAgentSetupOperationTest : public test::AgentSetupFixture
{
protected:
    // The base builds the state and opens the server's library first, then the server starts, and
    // only then is the panel shown, so its first reload meets a running server.
    void SetUp() override
    {
        test::AgentSetupFixture::SetUp();
        ASSERT_TRUE(server.startServer());
        showPanel();
    }

    // The panel's operation for `client`, with every member counted and the seams put in.
    MCPAgentSetupOperation seamed(const core::MCPSetupClient &client, const Seams &seams)
    {
        // Two copies: the wrappers capture the untouched one by value and forward to it, while the
        // other has its members replaced. Forwarding to the replaced copy would make a wrapper
        // call itself. The coroutine wrappers read their captures from the closure, so the
        // operation has to outlive its task; the tests await it in the same expression that
        // creates it.
        MCPAgentSetupOperation real = view->operation(client, CancellationToken());
        MCPAgentSetupOperation op = real;
        auto failure = [] { return OrvellaError(QStringLiteral("seam")); };
        op.validateEligibility = [this, real, seams] {
            ++calls["validateEligibility"];
            if (seams.eligibilityFailsFromCall && calls["validateEligibility"] >= seams.eligibilityFailsFromCall)
                throw CancellationError();
            real.validateEligibility();
        };
        op.issue = [this, real, seams, failure]() -> QCoro::Task<core::MCPIssuedClientToken> {
            ++calls["issue"];
            if (seams.issueFails)
                throw failure();
            auto issuing = real.issue();
            const core::MCPIssuedClientToken token = co_await std::move(issuing);
            // Kept so that the test can compare the client named in a CleanupRequired result with
            // the one really issued.
            issued = token;
            co_return token;
        };
        op.saveProfile = [this, real](core::MCPIssuedClientToken token) -> QCoro::Task<QUuid> {
            ++calls["saveProfile"];
            auto saving = real.saveProfile(token);
            co_return co_await std::move(saving);
        };
        op.prepare = [this, real, seams, failure](QUuid profileID) -> QCoro::Task<QUrl> {
            ++calls["prepare"];
            // Fails before the real step writes anything, but after the token was issued and the
            // profile saved, so the clean-up has both to undo.
            if (seams.prepareFails)
                throw failure();
            auto preparing = real.prepare(profileID);
            co_return co_await std::move(preparing);
        };
        op.revokeToken = [this, real, seams, failure](QString clientID) -> QCoro::Task<> {
            ++calls["revokeToken"];
            if (seams.revokeFails)
                throw failure();
            auto revoking = real.revokeToken(clientID);
            co_await std::move(revoking);
        };
        op.deleteProfile = [this, real, seams](QUuid profileID) -> QCoro::Task<> {
            ++calls["deleteProfile"];
            // Throws the credential store's own error type, because the Disconnect test expects
            // this message at the end of the logged line.
            if (seams.deleteFails)
                throw core::MCPManagedCredentialError(QStringLiteral("The keyring refused."));
            auto deleting = real.deleteProfile(profileID);
            co_await std::move(deleting);
        };
        op.open = [this, real, seams](QUrl url) {
            ++calls["open"];
            openedURL = url;
            // Tests whether an answer is set, not its value: false is returned as a failed
            // hand-off, and only an unset answer reaches the panel's own open.
            return seams.openAnswers ? *seams.openAnswers : real.open(url);
        };
        op.refresh = [this, real]() -> QCoro::Task<> {
            ++calls["refresh"];
            auto refreshing = real.refresh();
            co_await std::move(refreshing);
        };
        op.logger = [this](const QString &line) { logged.append(line); };
        return op;
    }

    QHash<QString, int> calls;
    std::optional<core::MCPIssuedClientToken> issued;
    QUrl openedURL;
    QStringList logged;
};

struct SetupCase
{
    const char *name;
    Seams seams;
    Outcome outcome;
    QStringList notCalled;
    int profilesLeft;
    bool tokenActive;
};

TEST_F(MCPAgentSetupOperationTest, ASetupEndsInTheResultItsFailuresLeaveBehind)
{
    installDesktopEntry(QStringLiteral("claude"), QStringLiteral("claude"));
    // Clean-up revokes the token before it deletes the profile. When revocation fails,
    // deleteProfile is not called, so one profile and an active token stay; when only the deletion
    // fails, the token is gone and one profile stays. Both end as cleanupRequired. A failed
    // hand-off is no reason to clean up: token and profile stay, as after a success.
    const QList<SetupCase> cases{
        {"issue fails", {.issueFails = true}, Outcome::failed, {"saveProfile", "prepare", "open", "revokeToken"}, 0, false},
        {"prepare fails, clean-up works", {.prepareFails = true}, Outcome::failed, {"open"}, 0, false},
        {"prepare and revocation fail", {.prepareFails = true, .revokeFails = true}, Outcome::cleanupRequired,
         {"open", "deleteProfile"}, 1, true},
        {"prepare fails, the profile cannot be deleted", {.prepareFails = true, .deleteFails = true},
         Outcome::cleanupRequired, {"open"}, 1, false},
        {"not eligible after the artefact was written", {.eligibilityFailsFromCall = 3}, Outcome::failed, {"open"}, 0, false},
        {"the hand-off fails", {.openAnswers = false}, Outcome::openFailed, {"revokeToken", "deleteProfile"}, 1, true},
        {"the hand-off works", {}, Outcome::opened, {"revokeToken", "deleteProfile"}, 1, true},
    };
    for (const SetupCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case from an empty keyring of profiles and no active token.
        for (const auto &profile : storedProfiles())
            awaitTask(core::MCPManagedCredentialStore(std::shared_ptr<KeychainStoring>(keychain)).deleteProfile(profile.id));
        for (const QString &id : activeTokenClients())
            awaitTask(server.state->ensureMCPService()->revokeClientToken(id));
        // Also restarts the count behind eligibilityFailsFromCall; with counts left from earlier
        // cases the check would throw too early.
        calls.clear();
        issued.reset();
        // This counter runs for the whole life of the fixture, so a case compares the difference.
        const int changesBefore = credentialChanges;

        const Result result = awaitTask(seamed(agent(QStringLiteral("claude")), c.seams).create());
        EXPECT_EQ(outcomeOf(result), c.outcome);
        for (const QString &member : c.notCalled)
            EXPECT_EQ(calls.value(member), 0) << member.toStdString();
        // Every path refreshes once, and the tab hears of it.
        EXPECT_EQ(calls.value("refresh"), 1);
        EXPECT_EQ(credentialChanges, changesBefore + 1);
        EXPECT_EQ(storedProfiles().size(), c.profilesLeft);
        EXPECT_EQ(!activeTokenClients().isEmpty(), c.tokenActive);
        if (const auto *cleanup = std::get_if<MCPAgentSetupOperation::CleanupRequired>(&result)) {
            ASSERT_TRUE(issued.has_value());
            EXPECT_EQ(cleanup->clientID, issued->clientID);
        }
        if (c.outcome == Outcome::opened || c.outcome == Outcome::openFailed) {
            // The artefact stays for the agent: its entry file is in the setup folder.
            EXPECT_TRUE(openedURL.isLocalFile());
            EXPECT_TRUE(QFileInfo::exists(openedURL.toLocalFile())) << openedURL.toString().toStdString();
        }
    }
}

struct DisconnectCase
{
    const char *name;
    Seams seams;
    bool gone;
    int profilesLeft;
    bool logs;
};

TEST_F(MCPAgentSetupOperationTest, ADisconnectIsDoneOnlyWhenTokenAndProfileAreGone)
{
    // A revocation that fails stops the disconnect with the profile untouched and nothing logged.
    // A deletion that fails comes after the token is gone, so revoke() still answers false and
    // leaves one log line.
    const QList<DisconnectCase> cases{
        {"the token cannot be revoked", {.revokeFails = true}, false, 1, false},
        {"the profile cannot be deleted", {.deleteFails = true}, false, 1, true},
        {"both go", {}, true, 0, false},
    };
    for (const DisconnectCase &c : cases) {
        SCOPED_TRACE(c.name);
        const core::MCPIssuedClientToken token = awaitTask(server.state->ensureMCPService()->issueClientToken(QStringLiteral("ChatGPT")));
        const QUuid profileID = awaitTask(core::MCPManagedCredentialStore(std::shared_ptr<KeychainStoring>(keychain))
                                              .save(token.token, token.clientID, QStringLiteral("chatgpt")));
        calls.clear();
        logged.clear();

        EXPECT_EQ(awaitTask(seamed(agent(QStringLiteral("chatgpt")), c.seams).revoke(token.clientID, profileID)), c.gone);
        EXPECT_EQ(calls.value("refresh"), 1);
        EXPECT_EQ(calls.value("deleteProfile"), c.seams.revokeFails ? 0 : 1);
        EXPECT_EQ(storedProfiles().size(), c.profilesLeft);
        if (c.logs) {
            ASSERT_EQ(logged.size(), 1);
            EXPECT_EQ(logged.first(),
                      QStringLiteral("Disconnect revoked the token but could not delete its keychain profile: The keyring refused."));
        } else {
            EXPECT_TRUE(logged.isEmpty());
        }
        // The first two cases each leave a profile behind; without this the second would count two
        // instead of one.
        for (const auto &profile : storedProfiles())
            awaitTask(core::MCPManagedCredentialStore(std::shared_ptr<KeychainStoring>(keychain)).deleteProfile(profile.id));
    }
}

TEST_F(MCPAgentSetupOperationTest, TheSetupFolderOfAProfileIsItsLowerCaseIdentifierUnderAgentSetup)
{
    const QUuid id = QUuid::createUuid();
    // This local name hides the fixture's temporary folder, but path() still resolves against that
    // one.
    const QString folder = view->directory(id);
    EXPECT_EQ(folder, environment.runtimeIdentity.applicationSupportURL(path(QStringLiteral("share"))) + QStringLiteral("/AgentSetup/")
                          + id.toString(QUuid::WithoutBraces).toLower());
    // 32 hexadecimal digits and four hyphens; with its braces the identifier would have 38
    // characters.
    EXPECT_EQ(QFileInfo(folder).fileName().size(), 36);
    // Only the data folder itself is made.
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("share"))).isDir());
    // The parent checked here is AgentSetup: asking for the directory only computes the path below
    // the data folder.
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(folder).absolutePath()));
    EXPECT_EQ(view->shimURL(), environment.shimPath);
}

} // namespace
