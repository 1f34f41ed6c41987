/*
 * Works out which application stands behind a local connection. The peer's process must run the
 * shim's own file; then its parent is looked up in the proc tree and the code identity reader
 * names the application that parent runs. A step that fails ends in no identity rather than an
 * error.
 */
#include "core/mcp/MCPPeerVerifier.h"

#include "core/mcp/MCPSetupClient.h"

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

namespace orvella::core {

MCPPeerVerifier::MCPPeerVerifier(Options options)
    : m_options(std::move(options))
{
}

bool MCPPeerVerifier::acceptsPeer(const MCPPeerCredentials &peer)
{
    return peer.userIdentifier == ::getuid() && peer.processIdentifier > 0;
}

std::optional<qint32> MCPPeerVerifier::parentProcessIdentifier(qint32 processIdentifier, const QString &procRoot)
{
    if (processIdentifier <= 0)
        return std::nullopt;
    QFile stat(procRoot + QLatin1Char('/') + QString::number(processIdentifier) + QStringLiteral("/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = stat.read(4096);
    // "pid (command) state ppid ...": the command may hold spaces and parentheses, so the
    // fields are counted from the last ')'.
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    // For "812 (my (odd) app) S 640 812" the text after the last ')' splits into "S", "640" and
    // "812", so field 1 is the parent, 640.
    const QList<QByteArray> fields = line.mid(close + 1).trimmed().split(' ');
    if (fields.size() < 2)
        return std::nullopt;
    bool ok = false;
    const qint32 parent = fields[1].toInt(&ok);
    // A parent of 0 means that the process has none visible, as for process 1.
    if (!ok || parent <= 0)
        return std::nullopt;
    return parent;
}

std::optional<MCPClientIdentity> MCPPeerVerifier::signingIdentity(const MCPPeerCredentials &peer)
{
    // acceptsPeer() is asked again here, so the result does not depend on the caller having done
    // so.
    if (!m_options.codeIdentityReader || m_options.shimPath.isEmpty() || !acceptsPeer(peer))
        return std::nullopt;
    // The peer must run the shim itself: any other program of this user could otherwise
    // claim to speak for the application that started it.
    struct stat running = {};
    struct stat shim = {};
    const QByteArray exe = QFile::encodeName(m_options.procRoot + QLatin1Char('/') + QString::number(peer.processIdentifier)
                                             + QStringLiteral("/exe"));
    if (::stat(exe.constData(), &running) != 0 || ::stat(QFile::encodeName(m_options.shimPath).constData(), &shim) != 0)
        return std::nullopt;
    // Device and inode name the file itself, so a shim reached through a symbolic link still
    // matches, while a replaced shim file no longer matches a process started from the old one.
    if (running.st_dev != shim.st_dev || running.st_ino != shim.st_ino)
        return std::nullopt;

    const std::optional<qint32> parent = parentProcessIdentifier(peer.processIdentifier, m_options.procRoot);
    if (!parent)
        return std::nullopt;
    const std::optional<ProcessIdentity> identity = m_options.codeIdentityReader->identity(*parent);
    if (!identity)
        return std::nullopt;
    // An application outside the known setup clients still gets an identity, shown under its
    // bundle identifier.
    const std::optional<MCPSetupClient> known = MCPSetupClient::forBundleIdentifier(identity->bundleIdentifier);
    return MCPClientIdentity::signingIdentity(identity->bundleIdentifier, identity->teamIdentifier,
                                              known ? known->displayName : identity->bundleIdentifier);
}

} // namespace orvella::core
