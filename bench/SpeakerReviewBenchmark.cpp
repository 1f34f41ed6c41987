// The speaker review of a three-hour session (20 detected speakers, 4,000 segments) against a
// speaker memory of 500 known speakers in a real encrypted library: building the review,
// loading the known speakers, every card's suggestions and the confident-match count; one edit
// with its undo; and the main thread's longest stall while a preview of that session starts.
#include "support/BenchmarkLibrary.h"
#include "support/FakeAudioPreviewPlayer.h"
#include "support/MemoryAudioPlaybackProvider.h"

#include "core/speakers/SpeakerMatchingService.h"
#include "speakers/SpeakerAttributionViewModel.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QStandardPaths>
#include "support/BenchmarkMain.h"

using namespace orvella;
using namespace orvella::core;
using orvella::bench::await;

namespace {

// 10,800 s over 4,000 segments puts a segment start every 2.7 s.
constexpr int kSeconds = 3 * 3600;
constexpr int kSegments = 4000;
constexpr int kSpeakers = 20;
constexpr int kKnownSpeakers = 500;
// Length of the known speakers' embeddings and of the session's alike; the two are compared, so
// they must agree.
constexpr int kDimension = 192;
// Stored with both the known speakers and the session's, so that both sides name the same
// extractor.
const QString kExtractor = QStringLiteral("extractor-v1");

// Each value lies from -0.5 up to but not including 0.5. The generator is passed by reference and
// moves on, so successive calls give different voices.
QList<float> randomVoice(QRandomGenerator &random)
{
    QList<float> voice(kDimension);
    for (auto &value : voice)
        value = float(random.generateDouble() - 0.5);
    return voice;
}

// The library, the session and the services that the benchmarks share. The constructor fills the
// speaker memory first because the session borrows some of its voices.
struct ReviewLibrary
{
    ReviewLibrary()
    {
        // The members declared with initialisers are ready before this body runs, so the
        // directory, keys and memory can already be used here.
        stores = LibraryStartup::openBlocking(dir.path(), *keys, memory.get());
        // A fixed seed gives the same voices in each run, which keeps the number of confident
        // matches comparable.
        QRandomGenerator random(42);
        QList<QList<float>> voices;
        for (int i = 0; i < kKnownSpeakers; ++i) {
            StoredSpeaker speaker;
            speaker.id = QUuid::createUuid();
            speaker.name = QStringLiteral("Person %1").arg(i);
            speaker.createdAt = QDateTime::currentDateTimeUtc();
            speaker.lastSeenAt = speaker.createdAt;
            speaker.embedding = randomVoice(random);
            speaker.modelIdentifier = kExtractor;
            speaker.totalSpeechSeconds = 60;
            stores.sessionIndex->upsertSpeaker(speaker);
            voices.append(speaker.embedding);
        }
        bundle.sessionId = QStringLiteral("20260302-090000");
        // Speakers at even positions take known voices 0, 14, 28 and so on up to 18 * 7 = 126,
        // well inside the 500.
        for (int s = 0; s < kSpeakers; ++s) {
            SpeakerSessionData data;
            data.speakerId = QStringLiteral("S%1").arg(s + 1);
            // Half of them are voices the memory knows.
            data.embedding = s % 2 == 0 ? voices.at(s * 7) : randomVoice(random);
            data.embeddingModelIdentifier = kExtractor;
            bundle.speakerData.append(data);
        }
        // With a step of 2.7 s, a segment lasts 2.43 s and leaves a gap of 0.27 s, so segments
        // never overlap.
        const double step = double(kSeconds) / kSegments;
        for (int i = 0; i < kSegments; ++i) {
            // The speakers take turns, which gives each of the 20 exactly 200 segments.
            const int s = i % kSpeakers;
            const SpeakerSegment segment{QUuid::createUuid(), i * step, i * step + step * 0.9, QStringLiteral("words")};
            bundle.speakerData[s].segments.append(segment);
            bundle.speakerData[s].totalSpeechDuration += segment.duration();
            // The same stretch is entered as activity, so the intervals agree with the segments
            // and stay in order of time.
            bundle.activityIntervals.append({segment.start, segment.end, SpeakerActivityKind::speaker,
                                             bundle.speakerData.at(s).speakerId, std::nullopt});
            // True for 200 of the segments, all of the first speaker. The unassigned stretch lasts
            // 0.135 s and so fits in the gap.
            if (i % 20 == 0)
                bundle.activityIntervals.append(
                    {segment.end, segment.end + step * 0.05, SpeakerActivityKind::unassigned, QString(), std::nullopt});
        }
        matching = std::make_shared<SpeakerMatchingService>(memory);
    }

