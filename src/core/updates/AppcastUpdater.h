#pragma once

#include "core/updates/Appcast.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <functional>

class QNetworkAccessManager;

namespace orvella {
class UserDefaults;
}

namespace orvella::core {

// What the updater asks of the application at its decision points. Called on the main thread.
class AppcastUpdaterDelegate
{
public:
    virtual ~AppcastUpdaterDelegate() = default;
    // Feed channels offered besides the default feed.
    virtual QSet<QString> allowedChannels() const = 0;
    // True to hold back `install` (the application keeps it and runs it later).
    virtual bool shouldPostponeRelaunch(std::function<void()> install) = 0;
    virtual void updaterWillRelaunchApplication() = 0;
    // An update is about to be presented to the user.
    virtual void willShowUpdate(const AppcastItem &item) = 0;
};

// The self-update framework: checks the signed appcast over HTTPS, on request or once a day
// when automatic checks are on, and hands a newer release to the installer step. Installing
// is left to the system's package manager: the step announces the release to the user.
class AppcastUpdater : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        QUrl appcastUrl;                     // empty: the build's appcast address
        QByteArray publicKey;                // empty: the build's update key
        QString currentVersion;              // empty: the build's version
        std::chrono::milliseconds checkInterval{std::chrono::hours(24)};
        // After the start, a scheduled check runs this soon when the last one is older than
        // the interval.
        std::chrono::milliseconds firstCheckDelay{std::chrono::minutes(1)};
        bool allowLoopbackHttp = false;      // a test's local server
        // Presents a release that is ready; the default only logs it.
        std::function<void(const AppcastItem &)> installer;
    };

    // `network` and `defaults` must outlive the updater; `delegate` is not owned.
    AppcastUpdater(QNetworkAccessManager *network, UserDefaults *defaults, AppcastUpdaterDelegate *delegate,
                   Options options, QObject *parent = nullptr);

    // Starts scheduled checks (when on) and enables checking; without an update key the
    // updater stays stopped.
    void startUpdater();

    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool on);
    bool automaticallyDownloadsUpdates() const;
    void setAutomaticallyDownloadsUpdates(bool on);

    bool canCheckForUpdates() const { return m_started && !m_checking; }
    // Whether this build can check at all: it carries the key its feed is signed with.
    bool hasUpdateFeed() const;

    // A user-initiated check; ignored while one runs.
    void checkForUpdates();
    // Runs one check to its end: the release found (and handed on), or none. Throws
    // AppcastError or a network error as OrvellaError.
    QCoro::Task<std::optional<AppcastItem>> checkNow();

    // The newest release the last check found.
    const std::optional<AppcastItem> &availableUpdate() const { return m_available; }

    static constexpr const char *automaticChecksKey = "Orvella.updates.automaticChecks";
    static constexpr const char *automaticDownloadsKey = "Orvella.updates.automaticDownloads";
    static constexpr const char *lastCheckKey = "Orvella.updates.lastCheck";

signals:
    void canCheckForUpdatesChanged(bool canCheck);
    void updateFound(const orvella::core::AppcastItem &item);
    // A check ended: with a newer release or none (`found`), or failed (`failure` set).
    // `userInitiated` tells a check the user asked for from a scheduled one.
    void checkFinished(bool userInitiated, bool found, const QString &failure);

private:
    void setChecking(bool checking);
    void reschedule();
    void install(const AppcastItem &item);
    QCoro::Task<> runCheck(bool userInitiated);

    QPointer<QNetworkAccessManager> m_network;
    UserDefaults *m_defaults;
    AppcastUpdaterDelegate *m_delegate;
    Options m_options;
    QTimer m_schedule;
    QTimer m_firstCheck;
    bool m_started = false;
    bool m_checking = false;
    std::optional<AppcastItem> m_available;
};

} // namespace orvella::core
