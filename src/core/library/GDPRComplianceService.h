#pragma once

#include "platform/GDPRComplianceServiceProtocol.h"

#include <functional>
#include <memory>

namespace orvella::core {

class AuditStore;
class SessionIndex;
class SessionService;
class SpeakerMemoryService;

// The library's data-rights service over the encrypted library.
//
// - Export: the speaker's record, every contribution of their voice profile (a name-made
//   placeholder vector is marked as no voice) and the sessions they appear in, by identifier
//   and date. No audio and no transcript text.
// - Remove: the speaker and their voice profile are deleted; sessions keep their text (speech
//   attributed to the speaker shows as an unknown speaker). The speaker may be enrolled again.
// - Forget: the voice profile is erased and the speaker withdrawn, kept only so that their
//   voice is never matched or collected again. `removeSegments` also makes every segment
//   attributed to them unassigned; `deleteSessions` also deletes every session they appear in
//   through the session store (keys destroyed first, `sessionsDeleted` posted).
//
// Every completed action is written to the audit log by speaker identifier and counts, never
// by name. An unknown speaker is GDPRError::speakerNotFound; other failures are
// GDPRError::exportFailed / deletionFailed with the cause's description, and a failed audit
// write is GDPRError::auditLogFailed. Progress runs 0 → 1 and may come from worker threads.
class GDPRComplianceService final : public GDPRComplianceServiceProtocol
{
public:
    using SessionStoreFactory = std::function<std::shared_ptr<SessionService>()>;

    // Audit rows name this client.
    static QString auditClientId() { return QStringLiteral("data-rights"); }

    GDPRComplianceService(std::shared_ptr<SessionIndex> index, std::shared_ptr<SpeakerMemoryService> memory,
                          std::shared_ptr<AuditStore> audit, SessionStoreFactory sessions);

    QCoro::Task<> removeSpeaker(QUuid speakerId) override;
    QCoro::Task<> forgetSpeaker(QUuid speakerId, ForgetOption option) override;
    QCoro::Task<> forgetSpeaker(QUuid speakerId, ForgetOption option, ProgressHandler progress) override;
    QCoro::Task<SpeakerExportPackage> exportSpeakerData(QUuid speakerId, ProgressHandler progress) override;

private:
    QCoro::Task<> audit(QString action, QUuid speakerId, QString detail);
    void speakersChanged() const;

    std::shared_ptr<SessionIndex> m_index;
    std::shared_ptr<SpeakerMemoryService> m_memory;
    std::shared_ptr<AuditStore> m_audit;
    SessionStoreFactory m_sessions;
};

} // namespace orvella::core
