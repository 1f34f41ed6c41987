#include "core/transcription/DecodingThreads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

using namespace orvella::core;
using namespace std::chrono_literals;

namespace {

// The figures a decode leaves: the thread ran for `running` and waited for `waiting`.
void decodeWith(DecodingThreads &threads, std::chrono::milliseconds running, std::chrono::milliseconds waiting)
{
    const ThreadSchedulerTimes atStart{std::chrono::seconds(100), std::chrono::seconds(50)};
    threads.noteDecode(atStart, {atStart.running + running, atStart.waiting + waiting});
}

} // namespace

TEST(DecodingThreadsTest, TheTeamFollowsTheProcessorsTheLastDecodesGot)
{
    struct Case
    {
        const char *name;
        int configured;
        // Each decode's running and waiting milliseconds, in order.
        std::vector<std::pair<int, int>> decodes;
        int next;
    };
    const std::vector<Case> cases = {
        {"free processors keep every thread", 4, {{1000, 0}, {1000, 10}, {1000, 250}}, 4},
        {"waiting as long as running halves the team", 4, {{1000, 1000}}, 2},
        {"waiting longer than running halves it again", 8, {{1000, 3000}, {500, 2000}}, 2},
        {"the team never drops below one thread", 2, {{100, 900}, {100, 900}, {100, 900}}, 1},
        {"some waiting keeps the team as it is", 4, {{1000, 1000}, {1000, 500}}, 2},
        {"decodes that hardly wait grow it a thread at a time", 8, {{100, 900}, {100, 900}, {1000, 0}}, 3},
        {"and up to the configured count only", 3, {{1000, 1000}, {1000, 0}, {1000, 0}, {1000, 0}}, 3},
        {"a single configured thread stays one", 1, {{100, 900}, {1000, 0}}, 1},
        {"figures of another thread change nothing", 4, {{0, 500}, {1000, -1}}, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DecodingThreads threads(c.configured);
        EXPECT_EQ(threads.next(), c.configured);
        for (const auto &[running, waiting] : c.decodes)
            decodeWith(threads, std::chrono::milliseconds(running), std::chrono::milliseconds(waiting));
        EXPECT_EQ(threads.next(), c.next);
    }
}

TEST(DecodingThreadsTest, NoConfiguredThreadsMeansOne)
{
    EXPECT_EQ(DecodingThreads(0).next(), 1);
    EXPECT_EQ(DecodingThreads(-3).configured(), 1);
}

TEST(DecodingThreadsTest, TheCallingThreadsSchedulerTimesAreReadAndGrowWithItsWork)
{
    const std::optional<ThreadSchedulerTimes> before = ThreadSchedulerTimes::ofCallingThread();
    ASSERT_TRUE(before.has_value()) << "Linux keeps every thread's scheduler statistics";
    // Work until the thread has run a measurable while, whatever else the computer runs.
    std::optional<ThreadSchedulerTimes> after;
    volatile double sink = 0;
    do {
        for (int i = 0; i < 1000000; ++i)
            sink = sink + double(i) * 1e-9;
        after = ThreadSchedulerTimes::ofCallingThread();
        ASSERT_TRUE(after.has_value());
    } while (after->running - before->running < 5ms);
    EXPECT_GE(after->waiting, before->waiting);
}
