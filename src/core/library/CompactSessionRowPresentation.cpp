#include "core/library/CompactSessionRowPresentation.h"

#include "core/ui/DurationText.h"
#include <QCoreApplication>

#include <cmath>

namespace orvella::core {

namespace {

QString tr(const char *text, const char *comment = nullptr)
{
    return QCoreApplication::translate("CompactSessionRowPresentation", text, comment);
}


QString startText(const QDateTime &startedAt, const QLocale &locale, const QTimeZone &timeZone, const QDateTime &now)
{
    if (!startedAt.isValid())
        return QStringLiteral("\u2014");
    // Both moments are moved to the same zone before their dates are compared. A start at 23:30
    // UTC, shown at UTC+2, belongs to the next day at 01:30.
    const QDateTime local = startedAt.toTimeZone(timeZone);
    const QDate today = now.toTimeZone(timeZone).date();
    const QString time = locale.toString(local.time(), QLocale::ShortFormat);
    if (local.date() == today)
        return time;
    // Tested before the year, so on 1 January a session of 31 December still reads as yesterday.
    if (local.date() == today.addDays(-1))
        return tr("Yesterday, %1", "Compact session row: start yesterday").arg(time);
    if (local.date().year() == today.year())
        return locale.toString(local.date(), QStringLiteral("MMM d")) + QStringLiteral(", ") + time;
    return locale.toString(local.date(), QStringLiteral("MMM d, yyyy"));
}

} // namespace

QString untitledSessionTitle() { return tr("Untitled Session", "Title of a session without one"); }

std::optional<qint64> wholeSeconds(double seconds)
{
    if (!std::isfinite(seconds))
        return std::nullopt;
    // The fraction is dropped, so 59.9 gives 59 and -0.5 gives 0.
    const double truncated = std::trunc(seconds);
    // 2^63 is exactly representable; every double below it converts without overflow.
    constexpr double limit = 9223372036854775808.0;
    if (truncated >= limit || truncated < -limit)
        return std::nullopt;
    return static_cast<qint64>(truncated);
}

CompactSessionRowPresentation CompactSessionRowPresentation::make(const std::optional<QString> &title, const QDateTime &startedAt,
                                                                  const QStringList &speakerNames, double duration, bool isActive,
                                                                  bool systemAudioCaptureIncomplete, bool transcriptionIncomplete,
                                                                  const QLocale &locale, const QTimeZone &timeZone,
                                                                  const std::optional<QDateTime> &now)
{
    CompactSessionRowPresentation presentation;
    const QString trimmed = title.value_or(QString()).trimmed();
    presentation.titleText = trimmed.isEmpty() ? untitledSessionTitle() : trimmed;
    QStringList names;
    for (const QString &name : speakerNames) {
        // Blank names would leave stray commas: " Ann ", "" and "Bob" become "Ann, Bob". Repeated
        // names are kept.
        if (!name.trimmed().isEmpty())
            names.append(name.trimmed());
    }
    presentation.speakerText = names.join(QStringLiteral(", "));
    // No value here means the duration was infinite, not a number or out of range, and the row
    // shows a dash.
    const std::optional<qint64> seconds = wholeSeconds(duration);
    presentation.primaryDetail = seconds ? core::durationText(double(*seconds), locale) : QStringLiteral("\u2014");
    presentation.secondaryDetail = startText(startedAt, locale, timeZone, now.value_or(QDateTime::currentDateTime()));
    if (isActive)
        presentation.statuses.append(CompactSessionRowStatus::active);
    if (systemAudioCaptureIncomplete)
        presentation.statuses.append(CompactSessionRowStatus::systemAudioCaptureIncomplete);
    if (transcriptionIncomplete)
        presentation.statuses.append(CompactSessionRowStatus::transcriptionIncomplete);
    return presentation;
}

} // namespace orvella::core
