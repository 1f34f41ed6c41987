#pragma once

#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <vector>

namespace orvella {

struct Notification
{
    QString name;
    QVariant object;       // e.g. a session identifier, or a QObject* (AppState) as QVariant
    QVariantMap userInfo;  // e.g. "sessionIds"
};

// In-process notification centre. Observers are called synchronously on the posting thread
// unless they registered with a `context`, in which case they are called on the context's
// thread (queued when that is another thread) and dropped when the context is destroyed.
class NotificationCenter : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<void(const Notification &)>;
    using Token = quint64;

    explicit NotificationCenter(QObject *parent = nullptr);

    static NotificationCenter &defaultCenter();

    Token addObserver(const QString &name, QObject *context, Handler handler);
    void removeObserver(Token token);
    void post(const QString &name, const QVariant &object = {}, const QVariantMap &userInfo = {});
    void post(const Notification &notification);

private:
    struct Entry
    {
        Token token;
        QString name;
        QPointer<QObject> context;
        bool hasContext;
        Handler handler;
    };
    mutable QMutex m_mutex; // posts may come from worker threads
    std::vector<Entry> m_entries;
    Token m_next = 1;
};

// The application's notification names, made by the build identity.
namespace NotificationNames {
QString appStateReady();
QString sessionDataDidChange();
QString startListening();
QString updaterWillRestart();
QString sessionsDeleted(); // the core's own name; user info key "sessionIds"
// Posted before the application closes its user-facing windows: a stored session's playback
// stops at once.
QString historicalPlaybackHalt();
} // namespace NotificationNames

} // namespace orvella
