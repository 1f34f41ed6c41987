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

    bool isQA() const { return flavour == Flavour::QA; }
    QString notificationName(const QString &shortName) const { return notificationPrefix + QLatin1Char('.') + shortName; }

    static AppRuntimeIdentity production();
    static AppRuntimeIdentity qa();

    // The identity of this process: the build's flavour, or QA when ORVELLA_FLAVOUR=qa.
    // In test mode (ORVELLA_TEST_MODE set) the launch service is never allowed.
    static const AppRuntimeIdentity &current();
};

// Fixed subsystem of the loggers that also feed the diagnostics recorder.
inline constexpr const char *kDiagnosticsLoggerSubsystem = "com.orvella.app";

} // namespace orvella
