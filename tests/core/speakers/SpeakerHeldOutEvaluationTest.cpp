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
// speech unassigned and an error rate under 10 % in all six conversations (the worst 4.9 %);
// 2.0 % of the speech unassigned and an error rate of 3.1 % on average; at most one speaker too
// many; bound to the own profile 100 % clean, 97 % and 100 % equalised; own profile bound or
// suggested 100 % through the telephone band and 94 % in noise 20 dB under the speech; never
// bound to another profile; people never enrolled neither bound to someone else nor suggested in
// any condition.
constexpr int kFloorFilesWithEveryVoice = 6;
constexpr int kFloorFilesWithLittleUnassigned = 6; // under 5 %
constexpr int kFloorFilesWithFewErrors = 6;        // under 10 %: the worst file is at 4.9 %
constexpr double kCeilingUnassigned = 0.03;
constexpr double kCeilingErrorRate = 0.045;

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
    // The same conversations heard by a recording's pipeline, their speakers found at the stop
    // over the frames it measured. Measured when set: every voice found in all six, one file with
    // one speaker too many, an error rate of 3.9 % on average (the worst 9.9 %), as the stored
    // analysis's (3.1 % since speakers made of turns holding two voices are dropped); while each utterance the speech detection cut was grouped in turns, 8.2 %
    // (the worst 17.3 %).
    int filesWithEveryVoice = 0, files = 0;
    double errorRate = 0;
    for (const evaluation::Conversation &spoken : evaluation::conversations()) {
        const evaluation::ConversationScore score = evaluation::analyseConversationAsRecorded(spoken);
        ++files;
        filesWithEveryVoice += score.voicesFound == score.voices ? 1 : 0;
        errorRate += score.errorRate;
        EXPECT_LE(score.speakers, score.voices + 1) << qPrintable(spoken.name);
        EXPECT_LT(score.errorRate, 0.13) << qPrintable(spoken.name);
    }
    errorRate /= files;
    std::printf("as recorded, of %d files: every voice in %d; error rate %.3f\n", files, filesWithEveryVoice, errorRate);
    EXPECT_EQ(filesWithEveryVoice, files);
    EXPECT_LE(errorRate, 0.045);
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
        // The reverberant room and noise 10 dB under the speech, where the built-in extractor is
        // weakest, are judged in every condition's recognition below (these voices among others).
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

namespace {

class SpeakerEvaluationInEveryConditionTest : public SpeakerHeldOutEvaluationTest
{
protected:
    void SetUp() override
    {
        SpeakerHeldOutEvaluationTest::SetUp();
        if (!evaluation::canSynthesiseOtherVoices())
            ORVELLA_MISSING_SERVICE() << "flite and festival are needed";
    }
};

// Its own suite: under the sanitizer each suite runs as one process within one time limit.
class SpeakerRecognitionInEveryConditionTest : public SpeakerEvaluationInEveryConditionTest
{
};

// Ceilings of the conversations in one condition (expectConversationsWithin): the figures measured when
// they were set, plus a small allowance.
struct ConversationCeilings
{
    evaluation::Channel channel;
    double meanCeiling;         // stored analysis: mean error rate
    double worstCeiling;        // ... of the worst file
    int filesUnder15Floor;      // ... files under 15 %
    int tooManyCeiling;         // ... speakers too many, over all files
    double recordedMeanCeiling; // the recording's own grouping: mean error rate
};

// The sixteen conversations of evaluationConversations() (six of held-out espeak-ng voices, ten
// lively ones of other synthesisers) made cleanly and heard through each condition of `cases`.
// A condition costs some 35 s of CPU here by both analyses (several times that under the
// sanitizer), so four are kept, one to a test and two to a suite (each suite runs as one process
// within one time limit under the sanitizer); 20 dB noise, a level 20 dB lower and a laptop microphone are in the benchmark's
// table only.
void expectConversationsWithin(const std::vector<ConversationCeilings> &cases)
{
    using Case = ConversationCeilings;
    for (const Case &c : cases) {
        const char *name = evaluation::channelName(c.channel);
        int files = 0, filesUnder15 = 0, tooMany = 0;
        double mean = 0, worst = 0, recordedMean = 0;
        for (const evaluation::Conversation &spoken : evaluation::evaluationConversations(c.channel)) {
            const evaluation::ConversationScore stored = evaluation::analyseConversation(spoken);
            const evaluation::ConversationScore recorded = evaluation::analyseConversationAsRecorded(spoken);
            ++files;
            mean += stored.errorRate;
            worst = std::max(worst, stored.errorRate);
            filesUnder15 += stored.errorRate < 0.15 ? 1 : 0;
            tooMany += std::max(0, stored.speakers - stored.voices);
            recordedMean += recorded.errorRate;
        }
        mean /= files;
        recordedMean /= files;
        std::printf("%-30s stored: mean %.3f, worst %.3f, %d of %d under 15 %%, %d speakers too many; recorded: mean %.3f\n",
                    name, mean, worst, filesUnder15, files, tooMany, recordedMean);
        EXPECT_LE(mean, c.meanCeiling) << name;
        EXPECT_LE(worst, c.worstCeiling) << name;
        EXPECT_GE(filesUnder15, c.filesUnder15Floor) << name;
        EXPECT_LE(tooMany, c.tooManyCeiling) << name;
        EXPECT_LE(recordedMean, c.recordedMeanCeiling) << name;
    }
}

// Its own suite, for the time limit.
class SpeakerEvaluationInRoughConditionsTest : public SpeakerEvaluationInEveryConditionTest
{
};

} // namespace

