#pragma once

#include "core/library/StoredSpeaker.h"

#include <QColor>
#include <QDateTime>
#include <QList>
#include <QLocale>
#include <QSet>
#include <QString>
#include <QUuid>

#include <optional>

// The decisions and texts of the speaker pages that need no widget: quality, durations, the
// relative "last seen" date, the context menu's targets and content, the confirmation texts,
// the rename check, the merge's default primary and the export's file names.
namespace orvella {

// How well a voice can be recognised, from its enrolled speech alone.
enum class SpeakerQuality { minimal, good, excellent };

// Below 30 s minimal, below 60 s good, otherwise (also for a value that is not a number)
// excellent.
SpeakerQuality speakerQuality(double enrolledSeconds);
QString speakerQualityText(SpeakerQuality quality); // "Minimal", "Good", "Excellent"
// What a quality means for recognition and how to raise it (tooltip and description).
QString speakerQualityExplanation(SpeakerQuality quality);
QColor speakerQualityColor(SpeakerQuality quality); // orange, blue, green
double speakerQualityFill(SpeakerQuality quality);  // 0.35, 0.75, 1.0

// Whole seconds (truncated toward zero): "45s" below a minute, else "62m 5s" (no hours). A
// value that is not a finite number of seconds in range reads "—".
QString speakerDurationText(double seconds);
// The merge sheet's "12s enrolled" (truncated toward zero; "—s enrolled" for no number).
QString speakerEnrolledText(double seconds);

// `date` relative to `now` in abbreviated units, the number written by `locale`: under a
// minute "%n sec. ago", under an hour "%n min. ago", under a day "%n hr. ago", under a week
// "%n day(s) ago", under 30 days "%n wk. ago", under 365 days "%n mo. ago" (30-day months),
// else "%n yr. ago" (365-day years); each count is whole units, truncated. A date after `now`
// reads "in %n min." and so on; an invalid date reads "never".
QString abbreviatedRelativeDate(const QDateTime &date, const QDateTime &now, const QLocale &locale = QLocale());

// "Anna, Good recognition quality, last seen 5 min. ago".
QString speakerRowAccessibleLabel(const QString &displayName, SpeakerQuality quality, const QString &lastSeen);

// The speakers a context menu acts on: none for a click on no row; the selection when the
// clicked row belongs to it; else the clicked row alone.
QSet<QUuid> speakerContextMenuTargets(const std::optional<QUuid> &clicked, const QSet<QUuid> &selection);

// What a speaker context menu offers for its targets.
struct SpeakerContextMenuContent
{
    enum class Kind { none, single, multiple };
    Kind kind = Kind::none;
    std::optional<core::StoredSpeaker> speaker; // the one target (single)
    int count = 0;                              // the number of targets (multiple)
};
// One target naming a stored speaker: that speaker's menu; two or more: the menu for all of
// them (counted as given, also when some no longer exist); otherwise no menu.
SpeakerContextMenuContent speakerContextMenuContent(const QSet<QUuid> &targets, const QList<core::StoredSpeaker> &speakers);

// The Remove or Forget confirmation of the list: "Remove Anna?" for one target that names a
// stored speaker (the stored name), else "Remove 3 Speakers?"; its confirming button "Remove
// Speaker" for one target, "Remove 3 Speakers" for another count.
QString speakerActionConfirmationTitle(bool isRemove, const QSet<QUuid> &targets, const QList<core::StoredSpeaker> &speakers);
QString speakerActionConfirmationButton(bool isRemove, qsizetype count);
QString speakerRemoveWarning();
QString speakerForgetWarning();

// Whether a typed name may be sent: trimmed of white space and line breaks at both ends, not
// empty, and not the stored name (canonically equivalent, letter case counts).
bool speakerCanRename(const QString &typedName, const QString &storedName);
QString speakerTrimmedName(const QString &typedName);

// The speaker with the most enrolled speech, the first of equals; none for an empty list.
std::optional<QUuid> defaultMergePrimary(const QList<core::StoredSpeaker> &speakers);

// The history row's title: trimmed, "Untitled Session" when absent or blank.
QString speakerHistoryTitle(const std::optional<QString> &title);
// "Open Weekly, recorded 14 March 2025 12:00".
QString speakerHistoryAccessibleLabel(const QString &title, const QDateTime &date, const QLocale &locale = QLocale());

// The name proposed for a speaker's export: the stored name made safe as a file name (no
// path separators or control characters, no leading dot, at most 100 characters; "Speaker"
// when nothing is left), then "-export.json".
QString speakerExportFileName(const QString &speakerName);
// The explanation beside an export file "<folder>/<base>.json": "<folder>/<base>-README.txt",
// or with " 2", " 3", … before ".txt" where that name is taken, so no other file is replaced.
QString speakerExportReadmePath(const QString &exportPath);

} // namespace orvella
