#pragma once

#include "core/library/AttributedSpeaker.h"
#include "core/library/SessionSpeakerBundle.h"
#include "core/library/SpeakerAnalysisRevision.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <optional>

namespace orvella::core {

// Everything the session store keeps about who spoke in one session, as one encrypted file:
// the stored speaker analysis with its revision, and what the user decided in the review —
// the saved attribution, or that the speakers were left as they are.
struct SessionSpeakerRecord
{
    SpeakerAnalysisRevision revision;
    std::optional<SessionSpeakerBundle> bundle;
    // The user's saved attribution. Once saved it is the session's truth: a later analysis
    // does not replace it and a skip does not undo it.
    std::optional<QList<AttributedSpeaker>> attribution;
    bool skipped = false;

    bool isAttributed() const { return attribution.has_value(); }

    // Keeps `next` as the stored analysis. An analysis that differs from the stored one
    // advances the revision; the same one leaves it. Returns whether it changed.
    bool replaceAnalysis(SessionSpeakerBundle next);
    static QByteArray digest(const SessionSpeakerBundle &bundle);

    // The analysis' speakers named as the attribution says: each detected speaker (and every
    // speaker merged into it) becomes the stored speaker it was identified as.
    static SessionSpeakerBundle boundTo(SessionSpeakerBundle bundle, const QList<AttributedSpeaker> &attribution);
    // The session record's speaker references for an attribution, in order and without
    // repeats: "uuid:…" for a stored speaker, "name:…" for a named speaker without one.
    static QStringList speakerReferences(const QList<AttributedSpeaker> &attribution);

    // A split session's part keeps its part of the analysis (as a new revision), the review's
    // decision, and the attributed speech that starts in [from, to), moved back by `from`
    // (an open start, minus infinity, moves nothing).
    // None when nothing is left to keep.
    static std::optional<SessionSpeakerRecord> part(const SessionSpeakerRecord &whole,
                                                    std::optional<SessionSpeakerBundle> analysis, double from, double to);
    // Two sessions joined: the joined analysis (a revision after both), both attributions (the
    // second's speech moved on by `offset`); skipped only when both were.
    static std::optional<SessionSpeakerRecord> joined(const std::optional<SessionSpeakerRecord> &first,
                                                      const std::optional<SessionSpeakerRecord> &second,
                                                      std::optional<SessionSpeakerBundle> analysis, double offset);

    // {"version": 2, "revision": {...}, "bundle": {...}, "attribution": [...], "skipped": b}.
    // Reading also accepts the earlier form, a bare bundle, as its first revision. Throws
    // EncryptedContentCorruptedError for anything else.
    QByteArray encode() const;
    static SessionSpeakerRecord decode(const QByteArray &json);

    bool operator==(const SessionSpeakerRecord &) const = default;
};

} // namespace orvella::core
