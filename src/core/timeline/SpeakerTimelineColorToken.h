#pragma once

#include "core/timeline/SpeakerTimelineIdentity.h"

#include <QColor>
#include <QHashFunctions>

namespace orvella::core {

// A speaker's colour on the timeline, in the transcript and on the speaker pages: one of the
// palette's colours, the local user's, the unassigned speech's, or none (`unallocated`).
class SpeakerTimelineColorToken
{
public:
    enum class Kind : quint8 { palette, localUser, unassigned, unallocated };

    static constexpr int kPaletteSize = 10;

    // Unallocated.
    SpeakerTimelineColorToken() = default;

    static SpeakerTimelineColorToken unallocated() { return {}; }
    static SpeakerTimelineColorToken palette(int index);
    static SpeakerTimelineColorToken localUser() { return SpeakerTimelineColorToken(Kind::localUser, 0); }
    static SpeakerTimelineColorToken unassigned() { return SpeakerTimelineColorToken(Kind::unassigned, 0); }

    // The token a speaker identity keeps everywhere: a stored speaker always gets the same
    // palette colour (derived from its identifier), so it looks alike on the timeline of every
    // session and on the speaker pages. A session label gets a palette colour from its text.
    static SpeakerTimelineColorToken token(const SpeakerTimelineIdentity &identity);

    Kind kind() const { return m_kind; }
    // The palette position (0 for the other kinds).
    int paletteIndex() const { return m_index; }
    QColor color() const;

    bool operator==(const SpeakerTimelineColorToken &) const = default;
    // A hidden friend: found for tokens only, so it shadows no other qHash in this namespace.
    friend size_t qHash(const SpeakerTimelineColorToken &token, size_t seed = 0)
    {
        return qHashMulti(seed, quint8(token.m_kind), token.m_index);
    }

private:
    SpeakerTimelineColorToken(Kind kind, int index)
        : m_kind(kind)
        , m_index(index)
    {
    }

    Kind m_kind = Kind::unallocated;
    int m_index = 0;
};

} // namespace orvella::core
