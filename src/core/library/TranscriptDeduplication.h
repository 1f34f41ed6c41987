#pragma once

#include "core/library/TranscriptEntry.h"

#include <QList>

namespace orvella::core {

// A stored transcript may hold several entries per segment: the live pass writes one, the
// final pass replaces it, and an edit may write it again. Readers want one entry per segment:
// per identifier the last final entry, or without one the last live entry; an entry of no
// phase never appears. The result is ordered by time stamp, then by identifier (identifiers
// are unique in it, so the order is total). Pure; safe on any thread.
QList<TranscriptEntry> deduplicateEntries(const QList<TranscriptEntry> &entries);

} // namespace orvella::core
