/*
 * Converts agent credentials between their structs and the compact JSON kept in the keyring. A
 * profile has the same three fields in the list and in its own item, so both decoders share one
 * check of them; the item only adds the token beside them. A bad list throws, while a bad item
 * just yields no value.
 */
#include "core/mcp/MCPManagedCredentialItems.h"

#include "core/mcp/MCPSetupClient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace orvella::core::MCPManagedCredentialItems {

namespace {

QString credentialIdText(const QUuid &id) { return id.toString(QUuid::WithoutBraces).toLower(); }

QJsonObject profileObject(const MCPManagedCredentialProfile &profile)
{
    return {{"id", credentialIdText(profile.id)}, {"clientID", profile.clientID}, {"client", profile.client}};
}

std::optional<MCPManagedCredentialProfile> profileFrom(const QJsonObject &object)
{
    MCPManagedCredentialProfile profile{QUuid::fromString(object.value("id").toString()),
                                        object.value("clientID").toString(), object.value("client").toString()};
    // Text that is no UUID parses to the null one, and a missing or non-string field reads as
    // empty, so this one test covers absent and malformed fields alike.
    if (profile.id.isNull() || profile.clientID.isEmpty() || !isKnownClient(profile.client))
        return std::nullopt;
    return profile;
}

MCPManagedCredentialError damagedList()
{
    return MCPManagedCredentialError(QStringLiteral("The list of agent credentials in the keyring is damaged."));
}

} // namespace

bool isKnownClient(const QString &client)
{
    // The match is exact, case included. Taking an agent out of allCases() makes stored lists that
    // name it decode as damaged.
    for (const MCPSetupClient &known : MCPSetupClient::allCases())
        if (known.rawValue == client)
            return true;
    return false;
}

QList<MCPManagedCredentialProfile> decodeProfileList(const QByteArray &item)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(item, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()
        || !document.object().value("profiles").isArray())
        throw damagedList();
    QList<MCPManagedCredentialProfile> profiles;
    for (const QJsonValue &entry : document.object().value("profiles").toArray()) {
        // One bad entry rejects the whole list. If it were skipped instead, the next save would
        // write the list back without it.
        const auto profile = profileFrom(entry.toObject());
        if (!profile)
            throw damagedList();
        profiles.append(*profile);
    }
    return profiles;
}

QByteArray encodeProfileList(const QList<MCPManagedCredentialProfile> &profiles)
{
    QJsonArray list;
    for (const MCPManagedCredentialProfile &profile : profiles)
        list.append(profileObject(profile));
    return QJsonDocument(QJsonObject{{"profiles", list}}).toJson(QJsonDocument::Compact);
}

std::optional<MCPManagedCredential> decodeCredential(const QByteArray &item)
{
    // Unparsable bytes give an empty object here, which profileFrom() then refuses for its null
    // id.
    const QJsonObject object = QJsonDocument::fromJson(item).object();
    const auto profile = profileFrom(object);
    const QString token = object.value("token").toString();
    if (!profile || token.isEmpty())
        return std::nullopt;
    return MCPManagedCredential{*profile, token};
}

QByteArray encodeCredential(const MCPManagedCredential &credential)
{
    QJsonObject object = profileObject(credential.profile);
    object.insert("token", credential.token);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace orvella::core::MCPManagedCredentialItems
