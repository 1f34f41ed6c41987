// The AI Apps client list: its naming rules and sort, the parse of row identifiers, and the
// rows over the real permission records and token store: levels, the Trusted confirmation,
// revoking (also when the keyring refuses), forgetting, rows that vanish, records whose key
// does not parse and reloads that overlap.
#include "support/TestSession.h"
#include "PrivacyTabFixture.h"

#include "core/mcp/MCPTokenStore.h"

#include <QPointer>
#include <QPushButton>
#include <QToolButton>

using namespace orvella;
using orvella::test::awaitTask;

namespace {

using Level = core::MCPClientAccessLevel;

// Parses the identity from the key, so a key that does not parse gives a row with an empty
// identity, which is how an unreadable record is represented. The permissions keep their defaults
// apart from the stored name.
PrivacyTab::ClientPermissionRow clientRowFor(const QString &key, const QString &storedName = {})
{
    core::MCPClientPermissions permissions;
    permissions.storedName = storedName;
    return PrivacyTab::ClientPermissionRow{PrivacyTab::identity(key), key, permissions};
}

// The result of token() is dereferenced without a check, so the client ID has to be one that makes
// a valid identity.
QString tokenRowKey(const QString &clientID)
{
    return core::MCPClientIdentity::token(clientID, QString())->rowIdentifier();
}

TEST(PrivacyTabRules, RowIdentifiersParseOnlyAsThreeNonEmptyPiecesTheCoreKnows)
{
    struct Case
    {
        QString text;
        bool parses;
    };
    // The rejected texts leave the middle, the first and the last piece empty in turn, then give
    // two pieces, four pieces and one, and finally no text at all.
    const Case cases[] = {
        {QStringLiteral("com.example.app|TEAM1|signing-identity"), true},
        {tokenRowKey(QStringLiteral("4f1c")), true},
        {QStringLiteral("com.example.app||signing-identity"), false},
        {QStringLiteral("|TEAM1|signing-identity"), false},
        {QStringLiteral("com.example.app|TEAM1|"), false},
        {QStringLiteral("com.example.app|signing-identity"), false},
        {QStringLiteral("com.example.app|TEAM1|signing-identity|extra"), false},
        {QStringLiteral("no separators"), false},
        {QString(), false},
    };
    for (const Case &c : cases) {
        const std::optional<core::MCPClientIdentity> identity = PrivacyTab::identity(c.text);
        EXPECT_EQ(identity.has_value(), c.parses) << qPrintable(c.text);
        if (identity) {
            // A parsed identity has to write out the same text again. Rows are looked up by this
            // identifier, so a changed spelling would lose the row that belongs to a record.
            EXPECT_EQ(identity->rowIdentifier(), c.text);
        }
    }
}

TEST(PrivacyTabRules, DisplayNamesAndSubtitlesFollowTheirRulesInOrder)
{
    const QString token = tokenRowKey(QStringLiteral("c1"));
    // A summary can fail to name a client in two ways: c2 is listed with an empty name, and c3,
    // used below, is not listed at all.
    const QHash<QString, QString> names{{QStringLiteral("c1"), QStringLiteral("Claude")}, {QStringLiteral("c2"), QString()}};
    struct Case
    {
        const char *name;
        PrivacyTab::ClientPermissionRow row;
        QString displayName;
        // An empty optional means that the row has no subtitle, which differs from a subtitle that
        // is an empty text.
        std::optional<QString> subtitle;
    };
    // For a token the summary's name wins, then the stored name, then nothing. For an application
    // the stored name wins, then the special names for a.out and org.python.python, then the
    // identifier itself; the subtitle does not depend on the stored name. A key that does not
    // parse is shown as it stands and its stored name is ignored.
    const Case cases[] = {
        {"token named by its summary", clientRowFor(token, QStringLiteral("stored")), QStringLiteral("Claude"), std::nullopt},
        {"token with an empty summary name", clientRowFor(tokenRowKey(QStringLiteral("c2")), QStringLiteral("stored")),
         QStringLiteral("stored"), std::nullopt},
        {"token with no names at all", clientRowFor(tokenRowKey(QStringLiteral("c3"))), QString(), std::nullopt},
        {"wrapper", clientRowFor(QStringLiteral("a.out|T|signing-identity")), QStringLiteral("OpenCode (CLI)"), QStringLiteral("CLI wrapper (a.out)")},
        {"named wrapper", clientRowFor(QStringLiteral("a.out|T|signing-identity"), QStringLiteral("My tool")), QStringLiteral("My tool"),
         QStringLiteral("CLI wrapper (a.out)")},
        {"python", clientRowFor(QStringLiteral("org.python.python|T|signing-identity")), QStringLiteral("Python Script"),
         QStringLiteral("Local script client (org.python.python)")},
        {"case matters", clientRowFor(QStringLiteral("A.OUT|T|signing-identity")), QStringLiteral("A.OUT"), QStringLiteral("A.OUT")},
        {"other application", clientRowFor(QStringLiteral("com.example.app|T|signing-identity")), QStringLiteral("com.example.app"),
         QStringLiteral("com.example.app")},
        {"unreadable record", clientRowFor(QStringLiteral("a||b"), QStringLiteral("ignored")), QStringLiteral("a||b"), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PrivacyTab::displayName(c.row, names), c.displayName);
        EXPECT_EQ(PrivacyTab::subtitle(c.row), c.subtitle);
    }
}

TEST(PrivacyTabRules, TheLaterSummaryNamesAClientAndTheSortIgnoresCase)
{
    // The ID c1 occurs twice, and the later entry must win: its name is Alpha and not old.
    const QHash<QString, QString> names = PrivacyTab::namesByID(
        {{QStringLiteral("c1"), QStringLiteral("old")}, {QStringLiteral("c2"), QStringLiteral("beta")}, {QStringLiteral("c1"), QStringLiteral("Alpha")}});
    EXPECT_EQ(names.value(QStringLiteral("c1")), QStringLiteral("Alpha"));
    // A QMap hands out its records in the order of their keys, not of their names, so the expected
    // list can only come from the sort.
    QMap<QString, core::MCPClientPermissions> records;
    records.insert(tokenRowKey(QStringLiteral("c1")), {});
    records.insert(tokenRowKey(QStringLiteral("c2")), {});
    records.insert(QStringLiteral("com.Zeta|T|signing-identity"), {});
    records.insert(QStringLiteral("a.out|T|signing-identity"), {});
    // Has no identity to take a name from, so it is sorted by the text of its key.
    records.insert(QStringLiteral("broken"), {});
    QStringList sorted;
    for (const PrivacyTab::ClientPermissionRow &row : PrivacyTab::sortedRows(records, names))
        sorted.append(PrivacyTab::displayName(row, names));
    // Compared with regard to case, the capital O would put OpenCode (CLI) straight after Alpha
    // and ahead of beta. Without regard to case it comes last.
    EXPECT_EQ(sorted, (QStringList{QStringLiteral("Alpha"), QStringLiteral("beta"), QStringLiteral("broken"), QStringLiteral("com.Zeta"),
                                   QStringLiteral("OpenCode (CLI)")}));
}

// Adds the steps that the client list tests share. A test seeds records by opening the tab, adds
// token clients with issue(), and then finds rows by their identifiers. Reloads can replace a
// row's widget, so a pointer from row() should not be kept across one unless a QPointer holds it.
class PrivacyTabClientsTest : public test::PrivacyTabFixture
{
protected:
    // Returns nothing because gtest's fatal assertions can only be used in functions that return
    // void.
    void openWithClients(const QJsonObject &records)
    {
        open(records);
        // A fatal failure in open() leaves only open() itself. Without this check the clicks would
        // go on against a tab that was not set up.
        if (HasFatalFailure())
            return;
        click(QStringLiteral("mcpEnabledSwitch"));
        // The clients are in the advanced part, so both the switch and this toggle are operated
        // before the section is expected to be visible.
        click(QStringLiteral("mcpAdvancedToggle"));
        ASSERT_TRUE(shown(QStringLiteral("mcpClientsSection")));
    }
    // Returns the client ID and not the row's identifier; tests turn it into one with tokenKey().
    // The tab has settled by the time this returns, so the new row can be looked up at once.
    QString issue(const QString &name)
    {
        const core::MCPIssuedClientToken issued = awaitTask(state->ensureMCPService()->issueClientToken(name));
        // An expectation, because a fatal assertion cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(settled());
        return issued.clientID;
    }
    // The level the row's segments show.
    std::optional<Level> shownLevel(const QString &id) const
    {
        // A missing row and a row without a checked segment both give an empty result. For a row
        // that has no level picker at all, such as that of an unreadable record, this must not be
        // called, since the buttons found below are used without a check.
        QFrame *frame = row(id);
        if (!frame)
            return std::nullopt;
        for (Level level : {Level::disabled, Level::enabled, Level::trusted})
            if (frame->findChild<QToolButton *>(QStringLiteral("mcpAccessLevel-") + core::mcpClientAccessLevelRawValue(level))->isChecked())
                return level;
        return std::nullopt;
    }
    // A fatal failure here ends this helper but not the test that called it.
    void chooseLevel(const QString &id, Level level)
    {
        QFrame *frame = row(id);
        ASSERT_NE(frame, nullptr);
        // The search is limited to the row's frame, because the level buttons have the same object
        // names in every row that has a picker.
        click(QStringLiteral("mcpAccessLevel-") + core::mcpClientAccessLevelRawValue(level), frame);
    }
};

TEST_F(PrivacyTabClientsTest, RowsAreNamedDescribedAndSortedWithoutRegardToCase)
{
    const QString wrapper = signingKey(QStringLiteral("a.out"));
    const QString python = signingKey(QStringLiteral("org.python.python"));
    const QString zed = signingKey(QStringLiteral("com.example.Zed"));
    // Only the wrapper's record is given a creation date, and only zed's a stored name, so the
    // other texts have to come from the naming rules.
    openWithClients({{wrapper, test::permissionRecord(QStringLiteral("disabled"), QString(), QStringLiteral("2026-03-05T09:30:00.000Z"))},
                     {python, test::permissionRecord(QStringLiteral("enabled"))},
                     {zed, test::permissionRecord(QStringLiteral("trusted"), QStringLiteral("zed editor"))}});
    // Issued last and still expected first: a client's place in the list follows from its name and
    // not from when it was added.
    const QString alpha = issue(QStringLiteral("alpha agent"));

    EXPECT_EQ(rowNames(), (QStringList{QStringLiteral("alpha agent"), QStringLiteral("OpenCode (CLI)"), QStringLiteral("Python Script"),
                                       QStringLiteral("zed editor")}));
    struct Case
    {
        QString id;
        QString subtitle;
        // The object name of the row's removal button. A token is revoked, while an application's
        // record can only be forgotten.
        QString action;
        // Whether the row shows a creation date. The token got one when it was issued, whereas the
        // python and zed records were seeded without one.
        bool created;
        Level level;
    };
    const Case cases[] = {
        {tokenKey(alpha), QString(), QStringLiteral("mcpRevokeToken"), true, Level::enabled},
        {wrapper, QStringLiteral("CLI wrapper (a.out)"), QStringLiteral("mcpForgetClient"), true, Level::disabled},
        {python, QStringLiteral("Local script client (org.python.python)"), QStringLiteral("mcpForgetClient"), false, Level::enabled},
        {zed, QStringLiteral("com.example.Zed"), QStringLiteral("mcpForgetClient"), false, Level::trusted},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(qPrintable(c.id));
        ASSERT_NE(row(c.id), nullptr);
        EXPECT_EQ(rowText(c.id, QStringLiteral("mcpClientSubtitle")), c.subtitle);
        EXPECT_NE(row(c.id)->findChild<QPushButton *>(c.action), nullptr);
        EXPECT_EQ(rowText(c.id, QStringLiteral("mcpClientCreated")).startsWith(QStringLiteral("Created ")), c.created);
        // For the token client this also fixes the starting level: it reads as enabled although
        // the test chose none.
        EXPECT_EQ(shownLevel(c.id), c.level);
        // Every control of the row can be reached by name.
        for (QWidget *control : row(c.id)->findChildren<QAbstractButton *>())
            EXPECT_FALSE(control->accessibleName().isEmpty()) << qPrintable(control->objectName());
    }
    EXPECT_FALSE(shown(QStringLiteral("mcpNoClients")));
    // The button is the default one only while the list is empty; the test of the empty list
    // checks the other half.
    EXPECT_FALSE(tab->findChild<QPushButton *>(QStringLiteral("mcpAddClient"))->isDefault());
}

TEST_F(PrivacyTabClientsTest, AReloadKeepsTheRowsThatShowTheSameAndRemakesTheOthersInTheListsOrder)
{
    const QString beta = signingKey(QStringLiteral("com.example.Beta"));
    const QString gamma = signingKey(QStringLiteral("com.example.Gamma"));
    const QString delta = signingKey(QStringLiteral("com.example.Delta"));
    openWithClients({{beta, test::permissionRecord(QStringLiteral("enabled"), QStringLiteral("Beta"))},
                     {gamma, test::permissionRecord(QStringLiteral("enabled"), QStringLiteral("Gamma"))},
                     {delta, test::permissionRecord(QStringLiteral("disabled"), QStringLiteral("Delta"))}});
    ASSERT_EQ(rowNames(), (QStringList{QStringLiteral("Beta"), QStringLiteral("Delta"), QStringLiteral("Gamma")}));
    // A QPointer turns null when its widget is deleted, so a row that has been removed can still
    // be compared later without a dangling pointer.
    const QPointer<QFrame> betaRow = row(beta);
    const QPointer<QFrame> gammaRow = row(gamma);
    const QPointer<QFrame> deltaRow = row(delta);

    struct Step
    {
        const char *name;
        std::function<void()> change;
        QStringList names;
        QList<QString> keptIds; // rows that must be the same widgets as before
        // An identifier that is in neither list, such as gamma in the two later steps, is not
        // compared in that step.
        QList<QString> remadeIds;
    };
    // Filled by the third step, whose function captures it by reference, and read again after the
    // loop.
    QString alpha;
    // The steps build on one another, so the names of a step include the effects of those before
    // it: alpha, added in the third, is still listed in the fourth.
    const Step steps[] = {
        {"nothing changed", [] {}, {QStringLiteral("Beta"), QStringLiteral("Delta"), QStringLiteral("Gamma")}, {beta, gamma, delta}, {}},
        {"a level changed",
         [&] { state->mcpPermissionManager()->setAccessLevel(Level::trusted, *PrivacyTab::identity(gamma)); },
         {QStringLiteral("Beta"), QStringLiteral("Delta"), QStringLiteral("Gamma")}, {beta, delta}, {gamma}},
        {"a client added first",
         [&] { alpha = awaitTask(state->ensureMCPService()->issueClientToken(QStringLiteral("alpha"))).clientID; },
         {QStringLiteral("alpha"), QStringLiteral("Beta"), QStringLiteral("Delta"), QStringLiteral("Gamma")}, {beta, delta}, {}},
        {"a client forgotten",
         [&] { state->mcpPermissionManager()->forgetRecord(delta); },
         {QStringLiteral("alpha"), QStringLiteral("Beta"), QStringLiteral("Gamma")}, {beta}, {}},
    };
    // The widgets as they were before the step. A row that survives a reload must be the same
    // object, because a new one would lose such things as the keyboard focus.
    QHash<QString, QPointer<QFrame>> before{{beta, betaRow}, {gamma, gammaRow}, {delta, deltaRow}};
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        ASSERT_TRUE(settled());
        EXPECT_EQ(rowNames(), step.names);
        for (const QString &id : step.keptIds)
            EXPECT_EQ(row(id), before.value(id).data()) << qPrintable(id);
        for (const QString &id : step.remadeIds) {
            // Without this check a row that is missing would pass the comparison below, since null
            // differs from the old widget as well.
            EXPECT_NE(row(id), nullptr);
            EXPECT_NE(row(id), before.value(id).data()) << qPrintable(id);
        }
        // Taken again after each step, so that the next one is compared with the state just before
        // it and not with the start.
        before = {{beta, row(beta)}, {gamma, row(gamma)}, {delta, row(delta)}};
    }
    EXPECT_EQ(shownLevel(gamma), Level::trusted);
    EXPECT_EQ(row(delta), nullptr);
    EXPECT_NE(row(tokenRowKey(alpha)), nullptr);
    // The rows that went are gone from the window, not only from the list.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Widgets released with deleteLater() stay children of the tab until their deletion event is
    // delivered, which the call above forces. What remains is alpha, Beta and Gamma.
    EXPECT_EQ(tab->findChildren<QFrame *>(QStringLiteral("mcpClientRow")).size(), 3);
}

