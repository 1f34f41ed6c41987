// Adding a session's speech to a voice profile that already holds 1,000 contributions, in a
// real encrypted library: the write rebuilds the centroid from every contribution in one
// transaction. Also the retried save of the same speech, which must change nothing.
#include "support/BenchmarkLibrary.h"

#include "core/speakers/SpeakerEmbeddingExtractor.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStandardPaths>

#include <cmath>
#include "support/BenchmarkMain.h"

using namespace orvella;
using namespace orvella::core;
using orvella::bench::await;

namespace {

constexpr int kContributions = 1000;

// A unit vector of the extractor's length, different for every seed.
QList<float> voice(int seed)
{
    // The same seed gives the same vector, which the retry benchmark relies on.
    QList<float> values(SpeakerEmbeddingExtractor::kDimension);
    double norm = 0;
    for (qsizetype i = 0; i < values.size(); ++i) {
        values[i] = float(std::sin(0.37 * seed + 1.3 * double(i)));
        norm += double(values[i]) * values[i];
    }
    // Up to here norm is the sum of squares, so dividing by its root brings the length to 1.
    for (float &value : values)
        value = float(value / std::sqrt(norm));
    return values;
}

// One profile shared by both benchmarks. The accumulating one makes it grow, so the retry
// benchmark reads the count before its loop instead of assuming 1,000.
struct LargeProfile
{
    LargeProfile()
    {
        stores = LibraryStartup::openBlocking(dir.path(), *keys, memory.get());
        // Enrolling supplies seed 0 as the first contribution, so the loop adds seeds 1 to 999 to
        // reach 1,000.
        speaker = await(memory->enrollSpeaker(QStringLiteral("Alice"), voice(0), SpeakerEmbeddingExtractor::identifier(), 30));
        for (int i = 1; i < kContributions; ++i)
            await(memory->accumulateSpeech(speaker.id, voice(i), SpeakerEmbeddingExtractor::identifier(), 20 + i % 40));
    }

    static LargeProfile &shared()
    {
        static LargeProfile profile;
        return profile;
    }

    QTemporaryDir dir;
    std::shared_ptr<bench::BenchmarkKeys> keys = std::make_shared<bench::BenchmarkKeys>();
    std::shared_ptr<SpeakerMemoryService> memory = std::make_shared<SpeakerMemoryService>(
        SpeakerMemoryService::VoiceModel{SpeakerEmbeddingExtractor::identifier(), SpeakerEmbeddingExtractor::kDimension});
    EncryptedLibraryStores stores;
    StoredSpeaker speaker;
    // The next unused seed, kept across runs so that each timed write brings a vector made from a
    // new seed.
    int next = kContributions;
};

// The clock covers the write and not the making of the vector. With 50 iterations the first run
// takes the profile from 1,000 to 1,050 contributions, and the counter reports the size reached.
void BM_AccumulateIntoAThousandContributionProfile(benchmark::State &state)
{
    LargeProfile &profile = LargeProfile::shared();
    for (auto _ : state) {
        const QList<float> vector = voice(profile.next++);
        QElapsedTimer timer;
        timer.start();
        await(profile.memory->accumulateSpeech(profile.speaker.id, vector, SpeakerEmbeddingExtractor::identifier(), 25));
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
    state.counters["contributions"] = double(profile.stores.sessionIndex->voiceContributions(profile.speaker.id).size());
}

void BM_RetriedAccumulateChangesNothing(benchmark::State &state)
{
    LargeProfile &profile = LargeProfile::shared();
    // Seed 1 with 20 + 1 seconds repeats the constructor's first accumulateSpeech call exactly:
    // there i = 1 gave 20 + 1 % 40 = 21.
    const QList<float> vector = voice(1);
    const qsizetype before = profile.stores.sessionIndex->voiceContributions(profile.speaker.id).size();
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        await(profile.memory->accumulateSpeech(profile.speaker.id, vector, SpeakerEmbeddingExtractor::identifier(), 20 + 1));
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
    if (profile.stores.sessionIndex->voiceContributions(profile.speaker.id).size() != before)
        state.SkipWithError("a retried contribution was stored again");
}

} // namespace

// The time reported is what each loop passes to SetIterationTime, in seconds. A fixed count of
// iterations bounds how far the profile grows.
BENCHMARK(BM_AccumulateIntoAThousandContributionProfile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_RetriedAccumulateChangesNothing)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    // Points QStandardPaths at its test locations instead of the user's own, before a benchmark
    // opens the library.
    QStandardPaths::setTestModeEnabled(true);
    return runRegisteredBenchmarks(argc, argv);
}
