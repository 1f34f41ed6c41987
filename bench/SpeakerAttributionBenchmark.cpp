// Saving the speaker attribution of a three-hour session (4,000 segments across eight speakers)
// in a real encrypted library: one save binds the analysis, rewrites the session's speaker
// references and search text, and seals the speaker record, under the session's write lock.
#include "support/BenchmarkLibrary.h"

#include "core/library/AttributedSpeaker.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStandardPaths>
#include "support/BenchmarkMain.h"

using namespace orvella;
using namespace orvella::core;
using orvella::bench::await;

namespace {

constexpr int kSeconds = 3 * 3600;
constexpr int kSegments = 4000;
constexpr int kSpeakers = 8;

// Builds the stored session and the attribution to save, so that the timed part has only the save
// left to do.
struct LongSession
{
    LongSession()
    {
        stores = LibraryStartup::openBlocking(dir.path(), *keys, memory.get());
        service = std::make_shared<SessionService>(stores.sessionIndex, keys);
        QList<StoredSpeaker> people;
        for (int i = 0; i < kSpeakers; ++i)
            people.append(await(memory->createSpeaker(QStringLiteral("Person %1").arg(i))));

        const QDateTime start(QDate(2026, 3, 2), QTime(9, 0), Qt::LocalTime);
        sessionId = await(service->createSession(start));
        LibrarySession session;
        session.id = sessionId;
        session.startedAt = start;
        session.duration = kSeconds;
        QList<TranscriptEntry> entries;
        SessionSpeakerBundle bundle{sessionId, {}, {}};
        for (int s = 0; s < kSpeakers; ++s) {
            SpeakerSessionData data;
            data.speakerId = QStringLiteral("S%1").arg(s + 1);
            // Each vector repeats one value, from 0.05 for S1 to 0.4 for S8, so the speakers'
            // embeddings differ in length but not in direction.
            data.embedding = QList<float>(192, 0.05f * float(s + 1));
            bundle.speakerData.append(data);
        }
        // 10,800 s over 4,000 segments gives a step of 2.7 s. Each segment lasts 0.9 of that, 2.43
        // s, which leaves 0.27 s of silence before the next and no overlap.
        const double step = double(kSeconds) / kSegments;
        for (int i = 0; i < kSegments; ++i) {
            // Speakers take turns: segments 0 to 7 go to S1 to S8 and segment 8 to S1 again, so
            // each speaker ends with 500 segments.
            const int speaker = i % kSpeakers;
            TranscriptEntry entry;
            entry.id = i + 1;
            entry.timestamp = start.addMSecs(qint64(i * step * 1000));
            entry.start = i * step;
            entry.duration = step * 0.9;
            entry.text = QStringLiteral("segment %1 of the quarterly planning meeting").arg(i);
            entry.speaker = bundle.speakerData.at(speaker).speakerId;
            entry.phase = TranscriptEntryPhase::final;
            entries.append(entry);
            // The segment reuses the entry's times and text, so transcript, speaker data and
            // activity intervals agree exactly on who spoke when.
            const SpeakerSegment segment{QUuid::createUuid(), entry.start, entry.start + entry.duration, entry.text};
            bundle.speakerData[speaker].segments.append(segment);
            bundle.speakerData[speaker].totalSpeechDuration += entry.duration;
            bundle.activityIntervals.append({segment.start, segment.end, SpeakerActivityKind::speaker,
                                             bundle.speakerData.at(speaker).speakerId, AudioSource::systemAudio});
        }
        await(service->saveSession(session, entries));
        await(service->persistDetectedSpeakerBundle(bundle));
        for (int s = 0; s < kSpeakers; ++s) {
            const SpeakerSessionData &data = bundle.speakerData.at(s);
            // Pairs each detected speaker with the library person of the same index, S1 with
            // Person 0, and carries over that speaker's 500 segments.
            attribution.append({data.speakerId, people.at(s).name, false, people.at(s).id, data.segments, s == 0, {}, false});
        }
    }

    // Declared first so that it is destroyed last: the folder is removed only after the stores and
    // the service opened on it are gone.
    QTemporaryDir dir;
    std::shared_ptr<bench::BenchmarkKeys> keys = std::make_shared<bench::BenchmarkKeys>();
    std::shared_ptr<SpeakerMemoryService> memory = std::make_shared<SpeakerMemoryService>();
    EncryptedLibraryStores stores;
    std::shared_ptr<SessionService> service;
    QString sessionId;
    QList<AttributedSpeaker> attribution;
};

void BM_SaveAttributionOfAThreeHourSession(benchmark::State &state)
{
    // Static, so the costly setup happens once, on the first call, and is reused if the benchmark
    // function is called again. Every iteration saves the same attribution to the same session, so
    // from the second one on the save replaces an equal attribution.
    static LongSession session;
    qsizetype segments = 0;
    for (const auto &speaker : session.attribution)
        segments += speaker.segments.size();
    for (auto _ : state) {
        // A store per save, as the review's host makes one.
        auto store = std::make_shared<SessionService>(session.stores.sessionIndex, session.keys);
        // Started after the store is made, so constructing it is not counted; waiting for the save
        // to complete is.
        QElapsedTimer timer;
        timer.start();
        const bool saved = await(store->saveSpeakerAttributions(session.sessionId, session.attribution));
        // Manual timing expects seconds, hence the division of nanoseconds by 1e9.
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        if (!saved)
            state.SkipWithError("the attribution was not stored");
    }
    state.counters["segments"] = double(segments);
}

} // namespace

// UseManualTime reports the times handed to SetIterationTime instead of the loop's own, which
// would include making each store. The count is fixed at 20 saves.
BENCHMARK(BM_SaveAttributionOfAThreeHourSession)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    // Test mode points the standard paths at separate test locations, away from the user's own
    // data. It is set before the benchmarks run, and so before the static session is built.
    QStandardPaths::setTestModeEnabled(true);
    return runRegisteredBenchmarks(argc, argv);
}
