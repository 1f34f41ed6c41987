/*
 * Turns application events into desktop notifications and leads a click on one back to the
 * application. post() picks the text with content(), applies the user's setting, subscribes to the
 * server's signals and sends the Notify call without blocking. When the server answers, the id of
 * a notification with an action goes into m_sessions. The two signal slots look ids up there and
 * remove them, so each entry leads to at most one callback.
 */
#include "os/notifications/NotificationService.h"

#include "platform/DBusReply.h"
#include "platform/Logger.h"

#include <QDBusMessage>
#include <QDBusPendingReply>


namespace orvella::os {

namespace {

// Path and interface are the same for every instance; only the service name can be chosen.
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

const Logger &notificationLog()
{
    static const Logger log{QStringLiteral("Notification")};
    return log;
}

// Joins several lambdas into one callable for std::visit. None of the handlers used here is
// generic, so an event type without a matching handler fails to compile.
template<class... Handlers>
struct Overloaded : Handlers...
{
    using Handlers::operator()...;
};
// Lets the handler types be deduced from the lambdas between the braces.
template<class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

} // namespace

NotificationService::NotificationService(std::function<bool()> showNotifications, const AppRuntimeIdentity &identity,
                                         QDBusConnection connection, QString serviceName, QObject *parent)
    : QObject(parent)
    , m_showNotifications(std::move(showNotifications))
    , m_identity(identity)
    , m_connection(std::move(connection))
    , m_serviceName(std::move(serviceName))
{
}

void NotificationService::followServerSignals()
{
    // Later posts return here, so the bus is asked for the name's owner only with the first one.
    if (m_followsServer)
        return;
    m_followsServer = true;
    // Only signals from the owner of the server's name arrive here, so another program cannot
    // invoke our actions; ids we did not post are ignored as well. Subscribing asks the bus
    // who owns the name and waits for the answer, so it is done with the first post rather
    // than at start; the subscription goes out before that post, so no answer to it is missed.
    m_connection.connect(m_serviceName, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                         SLOT(handleActionInvoked(uint, QString)));
    m_connection.connect(m_serviceName, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                         SLOT(handleNotificationClosed(uint, uint)));
}

// Depends only on its arguments, so the texts can be obtained without a server or an instance. The
// fields are filled by position: summary, body, category, session, and whether the setting can
// silence the event.
NotificationService::Content NotificationService::content(const NotificationEventValue &event, const QString &productName)
{
    return std::visit(
        Overloaded{
            [&](const NotificationEvent::NewSession &e) {
                return Content{tr("New Session Started"),
                               tr("%1 is listening. Session %2.").arg(productName, e.sessionId), {}, {}, true};
            },
            [&](const NotificationEvent::ListeningStarted &) {
                return Content{tr("Listening"), tr("%1 is transcribing your audio.").arg(productName), {}, {}, true};
            },
            [&](const NotificationEvent::ListeningStopped &) {
                return Content{tr("Listening Stopped"), tr("%1 stopped listening.").arg(productName), {}, {}, true};
            },
            [&](const NotificationEvent::RecordingAttention &) {
                return Content{tr("Recording Needs Attention"),
                               tr("Open %1 to see what the recording needs.").arg(productName), {}, {}, true};
            },
            [&](const NotificationEvent::LockedKeychain &) {
                // The final false keeps this visible with notifications off, because the user has
                // to unlock the keyring before recording can start.
                return Content{tr("Recording Could Not Start"),
                               tr("%1 couldn't start because the keyring is locked. Unlock it and try again.").arg(productName),
                               {}, {}, false};
            },
            [&](const NotificationEvent::UnknownSpeakers &e) {
                std::optional<QString> session;
                // An empty identifier becomes an absent one, so the receiver of the click has a
                // single way to see that no session is known.
                if (!e.sessionId.isEmpty())
                    session = e.sessionId;
                // %n is replaced by the count and also selects the plural form in a translation.
                return Content{tr("Unknown Speakers"),
                               NotificationService::tr("%n speaker(s) in your last session still need a name.", nullptr, e.count),
                               QString::fromLatin1(NotificationAction::unknownSpeakersCategory), session, false};
            },
            // Shown even with notifications off: the user's own settings changed without a word.
            [&](const NotificationEvent::SettingsReset &e) { return Content{e.title, e.text, {}, {}, false}; },
            // Shown even with notifications off: what was recorded is at stake.
            [&](const NotificationEvent::RecordingNotSaved &e) {
                return Content{tr("Recording Not Saved"), e.reason, {}, {}, false};
            },
        },
        event);
}

// The event is taken by value because a coroutine can outlive its caller's arguments once it has
// suspended.
QCoro::Task<> NotificationService::post(NotificationEventValue event)
{
    const Content text = content(event, m_identity.productName);
    // Decided before any bus traffic: a silenced event neither subscribes nor posts.
    if (text.followsShowNotifications && m_showNotifications && !m_showNotifications())
        co_return;

    QStringList actions;
    QVariantMap hints;
    if (!text.category.isEmpty()) {
        // The list is flat, with each key followed by its label, so these four strings make two
        // actions. The "default" key stands for a click on the notification itself.
        actions << QString::fromLatin1(NotificationAction::defaultAction) << tr("Identify Speakers")
                << QString::fromLatin1(NotificationAction::identifySpeakersAction)
                << tr("Identify Speakers", "Notification action button to open speaker attribution");
        hints.insert(QStringLiteral("category"), text.category);
    }
    if (!m_identity.bundleIdentifier.isEmpty())
        hints.insert(QStringLiteral("desktop-entry"), m_identity.bundleIdentifier);

    followServerSignals();
    QDBusMessage call = QDBusMessage::createMethodCall(m_serviceName, kPath, kInterface, QStringLiteral("Notify"));
    // Order and integer types must match the Notify signature, hence the casts. The 0 replaces no
    // earlier notification, the empty string sets no icon, and -1 leaves the display time to the
    // server.
    call << m_identity.productName << uint(0) << QString() << text.summary << text.body << actions << hints << int(-1);
    auto answer = dbusReply(m_connection.asyncCall(call));
    QDBusPendingReply<uint> reply = co_await std::move(answer);
    if (reply.isError()) {
        // A post never fails towards its caller; a missing notification server is only logged.
        notificationLog().error(QStringLiteral("Failed to post notification: %1").arg(reply.error().message()));
        co_return;
    }
    // The server assigns the id, so the entry can be made only after its answer. It is stored even
    // without a session, since a click must still reach the callback.
    if (!text.category.isEmpty())
        m_sessions.insert(reply.value(), text.sessionId);
}

void NotificationService::handleActionInvoked(uint id, const QString &actionKey)
{
    // The signals also report notifications of other programs, whose ids are not in the table.
    const auto found = m_sessions.constFind(id);
    if (found == m_sessions.constEnd())
        return;
    // An unknown key leaves the entry in place, so a later click still works.
    if (actionKey != QLatin1String(NotificationAction::defaultAction)
        && actionKey != QLatin1String(NotificationAction::identifySpeakersAction))
        return;
    // Copied out first because erasing invalidates the iterator. The entry is gone before the
    // callback runs, so a repeated signal for the same id finds nothing.
    const std::optional<QString> sessionId = *found;
    m_sessions.erase(found);
    if (onIdentifySpeakers)
        onIdentifySpeakers(sessionId);
}

void NotificationService::handleNotificationClosed(uint id, uint)
{
    // Applies whatever the reason for closing. After a handled click the entry is already gone and
    // this does nothing.
    m_sessions.remove(id);
}

} // namespace orvella::os
