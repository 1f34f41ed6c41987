/*
 * Builds the transcript text in one pass and answers position queries from the ranges recorded
 * along the way. For every segment, build() appends the label, marker, optional name and body, and
 * takes each range from the string's size before and after an append, so ranges and text cannot
 * drift apart. The Layout lookups depend on the resulting spans being in text order without gaps.
 * preservedSelection() runs those lookups on an old and a new layout, while bodyPlaybackTime()
 * needs a single span.
 */
#include "viewer/NativeTranscriptDocument.h"

#include "viewer/ViewerClock.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <charconv>

namespace orvella::NativeTranscriptDocument {

namespace {

bool fits(TextRange range, qsizetype textLength)
{
    // The length is compared with what remains after location rather than added to it, so a huge
    // length cannot overflow.
    return range.location >= 0 && range.length >= 0 && range.location <= textLength && textLength - range.location >= range.length;
}

// The number of grapheme clusters of a word, up to `limit`.
int graphemeCount(const QString &word, int limit)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, word);
    int count = 0;
    while (count < limit && finder.toNextBoundary() != -1)
        ++count;
    return count;
}

// A cluster can span several code units (a surrogate pair, a letter with a combining mark), so
// taking one QChar could split it. An empty word comes back empty.
QString firstGrapheme(const QString &word)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, word);
    const qsizetype end = finder.toNextBoundary();
    return word.left(end < 0 ? word.size() : end);
}

// Appends the time label to `text` without a string of its own: a long transcript has one per
// line, and formatting each through QString::arg cost most of the text's build.
void appendTimeLabel(QString &text, double relativeTime)
{
    const qint64 n = viewerclock::wholeSeconds(relativeTime);
    const qint64 minutes = n / 60;
    const int seconds = int(n % 60);
    char label[32];
    char *end = label;
    // 65 seconds give " 1:05" and 600 give "10:00"; from 100 minutes on the label grows past five
    // characters.
    if (minutes < 10)
        *end++ = ' ';
    // Three bytes stay free for the colon and two second digits. to_chars writes no terminator, so
    // the length comes from the end pointer.
    end = std::to_chars(end, label + sizeof label - 3, minutes).ptr;
    *end++ = ':';
    *end++ = char('0' + seconds / 10);
    *end++ = char('0' + seconds % 10);
    text.append(QLatin1StringView(label, end - label));
}

} // namespace

QString timeLabel(double relativeTime)
{
    QString label;
    appendTimeLabel(label, relativeTime);
    return label;
}

QString marker()
{
    return QStringLiteral("  \u25CF ");
}

Layout build(std::optional<QString> sessionID, const QList<Segment> &segments)
{
    Layout layout;
    layout.sessionID = std::move(sessionID);
    layout.spans.reserve(segments.size());
    QString &text = layout.string;
    const QString gutterMarker = marker();
    // Grown once: a long meeting's text is megabytes, and each regrowth copies all of it.
    qsizetype expected = 0;
    // Only an estimate: 2 covers the spaces after a name, 16 the label, marker and line break. Too
    // low a sum would merely cost a regrowth.
    for (const Segment &segment : segments)
        expected += segment.text.size() + (segment.speakerName ? segment.speakerName->size() + 2 : 0) + 16;
    text.reserve(expected);
    for (qsizetype i = 0; i < segments.size(); ++i) {
        const Segment &segment = segments[i];
        Span span;
        span.id = segment.id;
        span.relativeTime = segment.relativeTime;
        span.duration = segment.duration;
        // At 65 seconds, "Anna Berg" abbreviated and saying "Hello." on the first line gives
        // gutter {0, 9}, cue {9, 8} and body {17, 6}. With its break the line is {0, 24}, so the
        // next starts at 24.
        const qsizetype lineStart = text.size();
        appendTimeLabel(text, segment.relativeTime);
        text += gutterMarker;
        span.gutterRange = {lineStart, text.size() - lineStart};
        const qsizetype cueStart = text.size();
        if (segment.speakerName) {
            const QString name = segment.abbreviatesSpeakerName ? abbreviateName(*segment.speakerName) : *segment.speakerName;
            if (!name.isEmpty()) {
                text += name;
                text += QStringLiteral("  ");
            }
        }
        span.cueRange = {cueStart, text.size() - cueStart};
        const qsizetype bodyStart = text.size();
        text += segment.text;
        span.bodyRange = {bodyStart, text.size() - bodyStart};
        // The break is added after bodyRange is taken but before range is, so it counts to the
        // line and not to the spoken text.
        if (i + 1 < segments.size())
            text += QLatin1Char('\n');
        span.range = {lineStart, text.size() - lineStart};
        layout.spans.append(span);
    }
    return layout;
}

