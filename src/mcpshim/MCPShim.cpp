#include "mcpshim/MCPShim.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace orvella::shim {

namespace {

constexpr qsizetype kMaximumLineBytes = 1024 * 1024;
constexpr int kServerBusy = -32010; // the server's own code: agent clients read -32000 as a closed connection
constexpr int kInvalidRequest = -32600;

QByteArray idJsonOf(const QJsonObject &message)
{
    if (!message.contains(QStringLiteral("id")))
        return {};
    // An id is kept as the JSON text of its value, so "1" and 1 stay apart.
    return QJsonDocument(QJsonObject{{"id", message.value(QStringLiteral("id"))}}).toJson(QJsonDocument::Compact);
}

// The ids the server echoes: a string, or a whole number JSON keeps exactly. The server answers
// any other id (an object, a fraction) with a null one, so the shim must not wait for it.
bool isAnswerableId(const QJsonValue &id)
{
    if (id.isString())
        return true;
    if (!id.isDouble())
        return false;
    const double value = id.toDouble();
    return std::isfinite(value) && std::floor(value) == value && std::fabs(value) <= 9007199254740991.0;
}

QJsonValue idFromJson(const QByteArray &idJson)
{
    if (idJson.isEmpty())
        return QJsonValue::Null;
    return QJsonDocument::fromJson(idJson).object().value(QStringLiteral("id"));
}

QString notRunningMessage()
{
    return QStringLiteral("Orvella is not running, or Allow AI apps is off. Start Orvella and turn on Settings > AI Apps "
                          "> Allow AI apps, then retry.");
}

} // namespace

MCPShim::MCPShim(QString socketPath, QByteArray token, QObject *parent)
    : QObject(parent)
    , m_socketPath(std::move(socketPath))
    , m_token(std::move(token))
{
    m_output.open(STDOUT_FILENO, QIODevice::WriteOnly | QIODevice::Unbuffered, QFile::DontCloseHandle);
}

MCPShim::~MCPShim() = default;

void MCPShim::start()
{
    ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    m_inputNotifier = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    connect(m_inputNotifier.get(), &QSocketNotifier::activated, this, [this] { readInput(); });
    // The server is reached now, so a client that only listens still finds it ready.
    ensureConnected();
}

void MCPShim::readInput()
{
    char chunk[65536];
    while (true) {
        const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return; // EAGAIN: everything there was has been read
        if (count == 0) {
            m_inputClosed = true;
            m_inputNotifier->setEnabled(false);
            finishIfDone();
            return;
        }
        QByteArrayView data(chunk, count);
        while (!data.isEmpty()) {
            const qsizetype newline = data.indexOf('\n');
            const QByteArrayView part = newline < 0 ? data : data.first(newline);
            if (!m_inputDiscarding) {
                if (m_inputBuffer.size() + part.size() > kMaximumLineBytes) {
                    m_inputBuffer.clear();
                    m_inputDiscarding = true;
                    answerError({}, kInvalidRequest, QStringLiteral("Invalid Request: a message is longer than %1 bytes").arg(kMaximumLineBytes));
                } else {
                    m_inputBuffer.append(part);
                }
            }
            if (newline < 0)
                break;
            if (!m_inputDiscarding)
                handleClientLine(std::exchange(m_inputBuffer, {}));
            m_inputBuffer.clear();
            m_inputDiscarding = false;
            data = data.sliced(newline + 1);
        }
    }
}

void MCPShim::handleClientLine(const QByteArray &line)
{
    if (line.trimmed().isEmpty())
        return;
    const QJsonDocument document = QJsonDocument::fromJson(line);
    const QJsonObject message = document.object();
    const QByteArray idJson = document.isObject() ? idJsonOf(message) : QByteArray();
    const QString method = message.value(QStringLiteral("method")).toString();
    const bool isRequest = !idJson.isEmpty() && !method.isEmpty();
    if (!ensureConnected()) {
        // Notifications need no answer; everything else learns that nobody is there.
        if (idJson.isEmpty() && document.isObject() && !method.isEmpty())
            return;
        answerError(idJson, kServerBusy, notRunningMessage());
        return;
    }
    if (isRequest && isAnswerableId(message.value(QStringLiteral("id"))))
        m_outstanding.insert(idJson);
    // The server does not answer a request the client cancelled: nothing is waited for.
    if (method == QLatin1String("notifications/cancelled") && idJson.isEmpty())
        m_outstanding.remove(idJsonOf(QJsonObject{{"id", message.value(QStringLiteral("params")).toObject().value(QStringLiteral("requestId"))}}));
    // Anything else (a malformed line included) goes to the server, which answers it.
    writeToServer(line);
    // Kept only after it went: a connection made for this very line must not replay it.
    if (method == QLatin1String("initialize") && isRequest)
        m_initializeRequest = line;
    if (method == QLatin1String("notifications/initialized"))
        m_clientInitialized = true;
}

