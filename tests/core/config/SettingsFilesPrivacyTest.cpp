// The configuration and the user defaults are private files in private folders, whether the
// program makes them or finds them left open to others by an earlier version.
#include "core/config/ConfigurationManager.h"
#include "platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <functional>
#include <sys/stat.h>

using namespace orvella;
using namespace orvella::core;

namespace {

// The mask 07777 keeps the set-id and sticky bits along with the permissions, so a stray special
// bit fails the comparison too. A failed stat gives 0, which equals none of the modes expected
// below: a missing file is a test failure, not a silent match.
mode_t modeOf(const QString &path)
{
    struct stat info = {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : mode_t(0);
}

// chmod ignores the umask, so the starting modes are exact. ASSERT_EQ returns from this helper
// only; the calling test records the failure and goes on.
void setMode(const QString &path, mode_t mode)
{
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0) << path.toStdString();
}

} // namespace

TEST(SettingsFilesPrivacyTest, BothFilesAreWrittenAndKeptOwnerOnlyInOwnerOnlyFolders)
{
    const QString configurationHome = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    const QString organizationFolder = configurationHome + QStringLiteral("/Orvella");
    const QString applicationFolder = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    // Each case removes organizationFolder to start clean. That clears the application's files
    // only if applicationFolder lies directly inside it, so the test stops here when it does not.
    ASSERT_EQ(QFileInfo(applicationFolder).absolutePath(), organizationFolder) << "the application's two folders";

    // Opening the store (as the program's start does) and saving a change through it.
    using Use = std::function<void(const QString &path, const std::function<void()> &afterOpening)>;
    // afterOpening runs between the constructor and the first change, so the modes it sees come
    // from opening alone. The value saved is false, which differs from the true in the earlier
    // content.
    const Use configuration = [](const QString &path, const std::function<void()> &afterOpening) {
        ConfigurationManager manager(ConfigurationManager::Options{path, {}});
        afterOpening();
        manager.setValue(false, QStringLiteral("general.showNotifications"));
        manager.saveConfiguration();
        manager.flush();
    };
    const Use defaults = [](const QString &path, const std::function<void()> &afterOpening) {
        UserDefaults store(path);
        afterOpening();
        store.setValue(QStringLiteral("launchTimestamps"), QVariantList{1.0, 2.0});
        store.sync();
    };
    struct Case
    {
        const char *name;
        QString path;
        QByteArray earlierContent; // empty: no file yet
        Use use;
    };
    const QList<Case> cases{
        {"a new configuration", ConfigurationManager::defaultFilePath(), {}, configuration},
        {"an existing configuration", ConfigurationManager::defaultFilePath(), R"({"general": {"showNotifications": true}})",
         configuration},
        {"new user defaults", applicationFolder + QStringLiteral("/defaults.ini"), {}, defaults},
        {"existing user defaults", applicationFolder + QStringLiteral("/defaults.ini"), "[General]\nlaunchTimestamps=3\n",
         defaults},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the same paths. Without this, the file left by "a new configuration"
        // would still be there for the next case.
        ASSERT_TRUE(QDir(organizationFolder).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(configurationHome));
        // Gives the shared parent a known mode, so that the later 0755 check shows whether the
        // store changed it.
        setMode(configurationHome, 0755);
        if (!c.earlierContent.isEmpty()) {
            // As an earlier version left them: readable by everyone.
            ASSERT_TRUE(QDir().mkpath(applicationFolder));
            QFile file(c.path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.earlierContent);
            file.close();
            // Set after the file exists, because the mode given at creation depends on the umask.
            setMode(c.path, 0644);
            setMode(applicationFolder, 0755);
            setMode(organizationFolder, 0755);
        }
        const auto expectPrivate = [&](const char *when) {
            EXPECT_EQ(modeOf(c.path), mode_t(0600)) << when;
            EXPECT_EQ(modeOf(applicationFolder), mode_t(0700)) << when;
            EXPECT_EQ(modeOf(organizationFolder), mode_t(0700)) << when;
            // The user's configuration folder holds other programs' settings: left as it is.
            EXPECT_EQ(modeOf(configurationHome), mode_t(0755)) << when;
        };
        // With no earlier content there may be no file until something is saved, so the check
        // after opening covers the existing-file cases only.
        c.use(c.path, [&] {
            if (!c.earlierContent.isEmpty())
                expectPrivate("once opened");
        });
        expectPrivate("once saved");
        // Ties c.path to the folder whose mode was checked.
        EXPECT_TRUE(QDir(applicationFolder).entryList(QDir::Files | QDir::Hidden).contains(QFileInfo(c.path).fileName()));
    }
}
