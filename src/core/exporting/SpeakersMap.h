#pragma once

#include "core/exporting/SessionExportTypes.h"

namespace orvella::core {

// The speakers an export names: one per distinct speaker reference of `entries`. A reference
// is a stored speaker's UUID (bare or "uuid:…"), "name:…", or a plain name. A UUID of a known
// speaker takes that speaker's name; a UUID of a speaker that is gone or withdrawn is shown as
// "Unknown Speaker", like any reference without a usable name (as the session list shows them).
BundleSpeakerMap makeSpeakersMap(const QList<TranscriptEntry> &entries, const QList<StoredSpeaker> &knownSpeakers);

// The name an export shows for an entry, by the session viewer's rule: its speaker's name; speech
// from the microphone without one is the person at this computer ("Me"), other speech without
// one "Unassigned". Never empty, never multi-line.
QString exportSpeakerName(const TranscriptEntry &entry, const BundleSpeakerMap &speakers);

// The distinct speaker names of `entries` in order of first appearance.
QStringList exportSpeakerNames(const QList<TranscriptEntry> &entries, const BundleSpeakerMap &speakers);

} // namespace orvella::core
