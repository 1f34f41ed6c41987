#include "support/TestSession.h"
#include "os/notifications/NotificationService.h"

#include "support/AwaitTask.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>

using namespace orvella;
using namespace orvella::os;

namespace {

// A notification server on its own bus connection, under a name of its own so that tests
// running side by side do not share it.
class FakeNotificationServer : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    // What one Notify call brought, together with the id it was answered with. The replaced id,
    // the icon and the timeout are not kept, so no test can check them.
    struct Posted
    {
        uint id;
        QString app, summary, body;
        QStringList actions;
        QVariantMap hints;
    };

    // The object is registered before the name is claimed, so whoever finds the name also finds
    // the object behind it. If either step fails `registered` stays false, and the fixture stops
    // there.
    FakeNotificationServer()
        : m_connection(QDBusConnection::connectToBus(QDBusConnection::SessionBus, uniqueTag(QStringLiteral("server"))))
    {
        serviceName = QStringLiteral("org.orvella.test.Notifications.p%1").arg(QCoreApplication::applicationPid());
        registered = m_connection.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                                 QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals)
                     && m_connection.registerService(serviceName);
    }
    ~FakeNotificationServer() override
    {
        m_connection.unregisterService(serviceName);
        m_connection.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        QDBusConnection::disconnectFromBus(m_connection.name());
    }

    // Qt keeps bus connections by name and hands back the existing one when a name is used again.
    // The running number gives each server and each impostor a connection of its own within the
    // process.
    static QString uniqueTag(const QString &what)
    {
        static std::atomic<int> counter{0};
        return what + QString::number(counter++);
    }

    QString serviceName;
    bool registered = false;
    QList<Posted> posted;

public Q_SLOTS:
    uint Notify(const QString &app, uint, const QString &, const QString &summary, const QString &body,
                const QStringList &actions, const QVariantMap &hints, int)
    {
        // Ids follow from the number of posts so far: 100 for the first, 101 for the second. They
        // stay unique because `posted` is never cleared, and they are never 0, which the
        // notification protocol does not allow as an id.
        const uint id = uint(posted.size()) + 100;
        posted.append({id, app, summary, body, actions, hints});
        return id;
    }
    QStringList GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }

Q_SIGNALS:
    // The signals' names and argument types are what goes over the bus, since the object is
    // exported with its signals. Renaming one here would leave the service listening in vain.
    void ActionInvoked(uint id, const QString &action_key);
    void NotificationClosed(uint id, uint reason);

private:
    QDBusConnection m_connection;
};

class NotificationServiceTest : public ::testing::Test
{
protected:
    // The server must own its name before the service is built on it. The setting is handed over
    // as a function that reads `m_show` when called, so a test can still change it after this.
    void SetUp() override
    {
        if (!QDBusConnection::sessionBus().isConnected())
            ORVELLA_MISSING_SERVICE() << "no session bus: run inside scripts/test-session.sh";
        m_server = std::make_unique<FakeNotificationServer>();
        ASSERT_TRUE(m_server->registered);
        AppRuntimeIdentity identity = AppRuntimeIdentity::current();
        m_service = std::make_unique<NotificationService>([this] { return m_show; }, identity, QDBusConnection::sessionBus(),
                                                          m_server->serviceName);
        m_service->onIdentifySpeakers = [this](const std::optional<QString> &sessionId) { m_identified.push_back(sessionId); };
    }

    // Notify is answered on this same thread, so the wait has to keep the event loop running; a
    // plain blocking wait would never see the answer. Once it returns, the server has recorded the
    // post.
    void post(NotificationEventValue event) { test::awaitTask(m_service->post(std::move(event))); }

    bool m_show = true;
    std::unique_ptr<FakeNotificationServer> m_server;
    std::unique_ptr<NotificationService> m_service;
    // The sessions asked for, in the order the actions arrived. An empty optional is an action
    // that came without a session.
    std::vector<std::optional<QString>> m_identified;
};

} // namespace

