#pragma once

#include "platform/OrvellaError.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace orvella::core {

// The agent credentials could not be read, saved or removed, or a profile or its token is gone.
class MCPManagedCredentialError : public OrvellaError
{
public:
    using OrvellaError::OrvellaError;
};

// One agent application connected by the setup: the profile names its artefact folder, the
// server's client identifier of its token, and the agent ("chatgpt", "claude", "cursor").
struct MCPManagedCredentialProfile
{
    QUuid id;
    QString clientID;
    QString client;

    bool operator==(const MCPManagedCredentialProfile &) const = default;
};

// A profile with its token, as its keyring item holds them.
struct MCPManagedCredential
{
    MCPManagedCredentialProfile profile;
    QString token;

    bool operator==(const MCPManagedCredential &) const = default;
};

// The credential store's keyring items: the list of profiles (no tokens) and one item per
// profile with its token.
namespace MCPManagedCredentialItems {

// Throws MCPManagedCredentialError when the list is damaged (any entry without an identifier,
// a client identifier or a known agent).
QList<MCPManagedCredentialProfile> decodeProfileList(const QByteArray &item);
QByteArray encodeProfileList(const QList<MCPManagedCredentialProfile> &profiles);

// None when the item is damaged or holds no token.
std::optional<MCPManagedCredential> decodeCredential(const QByteArray &item);
QByteArray encodeCredential(const MCPManagedCredential &credential);

bool isKnownClient(const QString &client);

} // namespace MCPManagedCredentialItems

} // namespace orvella::core
