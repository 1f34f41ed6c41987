#include "app/LatestEncryptionBootstrapTaskOwner.h"

#include <QCoroSignal>
#include <QPointer>
#include <QTimer>

#include <type_traits>
#include <utility>

namespace orvella {

namespace {

// What a step gave, kept for the attempt that waits for it.
template<typename T> struct StepResult : LatestEncryptionBootstrapTaskOwner::Wait
{
    std::optional<T> value;
};
template<> struct StepResult<void> : LatestEncryptionBootstrapTaskOwner::Wait
{
};

void finish(LatestEncryptionBootstrapTaskOwner::Wait &wait)
{
    wait.done = true;
    if (const std::coroutine_handle<> waiter = std::exchange(wait.waiter, {}); waiter && !wait.abandoned)
        waiter.resume();
}

// Runs a step to its end on its own, whether or not its attempt still waits for it. The call
// (a copy of the step's function) lives here, so the step's captures outlive an attempt that
// ended before it.
template<typename T, typename Call> QCoro::Task<> runStep(Call call, std::shared_ptr<StepResult<T>> result)
{
    try {
        auto step = call();
        if constexpr (std::is_void_v<T>)
            co_await step;
        else
            result->value = co_await step;
    } catch (...) {
        result->error = std::current_exception();
    }
    finish(*result);
}

} // namespace

template<typename T> class LatestEncryptionBootstrapTaskOwner::StepAwaiter
{
public:
    explicit StepAwaiter(std::shared_ptr<StepResult<T>> result)
        : m_result(std::move(result))
    {
    }
    bool await_ready() const noexcept { return m_result->done || m_result->abandoned; }
    void await_suspend(std::coroutine_handle<> waiter) noexcept { m_result->waiter = waiter; }
    T await_resume()
    {
        if (m_result->abandoned && !m_result->done)
            throw CancellationError();
        if (m_result->error)
            std::rethrow_exception(m_result->error);
        if constexpr (!std::is_void_v<T>)
            return std::move(*m_result->value);
    }

private:
    std::shared_ptr<StepResult<T>> m_result;
};

LatestEncryptionBootstrapTaskOwner::LatestEncryptionBootstrapTaskOwner(QObject *parent)
    : QObject(parent)
{
}

LatestEncryptionBootstrapTaskOwner::~LatestEncryptionBootstrapTaskOwner()
{
    // Every attempt is cancelled, and each one still waiting is resumed now: it sees the
    // cancellation and ends, instead of staying suspended with nothing left to resume it.
    m_current.cancel();
    for (const std::weak_ptr<Wait> &entry : std::exchange(m_waits, {})) {
        if (const std::shared_ptr<Wait> wait = entry.lock()) {
            wait->abandoned = true;
            if (const std::coroutine_handle<> waiter = std::exchange(wait->waiter, {}))
                waiter.resume();
        }
    }
}

void LatestEncryptionBootstrapTaskOwner::forgetEndedWaits()
{
    std::erase_if(m_waits, [](const std::weak_ptr<Wait> &wait) { return wait.expired(); });
}

template<typename T, typename Call>
LatestEncryptionBootstrapTaskOwner::StepAwaiter<T> LatestEncryptionBootstrapTaskOwner::untilEndedOrOwnerGone(Call call)
{
    forgetEndedWaits();
    auto result = std::make_shared<StepResult<T>>();
    m_waits.push_back(result);
    runStep<T>(std::move(call), result);
    return StepAwaiter<T>(std::move(result));
}

LatestEncryptionBootstrapTaskOwner::StepAwaiter<void> LatestEncryptionBootstrapTaskOwner::nextTurn()
{
    forgetEndedWaits();
    auto result = std::make_shared<StepResult<void>>();
    m_waits.push_back(result);
    // Tied to the owner: once it is gone the timer never fires, and its destructor ends the wait.
    QTimer::singleShot(0, this, [result] { finish(*result); });
    return StepAwaiter<void>(std::move(result));
}

QCoro::Task<> LatestEncryptionBootstrapTaskOwner::request(StateProbe stateProbe, Initialize initialize,
                                                          ApplyWiring applyWiring, HandleFailure handleFailure)
{
    const CancellationToken token = m_current.reset();
    m_latestSettled = false;
    m_latestFailure = nullptr;
    QPointer<LatestEncryptionBootstrapTaskOwner> self(this);

    // Like any task, the attempt begins after its caller has returned; a request superseded
    // before then never touches the keyring or the library.
    try {
        auto start = nextTurn();
        co_await start;
    } catch (const CancellationError &) {
        co_return; // the owner is gone
    }
    if (!self || token.isCancelled())
        co_return;

    // Every step's task is named before it is awaited: this compiler destroys argument
    // temporaries inside a co_await expression twice.
    std::exception_ptr failure;
    auto decision = core::FreshRecoveryBootstrapDecision::encryptionSetupRequired;
    try {
        auto probe = untilEndedOrOwnerGone<core::FreshRecoveryBootstrapDecision>([stateProbe] { return stateProbe(); });
        decision = co_await probe;
        token.checkCancellation();
        // The wiring of a ready library reads what the opening filled in.
        if (decision == core::FreshRecoveryBootstrapDecision::libraryReady) {
            auto opening = untilEndedOrOwnerGone<void>([initialize, token] { return initialize(token); });
            co_await opening;
            token.checkCancellation();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A superseded attempt reports nothing: the newer one answers.
    if (!self || token.isCancelled())
        co_return;

    if (!failure) {
        try {
            auto wiring = untilEndedOrOwnerGone<void>([applyWiring, decision, token] { return applyWiring(decision, token); });
            co_await wiring;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self || token.isCancelled())
            co_return;
        if (!failure) {
            if (decision == core::FreshRecoveryBootstrapDecision::libraryReady && !m_isInitialized) {
                m_isInitialized = true;
                emit isInitializedChanged(true);
            }
            setFailureDescription(std::nullopt);
            settle(nullptr);
            co_return;
        }
    }

    setFailureDescription(describe(failure));
    try {
        auto handling = untilEndedOrOwnerGone<void>([handleFailure, failure, token] { return handleFailure(failure, token); });
        co_await handling;
    } catch (...) {
        // The failure is already reported through the description; what went wrong while
        // applying it must not replace it.
    }
    if (!self || token.isCancelled())
        co_return;
    settle(failure);
}

void LatestEncryptionBootstrapTaskOwner::settle(std::exception_ptr failure)
{
    m_latestSettled = true;
    m_latestFailure = std::move(failure);
    emit latestSettled();
}

void LatestEncryptionBootstrapTaskOwner::setFailureDescription(std::optional<QString> description)
{
    if (m_failureDescription == description)
        return;
    m_failureDescription = std::move(description);
    emit failureDescriptionChanged(m_failureDescription);
}

QCoro::Task<> LatestEncryptionBootstrapTaskOwner::awaitLatestInitialized(std::function<void()> schedulingRetryOnFailure)
{
    QPointer<LatestEncryptionBootstrapTaskOwner> self(this);
    while (!m_latestSettled) {
        co_await qCoro(this, &LatestEncryptionBootstrapTaskOwner::latestSettled);
        if (!self)
            throw CancellationError();
    }
    if (m_latestFailure) {
        const std::exception_ptr failure = m_latestFailure;
        if (schedulingRetryOnFailure)
            schedulingRetryOnFailure();
        std::rethrow_exception(failure);
    }
    if (!m_isInitialized)
        throw LibraryInitializationError();
}

void LatestEncryptionBootstrapTaskOwner::requireInitialized() const
{
    if (!m_isInitialized)
        throw LibraryInitializationError();
}

QString LatestEncryptionBootstrapTaskOwner::describe(const std::exception_ptr &error)
{
    return errorDescription(error, QStringLiteral("The library could not be opened."));
}

} // namespace orvella
