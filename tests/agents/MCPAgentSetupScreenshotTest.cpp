// Pictures of the "Connect an app" panel with failed setups, for review. Runs only when
// ORVELLA_SCREENSHOT_DIR names the folder that receives the PNG files.
#include "AgentSetupFixture.h"

#include <QImage>

using namespace orvella;

namespace {

class MCPAgentSetupScreenshotTest : public test::AgentSetupFixture
{
protected:
    void SetUp() override
    {
        shots = qEnvironmentVariable("ORVELLA_SCREENSHOT_DIR");
        if (shots.isEmpty())
            ORVELLA_SKIP_NOT_APPLICABLE() << "ORVELLA_SCREENSHOT_DIR is not set";
        ASSERT_TRUE(QDir().mkpath(shots));
        test::AgentSetupFixture::SetUp();
    }

    void shoot(const QString &name)
    {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QTest::qWait(20);
        }
        const QString file = QDir(shots).filePath(name + QStringLiteral(".png"));
        ASSERT_TRUE(view->grab().save(file)) << file.toStdString();
        EXPECT_EQ(QImage(file).size(), view->size() * view->devicePixelRatio());
    }

    QString shots;
};

TEST_F(MCPAgentSetupScreenshotTest, FailedSetupRows)
{
    ASSERT_TRUE(server.startServer());
    // Claude's configuration cannot be merged; Cursor is not installed; ChatGPT's token could
    // neither be kept nor revoked.
    writeFile(QStringLiteral("config/Claude/claude_desktop_config.json"), "{ not json");
    showPanel();
    press(QStringLiteral("mcp-setup-connect-claude"));
    press(QStringLiteral("mcp-setup-connect-cursor"));
    auto writes = std::make_shared<int>(0);
    keychain->failWrite = [writes](const QString &key) {
        return key == core::MCPManagedCredentialStore::profileListKey()
            || (key == core::MCPTokenStore::defaultClientsKey() && ++*writes > 1);
    };
    press(QStringLiteral("mcp-setup-connect-chatgpt"));
    keychain->failWrite = {};
    EXPECT_FALSE(view->failure(test::agent(QStringLiteral("claude"))).isEmpty());
    EXPECT_FALSE(view->failure(test::agent(QStringLiteral("cursor"))).isEmpty());
    EXPECT_TRUE(view->pendingCleanup(test::agent(QStringLiteral("chatgpt"))).has_value());
    view->resize(560, view->sizeHint().height());
    shoot(QStringLiteral("ai-apps-connect-failed-setup"));
}

} // namespace
