#include "support/TestSession.h"
#include "os/permissions/PermissionManager.h"

#include "support/AwaitTask.h"
#include "platform/Logger.h"

#include <QSignalSpy>
#include <QStandardPaths>

#include <gtest/gtest.h>

using namespace orvella;
using namespace orvella::os;

TEST(PermissionManagerTest, StatusFollowsWhatTheSoundServerOffers)
{
    struct Case { AudioDeviceAvailability availability; PermissionStatus status; };
    for (auto c : {Case{{true, true, true}, PermissionStatus::allGranted},
                   Case{{true, false, true}, PermissionStatus::microphoneMissing},
                   Case{{true, true, false}, PermissionStatus::systemAudioMissing},
                   Case{{true, false, false}, PermissionStatus::bothMissing},
                   Case{{false, true, true}, PermissionStatus::soundServerUnavailable}})
        EXPECT_EQ(PermissionManager::statusFor(c.availability), c.status)
            << c.availability.soundServerReachable << c.availability.microphone << c.availability.systemAudio;
}

TEST(PermissionManagerTest, ChecksAnnounceChangesAndMissingPermissionsOpenTheSoundSettings)
{
    AudioDeviceAvailability offered{true, false, true};
    QStringList launched;
    PermissionManager manager([&] { return offered; },
                              [&](const QString &program, const QStringList &arguments) {
                                  launched << program + QLatin1Char(' ') + arguments.join(QLatin1Char(' '));
                                  return program == QLatin1String("pavucontrol-qt");
                              });
    QSignalSpy changed(&manager, &PermissionManaging::permissionsChanged);
    EXPECT_EQ(manager.permissionStatus(), PermissionStatus::notDetermined);
    EXPECT_NE(manager.status(), 0);
    EXPECT_TRUE(manager.guidanceText().isEmpty());

    test::awaitTask(manager.checkPermissions());
    EXPECT_EQ(manager.permissionStatus(), PermissionStatus::microphoneMissing);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_FALSE(manager.guidanceText().isEmpty());
    test::awaitTask(manager.checkPermissions());
    EXPECT_EQ(changed.count(), 1) << "an unchanged status is not announced";
    EXPECT_FALSE(test::awaitTask(manager.requestMicrophonePermission()));
    EXPECT_TRUE(manager.requestScreenRecordingPermission());

    test::awaitTask(manager.requestAllPermissions());
    // The settings programs are tried in order until one starts.
    EXPECT_EQ(launched, (QStringList{"gnome-control-center sound", "systemsettings kcm_pulseaudio", "pavucontrol-qt "}));

    offered = {true, true, true};
    launched.clear();
    EXPECT_TRUE(test::awaitTask(manager.requestMicrophonePermission()));
    EXPECT_EQ(manager.status(), 0);
    EXPECT_EQ(changed.count(), 2);
    test::awaitTask(manager.requestAllPermissions());
    EXPECT_TRUE(launched.isEmpty()) << "nothing is opened when everything is granted";
    EXPECT_TRUE(manager.guidanceText().isEmpty());
}

TEST(PermissionManagerTest, ProbeFindsTheTestSessionsMicrophoneAndMonitor)
{
    if (QStandardPaths::findExecutable(QStringLiteral("pactl")).isEmpty() || qEnvironmentVariableIsEmpty("ORVELLA_IN_TEST_SESSION"))
        ORVELLA_MISSING_SERVICE() << "run inside scripts/test-session.sh";
    const AudioDeviceAvailability availability = PermissionManager::probeSoundServer();
    EXPECT_TRUE(availability.soundServerReachable);
    EXPECT_TRUE(availability.microphone);
    EXPECT_TRUE(availability.systemAudio);
}

TEST(PermissionManagerTest, AMissingSoundServerLibraryReadsAsNoSoundServerAndIsLogged)
{
    DiagnosticsRecorder::shared().clear();
    const AudioDeviceAvailability availability = PermissionManager::probeSoundServer([]() -> const PulseAudioClient & {
        throw PulseAudioClientUnavailable(QStringLiteral("The sound server's client library (libpulse-orvella-missing.so.0) could not be loaded"));
    });
    EXPECT_FALSE(availability.soundServerReachable);
    EXPECT_EQ(PermissionManager::statusFor(availability), PermissionStatus::soundServerUnavailable);
    const auto entries = DiagnosticsRecorder::shared().entries(QStringLiteral("Permissions"));
    ASSERT_FALSE(entries.isEmpty());
    EXPECT_EQ(entries.last().level, LogLevel::Error);
    EXPECT_TRUE(entries.last().message.contains(QStringLiteral("libpulse-orvella-missing.so.0")));
}
