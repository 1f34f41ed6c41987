#pragma once

#include "platform/AppRuntimeIdentity.h"
#include "platform/NotificationServiceProtocol.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace orvella::os {

// Identifiers of the one notification category with an action.
struct NotificationAction
{
    static constexpr const char *unknownSpeakersCategory = "UNKNOWN_SPEAKERS";
    static constexpr const char *identifySpeakersAction = "IDENTIFY_SPEAKERS";
    static constexpr const char *defaultAction = "default";
};

// Posts the application's user notifications to the desktop's notification server
// (org.freedesktop.Notifications). The unknown-speakers notification carries the action
// "IDENTIFY_SPEAKERS"; its session identifier stays in this process, keyed by the server's
// notification id, and comes back through `onIdentifySpeakers` when the user clicks the
// notification or its action. Recording notifications follow the user's "Show
// notifications" setting; the ones that call for an action are always shown. Main thread.
class NotificationService : public QObject, public NotificationServiceProtocol
{
    Q_OBJECT

public:
    struct Content
    {
        QString summary;
        QString body;
        QString category;          // "" or "UNKNOWN_SPEAKERS"
        std::optional<QString> sessionId;
        bool followsShowNotifications = true;
    };

    // `showNotifications` answers the setting at each post (absent: always show).
    // `serviceName` names the notification server; tests run their own.
    explicit NotificationService(std::function<bool()> showNotifications = {},
                                 const AppRuntimeIdentity &identity = AppRuntimeIdentity::current(),
                                 QDBusConnection connection = QDBusConnection::sessionBus(),
                                 QString serviceName = QStringLiteral("org.freedesktop.Notifications"),
                                 QObject *parent = nullptr);

    QCoro::Task<> post(NotificationEventValue event) override;

    // The texts and category of an event.
    static Content content(const NotificationEventValue &event, const QString &productName);
    // Notifications posted and not yet closed that carry an action.
    int pendingActionCount() const { return int(m_sessions.size()); }

private Q_SLOTS:
    void handleActionInvoked(uint id, const QString &actionKey);
    void handleNotificationClosed(uint id, uint reason);

private:
    void followServerSignals();

    std::function<bool()> m_showNotifications;
    AppRuntimeIdentity m_identity;
    QDBusConnection m_connection;
    QString m_serviceName;
    QHash<uint, std::optional<QString>> m_sessions;
    bool m_followsServer = false;
};

} // namespace orvella::os