QString abbreviateName(const QString &name)
{
    const QStringList words = name.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.size() < 2 || name.startsWith(QStringLiteral("Speaker ")) || graphemeCount(words.first(), 2) < 2)
        return name;
    // "Anna Maria Berg" becomes "A Maria Berg". Rejoining also collapses repeated spaces, which
    // names returned unchanged keep.
    return firstGrapheme(words.first()).toUpper() + QLatin1Char(' ') + words.mid(1).join(QLatin1Char(' '));
}

const Span *Layout::span(qsizetype location) const
{
    // Spans tile the text in order: a binary search finds the line.
    auto it = std::upper_bound(spans.cbegin(), spans.cend(), location,
                               [](qsizetype value, const Span &s) { return value < s.range.location; });
    // The search stops at the first line starting after location, so only the line before it can
    // hold the position.
    if (it != spans.cbegin()) {
        const Span &candidate = *std::prev(it);
        if (candidate.range.contains(location))
            return &candidate;
    }
    if (!spans.isEmpty() && location == string.size())
        return &spans.constLast();
    return nullptr;
}

std::optional<Role> Layout::role(qsizetype location) const
{
    const Span *s = span(location);
    if (!s)
        return std::nullopt;
    if (s->gutterRange.contains(location))
        return Role::gutter;
    if (s->cueRange.length > 0 && s->cueRange.contains(location))
        return Role::cue;
    // The line break and the end of the text count as body too.
    return Role::body;
}

bool Layout::isGutterLocation(qsizetype location) const
{
    const Span *s = span(location);
    return s && s->gutterRange.contains(location);
}

QList<int> Layout::segmentIDs(TextRange range) const
{
    if (range.length == 0) {
        const Span *s = span(range.location);
        return s ? QList<int>{s->id} : QList<int>{};
    }
    if (range.location < 0 || range.length < 0 || range.location + range.length > string.size())
        return {};
    QList<int> ids;
    for (const Span &s : spans) {
        // A range ending exactly where a line starts does not touch that line: with a first line
        // of {0, 24}, {0, 24} gives one id and {23, 2} gives two.
        if (s.range.location >= range.end())
            break;
        if (s.range.end() > range.location)
            ids.append(s.id);
    }
    return ids;
}

std::optional<QString> Layout::substring(TextRange range) const
{
    if (!fits(range, string.size()))
        return std::nullopt;
    return string.mid(range.location, range.length);
}

qsizetype Layout::indexOfSegment(int id) const
{
    // Ids need not be sorted, so this is a linear scan; the first of any duplicates wins.
    for (qsizetype i = 0; i < spans.size(); ++i) {
        if (spans[i].id == id)
            return i;
    }
    return -1;
}

std::optional<TextRange> preservedSelection(const Layout &from, const Layout &to, TextRange selectedRange)
{
    if (from.sessionID != to.sessionID)
        return std::nullopt;
    const qsizetype length = to.string.size();
    const TextRange r = selectedRange;
    if (r.location < 0 || r.length < 0 || r.location > length)
        return std::nullopt;
    // At the very end of the new text only a caret is valid.
    if (r.location < length ? r.length > length - r.location : r.length != 0)
        return std::nullopt;
    // The range is tried at its old position and never shifted, so a line inserted above it
    // normally loses the selection. Ids are compared as well as text because equal words may now
    // belong to another segment; for a caret they decide alone.
    const QList<int> before = from.segmentIDs(r);
    if (before.isEmpty() || before != to.segmentIDs(r))
        return std::nullopt;
    const auto oldText = from.substring(r);
    const auto newText = to.substring(r);
    if (!oldText || !newText || *oldText != *newText)
        return std::nullopt;
    return r;
}

double bodyPlaybackTime(const Span &span, qsizetype location)
{
    // Written as a negation so that a NaN duration also falls back to the start time; the length
    // check prevents a division by zero.
    if (!(span.duration > 0) || span.bodyRange.length <= 0)
        return span.relativeTime;
    // Positions in the gutter or cue clamp to the start of the body, the line break to its end.
    // For a body {17, 6} starting at 65 seconds and lasting 3, location 19 gives 65 + 3 * 2 / 6 =
    // 66.
    const qsizetype offset = std::clamp<qsizetype>(location - span.bodyRange.location, 0, span.bodyRange.length);
    return span.relativeTime + span.duration * double(offset) / double(span.bodyRange.length);
}

} // namespace orvella::NativeTranscriptDocument
