#pragma once

#include "core/library/SessionSpeakerAttribution.h"

#include <QLocale>
#include <QRectF>
#include <QString>

// The review sheet's texts, numbers and shapes as pure functions, so that every rule can be
// read off a table of cases. Non-finite inputs are not expected; each function gives its
// zero reading for them ("0s", "0:00", "0%") rather than an undefined conversion.
namespace orvella::SpeakerAttributionFormat {

// The session header's length: "%1s" below a minute, "%1m %2s" below an hour, "%1h %2m" from
// an hour on (seconds dropped). Seconds are cut toward zero.
QString headerDuration(double seconds);
// A merge row's length: "%1s" below a minute, otherwise "%1m %2s" (no hour field).
QString cardDuration(double seconds);
// A sample time: minutes (not limited to 59) and two-digit seconds, "1:15".
QString sampleTime(double seconds);
// "1:15 - 1:20".
QString sampleRange(double start, double end);

enum class MatchBadge { none, uncertain, confident };
// The badge of a known-speaker row, compared in single precision with the model's thresholds.
MatchBadge matchBadge(float score);
// The score as a whole percentage, cut toward zero in single precision: 0.999 reads "99%".
QString matchPercent(float score);

// An unassigned segment's time range in the locale, two fraction digits with grouping:
// "12.50–15.00 s".
QString unassignedRange(double start, double end, const QLocale &locale);

// A bar of the speaker timeline: x = width * start / duration, at least 2 px wide, the full
// height. A duration of 0 or less (or not finite) puts every bar at the leading edge.
QRectF timelineBar(double start, double end, double duration, qreal width, qreal height);

// A name as a menu entry or button title: "&" doubled, so it is shown, not taken as a mnemonic.
QString menuText(const QString &name);
// A name in a tooltip, which Qt would otherwise read as rich text: "<b>Bo</b> & Co" shows as written.
QString tooltipText(const QString &text);

// The card's rules.
// "Unconfirmed speech" shows: unconfirmed, not identified, not the local user, no visible name.
bool showsUnconfirmedCaption(const core::UnidentifiedSpeaker &speaker);
// "Voice profile already saved" replaces the remember toggle: a confirmed match whose name is
// exactly the typed one.
bool showsSavedVoiceNote(const core::UnidentifiedSpeaker &speaker);
// The remember toggle reads on only when the voice can be remembered.
bool rememberToggleChecked(const core::UnidentifiedSpeaker &speaker);
// "Remember Ana's voice", or "Remember this speaker's voice" without a name.
QString rememberToggleLabel(const core::UnidentifiedSpeaker &speaker);
// The card's title: the microphone user's name for the local user, else the display name.
QString cardTitle(const core::UnidentifiedSpeaker &speaker);

} // namespace orvella::SpeakerAttributionFormat
