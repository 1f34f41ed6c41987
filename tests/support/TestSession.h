#pragma once

// What the tests expect of the private test session (scripts/test-session.sh): a session bus,
// an unlocked test keyring, a sound server, an X display, and the tools that make test audio.
//
// A test that lacks one of them stops with ORVELLA_MISSING_SERVICE() << "why": outside CI it is
// skipped, under CI=true it fails, so CI never passes with its end-to-end tests skipped. A
// test that does not apply to this run at all (no screenshots were asked for, the superuser
// runs it) says so with ORVELLA_SKIP_NOT_APPLICABLE() << "why"; under CI=true every other
// skip ends the test program with a failure.

#include <gtest/gtest.h>

namespace orvella::test {

// CI=true in the environment.
bool underContinuousIntegration();

inline ::testing::TestPartResult::Type missingServiceResult()
{
    return underContinuousIntegration() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

inline constexpr const char *kNotApplicablePrefix = "not applicable here: ";

// Under CI=true, a skip not marked as not applicable ends the program with a failure.
void installContinuousIntegrationSkipGuard();

// Lets the work a test's destroyed objects left behind end: waits for the shared thread pool
// and runs the event loop for a moment, so that coroutines suspended on a timer, a queued call
// or a worker's result see their cancellation and finish (the leak check of the sanitizer
// build would report their frames). For a fixture's tear-down: it runs whatever is pending,
// callbacks of jobs whose owners are gone included.
void drainPendingWork();

} // namespace orvella::test

#define ORVELLA_MISSING_SERVICE()                                                                               \
    return ::testing::internal::AssertHelper(::orvella::test::missingServiceResult(), __FILE__, __LINE__,       \
                                             "the test session lacks what this test needs")                      \
        = ::testing::Message()

#define ORVELLA_SKIP_NOT_APPLICABLE() GTEST_SKIP() << ::orvella::test::kNotApplicablePrefix
