/*
 * Holds back an install while a session runs, names the extra feed channels and brings the
 * application forward when an update is shown. A postponed install is kept as a callback until
 * runPendingInstall takes it out and calls it, and both steps are announced through
 * pendingInstallChanged.
 */
#include "menubar/UpdaterDelegate.h"

#include "platform/ActivationPolicy.h"
#include "platform/NotificationCenter.h"

#include <QTimer>

namespace orvella {

UpdaterDelegate::UpdaterDelegate(NotificationCenter *updateNotifications, core::UpdateChannel channel,
                                 ActivationPolicyState *activationPolicy, QObject *parent)
    : QObject(parent)
    , currentChannel(channel)
    , m_updateNotifications(updateNotifications ? updateNotifications : &NotificationCenter::defaultCenter())
    , m_activationPolicy(activationPolicy ? activationPolicy : &ActivationPolicyState::shared())
{
}

QString UpdaterDelegate::willRestartNotification() { return NotificationNames::updaterWillRestart(); }

QSet<QString> UpdaterDelegate::allowedChannels(core::UpdateChannel channel)
{
    if (channel == core::UpdateChannel::latest)
        return {QStringLiteral("latest")};
    return {};
}

bool UpdaterDelegate::shouldPostponeRelaunch(std::function<void()> install)
{
    // With no test installed, no session is assumed and the install is not held back.
    if (!isSessionActive || !isSessionActive())
        return false;
    // A later postponed install replaces the one already held.
    m_pendingInstallHandler = std::move(install);
    emit pendingInstallChanged(true);
    return true;
}

bool UpdaterDelegate::runPendingInstall()
{
    if (!m_pendingInstallHandler)
        return false;
    // Emptied before the signal and the call, so listeners already see hasPendingInstall() as
    // false, and a handler that postpones again has its new callback kept.
    auto handler = std::exchange(m_pendingInstallHandler, {});
    emit pendingInstallChanged(false);
    handler();
    return true;
}

void UpdaterDelegate::updaterWillRelaunchApplication()
{
    m_updateNotifications->post(willRestartNotification(), QVariant::fromValue(static_cast<QObject *>(this)));
}

void UpdaterDelegate::willShowUpdate(const core::AppcastItem &) { bringApplicationForward(); }

void UpdaterDelegate::bringApplicationForward()
{
    QPointer<ActivationPolicyState> policy(m_activationPolicy);
    // Runs on a later turn of the event loop. The context object cancels it if this delegate is
    // gone by then, and the QPointer covers a policy object destroyed earlier.
    QTimer::singleShot(0, this, [policy] {
        if (policy)
            policy->setPolicy(ActivationPolicy::Regular);
    });
}

} // namespace orvella
