#pragma once

#include "platform/SingleInstanceGuarding.h"

#include <QList>

namespace orvella {

// An instance lock whose answer the test chooses; records what a later launch forwards.
class FakeSingleInstanceGuard : public SingleInstanceGuarding
{
    Q_OBJECT
public:
    using SingleInstanceGuarding::SingleInstanceGuarding;

    bool acquire() override
    {
        ++acquireCount;
        return acquireResult;
    }
    bool forwardToRunningInstance(const QStringList &filePaths) override
    {
        forwarded.append(filePaths);
        return true;
    }

    // Simulates a request arriving from a later launch.
    void receive(const QStringList &filePaths) { emit activationRequested(filePaths); }

    bool acquireResult = true;
    int acquireCount = 0;
    QList<QStringList> forwarded;
};

} // namespace orvella
