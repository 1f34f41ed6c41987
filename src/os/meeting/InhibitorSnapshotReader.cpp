/*
 * Builds one snapshot of the inhibitor locks held on the machine by asking two D-Bus services in
 * turn. The login manager's answer is required, and an error or an unexpected reply there throws.
 * The session manager's part is optional, and a failure there only leaves its entries out. Both
 * parts turn what they read into a Lock and hand it to append(), which groups the locks by
 * process. The bus calls block, so cancellation is checked between them.
 */
#include "os/meeting/InhibitorSnapshotReader.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QFile>
#include <QVariantMap>

namespace orvella::os {

namespace {

// What both services have in common about a lock, on its way to append().
struct Lock
{
    // 0 when the session manager cannot name the holder's process.
    quint32 processIdentifier;
    QString application;
    QString reason;
    QString globalUniqueID;
};

// Blocks the calling thread for at most `timeout` milliseconds. A failure or timeout comes back as
// an error message, so callers must check the reply before reading its arguments.
QDBusMessage call(const QDBusConnection &bus, const QString &service, const QString &path, const QString &interface,
                  const QString &method, int timeout)
{
    auto message = QDBusMessage::createMethodCall(service, path, interface, method);
    return bus.call(message, QDBus::Block, timeout);
}

// Checks the kind of message and the number of arguments, not their types. Calling constFirst() on
// the arguments is valid only after this has returned true.
bool isReply(const QDBusMessage &reply, int arguments = 1)
{
    return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() >= arguments;
}

void append(PowerAssertionSnapshot &snapshot, const Lock &lock)
{
    QVariantMap entry{{QStringLiteral("AssertType"), lock.application},
                      {QStringLiteral("AssertName"), lock.reason},
                      {QStringLiteral("GlobalUniqueID"), lock.globalUniqueID}};
    // A process has one entry however many locks it holds: two locks of process 812 give one key
    // with a list of two. All locks without a known process gather under key 0.
    for (auto &[key, value] : snapshot.processes) {
        if (key.toUInt() == lock.processIdentifier) {
            // toList() returns a copy, so the longer list has to be stored back through the
            // reference.
            auto list = value.toList();
            list.append(entry);
            value = list;
            return;
        }
    }
    snapshot.processes.append({QVariant::fromValue(qint64(lock.processIdentifier)), QVariantList{entry}});
}

} // namespace

InhibitorSnapshotReader::InhibitorSnapshotReader()
    : InhibitorSnapshotReader(Options{})
{
}

InhibitorSnapshotReader::InhibitorSnapshotReader(Options options)
    : m_options(std::move(options))
{
}

// Gives the start time as the text found in the file, or an empty string when the process has
// already gone or the file cannot be parsed.
QString InhibitorSnapshotReader::startTime(quint32 processIdentifier) const
{
    QFile stat(m_options.procRoot + QLatin1Char('/') + QString::number(processIdentifier) + QStringLiteral("/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    // The command name may hold spaces and parentheses: fields are counted after the last ')'.
    const QByteArray text = stat.read(4096);
    const int end = text.lastIndexOf(')');
    if (end < 0)
        return {};
    // In "812 (a) b) S 1 ..." the last ')' is followed by a space, so end + 2 lands on "S". That
    // is field 3 at index 0, which puts field 22 at index 19.
    const auto fields = text.mid(end + 2).split(' ');
    // Field 22 of the file, the start time, is the 20th after the command name.
    return fields.size() > 19 ? QString::fromLatin1(fields.at(19)) : QString();
}

PowerAssertionSnapshot InhibitorSnapshotReader::readSnapshot(CancellationToken token)
{
    token.checkCancellation();
    PowerAssertionSnapshot snapshot;
    const auto reply = call(m_options.loginBus, m_options.loginService, QStringLiteral("/org/freedesktop/login1"),
                            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("ListInhibitors"),
                            m_options.timeoutMilliseconds);
    // Kept apart from the malformed reply below so that the caller learns the D-Bus error type, a
    // timeout included.
    if (reply.type() == QDBusMessage::ErrorMessage)
        throw ProcessPowerAssertionReadError::nativeReadFailed(qint32(QDBusError(reply).type()));
    // The signature is checked before decoding because the extraction below relies on exactly four
    // strings and two unsigned integers per lock.
    if (!isReply(reply) || !reply.arguments().constFirst().canConvert<QDBusArgument>()
        || reply.signature() != QStringLiteral("a(ssssuu)"))
        throw ProcessPowerAssertionReadError::missingSnapshot();

    const auto argument = reply.arguments().constFirst().value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        QString what, who, why, mode;
        quint32 uid = 0, pid = 0;
        argument.beginStructure();
        // The members must be taken in wire order. The user id is not used, but it has to be read
        // to reach the process id.
        argument >> what >> who >> why >> mode >> uid >> pid;
        argument.endStructure();
        // A lock has no identifier of its own: the holder (identified by its start time, so
        // a reused process identifier is another holder), the operations and the mode are.
        append(snapshot, {pid, who, why,
                          QStringLiteral("login1:%1:%2:%3:%4").arg(QString::number(pid), startTime(pid), what, mode)});
    }
    argument.endArray();

    if (!m_options.sessionManagerBus)
        return snapshot;
    // The login call may have blocked for the whole timeout, so cancellation is checked again
    // before more calls go out.
    token.checkCancellation();
    const auto &bus = *m_options.sessionManagerBus;
    const auto &service = m_options.sessionManagerService;
    const auto inhibitors = call(bus, service, QStringLiteral("/org/gnome/SessionManager"),
                                 QStringLiteral("org.gnome.SessionManager"), QStringLiteral("GetInhibitors"),
                                 m_options.timeoutMilliseconds);
    // Desktops without this session manager simply have none of its locks.
    if (!isReply(inhibitors) || inhibitors.signature() != QStringLiteral("ao"))
        return snapshot;
    QList<QDBusObjectPath> paths;
    inhibitors.arguments().constFirst().value<QDBusArgument>() >> paths;
    const auto inhibitorInterface = QStringLiteral("org.gnome.SessionManager.Inhibitor");
    for (const auto &path : paths) {
        // One lock can cost four blocking calls, which is up to 8 seconds at the default timeout
        // of 2000 ms, hence a check for each lock.
        token.checkCancellation();
        const auto appId = call(bus, service, path.path(), inhibitorInterface, QStringLiteral("GetAppId"), m_options.timeoutMilliseconds);
        const auto reason = call(bus, service, path.path(), inhibitorInterface, QStringLiteral("GetReason"), m_options.timeoutMilliseconds);
        // A lock released between the calls is simply not listed.
        if (!isReply(appId) || !isReply(reason))
            continue;
        // Stays 0 unless both the client lookup and the process lookup succeed; the lock is listed
        // either way.
        quint32 pid = 0;
        const auto client = call(bus, service, path.path(), inhibitorInterface, QStringLiteral("GetClientId"),
                                 m_options.timeoutMilliseconds);
        if (isReply(client)) {
            const auto clientPath = client.arguments().constFirst().value<QDBusObjectPath>().path();
            // An empty path or "/" names no client object that could be asked for its process.
            if (!clientPath.isEmpty() && clientPath != QStringLiteral("/")) {
                const auto process = call(bus, service, clientPath, QStringLiteral("org.gnome.SessionManager.Client"),
                                          QStringLiteral("GetUnixProcessId"), m_options.timeoutMilliseconds);
                if (isReply(process))
                    pid = process.arguments().constFirst().toUInt();
            }
        }
        // The object path identifies the lock here, so no start time is read for it.
        append(snapshot, {pid, appId.arguments().constFirst().toString(), reason.arguments().constFirst().toString(),
                          QStringLiteral("gnome-session:") + path.path()});
    }
    return snapshot;
}

} // namespace orvella::os
