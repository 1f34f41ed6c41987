/*
 * Defines the five tools that only read, and turns the app's data into the JSON they return. A
 * tool pairs its schemas with a handler that holds a copy of a dependency callback and starts a
 * coroutine; the coroutine reads the arguments, brings paging into range, awaits the callback and
 * hands its result on as JSON. A missing callback fails when the tool is called, not when it is
 * registered. The transcript tool asks the live transcript first and reads the stored one only if
 * that has no answer.
 */
#include "core/mcp/MCPReadTools.h"

#include "core/mcp/MCPServiceError.h"
#include "core/mcp/MCPToolSchema.h"
#include "platform/ThreadHop.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

namespace orvella::core {

namespace {

using tool_schema::objectSchema;
using tool_schema::type;

QJsonObject arrayOf(const QJsonObject &items) { return QJsonObject{{"type", "array"}, {"items", items}}; }

// A number property with its least value.
QJsonObject bounded(QJsonObject property, int minimum)
{
    property.insert(QStringLiteral("minimum"), minimum);
    return property;
}

// Built on first use and then shared. endedAt and title are not among the required members,
// because mcpSessionQueryJson leaves them out for a session that has none.
const QJsonObject &sessionRowSchema()
{
    static const QJsonObject schema = objectSchema(
        {{"sessionId", type("string", "The session's identifier (yyyyMMdd-HHmmss).")},
         {"startedAt", type("string", "Start time, ISO 8601 in UTC.")},
         {"endedAt", type("string", "End time, ISO 8601 in UTC; absent while recording.")},
         {"durationSeconds", type("number")},
         {"title", type("string")},
         {"speakers", arrayOf(type("string"))},
         {"hasAudio", type("boolean", "Whether the session's audio is kept.")},
         {"isActive", type("boolean", "Whether the session is being recorded now.")}},
        {"sessionId", "startedAt", "durationSeconds", "speakers", "hasAudio", "isActive"}, false);
    return schema;
}

// The page that both listing and search return. nextOffset is required even on the last page, so a
// client reads hasMore to learn whether to go on.
const QJsonObject &sessionPageSchema()
{
    static const QJsonObject schema = objectSchema({{"sessions", arrayOf(sessionRowSchema())},
                                                    {"totalCount", type("integer")},
                                                    {"hasMore", type("boolean")},
                                                    {"nextOffset", type("integer")}},
                                                   {"sessions", "totalCount", "hasMore", "nextOffset"}, false);
    return schema;
}

// Shared by the paged tools; those that need more members copy it and add to the copy. The upper
// limit stands only in the description: a request for 500 rows is not refused by a maximum here
// but cut to 200 by mcpEffectiveLimit.
const QJsonObject &pagingProperties()
{
    static const QJsonObject properties{
        {"limit", bounded(type("integer", "Rows to return: 50 when not given, at most 200."), 1)},
        {"offset", bounded(type("integer", "Rows to skip, for the next page."), 0)}};
    return properties;
}

// Reads an optional whole number. A missing key reads as undefined and so gives no value, just
// like a string or null, which leaves the default to the caller.
std::optional<int> optionalInt(const QJsonObject &arguments, const char *key)
{
    const QJsonValue value = arguments.value(QLatin1String(key));
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // Converting a double outside the range of int is undefined behaviour, so it is bounded first:
    // 1e12 becomes 2147483647. A fraction is cut, 2.9 to 2.
    return int(qBound(double(std::numeric_limits<int>::min()), number, double(std::numeric_limits<int>::max())));
}

// Both a missing offset and -5 give 0. mcpTranscriptJson uses the offset as a list index, so a
// negative one must not get past here.
int nonNegative(const std::optional<int> &value) { return qMax(0, value.value_or(0)); }

// One transcript entry as agents read it. Source and speaker are added only when known, so their
// absence means unknown; a speaker label of nothing but spaces counts as unknown too.
QJsonObject entryJson(const TranscriptEntry &entry)
{
    QJsonObject object{{"id", entry.id},
                       {"timestamp", mcpDateText(entry.timestamp)},
                       {"start", entry.start},
                       {"duration", entry.duration},
                       {"text", entry.text}};
    if (entry.source)
        object.insert(QStringLiteral("source"),
                      *entry.source == AudioSource::microphone ? QStringLiteral("microphone") : QStringLiteral("systemAudio"));
    if (entry.speaker && !entry.speaker->trimmed().isEmpty())
        object.insert(QStringLiteral("speaker"), mcpSpeakerText(*entry.speaker));
    return object;
}

// The handlers' work, as coroutines that own copies of what they use (a coroutine lambda
// would read its captures through a closure that may be gone by the time it resumes).
QCoro::Task<MCPToolResult> runStatus(std::function<QCoro::Task<MCPStatusSnapshot>()> status)
{
    // Calling an empty std::function would throw std::bad_function_call; this check gives the
    // failure a readable text instead. As the throw is inside a coroutine, it reaches the caller
    // when the task is awaited.
    if (!status)
        throw MCPServiceError(QStringLiteral("Recording status unavailable"));
    auto reading = awaitOnCurrentThread(status());
    const MCPStatusSnapshot snapshot = co_await std::move(reading);
    co_return MCPToolResult::success(mcpStatusJson(snapshot));
}

QCoro::Task<MCPToolResult> runList(std::function<QCoro::Task<MCPSessionQueryResult>(int, int)> list, MCPToolCall call)
{
    if (!list)
        throw MCPServiceError(QStringLiteral("Session listing unavailable"));
    // Both numbers are brought into range before the callback sees them: a limit of 500 with an
    // offset of -3 becomes list(200, 0). The callback does the paging itself and returns a single
    // page.
    const int limit = mcpEffectiveLimit(optionalInt(call.arguments, "limit"));
    const int offset = nonNegative(optionalInt(call.arguments, "offset"));
    auto listing = awaitOnCurrentThread(list(limit, offset));
    const MCPSessionQueryResult result = co_await std::move(listing);
    co_return MCPToolResult::success(mcpSessionQueryJson(result));
}

QCoro::Task<MCPToolResult> runSearch(std::function<QCoro::Task<MCPSessionQueryResult>(QString, int, int)> search,
                                     MCPToolCall call)
{
    if (!search)
        throw MCPServiceError(QStringLiteral("Session search unavailable"));
    // A query that is missing or not a string becomes an empty string here and is passed on; what
    // an empty query finds is up to the callback.
    const QString query = call.arguments.value(QStringLiteral("query")).toString();
    const int limit = mcpEffectiveLimit(optionalInt(call.arguments, "limit"));
    const int offset = nonNegative(optionalInt(call.arguments, "offset"));
    auto searching = awaitOnCurrentThread(search(query, limit, offset));
    const MCPSessionQueryResult result = co_await std::move(searching);
    co_return MCPToolResult::success(mcpSessionQueryJson(result));
}

// Answers from the live transcript when it has the session, else from the stored one. The live
// pointer is not owned and is used inside the coroutine, so the transcript must outlive the calls.
QCoro::Task<MCPToolResult> runTranscript(std::function<QCoro::Task<QList<TranscriptEntry>>(QString)> read,
                                         const MCPLiveTranscript *live, MCPToolCall call)
{
    const QString sessionId = call.arguments.value(QStringLiteral("sessionId")).toString();
    const int limit = mcpEffectiveLimit(optionalInt(call.arguments, "limit"));
    const int offset = nonNegative(optionalInt(call.arguments, "offset"));
    // This path does not wait and does not need the read callback, so a session being recorded can
    // be read even when stored transcripts are unavailable. An answer without entries still counts
    // as one and gives an empty page marked live.
    if (live) {
        if (const auto entries = live->entries(sessionId))
            co_return MCPToolResult::success(mcpTranscriptJson(sessionId, *entries, offset, limit, true));
    }
    if (!read)
        throw MCPServiceError(QStringLiteral("Transcripts unavailable"));
    // Unlike the listings, the callback takes no paging: it returns the whole transcript, and
    // mcpTranscriptJson cuts the page from it. Each further page therefore calls the callback
    // again.
    auto reading = awaitOnCurrentThread(read(sessionId));
    const QList<TranscriptEntry> entries = co_await std::move(reading);
    co_return MCPToolResult::success(mcpTranscriptJson(sessionId, entries, offset, limit, false));
}

// The callback returns the speakers as JSON text, not as a list of values, so the text has to be
// parsed before it can also be given in structured form.
QCoro::Task<MCPToolResult> runSpeakers(std::function<QCoro::Task<QString>()> list)
{
    if (!list)
        throw MCPServiceError(QStringLiteral("Speaker listing unavailable"));
    auto listing = awaitOnCurrentThread(list());
    const QString text = co_await std::move(listing);
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    // Broken JSON gives a null document, which is not an array either, so this one check covers
    // unreadable text and a wrong top level. An empty list, [], passes.
    if (!document.isArray())
        throw MCPServiceError(QStringLiteral("Failed to encode speaker list"));
    // The text stays the listing itself; the structured form wraps it in an object.
    co_return MCPToolResult::success(text, QJsonObject{{"speakers", document.array()}});
}

MCPTool statusTool(const MCPService::Dependencies &dependencies)
{
    MCPTool tool;
    tool.name = QStringLiteral("get_recording_status");
    tool.title = QStringLiteral("Recording status");
    tool.description = QStringLiteral("Whether the app is recording, ready, idle, failed or downloading a model, with the "
                                      "session being recorded.");
    tool.inputSchema = objectSchema({});
    tool.outputSchema = mcpStatusOutputSchema();
    // The handler owns a copy of the callback, so the dependencies need not outlive this function.
    // The lambda is an ordinary function that passes its copy by value to the coroutine, which
    // then no longer depends on the lambda. The call's arguments are ignored.
    tool.handler = [status = dependencies.statusCallback](MCPToolCall) { return runStatus(status); };
    return tool;
}

MCPTool listTool(const MCPService::Dependencies &dependencies)
{
    MCPTool tool;
    tool.name = QStringLiteral("list_sessions");
    tool.title = QStringLiteral("List sessions");
    tool.description = QStringLiteral("The library's sessions, newest first, one page at a time.");
    // Neither paging member is required: a call without arguments gets the first 50 rows.
    tool.inputSchema = objectSchema(pagingProperties());
    tool.outputSchema = sessionPageSchema();
    tool.handler = [list = dependencies.listSessionsCallback](MCPToolCall call) { return runList(list, std::move(call)); };
    return tool;
}

MCPTool searchTool(const MCPService::Dependencies &dependencies)
{
    MCPTool tool;
    tool.name = QStringLiteral("search_sessions");
    tool.title = QStringLiteral("Search sessions");
    tool.description = QStringLiteral("Sessions whose title, transcript or speakers contain every word of the query, "
                                      "newest first.");
    // A copy, so adding the query here leaves the shared paging properties, and with them the
    // schema of list_sessions, as they were.
    QJsonObject properties = pagingProperties();
    properties.insert(QStringLiteral("query"),
                      QJsonObject{{"type", "string"}, {"maxLength", 1000}, {"description", "Words to look for."}});
    tool.inputSchema = objectSchema(properties, {"query"});
    tool.outputSchema = sessionPageSchema();
    tool.handler = [search = dependencies.searchSessionsCallback](MCPToolCall call) {
        return runSearch(search, std::move(call));
    };
    return tool;
}

MCPTool transcriptTool(const MCPService::Dependencies &dependencies, const MCPLiveTranscript *live)
{
    MCPTool tool;
    tool.name = QStringLiteral("get_transcript");
    tool.title = QStringLiteral("Read a transcript");
    tool.description = QStringLiteral("The transcript of a session, one page of entries at a time; while the session is "
                                      "being recorded, the entries written so far.");
    // Starts from a copy of the shared paging properties, as the search does, and changes it for
    // entries instead of rows.
    QJsonObject properties = pagingProperties();
    properties.insert(QStringLiteral("sessionId"),
                      QJsonObject{{"type", "string"}, {"maxLength", 64}, {"description", "The session's identifier."}});
    // Replaces the member copied from the paging properties. Only the description differs, entries
    // in place of rows; the least value stays 1, and 0 for the offset below.
    properties.insert(QStringLiteral("limit"), bounded(type("integer", "Entries to return: 50 when not given, at most 200."), 1));
    properties.insert(QStringLiteral("offset"), bounded(type("integer", "Entries to skip, for the next page."), 0));
    tool.inputSchema = objectSchema(properties, {"sessionId"});
    // In an entry, source and speaker are declared but not required, matching entryJson, which
    // omits them when unknown. isLive tells a client that the total may still grow between two
    // pages.
    tool.outputSchema = objectSchema(
        {{"sessionId", type("string")},
         {"isLive", type("boolean", "Whether the session is being recorded and the entries are those written so far.")},
         {"totalCount", type("integer")},
         {"offset", type("integer")},
         {"hasMore", type("boolean")},
         {"nextOffset", type("integer")},
         {"entries", arrayOf(objectSchema({{"id", type("integer", "Segment number.")},
                                           {"timestamp", type("string")},
                                           {"start", type("number", "Seconds from the session's start.")},
                                           {"duration", type("number")},
                                           {"text", type("string")},
                                           {"source", QJsonObject{{"type", "string"}, {"enum", QJsonArray{"microphone", "systemAudio"}}}},
                                           {"speaker", type("string", "A stored speaker's identifier, as list_speakers gives it, "
                                                                      "or the label of a voice nobody has named yet.")}},
                                          {"id", "timestamp", "start", "duration", "text"}, false))}},
        {"sessionId", "isLive", "totalCount", "offset", "hasMore", "nextOffset", "entries"}, false);
    // Captures the pointer, not the entries, so each call sees what has been written by then. The
    // pointed-to transcript must live as long as this handler can be called.
    tool.handler = [read = dependencies.readTranscriptCallback, live](MCPToolCall call) {
        return runTranscript(read, live, std::move(call));
    };
    return tool;
}

MCPTool speakersTool(const MCPService::Dependencies &dependencies)
{
    MCPTool tool;
    tool.name = QStringLiteral("list_speakers");
    tool.title = QStringLiteral("List speakers");
    tool.description = QStringLiteral("The speakers the app knows by voice, with when each was last heard.");
    tool.inputSchema = objectSchema({});
    // The listing is an array, while structured output is an object, so the array sits under
    // "speakers", as runSpeakers wraps it.
    tool.outputSchema = objectSchema(
        {{"speakers", arrayOf(objectSchema({{"speakerId", type("string", "The speaker's identifier: a lower-case UUID.")},
                                            {"name", type("string")},
                                            {"lastSeenAt", type("string")}},
                                           {"speakerId", "name", "lastSeenAt"}, false))}},
        {"speakers"}, false);
    tool.handler = [list = dependencies.listSpeakersCallback](MCPToolCall) { return runSpeakers(list); };
    return tool;
}

} // namespace

// Gives a stored speaker one spelling, whatever form the label has, so an agent can compare it
// with the identifiers from list_speakers. The prefix is matched in any case and removed, together
// with spaces around it.
QString mcpSpeakerText(const QString &label)
{
    QString bare = label.trimmed();
    if (bare.startsWith(QLatin1String("uuid:"), Qt::CaseInsensitive))
        bare = bare.mid(5).trimmed();
    // Text that is not a UUID gives a null id. The lengths tested below are those of a UUID
    // without braces, 36, and with them, 38; anything else is treated as a plain label.
    const QUuid id = QUuid::fromString(bare);
    // A stored speaker by the identifier list_speakers gives; a voice nobody named by its label.
    if (!id.isNull() && (bare.size() == 36 || bare.size() == 38))
        return id.toString(QUuid::WithoutBraces).toLower();
    // Returns the label as it came, not the trimmed text, so " Voice 2 " keeps its spaces.
    return label;
}

// Describes what mcpStatusJson writes. The enum repeats the texts of statusRawValue, so a new
// status has to be added in both places. Only the status is required, as the other members are
// written when they have a value.
QJsonObject mcpStatusOutputSchema()
{
    return objectSchema({{"status", QJsonObject{{"type", "string"},
                                                {"enum", QJsonArray{"recording", "ready", "idle", "error", "downloadingModel"}}}},
                         {"sessionId", type("string")},
                         {"errorMessage", type("string")},
                         {"downloadProgress", type("number", "Fraction done, 0 to 1.")}},
                        {"status"}, false);
}

// No limit gives 50, while an explicit 0 stays 0 and does not turn into the default. Out of range
// values are cut, not refused: -5 becomes 0 and 500 becomes 200.
int mcpEffectiveLimit(const std::optional<int> &requested)
{
    if (!requested)
        return kMCPDefaultLimit;
    return qBound(0, *requested, kMCPMaximumLimit);
}

QString mcpDateText(const QDateTime &date)
{
    // An invalid date becomes an empty string, so the member holding it is still present and still
    // a string.
    if (!date.isValid())
        return QString();
    QDateTime utc = date.toUTC();
    // Rebuilding the time from whole seconds cuts the milliseconds without rounding: 12:30:15.987
    // at two hours ahead of UTC is written as 10:30:15Z.
    utc.setTime(QTime(utc.time().hour(), utc.time().minute(), utc.time().second()));
    return utc.toString(Qt::ISODate);
}

// Members without a value are left out, not written as null, so an agent tests for presence.
QJsonObject mcpStatusJson(const MCPStatusSnapshot &snapshot)
{
    QJsonObject object{{"status", MCPStatusSnapshot::statusRawValue(snapshot.status)}};
    if (snapshot.currentSessionId)
        object.insert(QStringLiteral("sessionId"), *snapshot.currentSessionId);
    if (snapshot.errorMessage)
        object.insert(QStringLiteral("errorMessage"), *snapshot.errorMessage);
    if (snapshot.downloadProgress)
        object.insert(QStringLiteral("downloadProgress"), *snapshot.downloadProgress);
    return object;
}

// Turns one page of sessions into JSON in the order of the rows. The total, hasMore and nextOffset
// are passed on as the query reported them; they are not worked out from the rows, which are just
// one page.
QJsonObject mcpSessionQueryJson(const MCPSessionQueryResult &result)
{
    QJsonArray sessions;
    for (const MCPSessionQueryResult::Row &row : result.rows) {
        QJsonObject object{{"sessionId", row.sessionId},
                           {"startedAt", mcpDateText(row.startedAt)},
                           {"durationSeconds", row.duration},
                           {"speakers", QJsonArray::fromStringList(row.speakerNames)},
                           {"hasAudio", row.hasAudio},
                           {"isActive", row.isActive}};
        // A session still being recorded has no end time, so the member is absent. An empty title
        // is treated like a missing one.
        if (row.endedAt)
            object.insert(QStringLiteral("endedAt"), mcpDateText(*row.endedAt));
        if (row.title && !row.title->isEmpty())
            object.insert(QStringLiteral("title"), *row.title);
        if (row.entryCount)
            object.insert(QStringLiteral("entryCount"), *row.entryCount);
        sessions.append(object);
    }
    return QJsonObject{{"sessions", sessions},
                       {"totalCount", result.totalCount},
                       {"hasMore", result.hasMore},
                       {"nextOffset", result.nextOffset}};
}

// Cuts one page out of the full entry list. The offset must not be negative, as it is used
// directly as an index; runTranscript sees to that before calling.
QJsonObject mcpTranscriptJson(const QString &sessionId, const QList<TranscriptEntry> &entries, int offset, int limit,
                              bool isLive)
{
    QJsonArray page;
    // The sum is made in qsizetype, because an offset near the top of int plus the limit would
    // overflow an int where qsizetype is wider.
    const qsizetype end = qMin<qsizetype>(entries.size(), qsizetype(offset) + limit);
    for (qsizetype i = offset; i < end; ++i)
        page.append(entryJson(entries[i]));
    // With 120 entries, offset 100 and limit 50, end is 120: the page has 20 entries, next is 120
    // and hasMore is false. With offset 500 the loop does not run, and the maximum keeps next at
    // 500 instead of sending the client back to 120.
    const int next = int(qMax<qsizetype>(offset, end));
    return QJsonObject{{"sessionId", sessionId},
                       {"isLive", isLive},
                       {"totalCount", int(entries.size())},
                       {"offset", offset},
                       {"hasMore", next < entries.size()},
                       {"nextOffset", next},
                       {"entries", page}};
}

// These texts are what agents read and what the output schema lists, so they must stay the same
// even if an enumerator is renamed. The switch has no default, which lets a compiler warn about an
// unhandled status.
QString MCPStatusSnapshot::statusRawValue(Status status)
{
    switch (status) {
    case Status::recording:
        return QStringLiteral("recording");
    case Status::ready:
        return QStringLiteral("ready");
    case Status::idle:
        return QStringLiteral("idle");
    case Status::error:
        return QStringLiteral("error");
    case Status::downloadingModel:
        return QStringLiteral("downloadingModel");
    }
    // Reached only by a value outside the enumerators.
    return QStringLiteral("idle");
}

// The dependencies are needed only during this call, since the handlers copy their callbacks. The
// live transcript is kept as a pointer and must outlive the registry's use of the tools.
void addMCPReadTools(MCPToolRegistry &registry, const MCPService::Dependencies &dependencies,
                     const MCPLiveTranscript *liveTranscript)
{
    registry.add(statusTool(dependencies));
    registry.add(listTool(dependencies));
    registry.add(searchTool(dependencies));
    registry.add(transcriptTool(dependencies, liveTranscript));
    registry.add(speakersTool(dependencies));
}

} // namespace orvella::core
