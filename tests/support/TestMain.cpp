// Entry point of every test executable: a QApplication on the offscreen platform, with the
// standard paths in test mode so nothing of the user's own files is touched.
#include "support/SymbolShapes.h"
#include "support/TestSession.h"

#include "core/library/CryptoLibraryLifetime.h"
#include "platform/EnglishPluralForms.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <optional>

int main(int argc, char **argv)
{
    orvella::core::keepCryptoLibraryUntilExit();
    qputenv("ORVELLA_TEST_MODE", "1");
    // Every test process has a home of its own, under the test session's home when there is
    // one: the test-mode folders lie below it, and the program's start-up clears some of them
    // (the leftovers of dropped audio), which must not take files from a test that runs in
    // another process at the same moment. Programs a test starts, a test program among them,
    // share its home.
    std::optional<QTemporaryDir> processHome;
    if (!qEnvironmentVariableIsSet("ORVELLA_TEST_PROCESS_HOME")) {
        const QString homes = qEnvironmentVariableIsSet("ORVELLA_IN_TEST_SESSION") ? QDir::homePath() : QDir::tempPath();
        processHome.emplace(homes + QStringLiteral("/orvella-test-process-XXXXXX"));
        if (!processHome->isValid()) {
            std::fprintf(stderr, "cannot make a home for this test process below %s\n", qPrintable(homes));
            return 1;
        }
        qputenv("HOME", QFile::encodeName(processHome->path()));
        qputenv("ORVELLA_TEST_PROCESS_HOME", QFile::encodeName(processHome->path()));
        // A runtime folder of its own as well: the program keeps short-lived private files
        // there (shared snippets) and clears their leftovers when it starts, which must not
        // happen to another test process's files either. The session's bus and sound server
        // are named explicitly first, since their clients otherwise look for them there.
        const QString sharedRuntime = qEnvironmentVariable("XDG_RUNTIME_DIR");
        if (!sharedRuntime.isEmpty()) {
            if (!qEnvironmentVariableIsSet("PULSE_SERVER") && QFileInfo::exists(sharedRuntime + QStringLiteral("/pulse/native")))
                qputenv("PULSE_SERVER", QFile::encodeName(QStringLiteral("unix:") + sharedRuntime + QStringLiteral("/pulse/native")));
            if (!qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS") && QFileInfo::exists(sharedRuntime + QStringLiteral("/bus")))
                qputenv("DBUS_SESSION_BUS_ADDRESS", QFile::encodeName(QStringLiteral("unix:path=") + sharedRuntime + QStringLiteral("/bus")));
        }
        const QString runtime = processHome->filePath(QStringLiteral("run"));
        if (!QDir().mkpath(runtime) || !QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
            std::fprintf(stderr, "cannot make a runtime folder for this test process in %s\n", qPrintable(processHome->path()));
            return 1;
        }
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    }
    // Tests that start the real program find it under the build folder.
    if (!qEnvironmentVariableIsSet("ORVELLA_BINARY_DIR"))
        qputenv("ORVELLA_BINARY_DIR", ORVELLA_TEST_BINARY_DIR);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    QApplication::setOrganizationName(QStringLiteral("Orvella"));
    QApplication::setApplicationName(QStringLiteral("Orvella"));
    QApplication app(argc, argv);
    // As the program does at start-up: counted texts read "1 speaker", not "1 speakers".
    if (!orvella::installEnglishPluralForms()) {
        std::fprintf(stderr, "the English plural forms are missing from the resources\n");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    orvella::test::installContinuousIntegrationSkipGuard();
    orvella::test::installUnmappedSymbolGuard();
    return RUN_ALL_TESTS();
}