bool MCPShim::ensureConnected()
{
    if (m_socket && m_socket->state() == QLocalSocket::ConnectedState) {
        if (!serverHungUp())
            return true;
        // The server closed the connection and the event loop has not noticed yet: what it
        // sent before is relayed and the loss handled now, so that this line goes to a new
        // connection (or learns that nobody is there) instead of into a closed one.
        m_socket->waitForDisconnected(1000);
        if (m_socket)
            serverLost();
    }
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    auto *socket = new QLocalSocket(this);
    socket->connectToServer(m_socketPath);
    if (!socket->waitForConnected(2000)) {
        socket->deleteLater();
        return false;
    }
    m_socket = socket;
    m_serverBuffer.clear();
    connect(socket, &QLocalSocket::readyRead, this, [this] { readServer(); });
    connect(socket, &QLocalSocket::disconnected, this, [this] { serverLost(); });

    if (!m_token.isEmpty()) {
        const QByteArray id = QByteArrayLiteral("orvella-shim-auth");
        m_ownRequests.insert(idJsonOf(QJsonObject{{"id", QString::fromLatin1(id)}}));
        writeToServer(QJsonDocument(QJsonObject{{"jsonrpc", "2.0"},
                                                {"id", QString::fromLatin1(id)},
                                                {"method", "orvella/authenticate"},
                                                {"params", QJsonObject{{"token", QString::fromUtf8(m_token)}}}})
                          .toJson(QJsonDocument::Compact));
    }
    // A new server has not seen the client's initialize: it is replayed, and its answer kept
    // from the client, which already has one.
    if (m_initializeRequest) {
        QJsonObject replay = QJsonDocument::fromJson(*m_initializeRequest).object();
        const QString id = QStringLiteral("orvella-shim-replay-%1").arg(++m_ownRequestCounter);
        replay.insert(QStringLiteral("id"), id);
        m_ownRequests.insert(idJsonOf(replay));
        writeToServer(QJsonDocument(replay).toJson(QJsonDocument::Compact));
        if (m_clientInitialized)
            writeToServer(QByteArrayLiteral("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}"));
    }
    return true;
}

bool MCPShim::serverHungUp() const
{
    struct pollfd descriptor = {int(m_socket->socketDescriptor()), POLLIN | POLLRDHUP, 0};
    return ::poll(&descriptor, 1, 0) > 0 && (descriptor.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void MCPShim::readServer()
{
    if (!m_socket)
        return;
    m_serverBuffer.append(m_socket->readAll());
    qsizetype newline;
    while ((newline = m_serverBuffer.indexOf('\n')) >= 0) {
        const QByteArray line = m_serverBuffer.left(newline);
        m_serverBuffer.remove(0, newline + 1);
        const QJsonObject message = QJsonDocument::fromJson(line).object();
        const QByteArray idJson = idJsonOf(message);
        const bool isResponse = !message.contains(QStringLiteral("method"));
        if (isResponse && !idJson.isEmpty() && m_ownRequests.remove(idJson))
            continue;
        if (isResponse)
            m_outstanding.remove(idJson);
        writeToClient(line + '\n');
    }
    finishIfDone();
}

void MCPShim::serverLost()
{
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    m_ownRequests.clear();
    // What the server did not answer before it went is answered here.
    const QSet<QByteArray> waiting = std::exchange(m_outstanding, {});
    for (const QByteArray &idJson : waiting)
        answerError(idJson, kServerBusy, QStringLiteral("The connection to Orvella was lost before it answered. Retry."));
    finishIfDone();
}

void MCPShim::writeToServer(const QByteArray &line)
{
    if (m_socket)
        m_socket->write(line.endsWith('\n') ? line : line + '\n');
}

void MCPShim::writeToClient(const QByteArray &line)
{
    qint64 written = 0;
    while (written < line.size()) {
        const qint64 count = m_output.write(line.constData() + written, line.size() - written);
        if (count <= 0)
            return; // the client went; nothing more can be said
        written += count;
    }
}

void MCPShim::answerError(const QByteArray &idJson, int code, const QString &message)
{
    const QJsonObject response{{"jsonrpc", "2.0"},
                               {"id", idFromJson(idJson)},
                               {"error", QJsonObject{{"code", code}, {"message", message}}}};
    writeToClient(QJsonDocument(response).toJson(QJsonDocument::Compact) + '\n');
}

void MCPShim::finishIfDone()
{
    if (m_inputClosed && m_outstanding.isEmpty()) {
        if (m_socket)
            m_socket->flush();
        QCoreApplication::exit(0);
    }
}

} // namespace orvella::shim
