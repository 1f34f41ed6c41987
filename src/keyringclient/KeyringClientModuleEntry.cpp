// The keyring client module's entry point: the program's in-process keyring jobs, for when the
// keyring helper is missing (core/keys/KeychainJob.h).
#include "keyringclient/QtKeychainJob.h"

extern "C" __attribute__((visibility("default"))) QObject *
orvella_start_keychain_job(int interfaceVersion, const QString &service, int kind, const QString &key, const QByteArray &data,
                           QObject *parent, std::function<void(orvella::core::KeychainJobOutcome)> &done)
{
    if (interfaceVersion != orvella::core::kKeyringClientInterface)
        return nullptr;
    return orvella::core::startQtKeychainJob(service, orvella::core::KeychainJobKind(kind), key, data, parent, std::move(done));
}
