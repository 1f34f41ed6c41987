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
                if (!buffer->contains("\r\n\r\n") || socket->property("handled").toBool())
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

    if (!m_routes.contains(path) || requestLine.value(0) != "GET") {
        socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        return;
    }
    const Response response = m_routes.value(path);
    QByteArray header = "HTTP/1.1 " + QByteArray::number(response.status) + " Status\r\n";
    header += "Content-Type: application/octet-stream\r\n";
    header += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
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
