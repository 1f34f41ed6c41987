/*
 * Ends the test program on an unmarked skip under CI, and settles asynchronous work that tests
 * leave behind.
 */
#include "support/TestSession.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QThreadPool>
#include <QTimer>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvella::test {

bool underContinuousIntegration()
{
    // Only the exact value "true" counts; "1" or an unset variable does not.
    return qgetenv("CI") == "true";
}

namespace {

class SkipGuard : public ::testing::EmptyTestEventListener
{
    void OnTestPartResult(const ::testing::TestPartResult &result) override
    {
        if (!result.skipped() || std::strncmp(result.message(), kNotApplicablePrefix, std::strlen(kNotApplicablePrefix)) == 0)
            return;
        // Ended before the "[  SKIPPED ]" line, which would make the run count it as a skip.
        std::fprintf(stderr, "%s:%d: a test was skipped under CI=true: %s\n", result.file_name() ? result.file_name() : "?",
                     result.line_number(), result.message());
        // _Exit runs no exit handlers and need not flush streams, so the message is flushed first.
        std::fflush(stderr);
        std::_Exit(1);
    }
};

} // namespace

void drainPendingWork()
{
    // Cancelled sleeps notice their cancellation within 20 ms; this leaves them several turns.
    constexpr int kDrainMilliseconds = 100;
    // Jobs finish first, for at most ten seconds, so that what they post is there for the loop
    // below to deliver.
    QThreadPool::globalInstance()->waitForDone(10000);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QEventLoop loop;
    QTimer::singleShot(kDrainMilliseconds, &loop, &QEventLoop::quit);
    loop.exec();
    // Callbacks run by the loop may have started jobs or called deleteLater(), so both steps are
    // repeated.
    QThreadPool::globalInstance()->waitForDone(10000);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void installContinuousIntegrationSkipGuard()
{
    // The listener list takes ownership of the guard.
    if (underContinuousIntegration())
        ::testing::UnitTest::GetInstance()->listeners().Append(new SkipGuard);
}

} // namespace orvella::test
