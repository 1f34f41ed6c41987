/*
 * Records an access level for each agent client and keeps the records in the user defaults as one
 * JSON text. They are loaded once at construction; after that the map in memory answers the
 * queries, and a change rewrites the whole text. admitClient() is the entry for a connecting
 * client, setAccessLevel() for a chosen level. One mutex guards the map, and persist() expects it
 * to be held already.
 */
#include "core/mcp/MCPPermissionManager.h"

#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QThread>

namespace orvella::core {

MCPPermissionManager::MCPPermissionManager()
    : MCPPermissionManager(Options{})
{
}

MCPPermissionManager::MCPPermissionManager(Options options)
    : m_log(options.logger ? *options.logger : Logger(QStringLiteral("MCPPermissionManager")))
    , m_tier2AutoApproveForTesting(options.tier2AutoApproveForTesting)
    , m_defaults(options.defaults ? options.defaults : &UserDefaults::standard())
    , m_writer(std::make_unique<QObject>())
{
    // Without an application object the writer stays on the constructing thread, which then does
    // the writing.
    if (QCoreApplication *application = QCoreApplication::instance())
        m_writer->moveToThread(application->thread());
    // Runs without the mutex, as no other thread can know the object yet.
    load();
}

MCPPermissionManager::~MCPPermissionManager() = default;

void MCPPermissionManager::load()
{
    const QJsonObject stored = QJsonDocument::fromJson(m_defaults->string(defaultsKey()).toUtf8()).object();
    // A malformed entry is kept, not skipped: a value that is no object yields a Disabled record
    // with an empty name under its key.
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        const QJsonObject object = it.value().toObject();
        MCPClientPermissions record;
        // An unknown level never grants more than Disabled.
        record.accessLevel = mcpClientAccessLevelFromRawValue(object.value(QStringLiteral("accessLevel")).toString())
                                 .value_or(MCPClientAccessLevel::disabled);
        const QDateTime created = QDateTime::fromString(object.value(QStringLiteral("createdAt")).toString(), Qt::ISODateWithMs);
        if (created.isValid())
            record.createdAt = created;
        record.storedName = object.value(QStringLiteral("storedName")).toString();
        m_records.insert(it.key(), record);
    }
}

// Must not lock m_mutex itself: the mutex is not recursive and the callers hold it.
void MCPPermissionManager::persist()
{
    QJsonObject stored;
    for (auto it = m_records.cbegin(); it != m_records.cend(); ++it) {
        QJsonObject object{{"accessLevel", mcpClientAccessLevelRawValue(it->accessLevel)}, {"storedName", it->storedName}};
        // A record without a creation time is stored without the field, and load() leaves it unset
        // again.
        if (it->createdAt)
            object.insert(QStringLiteral("createdAt"), it->createdAt->toUTC().toString(Qt::ISODateWithMs));
        stored.insert(it.key(), object);
    }
    const QString text = QString::fromUtf8(QJsonDocument(stored).toJson(QJsonDocument::Compact));
    UserDefaults *defaults = m_defaults;
    auto write = [defaults, text] {
        defaults->setValue(defaultsKey(), text);
        defaults->sync();
    };
    if (QThread::currentThread() == m_writer->thread())
        write();
    else
        // Writes keep their order: queued calls to one object run in the order they were made.
        QMetaObject::invokeMethod(m_writer.get(), write, Qt::QueuedConnection);
}

QMap<QString, MCPClientPermissions> MCPPermissionManager::allClientPermissions() const
{
    QMutexLocker lock(&m_mutex);
    return m_records;
}

std::optional<MCPClientPermissions> MCPPermissionManager::permissions(const MCPClientIdentity &identity) const
{
    QMutexLocker lock(&m_mutex);
    // Looks up without inserting, so an unknown client gives no value, which differs from a record
    // at Disabled.
    const auto it = m_records.constFind(identity.rowIdentifier());
    if (it == m_records.cend())
        return std::nullopt;
    return *it;
}

void MCPPermissionManager::setAccessLevel(MCPClientAccessLevel level, const MCPClientIdentity &identity)
{
    QMutexLocker lock(&m_mutex);
    // operator[] creates the record when the client is new, so a level can be set before the
    // client was ever admitted. The creation time and name are then filled in once and later calls
    // leave them alone.
    MCPClientPermissions &record = m_records[identity.rowIdentifier()];
    if (!record.createdAt)
        record.createdAt = QDateTime::currentDateTimeUtc();
    if (record.storedName.isEmpty())
        record.storedName = identity.displayName();
    record.accessLevel = level;
    m_log.info(QStringLiteral("Access level of agent client %1 set to %2")
                   .arg(identity.rowIdentifier(), mcpClientAccessLevelRawValue(level)));
    persist();
}

void MCPPermissionManager::forgetClient(const MCPClientIdentity &identity)
{
    // No lock here, since forgetRecord() takes it.
    forgetRecord(identity.rowIdentifier());
}

void MCPPermissionManager::forgetRecord(const QString &rowIdentifier)
{
    QMutexLocker lock(&m_mutex);
    // Forgetting drops the record and does not block the client: admitClient() records it anew at
    // its starting level the next time.
    if (m_records.remove(rowIdentifier) > 0)
        persist();
}

MCPClientAccessLevel MCPPermissionManager::admitClient(const MCPClientIdentity &identity)
{
    // Search and insert share one lock, so two connections of the same new client make one record
    // and get the same level.
    QMutexLocker lock(&m_mutex);
    const QString key = identity.rowIdentifier();
    auto it = m_records.find(key);
    if (it == m_records.end()) {
        MCPClientPermissions record;
        // The kind of client decides only this first level; later admissions return whatever is
        // stored.
        record.accessLevel = identity.recordKind().isToken() ? MCPClientAccessLevel::enabled : MCPClientAccessLevel::disabled;
        record.createdAt = QDateTime::currentDateTimeUtc();
        record.storedName = identity.displayName();
        m_records.insert(key, record);
        m_log.info(QStringLiteral("New agent client %1 recorded at %2").arg(key, mcpClientAccessLevelRawValue(record.accessLevel)));
        persist();
        return record.accessLevel;
    }
    // An empty name does not wipe the stored one, and an unchanged name costs no write.
    if (!identity.displayName().isEmpty() && it->storedName != identity.displayName()) {
        it->storedName = identity.displayName();
        persist();
    }
    return it->accessLevel;
}

} // namespace orvella::core
