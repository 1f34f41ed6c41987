// Compression of the library's retained audio when the application is idle: the queue, its
// busy test and job, and the sessions it is given at start-up and after a recording.
#include "app/AppState.h"

#include "core/compression/AudioCompressCandidate.h"
#include "core/compression/AudioCompressSkipReason.h"
#include "core/keys/BiometricSecurityManager.h"
#include "core/library/SessionIndex.h"
#include "core/library/SessionService.h"
#include "platform/AppStateRecordingSessionService.h"
#include "platform/Logger.h"
#include "platform/NotificationCenter.h"
#include "platform/SessionServiceProtocol.h"

#include <QCoroFuture>
#include <QPointer>
#include <QtConcurrent>

namespace orvella {

namespace {
const Logger &compressionLog()
{
    static const Logger log{QStringLiteral("AppState")};
    return log;
}

constexpr std::chrono::milliseconds kDeferralPollInterval{5000};

// The directory is copied into the worker's closure, because the scan may outlast the caller's
// string.
QFuture<QList<core::AudioCompressCandidate>> scanOffMainThread(QString sessionsDirectory)
{
    return QtConcurrent::run([sessionsDirectory] { return core::AudioCompressCandidate::scan(sessionsDirectory); });
}

// The job's call into the store and what follows its answer; touches no application state, which
// may be gone by the time the store answers.
QCoro::Task<core::AudioCompressQueue::RunResult> compressWithStore(QPointer<NotificationCenter> center,
                                                                   std::shared_ptr<SessionServiceProtocol> store,
                                                                   QString sessionId, core::AudioCompressConditions conditions)
{
    using RunResult = core::AudioCompressQueue::RunResult;
    std::optional<core::AudioCompressSkipReason> skipped;
    // The try spans both the call and the await, since a coroutine's exception surfaces where it
    // is awaited. Any exception is logged and answered with done, so a failing session is not
    // reported for another try.
    try {
        auto compressing = store->compressRetainedAudio(sessionId, conditions);
        skipped = co_await std::move(compressing);
    } catch (...) {
        compressionLog().error(QStringLiteral("Audio compression failed for session %1: %2")
                                   .arg(sessionId, errorDescription(std::current_exception())));
        co_return RunResult::done;
    }
    // An empty value means the store gave no reason to skip. A reason that is not final yields
    // retry without a log line; a final one is logged and yields done. Both return before the
    // notification below, which therefore follows only a compression that went through.
    if (skipped) {
        if (!core::isFinal(*skipped))
            co_return RunResult::retry;
        compressionLog().info(QStringLiteral("Skipped audio compression for session %1: %2")
                                  .arg(sessionId, core::description(*skipped)));
        co_return RunResult::done;
    }
    // Open library views reload and read the compressed audio.
    if (center)
        center->post(NotificationNames::sessionDataDidChange(), sessionId);
    compressionLog().info(QStringLiteral("Compressed retained audio for session %1").arg(sessionId));
    co_return RunResult::done;
}
} // namespace

// Creates the queue on the first call and returns the same one afterwards. Its callbacks hold the
// state weakly and check it each time they are called.
core::AudioCompressQueue &AppState::audioCompressQueue()
{
    if (!m_audioCompressQueue) {
        QPointer<AppState> self(this);
        // With the state gone this answers false, and the job below then answers done, so a
        // leftover session is finished rather than put off.
        auto isBusy = [self] { return self && self->isAudioCompressionBusy(); };
        auto run = [self](QString sessionId) -> QCoro::Task<core::AudioCompressQueue::RunResult> {
            if (!self)
                co_return core::AudioCompressQueue::RunResult::done;
            auto compressing = self->compressSessionAudio(sessionId);
            const auto result = co_await std::move(compressing);
            co_return result;
        };
        m_audioCompressQueue = std::make_unique<core::AudioCompressQueue>(kDeferralPollInterval, std::move(isBusy),
                                                                         std::nullopt, std::move(run), *m_clock);
    }
    return *m_audioCompressQueue;
}

// One cause is enough: a running service, a model download, an active refinement, or speaker
// attribution on screen or in preparation. The speakerActivity hooks are optional, and an unset
// hook counts as not busy.
bool AppState::isAudioCompressionBusy() const
{
    if (m_serviceState.isRunning() || m_serviceState.isDownloadingModel())
        return true;
    if (speakerActivity.isRefinementActive && speakerActivity.isRefinementActive())
        return true;
    if (speakerActivity.isAttributionPresented && speakerActivity.isAttributionPresented())
        return true;
    return speakerActivity.isPreparingSpeakerAttribution && speakerActivity.isPreparingSpeakerAttribution();
}

// True only if the attribution names this session and is also presented or being prepared. While
// it is presented for session A, this is true for A and false for B, whereas
// isAudioCompressionBusy() is true without regard to the session.
bool AppState::isEditingSpeakers(const QString &sessionId) const
{
    const std::optional<QString> named = speakerActivity.attributionSessionId ? speakerActivity.attributionSessionId()
                                                                               : std::nullopt;
    if (!named || *named != sessionId)
        return false;
    if (speakerActivity.isAttributionPresented && speakerActivity.isAttributionPresented())
        return true;
    return speakerActivity.isPreparingSpeakerAttribution && speakerActivity.isPreparingSpeakerAttribution();
}

// An injected service takes precedence. Otherwise each call builds a new service over the index
// held at that moment, and the result is null while there is no index, so callers have to test it.
std::shared_ptr<SessionServiceProtocol> AppState::makeSessionService() const
{
    if (m_injectedSessionService)
        return m_injectedSessionService;
    if (!m_sessionIndex)
        return nullptr;
    return std::make_shared<core::SessionService>(m_sessionIndex, m_speakerServices->securityManager());
}

QCoro::Task<core::AudioCompressQueue::RunResult> AppState::compressSessionAudio(QString sessionId)
{
    using RunResult = core::AudioCompressQueue::RunResult;
    if (deletedSessionIDs.contains(sessionId))
        co_return RunResult::done;

    // The conditions are a snapshot taken before the store is called and passed by value; a
    // recording or speaker edit that begins later does not change them.
    core::AudioCompressConditions conditions;
    conditions.fidelityPolicy = m_configuration.audioFidelityPolicy;
    const std::optional<QString> recording = m_recordingService ? m_recordingService->currentSessionId() : std::nullopt;
    conditions.isBeingRecorded = recording && *recording == sessionId;
    // A session offered to the background speaker pass keeps its whole audio until the pass has
    // read it, even while the pass waits for its turn.
    conditions.isBeingRefined = speakerActivity.isRefinementHolding && speakerActivity.isRefinementHolding(sessionId);
    conditions.isIdentifyingSpeakers = isEditingSpeakers(sessionId);

    std::shared_ptr<SessionServiceProtocol> store = makeSessionService();
    if (!store) {
        // The library closed again; the session waits for the next round.
        co_return RunResult::retry;
    }
    auto compressing = compressWithStore(m_notificationCenter, store, sessionId, conditions);
    const RunResult result = co_await std::move(compressing);
    co_return result;
}

QCoro::Task<> AppState::enqueuePendingAudioCompressionOnStartup()
{
    // A copy of the deleted sessions, plus the one being recorded now, both taken before the scan
    // suspends this coroutine.
    QSet<QString> skipped = deletedSessionIDs;
    if (m_recordingService) {
        if (const auto recording = m_recordingService->currentSessionId())
            skipped.insert(*recording);
    }
    if (!m_sessionIndex)
        co_return;
    // Taken before the first suspension, because the state may be destroyed while the worker
    // thread scans.
    QPointer<AppState> self(this);
    auto scanning = scanOffMainThread(m_sessionIndex->sessionsDirectory());
    const QList<core::AudioCompressCandidate> candidates = co_await std::move(scanning);
    for (const core::AudioCompressCandidate &candidate : candidates) {
        // Tested in every round, since each awaited enqueue is another point at which the state
        // can disappear.
        if (!self)
            co_return;
        // The live set is read again to catch sessions deleted during the scan. A recording
        // started meanwhile is not in the copy; compressSessionAudio() notes it in its conditions
        // when the job runs.
        if (skipped.contains(candidate.sessionId) || self->deletedSessionIDs.contains(candidate.sessionId))
            continue;
        auto enqueuing = self->audioCompressQueue().enqueue(candidate.sessionId);
        co_await std::move(enqueuing);
    }
}

void AppState::enqueueSavedRecordingForCompression(const QString &sessionId)
{
    if (deletedSessionIDs.contains(sessionId))
        return;
    // The result is dropped, unlike in the start-up loop, so the caller does not wait for the
    // enqueue to finish.
    audioCompressQueue().enqueue(sessionId);
}

} // namespace orvella
