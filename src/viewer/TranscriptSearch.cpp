/*
 * Scans the segments once and copies each match into a new list, so their order is kept and a
 * segment matching by both text and name appears once.
 */
#include "viewer/TranscriptSearch.h"

namespace orvella::TranscriptSearch {

QList<ViewerSegment> filter(const QList<ViewerSegment> &segments, const QString &query)
{
    const QString needle = query.trimmed();
    if (needle.isEmpty())
        return segments;
    QList<ViewerSegment> found;
    for (const ViewerSegment &segment : segments) {
        if (segment.text.contains(needle, Qt::CaseInsensitive)
            || (segment.speakerName && segment.speakerName->contains(needle, Qt::CaseInsensitive)))
            found.append(segment);
    }
    return found;
}

} // namespace orvella::TranscriptSearch