TEST_F(NotificationServiceTest, EveryEventIsPostedWithItsTextsAndOnlyUnknownSpeakersCarriesTheAction)
{
    struct Case { const char *name; NotificationEventValue event; bool hasAction; const char *bodyPart; };
    const std::vector<Case> cases = {
        {"new session", NotificationEvent::NewSession{QStringLiteral("20260101-120000")}, false, "20260101-120000"},
        {"started", NotificationEvent::ListeningStarted{}, false, ""},
        {"stopped", NotificationEvent::ListeningStopped{}, false, ""},
        {"attention", NotificationEvent::RecordingAttention{}, false, ""},
        {"locked keychain", NotificationEvent::LockedKeychain{}, false, "keyring"},
        {"unknown speakers", NotificationEvent::UnknownSpeakers{3, QStringLiteral("20260101-120000")}, true, "3"},
        {"settings repaired",
         NotificationEvent::SettingsReset{QStringLiteral("Some Settings Were Reset"),
                                          QStringLiteral("• Transcription › Speech Detection Threshold: reset to its default")},
         false, "• Transcription › Speech Detection Threshold: reset to its default"},
        {"recording not saved", NotificationEvent::RecordingNotSaved{QStringLiteral("The disk is full. Free some space.")}, false,
         "The disk is full. Free some space."},
    };
    for (const auto &c : cases) {
        // Counted anew for each case, since the server keeps the posts of the earlier ones;
        // exactly one more must have arrived.
        const auto before = m_server->posted.size();
        post(c.event);
        ASSERT_EQ(m_server->posted.size(), before + 1) << c.name;
        const auto &posted = m_server->posted.last();
        EXPECT_EQ(posted.app, AppRuntimeIdentity::current().productName) << c.name;
        EXPECT_FALSE(posted.summary.isEmpty()) << c.name;
        EXPECT_TRUE(posted.body.contains(QString::fromUtf8(c.bodyPart))) << c.name << ": " << posted.body.toStdString();
        EXPECT_EQ(posted.actions.contains(QStringLiteral("IDENTIFY_SPEAKERS")), c.hasAction) << c.name;
        // Compared with `hasAction` in both directions: the unknown speakers must carry this
        // category, and the other events must not.
        EXPECT_EQ(posted.hints.value(QStringLiteral("category")).toString() == QLatin1String("UNKNOWN_SPEAKERS"), c.hasAction)
            << c.name;
        // Keys and labels alternate in one flat list, so an odd size would shift each later key
        // onto a label. The key "default" is the one a server sends when the notification itself
        // is clicked and not a button.
        if (c.hasAction) {
            ASSERT_EQ(posted.actions.size() % 2, 0) << "actions come as key and label pairs";
            EXPECT_TRUE(posted.actions.contains(QStringLiteral("default")));
        }
    }
    // Of the eight posts just the unknown speakers wait for an answer. The others leave nothing
    // behind that would have to be cleaned up.
    EXPECT_EQ(m_service->pendingActionCount(), 1);
}

TEST_F(NotificationServiceTest, TheShowNotificationsSettingSilencesOnlyRecordingNotifications)
{
    m_show = false;
    // Each event is wrapped by hand because the elements of a braced list must share one type for
    // the loop to accept it.
    for (const NotificationEventValue &event :
         {NotificationEventValue(NotificationEvent::NewSession{QStringLiteral("x")}), NotificationEventValue(NotificationEvent::ListeningStarted{}),
          NotificationEventValue(NotificationEvent::ListeningStopped{}), NotificationEventValue(NotificationEvent::RecordingAttention{})})
        post(event);
    EXPECT_TRUE(m_server->posted.isEmpty());
    // With the setting still off, these four get through. Nothing was posted before them, so the
    // total of 4 proves both that each arrived and that the earlier ones were not merely late.
    post(NotificationEvent::LockedKeychain{});
    post(NotificationEvent::UnknownSpeakers{1, QStringLiteral("s")});
    post(NotificationEvent::SettingsReset{QStringLiteral("Settings Were Reset"), QStringLiteral("kept at /c/aside")});
    post(NotificationEvent::RecordingNotSaved{QStringLiteral("The disk is full.")});
    EXPECT_EQ(m_server->posted.size(), 4);
}

