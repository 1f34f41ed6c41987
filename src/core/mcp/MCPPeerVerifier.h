#pragma once

#include "core/mcp/MCPClientIdentity.h"
#include "platform/PowerAssertions.h"

#include <QString>

#include <memory>
#include <optional>

#include <sys/types.h>

namespace orvella::core {

// Who is at the other end of an agent connection, as the kernel reports it (SO_PEERCRED).
struct MCPPeerCredentials
{
    qint32 processIdentifier = 0;
    uid_t userIdentifier = 0;
    gid_t groupIdentifier = 0;
};

// Decides which peers may speak to the agent server, and who a client without a token is.
class MCPPeerVerifying
{
public:
    virtual ~MCPPeerVerifying() = default;
    // Whether this peer may use the server at all. The server also refuses every peer of
    // another user before asking.
    virtual bool acceptsPeer(const MCPPeerCredentials &peer) = 0;
    // The signing identity of a client that presented no token, when its executable proves it.
    virtual std::optional<MCPClientIdentity> signingIdentity(const MCPPeerCredentials &peer) = 0;
};

// The standard check: peers of this user only; a client without a token is known when the
// peer runs this build's shim and the shim's parent (the agent application that started it)
// runs a file of a known agent vendor's installation.
class MCPPeerVerifier final : public MCPPeerVerifying
{
public:
    struct Options
    {
        // Proves which application a process runs; without one no signing identity is known.
        std::shared_ptr<ProcessCodeIdentityReading> codeIdentityReader;
        // The shim's file; the peer must run exactly this file.
        QString shimPath;
        QString procRoot = QStringLiteral("/proc");
    };

    explicit MCPPeerVerifier(Options options);

    bool acceptsPeer(const MCPPeerCredentials &peer) override;
    std::optional<MCPClientIdentity> signingIdentity(const MCPPeerCredentials &peer) override;

    // The parent process of `processIdentifier`, from /proc/PID/stat.
    static std::optional<qint32> parentProcessIdentifier(qint32 processIdentifier, const QString &procRoot = QStringLiteral("/proc"));

private:
    Options m_options;
};

} // namespace orvella::core
