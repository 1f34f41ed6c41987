#pragma once

#include "platform/SingleInstanceGuarding.h"

#include <QString>

#include <memory>

class QLocalServer;
class QLocalSocket;
class QLockFile;

namespace orvella::os {

// Single instance through a lock file and a local socket in the user's runtime folder. The
// lock decides (atomically, and a crashed holder's lock counts as free); the socket carries
// the later launch's request to the holder.
class SingleInstanceGuard : public SingleInstanceGuarding
{
    Q_OBJECT
public:
    // `folder` holds "<name>.lock" and "<name>.socket" (the socket in the short folder of
    // AppRuntimeIdentity::socketPathIn when the folder's path is too long for a socket); both
    // folders are created with mode 0700 if missing.
    SingleInstanceGuard(QString folder, QString name, QObject *parent = nullptr);
    ~SingleInstanceGuard() override;

    // The runtime folder (AppRuntimeIdentity::runtimeDirectory()).
    static QString defaultFolder();

    bool acquire() override;
    bool forwardToRunningInstance(const QStringList &filePaths) override;

    QString lockFilePath() const;
    QString socketPath() const;

    // Longest request accepted from a later launch.
    static constexpr qint64 kMaxRequestBytes = 256 * 1024;

private:
    void acceptConnections();
    void readRequest(QLocalSocket *socket);

    QString m_folder;
    QString m_name;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer *m_server = nullptr;
};

} // namespace orvella::os
