#include "platform/UserDefaults.h"

#include "platform/Logger.h"
#include "platform/PrivateFiles.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QSettings>
#include <QStandardPaths>
#include <QScopeGuard>
#include <QThreadPool>

#include <optional>

namespace orvella {

namespace {

const Logger &log()
{
    static const Logger logger(QStringLiteral("UserDefaults"));
    return logger;
}

// The key as QSettings stores it: forward slashes, none doubled, none at either end.
QString normalizedKey(const QString &key)
{
    QString result;
    result.reserve(key.size());
    for (QChar c : key) {
        if (c == QLatin1Char('\\'))
            c = QLatin1Char('/');
        if (c == QLatin1Char('/') && (result.isEmpty() || result.endsWith(QLatin1Char('/'))))
            continue;
        result.append(c);
    }
    if (result.endsWith(QLatin1Char('/')))
        result.chop(1);
    return result;
}

bool isAtOrBelow(const QString &candidate, const QString &key)
{
    return key.isEmpty() || candidate == key
        || (candidate.size() > key.size() && candidate.startsWith(key) && candidate.at(key.size()) == QLatin1Char('/'));
}

QString settingsStatusText(QSettings::Status status)
{
    return status == QSettings::AccessError ? QStringLiteral("the file could not be written")
                                            : QStringLiteral("the file's format is damaged");
}

} // namespace

// The values of one file and its writer, shared by every UserDefaults over that file.
class UserDefaults::Store
{
public:
    explicit Store(QString path)
        : m_path(std::move(path))
    {
        // Made before the store, so both outlive it when the process ends and the last
        // pending change is written (and a failure logged) from a static destructor.
        log();
        DiagnosticsRecorder::shared();
        m_writer.setMaxThreadCount(1);
        m_writer.setObjectName(QStringLiteral("UserDefaultsWriter"));
        // A file an earlier version left open to others is private from now on.
        keepPrivate();
        m_values = readFile();
    }

    ~Store()
    {
        m_writer.waitForDone();
        writePending();
    }

    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    QVariant value(const QString &key, const QVariant &fallback) const
    {
        QMutexLocker lock(&m_mutex);
        return m_values.value(normalizedKey(key), fallback);
    }

    bool contains(const QString &key) const
    {
        QMutexLocker lock(&m_mutex);
        return m_values.contains(normalizedKey(key));
    }

    void set(const QString &key, const QVariant &value)
    {
        const QString normalized = normalizedKey(key);
        QMutexLocker lock(&m_mutex);
        m_values.insert(normalized, value);
        m_pending.append(Change{normalized, value});
        scheduleWrite();
    }

    void remove(const QString &key)
    {
        const QString normalized = normalizedKey(key);
        QMutexLocker lock(&m_mutex);
        removeFrom(m_values, normalized);
        m_pending.append(Change{normalized, std::nullopt});
        scheduleWrite();
    }

    void sync()
    {
        // Holding the file for the whole step: a write of the writer thread cannot fall
        // between the read below and the changes laid over it.
        QMutexLocker writing(&m_writeMutex);
        writeOrKeep(takePending());
        QMap<QString, QVariant> values = readFile();
        QMutexLocker lock(&m_mutex);
        // Changes made while the file was read are newer than what it holds.
        for (const Change &change : std::as_const(m_pending))
            apply(values, change);
        m_values = std::move(values);
    }

private:
    struct Change
    {
        QString key;
        std::optional<QVariant> value; // none: removed
    };

    static void removeFrom(QMap<QString, QVariant> &values, const QString &key)
    {
        for (auto it = values.begin(); it != values.end();) {
            if (isAtOrBelow(it.key(), key))
                it = values.erase(it);
            else
                ++it;
        }
    }

    static void apply(QMap<QString, QVariant> &values, const Change &change)
    {
        if (change.value)
            values.insert(change.key, *change.value);
        else
            removeFrom(values, change.key);
    }

    // Called with m_mutex held.
    void scheduleWrite()
    {
        if (m_writeScheduled)
            return;
        m_writeScheduled = true;
        m_writer.start([this] {
            {
                QMutexLocker lock(&m_mutex);
                m_writeScheduled = false;
            }
            writePending();
        });
    }

