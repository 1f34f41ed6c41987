// The start-up scan for sessions whose speakers wait for the user, over an encrypted library of
// 10,000 sessions of which 100 wait (each with a stored confirmation of two unknown speakers):
// the application state's scan from the index's listing to every bundle loaded, with the longest
// gap between two turns of the main loop while it runs (`maxStallMs`, the worst of the run;
// `medianStallMs`, the median of each scan's worst) and the most processor time the main thread
// used within one such gap (`maxTurnCpuMs`: on a loaded machine a gap also holds the time the
// thread waited for a processor, its own work does not). The reference does the
// same reads through the session store alone, as fast as the library can answer them, so that
// the ratio of the two holds on a loaded machine.
#include "support/BenchmarkLibrary.h"
#include "support/FakeNotificationService.h"
#include "support/InMemoryMasterKeyStore.h"

#include "app/AppState.h"
#include "app/SpeakerServices.h"
#include "core/config/ConfigurationManager.h"
#include "core/keys/BiometricSecurityManager.h"
#include "core/library/SessionIdentifier.h"
#include "core/recording/StreamingOrvellaService.h"
#include "core/recording/TranscriptManager.h"
#include "core/speakers/PendingSpeakerConfirmationStore.h"
#include "platform/NotificationCenter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include <QApplication>
#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include "support/BenchmarkMain.h"

using namespace orvella;
using namespace orvella::bench;

namespace {

constexpr int pendingSessions = 100;

// The application state over its own library folder, filled once for the whole run.
struct PendingLibrary
{
    PendingLibrary()
        : configuration(core::ConfigurationManager::Options{home.filePath(QStringLiteral("configuration.json")), {}})
    {
        QByteArray key(32, Qt::Uninitialized);
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(key.data()), 8);
        keyring->setKeyringContent(key);
        AppState::Environment environment;
        environment.speakerServices = std::make_unique<SpeakerServices>(keyring, library.path());
        auto transcripts = std::make_shared<core::TranscriptManager>(std::nullopt, environment.speakerServices->securityManager());
        environment.streamingService = std::make_shared<core::StreamingOrvellaService>(configuration.configuration(), nullptr, transcripts);
        environment.notificationService = std::make_shared<test::FakeNotificationService>();
        environment.notificationCenter = &center;
        environment.configurationManager = &configuration;
        state = std::make_unique<AppState>(std::move(environment));
        QDeadlineTimer deadline(60000);
        while (!state->libraryIsReady() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (!state->libraryIsReady())
            return;
        fill();
    }

    void fill()
    {
        // The sessions that wait, written as a recording's end writes them.
        const std::shared_ptr<SessionServiceProtocol> store = state->makeSessionService();
        const QDateTime first(QDate(2021, 1, 1), QTime(9, 0), Qt::LocalTime);
        for (int i = 0; i < pendingSessions; ++i) {
            const QString id = await(store->createSession(first.addSecs(qint64(i) * 3600 * 100)));
            core::LibrarySession session;
            session.id = id;
            session.title = QStringLiteral("Meeting %1").arg(i);
            session.startedAt = *core::SessionIdentifier::startTime(id);
            session.duration = 1800;
            await(store->saveSession(session, {}));
            core::SessionSpeakerBundle bundle;
            bundle.sessionId = id;
            bundle.analyzedDuringRecording = true;
            for (const char *label : {"S1", "S2"}) {
                core::SpeakerSessionData speaker;
                speaker.speakerId = QLatin1String(label);
                speaker.embedding = QList<float>(192, 0.1f);
                speaker.totalSpeechDuration = 600;
                bundle.speakerData.append(speaker);
            }
            if (!await(store->persistSpeakerConfirmation(bundle)))
                return;
        }
        // The rest of the library, written into the index in one go (their content is never read).
        QList<core::SessionRecordWrite> writes;
        const QByteArray wrapped(72, '\x11');
        for (int i = 0; writes.size() < librarySessions - pendingSessions; ++i) {
            core::SessionRecordWrite write;
            const QDateTime startedAt = first.addSecs(qint64(i) * 3600 + 1800);
            write.session.id = core::SessionIdentifier::format(startedAt);
            write.session.title = QStringLiteral("Meeting at %1").arg(i);
            write.session.startedAt = startedAt;
            write.session.duration = 600 + i % 3000;
            write.session.isActive = false;
            write.wrappedKey = wrapped;
            write.transcriptText = QStringLiteral("agenda item %1 settled").arg(i);
            writes.append(write);
        }
        state->sessionIndex()->applySessionChange(writes, {});
        ready = state->sessionIndex()->sessionIdsWithPendingSpeakerConfirmation().size() == pendingSessions;
    }

