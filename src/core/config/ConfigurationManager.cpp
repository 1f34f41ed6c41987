#include "core/config/ConfigurationManager.h"

#include "core/config/ConfigurationFields.h"
#include "platform/AppRuntimeIdentity.h"
#include "platform/Logger.h"
#include "platform/PrivateFiles.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThreadPool>

#include <utility>

namespace orvella::core {

namespace {

const Logger &log()
{
    static const Logger logger{QStringLiteral("ConfigurationManager")};
    return logger;
}

const QString kSpeakerConsentKeyPath = QStringLiteral("general.promptForSpeakerConsent");

} // namespace

// Saves waiting to be written. One writer at a time, on a thread of the store's own: a save
// must not queue behind long work on the shared pool, and its writes must stay in order.
struct ConfigurationManager::SaveQueue
{
    QMutex mutex;
    QWaitCondition idle;
    std::optional<OrvellaConfiguration> pending; // the newest unwritten save
    bool writing = false;                        // a writer is scheduled or running
    std::optional<QString> lastFailure;          // of the last write, until one succeeds
    QThreadPool pool;

    SaveQueue()
    {
        pool.setMaxThreadCount(1);
        pool.setObjectName(QStringLiteral("ConfigurationSaves"));
    }
};

ConfigurationManager::ConfigurationManager(QObject *parent)
    : ConfigurationManager(Options{}, parent)
{
}

ConfigurationManager::ConfigurationManager(Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_saves(std::make_unique<SaveQueue>())
{
    if (m_options.filePath.isEmpty())
        m_options.filePath = defaultFilePath();
    // A file an earlier version left open to others is private from now on (and so is what is
    // set aside of it below).
    if (QFileInfo::exists(m_options.filePath)) {
        for (const QString &problem : {PrivateFiles::prepareFolderOf(m_options.filePath), PrivateFiles::narrowFile(m_options.filePath)}) {
            if (!problem.isEmpty())
                log().error(problem);
        }
    }
    loadManagedPolicy();
    OrvellaConfiguration configuration = load();
    applyManaged(configuration);
    m_configuration = configuration;
    storeRepairedConfiguration();
    // A change made just before quitting is on disk before the process ends.
    if (auto *application = QCoreApplication::instance()) {
        connect(application, &QCoreApplication::aboutToQuit, this, [this] {
            try {
                flush();
            } catch (const ConfigurationError &) {
                // Already logged by the writer.
            }
        });
    }
}

ConfigurationManager::~ConfigurationManager()
{
    try {
        flush();
    } catch (const ConfigurationError &) {
        // Already logged by the writer.
    }
    m_saves->pool.waitForDone();
}

ConfigurationManager &ConfigurationManager::shared()
{
    static ConfigurationManager manager(Options{defaultFilePath(), defaultManagedPolicyPath()});
    return manager;
}

QString ConfigurationManager::defaultFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/configuration.json");
}

QString ConfigurationManager::defaultManagedPolicyPath()
{
    // Tests never pick up a policy installed on the machine that runs them.
    if (qEnvironmentVariableIsSet("ORVELLA_TEST_MODE"))
        return {};
    return QStringLiteral("/etc/") + AppRuntimeIdentity::current().bundleIdentifier
        + QStringLiteral("/managed-configuration.json");
}

OrvellaConfiguration ConfigurationManager::configuration() const
{
    QMutexLocker lock(&m_mutex);
    return m_configuration;
}

OrvellaConfiguration ConfigurationManager::checked(const OrvellaConfiguration &configuration) const
{
    // Pass through the stored form, so that the store never holds (and later saves) a value
    // that the next launch would reject as damage: a slider's 15.000000000000002 becomes 15.
    auto normalized = OrvellaConfiguration::fromJson(configuration.toJson());
    if (!normalized.invalidKeyPaths.isEmpty()) {
        log().warning(QStringLiteral("Settings that cannot be stored were reset to their defaults: %1")
                          .arg(normalized.invalidKeyPaths.join(QStringLiteral(", "))));
    }
    OrvellaConfiguration updated = std::move(normalized.configuration);
    applyManaged(updated);
    return updated;
}

void ConfigurationManager::updateConfiguration(const OrvellaConfiguration &configuration)
{
    replace(checked(configuration));
}

void ConfigurationManager::updateFields(const std::function<void(OrvellaConfiguration &)> &change)
{
    std::vector<ConfigurationObserver *> observers;
    OrvellaConfiguration updated;
    {
        QMutexLocker lock(&m_mutex);
        OrvellaConfiguration edited = m_configuration;
        change(edited);
        updated = checked(edited);
        if (updated == m_configuration)
            return;
        m_configuration = updated;
        observers = m_observers;
    }
    notifyObservers(updated, observers);
}

void ConfigurationManager::setValue(const QVariant &value, const QString &keyPath)
{
    if (keyPath == kSpeakerConsentKeyPath && m_managedSpeakerConsentPrompt)
        throw ConfigurationError(tr("This setting is managed by your organization."));

    OrvellaConfiguration updated = configuration();
    switch (detail::assignValue(updated, keyPath, value)) {
    case detail::AssignResult::ok:
        break;
    case detail::AssignResult::unknownPath:
        throw ConfigurationError(tr("There is no setting named \u201c%1\u201d.").arg(keyPath));
    case detail::AssignResult::wrongType:
        throw ConfigurationError(tr("The value given for \u201c%1\u201d has the wrong type (%2).")
                                     .arg(keyPath, QString::fromLatin1(value.metaType().name() ? value.metaType().name() : "none")));
    case detail::AssignResult::outOfRange:
        throw ConfigurationError(tr("The value given for \u201c%1\u201d is out of range.").arg(keyPath));
    }
    replace(updated);
}

void ConfigurationManager::replace(const OrvellaConfiguration &configuration)
{
    std::vector<ConfigurationObserver *> observers;
    {
        QMutexLocker lock(&m_mutex);
        if (m_configuration == configuration)
            return;
        m_configuration = configuration;
        observers = m_observers;
    }
    notifyObservers(configuration, observers);
}

void ConfigurationManager::notifyObservers(const OrvellaConfiguration &configuration,
                                           const std::vector<ConfigurationObserver *> &observers)
{
    // Outside the lock: an observer may read the store again.
    for (auto *observer : observers)
        observer->configurationDidChange(configuration);
    emit configurationChanged(configuration);
}

void ConfigurationManager::saveConfiguration()
{
    OrvellaConfiguration configuration;
    QString blocked;
    {
        QMutexLocker lock(&m_mutex);
        configuration = m_configuration;
        blocked = m_blockedSaveReason;
    }
    if (!blocked.isEmpty())
        throw ConfigurationError(blocked);

    bool startWriter = false;
    {
        QMutexLocker lock(&m_saves->mutex);
        m_saves->pending = std::move(configuration); // an unwritten older save is replaced
        startWriter = !std::exchange(m_saves->writing, true);
    }
    if (startWriter)
        m_saves->pool.start([this] { writePendingSaves(); });
}

void ConfigurationManager::writePendingSaves()
{
    for (;;) {
        OrvellaConfiguration next;
        {
            QMutexLocker lock(&m_saves->mutex);
            if (!m_saves->pending) {
                m_saves->writing = false;
                m_saves->idle.wakeAll();
                return;
            }
            next = std::move(*m_saves->pending);
            m_saves->pending.reset();
        }
        try {
            writeFile(next);
            {
                QMutexLocker lock(&m_saves->mutex);
                m_saves->lastFailure.reset();
            }
            emit saveSucceeded();
        } catch (const ConfigurationError &error) {
            const QString reason = error.localizedDescription();
            log().error(QStringLiteral("Saving the configuration failed: %1").arg(reason));
            {
                QMutexLocker lock(&m_saves->mutex);
                m_saves->lastFailure = reason;
            }
            emit saveFailed(reason);
        }
    }
}

void ConfigurationManager::flush()
{
    QMutexLocker lock(&m_saves->mutex);
    while (m_saves->writing)
        m_saves->idle.wait(&m_saves->mutex);
    if (m_saves->lastFailure)
        throw ConfigurationError(*m_saves->lastFailure);
}

void ConfigurationManager::writeFile(const OrvellaConfiguration &configuration) const
{
    if (const QString problem = PrivateFiles::prepareFolderOf(m_options.filePath); !problem.isEmpty()) {
        if (!QFileInfo(m_options.filePath).absoluteDir().exists())
            throw ConfigurationError(tr("The configuration folder could not be created."));
        log().error(problem);
    }

    // QSaveFile writes a temporary file and renames it over the old one only once it is
    // complete, so a crash or a full disk never leaves a half-written configuration.
    QSaveFile file(m_options.filePath);
    if (!file.open(QIODevice::WriteOnly))
        throw ConfigurationError(tr("The configuration could not be saved: %1").arg(file.errorString()));
    // Private before a byte is written; the rename keeps the mode.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        log().error(QStringLiteral("The configuration file %1 could not be made private: %2").arg(m_options.filePath, file.errorString()));
    const QByteArray data = QJsonDocument(configuration.toJson()).toJson(QJsonDocument::Indented);
    // The explicit flush matters: QSaveFile::commit() does not notice a buffered write that
    // fails (a full disk, a file-size limit) and would rename a truncated file into place.
    if (file.write(data) != data.size() || !file.flush()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        throw ConfigurationError(tr("The configuration could not be saved: %1").arg(reason));
    }
    if (!file.commit())
        throw ConfigurationError(tr("The configuration could not be saved: %1").arg(file.errorString()));
}

void ConfigurationManager::reload()
{
    // A save still being written would otherwise be read back as an outside edit of the past.
    try {
        flush();
    } catch (const ConfigurationError &) {
        // Already logged by the writer; the file holds what it held before.
    }
    OrvellaConfiguration configuration = load();
    applyManaged(configuration);
    replace(configuration);
    storeRepairedConfiguration();
}

void ConfigurationManager::storeRepairedConfiguration()
{
    // The damaged file is set aside once: from now on the file holds the repaired
    // configuration, so the next launch reads it cleanly instead of setting it aside again.
    if (!std::exchange(m_repairPending, false))
        return;
    try {
        saveConfiguration();
    } catch (const ConfigurationError &error) {
        log().error(QStringLiteral("The repaired configuration could not be saved: %1").arg(error.localizedDescription()));
    }
}

bool ConfigurationManager::isSpeakerConsentPromptControlEnabled() const
{
    return !m_managedSpeakerConsentPrompt.has_value();
}

void ConfigurationManager::addObserver(ConfigurationObserver *observer)
{
    if (!observer)
        return;
    QMutexLocker lock(&m_mutex);
    if (std::find(m_observers.begin(), m_observers.end(), observer) == m_observers.end())
        m_observers.push_back(observer);
}

void ConfigurationManager::removeObserver(ConfigurationObserver *observer)
{
    QMutexLocker lock(&m_mutex);
    std::erase(m_observers, observer);
}

OrvellaConfiguration ConfigurationManager::load()
{
    const QString &path = m_options.filePath;
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return {};
    if (info.isDir()) {
        setAside(QStringLiteral("is a folder"), false);
        return {};
    }

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        setAside(QStringLiteral("cannot be read (%1)").arg(file.errorString()), false);
        return {};
    }
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        const QString reason = file.errorString();
        file.close();
        setAside(QStringLiteral("cannot be read (%1)").arg(reason), false);
        return {};
    }
    file.close();

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        setAside(error.error != QJsonParseError::NoError
                     ? QStringLiteral("is not valid JSON (%1 at offset %2)").arg(error.errorString()).arg(error.offset)
                     : QStringLiteral("does not hold a JSON object"),
                 false);
        return {};
    }

    auto decoded = OrvellaConfiguration::fromJson(document.object());
    if (!decoded.invalidKeyPaths.isEmpty() || !decoded.adjustedKeyPaths.isEmpty()) {
        // The readable values are kept; the file is copied aside because the repaired
        // configuration replaces it, with the invalid values at their defaults and the numbers
        // out of range at their bounds.
        QStringList reasons;
        if (!decoded.invalidKeyPaths.isEmpty())
            reasons << QStringLiteral("holds invalid values for %1; those settings use their defaults")
                           .arg(decoded.invalidKeyPaths.join(QStringLiteral(", ")));
        if (!decoded.adjustedKeyPaths.isEmpty())
            reasons << QStringLiteral("holds values out of range or invalid list entries for %1; those were corrected")
                           .arg(decoded.adjustedKeyPaths.join(QStringLiteral(", ")));
        setAside(reasons.join(QStringLiteral(" and ")), true, decoded.invalidKeyPaths + decoded.adjustedKeyPaths,
                 decoded.adjustedKeyPaths);
    }
    return decoded.configuration;
}

