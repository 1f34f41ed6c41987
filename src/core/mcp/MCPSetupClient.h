#pragma once

#include "platform/PowerAssertions.h"

#include <QList>
#include <QString>

#include <optional>

namespace orvella::core {

// The agent applications the setup knows, in this order: "chatgpt", "claude", "cursor".
struct MCPSetupClient
{
    QString rawValue;
    QString displayName;
    QString bundleIdentifier;
    // Where the vendor installs the application on this system; a process counts as this
    // application only when it runs a file of one of these installations.
    VendorInstallation installation;

    static const QList<MCPSetupClient> &allCases();
    static std::optional<MCPSetupClient> forBundleIdentifier(const QString &bundleIdentifier);
    // The installations of every known agent application, for the code-identity check.
    static QList<VendorInstallation> vendorInstallations();
};

} // namespace orvella::core
