#pragma once

#include <QString>

namespace orvella {

// Identity of the running build. Two flavours exist: production and QA; they differ in every
// name that could otherwise collide on one machine (keyring services, settings, unit names).
struct AppRuntimeIdentity
{
    enum class Flavour { Production, QA };

    Flavour flavour = Flavour::Production;
    QString productName;          // shown in window titles and texts
    QString bundleIdentifier;     // reverse-DNS identifier of the application
    QString loggerSubsystem;      // subsystem of the application's own log categories
    QString notificationPrefix;   // prefix of notification names and some settings keys
    QString launchServiceName;    // systemd user unit name (without ".service")
    bool allowsProductionLoginItem = false;
    QString masterKeychainService;
    QString biometricKeychainService;
    QString appPrivateKeychainGroup;
    // The agent server: the shim's file name beside the application, the keyring service of
    // the agent clients' tokens, and the socket's name in the runtime folder.
    QString mcpShimIdentifier;
    QString mcpKeychainService;
    QString mcpSocketName;
    QString urlScheme;            // scheme of the application's own links

    bool isQA() const { return flavour == Flavour::QA; }
    QString notificationName(const QString &shortName) const { return notificationPrefix + QLatin1Char('.') + shortName; }
    // The flavour's own folder inside an application-support folder `base`.
    QString applicationSupportURL(const QString &base) const;
    // The private runtime folder of this user: $XDG_RUNTIME_DIR, else a folder of this user's
    // own under the temporary folder. The folder's privacy is checked by whoever uses it.
    static QString runtimeDirectory();
    // A socket address holds a path of at most this many bytes (its array less the terminator).
    static constexpr qsizetype kMaximumSocketPathBytes = 107;
    // Where a socket named `socketName` lives for the runtime folder `runtimeFolder`: in that
    // folder when the path fits in a socket address, else in a short folder of this user's own
    // under /tmp named after the runtime folder. The server and the shim both use this rule; a
    // path that still does not fit is returned as it is and refused by the server.
    static QString socketPathIn(const QString &runtimeFolder, const QString &socketName);
    // The agent server's socket.
    QString mcpSocketPath() const { return socketPathIn(runtimeDirectory(), mcpSocketName); }
    // Why `folder` may not hold this user's socket (not a folder of this user's own, a link, or
    // open to others); empty when it may. Nothing is created or changed.
    static QString privateSocketFolderProblem(const QString &folder);
    // Makes `folder` ready to hold this user's socket: created private (mode 0700) when it is
    // missing, its mode narrowed to 0700 when it is open to others. Why it may not hold one
    // (not a folder of this user's own, a link, or it cannot be made); empty when it may.
    static QString preparePrivateSocketFolder(const QString &folder);

    static AppRuntimeIdentity production();
    static AppRuntimeIdentity qa();

    // The identity of this process: the build's flavour, or QA when ORVELLA_FLAVOUR=qa.
    // In test mode (ORVELLA_TEST_MODE set) the launch service is never allowed.
    static const AppRuntimeIdentity &current();
};

// Fixed subsystem of the loggers that also feed the diagnostics recorder.
inline constexpr const char *kDiagnosticsLoggerSubsystem = "com.orvella.app";

} // namespace orvella
