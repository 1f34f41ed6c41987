#pragma once

// The application object with its delegate over a temporary home, a virtual clock and a private
// notification centre, as the window tests start it.
#include "support/TestSession.h"
#include "support/VirtualClock.h"

#include "app/AppDelegate.h"
#include "app/OrvellaApp.h"
#include "platform/ActivationPolicy.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QWidget>

namespace orvella::test {

class OrvellaAppFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        defaults = std::make_unique<UserDefaults>(home.filePath(QStringLiteral("defaults.ini")));
        AppDelegate::Environment delegateEnv = AppDelegate::Environment::standard();
        delegateEnv.clock = &clock;
        delegateEnv.notificationCenter = &center;
        delegateEnv.defaults = defaults.get();
        delegateEnv.console = [](const QString &) {};
        delegate = std::make_unique<AppDelegate>(delegateEnv);
        OrvellaApp::Environment env;
        env.clock = &clock;
        env.activationPolicy = &policy;
        env.notificationCenter = &center;
        env.defaults = defaults.get();
        app = std::make_unique<OrvellaApp>(delegate.get(), env);
        app->start();
    }

    void TearDown() override
    {
        app.reset();
        for (QWidget *window : QApplication::topLevelWidgets())
            window->close();
        // What the application's start left running (the library's opening, its services'
        // first answers) ends here, not in a later test's event loop after this home is gone.
        drainPendingWork();
    }

    QTemporaryDir home;
    VirtualClock clock;
    ActivationPolicyState policy;
    NotificationCenter center;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<AppDelegate> delegate;
    std::unique_ptr<OrvellaApp> app;
};

} // namespace orvella::test
