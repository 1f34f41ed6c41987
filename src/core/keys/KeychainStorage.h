#pragma once

#include "platform/KeychainStoring.h"

#include <QString>

namespace orvella::core {

// Items of one service in the desktop keyring (Secret Service, through QtKeychain). The
// keyring's jobs run on the main thread; callers on other threads resume on their own.
class KeychainStorage final : public KeychainStoring
{
public:
    // `service`: the keyring service; none takes the flavour's agent-client service.
    explicit KeychainStorage(std::optional<QString> service = std::nullopt);

    const QString &service() const { return m_service; }

    QCoro::Task<std::optional<QByteArray>> read(QString key) override;
    QCoro::Task<> write(QString key, QByteArray data) override;
    QCoro::Task<> remove(QString key) override;

private:
    QString m_service;
};

} // namespace orvella::core
