#pragma once

#include "core/config/OrvellaConfiguration.h"
#include "core/updates/AppcastUpdater.h"

#include <QObject>

#include <functional>

namespace orvella {

class ActivationPolicyState;
class NotificationCenter;

// Answers the updater's questions: which feed channels it may offer, whether the step that
// installs a release waits (while a recording runs), and announces a relaunch.
class UpdaterDelegate : public QObject, public core::AppcastUpdaterDelegate
{
    Q_OBJECT
public:
    UpdaterDelegate(NotificationCenter *updateNotifications, core::UpdateChannel currentChannel,
                    ActivationPolicyState *activationPolicy = nullptr, QObject *parent = nullptr);

    static QString willRestartNotification();

    NotificationCenter *updateNotifications() const { return m_updateNotifications; }
    core::UpdateChannel currentChannel = core::UpdateChannel::stable;
    std::function<bool()> isSessionActive;

    bool hasPendingInstall() const { return bool(m_pendingInstallHandler); }
    // Runs the held-back install once and forgets it; false when none was held.
    bool runPendingInstall();

    // Feed channels beyond the default feed: "latest" only on the pre-release channel.
    static QSet<QString> allowedChannels(core::UpdateChannel channel);

    QSet<QString> allowedChannels() const override { return allowedChannels(currentChannel); }
    bool shouldPostponeRelaunch(std::function<void()> install) override;
    void updaterWillRelaunchApplication() override;
    void willShowUpdate(const core::AppcastItem &item) override;

signals:
    void pendingInstallChanged(bool pending);

private:
    void bringApplicationForward();

    NotificationCenter *m_updateNotifications;
    ActivationPolicyState *m_activationPolicy;
    std::function<void()> m_pendingInstallHandler;
};

} // namespace orvella
