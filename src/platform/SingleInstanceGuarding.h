#pragma once

#include <QObject>
#include <QStringList>

namespace orvella {

// One running instance per user and build identity. The first process takes the instance
// lock and listens for requests of later launches; a later launch hands its request over
// and ends.
class SingleInstanceGuarding : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~SingleInstanceGuarding() override = default;

    // True when this process now holds the lock and accepts requests from later launches.
    virtual bool acquire() = 0;
    // Tells the instance holding the lock to show itself and to open the given files
    // (absolute paths). True when the request was delivered.
    virtual bool forwardToRunningInstance(const QStringList &filePaths) = 0;

signals:
    // A later launch asked this instance to show itself; `filePaths` are as received and
    // still unchecked.
    void activationRequested(const QStringList &filePaths);
};

} // namespace orvella
