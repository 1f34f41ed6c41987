#pragma once

#include "core/library/SessionSpeakerCorrections.h"
#include "core/library/SessionSpeakerBundle.h"
#include "core/library/TranscriptEntry.h"
#include "core/timeline/SessionExclusionRange.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace orvella::core {

// How one session's content is cut at a point of its source timeline and how two sessions are
// joined again. Pure: the store reads and writes the files. Times are seconds of source time;
// `at`/`offset` is where the second part starts on the first one's timeline.
namespace SessionTimelineSplit {

template<typename T> struct Parts
{
    T before;
    T after;
};

// Each segment goes whole to the part its start lies in (a segment's phases stay together);
// the second part's times are moved back by `at`.
Parts<QList<TranscriptEntry>> splitEntries(const QList<TranscriptEntry> &entries, double at);
// The first part's entries, then the second's moved on by `offset`. A segment identifier of
// the second part that the first part uses already gets a new one; `renumbered` tells which.
QList<TranscriptEntry> joinEntries(const QList<TranscriptEntry> &before, const QList<TranscriptEntry> &after, double offset,
                                   QHash<int, int> *renumbered);

// Canonical ranges of each part; a range across the split point is cut in two.
Parts<SessionExclusionRanges> splitRanges(const SessionExclusionRanges &ranges, double at);
SessionExclusionRanges joinRanges(const SessionExclusionRanges &before, const SessionExclusionRanges &after, double offset);

// Speech is cut at the split point; a speaker stays in a part where it speaks (or in both when
// the analysis kept no speech of it). None for a part left without speakers or activity.
Parts<std::optional<SessionSpeakerBundle>> splitBundle(const SessionSpeakerBundle &bundle, double at,
                                                      const QString &beforeId, const QString &afterId);
std::optional<SessionSpeakerBundle> joinBundles(const std::optional<SessionSpeakerBundle> &before,
                                                const std::optional<SessionSpeakerBundle> &after, double offset,
                                                const QString &sessionId);

// Segment corrections follow their segments; the local user and merges hold for both parts.
Parts<SessionSpeakerCorrections> splitCorrections(const SessionSpeakerCorrections &attribution,
                                                  const QList<TranscriptEntry> &afterEntries);
SessionSpeakerCorrections joinCorrections(const SessionSpeakerCorrections &before, const SessionSpeakerCorrections &after,
                                           const QHash<int, int> &renumbered);

// Every label of `first`, then those of `second` it lacks.
QStringList joinLabels(const QStringList &first, const QStringList &second);

} // namespace SessionTimelineSplit

// A split or a join touches two sessions and the index; the store writes the new state beside
// the old one first, records the change in a journal in the kept session's folder, commits the
// index, and only then puts the new files in place. These settle what a stopped process left.
namespace SessionTimelineJournal {

QString fileName();
// Suffix of a file written for a change not yet in place.
QString stagedSuffix();

struct Entry
{
    enum class Kind { split, join };
    Kind kind = Kind::split;
    // The other session: the new part of a split (in the index once the change is committed), or
    // the joined part of a join (out of the index once committed).
    QString otherSessionId;
    QStringList files; // names of the kept session's files that have staged versions

    bool operator==(const Entry &) const = default;
};

// The journal file's content. `decode` throws SessionServiceError when it names no known
// change; names that are not plain names of the folder's files are left out.
QByteArray encode(const Entry &entry);
Entry decode(const QByteArray &journal);

void write(const QString &sessionFolder, const Entry &entry);
std::optional<Entry> read(const QString &sessionFolder);
// Puts the staged files in place and removes the journal.
void complete(const QString &sessionFolder, const Entry &entry);
// Removes the staged files and the journal.
void discard(const QString &sessionFolder, const Entry &entry);

} // namespace SessionTimelineJournal

} // namespace orvella::core
