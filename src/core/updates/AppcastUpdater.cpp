/*
 * Fetches the signed appcast, picks a newer release from it and passes that release to the
 * installer step. Two timers and checkForUpdates() lead to runCheck(), which awaits checkNow() and
 * turns its result or exception into checkFinished. checkNow() downloads the document, has Appcast
 * verify and read it, and then informs the delegate and the listeners before the installer step
 * runs. m_started and m_checking together decide canCheckForUpdates(). Both coroutines can outlive
 * the updater, so each tests a QPointer to it after waiting.
 */
#include "core/updates/AppcastUpdater.h"

#include "BuildConfig.h"
#include "core/library/CryptoLibraryLifetime.h"
#include "core/support/SecureEndpoint.h"
#include "platform/Logger.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <sodium.h>

namespace orvella::core {

namespace {

// The limit is 1,048,576 bytes; a document of exactly that size is still accepted.
constexpr qint64 kMaximumAppcastBytes = 1 << 20;

const Logger &log()
{
    static const Logger logger(QStringLiteral("Updater"));
    return logger;
}

// Disconnects first, so that the finished signal abort() may emit reaches no one. The reply is
// deleted later because the coroutine can be resumed from inside that reply's own finished signal.
struct ReplyDeleter
{
    void operator()(QNetworkReply *reply) const
    {
        if (reply) {
            reply->disconnect();
            reply->abort();
            reply->deleteLater();
        }
    }
};

} // namespace

AppcastUpdater::AppcastUpdater(QNetworkAccessManager *network, UserDefaults *defaults, AppcastUpdaterDelegate *delegate,
                               Options options, QObject *parent)
    : QObject(parent)
    , m_network(network)
    , m_defaults(defaults ? defaults : &UserDefaults::standard())
    , m_delegate(delegate)
    , m_options(std::move(options))
{
    if (m_options.appcastUrl.isEmpty())
        m_options.appcastUrl = QUrl(QStringLiteral(ORVELLA_APPCAST_URL));
    if (m_options.publicKey.isEmpty())
        m_options.publicKey = Appcast::buildPublicKey();
    if (m_options.currentVersion.isEmpty())
        m_options.currentVersion = QStringLiteral(ORVELLA_VERSION);
    m_schedule.setSingleShot(false);
    m_firstCheck.setSingleShot(true);
    // Both timers share this step. It looks at the state when a timer fires, so a scheduled check
    // is skipped while another check runs.
    auto scheduledCheck = [this] {
        if (canCheckForUpdates() && automaticallyChecksForUpdates())
            runCheck(false);
    };
    connect(&m_schedule, &QTimer::timeout, this, scheduledCheck);
    connect(&m_firstCheck, &QTimer::timeout, this, scheduledCheck);
}

bool AppcastUpdater::hasUpdateFeed() const
{
    // An empty key, which buildPublicKey() gives for a missing or malformed one, fails this length
    // test too.
    return m_options.publicKey.size() == crypto_sign_PUBLICKEYBYTES;
}

void AppcastUpdater::startUpdater()
{
    if (m_started)
        return;
    if (!hasUpdateFeed()) {
        // Nothing the feed says could be trusted: checking stays off.
        log().notice(QStringLiteral("Update checks are off: this build has no update key"));
        return;
    }
    m_started = true;
    emit canCheckForUpdatesChanged(canCheckForUpdates());
    reschedule();
}

bool AppcastUpdater::automaticallyChecksForUpdates() const
{
    return m_defaults->boolValue(QLatin1String(automaticChecksKey), true);
}

void AppcastUpdater::setAutomaticallyChecksForUpdates(bool on)
{
    m_defaults->setValue(QLatin1String(automaticChecksKey), on);
    reschedule();
}

bool AppcastUpdater::automaticallyDownloadsUpdates() const
{
    return m_defaults->boolValue(QLatin1String(automaticDownloadsKey), false);
}

void AppcastUpdater::setAutomaticallyDownloadsUpdates(bool on) { m_defaults->setValue(QLatin1String(automaticDownloadsKey), on); }

// The repeating timer counts from this call, not from the last check. With the default 24 hours
// and a last check 20 hours ago, the first-check timer is not started and the next scheduled check
// comes 24 hours from now. With no recorded check, or one at least 24 hours old, it comes after
// one minute.
void AppcastUpdater::reschedule()
{
    if (!m_started || !automaticallyChecksForUpdates()) {
        m_schedule.stop();
        m_firstCheck.stop();
        return;
    }
    // QTimer takes an int of milliseconds, so an interval beyond about 24.8 days is cut to that.
    m_schedule.start(int(std::min<qint64>(m_options.checkInterval.count(), std::numeric_limits<int>::max())));
    const QDateTime last = m_defaults->value(QLatin1String(lastCheckKey)).toDateTime();
    if (!last.isValid() || last.msecsTo(QDateTime::currentDateTimeUtc()) >= m_options.checkInterval.count())
        m_firstCheck.start(int(m_options.firstCheckDelay.count()));
}

void AppcastUpdater::setChecking(bool checking)
{
    // Before the start the answer is false either way, so a change of m_checking alone emits
    // nothing then.
    const bool before = canCheckForUpdates();
    m_checking = checking;
    if (before != canCheckForUpdates())
        emit canCheckForUpdatesChanged(canCheckForUpdates());
}

void AppcastUpdater::checkForUpdates()
{
    if (!m_checking)
        runCheck(true);
}

QCoro::Task<> AppcastUpdater::runCheck(bool userInitiated)
{
    QPointer<AppcastUpdater> self(this);
    bool found = false;
    QString failure;
    try {
        auto check = checkNow();
        const std::optional<AppcastItem> result = co_await std::move(check);
        found = result.has_value();
    } catch (const OrvellaError &error) {
        // An exception thrown inside checkNow() arrives at the co_await above and becomes the text
        // that checkFinished carries.
        failure = error.localizedDescription();
    }
    if (!self)
        co_return;
    if (!failure.isEmpty())
        log().warning(QStringLiteral("Update check failed: %1").arg(failure));
    emit checkFinished(userInitiated, found, failure);
}

QCoro::Task<std::optional<AppcastItem>> AppcastUpdater::checkNow()
{
    // Both refusals come before setChecking(true), so a throw here leaves no checking state to
    // undo.
    if (!isAcceptedEndpoint(m_options.appcastUrl, m_options.allowLoopbackHttp))
        throw AppcastError(tr("Updates are only checked over a secure connection."));
    if (!m_network)
        throw AppcastError(tr("No network session is available."));
    QPointer<AppcastUpdater> self(this);
    setChecking(true);

    QNetworkRequest request(m_options.appcastUrl);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(30000);
    // The secure connection loads OpenSSL's libcrypto, which must not tear itself down at exit.
    keepCryptoLibraryUntilExit();
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(m_network->get(request));
    // Waiting for a signal that has already been emitted would never end.
    if (!reply->isFinished())
        co_await qCoro(reply.get(), &QNetworkReply::finished);
    if (!self)
        co_return std::nullopt;
    // Cleared before anything below can throw; otherwise a failed check would block later ones.
    setChecking(false);
    // Stored before the reply is judged, so a failed download or a wrong signature also counts as
    // the last check for reschedule().
    m_defaults->setValue(QLatin1String(lastCheckKey), QDateTime::currentDateTimeUtc());

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status != 200)
        throw AppcastError(tr("The update feed could not be loaded."));
    // Asking for one byte more than the limit tells a document that is too large from one that
    // just fits.
    const QByteArray document = reply->read(kMaximumAppcastBytes + 1);
    if (document.size() > kMaximumAppcastBytes)
        throw AppcastError(tr("The update feed is too large."));

