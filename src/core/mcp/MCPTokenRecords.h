#pragma once

#include "platform/OrvellaError.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace orvella::core {

// The token store could not be read or a change could not be saved.
class MCPTokenStoreError : public OrvellaError
{
public:
    using OrvellaError::OrvellaError;
};

// The token store's keyring item: the key its token hashes are made under and one record per
// client, revoked ones included.
struct MCPTokenRecords
{
    static constexpr int kHashBytes = 32;
    static constexpr int kHashKeyBytes = 32;

    struct Record
    {
        QString clientID;
        QString name;
        QDateTime createdAt;
        QByteArray tokenHash;
        std::optional<QDateTime> revokedAt;

        bool operator==(const Record &) const = default;
    };

    QByteArray hashKey;
    QList<Record> records;
    // Damaged client records left out by `decode`.
    int ignoredRecords = 0;

    // Throws MCPTokenStoreError when the item is not a token list or its hash key is missing;
    // a damaged client record is left out (and counted), the others are kept.
    static MCPTokenRecords decode(const QByteArray &item);
    QByteArray encode() const;
};

} // namespace orvella::core
