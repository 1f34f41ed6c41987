#pragma once

#include "platform/Logger.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QString>

#include <optional>

namespace orvella::core {

// What support may learn from this machine: counts and timings only. It never holds log
// texts, transcript text, names, session identifiers (they are dates) or paths, because the
// log lines it counts may contain any of them.
class SupportDiagnostics
{
public:
    struct LogCount
    {
        QString subsystem;
        QString category;
        QString level;
        int count = 0;
        friend bool operator==(const LogCount &, const LogCount &) = default;
    };

    // How opening one recently opened session went.
    struct SessionTimingCheck
    {
        qint64 loadMilliseconds = 0;
        int transcriptEntryCount = 0;
        bool succeeded = true;
        friend bool operator==(const SessionTimingCheck &, const SessionTimingCheck &) = default;
    };

    struct Snapshot
    {
        QDateTime generatedAt;
        QString osVersion;
        QString kernelVersion;
        QString cpuArchitecture;
        // Whether the security history (audit log) could be read and how many events it held;
        // empty when nothing reported it.
        QString securityHistoryStatus;
        QList<LogCount> logCounts;
        QList<SessionTimingCheck> sessionTimingChecks; // newest first, at most eight

        QJsonObject toJson() const;
    };

    static constexpr int maximumSessionTimingChecks = 8;

    // `recorder` supplies the log lines to count; it must outlive this object.
    explicit SupportDiagnostics(const DiagnosticsRecorder &recorder);

    // The process's collector over the shared diagnostics recorder.
    static SupportDiagnostics &shared();

    void setSecurityHistoryStatus(const QString &status);
    // Keeps the newest eight checks.
    void recordSessionTiming(SessionTimingCheck check);

    Snapshot snapshot() const;

private:
    const DiagnosticsRecorder &m_recorder;
    mutable QMutex m_mutex;
    QString m_securityHistoryStatus;
    QList<SessionTimingCheck> m_sessionTimings;
};

} // namespace orvella::core
