#pragma once

#include <QDateTime>
#include <QString>

#include <array>
#include <optional>

namespace orvella::core {

// What an agent client may do, always in this order.
enum class MCPClientAccessLevel { disabled, enabled, trusted };

QString mcpClientAccessLevelRawValue(MCPClientAccessLevel level); // "disabled", "enabled", "trusted"
std::optional<MCPClientAccessLevel> mcpClientAccessLevelFromRawValue(const QString &rawValue);

// How a client is known: by the client identifier of the access token it presents, or only by
// the code-signing identity of its executable (no token; it can only be forgotten).
struct MCPClientRecordKind
{
    enum class Kind { token, signingIdentity };
    Kind kind = Kind::token;
    QString tokenClientID; // the token's client identifier; empty for a signing identity

    static MCPClientRecordKind token(const QString &clientID) { return {Kind::token, clientID}; }
    static MCPClientRecordKind signingIdentity() { return {Kind::signingIdentity, {}}; }
    bool isToken() const { return kind == Kind::token; }

    bool operator==(const MCPClientRecordKind &) const = default;
};

// One agent client. Its three components are never empty and never contain "|", so that the
// row identifier (the components joined with "|") parses back into the same identity.
//  - token client: the shim's identifier, "token", the token's client identifier;
//  - signing-identity client: the application's bundle identifier, its vendor's team
//    identifier, "signing-identity".
class MCPClientIdentity
{
public:
    static constexpr QLatin1Char kSeparator{'|'};

    // None when a component would be empty or contain the separator.
    static std::optional<MCPClientIdentity> token(const QString &clientID, const QString &displayName);
    static std::optional<MCPClientIdentity> signingIdentity(const QString &bundleIdentifier, const QString &teamIdentifier,
                                                            const QString &displayName);
    // The identity a row identifier stands for; none for a key that does not parse.
    static std::optional<MCPClientIdentity> fromRowIdentifier(const QString &rowIdentifier,
                                                              const QString &displayName = {});
    static bool isValidComponent(const QString &component);

    const std::array<QString, 3> &components() const { return m_components; }
    // The first component: the code-signing identifier of the client's executable.
    const QString &codeSigningIdentifier() const { return m_components[0]; }
    const MCPClientRecordKind &recordKind() const { return m_recordKind; }
    const QString &displayName() const { return m_displayName; }
    QString rowIdentifier() const;

    bool operator==(const MCPClientIdentity &other) const { return m_components == other.m_components; }

private:
    MCPClientIdentity(std::array<QString, 3> components, MCPClientRecordKind kind, QString displayName);

    std::array<QString, 3> m_components;
    MCPClientRecordKind m_recordKind;
    QString m_displayName;
};

// A client's stored permission record.
struct MCPClientPermissions
{
    MCPClientAccessLevel accessLevel = MCPClientAccessLevel::disabled;
    std::optional<QDateTime> createdAt;
    QString storedName;

    bool operator==(const MCPClientPermissions &) const = default;
};

} // namespace orvella::core
