/*
 * Exports, removes or forgets one speaker, and writes an audit row once the work has gone through.
 * The index is read or changed on a blocking worker; export and forget also ask the session store
 * where the speaker appears. An OrvellaError is kept as text, and after the handler the failure is
 * thrown first, then the unknown speaker. Index changes are announced to the speaker memory before
 * the audit, so auditLogFailed after a removal or a forget means the data has already changed.
 * Members are used after suspension, so the service must outlive its tasks.
 */
#include "core/library/GDPRComplianceService.h"

#include "core/library/AuditStore.h"
#include "core/library/BlockingWork.h"
#include "core/library/LibraryErrors.h"
#include "core/library/SessionIndex.h"
#include "core/library/SessionService.h"
#include "core/library/SpeakerMemoryService.h"
#include "platform/Logger.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace orvella::core {

namespace {

const Logger &log()
{
    static const Logger logger{QStringLiteral("GDPR")};
    return logger;
}

// The audit rows and the exported JSON both use this form, so an identifier from one can be
// searched for in the other.
QString speakerText(const QUuid &id) { return id.toString(QUuid::WithoutBraces); }

// Converts to UTC first, so 10:00 at +02:00 is written as 08:00:00.000Z. An invalid date becomes
// an empty string, which keeps the key present in the export.
QString isoDate(const QDateTime &date)
{
    return date.isValid() ? date.toUTC().toString(Qt::ISODateWithMs) : QString();
}

// Accepts an empty handler, so callers never test for one. The clamp keeps a scan's fraction from
// pushing the total out of range: 0.1 + 0.8 * 1.25 would be 1.1 and is reported as 1.
void report(const GDPRComplianceServiceProtocol::ProgressHandler &progress, double value)
{
    if (progress)
        progress(std::clamp(value, 0.0, 1.0));
}

} // namespace

QByteArray SpeakerExportPackage::toJson() const
{
    QJsonArray embeddings;
    for (const auto &embedding : speaker.embeddings) {
        // JSON numbers are doubles, and widening a float is exact. The stored value comes out
        // unrounded, so a float 0.1 appears as 0.10000000149011612.
        QJsonArray vector;
        for (float value : embedding.vector)
            vector.append(double(value));
        embeddings.append(QJsonObject{{QStringLiteral("modelVersion"), embedding.modelVersion},
                                      {QStringLiteral("vector"), vector},
                                      {QStringLiteral("speechSeconds"), embedding.speechSeconds},
                                      {QStringLiteral("contributedAt"), isoDate(embedding.contributedAt)},
                                      {QStringLiteral("isVoice"), embedding.isVoice}});
    }
    QJsonArray sessionList;
    for (const auto &session : sessions)
        sessionList.append(QJsonObject{{QStringLiteral("sessionId"), session.sessionId},
                                       {QStringLiteral("date"), isoDate(session.date)}});
    const QJsonObject exported{{QStringLiteral("id"), speakerText(speaker.id)},
                               {QStringLiteral("name"), speaker.name},
                               {QStringLiteral("createdAt"), isoDate(speaker.createdAt)},
                               {QStringLiteral("lastSeenAt"), isoDate(speaker.lastSeenAt)},
                               {QStringLiteral("totalSpeechSeconds"), speaker.totalSpeechSeconds},
                               {QStringLiteral("isWithdrawn"), speaker.isWithdrawn},
                               {QStringLiteral("embeddings"), embeddings}};
    // QJsonObject keeps its keys sorted, so the document's keys come out in sorted order.
    const QJsonObject document{{QStringLiteral("version"), version},
                               {QStringLiteral("exportDate"), isoDate(exportDate)},
                               {QStringLiteral("speaker"), exported},
                               {QStringLiteral("sessions"), sessionList}};
    return QJsonDocument(document).toJson(QJsonDocument::Indented);
}

// The memory may be null (speakersChanged then does nothing), and a null audit store ends in
// auditLogFailed. The index and the session factory must be set. The factory is called only when
// an operation needs the session store.
GDPRComplianceService::GDPRComplianceService(std::shared_ptr<SessionIndex> index, std::shared_ptr<SpeakerMemoryService> memory,
                                             std::shared_ptr<AuditStore> audit, SessionStoreFactory sessions)
    : m_index(std::move(index))
    , m_memory(std::move(memory))
    , m_audit(std::move(audit))
    , m_sessions(std::move(sessions))
{
}

// Has to follow every successful change to a speaker in the index, and comes before the audit so
// that a failed audit write cannot skip it.
void GDPRComplianceService::speakersChanged() const
{
    if (m_memory)
        m_memory->noteSpeakersChanged();
}

