/*
 * Starts real system programs through the runner and checks both kinds of outcome: a ProcessResult
 * with output, exit code and crash state for a program that ended, and a ProcessStartError for one
 * that is missing or overruns its timeout.
 */
#include "os/SystemProcessRunner.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

using namespace orvella;

TEST(SystemProcessRunner, PassesArgumentsVerbatimWithoutAShell)
{
    os::SystemProcessRunner runner;
    const QStringList arguments{QStringLiteral("two words"), QStringLiteral("$HOME"), QStringLiteral("a;b|c"),
                                QStringLiteral("*")};
    // printf repeats its format until the arguments run out, so each argument comes back in its
    // own brackets. A shell would have expanded or split these values.
    const ProcessResult result = runner.run(QStringLiteral("printf"), QStringList{QStringLiteral("[%s]\\n")} + arguments);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.standardOutput, QByteArray("[two words]\n[$HOME]\n[a;b|c]\n[*]\n"));
}

TEST(SystemProcessRunner, ReportsExitCodeAndStandardError)
{
    os::SystemProcessRunner runner;
    const ProcessResult result = runner.run(QStringLiteral("ls"), {QStringLiteral("/nonexistent-orvella-path")});
    EXPECT_FALSE(result.succeeded());
    EXPECT_NE(result.exitCode, 0);
    EXPECT_FALSE(result.crashed);
    EXPECT_FALSE(result.standardError.isEmpty());
}

TEST(SystemProcessRunner, MissingProgramThrows)
{
    os::SystemProcessRunner runner;
    EXPECT_THROW(runner.run(QStringLiteral("/nonexistent/orvella-helper"), {}), ProcessStartError);
}

TEST(SystemProcessRunner, ProgramThatOverrunsItsTimeoutIsKilledAndThrows)
{
    os::SystemProcessRunner runner;
    QElapsedTimer timer;
    timer.start();
    // The limit is 300 ms against a 30 second sleep; returning within 5 seconds shows that the
    // runner did not wait for the program's own end.
    EXPECT_THROW(runner.run(QStringLiteral("sleep"), {QStringLiteral("30")}, 300), ProcessStartError);
    EXPECT_LT(timer.elapsed(), 5000);
}

TEST(SystemProcessRunner, ProgramKilledBySignalIsACrash)
{
    os::SystemProcessRunner runner;
    // The shell replaces $$ with its own pid and so kills itself.
    const ProcessResult result = runner.run(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("kill -KILL $$")});
    EXPECT_TRUE(result.crashed);
    EXPECT_FALSE(result.succeeded());
}
