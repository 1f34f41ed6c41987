/*
 * These tests drive a lane that queues utterances behind a decoder, joins those that fit one
 * window and hands each caller its own entry, and a pool that does the same for an import. A
 * scripted model stands in for the engine: it can hold, release or fail chosen decodes and records
 * each batch as a list of start times, so a start time serves as an utterance's identity. Most
 * lane tests hold the first decode, queue more behind it, change the hold or cancel, then pump the
 * event loop until the outcomes are in. Outcomes are written through raw pointers, so their
 * vectors must not reallocate while decodes are pending.
 */
#include "core/transcription/DecodingLane.h"
#include "core/transcription/TranscriptionPool.h"

#include "support/AwaitTask.h"
#include "support/ScriptedSpeechModel.h"

#include <QCoroTask>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <optional>

using namespace orvella;
using namespace orvella::core;
using orvella::test::ScriptedSpeechModel;

namespace {

// The samples are a constant level, as these tests look at times and batches and not at sound. The
// sample count is seconds times the capture rate, cut to a whole number, and the entry's duration
// is later checked against it.
SpeechSegment utterance(double start, double seconds)
{
    SpeechSegment segment;
    segment.startSeconds = start;
    segment.samples.assign(size_t(seconds * kCaptureSampleRate), 0.1f);
    return segment;
}

// What one asynchronous decode came to.
struct LaneOutcome
{
    // Stays empty when the decode failed or was cancelled, so tests check it before reading
    // through it.
    std::optional<TranscriptEntry> entry;
    std::exception_ptr failure;
    // Set on success and on failure alike; waitForAll polls this flag and nothing else.
    bool done = false;
};

// The segment and token are taken by value because the coroutine outlives the call that started
// it, and its frame must own them. The lane and the outcome are only pointed to: both must stay in
// place until done is set. A QCoro task starts running at once, so the utterance is handed to the
// lane before this returns to the caller.
QCoro::Task<> decodeInto(DecodingLane *lane, SpeechSegment segment, CancellationToken token, LaneOutcome *outcome)
{
    try {
        auto decoding = lane->decodeAsync(std::move(segment), std::move(token));
        outcome->entry = co_await decoding;
    } catch (...) {
        // The exception is kept, not let out, so the test can look at its type later and the line
        // that sets done is still reached.
        outcome->failure = std::current_exception();
    }
    outcome->done = true;
}

// Runs the event loop until every outcome is in (or a generous limit passes).
void waitForAll(const std::vector<LaneOutcome> &outcomes)
{
    // Outcomes give no signal when they change, so a timer looks at them every 5 ms while the loop
    // lets suspended coroutines resume. Reaching the limit of 60 s ends the wait without reporting
    // a failure; the caller's own checks on the outcomes must catch that.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (std::all_of(outcomes.begin(), outcomes.end(), [](const LaneOutcome &o) { return o.done; }))
            loop.quit();
    });
    poll.start(5);
    QTimer::singleShot(std::chrono::seconds(60), &loop, &QEventLoop::quit);
    loop.exec();
}

// An exception_ptr does not show what it holds, so the exception is thrown again and sorted by its
// catch clause. The pointer must not be null, which rethrow_exception requires.
bool isCancellation(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError &) {
        return true;
    } catch (...) {
        return false;
    }
}

// Member order matters here: the lane's factory uses the model and the counter through this, so
// both are declared before the lane and are destroyed after it.
class DecodingLaneTest : public ::testing::Test
{
protected:
    std::shared_ptr<ScriptedSpeechModel> m_model = std::make_shared<ScriptedSpeechModel>(30.0);
    int m_decodersMade = 0;
    DecodingLane m_lane{[this] {
        // Counts how often the lane asks for a decoder, which shows whether one is reused between
        // utterances.
        ++m_decodersMade;
        return m_model->makeDecoder({});
    }};
};

} // namespace

TEST_F(DecodingLaneTest, WhileTheDecoderKeepsUpEachUtteranceIsDecodedAsSoonAsItComes)
{
    for (double start : {0.0, 7.0, 14.0}) {
        // Each decode is awaited before the next utterance is handed over, so nothing can pile up
        // and every batch holds one start. One decoder must serve all three.
        const TranscriptEntry entry = test::awaitTask(m_lane.decodeAsync(utterance(start, 6), {}));
        EXPECT_EQ(entry.text, ScriptedSpeechModel::textFor(start));
        EXPECT_DOUBLE_EQ(entry.start, start);
    }
    EXPECT_EQ(m_model->batches(), (std::vector<std::vector<double>>{{0}, {7}, {14}}));
    EXPECT_EQ(m_decodersMade, 1);
}

