/*
 * Builds the identity of an agent client from three components and turns it into a row identifier
 * and back. The factories return nothing for components that would not survive that round trip,
 * and the constructor is private, so callers have to go through them. The position of the kind
 * word tells the forms apart: second for a token client, third for a signing identity. Parsing
 * ends in the same factories, so stored and new identities obey the same rules.
 */
#include "core/mcp/MCPClientIdentity.h"

#include "platform/AppRuntimeIdentity.h"

#include <QStringList>

namespace orvella::core {

namespace {
const QString kTokenKind = QStringLiteral("token");
const QString kSigningIdentityKind = QStringLiteral("signing-identity");
} // namespace

QString mcpClientAccessLevelRawValue(MCPClientAccessLevel level)
{
    switch (level) {
    case MCPClientAccessLevel::disabled:
        return QStringLiteral("disabled");
    case MCPClientAccessLevel::enabled:
        return QStringLiteral("enabled");
    case MCPClientAccessLevel::trusted:
        return QStringLiteral("trusted");
    }
    // Reached only by a value outside the enumeration, which then reads as the level with the
    // fewest rights.
    return QStringLiteral("disabled");
}

std::optional<MCPClientAccessLevel> mcpClientAccessLevelFromRawValue(const QString &rawValue)
{
    // Compares with the writer's own spellings, so the two directions cannot drift apart. The
    // match is exact: "Enabled" gives none. A new level must be added to this list too.
    for (auto level : {MCPClientAccessLevel::disabled, MCPClientAccessLevel::enabled, MCPClientAccessLevel::trusted})
        if (mcpClientAccessLevelRawValue(level) == rawValue)
            return level;
    return std::nullopt;
}

MCPClientIdentity::MCPClientIdentity(std::array<QString, 3> components, MCPClientRecordKind kind, QString displayName)
    : m_components(std::move(components))
    , m_recordKind(std::move(kind))
    , m_displayName(std::move(displayName))
{
}

bool MCPClientIdentity::isValidComponent(const QString &component)
{
    // Trimming serves the test only: "  " is refused, but " a " is valid and keeps its spaces.
    return !component.trimmed().isEmpty() && !component.contains(kSeparator);
}

std::optional<MCPClientIdentity> MCPClientIdentity::token(const QString &clientID, const QString &displayName)
{
    const std::array<QString, 3> components{AppRuntimeIdentity::current().mcpShimIdentifier, kTokenKind, clientID};
    for (const auto &component : components)
        if (!isValidComponent(component))
            return std::nullopt;
    return MCPClientIdentity(components, MCPClientRecordKind::token(clientID), displayName);
}

std::optional<MCPClientIdentity> MCPClientIdentity::signingIdentity(const QString &bundleIdentifier,
                                                                    const QString &teamIdentifier,
                                                                    const QString &displayName)
{
    const std::array<QString, 3> components{bundleIdentifier, teamIdentifier, kSigningIdentityKind};
    for (const auto &component : components)
        if (!isValidComponent(component))
            return std::nullopt;
    // An empty display name falls back to the bundle identifier; token() keeps an empty one.
    return MCPClientIdentity(components, MCPClientRecordKind::signingIdentity(),
                             displayName.isEmpty() ? bundleIdentifier : displayName);
}

std::optional<MCPClientIdentity> MCPClientIdentity::fromRowIdentifier(const QString &rowIdentifier,
                                                                      const QString &displayName)
{
    // Empty parts are kept, so "a||b" has three parts and fails on the empty one, while "a|b"
    // fails on the count.
    const QStringList parts = rowIdentifier.split(kSeparator);
    if (parts.size() != 3)
        return std::nullopt;
    for (const auto &part : parts)
        if (!isValidComponent(part))
            return std::nullopt;
    if (parts[1] == kTokenKind) {
        // token() always puts in this build's shim identifier, so parts[0] is checked by comparing
        // the rebuilt row with the given one.
        std::optional<MCPClientIdentity> identity = token(parts[2], displayName);
        // A token record of another flavour's shim is not this build's client.
        if (identity && identity->rowIdentifier() == rowIdentifier)
            return identity;
        return std::nullopt;
    }
    if (parts[2] == kSigningIdentityKind)
        return signingIdentity(parts[0], parts[1], displayName);
    return std::nullopt;
}

QString MCPClientIdentity::rowIdentifier() const
{
    return m_components[0] + kSeparator + m_components[1] + kSeparator + m_components[2];
}

} // namespace orvella::core
