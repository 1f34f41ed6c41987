/*
 * Checks how the state of the sound server becomes a permission status, and how that state is
 * found out. A probe gives three flags, for the server, a microphone and system audio, and the
 * manager turns them into a status, announces changes and opens the sound settings when something
 * is missing. The probe runs either in the process itself or through a helper program that prints
 * the flags, and failures of either must read as no sound server and leave an error in the shared
 * diagnostics recorder. That recorder lives as long as the process, so tests that look at it clear
 * it first.
 */
#include "support/TestSession.h"
#include "os/permissions/PermissionManager.h"

#include "support/AwaitTask.h"
#include "platform/Logger.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace orvella;
using namespace orvella::os;

TEST(PermissionManagerTest, StatusFollowsWhatTheSoundServerOffers)
{
    struct Case { AudioDeviceAvailability availability; PermissionStatus status; };
    // The flags stand for server, microphone and system audio, in that order. In the last case
    // both devices are claimed without a server, and the missing server wins.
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
    // Captured by reference below, so changing it later changes what the manager's next check
    // finds.
    AudioDeviceAvailability offered{true, false, true};
    QStringList launched;
    PermissionManager manager([&] { return offered; },
                              [&](const QString &program, const QStringList &arguments) {
                                  // Each call is kept as one string with a space after the
                                  // program, which is why a program without arguments is expected
                                  // with a trailing space. Only the third candidate reports that
                                  // it started, so the two before it must have been tried and
                                  // given up.
                                  launched << program + QLatin1Char(' ') + arguments.join(QLatin1Char(' '));
                                  return program == QLatin1String("pavucontrol-qt");
                              });
    QSignalSpy changed(&manager, &PermissionManaging::permissionsChanged);
    // Building the manager does not check anything: the status stays undetermined, and as a number
    // it is not 0, which stands for everything granted.
    EXPECT_EQ(manager.permissionStatus(), PermissionStatus::notDetermined);
    EXPECT_NE(manager.status(), 0);
    EXPECT_TRUE(manager.guidanceText().isEmpty());

    // The first check moves from undetermined to a missing microphone, which already counts as a
    // change.
    test::awaitTask(manager.checkPermissions());
    EXPECT_EQ(manager.permissionStatus(), PermissionStatus::microphoneMissing);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_FALSE(manager.guidanceText().isEmpty());
    test::awaitTask(manager.checkPermissions());
    EXPECT_EQ(changed.count(), 1) << "an unchanged status is not announced";
    // Each request answers for its own device: the microphone is missing, while system audio is
    // there. The second one answers at once and needs no waiting.
    EXPECT_FALSE(test::awaitTask(manager.requestMicrophonePermission()));
    EXPECT_TRUE(manager.requestScreenRecordingPermission());

    test::awaitTask(manager.requestAllPermissions());
    // The settings programs are tried in order until one starts.
    EXPECT_EQ(launched, (QStringList{"gnome-control-center sound", "systemsettings kcm_pulseaudio", "pavucontrol-qt "}));

    // No check is called for between this and the request below, so the request has to probe again
    // by itself to see the microphone. The second announcement comes from that.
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
    // Needs the pactl tool and the sound server of the test session. On a developer's own desktop
    // the result would depend on the devices plugged in.
    if (QStandardPaths::findExecutable(QStringLiteral("pactl")).isEmpty() || qEnvironmentVariableIsEmpty("ORVELLA_IN_TEST_SESSION"))
        ORVELLA_MISSING_SERVICE() << "run inside scripts/test-session.sh";
    const AudioDeviceAvailability availability = PermissionManager::probeSoundServer();
    EXPECT_TRUE(availability.soundServerReachable);
    EXPECT_TRUE(availability.microphone);
    EXPECT_TRUE(availability.systemAudio);
}