TEST_F(DecodingLaneTest, UtterancesThatPiledUpAreDecodedTogetherAndEachCallerGetsItsOwnEntry)
{
    // The first decode is held while six more utterances come: four of them fill a window
    // (6 + 0.5 + 6 + 0.5 + 6 + 0.5 + 6 s), the next two share the following one.
    m_model->holdFrom(0);
    const std::vector<double> starts = {0, 6.5, 13, 19.5, 26, 32.5, 39};
    // Sized in full before the first decode starts, because each coroutine keeps a pointer to its
    // element.
    std::vector<LaneOutcome> outcomes(starts.size());
    std::vector<QCoro::Task<>> tasks;
    tasks.push_back(decodeInto(&m_lane, utterance(starts[0], 6), {}, &outcomes[0]));
    // Without this wait the first decode might not have begun when the others arrive, and the
    // utterance at 0 could be joined with them.
    ASSERT_TRUE(m_model->waitForDecodes(1));
    for (size_t i = 1; i < starts.size(); ++i)
        tasks.push_back(decodeInto(&m_lane, utterance(starts[i], 6), {}, &outcomes[i]));
    m_model->release();
    waitForAll(outcomes);

    // The four from 6.5 to 26 take 25.5 s with their gaps. The one at 32.5 would add 0.5 + 6 s and
    // make 32 s, past the window of 30 s, so it opens the next batch.
    EXPECT_EQ(m_model->batches(), (std::vector<std::vector<double>>{{0}, {6.5, 13, 19.5, 26}, {32.5, 39}}));
    for (size_t i = 0; i < starts.size(); ++i) {
        ASSERT_TRUE(outcomes[i].entry) << i;
        EXPECT_EQ(outcomes[i].entry->text, ScriptedSpeechModel::textFor(starts[i]));
        EXPECT_DOUBLE_EQ(outcomes[i].entry->start, starts[i]);
        // The duration is that of the caller's own utterance, not of the joint audio it was
        // decoded in.
        EXPECT_NEAR(outcomes[i].entry->duration, 6.0, 1e-9);
    }
}

