// The keyring's jobs run by the keyring helper (see KeychainJob.h).
#include "core/keys/KeychainJob.h"

#include "platform/Logger.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QVariant>

#include <qt6keychain/keychain.h>

#include <atomic>
#include <memory>

namespace orvella::core {

namespace {

const Logger &keychainLog()
{
    static const Logger log{QStringLiteral("Keychain")};
    return log;
}

const char *kindArgument(KeychainJobKind kind)
{
    switch (kind) {
    case KeychainJobKind::read:
        return "read";
    case KeychainJobKind::write:
        return "write";
    case KeychainJobKind::remove:
        return "remove";
    }
    return "";
}

} // namespace

QString keychainHelperPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/orvella-keyring");
}

QObject *startKeychainJob(const QString &service, KeychainJobKind kind, const QString &key, const QByteArray &data,
                          QObject *parent, std::function<void(KeychainJobOutcome)> done)
{
    const QString helper = keychainHelperPath();
    if (QFileInfo(helper).isExecutable())
        return startKeychainJobThrough(helper, service, kind, key, data, parent, std::move(done));
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        keychainLog().warning(QStringLiteral("The keyring helper is missing (%1): the program asks the keyring itself").arg(helper));
    // Answered from the event loop, as through the helper.
    auto answer = std::make_shared<std::function<void(KeychainJobOutcome)>>(std::move(done));
    return startKeychainJobHere(service, kind, key, data, parent, [answer](KeychainJobOutcome outcome) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [answer, outcome = std::move(outcome)]() mutable { (*answer)(std::move(outcome)); },
            Qt::QueuedConnection);
    });
}

QObject *startKeychainJobThrough(const QString &helperPath, const QString &service, KeychainJobKind kind, const QString &key,
                                 const QByteArray &data, QObject *parent, std::function<void(KeychainJobOutcome)> done)
{
    auto *helper = new QProcess(parent);
    helper->setProperty(kKeychainJobProperty, true);
    auto answer = std::make_shared<std::function<void(KeychainJobOutcome)>>(std::move(done));
    const auto finish = [helper, answer](KeychainJobOutcome outcome) {
        helper->deleteLater();
        if (*answer) {
            const auto callback = std::move(*answer);
            *answer = nullptr;
            callback(std::move(outcome));
        }
    };
    const auto failed = [helperPath](const QString &reason) {
        return KeychainJobOutcome{QKeychain::OtherError, QStringLiteral("The keyring helper (%1) %2").arg(helperPath, reason), {}};
    };
    QObject::connect(helper, &QProcess::errorOccurred, helper, [helper, finish, failed](QProcess::ProcessError error) {
        // Every other error is followed by the helper's end.
        if (error == QProcess::FailedToStart)
            finish(failed(QStringLiteral("could not be started: %1").arg(helper->errorString())));
    });
    QObject::connect(helper, &QProcess::finished, helper, [helper, kind, finish, failed](int exitCode, QProcess::ExitStatus status) {
        if (status != QProcess::NormalExit)
            return finish(failed(QStringLiteral("crashed")));
        if (exitCode < QKeychain::NoError || exitCode > QKeychain::OtherError)
            return finish(failed(QStringLiteral("failed (exit status %1)").arg(exitCode)));
        KeychainJobOutcome outcome{exitCode, QString::fromUtf8(helper->readAllStandardError()).trimmed(), {}};
        if (kind == KeychainJobKind::read && exitCode == QKeychain::NoError)
            outcome.data = helper->readAllStandardOutput();
        finish(std::move(outcome));
    });
    helper->start(helperPath, {QString::fromLatin1(kindArgument(kind)), service, key});
    // The item's bytes go through the pipe, never on the command line.
    if (kind == KeychainJobKind::write)
        helper->write(data);
    helper->closeWriteChannel();
    return helper;
}

} // namespace orvella::core