TEST(PermissionManagerTest, TheSoundCheckHelperAnswersAsTheProgramItselfWould)
{
    if (QStandardPaths::findExecutable(QStringLiteral("pactl")).isEmpty() || qEnvironmentVariableIsEmpty("ORVELLA_IN_TEST_SESSION"))
        ORVELLA_MISSING_SERVICE() << "run inside scripts/test-session.sh";
    ASSERT_TRUE(QFile::exists(PermissionManager::soundCheckHelperPath())) << "the helper is built beside the tests";
    // Entries left by an earlier test in this process would otherwise fail the check for an empty
    // log below.
    DiagnosticsRecorder::shared().clear();
    // The helper and the direct probe ask the same server, so they must agree on all three flags.
    for (const AudioDeviceAvailability &availability :
         {PermissionManager::probeSoundServerThrough(PermissionManager::soundCheckHelperPath()), PermissionManager::probeSoundServer()}) {
        EXPECT_TRUE(availability.soundServerReachable);
        EXPECT_TRUE(availability.microphone);
        EXPECT_TRUE(availability.systemAudio);
    }
    EXPECT_TRUE(DiagnosticsRecorder::shared().entries(QStringLiteral("Permissions")).isEmpty());

    // Without a server the helper says so, and reports nothing wrong with itself.
    const QByteArray server = qgetenv("PULSE_SERVER");
    // The socket's path does not exist, so connecting fails. The helper is a child process and
    // inherits the changed variable.
    qputenv("PULSE_SERVER", "unix:/nonexistent/orvella-test/native");
    const AudioDeviceAvailability none = PermissionManager::probeSoundServerThrough(PermissionManager::soundCheckHelperPath());
    // Put back before the expectations, so that later tests in this process find the session's
    // server again. A null value means the variable was not set, and setting it to an empty text
    // would not be the same.
    server.isNull() ? qunsetenv("PULSE_SERVER") : qputenv("PULSE_SERVER", server);
    // A server that cannot be reached is an ordinary answer, not a fault of the helper, so the
    // status changes but the log stays empty.
    EXPECT_FALSE(none.soundServerReachable);
    EXPECT_EQ(PermissionManager::statusFor(none), PermissionStatus::soundServerUnavailable);
    EXPECT_TRUE(DiagnosticsRecorder::shared().entries(QStringLiteral("Permissions")).isEmpty());
}

TEST(PermissionManagerTest, AHelperThatFailsReadsAsNoSoundServerAndIsLogged)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // Writes a small shell script to play the helper. The file is closed before it is made
    // executable and run, since the text may still sit in the buffer until then.
    const auto script = [&](const char *name, const QByteArray &body) {
        const QString path = folder.filePath(QLatin1String(name));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + body + "\n");
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    };
    struct Case
    {
        const char *name;
        QString path;
        QString logged; // part of the last error logged
    };
    // The crashing and the failing helper first print a good answer, which must not count once the
    // process ends badly. The answer 0 1 1 is well formed but claims devices without a server, so
    // it is refused as unreadable. The last helper gives a valid answer and ends well, and what it
    // wrote to its error output is logged as an error.
    const Case cases[] = {
        {"missing", folder.filePath(QStringLiteral("absent")), QStringLiteral("did not answer")},
        {"crashes", script("crashes", "echo '1 1 1'; kill -SEGV $$"), QStringLiteral("crashed")},
        {"fails", script("fails", "echo '1 1 1'; exit 3"), QStringLiteral("exit status 3")},
        {"says nothing", script("silent", "exit 0"), QStringLiteral("an answer that cannot be read: \"\"")},
        {"garbage", script("garbage", "echo 'yes please'"), QStringLiteral("cannot be read: \"yes please\"")},
        {"devices without a server", script("contradicts", "echo '0 1 1'"), QStringLiteral("cannot be read: \"0 1 1\"")},
        {"its own report", script("reports", "echo 'The client library could not be loaded' >&2; echo '0 0 0'"),
         QStringLiteral("The client library could not be loaded")},
    };
    for (const Case &c : cases) {
        // Cleared for each case, so that the last entry cannot be one left by the case before.
        DiagnosticsRecorder::shared().clear();
        const AudioDeviceAvailability availability = PermissionManager::probeSoundServerThrough(c.path);
        EXPECT_FALSE(availability.soundServerReachable) << c.name;
        EXPECT_FALSE(availability.microphone || availability.systemAudio) << c.name;
        const auto entries = DiagnosticsRecorder::shared().entries(QStringLiteral("Permissions"));
        // Has to stop the test here: `last()` must not be called on an empty list.
        ASSERT_FALSE(entries.isEmpty()) << c.name;
        EXPECT_EQ(entries.last().level, LogLevel::Error) << c.name;
        EXPECT_TRUE(entries.last().message.contains(c.logged)) << c.name << ": " << entries.last().message.toStdString();
    }
}

