#pragma once

#include "core/keys/KeyErrors.h"
#include "platform/MasterKeyStoring.h"

#include <QMutex>

#include <atomic>

namespace orvella::test {

// Master-key store in memory. `locked` makes every keyring call fail like a locked keyring;
// setKeyringContent() changes what the "keyring" holds without touching the cache, as another
// process would.
class InMemoryMasterKeyStore : public MasterKeyStoring
{
public:
    explicit InMemoryMasterKeyStore(std::optional<QByteArray> stored = std::nullopt)
        : m_stored(std::move(stored))
    {
    }

    QCoro::Task<QByteArray> readMasterKey() override
    {
        ++reads;
        throwIfLocked();
        QMutexLocker lock(&m_mutex);
        m_cached = m_stored;
        if (!m_stored)
            throw core::MasterKeyMissingError(QStringLiteral("No library master key is stored."));
        co_return QByteArray(*m_stored);
    }

    QCoro::Task<> writeMasterKey(QByteArray key) override
    {
        throwIfLocked();
        if (failWrites)
            throw core::MasterKeyStoreError(QStringLiteral("The keyring refused the write."));
        ++writes;
        QMutexLocker lock(&m_mutex);
        m_stored = key;
        m_cached = key;
        co_return;
    }

    QCoro::Task<> deleteMasterKey() override
    {
        throwIfLocked();
        QMutexLocker lock(&m_mutex);
        m_stored.reset();
        m_cached.reset();
        co_return;
    }

    std::optional<QByteArray> cachedMasterKey() const override
    {
        QMutexLocker lock(&m_mutex);
        return m_cached;
    }

    QByteArray masterKey() const override
    {
        if (auto cached = cachedMasterKey())
            return *cached;
        throwIfLocked();
        QMutexLocker lock(&m_mutex);
        m_cached = m_stored;
        if (!m_stored)
            throw core::MasterKeyMissingError(QStringLiteral("No library master key is stored."));
        return *m_stored;
    }

    void refreshCachedMasterKey() override
    {
        ++refreshes;
        if (locked)
            return;
        QMutexLocker lock(&m_mutex);
        m_cached = m_stored;
    }

    void setKeyringContent(std::optional<QByteArray> key)
    {
        QMutexLocker lock(&m_mutex);
        m_stored = std::move(key);
    }
    std::optional<QByteArray> keyringContent() const
    {
        QMutexLocker lock(&m_mutex);
        return m_stored;
    }

    std::atomic<bool> locked = false;
    std::atomic<bool> failWrites = false;
    std::atomic<int> reads = 0;
    std::atomic<int> writes = 0;
    std::atomic<int> refreshes = 0;

private:
    void throwIfLocked() const
    {
        if (locked)
            throw core::LockedKeychainError(QStringLiteral("The keyring is locked."));
    }

    mutable QMutex m_mutex;
    std::optional<QByteArray> m_stored;
    mutable std::optional<QByteArray> m_cached;
};

} // namespace orvella::test
