#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace orvella {

// The transcript as one plain text, one line per segment ("  1:05  ● A Berg  Hello."), with the
// ranges of every line's gutter (time label and marker), cue (speaker name) and body (spoken
// text), and the lookups that map text positions back to segments and playback times.
// Positions and lengths count UTF-16 code units of the text (QString indexes). Pure values and
// functions; any thread.
namespace NativeTranscriptDocument {

struct TextRange
{
    qsizetype location = 0;
    qsizetype length = 0;

    qsizetype end() const { return location + length; }
    // An empty range contains nothing.
    bool contains(qsizetype position) const { return position >= location && position - location < length; }
    bool operator==(const TextRange &) const = default;
};

// One input line.
struct Segment
{
    int id = 0;
    double relativeTime = 0; // seconds on the active timeline
    double duration = 0;
    QString text;
    std::optional<QString> speakerName;
    bool abbreviatesSpeakerName = false;

    bool operator==(const Segment &) const = default;
};

// The ranges of one line.
struct Span
{
    int id = 0;
    TextRange range; // the whole line with its line break (the last line has none)
    TextRange gutterRange;
    TextRange cueRange; // the name and the two spaces after it; empty without a name
    TextRange bodyRange;
    double relativeTime = 0;
    double duration = 0;

    bool operator==(const Span &) const = default;
};

enum class Role { gutter, cue, body };

struct Layout
{
    std::optional<QString> sessionID;
    QString string;
    QList<Span> spans;

    bool operator==(const Layout &) const = default;

    // The span of a position: a line break belongs to the line it ends; the end of the text
    // belongs to the last line.
    const Span *span(qsizetype location) const;
    std::optional<Role> role(qsizetype location) const;
    bool isGutterLocation(qsizetype location) const;
    // Ids of the lines a range touches, in order; a caret gives its line.
    QList<int> segmentIDs(TextRange range) const;
    std::optional<QString> substring(TextRange range) const;
    // The index of the span with this id, or -1.
    qsizetype indexOfSegment(int id) const;
};

// The time label of a line: "%d:%02d", padded with spaces on the left to five characters.
QString timeLabel(double relativeTime);
// The marker between the time label and the name: two spaces, a black circle, one space.
QString marker();

Layout build(std::optional<QString> sessionID, const QList<Segment> &segments);
// "Anna Berg" → "A Berg"; one-word names, names whose first word is one character and names
// beginning with "Speaker " are kept as given.
QString abbreviateName(const QString &name);
// The selected range when it still selects the same text of the same lines of the same session
// in the rebuilt layout; none otherwise.
std::optional<TextRange> preservedSelection(const Layout &from, const Layout &to, TextRange selectedRange);
// The playback time of a position, interpolated over the characters of the span's body.
double bodyPlaybackTime(const Span &span, qsizetype location);

} // namespace NativeTranscriptDocument

} // namespace orvella