// While the decoder is held, utterances pile up: past the lane's bound their audio waits in an
// encrypted spool file of no name, comes back whole when their turn comes, and a cancelled one
// leaves the spool; a spool that cannot be made keeps the audio in memory, as before.
TEST(DecodingLaneWaitingAudioTest, AudioPastTheBoundWaitsInTheSpoolAndIsDecodedWhole)
{
    // Chooses how the lane is built: with a spool folder that can be made, with one that cannot,
    // or with no waiting-audio settings at all.
    enum class Spool { temporaryFolder, unusable, theLanesDefault };
    struct Case
    {
        const char *name;
        Spool spool;
        qint64 boundSeconds;  // the lane's bound in memory (the default case: its own)
        int waiting;          // utterances of 4 s handed over behind the held one
        size_t spooled;       // of those, how many wait in the spool
    };
    const int rate = kCaptureSampleRate;
    // The counts follow from utterances of 4 s, the held one not included. With a bound of 10 s
    // two fit (8 s) and a third would make 12 s, so 6 of 8 are spooled. With 3 s not even one
    // fits. With 30 s seven fit (28 s), so 5 of 12 are spooled. With no usable spool all 8 stay in
    // memory.
    for (const Case c : {Case{"bound of 10 s", Spool::temporaryFolder, 10, 8, 6},
                         Case{"bound of 3 s: every one spooled", Spool::temporaryFolder, 3, 5, 5},
                         Case{"everything fits", Spool::temporaryFolder, 60, 5, 0},
                         Case{"the default bound", Spool::theLanesDefault, 30, 12, 5},
                         Case{"no spool can be made", Spool::unusable, 10, 8, 0}}) {
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const QString spoolFolder = folder.filePath(QStringLiteral("spool"));
        auto model = std::make_shared<ScriptedSpeechModel>();
        auto makeDecoder = [model] { return model->makeDecoder({}); };
        std::optional<DecodingLane> lane;
        if (c.spool == Spool::theLanesDefault) {
            // As the transcription engine makes its lanes.
            lane.emplace(makeDecoder, std::chrono::milliseconds(8000));
        } else {
            QString directory = spoolFolder;
            if (c.spool == Spool::unusable) {
                // A file where the folder should be.
                QFile blocker(spoolFolder);
                ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
                // A directory cannot be made beneath a regular file, so creating the spool has to
                // fail.
                directory = spoolFolder + QStringLiteral("/inside");
            }
            lane.emplace(makeDecoder, std::chrono::milliseconds(0),
                         DecodingLane::WaitingAudio{.samplesInMemory = c.boundSeconds * rate, .spoolDirectory = directory});
        }

        // Each utterance has audio of its own, so one read back from the wrong place shows.
        auto audioFor = [rate](double start) {
            // The start sets the base level and a ramp repeating every 997 samples marks the
            // position. For start 5, sample 998 is 0.05 + 0.0001 = 0.0501. Another utterance's
            // audio, or a read shifted by anything but a multiple of 997 samples, therefore
            // compares unequal.
            std::vector<float> samples(size_t(4 * rate));
            for (size_t i = 0; i < samples.size(); ++i)
                samples[i] = float(start) / 100.0f + float(i % 997) / 10000.0f;
            return samples;
        };
        auto utteranceAt = [&](double start) {
            SpeechSegment segment;
            segment.startSeconds = start;
            segment.samples = audioFor(start);
            return segment;
        };
        model->holdFrom(0);
        // Index 0 is the held utterance and the waiting ones follow, so index i starts at 5 * i
        // seconds; the checks below rebuild the start from the index.
        std::vector<LaneOutcome> outcomes(size_t(c.waiting) + 1);
        std::vector<QCoro::Task<>> tasks;
        tasks.push_back(decodeInto(&*lane, utteranceAt(0), {}, &outcomes[0]));
        ASSERT_TRUE(model->waitForDecodes(1)) << c.name;
        TaskHandle cancelled;
        const size_t cancelledIndex = size_t(c.waiting); // the last: spooled where any is
        for (int i = 1; i <= c.waiting; ++i)
            tasks.push_back(decodeInto(&*lane, utteranceAt(5.0 * i), size_t(i) == cancelledIndex ? cancelled.token() : CancellationToken{},
                                       &outcomes[size_t(i)]));

        // Read while the first decode is still held and before the event loop runs, so no waiting
        // utterance has had its turn yet.
        EXPECT_EQ(lane->spooledUtterances(), c.spooled) << c.name;
        // For the bound of 10 s this is (8 - 6) * 4 = 8 s of samples.
        EXPECT_EQ(lane->waitingSamplesInMemory(), qint64(size_t(c.waiting) - c.spooled) * 4 * rate) << c.name;
        // The bound gives way only when there is no spool: then memory may hold all the waiting
        // audio, 8 * 4 = 32 s against a bound of 10 s.
        EXPECT_LE(lane->waitingSamplesInMemory(), c.spool == Spool::unusable ? qint64(c.waiting) * 4 * rate : c.boundSeconds * rate)
            << c.name;
        if (c.spool == Spool::temporaryFolder) {
            // Hidden files are listed as well, so a spool with a dot name would also be found.
            EXPECT_TRUE(QDir(spoolFolder).entryList(QDir::Files | QDir::Hidden).isEmpty()) << c.name << ": the spool has no name";
        }

        // Cancelled before the held decode is released; the other way round, its turn might come
        // first and it could be decoded.
        cancelled.cancel();
        model->release();
        waitForAll(outcomes);
        for (size_t i = 0; i < outcomes.size(); ++i) {
            const double start = 5.0 * double(i);
            if (i == cancelledIndex) {
                EXPECT_TRUE(outcomes[i].failure && isCancellation(outcomes[i].failure)) << c.name;
                EXPECT_TRUE(model->heardAudio(start).empty()) << c.name << ": a cancelled utterance is not decoded";
                continue;
            }
            ASSERT_TRUE(outcomes[i].entry) << c.name << " " << i;
            EXPECT_EQ(outcomes[i].entry->text, ScriptedSpeechModel::textFor(start)) << c.name;
            EXPECT_NEAR(outcomes[i].entry->duration, 4.0, 1e-9) << c.name;
            // The expected samples are computed again by the same formula and compared exactly, so
            // audio that went through the spool must come back bit for bit.
            EXPECT_TRUE(model->heardAudio(start) == audioFor(start)) << c.name << ": the audio of the utterance at " << start;
        }
        // Both counts must return to zero, which also covers the cancelled utterance that was
        // never decoded.
        EXPECT_EQ(lane->waitingSamplesInMemory(), 0) << c.name;
        EXPECT_EQ(lane->spooledUtterances(), 0u) << c.name;
    }
}

