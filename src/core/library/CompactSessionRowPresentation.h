#pragma once

#include <QDateTime>
#include <QList>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <optional>

namespace orvella::core {

// The marks a session row carries, in the order they are shown.
enum class CompactSessionRowStatus { active, systemAudioCaptureIncomplete, transcriptionIncomplete };

// What one row of the session list shows, formatted from the session's record: the title (or a
// stand-in for an untitled session), the speakers as one line, the length and the start as
// two detail texts, and the status marks. Pure; any thread.
struct CompactSessionRowPresentation
{
    QString titleText;
    // The names joined by ", "; empty when the session names nobody.
    QString speakerText;
    // The recording's length ("42 min", "1 h 05 min"); left out where the row is narrow.
    QString primaryDetail;
    // When it started: the time for today, the day and time this year, else the date.
    QString secondaryDetail;
    QList<CompactSessionRowStatus> statuses;

    // `now` decides "today" and "this year"; the current time when absent.
    static CompactSessionRowPresentation make(const std::optional<QString> &title, const QDateTime &startedAt,
                                              const QStringList &speakerNames, double duration, bool isActive,
                                              bool systemAudioCaptureIncomplete, bool transcriptionIncomplete,
                                              const QLocale &locale, const QTimeZone &timeZone,
                                              const std::optional<QDateTime> &now = std::nullopt);

    bool operator==(const CompactSessionRowPresentation &) const = default;
};

// The title a session without one is listed under.
QString untitledSessionTitle();

// Whole seconds of a duration, truncated toward zero; none for a value that is not finite or
// lies outside the signed 64-bit range (no conversion of such a double is defined).
std::optional<qint64> wholeSeconds(double seconds);

} // namespace orvella::core
