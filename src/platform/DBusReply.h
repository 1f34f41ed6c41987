#pragma once

#include <QCoroSignal>
#include <QCoroTask>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>

namespace orvella {

// The answer to a D-Bus call, awaited: the reply, or the error message when the call failed or
// timed out. Waits through the call's own watcher signal rather than a coroutine library for
// D-Bus, which the program would otherwise load at every start for these few calls. A call that
// has already been answered is reported from the event loop (its watcher signals it there).
inline QCoro::Task<QDBusMessage> dbusReply(QDBusPendingCall call)
{
    QDBusPendingCallWatcher watcher(call);
    if (!watcher.isFinished()) {
        auto answered = qCoro(&watcher, &QDBusPendingCallWatcher::finished);
        co_await std::move(answered);
    }
    co_return watcher.reply();
}

} // namespace orvella