    const QList<AppcastItem> items = Appcast::verifyAndParse(document, m_options.publicKey);
    const QSet<QString> channels = m_delegate ? m_delegate->allowedChannels() : QSet<QString>{};
    std::optional<AppcastItem> found =
        Appcast::bestUpdate(items, QVersionNumber::fromString(m_options.currentVersion), channels);
    // A check that finds nothing clears the earlier release, while one that threw above leaves it
    // in place.
    m_available = found;
    if (found) {
        log().notice(QStringLiteral("Update %1 is available").arg(found->version));
        if (m_delegate)
            m_delegate->willShowUpdate(*found);
        emit updateFound(*found);
        // The delegate may keep the step and run it long after this coroutine has ended, so the
        // step holds its own copy of the item and does nothing once the updater is gone.
        const AppcastItem item = *found;
        QPointer<AppcastUpdater> guard(this);
        auto installStep = [guard, item] {
            if (guard)
                guard->install(item);
        };
        if (!m_delegate || !m_delegate->shouldPostponeRelaunch(installStep))
            installStep();
    }
    co_return found;
}

void AppcastUpdater::install(const AppcastItem &item)
{
    if (m_options.installer)
        m_options.installer(item);
    else
        log().notice(QStringLiteral("Update %1 is ready for the package manager").arg(item.version));
}

} // namespace orvella::core
