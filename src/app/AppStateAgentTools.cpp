// The agent tools that change the library: naming a session's speakers, moving a segment, and
// removing or forgetting a speaker or deleting a session with the user's consent.
#include "app/AppState.h"

#include "app/AgentConsent.h"
#include "core/library/AuditStore.h"
#include "core/library/LibraryErrors.h"
#include "core/library/SessionService.h"
#include "core/library/SpeakerMemoryService.h"
#include "core/mcp/MCPServiceError.h"
#include "platform/AppStateRecordingSessionService.h"
#include "platform/Clock.h"
#include "platform/GDPRComplianceServiceProtocol.h"
#include "platform/Logger.h"
#include "platform/NotificationCenter.h"
#include "platform/SessionServiceProtocol.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QPointer>
#include <QUuid>

#include <algorithm>
#include <cmath>

namespace orvella {

namespace {

// The function-local static is built once, on first use, so logging does not depend on the
// start-up order of globals.
const Logger &log()
{
    static const Logger logger{QStringLiteral("AppState")};
    return logger;
}

// The placeholder voice of a name-made speaker has this many components.
constexpr int kPlaceholderDimension = 192;

// An agent's speaker identifier: the lower-case UUID every tool answers with, or the same in
// capitals, in braces or as the transcripts' stored form with its "uuid:" prefix.
std::optional<QUuid> speakerUuid(const QString &text)
{
    // Blanks are trimmed before and after the prefix is cut, so " UUID: 1b4e..." reads like the
    // bare identifier.
    QString bare = text.trimmed();
    if (bare.startsWith(QLatin1String("uuid:"), Qt::CaseInsensitive))
        bare = bare.mid(5).trimmed();
    const QUuid uuid = QUuid::fromString(bare);
    // `QUuid::fromString` answers malformed text with the null UUID, so bad input and an all-zero
    // identifier both come back as no value, which the callers report as an invalid format.
    if (uuid.isNull())
        return std::nullopt;
    return uuid;
}

// The form the replies carry; `speakerUuid` reads it back, so an agent can pass an answer's
// identifier into the next request.
QString lowerUuid(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toLower();
}

// A `QJsonObject` keeps its keys sorted, so in the text "assignments" comes before "sessionId",
// however the initializer lists them.
QString compactJson(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Hands back the pointer it was given or throws, so callers can dereference the result without a
// check of their own.
std::shared_ptr<core::SpeakerMemoryService> requireMemory(const std::shared_ptr<core::SpeakerMemoryService> &memory)
{
    if (!memory)
        throw core::MCPServiceError(QStringLiteral("Speaker memory unavailable"));
    return memory;
}

// The stored speaker an agent may act on: known and not withdrawn (agents never see withdrawn
// speakers, and their record exists only so that their voice is never collected again).
QCoro::Task<core::StoredSpeaker> requireActiveSpeaker(std::shared_ptr<core::SpeakerMemoryService> memory, QUuid speakerId)
{
    // `memory` is taken by value, so the service stays alive in the coroutine's frame while the
    // listing is awaited.
    auto listing = requireMemory(memory)->listSpeakers();
    const QList<core::StoredSpeaker> speakers = co_await std::move(listing);
    for (const core::StoredSpeaker &speaker : speakers) {
        if (speaker.id == speakerId && !speaker.isWithdrawn)
            co_return speaker;
    }
    // Unknown and withdrawn speakers end in the same message, so the agent does not learn that a
    // withdrawn record exists.
    throw core::MCPServiceError(QStringLiteral("Speaker not found"));
}

// A request the agent cancelled, or whose agent went, while it waited is not carried out.
void requireRequestStillOpen(const core::MCPCaller &caller)
{
    // The destructive requests call this right before the change. Consent alone does not cover it:
    // a trusted client's cancellation is not looked at in `authorizeAgentChange`, and an enabled
    // one may cancel while the audit record is being written.
    if (caller.cancellation.isCancelled())
        throw core::MCPConsentDeclinedError(QStringLiteral("The request was cancelled. Nothing was changed."));
}

QString sessionDisplayName(const core::LibrarySession &session)
{
    // A title made only of blanks counts as none. The start time in local, long form then names
    // the session in the question to the user.
    if (session.title && !session.title->trimmed().isEmpty())
        return session.title->trimmed();
    return QLocale().toString(session.startedAt.toLocalTime(), QLocale::LongFormat);
}

} // namespace

// ---- Naming and moving ---------------------------------------------------------------------

QList<QList<int>> AppState::speakerSegmentGroups(const QList<core::TranscriptEntry> &entries, int requestedSpeakerCount)
{
    // Gives one list of segment ids for each requested speaker, in the order of the request. The
    // transcript's own labels decide when there are enough of them; otherwise the segments are cut
    // into consecutive runs. Groups can be empty here, and `identifySpeakersViaMCP` refuses them.
    const int count = requestedSpeakerCount;
    if (count < 1)
        return {};
    QList<QList<int>> groups(count);
    if (entries.isEmpty())
        return groups;

    QStringList distinctLabels;
    QList<QPair<QString, int>> labelled;
    for (const core::TranscriptEntry &entry : entries) {
        if (!entry.speaker)
            continue;
        // Labels that differ only in case or outer blanks are one speaker, so "Speaker 1" and "
        // speaker 1" share a group.
        const QString label = entry.speaker->trimmed().toLower();
        if (label.isEmpty())
            continue;
        labelled.append({label, entry.id});
        // The list keeps the order of first appearance, and a label's index in it is its group
        // number. The caller therefore has to sort the entries first, or the names would go to the
        // wrong voices.
        if (!distinctLabels.contains(label))
            distinctLabels.append(label);
    }
    // With more labels than names, the labels that appear first win. For two names and the labels
    // a, b, c, the segments of c have index 2, fail `k < count` below and keep the speaker they
    // had.
    if (distinctLabels.size() >= count) {
        QList<QList<int>> byLabel(count);
        for (const auto &[label, segment] : labelled) {
            const qsizetype k = distinctLabels.indexOf(label);
            if (k < count && !byLabel[k].contains(segment))
                byLabel[k].append(segment);
        }
        bool complete = true;
        for (QList<int> &group : byLabel) {
            std::sort(group.begin(), group.end());
            complete = complete && !group.isEmpty();
        }
        if (complete)
            return byLabel;
    }

    // Reached when there are fewer distinct labels than names, as with two names and one label.
    // Labels are then ignored, and a segment with several entries counts once.
    QList<int> segments;
    for (const core::TranscriptEntry &entry : entries) {
        if (!segments.contains(entry.id))
            segments.append(entry.id);
    }
    std::sort(segments.begin(), segments.end());
    const qsizetype n = segments.size();
    for (int k = 0; k < count; ++k) {
        // Multiplying before dividing spreads the remainder, and each run starts where the last
        // one ended, so no segment is lost or doubled. Five segments for two speakers give 0 to 2
        // and 2 to 5, which is two and three segments. One segment for two speakers gives 0 to 0
        // and 0 to 1, so the first group stays empty.
        const qsizetype from = qsizetype(k) * n / count;
        const qsizetype to = qsizetype(k + 1) * n / count;
        groups[k] = segments.mid(from, to - from);
    }
    return groups;
}

// The same seed and dimension give the same vector, with no random source involved. The result has
// unit length and at least one component, even when a dimension of zero or less is asked for.
QList<float> AppState::deterministicSpeakerEmbedding(const QString &seed, int dimension)
{
    dimension = qMax(1, dimension);
    // FNV-1a over the seed's UTF-8 bytes is the state of a xorshift generator.
    quint64 state = 0xCBF29CE484222325ULL;
    const QByteArray bytes = seed.toUtf8();
    if (bytes.isEmpty()) {
        state = 0x55C5E55DFB685F30ULL;
    } else {
        for (const char byte : bytes) {
            // The detour through `quint8` keeps bytes above 127 from being sign-extended where
            // `char` is signed. Without it, a name with accents would give different vectors on
            // different platforms.
            state ^= quint64(quint8(byte));
            state *= 0x100000001B3ULL;
        }
    }
    QList<float> vector;
    vector.reserve(dimension);
    for (int i = 0; i < dimension; ++i) {
        quint64 x = state ^ (state << 13);
        x ^= x >> 7;
        // The low 16 bits are mapped onto the range from -1 to 1: 0 becomes -1 and 65535 becomes
        // 1.
        const float component = float(quint16(x & 0xFFFF)) / 65535.0f * 2.0f - 1.0f;
        vector.append(component);
        // The component is read before this last shift, and the shifted value seeds the next
        // round. Swapping the two steps would change the vector of every name.
        state = x ^ (x << 17);
    }
    float sum = 0;
    for (const float component : vector)
        sum += component * component;
    // Dividing by the norm needs a sum above zero. A zero vector has no direction to scale, so the
    // first axis stands in for it.
    if (sum > 0) {
        const float norm = std::sqrt(sum);
        for (float &component : vector)
            component /= norm;
        return vector;
    }
    QList<float> unit(dimension, 0.0f);
    unit[0] = 1.0f;
    return unit;
}

QCoro::Task<AppState::ResolvedSpeaker> AppState::resolveOrCreateSpeakerViaMCP(QString name, double speechDuration,
                                                                               QList<core::StoredSpeaker> *existingSpeakers)
{
    // Looks for the name in the caller's list and enrols a new speaker only if there is no match.
    // The list is passed by pointer and extended after an await, so it must live until the task
    // has finished.
    const QString trimmed = name.trimmed();
    for (const core::StoredSpeaker &speaker : *existingSpeakers) {
        // Withdrawn speakers are passed over, so asking for the name of one creates a separate
        // speaker and leaves the withdrawn record alone.
        if (!speaker.isWithdrawn && speaker.name.trimmed().compare(trimmed, Qt::CaseInsensitive) == 0)
            co_return ResolvedSpeaker{speaker, false};
    }
    // A name-made vector under the placeholder identifier: stored as speech, never compared
    // with a voice, so nobody's voice is ever matched to this speaker because of it.
    std::shared_ptr<core::SpeakerMemoryService> memory = requireMemory(m_speakerServices->memoryService());
    auto enrolling = memory->enrollSpeaker(trimmed, deterministicSpeakerEmbedding(trimmed, kPlaceholderDimension),
                                           core::SpeakerMemoryService::placeholderModelIdentifier(), speechDuration);
    const core::StoredSpeaker created = co_await std::move(enrolling);
    // Later names in the same request must find this speaker. For "Anna" and "anna" the second
    // call returns the first one's record with `created` false, so a rollback removes it once.
    existingSpeakers->append(created);
    co_return ResolvedSpeaker{created, true};
}

QCoro::Task<QString> AppState::identifySpeakersViaMCP(QString sessionId, QStringList names,
                                                      std::shared_ptr<SessionServiceProtocol> sessionService)
{
    // Blank names are dropped before anything is counted, since the number of names sets the
    // number of groups: "Anna", " " and "Ben" ask for two groups, not three.
    QStringList requested;
    for (const QString &name : names) {
        const QString trimmed = name.trimmed();
        if (!trimmed.isEmpty())
            requested.append(trimmed);
    }
    if (requested.isEmpty())
        throw core::MCPServiceError(QStringLiteral("At least one non-empty speaker name is required"));
    if (!sessionService)
        throw core::MCPServiceError(QStringLiteral("The library is not open yet."));
    // Checked first so that nothing is created for a session the store will refuse to change.
    if (m_recordingService && m_recordingService->currentSessionId() == sessionId)
        throw core::SessionBeingRecordedError(sessionId);

    QPointer<AppState> self(this);
    auto reading = sessionService->loadTranscriptEntries(sessionId);
    const QList<core::TranscriptEntry> loaded = co_await std::move(reading);
    // The object can be destroyed while the task is suspended. The guarded pointer is therefore
    // tested after the await, before members are used again.
    if (!self)
        throw core::MCPServiceError(QStringLiteral("App state unavailable"));
    QList<core::TranscriptEntry> entries;
    for (const core::TranscriptEntry &entry : loaded) {
        // Only system audio is shared out among the names; segments from any other source keep
        // their speaker.
        if (entry.source == core::AudioSource::systemAudio)
            entries.append(entry);
    }
    // Speaking order decides who gets which name: the label heard first goes to the first name.
    // Entries of one segment are ordered by time, and the stable sort leaves full ties as they
    // were loaded.
    std::stable_sort(entries.begin(), entries.end(), [](const core::TranscriptEntry &a, const core::TranscriptEntry &b) {
        return a.id != b.id ? a.id < b.id : a.timestamp < b.timestamp;
    });
    if (entries.isEmpty())
        throw core::MCPServiceError(QStringLiteral("Session has no system-audio transcript segments"));
    const QList<QList<int>> groups = speakerSegmentGroups(entries, int(requested.size()));
    // Refused before any speaker is enrolled, so a request with more names than segments has
    // nothing to roll back.
    for (const QList<int> &group : groups) {
        if (group.isEmpty())
            throw core::MCPServiceError(QStringLiteral("Not enough transcript segments to identify all requested speakers"));
    }

    // Held in a local so that the rollback below can still reach the service without going through
    // this object.
    std::shared_ptr<core::SpeakerMemoryService> memory = requireMemory(m_speakerServices->memoryService());
    auto listing = memory->listSpeakers();
    QList<core::StoredSpeaker> known = co_await std::move(listing);
    if (!self)
        throw core::MCPServiceError(QStringLiteral("App state unavailable"));
    QHash<int, double> durations;
    // Several entries can share a segment id, and the longest one counts. Entries of 3 and 5
    // seconds in one segment give 5, not 8.
    for (const core::TranscriptEntry &entry : entries)
        durations[entry.id] = qMax(durations.value(entry.id, 0.0), entry.duration);

    // Speakers are found or created first and every move is one write; on any failure the
    // speakers created here are removed again, so the request leaves nothing half done.
    QList<ResolvedSpeaker> resolved;
    QHash<int, QUuid> moves;
    // C++ does not allow `co_await` inside a catch handler, so the failure is kept here and the
    // rollback, which has to wait for removals, runs after the block.
    std::exception_ptr failure;
    try {
        for (qsizetype k = 0; k < requested.size(); ++k) {
            double seconds = 0;
            for (const int segment : groups[k])
                seconds += durations.value(segment, 0.0);
            // The speech duration is at least one second, so a speaker whose segments carry no
            // duration is still enrolled with a positive value.
            auto resolving = resolveOrCreateSpeakerViaMCP(requested[k], qMax(1.0, seconds), &known);
            const ResolvedSpeaker speaker = co_await std::move(resolving);
            resolved.append(speaker);
            for (const int segment : groups[k])
                moves.insert(segment, speaker.speaker.id);
        }
        // All moves go in one call after the last name is resolved. If a name fails before that,
        // no segment has been touched.
        auto moving = sessionService->assignSegmentSpeakers(sessionId, moves);
        co_await std::move(moving);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        for (const ResolvedSpeaker &speaker : resolved) {
            // Speakers that were in the library before the request stay; only those enrolled by it
            // are taken back.
            if (!speaker.created)
                continue;
            // A removal that fails with an `OrvellaError` is logged and the loop goes on, so the
            // remaining speakers are still tried and the agent gets the original failure.
            try {
                auto removing = memory->removeSpeaker(speaker.speaker.id);
                co_await std::move(removing);
            } catch (const OrvellaError &error) {
                log().error(QStringLiteral("A speaker created for a failed naming could not be removed: %1")
                                .arg(error.localizedDescription()));
            }
        }
        std::rethrow_exception(failure);
    }

    QJsonArray assignments;
    for (qsizetype k = 0; k < resolved.size(); ++k) {
        QJsonArray segments;
        for (const int segment : groups[k])
            segments.append(segment);
        // The stored name is reported, not the requested one: asking for "anna" when "Anna" exists
        // answers "Anna" with `created` false.
        assignments.append(QJsonObject{{"name", resolved[k].speaker.name},
                                       {"speakerId", lowerUuid(resolved[k].speaker.id)},
                                       {"segments", segments},
                                       {"created", resolved[k].created}});
    }
    // The work is already stored at this point, so a destroyed object only skips the announcement
    // and the agent still gets its answer.
    if (self)
        announceAgentChange(sessionId);
    co_return compactJson(QJsonObject{{"sessionId", sessionId}, {"assignments", assignments}});
}

QCoro::Task<QString> AppState::reassignSegmentSpeakerViaMCP(QString sessionId, int segmentId, QString speakerId,
                                                            std::shared_ptr<SessionServiceProtocol> sessionService)
{
    const std::optional<QUuid> speaker = speakerUuid(speakerId);
    if (!speaker)
        throw core::MCPServiceError(QStringLiteral("Invalid speaker ID format"));
    if (!sessionService)
        throw core::MCPServiceError(QStringLiteral("The library is not open yet."));
    // The store refuses unknown speakers and segments the session does not have; a withdrawn
    // speaker is refused here, as agents may not give anyone speech of that person.
    QPointer<AppState> self(this);
    // Only the check matters, so the speaker it returns is dropped. It throws for an unknown or
    // withdrawn speaker, and the move below is then not reached.
    auto checking = requireActiveSpeaker(m_speakerServices->memoryService(), *speaker);
    co_await std::move(checking);
    auto moving = sessionService->reassignSegmentSpeakers(sessionId, QList<int>{segmentId}, *speaker);
    co_await std::move(moving);
    if (self)
        announceAgentChange(sessionId);
    co_return compactJson(QJsonObject{{"sessionId", sessionId}, {"segmentId", segmentId}, {"speakerId", lowerUuid(*speaker)}});
}

// ---- Consent and destructive requests ------------------------------------------------------

void AppState::announceAgentChange(const std::optional<QString> &sessionId)
{
    // Uses the center given to this object, or the shared default if there is none. The
    // notification carries the session id when one session changed, and an empty value after a
    // removal, a forgetting or a deletion.
    NotificationCenter &center = m_notificationCenter ? *m_notificationCenter : NotificationCenter::defaultCenter();
    center.post(NotificationNames::sessionDataDidChange(), sessionId ? QVariant(*sessionId) : QVariant());
}

// Returns normally only if the change may go ahead; every refusal is an exception. The decision is
// made first, then written to the audit log, and only then turned into an error, so refused
// requests are recorded as well.
QCoro::Task<> AppState::authorizeAgentChange(core::MCPCaller caller, QString action, std::optional<QString> sessionId,
                                             QString message, QString detail, bool cannotBeUndone)
{
    QPointer<AppState> self(this);
    QString outcome;
    QString decision;
    switch (caller.accessLevel) {
    // No question is shown to the user here, but the request is audited like the others.
    case core::MCPClientAccessLevel::trusted:
        outcome = QStringLiteral("allowed");
        decision = QStringLiteral("trusted client");
        break;
    case core::MCPClientAccessLevel::enabled: {
        // The cancellation goes along with the question, so a request that ends while it is open
        // can be answered as cancelled.
        auto asking = m_agentConsent->ask(std::move(message), std::move(detail), caller.clientId, caller.cancellation);
        const AgentConsentPrompt::Answer answer = co_await std::move(asking);
        if (!self)
            throw core::MCPServiceError(QStringLiteral("App state unavailable"));
        using Answer = AgentConsentPrompt::Answer;
        // Allowed, but the request ended meanwhile: nobody is left to act for.
        const bool ended = caller.cancellation.isCancelled();
        // Anything but a yes to a request that is still open counts as declined, including no
        // answer and a question that is already open. `decision` keeps the reason, which picks the
        // message further down.
        outcome = answer == Answer::allowed && !ended ? QStringLiteral("allowed") : QStringLiteral("declined");
        switch (answer) {
        case Answer::allowed: decision = ended ? QStringLiteral("request ended") : QStringLiteral("user allowed"); break;
        case Answer::declined: decision = QStringLiteral("user declined"); break;
        case Answer::unanswered: decision = QStringLiteral("no answer"); break;
        case Answer::cancelled: decision = QStringLiteral("request ended"); break;
        case Answer::busy: decision = QStringLiteral("question already open"); break;
        }
        break;
    }
    case core::MCPClientAccessLevel::disabled:
        outcome = QStringLiteral("denied");
        decision = QStringLiteral("access disabled");
        break;
    }

    core::MCPAuditEvent event;
    event.occurredAt = m_clock->now().toUTC();
    event.clientId = caller.clientId;
    event.clientName = caller.displayName;
    // The prefix marks the record as a decision, not as the change itself:
    // "consent:delete_session" says what was decided, whether or not the deletion then worked.
    event.action = QStringLiteral("consent:") + action;
    event.sessionId = sessionId;
    event.outcome = outcome;
    event.detail = decision;
    // A failed write is held back so that the decision keeps priority: a user's no still reaches
    // the agent as a no, even when it could not be recorded.
    std::exception_ptr auditFailure;
    // The local copy of the shared pointer keeps the store alive while the write is awaited.
    if (std::shared_ptr<core::AuditStore> audit = m_auditStore) {
        try {
            auto appending = audit->append(event);
            co_await std::move(appending);
        } catch (...) {
            auditFailure = std::current_exception();
        }
    } else {
        auditFailure = std::make_exception_ptr(core::MCPServiceError(QStringLiteral("Audit store unavailable")));
    }
    if (auditFailure)
        log().error(QStringLiteral("An agent's request could not be recorded in the audit log: %1")
                        .arg(errorDescription(auditFailure)));

    if (outcome == QStringLiteral("denied"))
        throw core::MCPServiceError(QStringLiteral("Access for this app is turned off."));
    // The reason selects the error. An open question is reported as busy, so the agent can ask
    // again later, while the other reasons are reported as a declined consent.
    if (outcome == QStringLiteral("declined")) {
        if (decision == QStringLiteral("no answer"))
            throw core::MCPConsentDeclinedError(QStringLiteral("The user did not answer within %1 seconds, so the request was "
                                                               "declined. Nothing was changed.")
                                                    .arg(qint64(AgentConsentPrompt::kTimeout.count())));
        if (decision == QStringLiteral("request ended"))
            throw core::MCPConsentDeclinedError(
                QStringLiteral("The request was cancelled before the user allowed it. Nothing was changed."));
        if (decision == QStringLiteral("question already open"))
            throw core::MCPServiceError(QStringLiteral("Busy: the user has not answered this app's previous question yet. Ask "
                                                       "again once it is answered. Nothing was changed."));
        throw core::MCPConsentDeclinedError(QStringLiteral("The user declined this request. Nothing was changed."));
    }
    // Nothing that cannot be undone runs unless its record is stored.
    if (auditFailure && cannotBeUndone)
        throw core::MCPServiceError(
            QStringLiteral("The request could not be recorded in the audit log, so nothing was changed."));
}

QCoro::Task<> AppState::removeSpeakerViaMCP(QString speakerId, core::MCPCaller caller,
                                            std::shared_ptr<GDPRComplianceServiceProtocol> gdpr)
{
    // The checks that need no waiting come first and the speaker is looked up before the user is
    // asked, so nobody is bothered with a question about a request that cannot be carried out.
    if (!gdpr)
        throw core::MCPServiceError(QStringLiteral("GDPR service unavailable"));
    const std::optional<QUuid> id = speakerUuid(speakerId);
    if (!id)
        throw core::MCPServiceError(QStringLiteral("Invalid speaker ID format"));
    QPointer<AppState> self(this);
    auto finding = requireActiveSpeaker(m_speakerServices->memoryService(), *id);
    const core::StoredSpeaker speaker = co_await std::move(finding);
    if (!self)
        throw core::MCPServiceError(QStringLiteral("App state unavailable"));
    const QString message = tr("“%1” wants to remove the speaker “%2”.", "Question whether an agent may remove a speaker; "
                                                                           "the agent's name, then the speaker's")
                                .arg(caller.displayName, speaker.name);
    const QString detail = tr("The speaker and their voice profile are deleted. Their sessions keep their text.",
                              "Explanation of the question whether an agent may remove a speaker");
    // No session id is given, because the request concerns a speaker and not one session.
    auto authorizing = authorizeAgentChange(caller, QStringLiteral("remove_speaker"), std::nullopt, message, detail);
    co_await std::move(authorizing);
    requireRequestStillOpen(caller);
    auto removing = gdpr->removeSpeaker(*id);
    co_await std::move(removing);
    if (self)
        announceAgentChange();
}

QCoro::Task<int> AppState::forgetSpeakerViaMCP(QString speakerId, core::MCPCaller caller,
                                               std::shared_ptr<GDPRComplianceServiceProtocol> gdpr,
                                               std::shared_ptr<SessionServiceProtocol> sessionService)
{
    if (!gdpr)
        throw core::MCPServiceError(QStringLiteral("GDPR service unavailable"));
    const std::optional<QUuid> id = speakerUuid(speakerId);
    if (!id)
        throw core::MCPServiceError(QStringLiteral("Invalid speaker ID format"));
    // The scan for a speaker's sessions is called on the concrete service, so another
    // implementation is refused. A null service fails the cast too. The raw pointer stays valid
    // because the `sessionService` parameter lives as long as this coroutine.
    auto *sessions = dynamic_cast<core::SessionService *>(sessionService.get());
    if (!sessions)
        throw core::MCPServiceError(QStringLiteral("The sessions of a speaker cannot be found in this library."));
    QPointer<AppState> self(this);
    auto finding = requireActiveSpeaker(m_speakerServices->memoryService(), *id);
    const core::StoredSpeaker speaker = co_await std::move(finding);

    // Forgetting deletes every session the speaker appears in: never the one being written.
    auto sessionsOfSpeaker = [sessions, id]() -> QCoro::Task<QSet<QString>> {
        // Captures live in the closure and not in the lambda's coroutine frame, so the closure
        // must outlast the task. Keeping it in a named local, and not calling a temporary, ensures
        // that.
        auto scanning = sessions->speakerAppearances(*id);
        const QList<core::SpeakerAppearance> appearances = co_await std::move(scanning);
        QSet<QString> ids;
        // A set, because a speaker can appear in one session more than once: appearances in A, A
        // and B are two sessions, and that is the number the user is told.
        for (const core::SpeakerAppearance &appearance : appearances)
            ids.insert(appearance.sessionId);
        co_return ids;
    };
    auto refuseRecorded = [this](const QSet<QString> &ids) {
        // Asks for the current recording at each call, so the second use, after consent, sees a
        // recording that began in the meantime.
        const std::optional<QString> recording = m_recordingService ? m_recordingService->currentSessionId() : std::nullopt;
        if (recording && ids.contains(*recording))
            throw core::MCPServiceError(QStringLiteral(
                "This speaker speaks in the session being recorded. Stop the recording first; nothing was changed."));
    };
    auto scanning = sessionsOfSpeaker();
    const QSet<QString> consented = co_await std::move(scanning);
    if (!self)
        throw core::MCPServiceError(QStringLiteral("App state unavailable"));
    // Checked before the question, so the user is not asked about a request that would be refused
    // anyway.
    refuseRecorded(consented);

    const int count = int(consented.size());
    const QString message = tr("“%1” wants to forget “%2”.", "Question whether an agent may forget a speaker; the agent's "
                                                               "name, then the speaker's")
                                .arg(caller.displayName, speaker.name);
    const QString detail = count == 0
        ? tr("Their voice is erased and never recognised again. They speak in no stored session.",
             "Explanation of the question whether an agent may forget a speaker who is in no session")
        : tr("Their voice is erased and never recognised again, and the %n session(s) they speak in are deleted for good.",
             "Explanation of the question whether an agent may forget a speaker", count);
    auto authorizing = authorizeAgentChange(caller, QStringLiteral("forget_speaker"), std::nullopt, message, detail);
    co_await std::move(authorizing);

    // The user may have started a recording meanwhile, or the speaker may speak in more
    // sessions now than the user agreed to lose.
    auto rescanning = sessionsOfSpeaker();
    const QSet<QString> now = co_await std::move(rescanning);
    if (!self)
        throw core::MCPServiceError(QStringLiteral("App state unavailable"));
    refuseRecorded(now);
    // The test is "no session beyond those agreed to", not equality. If the user agreed to A and
    // B, finding only A passes, while A and C is refused because C was not part of the question.
    if (!consented.contains(now))
        throw core::MCPServiceError(QStringLiteral(
            "The sessions of this speaker changed while the user was asked; nothing was changed. Ask again."));
    requireRequestStillOpen(caller);
    auto forgetting = gdpr->forgetSpeaker(*id, ForgetOption::deleteSessions);
    co_await std::move(forgetting);
    if (self)
        announceAgentChange();
    // The count comes from the second scan, so it can be lower than the number shown in the
    // question.
    co_return int(now.size());
}

QCoro::Task<> AppState::deleteSessionViaMCP(QString sessionId, core::MCPCaller caller,
                                            std::shared_ptr<SessionServiceProtocol> sessionService)
{
    if (!sessionService)
        throw core::MCPServiceError(QStringLiteral("The library is not open yet."));
    QPointer<AppState> self(this);
    // The session is loaded for its title and its active flag; a missing one ends the request
    // before the user is asked.
    auto loading = sessionService->loadSession(sessionId);
    const std::optional<core::LibrarySession> session = co_await std::move(loading);
    if (!self)
        throw core::MCPServiceError(QStringLiteral("App state unavailable"));
    if (!session)
        throw core::SessionNotFoundError(sessionId);
    // Either sign is enough: the stored flag, or a match with the session the recorder is on now.
    auto refuseRecorded = [this, &sessionId](bool isActive) {
        const std::optional<QString> recording = m_recordingService ? m_recordingService->currentSessionId() : std::nullopt;
        if (isActive || recording == sessionId)
            throw core::SessionBeingRecordedError(sessionId);
    };
    refuseRecorded(session->isActive);

    const QString message = tr("“%1” wants to delete “%2”.", "Question whether an agent may delete a session; the agent's "
                                                               "name, then the session's title or date")
                                .arg(caller.displayName, sessionDisplayName(*session));
    const QString detail = tr("The session, its transcript and its audio are deleted for good.",
                              "Explanation of the question whether an agent may delete a session");
    auto authorizing = authorizeAgentChange(caller, QStringLiteral("delete_session"), sessionId, message, detail);
    co_await std::move(authorizing);
    // The question may have been open for a while, so the recorder is asked again. The flag loaded
    // earlier is out of date by now, hence `false` in its place.
    refuseRecorded(false);

    requireRequestStillOpen(caller);
    // The set holds one id, so the first result is the one for this session.
    auto deleting = sessionService->deleteSessions(QSet<QString>{sessionId});
    const QList<SessionDeletionResult> results = co_await std::move(deleting);
    // Whatever the store answers, the window reads the library again: a session whose files
    // could not all be removed is gone too.
    if (self)
        announceAgentChange();
    if (results.isEmpty())
        throw core::MCPServiceError(QStringLiteral("Session deletion returned no result"));
    // A failed deletion reaches the agent with the store's own message, after the window has been
    // told to reload.
    if (results.constFirst().error)
        throw core::MCPServiceError(results.constFirst().error->localizedDescription());
}

} // namespace orvella
