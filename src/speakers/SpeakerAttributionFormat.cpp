/*
 * Turns the numbers and speaker states of a review into the strings, bar shapes and yes/no answers
 * a view shows. Times pass through one conversion to whole seconds, and translated patterns
 * through a fill step that inserts values literally. The functions keep no state, so a view can
 * call them again on every refresh.
 */
#include "speakers/SpeakerAttributionFormat.h"

#include "core/timeline/SpeakerResolver.h"
#include "core/ui/DurationText.h"
#include "speakers/SpeakerAttributionTypes.h"

#include <QCoreApplication>

#include <cmath>
#include <limits>

namespace orvella::SpeakerAttributionFormat {

namespace {

// Whole seconds cut toward zero; 0 for what is not a finite number in range.
qint64 wholeSeconds(double seconds)
{
    // The cast below is undefined for values outside the 64-bit range. The limit itself rounds up
    // to 2^63 as a double, hence >= rather than >.
    if (!std::isfinite(seconds) || std::fabs(seconds) >= double(std::numeric_limits<qint64>::max()))
        return 0;
    return qint64(std::trunc(seconds));
}

QString number(qint64 value) { return QString::number(value); }

// Fills the single "%1" of a translated format without reading any other "%" in `value`.
QString fill(const QString &format, const QString &value)
{
    QString text = format;
    const qsizetype at = text.indexOf(QLatin1String("%1"));
    if (at >= 0)
        text.replace(at, 2, value);
    return text;
}

// Handles translations that swap the two markers. Both positions are found before anything is
// inserted, so a "%2" inside the first value is never taken for a marker.
QString fill(const QString &format, const QString &first, const QString &second)
{
    QString text = format;
    const qsizetype a = text.indexOf(QLatin1String("%1"));
    const qsizetype b = text.indexOf(QLatin1String("%2"));
    // With a marker missing, only the first value is filled in, if "%1" is there at all.
    if (a < 0 || b < 0)
        return fill(text, first);
    // Replace the later one first so the earlier position stays valid.
    if (a < b) {
        text.replace(b, 2, second);
        text.replace(a, 2, first);
    } else {
        text.replace(a, 2, first);
        text.replace(b, 2, second);
    }
    return text;
}

// A name made only of spaces counts as no name.
bool hasVisibleName(const core::UnidentifiedSpeaker &speaker)
{
    return speaker.name && !speaker.name->trimmed().isEmpty();
}

} // namespace

QString headerDuration(double seconds)
{
    return core::durationText(double(wholeSeconds(seconds)));
}

QString cardDuration(double seconds)
{
    return core::durationText(double(wholeSeconds(seconds)));
}

QString sampleTime(double seconds)
{
    const qint64 s = wholeSeconds(seconds);
    // 75.9 seconds are cut to 75 and read "1:15"; 3725 seconds read "62:05".
    return number(s / 60) + QLatin1Char(':') + QStringLiteral("%1").arg(s % 60, 2, 10, QLatin1Char('0'));
}

QString sampleRange(double start, double end) { return sampleTime(start) + QStringLiteral(" - ") + sampleTime(end); }

MatchBadge matchBadge(float score)
{
    // A score that is not finite gets no badge; without this test, positive infinity would pass as
    // confident.
    if (!std::isfinite(score))
        return MatchBadge::none;
    if (score >= KnownSpeakerCandidate::confidentThreshold)
        return MatchBadge::confident;
    if (score >= KnownSpeakerCandidate::uncertainThreshold)
        return MatchBadge::uncertain;
    return MatchBadge::none;
}

QString matchPercent(float score)
{
    const float percent = score * 100.0f;
    // The bound keeps the conversion to a 64-bit integer defined, however large the score is.
    if (!std::isfinite(percent) || std::fabs(percent) > 1e9f)
        return QStringLiteral("0%");
    return QString::number(qint64(std::trunc(percent))) + QLatin1Char('%');
}

QString unassignedRange(double start, double end, const QLocale &locale)
{
    const auto format = [&](double value) {
        // A bound that is not finite is shown as zero, formatted by the locale like the other one.
        return locale.toString(std::isfinite(value) ? value : 0.0, 'f', 2);
    };
    return fill(QCoreApplication::translate("UnassignedSpeechSection", "%1–%2 s"), format(start), format(end));
}

// In a 600 px wide timeline of 60 seconds, speech from 15 to 30 gives x = 150 and a width of 150.
QRectF timelineBar(double start, double end, double duration, qreal width, qreal height)
{
    qreal x = 0;
    qreal barWidth = 0;
    if (std::isfinite(duration) && duration > 0 && std::isfinite(start) && std::isfinite(end)) {
        x = width * start / duration;
        barWidth = width * (end - start) / duration;
    }
    // Also covers an end before the start: the negative width becomes 2, so the bar stays
    // drawable.
    return QRectF(x, 0, barWidth <= 2 ? 2 : barWidth, height);
}

QString menuText(const QString &name)
{
    QString text = name;
    // "R&D" becomes "R&&D", which Qt shows as "R&D".
    text.replace(QLatin1Char('&'), QLatin1String("&&"));
    return text;
}

QString tooltipText(const QString &text)
{
    // A tooltip is read as rich text when it looks like markup; <p style='white-space:pre'>
    // wrapping the escaped text makes Qt take it as rich text that shows the characters typed.
    return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

bool showsUnconfirmedCaption(const core::UnidentifiedSpeaker &speaker)
{
    return speaker.isUnconfirmed && !speaker.knownSpeakerId && !speaker.isLocalUser && !hasVisibleName(speaker);
}

// The comparison is exact, so editing the name by one letter makes this false.
bool showsSavedVoiceNote(const core::UnidentifiedSpeaker &speaker)
{
    return speaker.knownSpeakerMatch && !speaker.isUnconfirmed && speaker.name
        && *speaker.name == speaker.knownSpeakerMatch->speakerName;
}

bool rememberToggleChecked(const core::UnidentifiedSpeaker &speaker)
{
    // A remembered wish alone is not enough: the flag may be set while the speaker cannot be
    // remembered.
    return speaker.rememberVoice && speaker.canRememberVoice();
}

QString rememberToggleLabel(const core::UnidentifiedSpeaker &speaker)
{
    const QString name = speaker.name ? *speaker.name
                                      : QCoreApplication::translate("SpeakerCardView", "this speaker", "Fallback text for unnamed speaker");
    return fill(QCoreApplication::translate("SpeakerCardView", "Remember %1's voice", "Toggle label for remembering speaker voice"), name);
}

QString cardTitle(const core::UnidentifiedSpeaker &speaker)
{
    return speaker.isLocalUser ? core::SpeakerResolver::microphoneDisplayName() : speaker.displayName();
}

} // namespace orvella::SpeakerAttributionFormat
