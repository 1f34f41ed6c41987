#pragma once

#include "platform/OrvellaError.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <optional>

namespace orvella {

// The keyring could not read, store or remove an item (locked, unavailable or refused).
class KeychainStorageError : public OrvellaError
{
public:
    using OrvellaError::OrvellaError;
};

// Secret items of one keyring service, by key. Operations may be awaited from any thread
// with an event loop; they resume on the caller's thread. They throw KeychainStorageError.
class KeychainStoring
{
public:
    virtual ~KeychainStoring() = default;
    // None when no item is stored under `key`.
    virtual QCoro::Task<std::optional<QByteArray>> read(QString key) = 0;
    virtual QCoro::Task<> write(QString key, QByteArray data) = 0;
    // Removing an item that does not exist succeeds.
    virtual QCoro::Task<> remove(QString key) = 0;
};

} // namespace orvella
