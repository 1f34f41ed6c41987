/*
 * Pure functions that turn a stored speaker's seconds, dates and names into the words, colours and
 * choices of the speaker pages. They keep no state of their own: the current time comes in as an
 * argument, and the README path is the one result that depends on the disk. Enrolled seconds pass
 * through speakerQuality first, and label, explanation, colour and fill are then picked from its
 * result, so the numeric limits stand in one place. Context menus work in two steps, first the
 * targets, then the content for them.
 */
#include "speakerlibrary/SpeakerLibraryTexts.h"

#include "core/ui/DateText.h"
#include "core/ui/DurationText.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cmath>
#include <limits>

namespace orvella {

namespace {

// The text is looked up at each call, so it follows a translator installed later; without a
// translation the source text comes back.
QString tr(const char *text, const char *comment) { return QCoreApplication::translate("SpeakerLibrary", text, comment); }

// Whole seconds, or none for a value a whole number cannot hold.
std::optional<qint64> wholeSeconds(double seconds)
{
    // Converting NaN, an infinity or a value beyond 64 bits to qint64 is undefined, so these are
    // turned away first. The limit 9.0e15 lies just below 2^53 (about 9.007e15), up to which a
    // double holds whole numbers exactly.
    if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.0e15)
        return std::nullopt;
    return qint64(std::trunc(seconds));
}

} // namespace

SpeakerQuality speakerQuality(double enrolledSeconds)
{
    // The limits belong to the upper step: 29.9 is minimal, 30 is good, 60 is excellent. A
    // negative value ends up in minimal.
    if (enrolledSeconds < 30)
        return SpeakerQuality::minimal;
    if (enrolledSeconds < 60)
        return SpeakerQuality::good;
    return SpeakerQuality::excellent; // also NaN, which no comparison lets through
}

QString speakerQualityText(SpeakerQuality quality)
{
    // The last value leaves the switch for the return below it, so a number cast to the enum from
    // outside its range still gets a text.
    switch (quality) {
    case SpeakerQuality::minimal: return tr("Minimal", "Quality label: minimal");
    case SpeakerQuality::good: return tr("Good", "Quality label: good");
    case SpeakerQuality::excellent: break;
    }
    return tr("Excellent", "Quality label: excellent");
}

QString speakerQualityExplanation(SpeakerQuality quality)
{
    // These texts spell out the limits of speakerQuality in words, so a change there has to be
    // repeated here and in the translations.
    switch (quality) {
    case SpeakerQuality::minimal:
        return tr("Less than 30 seconds of this voice is enrolled, so Orvella may not recognize it or may confuse it with "
                  "another. Identify the speaker in more sessions to improve recognition.",
                  "Explanation of the minimal recognition quality");
    case SpeakerQuality::good:
        return tr("At least 30 seconds of this voice is enrolled: Orvella usually recognizes it. A minute or more makes "
                  "recognition more reliable.",
                  "Explanation of the good recognition quality");
    case SpeakerQuality::excellent: break;
    }
    return tr("A minute or more of this voice is enrolled: Orvella recognizes it reliably.",
              "Explanation of the excellent recognition quality");
}

QColor speakerQualityColor(SpeakerQuality quality)
{
    switch (quality) {
    case SpeakerQuality::minimal: return QColor(0xff, 0x95, 0x00);
    case SpeakerQuality::good: return QColor(0x00, 0x7a, 0xff);
    case SpeakerQuality::excellent: break;
    }
    return QColor(0x34, 0xc7, 0x59);
}

double speakerQualityFill(SpeakerQuality quality)
{
    // Fixed steps, not a share of the seconds: 31 s and 59 s both give 0.75.
    switch (quality) {
    case SpeakerQuality::minimal: return 0.35;
    case SpeakerQuality::good: return 0.75;
    case SpeakerQuality::excellent: break;
    }
    return 1.0;
}

QString speakerDurationText(double seconds)
{
    // The fraction is cut before formatting: 59.9 is passed on as 59, so rounding in the formatter
    // cannot lift it to a full minute.
    const std::optional<qint64> whole = wholeSeconds(seconds);
    return whole ? core::durationText(double(*whole)) : QStringLiteral("—");
}

QString speakerEnrolledText(double seconds)
{
    const std::optional<qint64> whole = wholeSeconds(seconds);
    const QString number = whole ? QString::number(*whole) : QStringLiteral("—");
    return tr("%1s enrolled", "Speaker enrolled duration").arg(number);
}

