#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace orvella::core {

// Names one stored speaker analysis of a session. `counter` advances whenever the stored
// analysis is replaced; `digest` is a hash of the analysis itself, so a revision read before a
// replacement never equals one read after it, even across a restore of older files. A session
// without a stored analysis has counter 0 and an empty digest.
struct SpeakerAnalysisRevision
{
    quint64 counter = 0;
    QByteArray digest;
    // The stored analysis was made from compressed (lower-fidelity) audio. A preview made from
    // compressed audio that replaces an analysis without this flag loses fidelity.
    bool analyzedCompressedAudio = false;

    bool operator==(const SpeakerAnalysisRevision &) const = default;
};

} // namespace orvella::core
