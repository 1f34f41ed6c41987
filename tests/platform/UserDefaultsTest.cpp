#include "platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace orvella;

TEST(UserDefaultsTest, ValuesPersistAcrossInstancesWithTheirKeysVerbatim)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("defaults.ini"));
    {
        UserDefaults defaults(path);
        EXPECT_FALSE(defaults.contains(QStringLiteral("keyboardShortcutsMigration")));
        EXPECT_EQ(defaults.value(QStringLiteral("keyboardShortcutsMigration"), 0).toInt(), 0);
        defaults.setValue(QStringLiteral("keyboardShortcutsMigration"), 1);
        defaults.setValue(QStringLiteral("hasLaunchedBefore"), true);
        defaults.setValue(QStringLiteral("interface.language"), QStringLiteral("de"));
        defaults.setValue(QStringLiteral("toggleListening"), QStringLiteral("Ctrl+Alt+L"));
        defaults.remove(QStringLiteral("toggleListening"));
    }
    UserDefaults reopened(path);
    EXPECT_EQ(reopened.filePath(), path);
    EXPECT_EQ(reopened.value(QStringLiteral("keyboardShortcutsMigration")).toInt(), 1);
    EXPECT_TRUE(reopened.boolValue(QStringLiteral("hasLaunchedBefore")));
    EXPECT_FALSE(reopened.boolValue(QStringLiteral("neverSet")));
    EXPECT_TRUE(reopened.boolValue(QStringLiteral("neverSet"), true));
    EXPECT_EQ(reopened.string(QStringLiteral("interface.language")), QStringLiteral("de"));
    EXPECT_FALSE(reopened.contains(QStringLiteral("toggleListening")));
}

TEST(UserDefaultsTest, StandardDefaultsLiveInTheTestLocationInTestMode)
{
    const QString location = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    ASSERT_TRUE(QStandardPaths::isTestModeEnabled());
    EXPECT_TRUE(UserDefaults::standard().filePath().startsWith(location)) << UserDefaults::standard().filePath().toStdString();
    EXPECT_EQ(&UserDefaults::standard(), &UserDefaults::standard());
}
