#include "core/keys/LegacyLibrary.h"

#include "platform/OrvellaError.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

namespace orvella::core {

namespace {

// A session document far beyond any real meeting is refused rather than read into memory.
constexpr qint64 kMaxDocumentBytes = 64LL * 1024 * 1024;

bool isValidEntry(const QJsonValue &value)
{
    if (!value.isObject())
        return false;
    const QJsonObject entry = value.toObject();
    const QString source = entry.value(QStringLiteral("source")).toString();
    return entry.value(QStringLiteral("text")).isString() && entry.value(QStringLiteral("start")).isDouble()
        && entry.value(QStringLiteral("end")).isDouble()
        && (source == QLatin1String("microphone") || source == QLatin1String("system"))
        && (entry.value(QStringLiteral("speaker")).isString() || entry.value(QStringLiteral("speaker")).isUndefined());
}

} // namespace

bool EnvelopeMigrationDiscovery::isSessionIdentifier(const QString &text)
{
    static const QRegularExpression form(QStringLiteral("^[0-9]{8}-[0-9]{6}$"));
    return form.match(text).hasMatch()
        && QDateTime::fromString(text, QStringLiteral("yyyyMMdd-HHmmss")).isValid();
}

QList<LegacySessionItem> EnvelopeMigrationDiscovery::discover(const QString &dataDirectory) const
{
    QList<LegacySessionItem> items;
    const QDir folder(QDir(dataDirectory).filePath(QString::fromLatin1(kFolderName)));
    if (!folder.exists())
        return items;
    const QStringList names = folder.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    for (const QString &name : names) {
        const QString id = name.chopped(5);
        if (isSessionIdentifier(id))
            items.append({id, folder.filePath(name)});
    }
    return items;
}

LegacySessionRecord EnvelopeMigrationDiscovery::read(const LegacySessionItem &item)
{
    if (!isSessionIdentifier(item.sessionId))
        throw OrvellaError(QStringLiteral("Not a session identifier."));
    QFile file(item.filePath);
    if (!file.open(QIODevice::ReadOnly))
        throw OrvellaError(QStringLiteral("The session file cannot be opened: %1").arg(file.errorString()));
    if (file.size() > kMaxDocumentBytes)
        throw OrvellaError(QStringLiteral("The session file is too large."));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        throw OrvellaError(QStringLiteral("The session file is not a session document."));
    const QJsonObject object = document.object();
    const QDateTime startedAt = QDateTime::fromString(object.value(QStringLiteral("startedAt")).toString(), Qt::ISODate);
    const QJsonValue entries = object.value(QStringLiteral("entries"));
    if (!startedAt.isValid() || !object.value(QStringLiteral("title")).isString()
        || !object.value(QStringLiteral("duration")).isDouble() || !entries.isArray())
        throw OrvellaError(QStringLiteral("The session document lacks required fields."));
    for (const QJsonValue &entry : entries.toArray()) {
        if (!isValidEntry(entry))
            throw OrvellaError(QStringLiteral("The session document holds a malformed entry."));
    }
    return {item.sessionId, object};
}

} // namespace orvella::core
