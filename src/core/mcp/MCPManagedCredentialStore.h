#pragma once

#include "core/mcp/MCPManagedCredentialItems.h"
#include "platform/KeychainStoring.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QUuid>

#include <memory>

namespace orvella {
struct AppRuntimeIdentity;
}

namespace orvella::core {

// The agent setup's credential profiles in the keyring, under the flavour's agent-client
// service: one item per profile holding its identifier, client identifier, agent and token, and
// one list of the profiles (no tokens) that gives their order. The token leaves the store only
// for the installer, which writes it into the agent's own configuration.
class MCPManagedCredentialStore
{
public:
    using Credential = MCPManagedCredential;

    // Keys of the list and of a profile's item; the token store's item shares the service.
    static QString profileListKey() { return QStringLiteral("agent-setup-profiles"); }
    static QString profileKey(const QUuid &profileID);

    explicit MCPManagedCredentialStore(const AppRuntimeIdentity &runtimeIdentity);
    explicit MCPManagedCredentialStore(std::shared_ptr<KeychainStoring> keychain);

    // The stored profiles in the order they were saved. Throws MCPManagedCredentialError when the
    // keyring cannot be read or the list is damaged.
    QCoro::Task<QList<MCPManagedCredentialProfile>> listProfiles();
    // Stores a new profile for `token` and returns its identifier. The profile's item is written
    // before the list names it; when the list cannot be written the item is taken back.
    QCoro::Task<QUuid> save(QString token, QString clientID, QString client);
    // Reads the profile's item, which makes the keyring unlock when it is locked. Throws when the
    // keyring stays locked, the profile is not listed, or its item or token is gone.
    QCoro::Task<> authorizeSession(QUuid profileID);
    // The profile with its token; fails as authorizeSession does.
    QCoro::Task<Credential> credential(QUuid profileID);
    // Removes the profile's item, then its place in the list. Deleting a profile that is gone
    // succeeds, so a failed delete can be repeated.
    QCoro::Task<> deleteProfile(QUuid profileID);

private:
    QCoro::Task<QList<MCPManagedCredentialProfile>> readList();
    QCoro::Task<> writeList(QList<MCPManagedCredentialProfile> profiles);

    std::shared_ptr<KeychainStoring> m_keychain;
};

} // namespace orvella::core
