#include "app/LatestEncryptionBootstrapTaskOwner.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QPointer>
#include <QTimer>

namespace orvella {

LatestEncryptionBootstrapTaskOwner::LatestEncryptionBootstrapTaskOwner(QObject *parent)
    : QObject(parent)
{
}

LatestEncryptionBootstrapTaskOwner::~LatestEncryptionBootstrapTaskOwner()
{
    // An attempt still running finds its owner gone at its next step and stops there.
    m_current.cancel();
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
    {
        QTimer start;
        start.setSingleShot(true);
        start.start(0);
        co_await start;
    }
    if (!self || token.isCancelled())
        co_return;

    // Every step's task is named before it is awaited: this compiler destroys argument
    // temporaries inside a co_await expression twice.
    std::exception_ptr failure;
    auto decision = core::FreshRecoveryBootstrapDecision::encryptionSetupRequired;
    try {
        auto probe = stateProbe();
        decision = co_await probe;
        token.checkCancellation();
        // The wiring of a ready library reads what the opening filled in.
        if (decision == core::FreshRecoveryBootstrapDecision::libraryReady) {
            auto opening = initialize(token);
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
            auto wiring = applyWiring(decision, token);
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
        auto handling = handleFailure(failure, token);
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