    // Each call makes a new model from the same bundle, while the memory and the matching service
    // are shared. The defaults leave it without audio.
    std::unique_ptr<SpeakerAttributionViewModel> model(std::shared_ptr<const AudioPlaybackProviding> provider = {},
                                                       AudioPreviewPlayerFactory players = {})
    {
        return std::make_unique<SpeakerAttributionViewModel>(SessionSpeakerAttribution::fromBundle(bundle), bundle, memory,
                                                             matching, std::move(provider), true, std::move(players));
    }

    // Declared first and so destroyed last: the directory outlives the stores whose files are in
    // it.
    QTemporaryDir dir;
    std::shared_ptr<bench::BenchmarkKeys> keys = std::make_shared<bench::BenchmarkKeys>();
    std::shared_ptr<SpeakerMemoryService> memory = std::make_shared<SpeakerMemoryService>();
    EncryptedLibraryStores stores;
    std::shared_ptr<SpeakerMatchingService> matching;
    SessionSpeakerBundle bundle;
};

// Built on the first call and kept for the later benchmarks. Callers fetch it before their timed
// part, so filling the library is not measured.
ReviewLibrary &library()
{
    static ReviewLibrary shared;
    return shared;
}

// Construction, the known speakers, every card's suggestions and the confident-match count:
// what the sheet does before its first paint.
void BM_OpenReview(benchmark::State &state)
{
    ReviewLibrary &lib = library();
    int confident = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        auto model = lib.model();
        // Waits for the loading to finish, so that the suggestions below have the known speakers
        // to draw on.
        await(model->loadKnownSpeakers());
        qsizetype candidates = 0;
        for (const auto &speaker : model->session().speakers)
            candidates += model->knownSpeakerCandidates(speaker).size();
        confident = model->confidentMatchCount();
        // Keeps the compiler from dropping the sum, whose value is not used otherwise.
        benchmark::DoNotOptimize(candidates);
        // The time is taken before the model goes out of scope, so destroying it is not counted.
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
    state.counters["confident"] = confident;
}

void BM_EditAndUndo(benchmark::State &state)
{
    // One model serves all rounds, since each undo takes back the edit before the next begins.
    auto model = library().model();
    int round = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        // The rising number gives a different name each round, so no edit repeats the previous
        // one.
        model->updateName(QStringLiteral("Name %1").arg(++round), model->session().speakers.first());
        model->undo();
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
}

// The longest main-thread stall from asking for a preview of a three-hour session's audio
// (about 690 MB, read off the main thread) until it plays.
void BM_PreviewStartStall(benchmark::State &state)
{
    // Never written: the pages stay unused except for the stretch the preview cuts.
    auto provider = std::make_shared<test::MemoryAudioPlaybackProvider>(QByteArray(qsizetype(kSeconds) * 64000, Qt::Uninitialized));
    test::FakeAudioPreviewPlayers players;
    auto model = library().model(provider, players.factory());
    // With the turns above, this is segment 100 * 20 + 3 = 2003, starting at 5,408.1 s, about the
    // middle of the session.
    const SpeakerSegment segment = model->session().speakers.at(3).segments.at(100);
    double longest = 0;
    for (auto _ : state) {
        // A player added to this count is the sign that the preview has got as far as playing.
        const qsizetype before = players.players().size();
        bench::StallMonitor stalls;
        QElapsedTimer timer;
        timer.start();
        // The result is kept in a variable so that it lasts through the wait below.
        auto previewing = model->playSegment(segment);
        // The event loop must run while waiting, or whatever the preview delivers to this thread
        // would never arrive.
        while (players.players().size() == before)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        // Keeps the worst stall of all iterations, not the last one's; each iteration has its own
        // monitor.
        longest = std::max(longest, stalls.longestMilliseconds());
        // Comes after the time is set, so stopping is not counted and the next preview starts with
        // nothing playing.
        model->stopPlayback();
    }
    state.counters["longest_stall_ms"] = longest;
}

} // namespace

// Manual time makes the library use the values from SetIterationTime() instead of its own clock
// around the loop.
BENCHMARK(BM_OpenReview)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_EditAndUndo)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_PreviewStartStall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The application object comes first because the benchmarks wait on its event loop. Test mode then
// directs the standard paths to separate test locations, before any benchmark runs, so the user's
// own data is left alone.
int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    return runRegisteredBenchmarks(argc, argv);
}