// One condition a test: the recording's grouping costs as much as the stored analysis, and
// two conditions by both took some 310 s on a busy machine, over the time limit.
TEST_F(SpeakerEvaluationInEveryConditionTest, ConversationsOnCleanAudioByTheStoredAnalysisAndByTheRecordingsOwnGrouping)
{
    // Measured: mean 4.0 %, worst 14.1 %, 16 of 16 under 15 %, none too many; recorded 4.0 %
    // (grouped by utterance, 12.9 %; 4.3 % and one too many while speakers made of turns holding
    // two voices were kept).
    expectConversationsWithin({{evaluation::Channel::clean, 0.05, 0.17, 15, 1, 0.05}});
}

TEST_F(SpeakerEvaluationInEveryConditionTest, ConversationsOverATelephoneLineByBothAnalyses)
{
    // 8.8 %, 35.9 %, 13, 0; recorded 8.8 % (17.9 %).
    expectConversationsWithin({{evaluation::Channel::telephoneLine, 0.105, 0.40, 12, 2, 0.105}});
}

TEST_F(SpeakerEvaluationInRoughConditionsTest, ConversationsInNoiseByBothAnalyses)
{
    // 5.3 %, 27.8 %, 14, 0; recorded 5.3 % (16.9 %).
    expectConversationsWithin({{evaluation::Channel::noise10dB, 0.07, 0.29, 13, 2, 0.07}});
}

TEST_F(SpeakerEvaluationInRoughConditionsTest, ConversationsInARoomByBothAnalyses)
{
    // 6.8 %, 33.7 %, 14, 1; recorded as stored (before the room's late ringing was taken out
    // of the frames the turns are found and the speakers told apart on: 15.0 %, 48.2 %, 8, 9).
    expectConversationsWithin({{evaluation::Channel::reverberant, 0.08, 0.37, 13, 3, 0.08}});
}

TEST_F(SpeakerRecognitionInEveryConditionTest, EnrolledVoicesAndStrangersInEveryCondition)
{
    // The thirteen voices of recognitionVoices() enrolled cleanly and heard through each
    // condition; then each with its own profile removed (never enrolled, every other voice
    // enrolled). Floors: the shares measured when they were set, less a small allowance; four
    // conditions as for the conversations, every one in the benchmark's table. Of 52 trials.
    using evaluation::Channel;
    struct Case
    {
        Channel channel;
        double ownFloor;       // bound to the own profile or suggested
        double boundOwnFloor;  // bound to the own profile
        int boundToOtherCeiling;
        int strangersBoundCeiling; // never-enrolled trials bound to someone else
    };
    const std::vector<Case> cases{
        // Measured: own 100 %, bound 98 %, none bound to another; strangers bound 2.
        {Channel::clean, 0.95, 0.92, 0, 3},
        // 56 %, 33 %, 0; 0.
        {Channel::telephoneLine, 0.50, 0.27, 0, 1},
        // 62 %, 31 %, 0; 1.
        {Channel::noise10dB, 0.56, 0.25, 0, 2},
        // 75 %, 52 %, 0; 0.
        {Channel::reverberant, 0.69, 0.46, 0, 1},
    };
    const QStringList voices = evaluation::recognitionVoices();
    for (const Case &c : cases) {
        const char *name = evaluation::channelName(c.channel);
        const evaluation::RecognitionScore enrolled = evaluation::recogniseAmong(voices, c.channel, false);
        const evaluation::RecognitionScore stranger = evaluation::recogniseAmong(voices, c.channel, true);
        const double own = double(enrolled.boundToOwn + enrolled.suggestedOwn) / enrolled.trials;
        const double bound = double(enrolled.boundToOwn) / enrolled.trials;
        std::printf("%-30s own %.2f, bound %.2f, bound to another %d; strangers bound %d of %d\n", name, own, bound,
                    enrolled.boundToOther, stranger.boundToOther, stranger.trials);
        EXPECT_GE(own, c.ownFloor) << name;
        EXPECT_GE(bound, c.boundOwnFloor) << name;
        EXPECT_LE(enrolled.boundToOther, c.boundToOtherCeiling) << name;
        EXPECT_LE(stranger.boundToOther, c.strangersBoundCeiling) << name;
    }
}

