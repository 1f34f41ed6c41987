// The AI Apps category's form over the application's real state and agent server: the switch
// against the socket, a failed start, the sections it shows, the command path and the JSON
// example, "Connection help", and the add-client sheet with its one-time token.
#include "support/TestSession.h"
#include "PrivacyTabFixture.h"

#include "support/MCPTestClient.h"

#include "core/mcp/MCPTokenStore.h"
#include "platform/AppRuntimeIdentity.h"

#include <QCheckBox>
#include <QClipboard>
#include <QMimeData>
#include <QGuiApplication>
#include <QLineEdit>
#include <QLocalServer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>

using namespace orvella;
using orvella::test::awaitTask;

namespace {

class PrivacyTabFormTest : public test::PrivacyTabFixture
{
protected:
    QStringList shownSections() const
    {
        QStringList names;
        for (const char *name : {"mcpSwitchSection", "mcp-agent-setup-panel-slot", "mcpTokenManagementErrorSection", "mcpAdvancedSection",
                                 "mcpClientsSection", "mcpHelpSection"})
            if (shown(QString::fromLatin1(name)))
                names.append(QString::fromLatin1(name));
        return names;
    }
    QCheckBox *switchBox() const { return tab->findChild<QCheckBox *>(QStringLiteral("mcpEnabledSwitch")); }
    QDialog *sheet() const { return tab->findChild<QDialog *>(QStringLiteral("mcpAddClientSheet")); }
    int sheetPage() const { return tab->findChild<QStackedWidget *>(QStringLiteral("mcpAddClientPages"))->currentIndex(); }
    QString sheetText(const QString &name) const
    {
        if (auto *field = sheet()->findChild<QLineEdit *>(name))
            return !field->isHidden() ? field->text() : QString();
        auto *label = sheet()->findChild<QLabel *>(name);
        return label && !label->isHidden() ? label->text() : QString();
    }
    void typeName(const QString &name)
    {
        auto *field = sheet()->findChild<QLineEdit *>(QStringLiteral("mcpClientNameField"));
        field->clear();
        // Typed as a whole: a tab character would move the focus instead.
        field->setText(name);
    }
    // Every text the tab and its windows show now.
    QStringList shownTexts() const
    {
        QStringList texts;
        for (QLabel *label : tab->findChildren<QLabel *>())
            texts.append(label->text());
        for (QLineEdit *field : tab->findChildren<QLineEdit *>())
            texts.append(field->text());
        return texts;
    }
};

TEST_F(PrivacyTabFormTest, TheSwitchStartsAndStopsTheServerOnItsSocketAndShowsItsSections)
{
    open({{signingKey(QStringLiteral("com.example.First")), test::permissionRecord(QStringLiteral("enabled"))}});
    const QString laterKey = signingKey(QStringLiteral("com.example.Later"));
    auto addRecord = [&](const QString &bundle) {
        state->mcpPermissionManager()->setAccessLevel(core::MCPClientAccessLevel::enabled,
                                                      *core::MCPClientIdentity::signingIdentity(bundle, QStringLiteral("TEAM1"), QString()));
    };

    struct Step
    {
        const char *name;
        std::function<void()> act;
        bool stored;          // "mcpServerEnabled" afterwards
        bool runs;            // the server listens on the socket
        QStringList sections; // shown afterwards
        int rows;             // client rows in the list
    };
    const QStringList off{QStringLiteral("mcpSwitchSection"), QStringLiteral("mcpHelpSection")};
    const QStringList on{QStringLiteral("mcpSwitchSection"), QStringLiteral("mcp-agent-setup-panel-slot"), QStringLiteral("mcpAdvancedSection"),
                         QStringLiteral("mcpHelpSection")};
    QStringList onAdvanced = on;
    onAdvanced.insert(3, QStringLiteral("mcpClientsSection"));
    const Step steps[] = {
        // Shown with the switch off: only the switch and the help; the list is loaded anyway.
        {"shown", [] {}, false, false, off, 1},
        // A record added meanwhile comes with the reload that turning the switch on starts.
        {"on", [&] { addRecord(QStringLiteral("com.example.Later")); click(QStringLiteral("mcpEnabledSwitch")); }, true, true, on, 2},
        {"advanced", [&] { click(QStringLiteral("mcpAdvancedToggle")); }, true, true, onAdvanced, 2},
        // Turning it off reloads nothing.
        {"off", [&] { state->mcpPermissionManager()->forgetRecord(laterKey); click(QStringLiteral("mcpEnabledSwitch")); }, false, false, off, 2},
        {"on again", [&] { click(QStringLiteral("mcpEnabledSwitch")); }, true, true, onAdvanced, 1},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        EXPECT_EQ(state->canSetUpMCPAgent(), step.stored);
        EXPECT_EQ(switchBox()->isChecked(), step.stored);
        ASSERT_TRUE(eventually([&] { return serverRuns() == step.runs; }));
        // The socket answers while the server runs; a stop closes it once its clients are let go.
        EXPECT_TRUE(eventually([&] {
            test::MCPTestClient client(server.socketPath());
            return client.connect() == step.runs;
        }));
        EXPECT_EQ(shownSections(), step.sections);
        ASSERT_TRUE(eventually([&] { return rows().size() == step.rows; }));
        EXPECT_FALSE(shown(QStringLiteral("mcpStartFailure")));
    }
}

TEST_F(PrivacyTabFormTest, AFailedStartIsShownUnderTheSwitchUntilAStartSucceeds)
{
    open();
    // Another program listens on the socket: the server must leave it alone and fail.
    QLocalServer squatter;
    QLocalServer::removeServer(server.socketPath());
    ASSERT_TRUE(squatter.listen(server.socketPath()));

    click(QStringLiteral("mcpEnabledSwitch"));
    ASSERT_TRUE(eventually([&] { return shown(QStringLiteral("mcpStartFailure")); }));
    EXPECT_FALSE(serverRuns());
    EXPECT_EQ(tab->findChild<QLabel *>(QStringLiteral("mcpStartFailureTitle"))->text(), QStringLiteral("The agent server could not start."));
    const QString reason = tab->findChild<QLabel *>(QStringLiteral("mcpStartFailureReason"))->text();
    EXPECT_EQ(reason, *state->mcpService()->lastStartFailure());
    EXPECT_FALSE(reason.isEmpty());

    // A new tab shows the standing failure too; turning the switch off hides it.
    showTab();
    EXPECT_TRUE(shown(QStringLiteral("mcpStartFailure")));
    click(QStringLiteral("mcpEnabledSwitch"));
    EXPECT_FALSE(shown(QStringLiteral("mcpStartFailure")));

    // The socket is free again: the next start succeeds and clears the line.
    squatter.close();
    click(QStringLiteral("mcpEnabledSwitch"));
    ASSERT_TRUE(eventually([&] { return serverRuns(); }));
    ASSERT_TRUE(eventually([&] { return !shown(QStringLiteral("mcpStartFailure")); }));
    EXPECT_FALSE(state->mcpService()->lastStartFailure().has_value());
}

TEST_F(PrivacyTabFormTest, AdvancedShowsTheShimPathAndAJsonExampleThatParses)
{
    open();
    click(QStringLiteral("mcpEnabledSwitch"));
    EXPECT_FALSE(shown(QStringLiteral("mcpCommandPath")));
    click(QStringLiteral("mcpAdvancedToggle"));
    auto *pathField = tab->findChild<QLineEdit *>(QStringLiteral("mcpCommandPath"));
    ASSERT_NE(pathField, nullptr);
    const QString path = pathField->text();
    EXPECT_TRUE(shown(QStringLiteral("mcpCommandPath")));
    EXPECT_EQ(path, QCoreApplication::applicationDirPath() + QStringLiteral("/") + AppRuntimeIdentity::current().mcpShimIdentifier);
    click(QStringLiteral("mcpCopyPath"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), path);

    EXPECT_FALSE(shown(QStringLiteral("mcpJsonExample")));
    click(QStringLiteral("mcpShowJsonExample"));
    ASSERT_TRUE(shown(QStringLiteral("mcpJsonExample")));
    auto *exampleBlock = tab->findChild<QPlainTextEdit *>(QStringLiteral("mcpJsonExample"));
    ASSERT_NE(exampleBlock, nullptr);
    const QString example = exampleBlock->toPlainText();
    QJsonParseError error;
    const QJsonObject parsed = QJsonDocument::fromJson(example.toUtf8(), &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << qPrintable(example);
    const QJsonObject entry = parsed.value("mcpServers").toObject().value(AppRuntimeIdentity::current().urlScheme).toObject();
    EXPECT_EQ(entry.value("command").toString(), path);
    EXPECT_EQ(entry.value("env").toObject().value("ORVELLA_MCP_TOKEN").toString(), QStringLiteral("<token-from-add-client>"));
    EXPECT_FALSE(example.endsWith(QLatin1Char('\n')));
    EXPECT_TRUE(example.contains(QStringLiteral("\n  \"mcpServers\": {")));
}

TEST_F(PrivacyTabFormTest, ConnectionHelpOpensTheHelpPageWhateverTheSwitch)
{
    open();
    QList<QUrl> opened;
    PrivacyTab::Environment environment;
    environment.openUrl = [&](const QUrl &url) {
        opened.append(url);
        return true;
    };
    showTab(environment);
    for (bool enabled : {false, true}) {
        if (enabled)
            click(QStringLiteral("mcpEnabledSwitch"));
        click(QStringLiteral("mcp-agent-setup-guide"));
    }
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened.first(), PrivacyTab::connectionHelpUrl());
    EXPECT_EQ(opened.first().scheme(), QStringLiteral("https"));
}

TEST_F(PrivacyTabFormTest, TheAddClientSheetIssuesATokenAndShowsItOnce)
{
    open();
    click(QStringLiteral("mcpEnabledSwitch"));
    click(QStringLiteral("mcpAdvancedToggle"));
    const auto summaries = [&] { return state->ensureMCPService()->clientTokenSummaries(); };

    struct Case
    {
        const char *name;
        QString typed;
        bool keyringFails;
        int page;              // 0 form, 1 reveal
        QString error;         // under the name field
        int issued;            // token clients afterwards
    };
    const Case cases[] = {
        {"empty", QString(), false, 0, QStringLiteral("Client name is required."), 0},
        {"blank", QStringLiteral("   \t "), false, 0, QStringLiteral("Client name is required."), 0},
        {"keyring refuses", QStringLiteral("Scripts"), true, 0, QStringLiteral("Unable to create client token."), 0},
        {"issued", QStringLiteral("  Claude Desktop  "), false, 1, QString(), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        click(QStringLiteral("mcpAddClient"));
        ASSERT_NE(sheet(), nullptr);
        ASSERT_TRUE(sheet()->isVisible());
        EXPECT_EQ(sheetPage(), 0);
        EXPECT_EQ(sheet()->findChild<QLineEdit *>(QStringLiteral("mcpClientNameField"))->text(), QString());
        EXPECT_EQ(sheetText(QStringLiteral("mcpAddClientError")), QString());
        keychain->failWrites = c.keyringFails;
        const int rowsBefore = int(rows().size());
        typeName(c.typed);
        click(QStringLiteral("mcpCreateToken"), sheet());
        ASSERT_TRUE(eventually([&] { return sheetPage() == c.page && sheetText(QStringLiteral("mcpAddClientError")) == c.error; }));
        EXPECT_EQ(summaries().size(), c.issued);
        // While the switch is on the error also stands in the form.
        EXPECT_EQ(shown(QStringLiteral("mcpTokenManagementErrorSection")), !c.error.isEmpty());
        if (c.page == 0) {
            // The typed name stays for another try; the list is not reloaded.
            EXPECT_EQ(sheet()->findChild<QLineEdit *>(QStringLiteral("mcpClientNameField"))->text(), c.typed);
            EXPECT_EQ(int(rows().size()), rowsBefore);
            click(QStringLiteral("mcpAddClientCancel"), sheet());
            EXPECT_FALSE(shown(QStringLiteral("mcpTokenManagementErrorSection")));
            continue;
        }
        const QString token = sheetText(QStringLiteral("mcpIssuedToken"));
        EXPECT_TRUE(token.startsWith(core::MCPTokenStore::tokenPrefix()));
        EXPECT_EQ(sheetText(QStringLiteral("mcpIssuedClientName")), QStringLiteral("Claude Desktop"));
        EXPECT_FALSE(sheet()->findChild<QLineEdit *>(QStringLiteral("mcpIssuedToken"))->accessibleName().contains(token));
        ASSERT_TRUE(eventually([&] { return rowNames() == QStringList{QStringLiteral("Claude Desktop")}; }));
        // Copied as a secret: the text, marked for password managers.
        click(QStringLiteral("mcpCopyToken"), sheet());
        EXPECT_EQ(QGuiApplication::clipboard()->text(), token);
        EXPECT_EQ(QGuiApplication::clipboard()->mimeData()->data(QStringLiteral("x-kde-passwordManagerHint")), QByteArray("secret"));
        // The token works against the server.
        test::MCPTestClient client(server.socketPath());
        ASSERT_TRUE(eventually([&] { return serverRuns(); }));
        ASSERT_TRUE(client.connect());
        client.authenticate(token);
        EXPECT_TRUE(client.initialize().contains("result"));

        click(QStringLiteral("mcpAddClientDone"), sheet());
        EXPECT_FALSE(sheet()->isVisible());
        // Gone with the sheet: nothing the tab shows holds it any more.
        for (const QString &text : shownTexts())
            EXPECT_FALSE(text.contains(token));
        click(QStringLiteral("mcpAddClient"));
        EXPECT_EQ(sheetPage(), 0);
        EXPECT_EQ(sheet()->findChild<QLineEdit *>(QStringLiteral("mcpClientNameField"))->text(), QString());
        EXPECT_EQ(sheetText(QStringLiteral("mcpAddClientError")), QString());
        click(QStringLiteral("mcpAddClientCancel"), sheet());
    }
}

TEST_F(PrivacyTabFormTest, ATokenIssuedAfterItsSheetClosedIsNeverShown)
{
    open();
    click(QStringLiteral("mcpEnabledSwitch"));
    click(QStringLiteral("mcpAdvancedToggle"));
    // The keyring holds the save of the new client until the sheet has gone.
    auto gate = std::make_shared<test::TestGate>(false);
    keychain->writeGates.append(gate);
    click(QStringLiteral("mcpAddClient"));
    typeName(QStringLiteral("Late"));
    click(QStringLiteral("mcpCreateToken"), sheet());
    ASSERT_TRUE(eventually([&] { return gate->arrivals == 1; }));
    // A second press while the first issue runs makes no second token.
    click(QStringLiteral("mcpCreateToken"), sheet());
    click(QStringLiteral("mcpAddClientCancel"), sheet());
    click(QStringLiteral("mcpAddClient"));
    gate->open();
    // The client is listed, for revoking; its token was never shown.
    ASSERT_TRUE(eventually([&] { return rowNames() == QStringList{QStringLiteral("Late")}; }));
    EXPECT_EQ(state->ensureMCPService()->clientTokenSummaries().size(), 1);
    EXPECT_EQ(sheetPage(), 0);
    EXPECT_EQ(sheetText(QStringLiteral("mcpIssuedToken")), QString());
    EXPECT_EQ(sheetText(QStringLiteral("mcpAddClientError")), QString());
}

} // namespace
