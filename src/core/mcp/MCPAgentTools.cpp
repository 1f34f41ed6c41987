/*
 * Defines the tools through which an agent changes the recording or the stored library, and puts
 * them in the registry. Each builder copies the callbacks it needs out of the dependencies into
 * the tool's handler, so a handler does not refer back to the dependencies object. On a call, the
 * handler starts one of the run coroutines, which checks that its callback is set, awaits it and
 * shapes the JSON answer. Answers that the application gives as text are parsed before they are
 * passed on; the remaining ones are built here. Failures travel as exceptions through the awaited
 * task, so an answer is made only after the callback has completed.
 */
#include "core/mcp/MCPAgentTools.h"

#include "core/mcp/MCPReadTools.h"
#include "core/mcp/MCPServiceError.h"
#include "core/mcp/MCPToolSchema.h"
#include "platform/ThreadHop.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <limits>

namespace orvella::core {

namespace {

using tool_schema::objectSchema;
using tool_schema::type;

// The limit becomes the JSON Schema keyword maxLength, which counts characters, not bytes of
// UTF-8. The description is read as UTF-8, so a literal may hold non-ASCII text.
QJsonObject boundedString(int maxLength, const char *description)
{
    return QJsonObject{{"type", "string"}, {"maxLength", maxLength}, {"description", QString::fromUtf8(description)}};
}

// Built on first use and then shared by the schemas that take a session. C++ initialises a local
// static once even when threads race for it, and the reference stays good until the program ends.
const QJsonObject &sessionIdProperty()
{
    static const QJsonObject property = boundedString(64, "The session's identifier.");
    return property;
}

const QJsonObject &speakerIdProperty()
{
    // A UUID in its usual form has 36 characters, or 41 with the "uuid:" prefix, so the accepted
    // spellings fit within 64.
    static const QJsonObject property = boundedString(64, "The speaker's identifier, as list_speakers gives it (a lower-case "
                                                          "UUID; capitals or a \"uuid:\" prefix are accepted too).");
    return property;
}

// The callback's compact JSON object text as the tool's answer; anything else is the
// application's fault, never passed on as a success.
MCPToolResult objectResult(const QString &text, const QString &encodingFailure)
{
    // Malformed or empty text gives a null document, and an array such as [1] gives a document
    // that is no object; both end in the exception. Only the outer shape is checked: the keys
    // inside are for the callback to keep in step with the tool's output schema.
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject())
        throw MCPServiceError(encodingFailure);
    // The text goes on exactly as the callback wrote it, next to the object parsed from it, so the
    // two forms of the answer cannot disagree.
    return MCPToolResult::success(text, document.object());
}

// The handlers' work, as coroutines that own copies of what they use (a coroutine lambda
// would read its captures through a closure that may be gone by the time it resumes).
QCoro::Task<MCPToolResult> runRecording(std::function<QCoro::Task<>(MCPRecordingAction)> recording,
                                        std::function<QCoro::Task<MCPStatusSnapshot>()> status, MCPRecordingAction action)
{
    // Calling an empty std::function would throw std::bad_function_call, which tells an agent
    // nothing. As this runs inside a coroutine, the exception is kept in the task and reaches
    // whoever awaits it, not the code that called the handler.
    if (!recording)
        throw MCPServiceError(QStringLiteral("Recording control unavailable"));
    auto acting = awaitOnCurrentThread(recording(std::move(action)));
    co_await std::move(acting);
    // The agent learns what the recording does now, with the session it writes.
    MCPStatusSnapshot snapshot;
    // The status is read only once the action has finished, otherwise the answer could describe
    // the state before it. A missing status callback does not fail the call, since the action has
    // already taken effect; the answer is then that of a default-constructed snapshot.
    if (status) {
        auto reading = awaitOnCurrentThread(status());
        snapshot = co_await std::move(reading);
    }
    co_return MCPToolResult::success(mcpStatusJson(snapshot));
}

QCoro::Task<MCPToolResult> runIdentify(std::function<QCoro::Task<QString>(QString, QStringList)> identify, MCPToolCall call)
{
    if (!identify)
        throw MCPServiceError(QStringLiteral("Speaker naming unavailable"));
    // The order must be kept, because the names are matched to the speakers by who speaks first.
    // An element that is not a string becomes an empty string and is not dropped, so the later
    // names do not move up: ["Ann", 5, "Bo"] gives "Ann", "", "Bo".
    QStringList names;
    for (const QJsonValue &name : call.arguments.value(QStringLiteral("names")).toArray())
        names.append(name.toString());
    auto naming = awaitOnCurrentThread(identify(call.arguments.value(QStringLiteral("sessionId")).toString(), names));
    const QString text = co_await std::move(naming);
    co_return objectResult(text, QStringLiteral("Failed to encode speaker identification result"));
}

QCoro::Task<MCPToolResult> runReassign(std::function<QCoro::Task<QString>(QString, int, QString)> reassign, MCPToolCall call)
{
    // JSON numbers are held as doubles, so the range has to be checked before the conversion to
    // int: converting a double that int cannot hold is undefined behaviour. 2147483647 passes,
    // while 2147483648 and -1 are refused.
    const double segment = call.arguments.value(QStringLiteral("segmentId")).toDouble();
    if (segment < 0 || segment > double(std::numeric_limits<int>::max()))
        throw MCPServiceError(QStringLiteral("Invalid segment ID"));
    // Comes after the range check, so a bad segment number is reported as such even when no
    // callback is set.
    if (!reassign)
        throw MCPServiceError(QStringLiteral("Segment reassignment unavailable"));
    auto moving = awaitOnCurrentThread(reassign(call.arguments.value(QStringLiteral("sessionId")).toString(), int(segment),
                                                call.arguments.value(QStringLiteral("speakerId")).toString()));
    const QString text = co_await std::move(moving);
    co_return objectResult(text, QStringLiteral("Failed to encode segment reassignment result"));
}

// The callback returns nothing, so a removal that was refused or failed can be reported only by an
// exception. Reaching the answer means that the callback completed.
QCoro::Task<MCPToolResult> runRemoveSpeaker(std::function<QCoro::Task<>(QString, MCPCaller)> remove, MCPToolCall call)
{
    if (!remove)
        throw MCPServiceError(QStringLiteral("GDPR service unavailable"));
    // Kept in a local because it is needed twice, for the callback and for the answer. The answer
    // repeats the identifier as the agent wrote it: capitals or a prefix come back unchanged.
    const QString speakerId = call.arguments.value(QStringLiteral("speakerId")).toString();
    auto removing = awaitOnCurrentThread(remove(speakerId, mcpCallerOf(call)));
    co_await std::move(removing);
    co_return MCPToolResult::success(QJsonObject{{"speakerId", speakerId}, {"removed", true}});
}

// Works like runRemoveSpeaker, except that the callback also answers how many sessions went with
// the speaker. That number is passed on as it is, so the agent learns how far the deletion
// reached.
QCoro::Task<MCPToolResult> runForgetSpeaker(std::function<QCoro::Task<int>(QString, MCPCaller)> forget, MCPToolCall call)
{
    if (!forget)
        throw MCPServiceError(QStringLiteral("GDPR service unavailable"));
    const QString speakerId = call.arguments.value(QStringLiteral("speakerId")).toString();
    auto forgetting = awaitOnCurrentThread(forget(speakerId, mcpCallerOf(call)));
    const int sessionsDeleted = co_await std::move(forgetting);
    co_return MCPToolResult::success(
        QJsonObject{{"speakerId", speakerId}, {"forgotten", true}, {"sessionsDeleted", sessionsDeleted}});
}

// The caller goes along with the identifier, so the application has the name, access level and
// cancellation of the request at hand when it decides about the deletion.
QCoro::Task<MCPToolResult> runDeleteSession(std::function<QCoro::Task<>(QString, MCPCaller)> remove, MCPToolCall call)
{
    if (!remove)
        throw MCPServiceError(QStringLiteral("Session deletion unavailable"));
    const QString sessionId = call.arguments.value(QStringLiteral("sessionId")).toString();
    auto deleting = awaitOnCurrentThread(remove(sessionId, mcpCallerOf(call)));
    co_await std::move(deleting);
    co_return MCPToolResult::success(QJsonObject{{"sessionId", sessionId}, {"deleted", true}});
}

MCPTool startRecordingTool(const MCPService::Dependencies &dependencies)
{
    MCPTool tool;
    // These flags describe the tool to the agent. Starting counts as idempotent because a call
    // made while a recording runs does not start a second one.
    tool.readOnly = false;
    tool.destructive = false;
    tool.idempotent = true;
    tool.name = QStringLiteral("start_recording");
    tool.title = QStringLiteral("Start recording");
    tool.description = QStringLiteral("Starts a recording owned by this agent, unless one already runs. Answers the "
                                      "recording status with the session being recorded.");
    tool.inputSchema = objectSchema({});
    tool.outputSchema = mcpStatusOutputSchema();
    // The lambda is an ordinary function that returns the coroutine's task. It hands over copies
    // of both callbacks and builds the caller before it returns, so the task needs neither the
    // closure nor the call afterwards.
    tool.handler = [recording = dependencies.recordingCallback, status = dependencies.statusCallback](MCPToolCall call) {
        return runRecording(recording, status, MCPRecordingAction::start(mcpCallerOf(call)));
    };
    return tool;
}

MCPTool stopRecordingTool(const MCPService::Dependencies &dependencies)
{
    MCPTool tool;
    tool.readOnly = false;
    tool.destructive = false;
    tool.idempotent = true;
    tool.name = QStringLiteral("stop_recording");
    tool.title = QStringLiteral("Stop recording");
    tool.description = QStringLiteral("Stops the recording and saves it. With sessionId, only while that session is "
                                      "the one being recorded. A recording the user started is stopped only with the "
                                      "user's consent, unless this app is Trusted.");
    // No list of required properties is given, so sessionId may be left out.
    tool.inputSchema = objectSchema({{"sessionId", sessionIdProperty()}});
    tool.outputSchema = mcpStatusOutputSchema();
    tool.handler = [recording = dependencies.recordingCallback, status = dependencies.statusCallback](MCPToolCall call) {
        const QJsonValue session = call.arguments.value(QStringLiteral("sessionId"));
        // Absent and empty are different cases: without a string the stop names no session, while
        // "" is passed on as the session expected. Turning a missing value into an empty string
        // would lose that difference.
        std::optional<QString> expected = session.isString() ? std::optional<QString>(session.toString()) : std::nullopt;
        return runRecording(recording, status, MCPRecordingAction::stop(std::move(expected), mcpCallerOf(call)));
    };
    return tool;
}

MCPTool identifySpeakersTool(const MCPService::Dependencies &dependencies)
{
    MCPTool tool;
    tool.readOnly = false;
    // Marked destructive because segments that already have a speaker can be given to another one.
    tool.destructive = true;
    // A second call finds the speakers the first made, but groups by the labels it wrote.
    tool.idempotent = false;
    tool.name = QStringLiteral("identify_speakers");
    tool.title = QStringLiteral("Name a session's speakers");
    tool.description = QStringLiteral(
        "Names the speakers of a stored session from a list of names, in order of who speaks first: the session's "
        "system-audio segments are split into as many groups as there are names and each group is given to the "
        "stored speaker of that name (created when there is none). All or nothing.");
    tool.inputSchema = objectSchema(
        {{"sessionId", sessionIdProperty()},
         {"names", QJsonObject{{"type", "array"},
                               {"items", QJsonObject{{"type", "string"}, {"maxLength", 200}}},
                               {"minItems", 1},
                               {"maxItems", 32},
                               {"description", "The speakers' names."}}}},
        {"sessionId", "names"});
    // Describes the text that the identify callback produces, which is passed on without a check
    // of its keys. A field renamed on one side has to be renamed on the other.
    tool.outputSchema = objectSchema(
        {{"sessionId", type("string")},
         {"assignments", QJsonObject{{"type", "array"},
                                     {"items", objectSchema({{"name", type("string")},
                                                             {"speakerId", type("string")},
                                                             {"segments", QJsonObject{{"type", "array"}, {"items", type("integer")}}},
                                                             {"created", type("boolean", "Whether this request created the speaker.")}},
                                                            {"name", "speakerId", "segments", "created"}, false)}}}},
        {"sessionId", "assignments"}, false);
    tool.handler = [identify = dependencies.identifySpeakersCallback](MCPToolCall call) {
        return runIdentify(identify, std::move(call));
    };
    return tool;
}

MCPTool reassignSegmentTool(const MCPService::Dependencies &dependencies)
{
    MCPTool tool;
    tool.readOnly = false;
    tool.destructive = true;
    // Repeating the same call names the same speaker for the same segment, so it leaves the
    // library as the first call did. It is still destructive, as the earlier assignment is
    // replaced.
    tool.idempotent = true;
    tool.name = QStringLiteral("reassign_segment_speaker");
    tool.title = QStringLiteral("Move a segment to a speaker");
    tool.description = QStringLiteral("Gives one transcript segment of a stored session to a stored speaker.");
    tool.inputSchema = objectSchema({{"sessionId", sessionIdProperty()},
                                     {"segmentId", type("integer", "The segment's number (the id of get_transcript's entries).")},
                                     {"speakerId", speakerIdProperty()}},
                                    {"sessionId", "segmentId", "speakerId"});
    tool.outputSchema = objectSchema(
        {{"sessionId", type("string")}, {"segmentId", type("integer")}, {"speakerId", type("string")}},
        {"sessionId", "segmentId", "speakerId"}, false);
    tool.handler = [reassign = dependencies.reassignSegmentSpeakerCallback](MCPToolCall call) {
        return runReassign(reassign, std::move(call));
    };
    return tool;
}

MCPTool removeSpeakerTool(const MCPService::Dependencies &dependencies)
{
    MCPTool tool;
    tool.readOnly = false;
    tool.destructive = true;
    tool.idempotent = true;
    tool.name = QStringLiteral("remove_speaker");
    tool.title = QStringLiteral("Remove a speaker");
    tool.description = QStringLiteral("Deletes a stored speaker and their voice profile; their sessions keep their text. "
                                      "Asks the user first unless this app is Trusted.");
    tool.inputSchema = objectSchema({{"speakerId", speakerIdProperty()}}, {"speakerId"});
    tool.outputSchema = objectSchema({{"speakerId", type("string")}, {"removed", type("boolean")}}, {"speakerId", "removed"}, false);
    // With a token client, mcpCallerOf gives the application the token's client identifier and not
    // a row identifier.
    tool.requiresTokenClient = true;
    tool.handler = [remove = dependencies.removeSpeakerCallback](MCPToolCall call) {
        return runRemoveSpeaker(remove, std::move(call));
    };
    return tool;
}

// Goes further than remove_speaker, which leaves the sessions in place; hence the separate tool
// and the count of deleted sessions in its answer.
MCPTool forgetSpeakerTool(const MCPService::Dependencies &dependencies)
{
    MCPTool tool;
    tool.readOnly = false;
    tool.destructive = true;
    tool.idempotent = true;
    tool.name = QStringLiteral("forget_speaker");
    tool.title = QStringLiteral("Forget a speaker");
    tool.description = QStringLiteral("Erases a speaker's voice so it is never recognised again, and deletes every "
                                      "session they speak in. Asks the user first unless this app is Trusted.");
    tool.inputSchema = objectSchema({{"speakerId", speakerIdProperty()}}, {"speakerId"});
    tool.outputSchema = objectSchema(
        {{"speakerId", type("string")}, {"forgotten", type("boolean")}, {"sessionsDeleted", type("integer")}},
        {"speakerId", "forgotten", "sessionsDeleted"}, false);
    tool.requiresTokenClient = true;
    tool.handler = [forget = dependencies.forgetSpeakerCallback](MCPToolCall call) {
        return runForgetSpeaker(forget, std::move(call));
    };
    return tool;
}

MCPTool deleteSessionTool(const MCPService::Dependencies &dependencies)
{
    MCPTool tool;
    tool.readOnly = false;
    tool.destructive = true;
    tool.idempotent = true;
    tool.name = QStringLiteral("delete_session");
    tool.title = QStringLiteral("Delete a session");
    tool.description = QStringLiteral("Deletes a stored session for good: its transcript, audio and key. Asks the user "
                                      "first unless this app is Trusted.");
    tool.inputSchema = objectSchema({{"sessionId", sessionIdProperty()}}, {"sessionId"});
    tool.outputSchema = objectSchema({{"sessionId", type("string")}, {"deleted", type("boolean")}}, {"sessionId", "deleted"}, false);
    tool.requiresTokenClient = true;
    // The captured callback has the same signature as the one for removing a speaker, so the
    // compiler would not notice if the two were swapped.
    tool.handler = [remove = dependencies.deleteSessionCallback](MCPToolCall call) {
        return runDeleteSession(remove, std::move(call));
    };
    return tool;
}

} // namespace

// A token client is known to the callbacks by its bare client identifier, another client by its
// whole row identifier, as its tokenClientID is empty. For example, token client "abc" gives
// "abc", and bundle "org.example.app" with team "T1" gives "org.example.app|T1|signing-identity".
// The two forms cannot collide, since a valid client identifier has no "|".
MCPCaller mcpCallerOf(const MCPToolCall &call)
{
    const MCPClientIdentity &client = call.client;
    return MCPCaller{client.recordKind().isToken() ? client.recordKind().tokenClientID : client.rowIdentifier(),
                     client.displayName(), call.accessLevel, call.cancellation};
}

// The handlers copy the callbacks as they are at this moment, so the dependencies must be filled
// in before this call; a callback set later does not reach the tools.
void addMCPAgentTools(MCPToolRegistry &registry, const MCPService::Dependencies &dependencies)
{
    registry.add(startRecordingTool(dependencies));
    registry.add(stopRecordingTool(dependencies));
    registry.add(identifySpeakersTool(dependencies));
    registry.add(reassignSegmentTool(dependencies));
    registry.add(removeSpeakerTool(dependencies));
    registry.add(forgetSpeakerTool(dependencies));
    registry.add(deleteSessionTool(dependencies));
}

} // namespace orvella::core
