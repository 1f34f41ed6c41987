#include "core/recording/RecordingSessionStart.h"

#include "core/recording/RecordingSessionStartTaskOwner.h"

#include <QCoroSignal>
#include <QPointer>

namespace orvella::core {

QCoro::Task<> RecordingSessionStart::perform(Step awaitBootstrap, Step requirePossession, Step initializeSecurity,
                                             Step startStream, std::function<void()> applyPostStartState,
                                             CancellationToken token)
{
    for (Step *step : {&awaitBootstrap, &requirePossession, &initializeSecurity, &startStream}) {
        token.checkCancellation();
        if (*step) {
            auto running = (*step)();
            co_await running;
        }
    }
    token.checkCancellation();
    if (applyPostStartState)
        applyPostStartState();
}

QCoro::Task<> RecordingSessionStop::perform(RecordingSessionStartTaskOwner *startTaskOwner,
                                            std::function<void()> cancelRecoveryIntent,
                                            std::function<bool()> hasPendingRecoveryIntent,
                                            std::function<bool()> hasActiveOrPendingService,
                                            std::function<QCoro::Task<>()> stopService)
{
    const auto cancelRecovery = [&] {
        if (hasPendingRecoveryIntent && hasPendingRecoveryIntent() && cancelRecoveryIntent)
            cancelRecoveryIntent();
    };
    // The recovery goes first: a retry waking up while the stop waits would hand the start
    // owner a new operation.
    cancelRecovery();
    // A start still in flight could open the stream after the stop had looked at the
    // service; cancel it and let it settle first, so the service question sees its outcome.
    QPointer<RecordingSessionStartTaskOwner> owner(startTaskOwner);
    while (owner && owner->hasPendingStart()) {
        owner->cancelPendingStart();
        auto signal = qCoro(owner.data(), &RecordingSessionStartTaskOwner::startFinished);
        co_await signal;
    }
    cancelRecovery();
    for (int attempt = 0; attempt < maximumStopAttempts; ++attempt) {
        if (!hasActiveOrPendingService || !hasActiveOrPendingService() || !stopService)
            break;
        auto stopping = stopService();
        co_await stopping;
    }
}

} // namespace orvella::core
