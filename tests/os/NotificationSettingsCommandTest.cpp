// Which program opens the desktop's notification settings, by the desktop and what is
// installed.
#include "os/NotificationSettingsCommand.h"

#include <gtest/gtest.h>

using namespace orvella::os;

TEST(NotificationSettingsCommandTest, PrefersTheRunningDesktopAndIsNoneWithoutEither)
{
    struct Case
    {
        const char *desktop;
        QStringList installed;
        std::optional<ProgramCall> expected;
    };
    const ProgramCall gnome{QStringLiteral("/usr/bin/gnome-control-center"), {QStringLiteral("notifications")}};
    const ProgramCall kde{QStringLiteral("/usr/bin/systemsettings"), {QStringLiteral("kcm_notifications")}};
    const ProgramCall kde5{QStringLiteral("/usr/bin/systemsettings5"), {QStringLiteral("kcm_notifications")}};
    // The desktop decides when its own program is installed, and otherwise any program found will
    // do: XFCE gets systemsettings, and KDE without its own gets GNOME's. The desktop may be a
    // colon-separated list, as in ubuntu:GNOME. KDE's program is also found under its
    // systemsettings5 name.
    const Case cases[] = {
        {"GNOME", {"gnome-control-center", "systemsettings"}, gnome},
        {"KDE", {"gnome-control-center", "systemsettings"}, kde},
        {"ubuntu:GNOME", {"gnome-control-center"}, gnome},
        {"KDE", {"systemsettings5"}, kde5},
        {"XFCE", {"systemsettings"}, kde},
        {"KDE", {"gnome-control-center"}, gnome},
        {"", {}, std::nullopt},
    };
    for (const Case &c : cases) {
        // Stands in for the search of the PATH: the full path of an installed program, or an empty
        // string when there is none.
        const auto find = [&](const QString &program) {
            return c.installed.contains(program) ? QStringLiteral("/usr/bin/") + program : QString();
        };
        EXPECT_EQ(notificationSettingsCommand(QLatin1String(c.desktop), find), c.expected) << c.desktop << c.installed.join(',').toStdString();
    }
}
