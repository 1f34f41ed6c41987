/*
 * Builds the set of names that keeps production and QA apart on one machine, and works out where
 * the user's private socket lives. The process-wide identity is chosen once from the environment
 * or the build. Its socket path starts from the runtime folder and moves to a short folder under
 * /tmp when it would be too long. Two folder checks go with it: one only reports a problem, the
 * other first creates the folder or narrows its mode. Both return an empty string for success.
 */
#include "platform/AppRuntimeIdentity.h"

#include "BuildConfig.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtGlobal>

#include <cerrno>
#include <sys/stat.h>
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

// Each string differs from its production counterpart. A field added to the struct has to be set
// in both functions, since one left out stays empty here without any error.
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
    // An empty or relative value is ignored. Cleaning drops a trailing slash, so both spellings of
    // a folder give the same socket path and the same digest.
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime))
        return QDir::cleanPath(runtime);
    return QDir::tempPath() + QStringLiteral("/orvella-runtime-") + QString::number(::getuid());
}

QString AppRuntimeIdentity::socketPathIn(const QString &runtimeFolder, const QString &socketName)
{
    const QString path = runtimeFolder + QLatin1Char('/') + socketName;
    // The limit counts encoded bytes, not characters. The production socket name has 26 bytes, so
    // a runtime folder of up to 80 bytes fits: 80 + 1 + 26 = 107.
    if (QFile::encodeName(path).size() <= kMaximumSocketPathBytes)
        return path;
    // A long runtime folder (a deep XDG_RUNTIME_DIR) cannot hold a socket. The short folder is
    // named after it, so that the shim started with the same environment finds the same socket
    // and two runtime folders never share one.
    const QByteArray digest = QCryptographicHash::hash(QFile::encodeName(runtimeFolder), QCryptographicHash::Sha256);
    const QString shortFolder = QStringLiteral("/tmp/orvella-%1-%2")
                                    .arg(QString::number(::getuid()), QString::fromLatin1(digest.toHex().left(12)));
    return shortFolder + QLatin1Char('/') + socketName;
}

QString AppRuntimeIdentity::privateSocketFolderProblem(const QString &folder)
{
    struct stat info = {};
    // lstat does not follow a symbolic link, so a link to a folder fails the S_ISDIR test below.
    if (::lstat(QFile::encodeName(folder).constData(), &info) != 0)
        return QStringLiteral("The socket folder %1 does not exist.").arg(folder);
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return QStringLiteral("The socket folder %1 does not belong to this user.").arg(folder);
    // Any group or other permission bit counts: 0755 leaves 055 and is refused, 0700 leaves 0.
    if ((info.st_mode & 077) != 0)
        return QStringLiteral("The socket folder %1 is open to other users.").arg(folder);
    return QString();
}

QString AppRuntimeIdentity::preparePrivateSocketFolder(const QString &folder)
{
    const QByteArray path = QFile::encodeName(folder);
    struct stat info = {};
    // Only the parents come from mkpath; the last folder is made by mkdir with its mode. EEXIST is
    // accepted because another process may create it in between, and the second lstat fills `info`
    // for the checks below.
    if (::lstat(path.constData(), &info) != 0) {
        // Made private from the start: the short socket folder sits in the shared /tmp.
        if (errno != ENOENT || !QDir().mkpath(QFileInfo(folder).absolutePath())
            || (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) || ::lstat(path.constData(), &info) != 0)
            return QStringLiteral("The runtime folder %1 cannot be created.").arg(folder);
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return QStringLiteral("The runtime folder %1 does not belong to this user.").arg(folder);
    if ((info.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0)
        return QStringLiteral("The runtime folder %1 cannot be made private.").arg(folder);
    return QString();
}

const AppRuntimeIdentity &AppRuntimeIdentity::current()
{
    // Initialised on the first call, so later changes to the environment have no effect.
    static const AppRuntimeIdentity identity = [] {
        const QByteArray flavour = qEnvironmentVariableIsSet("ORVELLA_FLAVOUR")
            ? qgetenv("ORVELLA_FLAVOUR")
            : QByteArray(ORVELLA_FLAVOUR);
        // A variable that is set wins over the build's flavour, and any value other than "qa"
        // gives production.
        AppRuntimeIdentity id = flavour == "qa" ? qa() : production();
        if (qEnvironmentVariableIsSet("ORVELLA_TEST_MODE"))
            id.allowsProductionLoginItem = false;
        return id;
    }();
    return identity;
}

} // namespace orvella
