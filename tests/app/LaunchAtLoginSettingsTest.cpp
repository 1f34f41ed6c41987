// Launch at Login from the General tab over a temporary autostart folder: the application
// delegate is the login item's one writer, following the saved setting; the switch shows what
// the desktop will do and a refusal stands under it.
#include "settings/SettingsFixture.h"

#include "app/AppDelegate.h"
#include "os/LoginItemManager.h"

#include <QCheckBox>
#include <QLabel>

using namespace orvella;
using namespace orvella::test;

namespace {

class LaunchAtLoginSettingsTest : public SettingsFixture
{
};

} // namespace

TEST_F(LaunchAtLoginSettingsTest, LaunchAtLoginWritesTheAutostartEntryThroughTheDelegateAndShowsARefusal)
{
    struct Case { const char *name; bool buildTree; bool autostartBlocked; bool entryExpected; const char *refusal; };
    const Case cases[] = {
        {"installed", false, false, true, nullptr},
        {"build folder", true, false, false, "A program in a build folder is not registered to start at login."},
        {"autostart folder unwritable", false, true, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        const QString configHome = folder.filePath(QStringLiteral("config-") + QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('-')));
        ASSERT_TRUE(QDir().mkpath(configHome));
        if (c.autostartBlocked) {
            // A file where the autostart folder belongs: nothing can be written below it.
            QFile blocker(configHome + QStringLiteral("/autostart"));
            ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        }
        auto loginItem = std::make_shared<os::LoginItemManager>(configHome, QStringLiteral("org.orvella.test"), QStringLiteral("Orvella"),
                                                                QStringLiteral("/usr/bin/orvella"), nullptr);
        AppDelegate::Environment environment = AppDelegate::Environment::standard();
        environment.identity.allowsProductionLoginItem = true;
        environment.loginItem = loginItem;
        environment.runsFromBuildTree = c.buildTree;
        environment.defaults = defaults.get();
        environment.console = [](const QString &) {};
        AppDelegate delegate(environment);
        makeStore();
        state->loginItemEnabled = [&] { return delegate.isLoginItemEnabled(); };
        state->loginItemRefusalText = [&] { return delegate.loginItemRefusal(); };
        QObject::connect(&delegate, &AppDelegate::loginItemChanged, state.get(), &SettingsAppState::loginItemChanged);
        // As the application does: the login item follows each republished configuration.
        QObject::connect(state.get(), &SettingsAppState::configurationChanged, &delegate,
                         [&] { delegate.updateLoginItem(state->configuration().general.launchAtLogin); });
        open();
        auto *toggle = find<QCheckBox>("launchAtLoginSwitch");
        EXPECT_FALSE(toggle->isChecked());
        toggle->click();
        settle();
        EXPECT_TRUE(store->configuration().general.launchAtLogin);
        EXPECT_EQ(QFileInfo::exists(loginItem->entryPath()), c.entryExpected);
        // The switch shows what the desktop will do; a refusal stands under it.
        EXPECT_EQ(toggle->isChecked(), c.entryExpected);
        auto *refusal = find<QLabel>("launchAtLoginRefusal");
        EXPECT_EQ(refusal->isVisible(), c.refusal != nullptr);
        if (c.refusal && *c.refusal) {
            EXPECT_EQ(refusal->text(), QLatin1String(c.refusal));
        }
        if (c.entryExpected) {
            toggle->click();
            settle();
            EXPECT_FALSE(QFileInfo::exists(loginItem->entryPath()));
            EXPECT_FALSE(toggle->isChecked());
        } else {
            // Shown again, the tab takes the desktop's answer into the setting.
            state->setSelectedSettingsTab(SettingsTab::Audio);
            state->setSelectedSettingsTab(SettingsTab::General);
            settle();
            EXPECT_FALSE(store->configuration().general.launchAtLogin);
        }
        view.reset();
    }
}
