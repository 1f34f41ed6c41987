#pragma once

#include <QDBusConnection>
#include <QString>

class QWidget;

namespace orvella {

// Hands a file to an application the user picks, through the desktop portal's "open with"
// chooser (org.freedesktop.portal.OpenURI, OpenFile with "ask"). The file is passed as an open,
// read-only descriptor, so the chosen application needs no access to our folders. Main thread.
class PortalFileSharing
{
public:
    static constexpr int kAnswerMilliseconds = 1000;

    explicit PortalFileSharing(QDBusConnection bus = QDBusConnection::sessionBus());

    // Whether the portal answers on the bus now; sharing is offered only then.
    bool isAvailable() const;
    // Asks the portal to offer `path` to an application; false when the file cannot be opened or
    // the portal refuses. The user's choice comes later, from the portal's own dialog.
    bool share(const QString &path, const QWidget *parent = nullptr) const;

private:
    QDBusConnection m_bus;
};

} // namespace orvella
