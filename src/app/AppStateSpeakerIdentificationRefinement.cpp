// The background speaker pass: after a recording or an import the whole stored session is
// analysed again while the recording service is idle, the result is published as a second
// bundle, and the session's audio is then queued for compression.
#include "app/AppState.h"

#include "app/LatestEncryptionBootstrapTaskOwner.h"
#include "core/library/BlockingWork.h"
#include "core/library/LibrarySession.h"
#include "core/speakers/NeuralDiarizationService.h"
#include "core/speakers/PendingSpeakerConfirmationStore.h"
#include "platform/Logger.h"
#include "platform/OrvellaError.h"
#include "platform/SessionDiarizationServiceProtocol.h"
#include "platform/SessionServiceProtocol.h"
#include "platform/IsCancellation.h"

#include <algorithm>
#include <cmath>

#include <QCoreApplication>
#include <QThread>

#include <cmath>

namespace orvella {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kRefinementPollInterval = 5s;

const Logger &log()
{
    static const Logger logger{QStringLiteral("AppState")};
    return logger;
}

// The estimate in its largest whole unit, with the unit's full name: "4 minutes".
QString wideDuration(double seconds, const QLocale &locale)
{
    // Negative, NaN and infinite values become 0 before the cast, because converting NaN or
    // infinity to an integer is undefined. A fraction is cut off, so 59.9 counts as 59.
    const qint64 whole = seconds > 0 && std::isfinite(seconds) ? qint64(seconds) : 0;
    // The strings reach translate() as variables, so each call below marks its literals with
    // QT_TRANSLATE_NOOP; without that the translation tools would not find them. The singular has
    // its own text and no placeholder.
    auto unit = [&locale](qint64 count, const char *one, const char *many) {
        return count == 1 ? QCoreApplication::translate("AppState", one)
                          : QCoreApplication::translate("AppState", many).replace(QStringLiteral("%1"), locale.toString(count));
    };
    // Integer division rounds down to the unit shown: 7199 seconds read "1 hour", 3599 read "59
    // minutes" and 90 read "1 minute".
    if (whole >= 3600)
        return unit(whole / 3600, QT_TRANSLATE_NOOP("AppState", "1 hour"), QT_TRANSLATE_NOOP("AppState", "%1 hours"));
    if (whole >= 60)
        return unit(whole / 60, QT_TRANSLATE_NOOP("AppState", "1 minute"), QT_TRANSLATE_NOOP("AppState", "%1 minutes"));
    return unit(whole, QT_TRANSLATE_NOOP("AppState", "1 second"), QT_TRANSLATE_NOOP("AppState", "%1 seconds"));
}

} // namespace

core::SpeakerRefinementQueue &AppState::speakerRefinementQueue()
{
    // The queue is built on the first call and reused afterwards, so its callbacks and the
    // progress subscription are set up once for as long as that queue exists.
    if (m_speakerRefinementQueue)
        return *m_speakerRefinementQueue;
    // The callbacks hold a QPointer rather than this, since they can run after a suspension or a
    // posted call, when the AppState may already be destroyed.
    QPointer<AppState> self(this);
    // Jobs wait while the recording service records or downloads a model.
    auto isBusy = [self]() -> QCoro::Task<bool> {
        // With the AppState gone this answers false, so a job is not held back by a service state
        // that no longer exists.
        co_return self && (self->m_serviceState.isRunning() || self->m_serviceState.isDownloadingModel());
    };
    auto refine = [self](core::SpeakerRefinementQueue::Job job) -> QCoro::Task<> {
        if (self) {
            auto refining = self->refineSessionSpeakers(job);
            co_await std::move(refining);
        }
        // The refinement may have suspended for a long time, so both the AppState and the deletion
        // set are looked at again; a session deleted meanwhile is not queued for compression.
        if (!self || self->deletedSessionIDs.contains(job.sessionId))
            co_return;
        // Whatever the refinement's outcome: the analysis that needed the full audio is over.
        auto enqueuing = self->audioCompressQueue().enqueue(job.sessionId);
        co_await std::move(enqueuing);
    };
    m_speakerRefinementQueue = std::make_unique<core::SpeakerRefinementQueue>(kRefinementPollInterval, std::move(isBusy),
                                                                             std::nullopt, std::move(refine), *m_clock);
    // The queue's progress follows it into the published value, on the main thread.
    m_speakerRefinementSubscription = m_speakerRefinementQueue->subscribe([self](const core::SpeakerRefinementQueue::Progress &progress) {
        if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
            if (self)
                self->setSpeakerRefinement(progress);
            return;
        }
        // The progress is copied into the posted call because the reference belongs to the
        // callback that is running now. The pointer is tested when the call is delivered, as the
        // AppState can go away in between.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, progress] {
                if (self)
                    self->setSpeakerRefinement(progress);
            },
            Qt::QueuedConnection);
    });
    return *m_speakerRefinementQueue;
}

void AppState::setSpeakerRefinement(const core::SpeakerRefinementQueue::Progress &progress)
{
    // An unchanged report ends here, so listeners of speakerRefinementChanged are not woken for
    // nothing.
    if (m_speakerRefinement == progress)
        return;
    m_speakerRefinement = progress;
    emit speakerRefinementChanged();
}

bool AppState::canRefineSpeakers() const
{
    // Both conditions are needed: without retained audio there is nothing to analyse, and without
    // the bundled segmentation model nothing to analyse it with.
    return m_configuration.retainAudio && core::NeuralDiarizationService::bundledSegmentationModelURL().has_value();
}

