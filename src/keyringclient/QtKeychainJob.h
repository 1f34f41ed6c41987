#pragma once

#include "core/keys/KeychainJob.h"

namespace orvella::core {

// One keyring job through QtKeychain in this process, as startKeychainJobHere() describes it.
// Built only into the keyring helper and the keyring client module, the two places that link
// QtKeychain.
QObject *startQtKeychainJob(const QString &service, KeychainJobKind kind, const QString &key, const QByteArray &data,
                            QObject *parent, std::function<void(KeychainJobOutcome)> done);

} // namespace orvella::core
