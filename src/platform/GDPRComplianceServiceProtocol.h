#pragma once

#include "core/library/SpeakerDataExport.h"
#include "platform/OrvellaError.h"

#include <QCoroTask>
#include <QUuid>

#include <functional>

namespace orvella {

// How far forgetting a speaker goes: only the voice, also their segments, or also the sessions
// they spoke in. Raw values "voiceOnly", "removeSegments", "deleteSessions".
enum class ForgetOption { voiceOnly, removeSegments, deleteSessions };

inline QString forgetOptionRawValue(ForgetOption option)
{
    switch (option) {
    case ForgetOption::voiceOnly: return QStringLiteral("voiceOnly");
    case ForgetOption::removeSegments: return QStringLiteral("removeSegments");
    case ForgetOption::deleteSessions: return QStringLiteral("deleteSessions");
    }
    return {};
}

// The data-rights service's failures.
class GDPRError : public OrvellaError
{
public:
    enum class Kind { speakerNotFound, exportFailed, deletionFailed, auditLogFailed, authenticationCancelled, authenticationFailed };

    static GDPRError speakerNotFound() { return GDPRError(Kind::speakerNotFound, {}, QStringLiteral("Speaker not found.")); }
    static GDPRError exportFailed(const QString &reason)
    {
        return GDPRError(Kind::exportFailed, reason, QStringLiteral("Export failed: %1").arg(reason));
    }
    static GDPRError deletionFailed(const QString &reason)
    {
        return GDPRError(Kind::deletionFailed, reason, QStringLiteral("Deletion failed: %1").arg(reason));
    }
    static GDPRError auditLogFailed()
    {
        return GDPRError(Kind::auditLogFailed, {}, QStringLiteral("Failed to record action in audit log."));
    }

    Kind kind() const { return m_kind; }
    // The reason of an export or deletion failure.
    const QString &reason() const { return m_reason; }

private:
    GDPRError(Kind kind, QString reason, QString description)
        : OrvellaError(std::move(description))
        , m_kind(kind)
        , m_reason(std::move(reason))
    {
    }
    Kind m_kind;
    QString m_reason;
};

// The library's data-rights service: export what is held about a stored speaker, remove a
// speaker, or forget them. Progress (0...1) may be reported from any thread.
class GDPRComplianceServiceProtocol
{
public:
    using ProgressHandler = std::function<void(double)>;

    virtual ~GDPRComplianceServiceProtocol() = default;
    virtual QCoro::Task<> removeSpeaker(QUuid speakerId) = 0;
    virtual QCoro::Task<> forgetSpeaker(QUuid speakerId, ForgetOption option) = 0;

    // The same with progress; services without progress report only the end.
    virtual QCoro::Task<> forgetSpeaker(QUuid speakerId, ForgetOption option, ProgressHandler progress)
    {
        auto forgetting = forgetSpeaker(speakerId, option);
        co_await std::move(forgetting);
        if (progress)
            progress(1.0);
    }
    virtual QCoro::Task<core::SpeakerExportPackage> exportSpeakerData(QUuid speakerId, ProgressHandler progress)
    {
        Q_UNUSED(speakerId);
        Q_UNUSED(progress);
        throw GDPRError::exportFailed(QStringLiteral("This service cannot export speaker data."));
        co_return core::SpeakerExportPackage();
    }
};

} // namespace orvella