TEST_F(DecodingLaneTest, CancelledUtterancesAreLeftOutAndFailuresReachEveryUtteranceOfTheirDecode)
{
    // The argument is the index of the first decode to hold, counted from 0. Holding from 0 stops
    // everything; moving it to 1 further down lets decode 0 finish and catches the next.
    m_model->holdFrom(0);
    // Decodes are counted from 0: {0} is 0, {5, 15} is 1, {40} is 2 and {45} is 3, so only the
    // utterance at 40 fails.
    m_model->failDecode(2); // the one after the first joint decode
    TaskHandle cancelledWhileWaiting;
    TaskHandle cancelledWhileDecoded;
    const std::vector<double> starts = {0, 5, 10, 15, 40, 45};
    std::vector<LaneOutcome> outcomes(starts.size());
    std::vector<QCoro::Task<>> tasks;
    tasks.push_back(decodeInto(&m_lane, utterance(starts[0], 4), {}, &outcomes[0]));
    ASSERT_TRUE(m_model->waitForDecodes(1));
    tasks.push_back(decodeInto(&m_lane, utterance(starts[1], 4), {}, &outcomes[1]));
    tasks.push_back(decodeInto(&m_lane, utterance(starts[2], 4), cancelledWhileWaiting.token(), &outcomes[2]));
    tasks.push_back(decodeInto(&m_lane, utterance(starts[3], 4), cancelledWhileDecoded.token(), &outcomes[3]));
    // Too far for the window of the three before: the next decode.
    tasks.push_back(decodeInto(&m_lane, utterance(starts[4], 25), {}, &outcomes[4]));
    // Its 10 s and the 25 s before it exceed the window of 30 s even without a gap, so it gets a
    // decode of its own and is not touched by the failure at 40.
    tasks.push_back(decodeInto(&m_lane, utterance(starts[5], 10), {}, &outcomes[5]));
    // Must come before decode 0 is let go: the lane then finds the utterance at 10 cancelled when
    // it puts the next batch together.
    cancelledWhileWaiting.cancel();
    m_model->holdFrom(1); // the first goes on, the joint decode after it is held
    // Once the second decode has begun, its batch is fixed as {5, 15}. Only then does cancelling
    // the utterance at 15 test a cancellation during the decode and not one in the queue.
    ASSERT_TRUE(m_model->waitForDecodes(2));
    // Cancelling one utterance of a joint decode does not stop the others.
    cancelledWhileDecoded.cancel();
    m_model->release();
    waitForAll(outcomes);

    // 10 is absent because it was cancelled in the queue, while 15 is listed because its batch had
    // already begun. 40 is listed although its decode failed.
    EXPECT_EQ(m_model->batches(), (std::vector<std::vector<double>>{{0}, {5, 15}, {40}, {45}}));
    EXPECT_TRUE(outcomes[0].entry);
    EXPECT_EQ(outcomes[1].entry->text, ScriptedSpeechModel::textFor(5));
    EXPECT_TRUE(isCancellation(outcomes[2].failure)) << "cancelled before its turn, never decoded";
    EXPECT_TRUE(isCancellation(outcomes[3].failure)) << "cancelled while decoded with another";
    EXPECT_TRUE(outcomes[4].failure && !isCancellation(outcomes[4].failure)) << "its decode failed";
    ASSERT_TRUE(outcomes[5].entry) << "the lane goes on after a failure";
    EXPECT_EQ(outcomes[5].entry->text, ScriptedSpeechModel::textFor(45));
}

