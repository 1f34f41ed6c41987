#pragma once

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace orvella::core::detail {

// Result of blocking work run on the thread pool: its value or the exception it threw
// (QtConcurrent alone would replace the exception with its own).
template<typename R> struct Outcome
{
    std::optional<R> value;
    std::exception_ptr error;

    R take()
    {
        if (error)
            std::rethrow_exception(error);
        return std::move(*value);
    }
};

template<> struct Outcome<void>
{
    std::exception_ptr error;

    void take()
    {
        if (error)
            std::rethrow_exception(error);
    }
};

// Starts blocking store work on `pool` (the application's shared thread pool unless given).
// Awaited as
//   auto future = startBlocking(...);
//   co_return (co_await future).take();
// in two statements: a temporary callable inside a co_await expression is not kept alive
// reliably by every compiler.
template<typename F> auto startBlocking(F work, QThreadPool *pool = QThreadPool::globalInstance())
    -> QFuture<Outcome<std::invoke_result_t<F>>>
{
    using R = std::invoke_result_t<F>;
    return QtConcurrent::run(pool, [work = std::move(work)]() mutable -> Outcome<R> {
        try {
            if constexpr (std::is_void_v<R>) {
                work();
                return Outcome<R>{nullptr};
            } else {
                return Outcome<R>{work(), nullptr};
            }
        } catch (...) {
            if constexpr (std::is_void_v<R>)
                return Outcome<R>{std::current_exception()};
            else
                return Outcome<R>{std::nullopt, std::current_exception()};
        }
    });
}

} // namespace orvella::core::detail