TEST_F(PrivacyTabClientsTest, AnEmptyListSaysSoAndOffersAddClientProminently)
{
    openWithClients({});
    EXPECT_TRUE(rows().isEmpty());
    EXPECT_TRUE(shown(QStringLiteral("mcpNoClients")));
    EXPECT_EQ(tab->findChild<QLabel *>(QStringLiteral("mcpNoClients"))->text(), QStringLiteral("No clients registered yet."));
    // With no clients to manage, adding one is the obvious next step, so the button is the default
    // one here.
    EXPECT_TRUE(tab->findChild<QPushButton *>(QStringLiteral("mcpAddClient"))->isDefault());
}

TEST_F(PrivacyTabClientsTest, RaisingToTrustedIsConfirmedFirstAndOtherLevelsAreStoredAtOnce)
{
    const QString client = signingKey(QStringLiteral("com.example.Agent"));
    openWithClients({{client, test::permissionRecord(QStringLiteral("enabled"), QStringLiteral("Agent"))}});

    struct Step
    {
        const char *name;
        Level from;
        Level chosen;
        const char *answer; // the dialog's button; none: no dialog expected
        Level stored;
    };
    // Each step begins at the level that the previous one stored, so their order matters. Only a
    // change up to trusted asks first, from enabled or from disabled; choosing trusted again, or
    // going down, opens no dialog.
    const Step steps[] = {
        {"cancelled", Level::enabled, Level::trusted, "mcpConfirmationCancel", Level::enabled},
        {"granted", Level::enabled, Level::trusted, "mcpConfirmationConfirm", Level::trusted},
        {"trusted again", Level::trusted, Level::trusted, nullptr, Level::trusted},
        {"lowered from trusted", Level::trusted, Level::disabled, nullptr, Level::disabled},
        {"from disabled", Level::disabled, Level::trusted, "mcpConfirmationConfirm", Level::trusted},
        {"to enabled", Level::trusted, Level::enabled, nullptr, Level::enabled},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_EQ(shownLevel(client), step.from);
        chooseLevel(client, step.chosen);
        if (step.answer) {
            // The dialog has to be up before anything is stored, so it is looked up first and the
            // stored level is compared while it is still open.
            QMessageBox *dialog = confirmation(QStringLiteral("mcpTrustedConfirmation"));
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(dialog->text(), QStringLiteral("Grant Trusted access to Agent?"));
            EXPECT_EQ(dialog->informativeText(), QStringLiteral("Trusted clients can run destructive operations without prompts."));
            // Nothing is stored while the user decides, and the segments keep the stored level.
            EXPECT_EQ(storedLevel(client), step.from);
            EXPECT_EQ(shownLevel(client), step.from);
            click(QString::fromLatin1(step.answer), dialog);
        } else {
            EXPECT_EQ(find<QMessageBox>(QStringLiteral("mcpTrustedConfirmation")), nullptr);
        }
        EXPECT_EQ(storedLevel(client), step.stored);
        // The stored level is right at once, but the segments follow through a reload, so they are
        // polled.
        ASSERT_TRUE(eventually([&] { return shownLevel(client) == step.stored; }));
        // Delivers pending deletions, so that the next step's search by name cannot find the
        // dialog of this one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(PrivacyTabClientsTest, AFailedRevocationIsReportedAndTheNextOneClearsIt)
{
    openWithClients({});
    // Both tokens are issued while the keyring still accepts writes; the fault is switched on only
    // inside the loop.
    const QString first = issue(QStringLiteral("First"));
    const QString second = issue(QStringLiteral("Second"));
    const QString failure = QStringLiteral("Unable to save revocation. Access is blocked for this run. Retry before quitting.");

    struct Step
    {
        QString clientID;
        bool keyringFails;
        QString error; // shown in the form afterwards
    };
    // The order matters: the first revocation fails and leaves an error, and the second succeeds
    // and has to clear it.
    for (const Step &step : {Step{first, true, failure}, Step{second, false, QString()}}) {
        SCOPED_TRACE(qPrintable(step.clientID));
        keychain->failWrites = step.keyringFails;
        ASSERT_NE(row(tokenKey(step.clientID)), nullptr);
        click(QStringLiteral("mcpRevokeToken"), row(tokenKey(step.clientID)));
        QMessageBox *dialog = confirmation(QStringLiteral("mcpRevokeConfirmation"));
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->text(), QStringLiteral("Revoke token for %1?").arg(step.clientID == first ? QStringLiteral("First") : QStringLiteral("Second")));
        click(QStringLiteral("mcpConfirmationConfirm"), dialog);
        // Either way the token is blocked and the list reloaded without the client.
        ASSERT_TRUE(eventually([&] { return !row(tokenKey(step.clientID)); }));
        // With the keyring refusing, the block exists only for this run, which is what the message
        // tells the user. The client is turned away all the same.
        EXPECT_TRUE(state->mcpService()->tokenStore()->isBlocked(step.clientID));
        EXPECT_EQ(tab->findChild<QLabel *>(QStringLiteral("mcpTokenManagementError"))->text(), step.error);
        // The section is visible exactly when there is an error to show, so after the second step
        // it must have gone again.
        EXPECT_EQ(shown(QStringLiteral("mcpTokenManagementErrorSection")), !step.error.isEmpty());
    }
}

TEST_F(PrivacyTabClientsTest, AConfirmationWhoseRowVanishedDoesNothing)
{
    const QString app = signingKey(QStringLiteral("com.example.Gone"));
    openWithClients({{app, test::permissionRecord(QStringLiteral("enabled"), QStringLiteral("Gone"))}});
    const QString clientID = issue(QStringLiteral("Token client"));

    struct Case
    {
        const char *name;
        QString id;
        QString button;
        QString dialog;
        QString before;
        // The question once the row is gone. It can no longer name the client, so the text falls
        // back to a form without a name.
        QString after;
    };
    // Both cases lose their row in the same way, through the removal of the permission record. For
    // the token client that leaves the token itself untouched, which the check at the end relies
    // on.
    const Case cases[] = {
        {"revoke", tokenKey(clientID), QStringLiteral("mcpRevokeToken"), QStringLiteral("mcpRevokeConfirmation"),
         QStringLiteral("Revoke token for Token client?"), QStringLiteral("Revoke token?")},
        {"forget", app, QStringLiteral("mcpForgetClient"), QStringLiteral("mcpForgetConfirmation"), QStringLiteral("Forget client Gone?"),
         QStringLiteral("Forget client?")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        click(c.button, row(c.id));
        QMessageBox *dialog = confirmation(c.dialog);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->text(), c.before);
        // The record goes elsewhere and a reload takes the row while the dialog is up.
        state->mcpPermissionManager()->forgetRecord(c.id);
        // Waits for the reload that takes the row away, since the dialog's text changes only with
        // it.
        ASSERT_TRUE(settled());
        EXPECT_EQ(dialog->text(), c.after);
        // Confirming is still possible, but there is no row left to act on, so neither a
        // revocation nor a removal may follow.
        click(QStringLiteral("mcpConfirmationConfirm"), dialog);
        ASSERT_TRUE(settled());
    }
    // The token was not revoked: the client still authenticates.
    const QList<core::MCPTokenClientSummary> active = awaitTask(state->mcpService()->activeClientTokenSummaries());
    // Exactly one token was issued in this test, so a single active summary shows that the
    // confirmed dialog did not revoke it.
    ASSERT_EQ(active.size(), 1);
    EXPECT_EQ(active.first().clientID, clientID);
}

// Return in a revoke or forget confirmation, where the keyboard is as it comes up, is its
// Cancel: the token still works and the client's record stays.
TEST_F(PrivacyTabClientsTest, ReturnInARevokeOrForgetConfirmationKeepsTheClient)
{
    const QString app = signingKey(QStringLiteral("com.example.Kept"));
    openWithClients({{app, test::permissionRecord(QStringLiteral("enabled"), QStringLiteral("Kept"))}});
    const QString clientID = issue(QStringLiteral("Token client"));
    struct Case
    {
        const char *name;
        QString id;
        QString button;
        QString dialog;
    };
    const Case cases[] = {
        {"revoke", tokenKey(clientID), QStringLiteral("mcpRevokeToken"), QStringLiteral("mcpRevokeConfirmation")},
        {"forget", app, QStringLiteral("mcpForgetClient"), QStringLiteral("mcpForgetConfirmation")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        click(c.button, row(c.id));
        // The dialog may be deleted once it closes, and the wait below goes on looking at it, so
        // it is held in a QPointer.
        QPointer<QMessageBox> dialog = confirmation(c.dialog);
        ASSERT_NE(dialog, nullptr);
        // The dialog's own focus widget does not depend on the window being active, unlike the
        // application's focus.
        QWidget *focus = dialog->focusWidget();
        ASSERT_NE(focus, nullptr);
        EXPECT_EQ(focus->objectName(), QStringLiteral("mcpConfirmationCancel"));
        // Sent to the widget that has the focus, as a real key press would be. Return reaches
        // Cancel only because the focus starts there.
        QTest::keyClick(focus, Qt::Key_Return);
        // Closed can mean hidden or already deleted, so either one ends the wait.
        ASSERT_TRUE(eventually([&] { return !dialog || !dialog->isVisible(); }));
        ASSERT_TRUE(settled());
        EXPECT_NE(row(c.id), nullptr);
    }
    // Read after both dialogs, so it covers the forgotten record, while the summaries below cover
    // the revoked token.
    EXPECT_EQ(storedLevel(app), Level::enabled);
    const QList<core::MCPTokenClientSummary> active = awaitTask(state->mcpService()->activeClientTokenSummaries());
    ASSERT_EQ(active.size(), 1);
    EXPECT_EQ(active.first().clientID, clientID);
}

TEST_F(PrivacyTabClientsTest, ForgettingRemovesSigningClientsAndRecordsWhoseKeyDoesNotParse)
{
    const QString app = signingKey(QStringLiteral("com.example.App"));
    // Has three pieces with an empty one in the middle, whereas the next key has only two. Both
    // ways of not parsing have to be listed and be removable.
    const QString emptyPiece = QStringLiteral("com.example.App||signing-identity");
    const QString twoPieces = QStringLiteral("com.example.App|TEAM1");
    openWithClients({{app, test::permissionRecord(QStringLiteral("enabled"))},
                     {emptyPiece, test::permissionRecord(QStringLiteral("trusted"))},
                     {twoPieces, test::permissionRecord(QStringLiteral("enabled"))}});
    // Unreadable records are listed by their key, with nothing but their removal.
    for (const QString &key : {emptyPiece, twoPieces}) {
        ASSERT_NE(row(key), nullptr) << qPrintable(key);
        EXPECT_EQ(rowText(key, QStringLiteral("mcpClientName")), key);
        EXPECT_EQ(row(key)->findChild<QWidget *>(QStringLiteral("mcpAccessLevelPicker")), nullptr);
        EXPECT_EQ(row(key)->findChild<QPushButton *>(QStringLiteral("mcpRevokeToken")), nullptr);
    }
    // The readable client is removed between the two unreadable ones, so removing a record of one
    // kind has to leave those of the other kind listed.
    for (const QString &key : {emptyPiece, app, twoPieces}) {
        SCOPED_TRACE(qPrintable(key));
        click(QStringLiteral("mcpForgetClient"), row(key));
        QMessageBox *dialog = confirmation(QStringLiteral("mcpForgetConfirmation"));
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->informativeText(),
                  QStringLiteral("This removes the saved client. If it is still installed, it can reappear after reconnecting."));
        click(QStringLiteral("mcpConfirmationConfirm"), dialog);
        ASSERT_TRUE(eventually([&] { return !row(key); }));
        // Looked up by the raw key, so this also works for a record whose key cannot be turned
        // into an identity.
        EXPECT_FALSE(storedLevel(key).has_value());
    }
    EXPECT_TRUE(state->mcpPermissionManager()->allClientPermissions().isEmpty());
}

TEST_F(PrivacyTabClientsTest, OneRowsAccessLevelHelpIsOpenAtATime)
{
    const QString first = signingKey(QStringLiteral("com.example.First"));
    const QString second = signingKey(QStringLiteral("com.example.Second"));
    openWithClients({{first, test::permissionRecord(QStringLiteral("enabled"))}, {second, test::permissionRecord(QStringLiteral("enabled"))}});
    // Lists the rows whose help is open, using the identifier that each popover carries as a
    // property. Hidden popovers are left out, because a closed one can still exist until its
    // deletion is delivered.
    auto openPopovers = [&] {
        QStringList rowsWithHelp;
        for (QWidget *popover : tab->findChildren<QWidget *>(QStringLiteral("mcpAccessLevelHelpPopover")))
            if (popover->isVisible())
                rowsWithHelp.append(popover->property("rowIdentifier").toString());
        return rowsWithHelp;
    };
    for (const QString &id : {first, second}) {
        SCOPED_TRACE(qPrintable(id));
        click(QStringLiteral("mcpAccessLevelHelp"), row(id));
        // Compared with a list of exactly one row: opening the second row's help must also have
        // closed the first one's.
        ASSERT_TRUE(eventually([&] { return openPopovers() == QStringList{id}; }));
        // Removes the popover that was closed, so that the search after the loop finds the one
        // that is still open.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    QWidget *popover = tab->findChild<QWidget *>(QStringLiteral("mcpAccessLevelHelpPopover"));
    ASSERT_NE(popover, nullptr);
    struct Entry
    {
        // The raw value of the level, which ends the object names of the labels; the name shown to
        // the user is the next field.
        const char *level;
        QString name;
        QString description;
    };
    for (const Entry &entry : {Entry{"disabled", QStringLiteral("Disabled"), QStringLiteral("Pauses this token without revoking it.")},
                               Entry{"enabled", QStringLiteral("Enabled"), QStringLiteral("Allows normal usage and prompts before destructive actions.")},
                               Entry{"trusted", QStringLiteral("Trusted"), QStringLiteral("Allows autopilot behavior with no destructive-action prompts.")}}) {
        EXPECT_EQ(popover->findChild<QLabel *>(QStringLiteral("mcpAccessLevelName-") + QLatin1String(entry.level))->text(), entry.name);
        EXPECT_EQ(popover->findChild<QLabel *>(QStringLiteral("mcpAccessLevelDescription-") + QLatin1String(entry.level))->text(),
                  entry.description);
    }
    popover->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(openPopovers().isEmpty());
}

TEST_F(PrivacyTabClientsTest, AnOlderReloadThatFinishesLastDoesNotReplaceTheNewerList)
{
    const QString first = signingKey(QStringLiteral("com.example.First"));
    const QString later = signingKey(QStringLiteral("com.example.Later"));
    // The keyring's first read (the tab's first reload) waits.
    auto gate = std::make_shared<test::TestGate>(false);
    // Has to be queued before open(), because the tab's first reload, which is to be held, starts
    // there.
    keychain->readGates.append(gate);
    open({{first, test::permissionRecord(QStringLiteral("enabled"))}});
    // open() waited for its own, newer reload; the first is still held.
    ASSERT_EQ(gate->arrivals, 1);
    // The list was filled by the newer reload alone, since the first one is still waiting at the
    // gate.
    ASSERT_EQ(rows().size(), 1);

    // Setting a level for an identity without a record creates one. The team has to be the one
    // that signingKey() uses, or the new row would not be found under the later key.
    state->mcpPermissionManager()->setAccessLevel(Level::enabled,
                                                  *core::MCPClientIdentity::signingIdentity(QStringLiteral("com.example.Later"),
                                                                                            QStringLiteral("TEAM1"), QString()));
    ASSERT_TRUE(settled());
    ASSERT_NE(row(later), nullptr);
    // The first reload read the records before the later one was added; it finishes now.
    gate->open();
    // Success means that nothing changes, so there is no condition to wait for. Settling several
    // times gives the released reload the chance to deliver its outdated list.
    for (int i = 0; i < 5; ++i)
        test::settle();
    EXPECT_NE(row(later), nullptr);
    // Had the older result been taken, the list would be back to the one row it held before the
    // second client was added.
    EXPECT_EQ(rows().size(), 2);
}

} // namespace
