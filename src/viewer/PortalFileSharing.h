#pragma once

#include "platform/FileSharing.h"

#include <QCoreApplication>
#include <QDBusConnection>

namespace orvella {

// Sharing through the desktop portal's "open with" chooser (org.freedesktop.portal.OpenURI,
// OpenFile with "ask"). The file is passed as an open, read-only descriptor, so the chosen
// application needs no access to our folders. The bus is asked asynchronously: a portal that is
// slow or absent never holds up the window.
class PortalFileSharing final : public FileSharing
{
    Q_DECLARE_TR_FUNCTIONS(PortalFileSharing)

public:
    static constexpr int kAnswerMilliseconds = 1000;

    explicit PortalFileSharing(QDBusConnection bus = QDBusConnection::sessionBus(),
                               QString service = QStringLiteral("org.freedesktop.portal.Desktop"));

    QCoro::Task<bool> isAvailable() override;
    QCoro::Task<> share(QString path, QPointer<QWidget> parent) override;

private:
    QDBusConnection m_bus;
    QString m_service;
};

} // namespace orvella
