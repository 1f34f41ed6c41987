/*
 * Joins an updater to its delegate and republishes their state as Qt signals. The constructor
 * builds the delegate first, hands it to the updater, connects both and only then starts the
 * updater if asked. After that the channel and the session test are kept here and copied to the
 * delegate, while the automatic-update switches go straight to the updater. A session's end
 * releases the install that the delegate held back.
 */
#include "menubar/UpdaterController.h"

#include "core/config/ConfigurationManager.h"
#include "menubar/UpdaterDelegate.h"
#include "platform/Logger.h"

#include <QNetworkAccessManager>

namespace orvella {

QString rawValue(AutomaticUpdateMode mode)
{
    switch (mode) {
    case AutomaticUpdateMode::manual: return QStringLiteral("manual");
    case AutomaticUpdateMode::notify: return QStringLiteral("notify");
    case AutomaticUpdateMode::automatic: return QStringLiteral("automatic");
    }
    // Reached only with a value outside the three enumerators, which gives a null string.
    return {};
}

std::optional<AutomaticUpdateMode> automaticUpdateModeFromRawValue(const QString &raw)
{
    // Searches through rawValue, so each mode's text is written in one place. The match is exact
    // and case-sensitive: "Notify" gives no mode.
    for (AutomaticUpdateMode mode : allAutomaticUpdateModes()) {
        if (rawValue(mode) == raw)
            return mode;
    }
    return std::nullopt;
}

const QList<AutomaticUpdateMode> &allAutomaticUpdateModes()
{
    static const QList<AutomaticUpdateMode> modes{AutomaticUpdateMode::manual, AutomaticUpdateMode::notify,
                                                  AutomaticUpdateMode::automatic};
    return modes;
}

UpdaterController::UpdaterController(bool startingUpdater, QObject *parent)
    : UpdaterController(startingUpdater, Environment{}, parent)
{
}

UpdaterController::UpdaterController(bool startingUpdater, Environment environment, QObject *parent)
    : QObject(parent)
    , m_configuration(environment.configuration ? environment.configuration : &core::ConfigurationManager::shared())
{
    QNetworkAccessManager *network = environment.network;
    if (!network) {
        m_ownNetwork = std::make_unique<QNetworkAccessManager>();
        network = m_ownNetwork.get();
    }
    const core::UpdateChannel channel = m_configuration->configuration().updates.channel;
    m_delegate = std::make_unique<UpdaterDelegate>(environment.notificationCenter, channel, environment.activationPolicy);
    m_currentChannel = channel;

    core::AppcastUpdater::Options options = environment.updaterOptions;
    // An installer supplied by the caller is kept, and updateReady is then not emitted from here.
    // Otherwise the install step becomes that signal. The lambda may hold `this` because the
    // updater is owned by this object and destroyed in its destructor.
    if (!options.installer) {
        options.installer = [this](const core::AppcastItem &item) { emit updateReady(item); };
    }
    m_updater = std::make_unique<core::AppcastUpdater>(network, environment.defaults, m_delegate.get(), std::move(options));
    // Derived from the updater's own switches, so the updater has to exist first.
    m_automaticUpdateMode =
        modeFor(m_updater->automaticallyChecksForUpdates(), m_updater->automaticallyDownloadsUpdates());

    // Passes on real changes only; a repeated value emits nothing.
    connect(m_updater.get(), &core::AppcastUpdater::canCheckForUpdatesChanged, this, [this](bool canCheck) {
        if (m_canCheckForUpdates == canCheck)
            return;
        m_canCheckForUpdates = canCheck;
        emit canCheckForUpdatesChanged(canCheck);
    });
    connect(m_delegate.get(), &UpdaterDelegate::pendingInstallChanged, this, &UpdaterController::hasPendingUpdateChanged);
    if (startingUpdater)
        m_updater->startUpdater();
    // Read once directly, so the value is right even if starting sent no change signal. No signal
    // is emitted for it, as no one can have connected to this object during its construction.
    m_canCheckForUpdates = m_updater->canCheckForUpdates();
}

QString UpdaterController::noUpdateFeedText()
{
    return tr("This build has no update feed, so Orvella cannot check for new releases. Your system's package manager "
              "brings updates.",
              "Why the update check is unavailable");
}

UpdaterController::~UpdaterController()
{
    // The updater holds the delegate: it goes first.
    m_updater.reset();
}

// Only two switches that are both off give manual. Every other pair gives notify, for example no
// checks with a stored download, so automatic is never returned.
AutomaticUpdateMode UpdaterController::modeFor(bool checksAutomatically, bool downloadsAutomatically)
{
    // Installing is left to the system's package manager: a stored automatic download means
    // checking and telling the user, as Notify does.
    if (downloadsAutomatically || checksAutomatically)
        return AutomaticUpdateMode::notify;
    return AutomaticUpdateMode::manual;
}

void UpdaterController::setAutomaticUpdateModeValue(AutomaticUpdateMode mode)
{
    // Without this test, a listener that writes the same mode back would set off the signal again.
    if (m_automaticUpdateMode == mode)
        return;
    m_automaticUpdateMode = mode;
    emit automaticUpdateModeChanged(mode);
}

bool UpdaterController::hasPendingUpdate() const { return m_delegate->hasPendingInstall(); }

void UpdaterController::installSessionTest(std::function<bool()> test)
{
    // The first non-empty test stays for good and later ones are ignored. An empty one leaves the
    // place open.
    if (isSessionActive)
        return;
    // Copied here before it is moved into the delegate; the other order would store a moved-from
    // function.
    isSessionActive = test;
    m_delegate->isSessionActive = std::move(test);
}

void UpdaterController::setChannel(core::UpdateChannel channel)
{
    // Setting the same channel again skips only the signal: the value is still saved and a check
    // still starts.
    const bool changed = m_currentChannel != channel;
    m_currentChannel = channel;
    // The delegate must have the new channel before the check at the end, because its
    // allowedChannels() reads this field.
    m_delegate->currentChannel = channel;
    if (changed)
        emit currentChannelChanged(channel);
    try {
        m_configuration->setValue(QVariant::fromValue(channel), QStringLiteral("updates.channel"));
        m_configuration->saveConfiguration();
    } catch (const OrvellaError &) {
        // The channel is in force for this process either way; the settings report their own
        // save failures.
    }
    m_updater->checkForUpdates();
}

void UpdaterController::setAutomaticUpdateMode(AutomaticUpdateMode mode)
{
    // Nothing is downloaded to be installed by this program: Automatic acts as Notify.
    m_updater->setAutomaticallyChecksForUpdates(mode != AutomaticUpdateMode::manual);
    // With automatic the switches end as checks on and downloads off, which modeFor reads back as
    // notify. The published mode is not touched here; setAutomaticUpdateModeValue changes it.
    m_updater->setAutomaticallyDownloadsUpdates(false);
}

void UpdaterController::sessionDidEnd() { m_delegate->runPendingInstall(); }

void UpdaterController::checkForUpdates() { m_updater->checkForUpdates(); }

} // namespace orvella
