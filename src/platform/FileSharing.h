#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QString>

class QWidget;

namespace orvella {

// Hands a file to another application of the user's choice. Neither call blocks the thread it
// runs on: menus ask whether sharing can be offered each time they open.
class FileSharing
{
public:
    virtual ~FileSharing() = default;

    // Whether sharing can be offered now.
    virtual QCoro::Task<bool> isAvailable() = 0;
    // Offers `path` to an application; throws an OrvellaError saying why when the file cannot be
    // handed over. The user's choice comes later, from the desktop's own dialog.
    virtual QCoro::Task<> share(QString path, QPointer<QWidget> parent) = 0;
};

} // namespace orvella
