#pragma once

#include "core/mcp/MCPClientIdentity.h"
#include "platform/TaskHandle.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace orvella::core {

// The recording service's condition as agents see it.
struct MCPStatusSnapshot
{
    enum class Status { recording = 0, ready = 1, idle = 2, error = 3, downloadingModel = 4 };

    Status status = Status::idle;
    std::optional<QString> currentSessionId;
    std::optional<QString> errorMessage;   // only with `error`
    std::optional<double> downloadProgress; // only with `downloadingModel`

    static QString statusRawValue(Status status); // "recording", "ready", "idle", "error", "downloadingModel"

    bool operator==(const MCPStatusSnapshot &) const = default;
};

// One page of a session listing or search as agents see it.
struct MCPSessionQueryResult
{
    struct Row
    {
        QString sessionId;
        QDateTime startedAt;
        std::optional<QDateTime> endedAt;
        double duration = 0;              // seconds
        std::optional<int> entryCount;    // not filled by listings
        std::optional<QString> title;
        QStringList speakerNames;
        bool hasAudio = false;
        bool isActive = false;            // still being recorded

        bool operator==(const Row &) const = default;
    };

    QList<Row> rows;
    int totalCount = 0;
    bool hasMore = false;
    int nextOffset = 0;

    bool operator==(const MCPSessionQueryResult &) const = default;
};

// Who calls a tool, as the application sees it: the client the audit names, the name the
// user knows it by, and its access level (at Enabled the user is asked before a destructive
// change; at Trusted it goes ahead).
struct MCPCaller
{
    QString clientId;
    QString displayName;
    MCPClientAccessLevel accessLevel = MCPClientAccessLevel::disabled;
    // The request's own: set when the agent cancels it or goes away.
    CancellationToken cancellation;
};

// What an agent asks of the recording.
struct MCPRecordingAction
{
    enum class Kind { start, stop };
    Kind kind = Kind::start;
    std::optional<QString> expectedSessionId; // stop only
    MCPCaller caller;

    static MCPRecordingAction start(MCPCaller caller = {}) { return {Kind::start, std::nullopt, std::move(caller)}; }
    static MCPRecordingAction stop(std::optional<QString> expectedSessionId, MCPCaller caller = {})
    {
        return {Kind::stop, std::move(expectedSessionId), std::move(caller)};
    }
};

// A newly issued client token; `token` is shown once and never stored.
struct MCPIssuedClientToken
{
    QString clientID;
    QString name;
    QString token;
};

struct MCPTokenClientSummary
{
    QString clientID;
    QString name;

    bool operator==(const MCPTokenClientSummary &) const = default;
};

} // namespace orvella::core
