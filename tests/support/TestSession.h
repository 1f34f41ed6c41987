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

} // namespace orvella::test

#define ORVELLA_MISSING_SERVICE()                                                                               \
    return ::testing::internal::AssertHelper(::orvella::test::missingServiceResult(), __FILE__, __LINE__,       \
                                             "the test session lacks what this test needs")                      \
        = ::testing::Message()

#define ORVELLA_SKIP_NOT_APPLICABLE() GTEST_SKIP() << ::orvella::test::kNotApplicablePrefix
