#include "platform/AppRuntimeIdentity.h"

#include <gtest/gtest.h>

using namespace orvella;

TEST(AppRuntimeIdentityTest, ProductionAndQaDifferInEveryNameThatCouldCollide)
{
    const auto production = AppRuntimeIdentity::production();
    const auto qa = AppRuntimeIdentity::qa();
    struct Member
    {
        const char *name;
        QString AppRuntimeIdentity::*member;
    };
    for (const auto &m : {Member{"productName", &AppRuntimeIdentity::productName},
                          Member{"bundleIdentifier", &AppRuntimeIdentity::bundleIdentifier},
                          Member{"loggerSubsystem", &AppRuntimeIdentity::loggerSubsystem},
                          Member{"notificationPrefix", &AppRuntimeIdentity::notificationPrefix},
                          Member{"launchServiceName", &AppRuntimeIdentity::launchServiceName},
                          Member{"masterKeychainService", &AppRuntimeIdentity::masterKeychainService},
                          Member{"biometricKeychainService", &AppRuntimeIdentity::biometricKeychainService},
                          Member{"appPrivateKeychainGroup", &AppRuntimeIdentity::appPrivateKeychainGroup},
                          Member{"mcpShimIdentifier", &AppRuntimeIdentity::mcpShimIdentifier},
                          Member{"mcpKeychainService", &AppRuntimeIdentity::mcpKeychainService},
                          Member{"mcpSocketName", &AppRuntimeIdentity::mcpSocketName},
                          Member{"urlScheme", &AppRuntimeIdentity::urlScheme}}) {
        EXPECT_FALSE((production.*m.member).isEmpty()) << m.name;
        EXPECT_FALSE((qa.*m.member).isEmpty()) << m.name;
        EXPECT_NE(production.*m.member, qa.*m.member) << m.name;
    }
    // The two keychain services of one flavour must not collide with each other either.
    EXPECT_NE(production.masterKeychainService, production.biometricKeychainService);
    EXPECT_NE(qa.masterKeychainService, qa.biometricKeychainService);

    EXPECT_FALSE(production.isQA());
    EXPECT_TRUE(qa.isQA());
    EXPECT_TRUE(production.allowsProductionLoginItem);
    EXPECT_FALSE(qa.allowsProductionLoginItem);
}

TEST(AppRuntimeIdentityTest, NotificationNamesCarryTheFlavourPrefix)
{
    const auto production = AppRuntimeIdentity::production();
    const auto qa = AppRuntimeIdentity::qa();
    EXPECT_EQ(production.notificationName(QStringLiteral("startListening")),
              production.notificationPrefix + QStringLiteral(".startListening"));
    EXPECT_NE(production.notificationName(QStringLiteral("updaterWillRestart")),
              qa.notificationName(QStringLiteral("updaterWillRestart")));
}

TEST(AppRuntimeIdentityTest, TestProcessesNeverAllowTheLaunchService)
{
    ASSERT_TRUE(qEnvironmentVariableIsSet("ORVELLA_TEST_MODE"));
    EXPECT_FALSE(AppRuntimeIdentity::current().allowsProductionLoginItem);
    EXPECT_EQ(&AppRuntimeIdentity::current(), &AppRuntimeIdentity::current());
}
