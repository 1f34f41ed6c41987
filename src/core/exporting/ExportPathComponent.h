#pragma once

#include "core/exporting/ExportFormat.h"

#include <QDateTime>
#include <QString>

namespace orvella::core {

// Folder and session names become file and directory names of an export. A name is made
// safe as one path component: no separator, no control or line-break characters, none of the
// characters other file systems refuse (\ : * ? " < > |), no leading dots (no hidden files),
// no "." or "..", and at most `maxUtf8Bytes` bytes, cut between characters. What is left
// empty takes `fallback` (itself made safe).
QString safePathComponent(const QString &name, const QString &fallback, int maxUtf8Bytes = 120);

// True for a component `safePathComponent` could have produced: what every path an export
// writes is checked against before use.
bool isSafePathComponent(const QString &component);

// "name.ext", then "name 2.ext", "name 3.ext", ... for number 1, 2, 3; no dot without an
// extension.
QString numberedName(const QString &base, int number, const QString &extension = QString());

// "Session-yyyy-MM-dd-HHmm.<extension>" from the start time in the system time zone, with
// ASCII digits and the 24-hour clock whatever the user's language and region.
QString exportFileName(const QDateTime &startedAt, ExportFormat format);
QString exportDateText(const QDateTime &startedAt);

} // namespace orvella::core
