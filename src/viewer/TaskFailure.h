#pragma once

#include <QCoroTask>

#include <exception>

namespace orvella {

// The exception a piece of awaited work ended with, or none. A task cannot carry an
// exception_ptr as its value, so it travels in this and converts back on assignment.
struct CaughtFailure
{
    std::exception_ptr error;

    operator std::exception_ptr() const { return error; }
};

// Starts the work `start()` returns, awaits it and gives back the exception it ended with (none
// when it succeeded), so that the caller decides what a failure means once it knows whether it
// is still wanted. A throw from `start` itself counts as the work's failure.
template<typename Start>
QCoro::Task<CaughtFailure> failureOf(Start start)
{
    CaughtFailure caught;
    try {
        auto work = start();
        co_await std::move(work);
    } catch (...) {
        caught.error = std::current_exception();
    }
    co_return caught;
}

// The same for work with a result, which goes into `result` when the work succeeds; on failure
// `result` keeps what it held.
template<typename Start, typename Result>
QCoro::Task<CaughtFailure> failureOf(Start start, Result &result)
{
    CaughtFailure caught;
    try {
        auto work = start();
        result = co_await std::move(work);
    } catch (...) {
        caught.error = std::current_exception();
    }
    co_return caught;
}

} // namespace orvella
