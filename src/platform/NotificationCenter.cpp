/*
 * Delivers named notifications to registered handlers within the process. Registration, removal
 * and the choice of recipients share one mutex-guarded list, while the handlers themselves run
 * after the lock is released. A post walks its copy in registration order and either calls a
 * handler directly or queues it to the thread of its context object.
 */
#include "platform/NotificationCenter.h"

#include "platform/AppRuntimeIdentity.h"

#include <QMetaObject>
#include <QThread>

namespace orvella {

NotificationCenter::NotificationCenter(QObject *parent)
    : QObject(parent)
{
}

NotificationCenter &NotificationCenter::defaultCenter()
{
    static NotificationCenter center;
    return center;
}

NotificationCenter::Token NotificationCenter::addObserver(const QString &name, QObject *context, Handler handler)
{
    QMutexLocker lock(&m_mutex);
    // Tokens start at 1 and count up under the lock, so no two registrations share one.
    const Token token = m_next++;
    // hasContext records that a context was given, since a null QPointer alone cannot tell a
    // destroyed context from none.
    m_entries.push_back(Entry{token, name, QPointer<QObject>(context), context != nullptr, std::move(handler)});
    return token;
}

void NotificationCenter::removeObserver(Token token)
{
    // Removal affects later posts; one already delivering works from its own copy.
    QMutexLocker lock(&m_mutex);
    std::erase_if(m_entries, [token](const Entry &e) { return e.token == token; });
}

void NotificationCenter::post(const QString &name, const QVariant &object, const QVariantMap &userInfo)
{
    post(Notification{name, object, userInfo});
}

void NotificationCenter::post(const Notification &notification)
{
    std::vector<Entry> entries;
    {
        QMutexLocker lock(&m_mutex);
        // Observers whose context is gone are dropped first.
        std::erase_if(m_entries, [](const Entry &e) { return e.hasContext && e.context.isNull(); });
        // Deliver from a copy, outside the lock: a handler may add or remove observers.
        entries = m_entries;
    }
    for (const auto &entry : entries) {
        if (entry.name != notification.name)
            continue;
        if (entry.hasContext) {
            QObject *context = entry.context.data();
            if (!context)
                continue;
            if (context->thread() == QThread::currentThread()) {
                entry.handler(notification);
            } else {
                // The queued call outlives this loop, so the lambda owns copies of handler and
                // notification. Qt discards the call if the context is destroyed first.
                auto handler = entry.handler;
                QMetaObject::invokeMethod(context, [handler, notification] { handler(notification); }, Qt::QueuedConnection);
            }
        } else {
            entry.handler(notification);
        }
    }
}

namespace NotificationNames {
QString appStateReady() { return AppRuntimeIdentity::current().notificationName(QStringLiteral("appStateReady")); }
QString sessionDataDidChange() { return AppRuntimeIdentity::current().notificationName(QStringLiteral("sessionDataDidChange")); }
QString startListening() { return AppRuntimeIdentity::current().notificationName(QStringLiteral("startListening")); }
QString updaterWillRestart() { return AppRuntimeIdentity::current().notificationName(QStringLiteral("updaterWillRestart")); }
// Fixed, unlike the names above, which depend on the runtime identity.
QString sessionsDeleted() { return QStringLiteral("com.orvella.core.sessionsDeleted"); }
QString historicalPlaybackHalt() { return QStringLiteral("com.orvella.core.historicalPlaybackHalt"); }
} // namespace NotificationNames

} // namespace orvella