QString abbreviatedRelativeDate(const QDateTime &date, const QDateTime &now, const QLocale &locale)
{
    // secsTo returns 0 for an invalid date, which would read as "0 sec. ago", so both dates are
    // checked first.
    if (!date.isValid() || !now.isValid())
        return tr("never", "Last seen: no date known");
    const qint64 delta = date.secsTo(now);
    const bool future = delta < 0;
    // The sign is kept in `future` and the span made positive, so one table serves both
    // directions.
    const qint64 span = future ? -delta : delta;
    struct Unit { qint64 seconds; const char *past; const char *pastPlural; const char *ahead; const char *aheadPlural; };
    // The order from longest to shortest matters, because the loop stops at the first unit that
    // fits. As months have 30 days here, 364 days read "12 mo. ago" and 365 days "1 yr. ago".
    static const Unit units[] = {
        {365 * 86400, "%1 yr. ago", "%1 yr. ago", "in %1 yr.", "in %1 yr."},
        {30 * 86400, "%1 mo. ago", "%1 mo. ago", "in %1 mo.", "in %1 mo."},
        {7 * 86400, "%1 wk. ago", "%1 wk. ago", "in %1 wk.", "in %1 wk."},
        {86400, "%1 day ago", "%1 days ago", "in %1 day", "in %1 days"},
        {3600, "%1 hr. ago", "%1 hr. ago", "in %1 hr.", "in %1 hr."},
        {60, "%1 min. ago", "%1 min. ago", "in %1 min.", "in %1 min."},
        {1, "%1 sec. ago", "%1 sec. ago", "in %1 sec.", "in %1 sec."},
    };
    for (const Unit &unit : units) {
        // 200000 s is less than a week (604800) but more than a day (86400), so it gives 200000 /
        // 86400 = 2, "2 days ago"; 5400 s ahead gives "in 1 hr.". The one-second entry takes
        // whatever is left, so equal times read "0 sec. ago".
        if (span >= unit.seconds || unit.seconds == 1) {
            const qint64 count = span / unit.seconds;
            const char *text = future ? (count == 1 ? unit.ahead : unit.aheadPlural) : (count == 1 ? unit.past : unit.pastPlural);
            return tr(text, "Abbreviated relative date of when a speaker was last seen").arg(locale.toString(count));
        }
    }
    return {};
}

QString speakerRowAccessibleLabel(const QString &displayName, SpeakerQuality quality, const QString &lastSeen)
{
    // One arg call fills the three places together, so a "%2" inside a speaker's name is not taken
    // for a placeholder.
    return tr("%1, %2 recognition quality, last seen %3", "VoiceOver summary for a speaker Library row")
        .arg(displayName, speakerQualityText(quality), lastSeen);
}

QSet<QUuid> speakerContextMenuTargets(const std::optional<QUuid> &clicked, const QSet<QUuid> &selection)
{
    if (!clicked)
        return {};
    if (selection.contains(*clicked))
        return selection;
    return {*clicked};
}

SpeakerContextMenuContent speakerContextMenuContent(const QSet<QUuid> &targets, const QList<core::StoredSpeaker> &speakers)
{
    SpeakerContextMenuContent content;
    if (targets.size() >= 2) {
        content.kind = SpeakerContextMenuContent::Kind::multiple;
        content.count = int(targets.size());
        return content;
    }
    if (targets.size() == 1) {
        for (const core::StoredSpeaker &speaker : speakers) {
            // A single target that is no longer stored matches nothing and leaves the kind at
            // none.
            if (targets.contains(speaker.id)) {
                content.kind = SpeakerContextMenuContent::Kind::single;
                content.speaker = speaker;
                content.count = 1;
                break;
            }
        }
    }
    return content;
}

QString speakerActionConfirmationTitle(bool isRemove, const QSet<QUuid> &targets, const QList<core::StoredSpeaker> &speakers)
{
    // The verb goes in as a value: it is not translated on its own.
    const QString verb = isRemove ? QStringLiteral("Remove") : QStringLiteral("Forget");
    if (targets.size() == 1) {
        for (const core::StoredSpeaker &speaker : speakers) {
            // Verb and name go in together, so a percent sign and digit in the name stay as typed.
            if (targets.contains(speaker.id))
                return tr("%1 %2?", "Confirmation title for single speaker action").arg(verb, speaker.name);
        }
    }
    return tr("%1 %2 Speakers?", "Confirmation title for multiple speaker action").arg(verb, QString::number(targets.size()));
}