    QList<Change> takePending()
    {
        QMutexLocker lock(&m_mutex);
        return std::exchange(m_pending, {});
    }

    void writePending()
    {
        QMutexLocker writing(&m_writeMutex);
        writeOrKeep(takePending());
    }

    // Called with m_writeMutex held. Changes that could not be written go back in front of
    // the newer ones: they stay in memory and the next write tries them again.
    void writeOrKeep(QList<Change> changes)
    {
        if (changes.isEmpty() || writeChanges(changes))
            return;
        QMutexLocker lock(&m_mutex);
        changes.append(m_pending);
        m_pending = std::move(changes);
    }

    // QSettings merges the changes into the file as it is on disk, so keys other processes
    // changed meanwhile are kept.
    bool writeChanges(const QList<Change> &changes)
    {
        // The folder is private before the file is made in it (with the umask's mode), and the
        // file is narrowed as soon as it is written.
        if (const QString problem = PrivateFiles::prepareFolderOf(m_path); !problem.isEmpty())
            log().error(problem);
        const auto narrowFile = qScopeGuard([this] {
            if (const QString problem = PrivateFiles::narrowFile(m_path); !problem.isEmpty())
                log().error(problem);
        });
        QSettings file(m_path, QSettings::IniFormat);
        for (const Change &change : changes) {
            if (change.value)
                file.setValue(change.key, *change.value);
            else
                file.remove(change.key);
        }
        file.sync();
        if (file.status() == QSettings::NoError)
            return true;
        log().error(QStringLiteral("Failed to save user defaults to %1: %2").arg(m_path, settingsStatusText(file.status())));
        return false;
    }

    void keepPrivate() const
    {
        if (!QFileInfo::exists(m_path))
            return;
        for (const QString &problem : {PrivateFiles::prepareFolderOf(m_path), PrivateFiles::narrowFile(m_path)}) {
            if (!problem.isEmpty())
                log().error(problem);
        }
    }

    QMap<QString, QVariant> readFile() const
    {
        const QSettings file(m_path, QSettings::IniFormat);
        QMap<QString, QVariant> values;
        for (const QString &key : file.allKeys())
            values.insert(key, file.value(key));
        return values;
    }

    const QString m_path;
    mutable QMutex m_mutex;               // m_values, m_pending, m_writeScheduled
    QMap<QString, QVariant> m_values;     // what the file holds with every change applied
    QList<Change> m_pending;              // changes not yet handed to the writer, in order
    bool m_writeScheduled = false;
    QMutex m_writeMutex;                  // one writer of the file at a time
    QThreadPool m_writer;
};

namespace {

std::shared_ptr<UserDefaults::Store> storeFor(const QString &filePath)
{
    static QMutex mutex;
    static QHash<QString, std::weak_ptr<UserDefaults::Store>> stores;
    const QString key = QFileInfo(filePath).absoluteFilePath();
    QMutexLocker lock(&mutex);
    if (std::shared_ptr<UserDefaults::Store> store = stores.value(key).lock())
        return store;
    for (auto it = stores.begin(); it != stores.end();)
        it = it->expired() ? stores.erase(it) : std::next(it);
    auto store = std::make_shared<UserDefaults::Store>(filePath);
    stores.insert(key, store);
    return store;
}

} // namespace

UserDefaults::UserDefaults(const QString &filePath)
    : m_filePath(filePath)
    , m_store(storeFor(filePath))
{
}

UserDefaults::~UserDefaults() = default;

UserDefaults &UserDefaults::standard()
{
    static UserDefaults defaults(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation)
                                 + QStringLiteral("/defaults.ini"));
    return defaults;
}

QVariant UserDefaults::value(const QString &key, const QVariant &fallback) const { return m_store->value(key, fallback); }

bool UserDefaults::contains(const QString &key) const { return m_store->contains(key); }

void UserDefaults::setValue(const QString &key, const QVariant &value) { m_store->set(key, value); }

void UserDefaults::remove(const QString &key) { m_store->remove(key); }

void UserDefaults::sync() { m_store->sync(); }

QString UserDefaults::filePath() const { return m_filePath; }

} // namespace orvella
