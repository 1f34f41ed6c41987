// The speaker analysis on held-out voices (SpeakerEvaluation.h): the benchmark prints these
// figures; here each keeps a floor, so that a change that makes any of them worse fails.
// The floors are the figures measured when they were set, less a small allowance.

#include "core/speakers/SpeakerEvaluation.h"
#include "support/TestSession.h"

#include <gtest/gtest.h>

using namespace orvella;
namespace evaluation = orvella::testing::evaluation;

namespace {

// Floors (and ceilings) of the figures. Measured when set: every voice found, under 5 % of the
// speech unassigned and an error rate under 10 % in all six conversations (the worst 9.9 %);
// 2.0 % of the speech unassigned and an error rate of 4.5 % on average (5.4 % before the grouping
// left the frames of a room's ringing out of its statistics); at most one speaker too
// many; bound to the own profile 100 % clean, 97 % and 100 % equalised; own profile bound or
// suggested 100 % through the telephone band and 94 % in noise; never bound to another profile;
// people never enrolled neither bound to someone else nor suggested in any condition.
constexpr int kFloorFilesWithEveryVoice = 6;
constexpr int kFloorFilesWithLittleUnassigned = 6; // under 5 %
constexpr int kFloorFilesWithFewErrors = 5;        // under 10 %: the worst file is at 9.9 %
constexpr double kCeilingUnassigned = 0.03;
constexpr double kCeilingErrorRate = 0.055;

class SpeakerHeldOutEvaluationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!orvella::testing::canSynthesiseVoices())
            ORVELLA_MISSING_SERVICE() << "espeak-ng and sox are needed";
    }
};

} // namespace

TEST_F(SpeakerHeldOutEvaluationTest, ConversationsOfThreeAndFourVoicesWithShortTurns)
{
    int filesWithEveryVoice = 0, filesWithLittleUnassigned = 0, filesWithFewErrors = 0, files = 0;
    double unassigned = 0, errorRate = 0;
    for (const evaluation::Conversation &spoken : evaluation::conversations()) {
        const evaluation::ConversationScore score = evaluation::analyseConversation(spoken);
        ++files;
        filesWithEveryVoice += score.voicesFound == score.voices ? 1 : 0;
        filesWithLittleUnassigned += score.unassigned < 0.05 ? 1 : 0;
        filesWithFewErrors += score.errorRate < 0.10 ? 1 : 0;
        unassigned += score.unassigned;
        errorRate += score.errorRate;
        // At most one speaker too many (measured: four for three voices in two files).
        EXPECT_LE(score.speakers, score.voices + 1) << qPrintable(spoken.name);
    }
    unassigned /= files;
    errorRate /= files;
    std::printf("of %d files: every voice in %d, unassigned under 5 %% in %d, error rate under 10 %% in %d; "
                "unassigned %.3f, error rate %.3f\n",
                files, filesWithEveryVoice, filesWithLittleUnassigned, filesWithFewErrors, unassigned, errorRate);
    EXPECT_GE(filesWithEveryVoice, kFloorFilesWithEveryVoice);
    EXPECT_GE(filesWithLittleUnassigned, kFloorFilesWithLittleUnassigned);
    EXPECT_GE(filesWithFewErrors, kFloorFilesWithFewErrors);
    EXPECT_LE(unassigned, kCeilingUnassigned);
    EXPECT_LE(errorRate, kCeilingErrorRate);
}

TEST_F(SpeakerHeldOutEvaluationTest, ConversationsAsTheRecordingGroupsThemRightAfterwards)
{
    // The same conversations cut into utterances by the speech detection first, as a recording
    // hears them. Measured when set: every voice found in all six, at most one speaker too many,
    // an error rate of 8.2 % on average (the worst 17.3 %) where the stored analysis has 5.4 %;
    // before utterances were cut where the voice changes, 43.6 %.
    int filesWithEveryVoice = 0, files = 0;
    double errorRate = 0;
    for (const evaluation::Conversation &spoken : evaluation::conversations()) {
        const evaluation::ConversationScore score = evaluation::analyseConversationAsRecorded(spoken);
        ++files;
        filesWithEveryVoice += score.voicesFound == score.voices ? 1 : 0;
        errorRate += score.errorRate;
        EXPECT_LE(score.speakers, score.voices + 1) << qPrintable(spoken.name);
        EXPECT_LT(score.errorRate, 0.2) << qPrintable(spoken.name);
    }
    errorRate /= files;
    std::printf("as recorded, of %d files: every voice in %d; error rate %.3f\n", files, filesWithEveryVoice, errorRate);
    EXPECT_EQ(filesWithEveryVoice, files);
    EXPECT_LE(errorRate, 0.095);
}

TEST_F(SpeakerHeldOutEvaluationTest, EnrolledVoicesThroughOtherChannelsAndPeopleNeverEnrolled)
{
    using evaluation::Channel;
    struct Case
    {
        Channel channel;
        double boundOwnFloor;   // share of trials bound to the own profile
        double ownFloor;        // share bound or suggested
        int strangersBound;     // most trials of people never enrolled bound to someone else
        int strangersSuggested; // ... and suggested as someone else
    };
    const std::vector<Case> cases{
        {Channel::clean, 0.95, 0.95, 0, 1},
        {Channel::bassUp, 0.90, 0.95, 0, 1},
        {Channel::trebleUp, 0.95, 0.95, 0, 1},
        {Channel::telephone, 0.55, 0.90, 0, 2},
        {Channel::noise, 0.65, 0.90, 0, 2},
    };
    for (const Case &c : cases) {
        const evaluation::RecognitionScore enrolled = evaluation::recognise(c.channel, false);
        const double bound = double(enrolled.boundToOwn) / enrolled.trials;
        const double own = double(enrolled.boundToOwn + enrolled.suggestedOwn) / enrolled.trials;
        std::printf("%-26s bound %.2f, own %.2f, bound to another %d\n", evaluation::channelName(c.channel), bound, own,
                    enrolled.boundToOther);
        EXPECT_GE(bound, c.boundOwnFloor) << evaluation::channelName(c.channel);
        EXPECT_GE(own, c.ownFloor) << evaluation::channelName(c.channel);
        EXPECT_EQ(enrolled.boundToOther, 0) << evaluation::channelName(c.channel);

        const evaluation::RecognitionScore stranger = evaluation::recognise(c.channel, true);
        EXPECT_LE(stranger.boundToOther, c.strangersBound) << evaluation::channelName(c.channel);
        EXPECT_LE(stranger.suggestedOther, c.strangersSuggested) << evaluation::channelName(c.channel);
    }
}
