#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QUrl>

namespace orvella::test {

// A small HTTP/1.1 server on 127.0.0.1 for download and upload tests. It answers requests for
// the paths it was given (GET unless the response names another method), optionally in slow
// chunks or breaking off mid-transfer, and 404 for everything else. It keeps every request it
// received, body included. Lives on the thread that created it.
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
        int failingResponses = -1;    // with failAfterBytes: only the first this many break off (-1: all)
        bool acceptsRanges = false;   // answer "Range: bytes=N-" with 206 and the rest of the body
        QByteArray method = "GET";
    };

    struct ReceivedRequest
    {
        QByteArray method;
        QString path;
        QHash<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
    };

    explicit LocalHttpServer(QObject *parent = nullptr);

    // Starts listening on a free port; false when that failed.
    bool start();
    void serve(const QString &path, Response response);
    QUrl url(const QString &path) const;
    int requestCount(const QString &path) const { return m_requests.value(path); }
    const QList<ReceivedRequest> &received() const { return m_received; }

private:
    void handle(class QTcpSocket *socket);
    QTcpServer m_server;
    QHash<QString, Response> m_routes;
    QHash<QString, int> m_requests;
    QHash<QString, int> m_brokenResponses;
    QList<ReceivedRequest> m_received;
};

} // namespace orvella::test
