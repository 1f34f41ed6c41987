#pragma once

#include "core/keys/FreshRecoveryBootstrapDecision.h"
#include "platform/OrvellaError.h"
#include "platform/TaskHandle.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace orvella {

// The library is not open: no bootstrap has opened it yet, or the latest one stopped at the
// encryption windows. Its text is what the library window shows before any failure is known.
class LibraryInitializationError : public OrvellaError
{
public:
    LibraryInitializationError()
        : OrvellaError(QStringLiteral("The encrypted library is not open yet."))
    {
    }
};

// Runs the library bootstrap, one attempt per request; the latest request wins. A new request
// cancels the attempt before it (its steps see the cancellation and stop) and only the latest
// attempt's outcome is reported. An attempt ends with its owner: destroying the owner cancels
// every attempt and resumes each at once, wherever it waits, so that none stays suspended (its
// step, if still running, finishes on its own). Main thread only.
class LatestEncryptionBootstrapTaskOwner : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isInitialized READ isInitialized NOTIFY isInitializedChanged)

public:
    using StateProbe = std::function<QCoro::Task<core::FreshRecoveryBootstrapDecision>()>;
    using Initialize = std::function<QCoro::Task<>(CancellationToken)>;
    // Each receives the attempt's token, cancelled once a newer request supersedes it.
    using ApplyWiring = std::function<QCoro::Task<>(core::FreshRecoveryBootstrapDecision, CancellationToken)>;
    using HandleFailure = std::function<QCoro::Task<>(std::exception_ptr, CancellationToken)>;

    explicit LatestEncryptionBootstrapTaskOwner(QObject *parent = nullptr);
    ~LatestEncryptionBootstrapTaskOwner() override;

    // Starts a new attempt on the next turn of the event loop: the probe, then for
    // `libraryReady` the opening, then `applyWiring` with the decision; `handleFailure` with
    // the error when the probe or the opening fails. The returned task need not be kept.
    QCoro::Task<> request(StateProbe stateProbe, Initialize initialize, ApplyWiring applyWiring,
                          HandleFailure handleFailure);

    // Waits until the latest attempt is over. Returns when the library is open; after a failed
    // attempt calls `schedulingRetryOnFailure` (when given) and throws that attempt's error;
    // otherwise throws LibraryInitializationError.
    QCoro::Task<> awaitLatestInitialized(std::function<void()> schedulingRetryOnFailure = {});

    // Throws LibraryInitializationError unless a bootstrap has opened and wired the library.
    void requireInitialized() const;

    // True once an attempt has opened and wired the library; never reset.
    bool isInitialized() const { return m_isInitialized; }
    // The latest failed attempt's error text; none again after an attempt that succeeds.
    const std::optional<QString> &failureDescription() const { return m_failureDescription; }
    // An attempt was requested and has not reported its outcome yet.
    bool hasPendingAttempt() const { return !m_latestSettled; }

    // The error text that `failureDescription` shows for a failure.
    static QString describe(const std::exception_ptr &error);

Q_SIGNALS:
    void isInitializedChanged(bool isInitialized);
    void failureDescriptionChanged(const std::optional<QString> &failureDescription);
    // The latest attempt reported its outcome.
    void latestSettled();

public:
    // One wait of an attempt: for its start, or for one of its steps to end. The owner ends
    // those still waiting when it goes.
    struct Wait
    {
        std::coroutine_handle<> waiter;
        bool done = false;
        bool abandoned = false;
        std::exception_ptr error;
    };

private:
    template<typename T> class StepAwaiter;
    // The attempt waits for the step `call` starts to end, or for the owner to go
    // (CancellationError then).
    template<typename T, typename Call> StepAwaiter<T> untilEndedOrOwnerGone(Call call);
    // The attempt waits for the next turn of the event loop, or for the owner to go.
    StepAwaiter<void> nextTurn();
    void forgetEndedWaits();

    void settle(std::exception_ptr failure);
    void setFailureDescription(std::optional<QString> description);

    TaskHandle m_current;
    bool m_latestSettled = true;
    std::exception_ptr m_latestFailure;
    bool m_isInitialized = false;
    std::optional<QString> m_failureDescription;
    std::vector<std::weak_ptr<Wait>> m_waits;
};

} // namespace orvella
