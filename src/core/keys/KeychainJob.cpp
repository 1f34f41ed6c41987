/*
 * Hands a keyring job to a client module that is loaded into this process on the first request.
 * The result of that load, good or bad, is kept until the process ends, so later jobs reuse the
 * same entry point or the same problem text. Without a usable entry point, a placeholder job
 * reports NoBackendAvailable through the same callback, so callers need only one path for answers.
 */
#include "core/keys/KeychainJob.h"

#include "platform/Logger.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibrary>
#include <QMetaObject>
#include <QVariant>

#include <qt6keychain/keychain.h>

namespace orvella::core {

namespace {

const Logger &keyringLog()
{
    static const Logger logger{QStringLiteral("Keychain")};
    return logger;
}

struct LoadedClient
{
    bool tried = false;
    KeyringClientEntryPoint entry = nullptr;
    QString problem;
};

// Loads the module once (the jobs run on the main thread); the library stays loaded, since its
// jobs' code lives in it.
const LoadedClient &keyringClient()
{
    // A failed load is remembered like a good one, so a module put in place later is only found
    // after a restart.
    static LoadedClient client;
    if (client.tried)
        return client;
    client.tried = true;
    const QString programs = QCoreApplication::applicationDirPath();
    const QString name = QLatin1String(kKeyringClientModuleName);
    for (const QString &candidate : {programs + QLatin1Char('/') + name, programs + QStringLiteral("/../lib/orvella/") + name}) {
        if (!QFileInfo::exists(candidate))
            continue;
        QLibrary library(candidate);
        client.entry = reinterpret_cast<KeyringClientEntryPoint>(library.resolve(kKeyringClientEntryPoint));
        if (!client.entry)
            client.problem = QStringLiteral("The keyring client %1 could not be loaded: %2").arg(candidate, library.errorString());
        // The first candidate that exists decides, even when it fails to load; the second path is
        // tried only if the first file is absent.
        break;
    }
    if (!client.entry && client.problem.isEmpty())
        client.problem = QStringLiteral("The keyring client %1 is missing").arg(name);
    if (!client.entry)
        keyringLog().error(client.problem);
    return client;
}

// A job that cannot run: answers from the event loop with the reason, and goes.
QObject *answerUnavailable(const QString &problem, QObject *parent, std::function<void(KeychainJobOutcome)> done)
{
    auto *job = new QObject(parent);
    job->setProperty(kKeychainJobProperty, true);
    // The job is the call's context, so deleting it before the event loop runs, for instance with
    // its parent, drops the call and `done` is not called.
    QMetaObject::invokeMethod(
        job,
        [job, problem, done = std::move(done)] {
            job->deleteLater();
            done(KeychainJobOutcome{QKeychain::NoBackendAvailable, problem, {}});
        },
        Qt::QueuedConnection);
    return job;
}

} // namespace

QObject *startKeychainJobHere(const QString &service, KeychainJobKind kind, const QString &key, const QByteArray &data,
                              QObject *parent, std::function<void(KeychainJobOutcome)> done)
{
    const LoadedClient &client = keyringClient();
    if (!client.entry)
        return answerUnavailable(client.problem, parent, std::move(done));
    // `done` is passed by reference and not moved, because after a null return it must still be
    // intact for the fallback answer.
    if (QObject *job = client.entry(kKeyringClientInterface, service, int(kind), key, data, parent, done))
        return job;
    return answerUnavailable(QStringLiteral("The keyring client %1 was built for another version of the program")
                                 .arg(QLatin1String(kKeyringClientModuleName)),
                             parent, std::move(done));
}

} // namespace orvella::core