std::optional<QString> AppState::speakerRefinementLabel() const
{
    switch (m_speakerRefinement.phase) {
    case core::SpeakerRefinementQueue::Progress::Phase::waitingForRecording:
        return tr("Finding speakers after this recording",
                  "Menu bar status: the background speaker pass is waiting for recording to finish");
    case core::SpeakerRefinementQueue::Progress::Phase::running:
        // An estimate of 0 becomes 1 and reads "1 second"; 59.2 is raised to 60 and reads "1
        // minute".
        return tr("Finding speakers, about %1", "Menu bar status while the background speaker pass runs; %1 is a duration such as 4 minutes")
            // Whole seconds, rounded up: a pass that is still running never reads "about 0 seconds".
            .arg(wideDuration(std::max(1.0, std::ceil(m_speakerRefinement.estimatedSecondsRemaining)), currentLocale()));
    case core::SpeakerRefinementQueue::Progress::Phase::idle:
        // No label at all when idle, as opposed to an empty one.
        break;
    }
    return std::nullopt;
}

QCoro::Task<> AppState::refineSessionSpeakers(core::SpeakerRefinementQueue::Job job)
{
    // Each co_await below can outlast the AppState, so this pointer is tested after it before a
    // member is used again. What is needed regardless of that, such as the session id and the two
    // stores, is held in locals.
    QPointer<AppState> self(this);
    const QString sessionId = job.sessionId;
    if (deletedSessionIDs.contains(sessionId))
        co_return;
    const std::shared_ptr<core::PendingSpeakerConfirmationStore> pending = m_pendingSpeakerConfirmationStore;
    // Marked before the first suspension, so nothing else on this thread can run between the
    // deletion check and the mark. The exits inside the try block that give up on the session, and
    // the catch block, withdraw the mark with discard().
    pending->rememberInFlight(sessionId);
    const std::shared_ptr<SessionServiceProtocol> store = makeSessionService();

    // Reports reach the queue from the main thread, whichever thread the analysis runs on.
    const std::function<void(double)> progress = [self](double fraction) {
        // The queue is looked up when the call is delivered, not when it is posted, so a late
        // report after the queue or the AppState has gone is simply dropped.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, fraction] {
                if (self && self->m_speakerRefinementQueue)
                    self->m_speakerRefinementQueue->reportProgress(fraction);
            },
            Qt::QueuedConnection);
    };
    // Tells whether this pass may still publish for the session. It is asked again after each long
    // wait, because the answer can change while the coroutine is suspended.
    const auto holdsOwnership = [&] {
        return self && self->m_speakerRefinementQueue && self->m_speakerRefinementQueue->holdsPublicationOwnership(sessionId);
    };

    core::SessionSpeakerBundle bundle;
    try {
        // Thrown inside the try block so that a missing store takes the common failure path: the
        // pending mark is discarded and the error logged.
        if (!store)
            throw LibraryInitializationError();
        // When set, this function replaces both the loading and the analysis. It is copied first,
        // so the running call does not depend on the member or on the AppState staying alive.
        if (m_speakerRefinementPreparation) {
            const auto preparation = m_speakerRefinementPreparation;
            auto preparing = preparation(job, progress);
            bundle = co_await std::move(preparing);
        } else {
            auto loading = store->loadSession(sessionId);
            const std::optional<core::LibrarySession> session = co_await std::move(loading);
            if (!self)
                co_return;
            // A session that no longer exists is not treated as a failure: the mark is withdrawn
            // and nothing is logged.
            if (!session) {
                pending->discard(sessionId);
                co_return;
            }
            auto reading = store->loadTranscriptEntries(sessionId);
            const QList<core::TranscriptEntry> entries = co_await std::move(reading);
            if (!self)
                co_return;
            const std::shared_ptr<const SessionDiarizationServiceProtocol> diarization = diarizationService();
            const core::LibrarySession analysed = *session;
            const CancellationToken token = job.token;
            // Everything is captured by value, so the blocking work uses neither this coroutine's
            // frame nor the AppState directly.
            auto analysing = core::detail::startBlocking(
                [diarization, analysed, entries, progress, token] { return diarization->analyzeSpeakers(analysed, entries, progress, token); });
            bundle = (co_await analysing).take();
        }
        if (!self)
            co_return;
        // The analysis says whether it read compressed audio; the review relies on that flag to
        // tell a lower-fidelity result, so it is published as the analysis set it.
        job.token.checkCancellation();
        if (!holdsOwnership()) {
            pending->discard(sessionId);
            co_return;
        }
        // The session may have been removed from the store during the analysis, so it is looked up
        // once more before anything is published.
        auto lookingAgain = store->loadSession(sessionId);
        const std::optional<core::LibrarySession> still = co_await std::move(lookingAgain);
        if (!self)
            co_return;
        if (!still) {
            pending->discard(sessionId);
            co_return;
        }
        // The lookup suspended as well, so cancellation and ownership are checked a second time;
        // the earlier answers may be out of date.
        job.token.checkCancellation();
        if (!holdsOwnership()) {
            pending->discard(sessionId);
            co_return;
        }
    } catch (...) {
        // Only locals are used here, so this also works when the AppState is gone. A cancellation
        // discards the mark silently; other errors are logged too.
        const std::exception_ptr error = std::current_exception();
        pending->discard(sessionId);
        if (!isCancellation(error))
            log().error(QStringLiteral("Speaker refinement failed for ") + sessionId + QStringLiteral(": ") + errorDescription(error));
        co_return;
    }
    // The deletion set was last read before the first wait. This catches an id added to it since
    // then, even if the store still returned the session.
    if (!self || deletedSessionIDs.contains(sessionId))
        co_return;
    auto publishing = handleSessionEndWithSpeakers(std::move(bundle), true, job.token);
    co_await std::move(publishing);
}

} // namespace orvella
