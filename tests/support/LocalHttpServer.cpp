#include "support/LocalHttpServer.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace orvella::test {

LocalHttpServer::LocalHttpServer(QObject *parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
                buffer->append(socket->readAll());
                const qsizetype headerEnd = buffer->indexOf("\r\n\r\n");
                if (headerEnd < 0 || socket->property("handled").toBool())
                    return;
                // Wait for the whole body the request announces.
                qint64 contentLength = 0;
                for (const QByteArray &line : buffer->left(headerEnd).split('\n')) {
                    const qsizetype colon = line.indexOf(':');
                    if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length")
                        contentLength = line.mid(colon + 1).trimmed().toLongLong();
                }
                if (buffer->size() < headerEnd + 4 + contentLength)
                    return;
                socket->setProperty("handled", true);
                socket->setProperty("request", *buffer);
                handle(socket);
            });
        }
    });
}

bool LocalHttpServer::start()
{
    return m_server.listen(QHostAddress::LocalHost, 0);
}

void LocalHttpServer::serve(const QString &path, Response response)
{
    m_routes.insert(path, std::move(response));
}

QUrl LocalHttpServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
}

void LocalHttpServer::handle(QTcpSocket *socket)
{
    const QByteArray request = socket->property("request").toByteArray();
    const QList<QByteArray> requestLine = request.left(request.indexOf("\r\n")).split(' ');
    const QString path = requestLine.size() >= 2 ? QString::fromLatin1(requestLine.at(1)) : QString();
    m_requests[path] += 1;

    ReceivedRequest received;
    received.method = requestLine.value(0);
    received.path = path;
    const qsizetype headerEnd = request.indexOf("\r\n\r\n");
    const QList<QByteArray> headerLines = request.left(headerEnd).split('\n');
    for (qsizetype i = 1; i < headerLines.size(); ++i) {
        const qsizetype colon = headerLines.at(i).indexOf(':');
        if (colon > 0)
            received.headers.insert(headerLines.at(i).left(colon).trimmed().toLower(), headerLines.at(i).mid(colon + 1).trimmed());
    }
    received.body = request.mid(headerEnd + 4);
    m_received.append(received);

    if (!m_routes.contains(path) || requestLine.value(0) != m_routes.value(path).method) {
        socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        return;
    }
    Response response = m_routes.value(path);
    int status = response.status;
    QByteArray contentRange;
    const QByteArray range = received.headers.value("range");
    if (response.acceptsRanges && status == 200 && range.startsWith("bytes=") && range.endsWith('-')) {
        const qint64 from = range.mid(6, range.size() - 7).toLongLong();
        contentRange = "bytes " + QByteArray::number(from) + '-' + QByteArray::number(response.body.size() - 1) + '/'
                       + QByteArray::number(response.body.size());
        response.body = response.body.mid(from);
        status = 206;
    }
    if (response.failAfterBytes >= 0 && response.failingResponses >= 0
        && m_brokenResponses.value(path) >= response.failingResponses)
        response.failAfterBytes = -1;
    if (response.failAfterBytes >= 0)
        m_brokenResponses[path] += 1;
    QByteArray header = "HTTP/1.1 " + QByteArray::number(status) + " Status\r\n";
    header += "Content-Type: application/octet-stream\r\n";
    header += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    if (!contentRange.isEmpty())
        header += "Content-Range: " + contentRange + "\r\n";
    if (response.acceptsRanges)
        header += "Accept-Ranges: bytes\r\n";
    header += "Connection: close\r\n\r\n";
    socket->write(header);

    const qint64 limit = response.failAfterBytes >= 0 ? qMin<qint64>(response.failAfterBytes, response.body.size())
                                                      : response.body.size();
    const int chunk = response.chunkSize > 0 ? response.chunkSize : int(qMax<qint64>(1, limit));
    auto offset = std::make_shared<qint64>(0);
    auto timer = new QTimer(socket);
    timer->setInterval(response.chunkIntervalMs);
    QPointer<QTcpSocket> guard(socket);
    connect(timer, &QTimer::timeout, socket, [guard, timer, offset, limit, chunk, response] {
        if (!guard)
            return;
        if (*offset < limit) {
            const qint64 n = qMin<qint64>(chunk, limit - *offset);
            guard->write(response.body.constData() + *offset, n);
            *offset += n;
            return;
        }
        timer->stop();
        if (response.failAfterBytes >= 0) {
            guard->flush();
            guard->abort();
        } else {
            guard->disconnectFromHost();
        }
    });
    timer->start();
}

} // namespace orvella::test
