// Entry point of every test executable: a QApplication on the offscreen platform, with the
// standard paths in test mode so nothing of the user's own files is touched.
#include "support/TestSession.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QStandardPaths>

int main(int argc, char **argv)
{
    qputenv("ORVELLA_TEST_MODE", "1");
    // Tests that start the real program find it under the build folder.
    if (!qEnvironmentVariableIsSet("ORVELLA_BINARY_DIR"))
        qputenv("ORVELLA_BINARY_DIR", ORVELLA_TEST_BINARY_DIR);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    QApplication::setOrganizationName(QStringLiteral("Orvella"));
    QApplication::setApplicationName(QStringLiteral("Orvella"));
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    orvella::test::installContinuousIntegrationSkipGuard();
    return RUN_ALL_TESTS();
}
