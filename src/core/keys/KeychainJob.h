#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

class QObject;

namespace orvella::core {

enum class KeychainJobKind { read, write, remove };

// What a keyring job answered: QtKeychain's error code (QKeychain::Error, 0 for none), the
// keyring's own text, and for a read the item's bytes.
struct KeychainJobOutcome
{
    int error = 0;
    QString errorString;
    QByteArray data;
};

// The property that marks a running keyring job among its parent's children (a parent that
// goes ends its running jobs: endKeychainJob()).
inline constexpr const char *kKeychainJobProperty = "orvellaKeychainJob";

// Starts one keyring job in this process through QtKeychain: the item `key` of `service`, as
// binary data, never with QtKeychain's plain-text file in place of the keyring. `done` gets the
// outcome on this thread's event loop, possibly inside this call (no keyring service at all);
// the job deletes itself after. `parent` may be null. Returns the job.
//
// QtKeychain lives in the keyring client module (kKeyringClientModuleName), loaded on the first
// such job, so that a program whose keyring helper is in place never loads it. Without the
// module the job answers NoBackendAvailable with the reason, from the event loop.
QObject *startKeychainJobHere(const QString &service, KeychainJobKind kind, const QString &key, const QByteArray &data,
                              QObject *parent, std::function<void(KeychainJobOutcome)> done);

// The same job run by the keyring helper beside the program (keychainHelperPath()), so that the
// keyring's client library and the GLib object and D-Bus stack behind it are never mapped into
// the long-running program: the helper runs the job above and ends. The item is the one
// QtKeychain reads and writes in the program, since the helper is QtKeychain too. Without the
// helper, the job runs in this process (logged once). `done` gets the outcome on this thread's
// event loop, never inside this call.
QObject *startKeychainJob(const QString &service, KeychainJobKind kind, const QString &key, const QByteArray &data,
                          QObject *parent, std::function<void(KeychainJobOutcome)> done);

// The job through the helper at `helperPath`. A helper that cannot be started, crashes or ends
// with a status that is no QtKeychain error code answers QtKeychain's OtherError with the reason.
// The helper ends with the application: when its event loop ends, every helper job of its thread
// still under way is killed, waited for and answered as NoBackendAvailable, and whoever awaits
// the future of such an answer resumes before the application goes; a job still running when
// the application is destroyed is ended then.
QObject *startKeychainJobThrough(const QString &helperPath, const QString &service, KeychainJobKind kind, const QString &key,
                                 const QByteArray &data, QObject *parent, std::function<void(KeychainJobOutcome)> done);

QString keychainHelperPath();

// The keyring client module: file name (beside the program in a build, in the program's library
// folder when installed), entry point and the version of the entry point's interface.
inline constexpr char kKeyringClientModuleName[] = "liborvella_keyring_client.so";
inline constexpr char kKeyringClientEntryPoint[] = "orvella_start_keychain_job";
inline constexpr int kKeyringClientInterface = 1;
// The entry point: startKeychainJobHere() for a module of `interfaceVersion`, null for another
// version (then `done` is left alone). `kind` is a KeychainJobKind.
using KeyringClientEntryPoint = QObject *(*)(int interfaceVersion, const QString &service, int kind, const QString &key,
                                             const QByteArray &data, QObject *parent,
                                             std::function<void(KeychainJobOutcome)> &done);

// Ends a job started above before its answer came, on the job's thread. A job through the helper
// is killed, waited for and answered at once with QtKeychain's NoBackendAvailable and `reason`,
// so that nothing is left awaiting it; true when it was answered here. A job in this process
// cannot be stopped: it is let go (its parent no longer holds it) and answers by itself.
bool endKeychainJob(QObject *job, const QString &reason);

} // namespace orvella::core