    static PendingLibrary &instance()
    {
        static PendingLibrary library;
        return library;
    }

    QTemporaryDir home;
    QTemporaryDir library;
    std::shared_ptr<test::InMemoryMasterKeyStore> keyring = std::make_shared<test::InMemoryMasterKeyStore>();
    core::ConfigurationManager configuration;
    NotificationCenter center;
    std::unique_ptr<AppState> state;
    bool ready = false;
};

void BM_StartupScanForPendingSpeakers(benchmark::State &benchmarkState)
{
    PendingLibrary &library = PendingLibrary::instance();
    if (!library.ready) {
        benchmarkState.SkipWithError("the library could not be filled");
        return;
    }
    AppState &state = *library.state;
    std::vector<double> stalls;
    double maxTurnCpu = 0;
    for (auto _ : benchmarkState) {
        benchmarkState.PauseTiming();
        // Each turn starts as a launch does: nothing listed, nothing loaded.
        state.clearPendingSpeakerIdentificationState();
        QCoreApplication::processEvents();
        benchmarkState.ResumeTiming();
        StallMonitor monitor;
        await(state.scanForPendingSpeakersOnStartup());
        stalls.push_back(monitor.longestMilliseconds());
        maxTurnCpu = std::max(maxTurnCpu, monitor.longestCpuMilliseconds());
        benchmarkState.PauseTiming();
        if (state.sessionsNeedingSpeakerIdentification().size() != pendingSessions
            || state.pendingSpeakerConfirmationStore()->storedBundle(state.sessionsNeedingSpeakerIdentification().constLast())
                   == std::nullopt) {
            benchmarkState.SkipWithError("the scan did not list and load every waiting session");
            return;
        }
        benchmarkState.ResumeTiming();
    }
    benchmarkState.counters["sessions"] = librarySessions;
    benchmarkState.counters["pending"] = pendingSessions;
    std::sort(stalls.begin(), stalls.end());
    benchmarkState.counters["maxStallMs"] = stalls.empty() ? 0.0 : stalls.back();
    benchmarkState.counters["medianStallMs"] = stalls.empty() ? 0.0 : stalls.at(stalls.size() / 2);
    benchmarkState.counters["maxTurnCpuMs"] = maxTurnCpu;
}
BENCHMARK(BM_StartupScanForPendingSpeakers)->Unit(benchmark::kMillisecond)->MinTime(3);

// The same reads through the session store alone: the listing, then each confirmation.
void BM_StartupScanReferenceStoreReads(benchmark::State &benchmarkState)
{
    PendingLibrary &library = PendingLibrary::instance();
    if (!library.ready) {
        benchmarkState.SkipWithError("the library could not be filled");
        return;
    }
    const std::shared_ptr<SessionServiceProtocol> store = library.state->makeSessionService();
    for (auto _ : benchmarkState) {
        const QStringList ids = await(store->sessionIdsWithPendingSpeakerConfirmation());
        int loaded = 0;
        for (const QString &id : ids)
            loaded += await(store->loadSpeakerConfirmation(id)) ? 1 : 0;
        benchmark::DoNotOptimize(loaded);
    }
    benchmarkState.counters["pending"] = pendingSessions;
}
BENCHMARK(BM_StartupScanReferenceStoreReads)->Unit(benchmark::kMillisecond)->MinTime(3);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // One line per scan would bury the figures.
    QLoggingCategory::setFilterRules(QStringLiteral("com.orvella.*.info=false\ncom.orvella.*.debug=false"));
    return runRegisteredBenchmarks(argc, argv);
}
