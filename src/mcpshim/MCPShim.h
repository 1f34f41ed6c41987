#pragma once

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

class QLocalSocket;
class QSocketNotifier;

namespace orvella::shim {

// Relays the Model Context Protocol between an agent application (standard input and
// output) and the agent server inside the running application (a Unix socket). It adds one
// thing of its own: on every connection it first presents the token, and after the server
// restarted it replays the client's `initialize`, so the client never notices. Standard
// output carries protocol messages only.
class MCPShim : public QObject
{
public:
    MCPShim(QString socketPath, QByteArray token, QObject *parent = nullptr);
    ~MCPShim() override;

    void start();

private:
    void readInput();
    void handleClientLine(const QByteArray &line);
    bool ensureConnected();
    bool serverHungUp() const;
    void readServer();
    void serverLost();
    void writeToServer(const QByteArray &line);
    void writeToClient(const QByteArray &line);
    void answerError(const QByteArray &idJson, int code, const QString &message);
    void finishIfDone();

    QString m_socketPath;
    QByteArray m_token;
    QFile m_output;
    std::unique_ptr<QSocketNotifier> m_inputNotifier;
    QByteArray m_inputBuffer;
    bool m_inputDiscarding = false;
    bool m_inputClosed = false;

    QLocalSocket *m_socket = nullptr;
    QByteArray m_serverBuffer;
    // The client's own `initialize` and whether it said `notifications/initialized`, for a replay.
    std::optional<QByteArray> m_initializeRequest;
    bool m_clientInitialized = false;
    // Requests of the client still waiting for an answer, by their id's JSON.
    QSet<QByteArray> m_outstanding;
    // Requests the shim sent itself; their answers are not the client's.
    QSet<QByteArray> m_ownRequests;
    int m_ownRequestCounter = 0;
};

} // namespace orvella::shim
