/*
 * Creates the QtKeychain job for a read, write or remove, starts it and reports its end through
 * `done`. The finished handler collects the error and any bytes read, schedules the job's deletion
 * and then makes the call.
 */
#include "keyringclient/QtKeychainJob.h"

#include <QObject>
#include <QVariant>

#include <qt6keychain/keychain.h>

namespace orvella::core {

QObject *startQtKeychainJob(const QString &service, KeychainJobKind kind, const QString &key, const QByteArray &data,
                            QObject *parent, std::function<void(KeychainJobOutcome)> done)
{
    QKeychain::Job *job = nullptr;
    switch (kind) {
    case KeychainJobKind::read:
        job = new QKeychain::ReadPasswordJob(service, parent);
        break;
    case KeychainJobKind::write: {
        auto *write = new QKeychain::WritePasswordJob(service, parent);
        write->setBinaryData(data);
        job = write;
        break;
    }
    case KeychainJobKind::remove:
        job = new QKeychain::DeletePasswordJob(service, parent);
        break;
    }
    job->setProperty(kKeychainJobProperty, true);
    // The finished handler below deletes the job itself, after reading its results.
    job->setAutoDelete(false);
    // Never a plain-text settings file in place of the keyring.
    job->setInsecureFallback(false);
    job->setKey(key);
    QObject::connect(job, &QKeychain::Job::finished, job, [job, kind, done = std::move(done)](QKeychain::Job *) {
        KeychainJobOutcome outcome{job->error(), job->errorString(), {}};
        // The cast holds because the read kind created a ReadPasswordJob above; other kinds and
        // failed reads leave the data empty.
        if (kind == KeychainJobKind::read && outcome.error == QKeychain::NoError)
            outcome.data = static_cast<QKeychain::ReadPasswordJob *>(job)->binaryData();
        // Deletion waits for the event loop, because the job is still emitting its signal here.
        job->deleteLater();
        done(std::move(outcome));
    });
    job->start();
    return job;
}

} // namespace orvella::core
