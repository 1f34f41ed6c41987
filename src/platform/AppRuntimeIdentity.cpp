#include "platform/AppRuntimeIdentity.h"

#include "BuildConfig.h"

#include <QDir>
#include <QtGlobal>

#include <unistd.h>

namespace orvella {

AppRuntimeIdentity AppRuntimeIdentity::production()
{
    AppRuntimeIdentity id;
    id.flavour = Flavour::Production;
    id.productName = QStringLiteral(ORVELLA_PRODUCT_NAME);
    id.bundleIdentifier = QStringLiteral("com.orvella.app");
    id.loggerSubsystem = QStringLiteral("com.orvella.app");
    id.notificationPrefix = QStringLiteral("com.orvella.app");
    id.launchServiceName = QStringLiteral("com.orvella.app");
    id.allowsProductionLoginItem = true;
    id.masterKeychainService = QStringLiteral("com.orvella.app.master-key");
    id.biometricKeychainService = QStringLiteral("com.orvella.app.library-keys");
    id.appPrivateKeychainGroup = QStringLiteral("com.orvella.app.private");
    id.mcpShimIdentifier = QStringLiteral("orvella-mcp");
    id.mcpKeychainService = QStringLiteral("com.orvella.app.mcp-clients");
    id.mcpSocketName = QStringLiteral("com.orvella.app.mcp.socket");
    id.urlScheme = QStringLiteral("orvella");
    return id;
}

AppRuntimeIdentity AppRuntimeIdentity::qa()
{
    AppRuntimeIdentity id;
    id.flavour = Flavour::QA;
    id.productName = QStringLiteral(ORVELLA_PRODUCT_NAME " QA");
    id.bundleIdentifier = QStringLiteral("com.orvella.app.qa");
    id.loggerSubsystem = QStringLiteral("com.orvella.app.qa");
    id.notificationPrefix = QStringLiteral("com.orvella.app.qa");
    id.launchServiceName = QStringLiteral("com.orvella.app.qa");
    id.allowsProductionLoginItem = false;
    id.masterKeychainService = QStringLiteral("com.orvella.app.qa.master-key");
    id.biometricKeychainService = QStringLiteral("com.orvella.app.qa.library-keys");
    id.appPrivateKeychainGroup = QStringLiteral("com.orvella.app.qa.private");
    id.mcpShimIdentifier = QStringLiteral("orvella-qa-mcp");
    id.mcpKeychainService = QStringLiteral("com.orvella.app.qa.mcp-clients");
    id.mcpSocketName = QStringLiteral("com.orvella.app.qa.mcp.socket");
    id.urlScheme = QStringLiteral("orvella-qa");
    return id;
}

QString AppRuntimeIdentity::applicationSupportURL(const QString &base) const
{
    return QDir(base).filePath(productName);
}

QString AppRuntimeIdentity::runtimeDirectory()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime))
        return QDir::cleanPath(runtime);
    return QDir::tempPath() + QStringLiteral("/orvella-runtime-") + QString::number(::getuid());
}

const AppRuntimeIdentity &AppRuntimeIdentity::current()
{
    static const AppRuntimeIdentity identity = [] {
        const QByteArray flavour = qEnvironmentVariableIsSet("ORVELLA_FLAVOUR")
            ? qgetenv("ORVELLA_FLAVOUR")
            : QByteArray(ORVELLA_FLAVOUR);
        AppRuntimeIdentity id = flavour == "qa" ? qa() : production();
        if (qEnvironmentVariableIsSet("ORVELLA_TEST_MODE"))
            id.allowsProductionLoginItem = false;
        return id;
    }();
    return identity;
}

} // namespace orvella
