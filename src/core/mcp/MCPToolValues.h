#pragma once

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

// What an agent asks of the recording.
struct MCPRecordingAction
{
    enum class Kind { start, stop };
    Kind kind = Kind::start;
    std::optional<QString> expectedSessionId; // stop only

    static MCPRecordingAction start() { return {}; }
    static MCPRecordingAction stop(std::optional<QString> expectedSessionId)
    {
        return {Kind::stop, std::move(expectedSessionId)};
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
