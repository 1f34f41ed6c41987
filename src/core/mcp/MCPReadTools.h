#pragma once

#include "core/library/TranscriptEntry.h"
#include "core/mcp/MCPService.h"

#include <QJsonObject>

#include <optional>

namespace orvella::core {

// The tools that only read: the recording status, the session listing and search, a
// session's transcript and the known speakers. Each needs an Enabled client.
void addMCPReadTools(MCPToolRegistry &registry, const MCPService::Dependencies &dependencies,
                     const MCPLiveTranscript *liveTranscript);

// How many rows a listing returns: 50 when not given, at most 200, never below 0.
inline constexpr int kMCPDefaultLimit = 50;
inline constexpr int kMCPMaximumLimit = 200;
int mcpEffectiveLimit(const std::optional<int> &requested);

// The tools' JSON, as agents read it. Dates are ISO 8601 in UTC without fractions.
QString mcpDateText(const QDateTime &date);
QJsonObject mcpStatusJson(const MCPStatusSnapshot &snapshot);
QJsonObject mcpStatusOutputSchema();
// A transcript entry's speaker as agents read it: a stored speaker's reference ("uuid:" and a
// UUID, or a bare UUID in any case) as the bare lower-case UUID; any other label unchanged.
QString mcpSpeakerText(const QString &label);
QJsonObject mcpSessionQueryJson(const MCPSessionQueryResult &result);
QJsonObject mcpTranscriptJson(const QString &sessionId, const QList<TranscriptEntry> &entries, int offset, int limit,
                              bool isLive);

} // namespace orvella::core
