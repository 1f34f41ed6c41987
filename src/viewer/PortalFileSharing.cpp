#include "viewer/PortalFileSharing.h"

#include "platform/Logger.h"

#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QFile>
#include <QGuiApplication>
#include <QWidget>

#include <fcntl.h>
#include <unistd.h>

namespace orvella {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.OpenURI");

// The portal's name for the window its dialog belongs to; empty when there is none to give.
QString parentWindowName(const QWidget *parent)
{
    if (!parent || QGuiApplication::platformName() != QLatin1String("xcb"))
        return {};
    const QWidget *window = parent->window();
    return QStringLiteral("x11:") + QString::number(quint64(window->winId()), 16);
}

} // namespace

PortalFileSharing::PortalFileSharing(QDBusConnection bus)
    : m_bus(std::move(bus))
{
}

bool PortalFileSharing::isAvailable() const
{
    if (!m_bus.isConnected())
        return false;
    QDBusMessage ask = QDBusMessage::createMethodCall(kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    ask << kInterface << QStringLiteral("version");
    const QDBusMessage reply = m_bus.call(ask, QDBus::Block, kAnswerMilliseconds);
    return reply.type() == QDBusMessage::ReplyMessage;
}

bool PortalFileSharing::share(const QString &path, const QWidget *parent) const
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Logger(QStringLiteral("Sharing")).warning(QStringLiteral("A shared file could not be opened"));
        return false;
    }
    // The message holds its own copy of the descriptor.
    const QDBusUnixFileDescriptor descriptor(fd);
    ::close(fd);
    QDBusMessage open = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("OpenFile"));
    open << parentWindowName(parent) << QVariant::fromValue(descriptor)
         << QVariantMap{{QStringLiteral("ask"), true}, {QStringLiteral("writable"), false}};
    const QDBusMessage reply = m_bus.call(open, QDBus::Block, kAnswerMilliseconds * 5);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        Logger(QStringLiteral("Sharing")).warning(QStringLiteral("The desktop portal refused to share a file: ") + reply.errorMessage());
        return false;
    }
    return true;
}

} // namespace orvella
