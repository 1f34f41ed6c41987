// The library-key windows as the application object declares them: each identifier shows its
// view over the application's one migration service, and the windows lead into each other.
#include "OrvellaAppFixture.h"
#include "support/VirtualClock.h"

#include "app/AppDelegate.h"
#include "app/AppState.h"
#include "app/OrvellaApp.h"
#include "app/WindowRegistry.h"
#include "platform/ActivationPolicy.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "protection/EncryptionMigrationView.h"
#include "protection/MasterCarriageWaitView.h"
#include "protection/RecoveryRestoreView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using namespace orvella;
using namespace std::chrono_literals;

namespace {

// Opens the library-key windows by identifier through the application's window registry, then
// clicks their buttons and asks the registry which windows exist. The inherited fixture supplies
// the application object, and the helper here finds the expected view inside an opened window.
class KeyWindowScenesTest : public test::OrvellaAppFixture
{
protected:
    // Returns null when the window does not open or holds no such view. The expectation inside
    // does not stop the test, so callers assert the result before using it.
    template<typename View>
    View *contentOf(const QString &identifier)
    {
        QWidget *window = app->windows()->open(identifier);
        EXPECT_TRUE(window) << identifier.toStdString();
        return window ? window->findChild<View *>() : nullptr;
    }
};

} // namespace

TEST_F(KeyWindowScenesTest, EachKeyWindowShowsItsViewAndNotNowClosesTheMigration)
{
    ASSERT_TRUE(contentOf<RecoveryRestoreView>(QStringLiteral("recovery-restore")));
    auto *migration = contentOf<EncryptionMigrationView>(QStringLiteral("encryption-migration"));
    ASSERT_TRUE(migration);
    migration->findChild<QPushButton *>(QStringLiteral("encryption-migration-not-now"))->click();
    // Deferred deletions wait for the event loop, which does not run here. They are delivered by
    // hand so that a window closing that way is gone before the registry is asked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(app->windows()->window(QStringLiteral("encryption-migration")));
}

TEST_F(KeyWindowScenesTest, TheKeyWaitWindowOpensTheRestoreWindowAndStaysOpen)
{
    // Rules out a restore window that was open already, so the later check shows that the click
    // opened it.
    ASSERT_FALSE(app->windows()->window(QStringLiteral("recovery-restore")));
    auto *wait = contentOf<MasterCarriageWaitView>(QStringLiteral("master-carriage-wait"));
    ASSERT_TRUE(wait);
    auto *restore = wait->findChild<QPushButton *>(QStringLiteral("master-carriage-restore"));
    ASSERT_TRUE(restore);
    restore->click();
    EXPECT_TRUE(app->windows()->window(QStringLiteral("recovery-restore")));
    EXPECT_TRUE(app->windows()->window(QStringLiteral("master-carriage-wait")));
}
