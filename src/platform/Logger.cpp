/*
 * Sends each log message two ways: into a bounded in-memory recorder shared by the process, and to
 * Qt's logging under a category named from the subsystem and category. The recorder takes every
 * message, while the Qt side obeys the category's enabled levels. Loggers with the same full name
 * share one category object. One mutex guards a recorder's entries and another the category table.
 */
#include "platform/Logger.h"

#include "platform/AppRuntimeIdentity.h"

#include <QHash>

namespace orvella {

// A capacity below 1 becomes 1, so the newest entry is always kept.
DiagnosticsRecorder::DiagnosticsRecorder(int capacity)
    : m_capacity(qMax(1, capacity))
{
}

DiagnosticsRecorder &DiagnosticsRecorder::shared()
{
    static DiagnosticsRecorder recorder;
    return recorder;
}

void DiagnosticsRecorder::record(DiagnosticsEntry entry)
{
    QMutexLocker lock(&m_mutex);
    m_entries.append(std::move(entry));
    // Drops the oldest entries beyond the capacity: with a capacity of 3, a fourth entry pushes
    // out the first.
    if (m_entries.size() > m_capacity)
        m_entries.remove(0, m_entries.size() - m_capacity);
}

QList<DiagnosticsEntry> DiagnosticsRecorder::entries() const
{
    QMutexLocker lock(&m_mutex);
    return m_entries;
}

QList<DiagnosticsEntry> DiagnosticsRecorder::entries(const QString &category) const
{
    QMutexLocker lock(&m_mutex);
    QList<DiagnosticsEntry> result;
    for (const auto &entry : m_entries) {
        if (entry.category == category)
            result.append(entry);
    }
    return result;
}

void DiagnosticsRecorder::clear()
{
    QMutexLocker lock(&m_mutex);
    m_entries.clear();
}

QString logLevelName(LogLevel level)
{
    switch (level) {
    case LogLevel::Debug: return QStringLiteral("debug");
    case LogLevel::Info: return QStringLiteral("info");
    case LogLevel::Notice: return QStringLiteral("notice");
    case LogLevel::Warning: return QStringLiteral("warning");
    case LogLevel::Error: return QStringLiteral("error");
    case LogLevel::Fault: return QStringLiteral("fault");
    }
    // Reached only by a value that none of the cases names.
    return QStringLiteral("info");
}

namespace {
// QLoggingCategory keeps a pointer to its name, so names and categories live for the
// process; one instance per name keeps QT_LOGGING_RULES consistent.
std::shared_ptr<QLoggingCategory> categoryFor(const QByteArray &name)
{
    static QMutex mutex;
    static QHash<QByteArray, std::shared_ptr<QLoggingCategory>> categories;
    static QList<QByteArray> names;
    // Held across both lookup and insertion, so two threads asking for a new name at once get the
    // same category.
    QMutexLocker lock(&mutex);
    auto it = categories.find(name);
    if (it != categories.end())
        return *it;
    names.append(name);
    // The pointer stays valid because the list only grows and its byte arrays keep their text in
    // place when it reallocates. With QtInfoMsg, debug output is off until a logging rule enables
    // it.
    auto category = std::make_shared<QLoggingCategory>(names.last().constData(), QtInfoMsg);
    categories.insert(name, category);
    return category;
}
} // namespace

Logger::Logger(const QString &category)
    : Logger(AppRuntimeIdentity::current().loggerSubsystem, category)
{
}

Logger::Logger(const QString &subsystem, const QString &category)
    : m_subsystem(subsystem)
    , m_category(category)
{
    m_qtName = (subsystem + QLatin1Char('.') + category).toUtf8();
    m_qtCategory = categoryFor(m_qtName);
}

const QLoggingCategory &Logger::loggingCategory() const
{
    return *m_qtCategory;
}

void Logger::log(LogLevel level, const QString &message) const
{
    DiagnosticsRecorder::shared().record({QDateTime::currentDateTimeUtc(), level, m_subsystem, m_category, message});
    const QLoggingCategory &cat = *m_qtCategory;
    switch (level) {
    case LogLevel::Debug:
        if (cat.isDebugEnabled())
            QMessageLogger(nullptr, 0, nullptr, cat.categoryName()).debug().noquote() << message;
        break;
    case LogLevel::Info:
    // Qt has no notice level, so a notice goes out as info.
    case LogLevel::Notice:
        if (cat.isInfoEnabled())
            QMessageLogger(nullptr, 0, nullptr, cat.categoryName()).info().noquote() << message;
        break;
    case LogLevel::Warning:
        if (cat.isWarningEnabled())
            QMessageLogger(nullptr, 0, nullptr, cat.categoryName()).warning().noquote() << message;
        break;
    case LogLevel::Error:
    // A fault goes out as critical, because Qt's fatal level would end the process.
    case LogLevel::Fault:
        if (cat.isCriticalEnabled())
            QMessageLogger(nullptr, 0, nullptr, cat.categoryName()).critical().noquote() << message;
        break;
    }
}

} // namespace orvella
