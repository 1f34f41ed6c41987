// The recording service's states as the application distinguishes them.
#include "core/recording/ServiceState.h"

#include <gtest/gtest.h>

#include <cmath>

using orvella::core::ServiceState;

// Each row builds one state and lists what every accessor must return for it, including those that
// belong to another kind: a listening state has an empty message and progress 0.
TEST(ServiceStateTest, KindsAndPayloads)
{
    struct Case
    {
        const char *name;
        ServiceState state;
        bool running, transcribing, idle;
        QString message;
        double progress;
    };
    // Transcribing counts as running too, while an error or a download is neither running nor
    // idle. Progress is held between 0 and 1: 1.5 reads back as 1.0 and -0.1 as 0.0. NaN compares
    // false with any bound, so plain comparisons could let it through; it must read as 0.0.
    const Case cases[] = {
        {"idle", ServiceState::idle(), false, false, true, {}, 0},
        {"default is idle", ServiceState(), false, false, true, {}, 0},
        {"listening", ServiceState::running(false), true, false, false, {}, 0},
        {"transcribing", ServiceState::running(true), true, true, false, {}, 0},
        {"error", ServiceState::error(QStringLiteral("Microphone lost")), false, false, false, QStringLiteral("Microphone lost"), 0},
        {"download", ServiceState::downloadingModel(0.25), false, false, false, {}, 0.25},
        {"download above one", ServiceState::downloadingModel(1.5), false, false, false, {}, 1.0},
        {"download below zero", ServiceState::downloadingModel(-0.1), false, false, false, {}, 0.0},
        {"download not a number", ServiceState::downloadingModel(std::nan("")), false, false, false, {}, 0.0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.state.isRunning(), c.running) << c.name;
        EXPECT_EQ(c.state.isTranscribing(), c.transcribing) << c.name;
        EXPECT_EQ(c.state.isIdle(), c.idle) << c.name;
        EXPECT_EQ(c.state.errorMessage(), c.message) << c.name;
        EXPECT_DOUBLE_EQ(c.state.downloadProgress(), c.progress) << c.name;
    }
}

TEST(ServiceStateTest, EqualityIncludesThePayload)
{
    // Two states are equal when both their kind and what they carry agree. An error with an empty
    // message carries nothing visible, yet its kind still sets it apart from idle.
    EXPECT_EQ(ServiceState::running(true), ServiceState::running(true));
    EXPECT_NE(ServiceState::running(true), ServiceState::running(false));
    EXPECT_NE(ServiceState::error(QStringLiteral("a")), ServiceState::error(QStringLiteral("b")));
    EXPECT_NE(ServiceState::downloadingModel(0.1), ServiceState::downloadingModel(0.2));
    EXPECT_NE(ServiceState::idle(), ServiceState::error(QString()));
    EXPECT_EQ(ServiceState::idle(), ServiceState());
}
