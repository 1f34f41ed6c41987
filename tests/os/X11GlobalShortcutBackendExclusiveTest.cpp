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

QString testDisplay() { return qEnvironmentVariable("ORVELLA_TEST_DISPLAY"); }

bool sendKeys(const QString &display, const QString &keys)
{
    QProcess xdotool;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    xdotool.setProcessEnvironment(environment);
    xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("key"), keys});
    const bool finished = xdotool.waitForFinished(10000);
    if (!finished || xdotool.exitStatus() != QProcess::NormalExit || xdotool.exitCode() != 0) {
        ADD_FAILURE() << "xdotool " << keys.toStdString() << ": " << xdotool.errorString().toStdString() << " "
                      << xdotool.readAllStandardError().toStdString();
        return false;
    }
    return true;
}

bool waitFor(const std::function<bool()> &condition, int milliseconds = 5000)
{
    QDeadlineTimer deadline(milliseconds);
    while (!condition() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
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
    UserDefaults defaults(dir.filePath(QStringLiteral("defaults.ini")));
    KeyboardShortcuts shortcuts(backend, defaults);
    const KeyboardShortcutName record{QStringLiteral("startListening"),
                                      QKeySequence(QKeyCombination(Qt::ControlModifier | Qt::AltModifier, Qt::Key_R))};
    const KeyboardShortcutName library{QStringLiteral("openLibrary"),
                                       QKeySequence(QKeyCombination(Qt::ControlModifier | Qt::AltModifier, Qt::Key_L))};
    int recordCount = 0, libraryCount = 0;
    shortcuts.onKeyUp(record, [&] { ++recordCount; });
    shortcuts.onKeyUp(library, [&] { ++libraryCount; });
    ASSERT_TRUE(shortcuts.isRegistered(record));

    ASSERT_TRUE(sendKeys(testDisplay(), QStringLiteral("ctrl+alt+r")));
    EXPECT_TRUE(waitFor([&] { return recordCount == 1; }));
    EXPECT_EQ(libraryCount, 0);

    // A key without the modifiers is not the shortcut.
    ASSERT_TRUE(sendKeys(testDisplay(), QStringLiteral("r")));
    waitFor([] { return false; }, 300);
    EXPECT_EQ(recordCount, 1);

    // A new combination applies at once; the old one no longer fires.
    shortcuts.setShortcut(library, QKeySequence(QKeyCombination(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_F5)));
    ASSERT_TRUE(sendKeys(testDisplay(), QStringLiteral("ctrl+alt+l")));
    ASSERT_TRUE(sendKeys(testDisplay(), QStringLiteral("ctrl+shift+F5")));
    EXPECT_TRUE(waitFor([&] { return libraryCount == 1; }));
    waitFor([] { return false; }, 300);
    EXPECT_EQ(libraryCount, 1);
}

TEST(X11GlobalShortcutBackendExclusiveTest, WithoutAnXServerShortcutsAreUnavailable)
{
    for (const auto &display : {QString(), QStringLiteral(":987")}) {
        X11GlobalShortcutBackend backend(display);
        EXPECT_FALSE(backend.isAvailable()) << display.toStdString();
        EXPECT_FALSE(backend.unavailableReason().isEmpty());
        EXPECT_FALSE(backend.grab(QKeyCombination(Qt::ControlModifier | Qt::AltModifier, Qt::Key_R)));
    }
}
