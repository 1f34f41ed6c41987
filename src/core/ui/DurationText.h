#pragma once

#include <QLocale>
#include <QString>

namespace orvella::core {

// How long something lasts (a session, a speaker's speech, the recording under way), in the
// one style every screen uses: "38 s", "12 min", "1 h 5 min", with the locale's digits. Under
// a minute the seconds count, above it the minutes (cut, not rounded: a session never reads
// longer than it was). A length that is not a finite number is "—"; a negative one is 0 s.
// Places on a timeline ("0:38") are another kind and keep their clock style.
QString durationText(double seconds, const QLocale &locale = QLocale());

} // namespace orvella::core
