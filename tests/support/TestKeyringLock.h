/*
 * Drives the Secret Service through blocking calls on the session bus. A caller takes a path from
 * defaultCollection() and hands it to lock() or unlock(). Unlocking first opens a session, then
 * sends the password as a Secret, which the streaming operators after the class write as one D-Bus
 * structure.
 */
#pragma once

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QString>

namespace orvella::test {

// Locks and unlocks the default collection of the test session's gnome-keyring, so that tests
// see a really locked keyring. Unlocking uses the keyring's own unlock-with-password call and
// the test session's throwaway password, since no unlock prompt can be shown there.
class TestKeyringLock
{
public:
    struct Secret
    {
        QDBusObjectPath session;
        QByteArray parameters;
        QByteArray value;
        QString contentType;
    };

    static constexpr const char *kTestKeyringPassword = "orvella-test";

    // The default collection, or an empty path when no Secret Service answers.
    static QDBusObjectPath defaultCollection()
    {
        QDBusMessage call = serviceCall(QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("ReadAlias"));
        call << QStringLiteral("default");
        const QDBusMessage reply = QDBusConnection::sessionBus().call(call);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return {};
        return qvariant_cast<QDBusObjectPath>(reply.arguments().first());
    }

    // True means the service answered without an error; the contents of the reply are not read.
    static bool lock(const QDBusObjectPath &collection)
    {
        QDBusMessage call = serviceCall(QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"));
        // The method takes an array of paths, so even a single collection travels in a list.
        call << QVariant::fromValue(QList<QDBusObjectPath>{collection});
        return QDBusConnection::sessionBus().call(call).type() == QDBusMessage::ReplyMessage;
    }

    static bool unlock(const QDBusObjectPath &collection)
    {
        // Must come before the Secret is sent, since QtDBus cannot marshal a type it has no
        // registered operators for.
        registerTypes();
        QDBusMessage open = serviceCall(QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("OpenSession"));
        // "plain" means the session does not encrypt, so the password bytes go as they are and the
        // secret's parameters stay empty. The second argument has to arrive as a D-Bus variant,
        // hence the QDBusVariant wrapper.
        open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
        const QDBusMessage opened = QDBusConnection::sessionBus().call(open);
        // The session path is the second value of the reply, so a shorter reply counts as failure
        // before at(1) is reached.
        if (opened.type() != QDBusMessage::ReplyMessage || opened.arguments().size() < 2)
            return false;
        const Secret secret{qvariant_cast<QDBusObjectPath>(opened.arguments().at(1)), {}, kTestKeyringPassword,
                            QStringLiteral("text/plain")};
        QDBusMessage unlockCall = serviceCall(QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
                                              QStringLiteral("UnlockWithMasterPassword"));
        unlockCall << QVariant::fromValue(collection) << QVariant::fromValue(secret);
        return QDBusConnection::sessionBus().call(unlockCall).type() == QDBusMessage::ReplyMessage;
    }

private:
    static QDBusMessage serviceCall(const QString &interface, const QString &method)
    {
        return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"),
                                              QStringLiteral("/org/freedesktop/secrets"), interface, method);
    }
    static void registerTypes()
    {
        // The static's initializer runs once, on the first unlock; later calls find the type
        // registered.
        static const bool registered = [] {
            qDBusRegisterMetaType<Secret>();
            return true;
        }();
        Q_UNUSED(registered);
    }
};

// The order of the fields is the wire format: object path, two byte arrays, string, giving the
// signature (oayays). Reordering them here changes what the keyring receives.
inline QDBusArgument &operator<<(QDBusArgument &argument, const TestKeyringLock::Secret &secret)
{
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.contentType;
    argument.endStructure();
    return argument;
}

// Reads the fields in the order they were written. Registration needs this operator too, although
// the class itself only sends secrets.
inline const QDBusArgument &operator>>(const QDBusArgument &argument, TestKeyringLock::Secret &secret)
{
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    argument.endStructure();
    return argument;
}

} // namespace orvella::test

// Stands outside the namespace because the macro specializes a Qt template.
Q_DECLARE_METATYPE(orvella::test::TestKeyringLock::Secret)