std::optional<ConfigurationRepair> ConfigurationManager::takeRepair()
{
    QMutexLocker lock(&m_mutex);
    return std::exchange(m_repair, std::nullopt);
}

void ConfigurationManager::setAside(const QString &reason, bool keepOriginal, const QStringList &resetKeyPaths,
                                    const QStringList &adjustedKeyPaths)
{
    const QString &path = m_options.filePath;
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = path + QStringLiteral(".corrupt-") + stamp;
    for (int n = 2; QFileInfo::exists(target) || QFileInfo(target).isSymLink(); ++n)
        target = path + QStringLiteral(".corrupt-") + stamp + QLatin1Char('-') + QString::number(n);

    const bool done = keepOriginal ? QFile::copy(path, target) : QDir().rename(path, target);
    if (done) {
        log().warning(QStringLiteral("The configuration file %1 %2; it was set aside as %3")
                          .arg(path, reason, target));
        QMutexLocker lock(&m_mutex);
        m_blockedSaveReason.clear();
        m_repairPending = true;
        m_repair = ConfigurationRepair{resetKeyPaths, adjustedKeyPaths, target};
        return;
    }
    log().error(QStringLiteral("The configuration file %1 %2 and could not be set aside; it is left untouched and settings are not saved")
                    .arg(path, reason));
    QMutexLocker lock(&m_mutex);
    m_blockedSaveReason = tr("The configuration file is damaged and could not be set aside, so settings cannot be saved.");
}

void ConfigurationManager::loadManagedPolicy()
{
    m_managedSpeakerConsentPrompt.reset();
    const QString &path = m_options.managedPolicyPath;
    if (path.isEmpty() || !QFileInfo::exists(path))
        return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        log().warning(QStringLiteral("The managed configuration %1 cannot be read (%2); nothing is enforced")
                          .arg(path, file.errorString()));
        return;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        log().warning(QStringLiteral("The managed configuration %1 is not a JSON object; nothing is enforced").arg(path));
        return;
    }
    const QJsonValue value = document.object().value(QStringLiteral("general")).toObject().value(QStringLiteral("promptForSpeakerConsent"));
    if (value.isBool())
        m_managedSpeakerConsentPrompt = value.toBool();
    else if (!value.isUndefined())
        log().warning(QStringLiteral("The managed configuration %1 holds a non-Boolean speaker-consent setting; it is ignored").arg(path));
}

void ConfigurationManager::applyManaged(OrvellaConfiguration &configuration) const
{
    if (m_managedSpeakerConsentPrompt)
        configuration.general.promptForSpeakerConsent = *m_managedSpeakerConsentPrompt;
}

} // namespace orvella::core
