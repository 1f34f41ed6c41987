// Starts the real program, each test in its own home and runtime folder, and checks how
// launches guard each other and what a running program carries.
#include "support/TestSession.h"

#include "BuildConfig.h"
#include "platform/AppRuntimeIdentity.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <map>
#include <memory>
#include <signal.h>

namespace {

// The build folder's program; the test executable sits in its "tests" folder.
QString programPath()
{
    const QString binaryDir = qEnvironmentVariable("ORVELLA_BINARY_DIR");
    if (!binaryDir.isEmpty())
        return binaryDir + QStringLiteral("/src/orvella");
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../src/orvella"));
}

struct LaunchGuardProcessTest : ::testing::Test
{
    QTemporaryDir home;
    std::vector<std::unique_ptr<QProcess>> processes;
    // The launches' runtime folder: "run" in the home unless a test chooses another.
    QString runtimeFolder;

    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        ASSERT_TRUE(QFile::exists(programPath())) << programPath().toStdString();
        for (const char *sub : {"/run", "/config", "/data", "/cache"})
            ASSERT_TRUE(QDir().mkpath(home.path() + QLatin1String(sub)));
        QFile::setPermissions(home.path() + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        runtimeFolder = home.path() + QStringLiteral("/run");
    }

    void TearDown() override
    {
        for (auto &process : processes) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    // `soundServer`: the address of a sound server handed to the program; none by default.
    QProcess *launch(const QStringList &arguments = {}, const QString &soundServer = {})
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeFolder);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home.path() + QStringLiteral("/cache"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("ORVELLA_TEST_MODE"), QStringLiteral("1"));
        env.insert(QStringLiteral("ORVELLA_REPORT_IDLE"), QStringLiteral("1"));
        env.remove(QStringLiteral("ORVELLA_FLAVOUR"));
        // The runtime folder above holds no sound server, and none is named either: these
        // launches run as on a machine without one, as they always have here.
        env.remove(QStringLiteral("PULSE_SERVER"));
        if (!soundServer.isEmpty())
            env.insert(QStringLiteral("PULSE_SERVER"), soundServer);
        process->setProcessEnvironment(env);
        process->start(programPath(), arguments);
        EXPECT_TRUE(process->waitForStarted(5000));
        processes.push_back(std::move(process));
        return processes.back().get();
    }

    // How long a launch may take to start or to end before the test calls it stuck. The waits
    // end with the event they wait for; the bound only stops a hung program, and leaves room
    // for a sanitized build on a machine busy with other tests.
    static constexpr int kStuckMs = 120000;

    // What each program wrote to standard error so far, kept for the failure's message.
    std::map<QProcess *, QByteArray> errorOutput;

    QByteArray errorsOf(QProcess *process)
    {
        QByteArray &seen = errorOutput[process];
        seen += process->readAllStandardError();
        return seen;
    }

    // Waits until the program's event loop runs (it says so on standard error).
    bool waitUntilIdle(QProcess *process, int timeoutMs = kStuckMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            process->waitForReadyRead(100);
            if (errorsOf(process).contains("orvella: event loop idle"))
                return true;
            if (process->state() == QProcess::NotRunning)
                return false;
        }
        return false;
    }

    static bool exitsWithin(QProcess *process, int timeoutMs)
    {
        return process->waitForFinished(timeoutMs);
    }

    static bool exits(QProcess *process) { return exitsWithin(process, kStuckMs); }

    // The program's defaults, where it keeps the times of its recent launches.
    QString defaultsFile() const { return home.path() + QStringLiteral("/config/Orvella/Orvella/defaults.ini"); }
    static QString launchHistoryKey() { return QStringLiteral("com.orvella.app.launchTimestamps"); }

    QVariantList launchHistory() const
    {
        return QSettings(defaultsFile(), QSettings::IniFormat).value(launchHistoryKey()).toList();
    }

    // Stops a running instance the way the service manager does.
    static void terminate(QProcess *process)
    {
        ::kill(pid_t(process->processId()), SIGTERM);
    }
};

} // namespace

TEST_F(LaunchGuardProcessTest, FirstLaunchRunsUntilTerminatedAndThenEndsCleanly)
{
    QProcess *first = launch();
    ASSERT_TRUE(waitUntilIdle(first)) << errorsOf(first).toStdString();
    EXPECT_FALSE(exitsWithin(first, 500)) << "a first launch keeps running";

    terminate(first);
    ASSERT_TRUE(exits(first)) << errorsOf(first).toStdString();
    EXPECT_EQ(first->exitStatus(), QProcess::NormalExit) << errorsOf(first).toStdString();
    EXPECT_EQ(first->exitCode(), 0) << errorsOf(first).toStdString();
    EXPECT_TRUE(first->readAllStandardOutput().startsWith("Orvella starting: "));
}