namespace {

// Shares of a signal's energy below `low` Hz and above `high` Hz (16 kHz samples).
std::pair<double, double> conditionEnergyOutsideBand(const std::vector<float> &samples, double low, double high)
{
    int size = 1;
    while (size_t(size) < samples.size())
        size *= 2;
    const core::speakers::Fft fft(size);
    std::vector<std::complex<float>> spectrum(static_cast<size_t>(size));
    std::copy(samples.begin(), samples.end(), spectrum.begin());
    fft.forward(spectrum);
    double total = 0, below = 0, above = 0;
    for (int k = 1; k < size / 2; ++k) {
        const double energy = std::norm(spectrum[size_t(k)]);
        const double hertz = 16000.0 * k / size;
        total += energy;
        below += hertz < low ? energy : 0;
        above += hertz > high ? energy : 0;
    }
    return {below / total, above / total};
}

double conditionLevel(const std::vector<float> &samples)
{
    double power = 0;
    for (float value : samples)
        power += double(value) * value;
    return std::sqrt(power / double(std::max<size_t>(samples.size(), 1)));
}

} // namespace

TEST_F(SpeakerEvaluationInEveryConditionTest, EachConditionIsMadeAsItsNameSays)
{
    // A sentence of a held-out voice through each condition the tables name: the level, the
    // band and the noise are what the figures are reported for.
    using evaluation::Channel;
    const std::vector<float> clean = evaluation::speak(QStringLiteral("en+Alex"), orvella::testing::evaluationTexts().at(4), 160, Channel::clean);
    ASSERT_GT(clean.size(), size_t(16000));
    const auto [cleanLow, cleanHigh] = conditionEnergyOutsideBand(clean, 200, 3700);
    ASSERT_GT(cleanHigh, 0.003) << "the clean sentence has energy above the telephone band";

    std::vector<float> quieter = clean;
    evaluation::passThrough(quieter, Channel::quieter, 1);
    EXPECT_NEAR(conditionLevel(quieter) / conditionLevel(clean), 0.1, 0.001);

    std::vector<float> line = clean;
    evaluation::passThrough(line, Channel::telephoneLine, 1);
    ASSERT_NEAR(double(line.size()), double(clean.size()), 160) << "16 kHz again after the 8 kHz line";
    const auto [lineLow, lineHigh] = conditionEnergyOutsideBand(line, 200, 3700);
    EXPECT_LT(lineHigh, cleanHigh / 20);
    EXPECT_LT(lineLow, 0.01);

    std::vector<float> laptop = clean;
    evaluation::passThrough(laptop, Channel::laptopMicrophone, 1);
    EXPECT_LT(conditionEnergyOutsideBand(laptop, 200, 3700).first, cleanLow / 2) << "little bass";

    // Pink noise 20 and 10 dB under the speech (measured where it speaks).
    double speechPower = 0;
    size_t loud = 0;
    for (float value : clean)
        if (std::abs(value) > 1e-3f) {
            speechPower += double(value) * value;
            ++loud;
        }
    const double speechLevel = std::sqrt(speechPower / double(loud));
    for (const auto &[channel, decibels] : {std::pair{Channel::noise, 20.0}, std::pair{Channel::noise10dB, 10.0}}) {
        std::vector<float> noisy = clean;
        evaluation::passThrough(noisy, channel, 1);
        ASSERT_EQ(noisy.size(), clean.size());
        std::vector<float> noise(clean.size());
        for (size_t i = 0; i < clean.size(); ++i)
            noise[i] = noisy[i] - clean[i];
        EXPECT_NEAR(20 * std::log10(speechLevel / conditionLevel(noise)), decibels, 0.5) << evaluation::channelName(channel);
    }

    // The same condition twice is the same signal: the figures do not move between runs.
    std::vector<float> again = clean;
    evaluation::passThrough(again, Channel::noise10dB, 1);
    std::vector<float> first = clean;
    evaluation::passThrough(first, Channel::noise10dB, 1);
    EXPECT_EQ(again, first);
}
