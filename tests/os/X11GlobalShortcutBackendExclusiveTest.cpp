// Grabs keys on the test session's shared X display, so these tests run alone.
#include "support/TestSession.h"
#include "os/shortcuts/X11GlobalShortcutBackend.h"

#include "platform/KeyboardShortcuts.h"
#include "platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace orvella;
using namespace orvella::os;

namespace {

// Empty when the variable is not set, which the tests below take as having no display to use.
QString testDisplay() { return qEnvironmentVariable("ORVELLA_TEST_DISPLAY"); }

// Sends the keys from a separate xdotool process, whose DISPLAY alone is changed. A failure is
// recorded here with its details, and the false result lets the caller stop its test.
bool sendKeys(const QString &display, const QString &keys)
{
    QProcess xdotool;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    xdotool.setProcessEnvironment(environment);
    xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("key"), keys});
    const bool finished = xdotool.waitForFinished(10000);
    // waitForFinished() also returns false when xdotool could not be started, so the message
    // includes the process error beside its error output.
    if (!finished || xdotool.exitStatus() != QProcess::NormalExit || xdotool.exitCode() != 0) {
        ADD_FAILURE() << "xdotool " << keys.toStdString() << ": " << xdotool.errorString().toStdString() << " "
                      << xdotool.readAllStandardError().toStdString();
        return false;
    }
    return true;
}

// Runs the event loop while it waits, because the shortcut callbacks arrive through it; a plain
// sleep would never see them. A condition that stays false makes this a fixed pause during which
// events are still handled.
bool waitFor(const std::function<bool()> &condition, int milliseconds = 5000)
{
    QDeadlineTimer deadline(milliseconds);
    while (!condition() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Asked once more, since the last round of events may have met the condition just as the time
    // ran out.
    return condition();
}

} // namespace

TEST(X11GlobalShortcutBackendExclusiveTest, RegisteredShortcutFiresWhenItsKeysAreSent)
{
    if (testDisplay().isEmpty() || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        ORVELLA_MISSING_SERVICE() << "needs the test session's X display and xdotool";
    auto backend = std::make_shared<X11GlobalShortcutBackend>(testDisplay());
    ASSERT_TRUE(backend->isAvailable()) << backend->unavailableReason().toStdString();

    QTemporaryDir dir;
    // The settings live in a temporary file, so the shortcuts a user has stored neither affect the
    // test nor get changed by it.
    UserDefaults defaults(dir.filePath(QStringLiteral("defaults.ini")));
    KeyboardShortcuts shortcuts(backend, defaults);
    // The combination given with the name is in force until setShortcut() replaces it, so
    // Ctrl+Alt+R works below without being set.
    const KeyboardShortcutName record{QStringLiteral("startListening"),
                                      QKeySequence(QKeyCombination(Qt::ControlModifier | Qt::AltModifier, Qt::Key_R))};
    const KeyboardShortcutName library{QStringLiteral("openLibrary"),
                                       QKeySequence(QKeyCombination(Qt::ControlModifier | Qt::AltModifier, Qt::Key_L))};
    int recordCount = 0, libraryCount = 0;
    shortcuts.onKeyUp(record, [&] { ++recordCount; });
    shortcuts.onKeyUp(library, [&] { ++libraryCount; });
    ASSERT_TRUE(shortcuts.isRegistered(record));

    ASSERT_TRUE(sendKeys(testDisplay(), QStringLiteral("ctrl+alt+r")));
    // xdotool has ended by now, but the key event may still be waiting to be handled, so the count
    // is not checked right away.
    EXPECT_TRUE(waitFor([&] { return recordCount == 1; }));
    EXPECT_EQ(libraryCount, 0);

    // A key without the modifiers is not the shortcut.
    ASSERT_TRUE(sendKeys(testDisplay(), QStringLiteral("r")));
    // Nothing is expected, so the result is ignored: the 300 ms only give a wrong callback time to
    // arrive.
    waitFor([] { return false; }, 300);
    EXPECT_EQ(recordCount, 1);

    // A new combination applies at once; the old one no longer fires.
    shortcuts.setShortcut(library, QKeySequence(QKeyCombination(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_F5)));
    // The old keys go first. If they still fired, both presses would count and the total would
    // reach 2 by the end of the extra pause.
    ASSERT_TRUE(sendKeys(testDisplay(), QStringLiteral("ctrl+alt+l")));
    ASSERT_TRUE(sendKeys(testDisplay(), QStringLiteral("ctrl+shift+F5")));
    EXPECT_TRUE(waitFor([&] { return libraryCount == 1; }));
    waitFor([] { return false; }, 300);
    EXPECT_EQ(libraryCount, 1);
}

TEST(X11GlobalShortcutBackendExclusiveTest, WithoutAnXServerShortcutsAreUnavailable)
{
    // An empty display name, and one where no server is expected to answer.
    for (const auto &display : {QString(), QStringLiteral(":987")}) {
        X11GlobalShortcutBackend backend(display);
        EXPECT_FALSE(backend.isAvailable()) << display.toStdString();
        EXPECT_FALSE(backend.unavailableReason().isEmpty());
        // Calling grab() without a display is allowed and simply reports failure.
        EXPECT_FALSE(backend.grab(QKeyCombination(Qt::ControlModifier | Qt::AltModifier, Qt::Key_R)));
    }
}

TEST(X11GlobalShortcutBackendExclusiveTest, UnloadableClientLibraryLeavesShortcutsUnavailableWithItsReason)
{
    // The display has to work, so that the libraries are the only possible cause of the failures
    // below.
    if (testDisplay().isEmpty())
        ORVELLA_MISSING_SERVICE() << "needs the test session's X display";
    // The libraries are loaded with the first backend; one that is missing, or that lacks a
    // function the backend calls, leaves the display unused.
    const struct
    {
        const char *what;
        // The client library comes first and the key symbol library second; each case spoils one
        // of them and leaves the other as it should be.
        X11GlobalShortcutBackend::ClientLibraries libraries;
    } cases[] = {
        {"missing key symbol library", {QStringLiteral("libxcb.so.1"), QStringLiteral("liborvella-missing-keysyms.so.1")}},
        {"missing client library", {QStringLiteral("liborvella-missing-xcb.so.1"), QStringLiteral("libxcb-keysyms.so.1")}},
        {"library without the client functions", {QStringLiteral("libc.so.6"), QStringLiteral("libxcb-keysyms.so.1")}},
    };
    // The first two cases fail when a library is loaded. In the third libc.so.6 does load, but it
    // lacks the xcb functions, so the failure comes when they are looked up. All three give the
    // same reason.
    for (const auto &testCase : cases) {
        X11GlobalShortcutBackend backend(testDisplay(), testCase.libraries);
        EXPECT_FALSE(backend.isAvailable()) << testCase.what;
        EXPECT_EQ(backend.unavailableReason(),
                  QStringLiteral("Global keyboard shortcuts need the X client libraries; they could not be loaded."))
            << testCase.what;
        const QKeyCombination combination(Qt::ControlModifier | Qt::AltModifier, Qt::Key_R);
        EXPECT_FALSE(backend.grab(combination)) << testCase.what;
        // Nothing was grabbed, so this call has nothing to release; it only has to return.
        backend.ungrab(combination);
    }
    // The default libraries are loaded beside them as usual.
    EXPECT_TRUE(X11GlobalShortcutBackend(testDisplay()).isAvailable());
}
