// Pictures of the AI Apps category, for review. Runs only when ORVELLA_SCREENSHOT_DIR names the
// folder that receives the PNG files.
#include "support/TestSession.h"
#include "PrivacyTabFixture.h"

#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QToolButton>

using namespace orvella;

namespace {

// One test drives a single tab, and each picture shows what the clicks before it left behind, so
// the steps cannot be reordered or run alone.
class PrivacyTabScreenshotTest : public test::PrivacyTabFixture
{
protected:
    void SetUp() override
    {
        folder = qEnvironmentVariable("ORVELLA_SCREENSHOT_DIR");
        if (folder.isEmpty())
            ORVELLA_SKIP_NOT_APPLICABLE() << "ORVELLA_SCREENSHOT_DIR is not set";
        ASSERT_TRUE(QDir().mkpath(folder));
    }

    // A failed ASSERT here returns from this helper only: the test is marked failed but goes on to
    // the next picture.
    void shoot(QWidget *window, const QString &name)
    {
        ASSERT_NE(window, nullptr) << qPrintable(name);
        // Handling an event can post further ones, such as layout requests after a click, so
        // several passes run before the grab.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        const QString path = QDir(folder).filePath(QStringLiteral("ai-apps-") + name + QStringLiteral(".png"));
        ASSERT_TRUE(window->grab().save(path)) << qPrintable(path);
        // Reads the file back in device pixels: at a ratio of 2, a 720 x 1000 tab must give 1440 x
        // 2000. An unreadable file loads as a null image of size 0 x 0 and fails too.
        EXPECT_EQ(QImage(path).size(), window->size() * window->devicePixelRatio()) << qPrintable(name);
    }

    QString folder;
};

TEST_F(PrivacyTabScreenshotTest, TheCategoryInItsStates)
{
    // The records complement each other: the first has a creation date but no stored name, the
    // second a name but no date.
    open({{signingKey(QStringLiteral("a.out")), test::permissionRecord(QStringLiteral("enabled"), QString(), QStringLiteral("2026-03-05T09:30:00.000Z"))},
          {signingKey(QStringLiteral("com.example.Editor")), test::permissionRecord(QStringLiteral("disabled"), QStringLiteral("Editor"))}});
    shoot(tab, QStringLiteral("1-switch-off"));
    click(QStringLiteral("mcpEnabledSwitch"));
    shoot(tab, QStringLiteral("2-switch-on"));
    click(QStringLiteral("mcpAdvancedToggle"));
    click(QStringLiteral("mcpShowJsonExample"));
    shoot(tab, QStringLiteral("3-advanced-json"));
    click(QStringLiteral("mcpShowJsonExample"));
    ASSERT_TRUE(settled());
    shoot(tab, QStringLiteral("4-clients"));

    click(QStringLiteral("mcpAddClient"));
    auto *sheet = tab->findChild<QDialog *>(QStringLiteral("mcpAddClientSheet"));
    ASSERT_NE(sheet, nullptr);
    sheet->findChild<QLineEdit *>(QStringLiteral("mcpClientNameField"))->setText(QStringLiteral("Claude Desktop"));
    shoot(sheet, QStringLiteral("5-add-client-form"));
    click(QStringLiteral("mcpCreateToken"), sheet);
    // The token arrives asynchronously, after the keyring write, so a filled field is the signal
    // that the reveal can be pictured.
    ASSERT_TRUE(eventually([&] { return !sheet->findChild<QLineEdit *>(QStringLiteral("mcpIssuedToken"))->text().isEmpty(); }));
    shoot(sheet, QStringLiteral("6-token-reveal"));
    click(QStringLiteral("mcpAddClientDone"), sheet);
    ASSERT_TRUE(settled());

    click(QStringLiteral("mcpAccessLevelHelp"), rows().first());
    QWidget *popover = nullptr;
    ASSERT_TRUE(eventually([&] { return (popover = tab->findChild<QWidget *>(QStringLiteral("mcpAccessLevelHelpPopover"))) != nullptr; }));
    shoot(popover, QStringLiteral("7-help-popover"));
    popover->close();

    click(QStringLiteral("mcpAccessLevel-trusted"), rows().last());
    // The dialog stays unanswered; TearDown() deletes the tab that owns it.
    shoot(confirmation(QStringLiteral("mcpTrustedConfirmation")), QStringLiteral("8-trusted-dialog"));
}

} // namespace
