/*
 * Lets a coroutine run with nobody awaiting it: both overloads hand the task to one wrapper
 * coroutine, which awaits it and turns an exception into a log line.
 */
#include "sessions/SessionTasks.h"

#include "platform/Logger.h"

namespace orvella {

namespace {

// Takes the task by value, so the task lives in this coroutine's own frame while the await is
// pending.
template<typename T> QCoro::Task<> awaitAndLog(QCoro::Task<T> task)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &error) {
        Logger(QStringLiteral("SessionList")).error(QStringLiteral("A session action failed: ") + QString::fromUtf8(error.what()));
    } catch (...) {
        Logger(QStringLiteral("SessionList")).error(QStringLiteral("A session action failed"));
    }
}

} // namespace

void runDetached(QCoro::Task<> task) { awaitAndLog(std::move(task)); }
void runDetached(QCoro::Task<bool> task) { awaitAndLog(std::move(task)); }

} // namespace orvella
