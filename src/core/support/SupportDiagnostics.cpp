/*
 * Collects a status text and recent session timings as they are reported, and combines them with
 * system details and log counts when a snapshot is asked for. The mutex guards the two reported
 * values, so they may be set from other threads while a snapshot is taken. The snapshot is a plain
 * value that can be serialised later without touching the collector.
 */
#include "core/support/SupportDiagnostics.h"

#include <QJsonArray>
#include <QMap>
#include <QSysInfo>

#include <tuple>

namespace orvella::core {

SupportDiagnostics::SupportDiagnostics(const DiagnosticsRecorder &recorder)
    : m_recorder(recorder)
{
}

SupportDiagnostics &SupportDiagnostics::shared()
{
    // Built on the first call, which C++ makes safe between threads, and bound to the shared
    // recorder by reference.
    static SupportDiagnostics diagnostics(DiagnosticsRecorder::shared());
    return diagnostics;
}

void SupportDiagnostics::setSecurityHistoryStatus(const QString &status)
{
    QMutexLocker lock(&m_mutex);
    m_securityHistoryStatus = status;
}

void SupportDiagnostics::recordSessionTiming(SessionTimingCheck check)
{
    QMutexLocker lock(&m_mutex);
    // Prepending keeps the newest first, so trimming from the end drops the oldest: a ninth check
    // pushes out the first.
    m_sessionTimings.prepend(check);
    while (m_sessionTimings.size() > maximumSessionTimingChecks)
        m_sessionTimings.removeLast();
}

SupportDiagnostics::Snapshot SupportDiagnostics::snapshot() const
{
    Snapshot snapshot;
    snapshot.generatedAt = QDateTime::currentDateTimeUtc();
    snapshot.osVersion = QSysInfo::prettyProductName();
    snapshot.kernelVersion = QSysInfo::kernelVersion();
    snapshot.cpuArchitecture = QSysInfo::currentCpuArchitecture();
    {
        // The lock covers just the copying of the two members and is released before the log
        // entries are walked.
        QMutexLocker lock(&m_mutex);
        snapshot.securityHistoryStatus = m_securityHistoryStatus;
        snapshot.sessionTimingChecks = m_sessionTimings;
    }

    // Only the names the code gave its loggers leave the machine, never a message.
    QMap<std::tuple<QString, QString, int>, int> counts;
    // A missing key starts at zero, so three entries with the same subsystem, category and level
    // become one row with a count of 3.
    for (const DiagnosticsEntry &entry : m_recorder.entries())
        counts[{entry.subsystem, entry.category, int(entry.level)}] += 1;
    // QMap iterates in key order, so rows come out sorted by subsystem, then category, then
    // numeric level, whatever order the entries were logged in.
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        const auto &[subsystem, category, level] = it.key();
        snapshot.logCounts.append({subsystem, category, logLevelName(LogLevel(level)), it.value()});
    }
    return snapshot;
}

QJsonObject SupportDiagnostics::Snapshot::toJson() const
{
    // Both arrays keep the order of their lists, and an empty list still yields an empty array, so
    // the keys are present in every report.
    QJsonArray logs;
    for (const LogCount &count : logCounts) {
        logs.append(QJsonObject{{QStringLiteral("subsystem"), count.subsystem},
                                {QStringLiteral("category"), count.category},
                                {QStringLiteral("level"), count.level},
                                {QStringLiteral("count"), count.count}});
    }
    QJsonArray timings;
    for (const SessionTimingCheck &check : sessionTimingChecks) {
        // A double holds whole milliseconds exactly up to 2^53, far beyond a load time.
        timings.append(QJsonObject{{QStringLiteral("loadMilliseconds"), double(check.loadMilliseconds)},
                                   {QStringLiteral("transcriptEntryCount"), check.transcriptEntryCount},
                                   {QStringLiteral("succeeded"), check.succeeded}});
    }
    // ISODate writes whole seconds, and the UTC time set by `snapshot` ends in "Z".
    return QJsonObject{{QStringLiteral("generatedAt"), generatedAt.toString(Qt::ISODate)},
                       {QStringLiteral("osVersion"), osVersion},
                       {QStringLiteral("kernelVersion"), kernelVersion},
                       {QStringLiteral("cpuArchitecture"), cpuArchitecture},
                       {QStringLiteral("securityHistoryStatus"), securityHistoryStatus},
                       {QStringLiteral("logCounts"), logs},
                       {QStringLiteral("sessionTimingChecks"), timings}};
}

} // namespace orvella::core
