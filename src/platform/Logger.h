#pragma once

#include <QDateTime>
#include <QList>
#include <QLoggingCategory>
#include <QMutex>
#include <QString>

#include <memory>

namespace orvella {

enum class LogLevel { Debug, Info, Notice, Warning, Error, Fault };

struct DiagnosticsEntry
{
    QDateTime timestamp;
    LogLevel level = LogLevel::Info;
    QString subsystem;
    QString category;
    QString message;
};

// Keeps the most recent log lines in memory so that a support report can include them
// without reading the system journal. Thread-safe; bounded.
class DiagnosticsRecorder
{
public:
    explicit DiagnosticsRecorder(int capacity = 5000);

    static DiagnosticsRecorder &shared();

    void record(DiagnosticsEntry entry);
    QList<DiagnosticsEntry> entries() const;
    QList<DiagnosticsEntry> entries(const QString &category) const;
    void clear();
    int capacity() const { return m_capacity; }

private:
    mutable QMutex m_mutex;
    QList<DiagnosticsEntry> m_entries;
    int m_capacity;
};

QString logLevelName(LogLevel level);

// A log destination named subsystem + category. Each line goes to Qt's logging (category
// "<subsystem>.<category>", so QT_LOGGING_RULES can filter it) and to the diagnostics
// recorder. Cheap to copy; thread-safe.
class Logger
{
public:
    // Subsystem of the running build's identity.
    explicit Logger(const QString &category);
    Logger(const QString &subsystem, const QString &category);

    const QString &subsystem() const { return m_subsystem; }
    const QString &category() const { return m_category; }
    const QLoggingCategory &loggingCategory() const;

    void debug(const QString &message) const { log(LogLevel::Debug, message); }
    void info(const QString &message) const { log(LogLevel::Info, message); }
    void notice(const QString &message) const { log(LogLevel::Notice, message); }
    void warning(const QString &message) const { log(LogLevel::Warning, message); }
    void error(const QString &message) const { log(LogLevel::Error, message); }
    void fault(const QString &message) const { log(LogLevel::Fault, message); }
    void log(LogLevel level, const QString &message) const;

private:
    QString m_subsystem;
    QString m_category;
    std::shared_ptr<QLoggingCategory> m_qtCategory;
    QByteArray m_qtName;
};

} // namespace orvella
