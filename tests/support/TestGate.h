#pragma once

#include <QCoroSignal>
#include <QCoroTask>
#include <QObject>

namespace orvella::test {

// A point an operation stops at until the test opens it. Each `pass()` waits while the gate
// is closed; `open()` lets every waiting and later pass through.
class TestGate : public QObject
{
    Q_OBJECT
public:
    explicit TestGate(bool open = true)
        : isOpen(open)
    {
    }

    QCoro::Task<> pass()
    {
        ++arrivals;
        while (!isOpen)
            co_await qCoro(this, &TestGate::opened);
    }
    void open()
    {
        isOpen = true;
        emit opened();
    }
    void close() { isOpen = false; }

    int arrivals = 0;
    bool isOpen;

Q_SIGNALS:
    void opened();
};

} // namespace orvella::test
