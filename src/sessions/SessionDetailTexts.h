#pragma once

#include "core/library/LibrarySession.h"
#include "core/timeline/SessionSpeakerRegistry.h"

#include <QLocale>
#include <QString>

#include <optional>

namespace orvella {

// The inspector's texts, pure so that they can be checked case by case.

// "< 1 minute", "N minutes" or "Nh Mm" from whole seconds truncated toward zero; the em dash for
// a duration that is not finite or does not fit a signed 64-bit count of seconds.
QString formatDuration(double seconds, const QLocale &locale = QLocale());

// The names of the viewer's identified people when the registry is the session's ("Unassigned
// speech" when nobody is identified); the em dash without a registry or for another session's.
QString speakersText(const core::LibrarySession &session, const std::optional<core::SessionSpeakerRegistry> &registry);

// The stored comment trimmed at both ends; the em dash when there is none or it is blank.
QString sessionCommentText(const core::LibrarySession &session);

// The expiry line under the audio size: "Expires: <abbreviated date>".
QString audioExpiryText(const QDateTime &expiresAt, const QLocale &locale = QLocale());

// The byte counts of the inspector, the placeholders and the delete confirmation: decimal units,
// as the desktop's file managers count.
QString fileByteCount(qint64 bytes, const QLocale &locale = QLocale());

} // namespace orvella