TEST_F(LaunchGuardProcessTest, SecondLaunchEndsAtOnceWhileTheFirstRuns)
{
    QProcess *first = launch();
    ASSERT_TRUE(waitUntilIdle(first));

    QProcess *second = launch();
    ASSERT_TRUE(exits(second));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_FALSE(second->readAllStandardError().contains("event loop idle"));

    EXPECT_EQ(first->state(), QProcess::Running);
    terminate(first);
    ASSERT_TRUE(exits(first));

    // With the first gone, the next launch is the running instance again.
    QProcess *third = launch();
    EXPECT_TRUE(waitUntilIdle(third));
}

TEST_F(LaunchGuardProcessTest, SimultaneousLaunchesLeaveExactlyOneRunning)
{
    QList<QProcess *> launched;
    for (int i = 0; i < 3; ++i)
        launched.append(launch());

    const auto ended = [&] {
        return std::count_if(launched.begin(), launched.end(),
                             [](QProcess *p) { return p->state() == QProcess::NotRunning; });
    };
    QElapsedTimer timer;
    timer.start();
    while (ended() < 2 && timer.elapsed() < kStuckMs)
        QTest::qWait(50);
    ASSERT_EQ(ended(), 2);
    for (QProcess *process : launched) {
        if (process->state() == QProcess::NotRunning)
            EXPECT_EQ(process->exitCode(), 0);
        else
            EXPECT_TRUE(waitUntilIdle(process)) << "the one left is the running instance";
    }
    QTest::qWait(300);
    EXPECT_EQ(ended(), 2);
}

TEST_F(LaunchGuardProcessTest, FourthLaunchWithinAMinuteReportsACrashLoop)
{
    // Three launches that die the way a crashing program does, each killed once its launch is
    // on record: all three fall within the minute however slowly the machine starts them.
    for (int i = 0; i < 3; ++i) {
        QProcess *crashing = launch();
        QElapsedTimer timer;
        timer.start();
        while (launchHistory().size() <= i && crashing->state() != QProcess::NotRunning && timer.elapsed() < kStuckMs)
            crashing->waitForReadyRead(50);
        ASSERT_EQ(launchHistory().size(), i + 1) << crashing->readAllStandardError().toStdString();
        crashing->kill();
        ASSERT_TRUE(exits(crashing));
    }

    QProcess *fourth = launch();
    ASSERT_TRUE(exits(fourth));
    EXPECT_EQ(fourth->exitCode(), 0);
    const QByteArray output = fourth->readAllStandardOutput();
    EXPECT_TRUE(output.contains("Orvella: Crash loop detected (3 launches in 60 seconds). Not restarting.\n"))
        << output.toStdString();
}

TEST_F(LaunchGuardProcessTest, LaunchThatReachesAReadyStateClearsTheHistoryFiveSecondsLater)
{
    QProcess *first = launch();
    ASSERT_TRUE(waitUntilIdle(first));
    EXPECT_TRUE(QSettings(defaultsFile(), QSettings::IniFormat).contains(launchHistoryKey())) << "the launch is recorded";

    EXPECT_TRUE(QTest::qWaitFor([&] { return !QSettings(defaultsFile(), QSettings::IniFormat).contains(launchHistoryKey()); }, kStuckMs));
    EXPECT_EQ(first->state(), QProcess::Running);
}

TEST_F(LaunchGuardProcessTest, TheRunningProgramCarriesNeitherMediaDecodingNorSoundOutputNorSpeechEngines)
{
    // Media files are decoded by a helper process; sound output and the speech engines are
    // modules loaded for playback and with the first transcription model: the program in the
    // tray maps neither FFmpeg, Qt Multimedia nor PocketSphinx and whisper.cpp's libraries,
    // also after its launch tasks (the model check at two seconds) ran. (Without its models, as
    // here, the launch preloads no model.) The launch's keyring reads run in the keyring
    // helper: neither QtKeychain, the keyring's client library nor the GLib stack behind it is
    // mapped.
    QProcess *program = launch();
    ASSERT_TRUE(waitUntilIdle(program));
    QTest::qWait(3000);
    ASSERT_EQ(program->state(), QProcess::Running);
    QFile maps(QStringLiteral("/proc/%1/maps").arg(program->processId()));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    ASSERT_TRUE(mapped.contains("libQt6Widgets")) << "the map lists the program's libraries";
    for (const char *library : {"libavcodec", "libavformat", "libswresample", "libQt6Multimedia", "liborvella_playback_output",
                                "liborvella_speech_engines", "libpocketsphinx", "libsphinxbase", "libblas", "liblapack",
                                "libsecret", "libgio", "libgobject", "libqt6keychain", "liborvella_keyring_client"})
        EXPECT_FALSE(mapped.contains(library)) << library;
}