// Runs last in each operation. A missing store and a failed append take the same way out: the
// cause goes to the log, and the caller gets auditLogFailed without it.
QCoro::Task<> GDPRComplianceService::audit(QString action, QUuid speakerId, QString detail)
{
    MCPAuditEvent event;
    event.occurredAt = QDateTime::currentDateTimeUtc();
    event.clientId = auditClientId();
    event.clientName = QStringLiteral("Data rights");
    event.action = std::move(action);
    event.outcome = QStringLiteral("completed");
    // With the detail "sessions 3" the row reads "speaker <id>; sessions 3"; with an empty detail
    // the separator is left out too.
    event.detail = QStringLiteral("speaker %1").arg(speakerText(speakerId)) + (detail.isEmpty() ? QString() : QStringLiteral("; ") + detail);
    bool failed = false;
    try {
        if (!m_audit)
            throw OrvellaError(QStringLiteral("No audit log."));
        auto appending = m_audit->append(event);
        co_await std::move(appending);
    } catch (const OrvellaError &error) {
        // Reads the action from the event, because the parameter was moved into it above.
        log().error(QStringLiteral("Recording %1 in the audit log failed: %2").arg(event.action, error.localizedDescription()));
        failed = true;
    }
    if (failed)
        throw GDPRError::auditLogFailed();
}

QCoro::Task<SpeakerExportPackage> GDPRComplianceService::exportSpeakerData(QUuid speakerId, ProgressHandler progress)
{
    report(progress, 0);
    auto index = m_index;
    std::optional<SpeakerExportPackage> package;
    std::optional<QString> failure;
    try {
        // The lambda holds its own reference to the index, so the worker does not reach through
        // the service.
        auto reading = detail::startBlocking([index, speakerId] {
            return std::make_pair(index->speaker(speakerId), index->voiceContributions(speakerId));
        });
        const auto read = (co_await reading).take();
        const std::optional<StoredSpeaker> &speaker = read.first;
        const QList<VoiceContribution> &contributions = read.second;
        // For an unknown speaker the package stays empty and no session is scanned; the check
        // after the handler turns that into speakerNotFound.
        if (speaker) {
            SpeakerExportPackage made;
            made.exportDate = QDateTime::currentDateTimeUtc();
            made.speaker = {speaker->id, speaker->name, speaker->createdAt, speaker->lastSeenAt,
                            speaker->totalSpeechSeconds, speaker->isWithdrawn, {}};
            // One exported embedding for each contribution. The model identifier alone decides
            // `isVoice`: only the placeholder's identifier makes it false.
            for (const auto &contribution : contributions)
                made.speaker.embeddings.append({contribution.modelIdentifier, contribution.embedding, contribution.speechSeconds,
                                                contribution.contributedAt,
                                                contribution.modelIdentifier != SpeakerMemoryService::placeholderModelIdentifier()});
            // A profile written before its speech was kept apart is exported as it is stored.
            if (contributions.isEmpty() && !speaker->embedding.isEmpty())
                made.speaker.embeddings.append({speaker->modelIdentifier, speaker->embedding, speaker->totalSpeechSeconds,
                                                speaker->lastSeenAt, true});
            report(progress, 0.1);
            // The scan fills the range from 0.1 to 0.9, so a fraction of 0.5 is reported as 0.5.
            // The last tenth is left for the audit row.
            auto scanning = m_sessions()->speakerAppearances(speakerId, [progress](double fraction) {
                report(progress, 0.1 + 0.8 * fraction);
            });
            const QList<SpeakerAppearance> appearances = co_await std::move(scanning);
            for (const auto &appearance : appearances)
                made.sessions.append({appearance.sessionId, appearance.startedAt});
            package = std::move(made);
        }
    } catch (const OrvellaError &error) {
        failure = error.localizedDescription();
    }
    if (failure)
        throw GDPRError::exportFailed(*failure);
    if (!package)
        throw GDPRError::speakerNotFound();
    // The package is handed over only after the row is written, so a failed audit also withholds
    // the export.
    auto auditing = audit(QStringLiteral("speaker.export"), speakerId,
                          QStringLiteral("sessions %1").arg(package->sessions.size()));
    co_await std::move(auditing);
    report(progress, 1);
    co_return std::move(*package);
}

