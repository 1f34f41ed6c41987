/*
 * Asks the desktop portal over D-Bus to hand a file to an application the user picks. One
 * coroutine probes for the portal by reading a property; the other opens the file and sends its
 * descriptor in the request. Both copy what they need before they suspend and touch no member
 * afterwards, so a caller may go while the bus answers. A failed probe is just false, while a
 * failed share is logged and thrown.
 */
#include "viewer/PortalFileSharing.h"

#include "platform/DBusReply.h"
#include "platform/Logger.h"
#include "platform/OrvellaError.h"

#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QFile>
#include <QGuiApplication>
#include <QWidget>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace orvella {

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.OpenURI");

// The portal's name for the window its dialog belongs to; empty when there is none to give.
QString parentWindowName(const QWidget *parent)
{
    // Only X11 window ids have this form, so on any other platform, Wayland included, the portal
    // gets an empty name. The id is written in hexadecimal: 255 becomes "x11:ff".
    if (!parent || QGuiApplication::platformName() != QLatin1String("xcb"))
        return {};
    const QWidget *window = parent->window();
    return QStringLiteral("x11:") + QString::number(quint64(window->winId()), 16);
}

} // namespace

PortalFileSharing::PortalFileSharing(QDBusConnection bus, QString service)
    : m_bus(std::move(bus))
    , m_service(std::move(service))
{
}

QCoro::Task<bool> PortalFileSharing::isAvailable()
{
    // The frame keeps its own copies: the view that asked may go while the bus answers.
    QDBusConnection bus = m_bus;
    if (!bus.isConnected())
        co_return false;
    QDBusMessage ask = QDBusMessage::createMethodCall(m_service, kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    ask << kInterface << QStringLiteral("version");
    auto answer = dbusReply(bus.asyncCall(ask, kAnswerMilliseconds));
    const QDBusMessage reply = co_await std::move(answer);
    // Only the kind of reply counts, not the version it carries; an error reply means unavailable.
    co_return reply.type() == QDBusMessage::ReplyMessage;
}

QCoro::Task<> PortalFileSharing::share(QString path, QPointer<QWidget> parent)
{
    QDBusConnection bus = m_bus;
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Read before the logger runs, since later calls may change errno.
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        Logger(QStringLiteral("Sharing")).warning(QStringLiteral("A shared file could not be opened: ") + reason);
        throw OrvellaError(tr("The file to share could not be opened: %1", "Why sharing failed").arg(reason));
    }
    // The message holds its own copy of the descriptor.
    const QDBusUnixFileDescriptor descriptor(fd);
    ::close(fd);
    QDBusMessage open = QDBusMessage::createMethodCall(m_service, kPath, kInterface, QStringLiteral("OpenFile"));
    open << parentWindowName(parent) << QVariant::fromValue(descriptor)
         << QVariantMap{{QStringLiteral("ask"), true}, {QStringLiteral("writable"), false}};
    auto answer = dbusReply(bus.asyncCall(open, kAnswerMilliseconds * 5));
    // A normal reply means the portal took the request, not that the user has chosen an
    // application.
    const QDBusMessage reply = co_await std::move(answer);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        Logger(QStringLiteral("Sharing")).warning(QStringLiteral("The desktop portal refused to share a file: ") + reply.errorMessage());
        // An error may come without a text; its name is shown then.
        const QString reason = reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
        throw OrvellaError(tr("The desktop’s sharing service refused the file: %1", "Why sharing failed").arg(reason));
    }
}

} // namespace orvella
