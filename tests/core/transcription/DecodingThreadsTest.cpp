#include "core/transcription/DecodingThreads.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <vector>

using namespace orvella::core;
using namespace std::chrono_literals;

namespace {

// The figures a decode leaves: the thread ran for `running` and waited for `waiting`, over
// `wall` during which the allowed processors stood idle for `idle` added up (no idle figures
// when `wall` is zero).
void decodeWith(DecodingThreads &threads, std::chrono::milliseconds running, std::chrono::milliseconds waiting,
                std::chrono::milliseconds wall = 0ms, std::chrono::milliseconds idle = 0ms)
{
    const ThreadSchedulerTimes atStart{std::chrono::seconds(100), std::chrono::seconds(50)};
    DecodeConditions decode{atStart, {atStart.running + running, atStart.waiting + waiting}, std::nullopt, std::nullopt};
    if (wall > 0ms) {
        decode.idleAtStart = ProcessorIdleTime{std::chrono::seconds(7000), std::chrono::seconds(3000)};
        decode.idleAtEnd = ProcessorIdleTime{decode.idleAtStart->idle + idle, decode.idleAtStart->at + wall};
    }
    threads.noteDecode(decode);
}

} // namespace

TEST(DecodingThreadsTest, TheTeamFollowsTheProcessorsTheLastDecodesGot)
{
    struct Case
    {
        const char *name;
        int configured;
        // Each decode's running and waiting milliseconds, in order.
        std::vector<std::array<int, 4>> decodes; // running, waiting, wall, idle ms (wall 0: no idle figures)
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
        {"decodes that leave no processor idle follow the thread's waits", 4, {{1000, 1000, 1000, 400}}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DecodingThreads threads(c.configured);
        EXPECT_EQ(threads.next(), c.configured);
        for (const auto &[running, waiting, wall, idle] : c.decodes)
            decodeWith(threads, std::chrono::milliseconds(running), std::chrono::milliseconds(waiting),
                       std::chrono::milliseconds(wall), std::chrono::milliseconds(idle));
        EXPECT_EQ(threads.next(), c.next);
    }
}

// The calling thread waits now and then while processors stand idle (the team's other threads
// and the program's own make it wait): such waits must not shrink the team, and a team that
// shrank while the processors were taken gets its threads back once they are free again.
TEST(DecodingThreadsTest, IdleProcessorsKeepAndRestoreTheConfiguredThreads)
{
    struct Case
    {
        const char *name;
        int configured;
        std::vector<std::array<int, 4>> decodes; // running, waiting, wall, idle ms
        int next;
    };
    const std::vector<Case> cases = {
        {"waits while six processors idle keep the team", 2, {{1000, 1100, 1200, 7200}, {1000, 3000, 2000, 12000}}, 2},
        {"a shrunk team is whole again after one decode beside idle processors", 8,
         {{1000, 3000, 1500, 0}, {500, 2000, 1000, 0}, {1000, 900, 1000, 6500}}, 8},
        {"it grows by the processors that were idle", 8, {{1000, 3000, 1500, 0}, {1000, 3000, 1500, 0}, {1000, 900, 1000, 2500}}, 4},
        {"less than one idle processor is no free processor", 4, {{1000, 1000, 1000, 900}}, 2},
        {"and never beyond the configured count", 2, {{1000, 0, 1000, 7000}}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DecodingThreads threads(c.configured);
        for (const auto &[running, waiting, wall, idle] : c.decodes)
            decodeWith(threads, std::chrono::milliseconds(running), std::chrono::milliseconds(waiting),
                       std::chrono::milliseconds(wall), std::chrono::milliseconds(idle));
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

TEST(DecodingThreadsTest, TheAllowedProcessorsIdleTimeIsReadAndNeverGoesBack)
{
    const std::optional<ProcessorIdleTime> first = ProcessorIdleTime::ofAllowedProcessors();
    ASSERT_TRUE(first.has_value()) << "Linux keeps every processor's statistics";
    std::optional<ProcessorIdleTime> later;
    do {
        later = ProcessorIdleTime::ofAllowedProcessors();
        ASSERT_TRUE(later.has_value());
    } while (later->at == first->at);
    EXPECT_GT(later->at, first->at);
    EXPECT_GE(later->idle, first->idle);
}