TEST_F(LaunchGuardProcessTest, TheSoundServerAndDatabaseLibrariesAreLoadedWhenTheProgramFirstUsesThem)
{
    // The program's start loads neither the sound server's client library nor the codec
    // libraries behind it, nor the encrypted database library and OpenSSL's libcrypto behind
    // that, nor QtKeychain: the dynamic loader lists what it would load and runs nothing.
    QProcess listing;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_TRACE_LOADED_OBJECTS"), QStringLiteral("1"));
    listing.setProcessEnvironment(env);
    listing.start(programPath(), {});
    ASSERT_TRUE(listing.waitForFinished(kStuckMs));
    const QByteArray atStart = listing.readAllStandardOutput();
    ASSERT_TRUE(atStart.contains("libQt6Widgets")) << atStart.toStdString();
    for (const char *library : {"libpulse", "libsndfile", "libFLAC", "libvorbisenc", "libmpg123", "libmp3lame", "libsqlcipher", "libcrypto",
                                "libqt6keychain"})
        EXPECT_FALSE(atStart.contains(library)) << library;

    // The launch's permission check asks the sound server through the sound check helper: the
    // program learns the answer and maps neither the client library nor the codecs behind it,
    // with a server (the test session's) and without one. (The database library is loaded
    // when a library index is opened: the end-to-end tests' program opens the libraries they
    // fill.)
    const QString server = qEnvironmentVariable("PULSE_SERVER").isEmpty() && !qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")
                               ? QStringLiteral("unix:") + qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/pulse/native")
                               : qEnvironmentVariable("PULSE_SERVER");
    struct Case
    {
        const char *name;
        QString soundServer;
        QByteArray status; // the permission check's log line
    };
    for (const Case &c : {Case{"without a sound server", QString(), "Permission status changed from 5 to 4"},
                          Case{"with the session's sound server", server, "Permission status changed from 5 to 0"}}) {
        if (!c.soundServer.isEmpty() && !QFile::exists(c.soundServer.mid(5)))
            ORVELLA_MISSING_SERVICE() << "no sound server: run inside scripts/test-session.sh";
        QProcess *program = launch({}, c.soundServer);
        ASSERT_TRUE(waitUntilIdle(program)) << c.name;
        EXPECT_TRUE(QTest::qWaitFor([&] { return errorsOf(program).contains(c.status); }, kStuckMs))
            << c.name << ": " << errorsOf(program).toStdString();
        EXPECT_EQ(program->state(), QProcess::Running) << c.name;
        QFile maps(QStringLiteral("/proc/%1/maps").arg(program->processId()));
        ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
        const QByteArray mapped = maps.readAll();
        ASSERT_TRUE(mapped.contains("libQt6Widgets")) << "the map lists the program's libraries";
        for (const char *library : {"libpulse", "libsndfile", "libFLAC", "libvorbisenc", "libmpg123", "libmp3lame"})
            EXPECT_FALSE(mapped.contains(library)) << c.name << ": " << library;
        program->kill();
        program->waitForFinished(kStuckMs);
    }
}

