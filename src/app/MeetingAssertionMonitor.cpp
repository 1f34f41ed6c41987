#include "app/MeetingAssertionMonitor.h"

#include "app/RepeatingTimer.h"
#include "platform/Clock.h"

#include <QCoroFuture>
#include <QPointer>
#include <QtConcurrent>

#include <algorithm>

namespace orvella {

namespace {

// A worker thread hands back only exceptions of Qt's own kind; the read's errors travel here.
struct ReadOutcome
{
    QList<core::MeetingContext> contexts;
    std::exception_ptr error;
};

QFuture<ReadOutcome> startRead(std::function<QList<core::MeetingContext>(CancellationToken)> read, CancellationToken token)
{
    return QtConcurrent::run([read = std::move(read), token] {
        ReadOutcome outcome;
        try {
            outcome.contexts = read(token);
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    });
}

QCoro::Task<QList<core::MeetingContext>> awaitRead(std::function<QList<core::MeetingContext>(CancellationToken)> read,
                                                   CancellationToken token)
{
    auto future = startRead(std::move(read), token);
    const ReadOutcome outcome = co_await std::move(future);
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    co_return outcome.contexts;
}

} // namespace

MeetingAssertionMonitor::MeetingAssertionMonitor(ReadContexts readContexts, std::optional<Logger> logger, Observe observe,
                                                 Clock *clock, QObject *parent)
    : QObject(parent)
    , m_readContexts(std::move(readContexts))
    , m_observe(std::move(observe))
    , m_logger(logger ? *logger : Logger(QStringLiteral("com.orvella.app"), QStringLiteral("MeetingAssertionMonitor")))
    , m_clock(clock ? clock : &Clock::system())
{
}

MeetingAssertionMonitor::~MeetingAssertionMonitor()
{
    if (m_sampleTask)
        m_sampleTask->cancel();
}

MeetingAssertionMonitor::ReadContexts
MeetingAssertionMonitor::offMainThread(std::function<QList<core::MeetingContext>(CancellationToken)> read)
{
    return [read = std::move(read)](CancellationToken token) { return awaitRead(read, token); };
}

void MeetingAssertionMonitor::start()
{
    if (m_timer)
        return;
    m_timer = std::make_unique<RepeatingTimer>(*m_clock, sampleInterval, [this] { tick(); });
    tick();
}

void MeetingAssertionMonitor::stop()
{
    m_timer.reset();
    ++m_observationGeneration;
    m_selectedContext.reset();
    m_consecutiveReadFailureCount = 0;
    // The in-flight read keeps its place until its tick ends, so a quick restart cannot
    // overlap two reads.
    if (m_sampleTask)
        m_sampleTask->cancel();
}

void MeetingAssertionMonitor::tick()
{
    QPointer<MeetingAssertionMonitor> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self)
                self->sample();
        },
        Qt::QueuedConnection);
}

QCoro::Task<> MeetingAssertionMonitor::observe(std::optional<core::MeetingContext> context)
{
    // The observer handles its own failures; one that escapes must not wedge sampling. The
    // monitor may be gone when the observer returns.
    const Logger logger = m_logger;
    try {
        auto observing = m_observe(context, m_clock->now());
        co_await std::move(observing);
    } catch (const std::exception &error) {
        logger.error(QStringLiteral("Meeting observer failed: ") + QString::fromUtf8(error.what()));
    }
}

QCoro::Task<> MeetingAssertionMonitor::sample()
{
    if (!m_timer || m_sampleTask)
        co_return;
    QPointer<MeetingAssertionMonitor> self(this);
    const quint64 generation = m_observationGeneration;
    m_sampleTask.emplace();
    const CancellationToken token = m_sampleTask->token();

    std::optional<QList<core::MeetingContext>> contexts;
    std::exception_ptr failure;
    bool cancelled = false;
    try {
        auto reading = m_readContexts(token);
        contexts = co_await std::move(reading);
    } catch (const CancellationError &) {
        cancelled = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;

    const bool current = generation == m_observationGeneration && m_timer;
    if (current && !cancelled) {
        if (contexts) {
            m_consecutiveReadFailureCount = 0;
            std::optional<core::MeetingContext> selection;
            if (m_selectedContext && contexts->contains(*m_selectedContext)) {
                selection = m_selectedContext;
            } else if (!contexts->isEmpty()) {
                selection = *std::min_element(contexts->cbegin(), contexts->cend(),
                                              [](const auto &a, const auto &b) { return a.identifier < b.identifier; });
            }
            m_selectedContext = selection;
            co_await observe(selection);
        } else {
            m_consecutiveReadFailureCount = std::min(m_consecutiveReadFailureCount + 1, 2);
            QString description;
            try {
                std::rethrow_exception(failure);
            } catch (const OrvellaError &error) {
                description = error.localizedDescription();
            } catch (const std::exception &error) {
                description = QString::fromUtf8(error.what());
            } catch (...) {
                description = QStringLiteral("unknown error");
            }
            m_logger.error(QStringLiteral("Meeting assertion read failed: ") + description);
            if (m_consecutiveReadFailureCount > 1)
                co_await observe(std::nullopt);
        }
    }
    if (self)
        m_sampleTask.reset();
}

} // namespace orvella