// Deletes the index record only and does not touch the session store.
QCoro::Task<> GDPRComplianceService::removeSpeaker(QUuid speakerId)
{
    auto index = m_index;
    std::optional<QString> failure;
    bool removed = false;
    try {
        auto removing = detail::startBlocking([index, speakerId] { return index->deleteSpeaker(speakerId); });
        removed = (co_await removing).take();
    } catch (const OrvellaError &error) {
        failure = error.localizedDescription();
    }
    if (failure)
        throw GDPRError::deletionFailed(*failure);
    // A false result means that nothing was deleted, so neither the speaker memory nor the audit
    // log hears of it.
    if (!removed)
        throw GDPRError::speakerNotFound();
    speakersChanged();
    auto auditing = audit(QStringLiteral("speaker.remove"), speakerId, {});
    co_await std::move(auditing);
}

QCoro::Task<> GDPRComplianceService::forgetSpeaker(QUuid speakerId, ForgetOption option)
{
    // The empty handler selects the overload that does the work, and report() ignores it.
    auto forgetting = forgetSpeaker(speakerId, option, ProgressHandler());
    co_await std::move(forgetting);
}

// The steps are not undone when a later one fails: the voice stays withdrawn and sessions already
// changed stay changed, while the caller gets deletionFailed.
QCoro::Task<> GDPRComplianceService::forgetSpeaker(QUuid speakerId, ForgetOption option, ProgressHandler progress)
{
    report(progress, 0);
    auto index = m_index;
    std::optional<QString> failure;
    bool known = false;
    int sessionsChanged = 0;
    try {
        // The voice goes first: whatever happens to the sessions afterwards, it is never
        // matched or collected again.
        auto withdrawing = detail::startBlocking([index, speakerId] { return index->withdrawSpeaker(speakerId); });
        known = (co_await withdrawing).take();
        if (known) {
            // Announced before any session work, so that an error in the sessions cannot keep the
            // withdrawal from the speaker memory.
            speakersChanged();
            report(progress, 0.1);
            // With `voiceOnly` the work ends here: no scan runs, the audit row says "sessions 0"
            // and progress goes from 0.1 straight to 1.
            if (option != ForgetOption::voiceOnly) {
                // One store serves the scan and the changes after it, and the local keeps it alive
                // across the awaits.
                std::shared_ptr<SessionService> sessions = m_sessions();
                auto scanning = sessions->speakerAppearances(speakerId, [progress](double fraction) {
                    report(progress, 0.1 + 0.4 * fraction);
                });
                const QList<SpeakerAppearance> appearances = co_await std::move(scanning);
                if (option == ForgetOption::deleteSessions) {
                    // A set, so a session that is listed twice is deleted and counted once.
                    QSet<QString> ids;
                    for (const auto &appearance : appearances)
                        ids.insert(appearance.sessionId);
                    if (!ids.isEmpty()) {
                        auto deleting = sessions->deleteSessions(ids);
                        const QList<SessionDeletionResult> results = co_await std::move(deleting);
                        // A single failed session fails the whole request. The error is thrown as
                        // an OrvellaError so that the handler below catches it and its text
                        // reaches deletionFailed.
                        for (const auto &result : results) {
                            if (result.error)
                                throw OrvellaError(result.error->localizedDescription());
                        }
                    }
                    sessionsChanged = int(ids.size());
                } else {
                    for (qsizetype i = 0; i < appearances.size(); ++i) {
                        const SpeakerAppearance &appearance = appearances.at(i);
                        // An appearance without segments has nothing to unassign and is not
                        // counted, but progress still moves on. With four appearances, one of them
                        // without segments, the steps are 0.625, 0.75, 0.875 and 1, and the audit
                        // row says "sessions 3".
                        if (!appearance.segmentIds.isEmpty()) {
                            auto unassigning = sessions->reassignSegmentSpeakers(appearance.sessionId, appearance.segmentIds,
                                                                                 std::nullopt);
                            co_await std::move(unassigning);
                            ++sessionsChanged;
                        }
                        report(progress, 0.5 + 0.5 * double(i + 1) / double(appearances.size()));
                    }
                }
            }
        }
    } catch (const OrvellaError &error) {
        failure = error.localizedDescription();
    }
    // Both checks come before the audit call, so only a run that got through its steps receives a
    // "completed" row.
    if (failure)
        throw GDPRError::deletionFailed(*failure);
    if (!known)
        throw GDPRError::speakerNotFound();
    auto auditing = audit(QStringLiteral("speaker.forget"), speakerId,
                          QStringLiteral("option %1; sessions %2").arg(forgetOptionRawValue(option)).arg(sessionsChanged));
    co_await std::move(auditing);
    report(progress, 1);
}

} // namespace orvella::core
