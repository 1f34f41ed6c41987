#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QUrl>

namespace orvella::test {

// A small HTTP/1.1 server on 127.0.0.1 for download tests. It answers GET requests for the
// paths it was given, optionally in slow chunks or breaking off mid-transfer, and 404 for
// everything else. Lives on the thread that created it.
class LocalHttpServer : public QObject
{
    Q_OBJECT

public:
    struct Response
    {
        QByteArray body;
        int status = 200;
        int chunkSize = 0;            // 0: the whole body at once
        int chunkIntervalMs = 0;      // pause between chunks
        qint64 failAfterBytes = -1;   // close the connection after this many body bytes
    };

    explicit LocalHttpServer(QObject *parent = nullptr);

    // Starts listening on a free port; false when that failed.
    bool start();
    void serve(const QString &path, Response response);
    QUrl url(const QString &path) const;
    int requestCount(const QString &path) const { return m_requests.value(path); }

private:
    void handle(class QTcpSocket *socket);
    QTcpServer m_server;
    QHash<QString, Response> m_routes;
    QHash<QString, int> m_requests;
};

} // namespace orvella::test
