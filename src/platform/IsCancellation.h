#pragma once

#include "platform/OrvellaError.h"

#include <exception>

namespace orvella {

// Whether a task's failure is only its cancellation, which is not reported as an error.
inline bool isCancellation(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError &) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace orvella
