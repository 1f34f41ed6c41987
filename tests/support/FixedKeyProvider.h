#pragma once

#include "core/library/KeyProviding.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

#include <atomic>

namespace orvella::test {

// A master key held in memory, for tests of the stores: a fixed random key, sub-keys derived
// from it with HMAC-SHA256 (purpose-bound like the real provider). Can be switched to behave
// like a locked keyring.
class FixedKeyProvider : public core::SessionKeyProviding, public core::KeyDerivationProviding
{
public:
    explicit FixedKeyProvider(QByteArray masterKey = randomKey())
        : m_masterKey(std::move(masterKey))
    {
    }

    static QByteArray randomKey()
    {
        QByteArray key(32, Qt::Uninitialized);
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(key.data()), 8);
        return key;
    }

    QByteArray libraryMasterKey() const override
    {
        if (locked)
            throw core::LockedKeychainError(QStringLiteral("The keyring is locked."));
        return m_masterKey;
    }

    QByteArray deriveKey(const QByteArray &context) const override
    {
        if (locked)
            throw core::LockedKeychainError(QStringLiteral("The keyring is locked."));
        ++derivations;
        return QMessageAuthenticationCode::hash(context, m_masterKey, QCryptographicHash::Sha256);
    }

    std::atomic<bool> locked = false;
    mutable std::atomic<int> derivations = 0;

private:
    QByteArray m_masterKey;
};

} // namespace orvella::test
