#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

namespace orvella::test {

// Turns the event loop until `done` holds. Long work (a batch of imports transcribed for real, a
// library opening behind a model load) takes as long as the machine makes it take, so the bound
// is on a stall, not on the whole: the wait gives up only when `progress` (any value that changes
// while the work moves on) has stayed the same for `stallMilliseconds`.
template<typename Progress>
bool spinWhileProgressing(const std::function<bool()> &done, Progress progress, int stallMilliseconds)
{
    QElapsedTimer sinceChange;
    sinceChange.start();
    auto last = progress();
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        auto now = progress();
        if (now != last) {
            last = std::move(now);
            sinceChange.restart();
        } else if (sinceChange.elapsed() > stallMilliseconds) {
            break;
        }
    }
    return done();
}

} // namespace orvella::test
