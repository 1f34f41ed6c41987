#pragma once

#include "core/library/MCPAuditEvent.h"
#include "core/library/TranscriptEntry.h"
#include "core/mcp/MCPLiveTranscript.h"
#include "core/mcp/MCPToolRegistry.h"
#include "core/mcp/MCPToolValues.h"
#include "platform/Logger.h"

#include <QCoroTask>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QThread;

namespace orvella {
class ProcessCodeIdentityReading;
}

namespace orvella::core {

class MCPPeerVerifying;
class MCPPermissionManager;
class MCPRateLimiter;
class MCPTokenStore;
class MCPSocketServer;

// The agent server: Model Context Protocol (JSON-RPC 2.0, one message per line) on a Unix
// socket in the runtime folder, on a thread of its own. Peers of other users are refused;
// every client authenticates with its token (or is known by its code-signing identity), and
// every tool call passes one gate (access level, library readiness, rate) and is audited.
//
// The public operations may be called from any thread. The callbacks are called on the
// server's thread; one that needs another thread goes there itself, and the server resumes
// on its own thread whatever thread the callback finishes on. A thrown MCPServiceError's
// message reaches the agent as it is.
class MCPService
{
public:
    struct Dependencies
    {
        // Who may connect; none: the standard check (same user, shim, code identity).
        std::shared_ptr<MCPPeerVerifying> peerVerifier;
        std::shared_ptr<MCPPermissionManager> permissionManager;
        std::shared_ptr<MCPTokenStore> tokenStore;
        // The calls each client may make; none: the standard limits.
        std::shared_ptr<MCPRateLimiter> rateLimiter;
        std::function<QCoro::Task<MCPStatusSnapshot>()> statusCallback;
        // Throws while the library is not open.
        std::function<QCoro::Task<>()> requireLibraryReady;
        std::function<QCoro::Task<QList<TranscriptEntry>>(QString sessionId)> readTranscriptCallback;
        std::function<QCoro::Task<MCPSessionQueryResult>(int limit, int offset)> listSessionsCallback;
        std::function<QCoro::Task<MCPSessionQueryResult>(QString text, int limit, int offset)> searchSessionsCallback;
        // The speakers as a JSON array text.
        std::function<QCoro::Task<QString>()> listSpeakersCallback;
        // The tools that change the recording or the library. Each throws MCPServiceError with
        // the text for the agent (MCPConsentDeclinedError when the user did not allow it).
        std::function<QCoro::Task<>(MCPRecordingAction)> recordingCallback;
        // The naming and single-move results as compact JSON object texts.
        std::function<QCoro::Task<QString>(QString sessionId, QStringList names)> identifySpeakersCallback;
        std::function<QCoro::Task<QString>(QString sessionId, int segmentId, QString speakerId)> reassignSegmentSpeakerCallback;
        std::function<QCoro::Task<>(QString speakerId, MCPCaller caller)> removeSpeakerCallback;
        // Returns how many sessions went with the speaker.
        std::function<QCoro::Task<int>(QString speakerId, MCPCaller caller)> forgetSpeakerCallback;
        std::function<QCoro::Task<>(QString sessionId, MCPCaller caller)> deleteSessionCallback;
        std::function<QCoro::Task<>(MCPAuditEvent)> auditSink;
        std::optional<Logger> logger;
    };

    struct Options
    {
        // The socket; empty: the build's socket in the runtime folder.
        QString socketPath;
        // The shim's file, for the standard peer check; empty: beside the application.
        QString shimPath;
        // Proves which application started the shim, for the standard peer check.
        std::shared_ptr<ProcessCodeIdentityReading> codeIdentityReader;
        int maximumConnections = 16;
        int maximumRequestsInFlight = 8;
        qsizetype maximumLineBytes = 1024 * 1024;
        int toolPageSize = MCPToolRegistry::kDefaultPageSize;
        int liveEntryCapacity = MCPLiveTranscript::kDefaultCapacity;
        // How long a stop waits for running tool calls to come back before it lets them go.
        int stopDrainTimeoutMs = 10000;
    };

    explicit MCPService(Dependencies dependencies);
    MCPService(Dependencies dependencies, Options options);
    ~MCPService();
    MCPService(const MCPService &) = delete;
    MCPService &operator=(const MCPService &) = delete;

    bool isRunning() const;
    // Listens on the socket. A stale socket (nobody answers) is replaced; a live one is left
    // alone and the start fails. Throws MCPServiceError; the reason stays in lastStartFailure().
    QCoro::Task<> start(QString dataDirectory);
    // Answers every request in flight with an error, closes every connection and the socket.
    QCoro::Task<> stop();
    std::optional<QString> lastStartFailure() const;
    QString socketPath() const { return m_socketPath; }

    // The recording's entries, as the transcript manager publishes them.
    void publishLiveEntry(const QString &entryJson, const QString &sessionId);
    // Forgets the recording's entries (a new recording starts, or the last one was saved).
    QCoro::Task<> resetLiveSession();
    const MCPLiveTranscript &liveTranscript() const { return m_liveTranscript; }

    QCoro::Task<MCPIssuedClientToken> issueClientToken(QString name);
    QList<MCPTokenClientSummary> clientTokenSummaries() const;
    QCoro::Task<QList<MCPTokenClientSummary>> activeClientTokenSummaries();
    // Blocks the token at once and drops the client's connections; then saves and forgets
    // the client's permission record. Throws when the revocation could not be saved.
    QCoro::Task<> revokeClientToken(QString clientID);
    // By a token client's identifier or a client's row identifier.
    bool isClientConnected(const QString &client) const;
    // Not connected now, but connected earlier in this run.
    bool isClientIdle(const QString &client) const;

    const MCPToolRegistry &tools() const { return m_tools; }
    const std::shared_ptr<MCPPermissionManager> &permissionManager() const { return m_dependencies.permissionManager; }
    const std::shared_ptr<MCPTokenStore> &tokenStore() const { return m_dependencies.tokenStore; }

private:
    friend class MCPSocketServer;
    QString rowIdentifierOf(const QString &client) const;
    void noteConnected(const QString &rowIdentifier, int delta);

    Dependencies m_dependencies;
    Options m_options;
    QString m_socketPath;
    Logger m_log;
    MCPToolRegistry m_tools;
    MCPLiveTranscript m_liveTranscript;

    mutable QMutex m_mutex;
    std::unique_ptr<QThread> m_thread;
    MCPSocketServer *m_server = nullptr; // lives on m_thread
    bool m_listening = false;
    std::optional<QString> m_lastStartFailure;
    QHash<QString, int> m_connectedClients;  // row identifier -> open authenticated connections
    QSet<QString> m_clientsSeenThisRun;
};

} // namespace orvella::core