QString speakerActionConfirmationButton(bool isRemove, qsizetype count)
{
    if (isRemove)
        return count == 1 ? tr("Remove Speaker", "Confirm remove single speaker")
                          : tr("Remove %1 Speakers", "Confirm remove multiple speakers").arg(count);
    return count == 1 ? tr("Forget Speaker", "Confirm forget single speaker")
                      : tr("Forget %1 Speakers", "Confirm forget multiple speakers").arg(count);
}

QString speakerRemoveWarning()
{
    return tr("This will remove the speaker from your list and delete their voice model. They can be re-enrolled later if "
              "they appear again.",
              "Confirmation message for removing speakers");
}

QString speakerForgetWarning()
{
    return tr("This will permanently delete all sessions where this speaker appeared, including other speakers' text. This "
              "action cannot be undone, and deleted data cannot be recovered by you, by us, or by anyone else.",
              "Confirmation message for forgetting speakers");
}

QString speakerTrimmedName(const QString &typedName) { return typedName.trimmed(); }

bool speakerCanRename(const QString &typedName, const QString &storedName)
{
    const QString trimmed = speakerTrimmedName(typedName);
    if (trimmed.isEmpty())
        return false;
    // "é" as one code point and as "e" with a combining accent count as the same name, while
    // "anna" for "Anna" is a change. The stored name is not trimmed, so removing spaces at its
    // ends is a change too.
    return trimmed.normalized(QString::NormalizationForm_C) != storedName.normalized(QString::NormalizationForm_C);
}

std::optional<QUuid> defaultMergePrimary(const QList<core::StoredSpeaker> &speakers)
{
    if (speakers.isEmpty())
        return std::nullopt;
    const core::StoredSpeaker *choice = &speakers.first();
    for (const core::StoredSpeaker &speaker : speakers) {
        // The strict comparison keeps the earlier of equals: 40, 90 and 90 seconds choose the
        // second speaker.
        if (speaker.totalSpeechSeconds > choice->totalSpeechSeconds)
            choice = &speaker;
    }
    return choice->id;
}

QString speakerHistoryTitle(const std::optional<QString> &title)
{
    const QString trimmed = title ? title->trimmed() : QString();
    return trimmed.isEmpty() ? tr("Untitled Session", "Fallback title in speaker history") : trimmed;
}

QString speakerHistoryAccessibleLabel(const QString &title, const QDateTime &date, const QLocale &locale)
{
    const QString when = core::longDateShortTimeText(date, locale);
    return tr("Open %1, recorded %2", "VoiceOver label for a speaker history session").arg(title, when);
}

QString speakerExportFileName(const QString &speakerName)
{
    QString safe;
    safe.reserve(speakerName.size());
    for (const QChar c : speakerName) {
        const auto category = c.category();
        // Format characters are invisible ones such as direction marks, which can make a name read
        // differently from what it holds. They are dropped like line breaks, not replaced.
        const bool control = category == QChar::Other_Control || category == QChar::Other_Format
                             || category == QChar::Separator_Line || category == QChar::Separator_Paragraph;
        if (control)
            continue;
        // Separators become hyphens so that the name cannot point into another folder: "A/B" gives
        // "A-B".
        safe.append(c == QLatin1Char('/') || c == QLatin1Char('\\') ? QLatin1Char('-') : c);
    }
    // Trimmed before the loop so that it also finds a dot that stood behind leading spaces.
    safe = safe.trimmed();
    while (safe.startsWith(QLatin1Char('.')))
        safe.remove(0, 1);
    // Counted in UTF-16 units and without the ending, which adds 12 more.
    constexpr int maximum = 100;
    if (safe.size() > maximum) {
        safe.truncate(maximum);
        // A character outside the basic plane takes two units. If the cut falls between them, the
        // lone first half goes as well and 99 units remain.
        if (safe.back().isHighSurrogate()) // never cut a character in half
            safe.chop(1);
    }
    // The cut can leave a space at the end, and the removed dots one at the start.
    safe = safe.trimmed();
    if (safe.isEmpty())
        safe = QStringLiteral("Speaker");
    return safe + QStringLiteral("-export.json");
}

QString speakerExportReadmePath(const QString &exportPath)
{
    const QFileInfo info(exportPath);
    // Only the last suffix is dropped, so "J. Doe-export.json" gives "J. Doe-export-README".
    const QString stem = info.dir().filePath(info.completeBaseName() + QStringLiteral("-README"));
    QString candidate = stem + QStringLiteral(".txt");
    // exists() follows links and is false for one whose target is missing, yet that name is taken
    // as well, hence the second test.
    for (int number = 2; QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink(); ++number)
        candidate = stem + QStringLiteral(" %1.txt").arg(number);
    return candidate;
}

} // namespace orvella
