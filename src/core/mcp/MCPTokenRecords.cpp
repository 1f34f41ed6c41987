#include "core/mcp/MCPTokenRecords.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace orvella::core {

namespace {

// With milliseconds: a record read back holds the times it was made with (a client issued at
// 09:30:00.999 was read back as issued at 09:30:00).
// A time is written in UTC where that has a four-digit year, otherwise as it was read (a time
// late on 31 December 9999 at a western offset is in year 10000 in UTC): whatever was read
// back is written so that it reads back. A time that has no such form is refused, never
// written as an empty text that would read back as no time.
QString isoDate(const QDateTime &date)
{
    // A record read without a time keeps none.
    if (!date.isValid())
        return {};
    QString text = date.toUTC().toString(Qt::ISODateWithMs);
    if (text.isEmpty())
        text = date.toString(Qt::ISODateWithMs);
    if (text.isEmpty() || !QDateTime::fromString(text, Qt::ISODateWithMs).isValid())
        throw MCPTokenStoreError(QStringLiteral("An agent token's date (%1) cannot be stored.").arg(date.toString(Qt::RFC2822Date)));
    return text;
}

QDateTime dateFrom(const QJsonValue &value)
{
    return QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
}

} // namespace

MCPTokenRecords MCPTokenRecords::decode(const QByteArray &item)
{
    const QJsonDocument document = QJsonDocument::fromJson(item);
    const QJsonObject root = document.object();
    MCPTokenRecords decoded;
    decoded.hashKey = QByteArray::fromBase64(root.value(QStringLiteral("hashKey")).toString().toLatin1());
    if (!document.isObject() || decoded.hashKey.size() != kHashKeyBytes)
        throw MCPTokenStoreError(QStringLiteral("The agent tokens in the keyring are damaged."));
    for (const QJsonValue &value : root.value(QStringLiteral("clients")).toArray()) {
        const QJsonObject object = value.toObject();
        Record record;
        record.clientID = object.value(QStringLiteral("clientID")).toString();
        record.name = object.value(QStringLiteral("name")).toString();
        record.createdAt = dateFrom(object.value(QStringLiteral("createdAt")));
        record.tokenHash = QByteArray::fromBase64(object.value(QStringLiteral("tokenHash")).toString().toLatin1());
        if (object.contains(QStringLiteral("revokedAt")))
            record.revokedAt = dateFrom(object.value(QStringLiteral("revokedAt")));
        if (record.clientID.isEmpty() || record.tokenHash.size() != kHashBytes) {
            ++decoded.ignoredRecords;
            continue;
        }
        decoded.records.append(std::move(record));
    }
    return decoded;
}

QByteArray MCPTokenRecords::encode() const
{
    QJsonArray clients;
    for (const Record &record : records) {
        QJsonObject object{{"clientID", record.clientID},
                           {"name", record.name},
                           {"createdAt", isoDate(record.createdAt)},
                           {"tokenHash", QString::fromLatin1(record.tokenHash.toBase64())}};
        if (record.revokedAt)
            object.insert(QStringLiteral("revokedAt"), isoDate(*record.revokedAt));
        clients.append(object);
    }
    const QJsonObject root{{"version", 1}, {"hashKey", QString::fromLatin1(hashKey.toBase64())}, {"clients", clients}};
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

} // namespace orvella::core