TEST(PermissionManagerTest, TheHelpersAnswerReadsBackAsWritten)
{
    // These are all the answers there can be: without a server no device can be offered, and with
    // one the two devices give four combinations.
    for (const AudioDeviceAvailability &availability :
         {AudioDeviceAvailability{}, AudioDeviceAvailability{true, false, false}, AudioDeviceAvailability{true, true, false},
          AudioDeviceAvailability{true, false, true}, AudioDeviceAvailability{true, true, true}}) {
        const std::optional<AudioDeviceAvailability> read = decodeAvailability(encodeAvailability(availability));
        ASSERT_TRUE(read.has_value()) << encodeAvailability(availability).toStdString();
        EXPECT_EQ(read->soundServerReachable, availability.soundServerReachable);
        EXPECT_EQ(read->microphone, availability.microphone);
        EXPECT_EQ(read->systemAudio, availability.systemAudio);
    }
    // What is refused, in order: no answer at all, a missing line end, which may be a cut-off
    // answer, two flags, four flags, a digit other than 0 and 1, words, and a microphone without a
    // server.
    for (const QByteArray &refused : {QByteArray(), QByteArray("1 1 1"), QByteArray("1 1\n"), QByteArray("1 1 1 1\n"),
                                      QByteArray("1 2 1\n"), QByteArray("true true true\n"), QByteArray("0 1 0\n")})
        EXPECT_FALSE(decodeAvailability(refused).has_value()) << refused.toStdString();
}

TEST(PermissionManagerTest, AMissingSoundServerLibraryReadsAsNoSoundServerAndIsLogged)
{
    DiagnosticsRecorder::shared().clear();
    // The probe takes the way to get the client library as a function, so a missing library can be
    // played without removing one. The return type is written out because a lambda that only
    // throws would otherwise return void. The exception must be caught inside the probe; the
    // library's name then has to appear in the log.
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

// The application's event loop ends while a permission check waits for a sound check helper that
// does not answer: the helper is stopped and the check ends, changing nothing, before the
// application goes (otherwise the program's end waits for the helper, and the check is left
// awaiting an answer the application no longer hands over).
TEST(PermissionManagerTest, TheApplicationsEndStopsTheSoundCheckUnderWay)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString helper = folder.filePath(QStringLiteral("never-answers"));
    const QString pidFile = folder.filePath(QStringLiteral("helper.pid"));
    {
        QFile file(helper);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        const QByteArray pid = QFile::encodeName(pidFile);
        // The process id is written to a second file and renamed, so whoever waits for the pid
        // file never reads it half written. The exec makes sleep take over the shell's process, so
        // the id still names the running helper. Its 600 seconds outlast the 120 seconds allowed
        // below, so a program that waits for the helper to finish is caught as hanging.
        file.write("#!/bin/sh\necho $$ > \"" + pid + ".tmp\" && mv \"" + pid + ".tmp\" \"" + pid + "\"\nexec sleep 600\n");
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // The end of an application can only be observed from outside, so a small program of its own
    // is run beside the tests and told which helper to use and where its pid will appear.
    QProcess child;
    child.start(QCoreApplication::applicationDirPath() + QStringLiteral("/orvella-sound-check-at-exit"), {helper, pidFile});
    ASSERT_TRUE(child.waitForStarted()) << child.errorString().toStdString();
    // Only a hang lets this wait run out.
    const bool ended = child.waitForFinished(120000);
    // A hanging child is stopped before the assertion leaves the test.
    if (!ended)
        child.kill();
    ASSERT_TRUE(ended) << "the program hung at exit";
    const std::string errors = child.readAllStandardError().toStdString();
    // Checked along with the exit code, which means nothing after a crash. The child's error
    // output is attached to say which of its own checks failed.
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << errors;
    EXPECT_EQ(child.exitCode(), 0) << errors;
}
