#pragma once

#include "core/config/OrvellaConfiguration.h"
#include "core/updates/AppcastUpdater.h"

#include <QList>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace orvella {

class ActivationPolicyState;
class NotificationCenter;
class UpdaterDelegate;
class UserDefaults;

namespace core {
class ConfigurationManager;
}

// How far updates happen by themselves.
enum class AutomaticUpdateMode { manual, notify, automatic };

QString rawValue(AutomaticUpdateMode mode);
std::optional<AutomaticUpdateMode> automaticUpdateModeFromRawValue(const QString &raw);
const QList<AutomaticUpdateMode> &allAutomaticUpdateModes();

// The application's front to the updater: whether a check can start, the update channel
// (stored in the configuration) and the automatic-update mode, and, through its delegate,
// the channel filter and the install held back while a recording runs.
class UpdaterController : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
    Q_PROPERTY(bool hasPendingUpdate READ hasPendingUpdate NOTIFY hasPendingUpdateChanged)
public:
    // What the controller reaches; null members take the process's own.
    struct Environment
    {
        QNetworkAccessManager *network = nullptr;
        core::ConfigurationManager *configuration = nullptr;
        NotificationCenter *notificationCenter = nullptr;
        UserDefaults *defaults = nullptr;
        ActivationPolicyState *activationPolicy = nullptr;
        core::AppcastUpdater::Options updaterOptions;
    };

    explicit UpdaterController(bool startingUpdater, QObject *parent = nullptr);
    UpdaterController(bool startingUpdater, Environment environment, QObject *parent = nullptr);
    ~UpdaterController() override;

    core::AppcastUpdater *updaterController() const { return m_updater.get(); }
    UpdaterDelegate *updaterDelegate() const { return m_delegate.get(); }

    bool canCheckForUpdates() const { return m_canCheckForUpdates; }
    // Whether this build checks for releases at all.
    bool hasUpdateFeed() const { return m_updater->hasUpdateFeed(); }
    // Why "Check for Updates…" stays off in a build without a feed: shown in its tooltip and
    // in the Updates settings.
    static QString noUpdateFeedText();
    core::UpdateChannel currentChannel() const { return m_currentChannel; }
    AutomaticUpdateMode automaticUpdateMode() const { return m_automaticUpdateMode; }
    // Only publishes; the updater's switches change through setAutomaticUpdateMode.
    void setAutomaticUpdateModeValue(AutomaticUpdateMode mode);
    // An update is ready and waits for the recording to end.
    bool hasPendingUpdate() const;

    // Installed once by the application object: whether a recording session is active.
    std::function<bool()> isSessionActive;
    void installSessionTest(std::function<bool()> test);

    void setChannel(core::UpdateChannel channel);
    // Automatic acts as Notify: the updater checks and tells, never downloads to install.
    void setAutomaticUpdateMode(AutomaticUpdateMode mode);
    void sessionDidEnd();
    // The "Check for Updates…" action.
    void checkForUpdates();

    // The mode the updater's two switches stand for. Installing is left to the package
    // manager, so a stored automatic download stands for Notify.
    static AutomaticUpdateMode modeFor(bool checksAutomatically, bool downloadsAutomatically);

signals:
    void canCheckForUpdatesChanged(bool canCheck);
    void currentChannelChanged(orvella::core::UpdateChannel channel);
    void automaticUpdateModeChanged(orvella::AutomaticUpdateMode mode);
    void hasPendingUpdateChanged(bool pending);
    // A newer release is ready for the user's package manager.
    void updateReady(const orvella::core::AppcastItem &item);

private:
    core::ConfigurationManager *m_configuration;
    std::unique_ptr<QNetworkAccessManager> m_ownNetwork;
    std::unique_ptr<UpdaterDelegate> m_delegate;
    std::unique_ptr<core::AppcastUpdater> m_updater;
    bool m_canCheckForUpdates = false;
    core::UpdateChannel m_currentChannel = core::UpdateChannel::stable;
    AutomaticUpdateMode m_automaticUpdateMode = AutomaticUpdateMode::manual;
};

} // namespace orvella

Q_DECLARE_METATYPE(orvella::AutomaticUpdateMode)
