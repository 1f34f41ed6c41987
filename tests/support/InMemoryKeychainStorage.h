#pragma once

#include "platform/KeychainStoring.h"

#include <QHash>
#include <QMutex>
#include <QSet>

#include <atomic>

namespace orvella::test {

// Keyring items in memory. `failWrites` makes every write fail as a locked keyring would;
// `failReads` and `failRemoves` the same for reads and removals; `failWritesTo(key)` only the
// writes of one item.
class InMemoryKeychainStorage : public KeychainStoring
{
public:
    std::atomic<bool> failWrites{false};
    std::atomic<bool> failReads{false};
    std::atomic<bool> failRemoves{false};
    std::atomic<int> writes{0};

    QCoro::Task<std::optional<QByteArray>> read(QString key) override
    {
        if (failReads)
            throw KeychainStorageError(QStringLiteral("The keyring is locked."));
        QMutexLocker lock(&m_mutex);
        if (!m_items.contains(key))
            co_return std::nullopt;
        co_return m_items.value(key);
    }
    QCoro::Task<> write(QString key, QByteArray data) override
    {
        QMutexLocker lock(&m_mutex);
        if (failWrites || m_failingWrites.contains(key))
            throw KeychainStorageError(QStringLiteral("The keyring is locked."));
        ++writes;
        m_items.insert(key, data);
        co_return;
    }
    QCoro::Task<> remove(QString key) override
    {
        if (failRemoves)
            throw KeychainStorageError(QStringLiteral("The keyring is locked."));
        QMutexLocker lock(&m_mutex);
        m_items.remove(key);
        co_return;
    }
    void failWritesTo(const QString &key)
    {
        QMutexLocker lock(&m_mutex);
        m_failingWrites.insert(key);
    }
    QHash<QString, QByteArray> items() const
    {
        QMutexLocker lock(&m_mutex);
        return m_items;
    }

private:
    mutable QMutex m_mutex;
    QHash<QString, QByteArray> m_items;
    QSet<QString> m_failingWrites;
};

} // namespace orvella::test