TEST_F(NotificationServiceTest, ActionsBringBackTheSessionOfTheirOwnNotificationOnly)
{
    // The four posts are answered with the ids 100 to 103. The third has no session, and the
    // fourth is closed before its action comes.
    post(NotificationEvent::UnknownSpeakers{2, QStringLiteral("20260101-090000")});
    post(NotificationEvent::UnknownSpeakers{1, QStringLiteral("20260101-100000")});
    post(NotificationEvent::UnknownSpeakers{1, QString()});
    post(NotificationEvent::UnknownSpeakers{1, QStringLiteral("20260101-110000")});
    ASSERT_EQ(m_server->posted.size(), 4);
    const uint first = m_server->posted[0].id, second = m_server->posted[1].id, withoutSession = m_server->posted[2].id,
               dismissed = m_server->posted[3].id;

    // Another program on the bus sending the same signal is not the notification server.
    QDBusConnection impostor = QDBusConnection::connectToBus(QDBusConnection::SessionBus, FakeNotificationServer::uniqueTag("impostor"));
    QDBusMessage fake = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                   QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
    // Path, interface, signal, id and action key are all right; the sender alone differs. The
    // service therefore has to tell by the sender, and the first notification must still be
    // pending afterwards, as its genuine action below shows.
    fake << first << QStringLiteral("IDENTIFY_SPEAKERS");
    impostor.send(fake);
    // There is no event to wait for when nothing should happen, so a fixed time gives a wrongly
    // accepted signal the chance to arrive.
    QTest::qWait(200);
    EXPECT_TRUE(m_identified.empty());
    QDBusConnection::disconnectFromBus(impostor.name());

    // The second notification is answered before the first, so the sessions come back in the order
    // of the actions: 100000, 090000, then none. A service that went by the order of posting would
    // swap the first two.
    emit m_server->ActionInvoked(second, QStringLiteral("IDENTIFY_SPEAKERS"));
    emit m_server->ActionInvoked(first, QStringLiteral("default"));
    emit m_server->ActionInvoked(withoutSession, QStringLiteral("default"));
    // Closing forgets the session, so the action sent right after it for the same id finds
    // nothing. The id 999 was never handed out and is ignored as well.
    emit m_server->NotificationClosed(dismissed, 2);
    emit m_server->ActionInvoked(dismissed, QStringLiteral("IDENTIFY_SPEAKERS"));
    emit m_server->ActionInvoked(999, QStringLiteral("IDENTIFY_SPEAKERS"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_identified.size() >= 3; }, 3000));
    // Three answers end the wait above. This extra time lets a fourth one, from the closed or the
    // unknown id, show up in the count.
    QTest::qWait(200);
    ASSERT_EQ(m_identified.size(), 3u);
    EXPECT_EQ(m_identified[0], std::optional<QString>(QStringLiteral("20260101-100000")));
    EXPECT_EQ(m_identified[1], std::optional<QString>(QStringLiteral("20260101-090000")));
    EXPECT_EQ(m_identified[2], std::nullopt);
    // Three entries went with their actions and one with its closing, so nothing piles up.
    EXPECT_EQ(m_service->pendingActionCount(), 0);
}

TEST_F(NotificationServiceTest, APostWithoutANotificationServerDoesNotFail)
{
    // Nobody owns this name, so the Notify call comes back as an error and no id is ever handed
    // out. The post still has to end normally, without an entry waiting for an action that cannot
    // come.
    NotificationService lonely({}, AppRuntimeIdentity::current(), QDBusConnection::sessionBus(),
                               QStringLiteral("org.orvella.test.NobodyHere"));
    EXPECT_NO_THROW(test::awaitTask(lonely.post(NotificationEvent::UnknownSpeakers{1, QStringLiteral("s")})));
    EXPECT_EQ(lonely.pendingActionCount(), 0);
}

#include "NotificationServiceTest.moc"