TEST_F(DecodingLaneTest, AJointDecodeStopsOnceEveryOneOfItsUtterancesIsCancelled)
{
    // A recording that ends without waiting cancels all it handed over: the joint decode in
    // progress stops too, never released by its (held) decoder.
    m_model->holdFrom(0);
    // One handle supplies the token of all three later utterances, so a single cancel reaches the
    // whole joint decode. The first utterance has no part in it and must still succeed.
    TaskHandle recording;
    const std::vector<double> starts = {0, 5, 10, 15};
    std::vector<LaneOutcome> outcomes(starts.size());
    std::vector<QCoro::Task<>> tasks;
    tasks.push_back(decodeInto(&m_lane, utterance(starts[0], 4), {}, &outcomes[0]));
    ASSERT_TRUE(m_model->waitForDecodes(1));
    for (size_t i = 1; i < starts.size(); ++i)
        tasks.push_back(decodeInto(&m_lane, utterance(starts[i], 4), recording.token(), &outcomes[i]));
    m_model->holdFrom(1);
    ASSERT_TRUE(m_model->waitForDecodes(2));
    recording.cancel();
    // The outcomes have to arrive while the decoder is still held; releasing it earlier would let
    // the decode end by itself and prove nothing.
    waitForAll(outcomes);
    const std::vector<std::vector<double>> decoded = m_model->batches();
    m_model->release();

    EXPECT_EQ(decoded, (std::vector<std::vector<double>>{{0}, {5, 10, 15}}));
    ASSERT_TRUE(outcomes[0].entry);
    EXPECT_EQ(outcomes[0].entry->text, ScriptedSpeechModel::textFor(0));
    for (size_t i = 1; i < starts.size(); ++i)
        EXPECT_TRUE(outcomes[i].done && isCancellation(outcomes[i].failure)) << starts[i];
}

