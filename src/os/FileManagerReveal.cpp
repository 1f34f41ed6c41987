/*
 * Asks the desktop's file manager over the session bus to select an item, and opens the containing
 * folder when that call comes back as an error.
 */
#include "os/FileManagerReveal.h"

#include "platform/Logger.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace orvella::os {

void revealInFileManager(const QString &path)
{
    // Made absolute first, since another process would resolve a relative path against its own
    // working directory.
    const QUrl url = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath());
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("/org/freedesktop/FileManager1"),
                                                       QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("ShowItems"));
    call << QStringList{url.toString()} << QString();
    // Blocks the caller for at most 3000 ms; a timeout also arrives as an error message and so
    // leads to the fallback.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 3000);
    if (reply.type() != QDBusMessage::ErrorMessage)
        return;
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath())))
        Logger(QStringLiteral("FileManager")).warning(QStringLiteral("No file manager could show the folder"));
}

} // namespace orvella::os
