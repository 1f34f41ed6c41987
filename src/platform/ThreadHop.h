#pragma once

#include "platform/OrvellaError.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QMetaObject>
#include <QObject>
#include <QPromise>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace orvella {

namespace detail {

// The value or the exception of a piece of work, carried through a future.
template<typename T> struct HopOutcome
{
    std::optional<T> value;
    std::exception_ptr error;
    static HopOutcome failure(std::exception_ptr e) { return HopOutcome{std::nullopt, std::move(e)}; }
    T take()
    {
        if (error)
            std::rethrow_exception(error);
        return std::move(*value);
    }
};

template<> struct HopOutcome<void>
{
    std::exception_ptr error;
    static HopOutcome failure(std::exception_ptr e) { return HopOutcome{std::move(e)}; }
    void take()
    {
        if (error)
            std::rethrow_exception(error);
    }
};

// Completes the promise exactly once: with the work's outcome, or, when the work is dropped
// before it ran (its context was destroyed), with `dropped`.
template<typename T> struct HopCompletion
{
    std::shared_ptr<QPromise<HopOutcome<T>>> promise = std::make_shared<QPromise<HopOutcome<T>>>();
    std::function<std::exception_ptr()> dropped;
    bool done = false;

    HopCompletion() { promise->start(); }
    HopCompletion(const HopCompletion &) = delete;
    ~HopCompletion()
    {
        if (!done)
            complete(HopOutcome<T>::failure(dropped ? dropped() : std::make_exception_ptr(CancellationError())));
    }
    void complete(HopOutcome<T> outcome)
    {
        if (done)
            return;
        done = true;
        promise->addResult(std::move(outcome));
        promise->finish();
    }
};

template<typename T> QCoro::Task<> runInto(QCoro::Task<T> task, std::shared_ptr<HopCompletion<T>> completion)
{
    HopOutcome<T> outcome;
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            outcome.value.emplace(co_await std::move(task));
    } catch (...) {
        outcome.error = std::current_exception();
    }
    completion->complete(std::move(outcome));
}

template<typename T> struct TaskValue;
template<typename T> struct TaskValue<QCoro::Task<T>>
{
    using type = T;
};

} // namespace detail

// Awaits `task` and resumes the caller on its own thread, wherever the task finishes. (A
// coroutine that finishes on another thread would otherwise resume its awaiter there.) The
// calling thread needs a running event loop.
template<typename T> QCoro::Task<T> awaitOnCurrentThread(QCoro::Task<T> task)
{
    auto completion = std::make_shared<detail::HopCompletion<T>>();
    QFuture<detail::HopOutcome<T>> future = completion->promise->future();
    detail::runInto<T>(std::move(task), completion);
    completion.reset();
    auto outcome = co_await future;
    co_return outcome.take();
}

// Runs `work` (returning QCoro::Task<T>) on `context`'s thread and resumes the caller on its
// own thread with the result. When `context` is destroyed before the work runs, the caller
// gets the exception that `gone` makes.
template<typename Work>
auto runOnThreadOf(QObject *context, Work work, std::function<std::exception_ptr()> gone)
    -> QCoro::Task<typename detail::TaskValue<std::invoke_result_t<Work>>::type>
{
    using T = typename detail::TaskValue<std::invoke_result_t<Work>>::type;
    auto completion = std::make_shared<detail::HopCompletion<T>>();
    completion->dropped = gone;
    QFuture<detail::HopOutcome<T>> future = completion->promise->future();
    if (!context) {
        completion.reset();
    } else {
        QMetaObject::invokeMethod(
            context,
            [work = std::move(work), completion]() mutable {
                std::optional<QCoro::Task<T>> task;
                try {
                    task.emplace(work());
                } catch (...) {
                    completion->complete(detail::HopOutcome<T>::failure(std::current_exception()));
                    return;
                }
                detail::runInto<T>(std::move(*task), completion);
            },
            Qt::QueuedConnection);
        completion.reset();
    }
    auto outcome = co_await future;
    co_return outcome.take();
}

} // namespace orvella