TEST_F(LaunchGuardProcessTest, ASecondInstanceAndARefusedCrashLoopLaunchReadAndWriteNothing)
{
    const QString folder = home.path() + QStringLiteral("/config/Orvella/Orvella");
    const QString configuration = folder + QStringLiteral("/configuration.json");
    const QByteArray damaged = R"({"general": {"interfaceLanguage": 1e300, "showNotifications": false}})";
    const auto write = [&](const QByteArray &bytes) {
        QDir().mkpath(folder);
        QFile file(configuration);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    };
    const auto stored = [&] {
        QFile file(configuration);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    const auto setAside = [&] {
        return QDir(folder).entryList({QStringLiteral("configuration.json.corrupt-*")}, QDir::Files).size();
    };

    // The running instance repairs the damaged file once.
    write(damaged);
    QProcess *first = launch();
    ASSERT_TRUE(waitUntilIdle(first));
    ASSERT_TRUE(QTest::qWaitFor([&] { return stored() != damaged && !stored().isEmpty(); }, kStuckMs));
    EXPECT_EQ(setAside(), 1);

    // A second instance ends before it reads or writes anything of the user's.
    write(damaged);
    QProcess *second = launch();
    ASSERT_TRUE(exits(second));
    EXPECT_EQ(stored().toStdString(), damaged.toStdString());
    EXPECT_EQ(setAside(), 1);
    terminate(first);
    ASSERT_TRUE(exits(first));

    // So does a launch refused as the fourth within a minute.
    write(damaged);
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    {
        QSettings defaults(defaultsFile(), QSettings::IniFormat);
        defaults.setValue(launchHistoryKey(), QVariantList{now - 3, now - 2, now - 1});
    }
    QProcess *refused = launch();
    ASSERT_TRUE(exits(refused));
    EXPECT_TRUE(refused->readAllStandardOutput().contains("Crash loop detected"));
    EXPECT_EQ(stored().toStdString(), damaged.toStdString());
    EXPECT_EQ(setAside(), 1);
}

TEST_F(LaunchGuardProcessTest, ASecondLaunchHandsOverToTheFirstAlsoWhenTheRuntimeFolderIsTooDeepForASocket)
{
    struct Case
    {
        const char *name;
        QString runtime;
    };
    // The deep folder's socket path is longer than a socket address holds.
    const QString deep = home.path() + QStringLiteral("/run/") + QString(110, QLatin1Char('r'));
    for (const Case &c : {Case{"an ordinary runtime folder", home.path() + QStringLiteral("/run")}, Case{"a deep runtime folder", deep}}) {
        SCOPED_TRACE(c.name);
        runtimeFolder = c.runtime;
        ASSERT_TRUE(QDir().mkpath(runtimeFolder));
        QProcess *first = launch();
        ASSERT_TRUE(waitUntilIdle(first)) << errorsOf(first).toStdString();
        EXPECT_FALSE(errorsOf(first).contains("Cannot listen")) << errorsOf(first).toStdString();

        QProcess *second = launch();
        ASSERT_TRUE(exits(second));
        EXPECT_EQ(second->exitCode(), 0);
        EXPECT_TRUE(QTest::qWaitFor([&] { return errorsOf(first).contains("A later launch handed over to this instance"); }, kStuckMs))
            << errorsOf(first).toStdString();
        terminate(first);
        ASSERT_TRUE(exits(first));
    }
    QDir(QFileInfo(AppRuntimeIdentity::socketPathIn(deep, QStringLiteral("x"))).absolutePath()).removeRecursively();
}

TEST_F(LaunchGuardProcessTest, HelpVersionAndMistakenCallsAnswerOnTheirStreamAndStartNothing)
{
    // A running instance, which none of these calls may reach.
    QProcess *first = launch();
    ASSERT_TRUE(waitUntilIdle(first));

    // The product's name, then the version, on a line of its own.
    const QByteArray version = " " ORVELLA_VERSION "\n";
    struct Case
    {
        QStringList arguments;
        int exitCode;
        QByteArray standardOutput; // contained in it; empty: nothing is written there
        QByteArray standardError;  // the same for standard error
    };
    const QList<Case> cases{
        {{QStringLiteral("--help")}, 0, "Usage: orvella [options]", {}},
        {{QStringLiteral("-h")}, 0, "--version", {}},
        {{QStringLiteral("--version")}, 0, version, {}},
        {{QStringLiteral("-v")}, 0, version, {}},
        {{QStringLiteral("--record-now")}, 2, {}, "orvella: Unknown option 'record-now'."},
        {{QStringLiteral("--help"), QStringLiteral("--bogus")}, 2, {}, "Usage: orvella [options]"},
        {{home.path() + QStringLiteral("/meeting.wav")}, 2, {}, "does not open files given on the command line ("},
    };
    for (const Case &c : cases) {
        const std::string call = c.arguments.join(QLatin1Char(' ')).toStdString();
        QProcess *process = launch(c.arguments);
        ASSERT_TRUE(exits(process)) << call;
        const QByteArray output = process->readAllStandardOutput();
        const QByteArray errors = errorsOf(process);
        EXPECT_EQ(process->exitStatus(), QProcess::NormalExit) << call;
        EXPECT_EQ(process->exitCode(), c.exitCode) << call << ": " << errors.toStdString();
        if (c.standardOutput.isEmpty())
            EXPECT_TRUE(output.isEmpty()) << call << ": " << output.toStdString();
        else
            EXPECT_TRUE(output.contains(c.standardOutput)) << call << ": " << output.toStdString();
        if (c.standardError.isEmpty())
            EXPECT_TRUE(errors.isEmpty()) << call << ": " << errors.toStdString();
        else
            EXPECT_TRUE(errors.contains(c.standardError) && errors.contains("Usage: orvella [options]"))
                << call << ": " << errors.toStdString();
        // Nothing of the program started: no launch line, no event loop.
        EXPECT_FALSE(output.contains("Orvella starting")) << call;
        EXPECT_FALSE(errors.contains("event loop idle")) << call;
    }
    QTest::qWait(200);
    EXPECT_FALSE(errorsOf(first).contains("A later launch handed over")) << errorsOf(first).toStdString();
    EXPECT_EQ(first->state(), QProcess::Running);
    terminate(first);
    ASSERT_TRUE(exits(first));

    // Qt's own options still reach the application object.
    QProcess *styled = launch({QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("-style"), QStringLiteral("Fusion")});
    EXPECT_TRUE(waitUntilIdle(styled)) << errorsOf(styled).toStdString();
}