TEST(DecodingLaneGatheringTest, ShortUtterancesWaitForTheNextOnesWithinTheDelayAndEachGetsItsOwnEntry)
{
    using namespace std::chrono_literals;
    // A step of a case: hand an utterance over, end the gathering (a recording stops), or wait
    // until this many decodes have begun.
    struct Step
    {
        // The kind decides which other fields count: start and seconds for hand, decodes for
        // awaitDecodes, none for finish.
        enum Kind { hand, finish, awaitDecodes } kind;
        double start = 0;
        double seconds = 0;
        size_t decodes = 0;
    };
    const auto hand = [](double start, double seconds) { return Step{Step::hand, start, seconds, 0}; };
    const Step finish{Step::finish};
    const auto awaitDecodes = [](size_t count) { return Step{Step::awaitDecodes, 0, 0, count}; };
    struct Case
    {
        const char *name;
        // The shortest audio a decode reads. Less than this is worth waiting to fill up; 0 means
        // there is nothing to gain by waiting.
        double leastSeconds;
        std::chrono::milliseconds delay;
        std::vector<Step> steps;
        // Expected batches in decode order. In the first case two utterances with their gap come
        // to 3 + 1 + 3 = 7 s, short of 8, and the third makes 11 s, so all three go. In the case
        // with 28 s, joining would span 0 to 33 s, past the window, so the short one goes alone
        // and the long one follows.
        std::vector<std::vector<double>> batches;
    };
    // Windows of 30 s; a decode reads at least 8 s. The delays of an hour are never reached.
    const std::vector<Case> cases = {
        {"short utterances wait until together they are as long as a decode reads", 8, 1h,
         {hand(0, 3), hand(4, 3), hand(8, 3), awaitDecodes(1)}, {{0, 4, 8}}},
        {"an utterance as long as a decode reads goes at once", 8, 1h, {hand(0, 9), awaitDecodes(1)}, {{0}}},
        {"the end of a recording lets the waiting go; later ones are gathered again", 8, 1h,
         {hand(0, 3), finish, awaitDecodes(1), hand(4, 3), hand(8, 3), hand(12, 3), awaitDecodes(2)},
         {{0}, {4, 8, 12}}},
        {"one that does not fit the window with those waiting sends them off", 8, 1h,
         {hand(0, 3), hand(5, 28), awaitDecodes(2)}, {{0}, {5}}},
        {"the wait is bounded", 8, 20ms, {hand(0, 3), awaitDecodes(1)}, {{0}}},
        {"an engine that reads only what it is given never waits", 0, 1h, {hand(0, 3), awaitDecodes(1)}, {{0}}},
        {"no delay, no wait", 8, 0ms, {hand(0, 3), awaitDecodes(1)}, {{0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto model = std::make_shared<ScriptedSpeechModel>(30.0, c.leastSeconds);
        DecodingLane lane([&] { return model->makeDecoder({}); }, c.delay);
        std::vector<double> starts;
        std::vector<LaneOutcome> outcomes;
        // There are at least as many steps as utterances, so emplace_back below never reallocates
        // and the pointers given to decodeInto stay valid.
        outcomes.reserve(c.steps.size());
        std::vector<QCoro::Task<>> tasks;
        for (const Step &step : c.steps) {
            if (step.kind == Step::hand) {
                starts.push_back(step.start);
                outcomes.emplace_back();
                SpeechSegment segment = utterance(step.start, step.seconds);
                // Set to tell that the source too is carried from the segment into its entry.
                segment.source = AudioSource::systemAudio;
                tasks.push_back(decodeInto(&lane, std::move(segment), {}, &outcomes.back()));
            } else if (step.kind == Step::finish) {
                lane.finishGathering();
            } else {
                // With a delay of an hour, a lane that wrongly keeps gathering shows up here as a
                // decode that does not begin.
                ASSERT_TRUE(model->waitForDecodes(step.decodes)) << "the lane kept waiting";
            }
        }
        lane.finishGathering(); // nothing more comes
        waitForAll(outcomes);
        EXPECT_EQ(model->batches(), c.batches);
        for (size_t i = 0; i < starts.size(); ++i) {
            ASSERT_TRUE(outcomes[i].entry) << i;
            EXPECT_EQ(outcomes[i].entry->text, ScriptedSpeechModel::textFor(starts[i]));
            EXPECT_DOUBLE_EQ(outcomes[i].entry->start, starts[i]);
            EXPECT_EQ(outcomes[i].entry->source, AudioSource::systemAudio);
        }
    }
}

TEST(DecodingLaneFactoryTest, AFailedDecoderFailsOnlyItsUtteranceAndIsMadeAgainForTheNext)
{
    auto model = std::make_shared<ScriptedSpeechModel>(30.0);
    int attempts = 0;
    DecodingLane lane([&]() -> std::unique_ptr<SpeechDecoder> {
        // Only the first attempt throws. The error comes out of the first decode and not out of
        // the lane's constructor, so the decoder is made when an utterance needs it.
        if (++attempts == 1)
            throw ModelLoadError(ModelLoadError::Reason::missing, QStringLiteral("m"), QStringLiteral("missing"));
        return model->makeDecoder({});
    });
    EXPECT_THROW(test::awaitTask(lane.decodeAsync(utterance(0, 2), {})), ModelLoadError);
    EXPECT_EQ(test::awaitTask(lane.decodeAsync(utterance(3, 2), {})).text, ScriptedSpeechModel::textFor(3));
    EXPECT_EQ(model->batches(), (std::vector<std::vector<double>>{{3}})) << "the failed utterance is not decoded later";
}

TEST(TranscriptionPoolJointTest, AnImportFillsWindowsAndGetsItsEntriesBackInOrder)
{
    struct Case
    {
        const char *name;
        double window;
        int decoders;
        std::vector<double> durations;
        // Sizes without order, because several decoders may begin their batches in any order.
        std::multiset<size_t> batchSizes;
    };
    // A sixth utterance of 5 s would bring 29 s to 35 s, past the window. The one of 40 s exceeds
    // a window by itself, so it splits its neighbours into a pair before it and a single one after
    // it. A window of 0 rules out joining.
    const std::vector<Case> cases = {
        // 5 + 1 + 5 + 1 + 5 + 1 + 5 + 1 + 5 = 29 s: five to a window.
        {"one decoder", 30, 1, std::vector<double>(10, 5.0), {5, 5}},
        {"three decoders take full windows too", 30, 3, std::vector<double>(15, 5.0), {5, 5, 5}},
        {"a long utterance is decoded alone", 30, 2, {5, 5, 40, 5}, {2, 1, 1}},
        {"an engine that decodes one at a time", 0, 2, std::vector<double>(4, 5.0), {1, 1, 1, 1}},
    };
    for (const Case &c : cases) {
        auto model = std::make_shared<ScriptedSpeechModel>(c.window);
        TranscriptionPool pool(model, {}, c.decoders, {});
        std::vector<double> starts;
        double start = 100;
        for (double duration : c.durations) {
            starts.push_back(start);
            pool.submit(utterance(start, duration));
            // Leaves a gap of 1 s, so durations of 5 s give starts of 100, 106, 112 and so on, in
            // rising order as the last comparison needs.
            start += duration + 1.0;
        }
        const QList<TranscriptEntry> entries = pool.finish();
        ASSERT_EQ(size_t(entries.size()), starts.size()) << c.name;
        // Entries must follow the order of submission, whichever decoder finished first.
        for (size_t i = 0; i < starts.size(); ++i)
            EXPECT_EQ(entries[qsizetype(i)].text, ScriptedSpeechModel::textFor(starts[i])) << c.name;
        std::multiset<size_t> sizes;
        std::vector<double> decoded;
        for (const auto &batch : model->batches()) {
            sizes.insert(batch.size());
            // Within a batch the utterances must stay in time order, even though the batches
            // themselves may not.
            EXPECT_TRUE(std::is_sorted(batch.begin(), batch.end())) << c.name;
            decoded.insert(decoded.end(), batch.begin(), batch.end());
        }
        EXPECT_EQ(sizes, c.batchSizes) << c.name;
        std::sort(decoded.begin(), decoded.end());
        EXPECT_EQ(decoded, starts) << c.name << ": each utterance decoded once";
    }
}

TEST(TranscriptionPoolJointTest, AFailedJointDecodeFailsTheImport)
{
    auto model = std::make_shared<ScriptedSpeechModel>(30.0);
    // The three utterances take 5 + 1 + 5 + 1 + 5 = 17 s and fit one window, so failing decode 0
    // can hit them together. The error reaches the caller through finish.
    model->failDecode(0);
    TranscriptionPool pool(model, {}, 1, {});
    for (double start : {0.0, 6.0, 12.0})
        pool.submit(utterance(start, 5));
    EXPECT_THROW(pool.finish(), TranscriptionError);
}

// A recording's end lets its decoder go on another thread, and the next recording may begin
// before that runs: a decoder the next one claimed stays with it for the whole recording.
TEST(DecodingLaneReleaseTest, TheReleaseOfAnEndedRecordingLeavesTheDecoderToALaterOne)
{
    struct Case
    {
        const char *name;
        bool laterRecordingClaims;
        bool laterRecordingDecodesFirst; // before the release comes to the lane
        // Equals laterRecordingClaims in every case: a claim keeps the decoder, a mere decode does
        // not.
        bool decoderStays;
    };
    for (const Case &c : {Case{"no recording after it", false, false, false},
                          Case{"a later recording claimed, nothing decoded yet", true, false, true},
                          Case{"a later recording decoded with it", true, true, true},
                          Case{"a segment outside any recording", false, true, false}}) {
        auto model = std::make_shared<ScriptedSpeechModel>();
        int made = 0;
        DecodingLane lane([&] {
            ++made;
            return model->makeDecoder({});
        });
        lane.claim();
        // A decoder is made only for a decode, so this gives the release something to let go.
        test::awaitTask(lane.decodeAsync(utterance(0, 2), {}));
        // The claim count works as a stamp. If another claim comes later, the count moves on and a
        // release with this older value must leave the decoder alone.
        const quint64 ended = lane.claims(); // what the end of the first recording saw

        if (c.laterRecordingClaims)
            lane.claim();
        if (c.laterRecordingDecodesFirst)
            test::awaitTask(lane.decodeAsync(utterance(3, 2), {}));
        lane.release(ended);
        EXPECT_EQ(lane.hasDecoder(), c.decoderStays) << c.name;
        // Shows the effect of the release: a kept decoder is used again and made stays 1, while
        // one let go has to be made anew and made becomes 2.
        test::awaitTask(lane.decodeAsync(utterance(6, 2), {}));
        EXPECT_EQ(made, c.decoderStays ? 1 : 2) << c.name << ": the later segments' decoder";

        // The later recording's own end lets it go.
        lane.release(lane.claims());
        EXPECT_FALSE(lane.hasDecoder()) << c.name;
    }
}
