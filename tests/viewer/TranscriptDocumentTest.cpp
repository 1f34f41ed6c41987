// The viewer's pure text: clock and duration texts, rates and volume symbols, the layout
// choice, the transcript document with its lookups, the search, the text width and the follow
// band.
#include "viewer/NativeTranscriptDocument.h"
#include "viewer/NativeTranscriptTextView.h"
#include "viewer/SessionViewerWindow.h"
#include "viewer/TranscriptSearch.h"

#include <gtest/gtest.h>

#include <QLocale>

#include <limits>

using namespace orvella;
namespace doc = orvella::NativeTranscriptDocument;
using Range = doc::TextRange;

namespace {

// NaN and infinity go into the clock, duration, rate and label functions below, which must give a
// defined text for them. Casting either to an integer is undefined behaviour in C++, so they have
// to be caught before any conversion.
constexpr double kNaNTime = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfiniteTime = std::numeric_limits<double>::infinity();

// The defaults carry meaning: names stay whole unless abbreviation is asked for, and the two
// seconds of duration are what the playback times in LookupsOfPositions are worked out from.
doc::Segment segment(int id, double time, const QString &text, std::optional<QString> speaker = std::nullopt,
                     bool abbreviate = false, double duration = 2)
{
    // Filled by position, and the order differs from the parameters: the duration is the last
    // parameter but the third field. Time and duration are both doubles, so swapping them would
    // still compile.
    return {id, time, duration, text, std::move(speaker), abbreviate};
}

// Sets just the id, the text and the speaker's name and leaves the other fields at their defaults.
// The filter cases below tell the segments apart by these three.
ViewerSegment viewerSegment(int id, const QString &text, std::optional<QString> speaker = std::nullopt)
{
    ViewerSegment s;
    s.id = id;
    s.text = text;
    s.speakerName = std::move(speaker);
    return s;
}

// Keeps the order of the segments, so comparing the result checks the order the filter returns as
// well as which segments it kept.
QList<int> ids(const QList<ViewerSegment> &segments)
{
    QList<int> result;
    for (const ViewerSegment &s : segments)
        result.append(s.id);
    return result;
}

} // namespace

TEST(ViewerClockText, ClockAndDurationIncludingValuesNoClockCanShow)
{
    struct Case
    {
        double seconds;
        const char *clock;
        const char *duration;
    };
    // Values are cut, not rounded: 59.9 s stays 0:59. The clock has no hours, so 3725 s, which is
    // 62 min 5 s, reads 62:05, while the duration splits it into 1 h 2 min and drops the 5 s.
    const Case cases[] = {
        // Lengths read as every other screen reads them; under a minute, the seconds.
        {0, "0:00", "0 s"},      {45, "0:45", "45 s"},   {59.9, "0:59", "59 s"},
        {60, "1:00", "1 min"},   {75, "1:15", "1 min"},  {3599, "59:59", "59 min"},
        {3600, "60:00", "1 h 0 min"}, {3725, "62:05", "1 h 2 min"}, {5400.5, "90:00", "1 h 30 min"},
        // Not a number, infinite or negative: nothing has been played.
        {kNaNTime, "0:00", "0 s"},       {-kNaNTime, "0:00", "0 s"}, {kInfiniteTime, "0:00", "0 s"},
        {-kInfiniteTime, "0:00", "0 s"}, {-5, "0:00", "0 s"},        {-0.5, "0:00", "0 s"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(SessionViewerContent::formatClock(c.seconds), QLatin1String(c.clock));
        EXPECT_EQ(SessionViewerContent::formatDuration(c.seconds), QLatin1String(c.duration));
    }
    // Far beyond any recording: held at a million years instead of overflowing.
    for (double far : {1e300, 9.3e18}) {
        // A million years of 365.25 days are 8766000000 hours, or 525960000000 minutes. The value
        // 9.3e18 lies just above the largest 64-bit integer, about 9.22e18, so it catches a limit
        // that is applied only after the conversion.
        EXPECT_EQ(SessionViewerContent::formatClock(far), QStringLiteral("525960000000:00"));
        // The expected hours go through the default locale, because the duration groups its
        // digits. The clock text above has no grouping at any length.
        EXPECT_EQ(SessionViewerContent::formatDuration(far), QLocale().toString(qint64(8766000000)) + QStringLiteral(" h 0 min"));
    }
}

TEST(ViewerClockText, RateTitlesShowEveryRateAsItIs)
{
    QStringList titles;
    for (double rate : SessionViewerContent::playbackRates())
        titles << SessionViewerContent::rateTitle(rate);
    // Compares the order of the rates too. A title carries just the decimals its rate needs: 2
    // gives 2x, 0.5 gives 0.5x and 0.75 gives 0.75x.
    EXPECT_EQ(titles, (QStringList{"0.5x", "0.75x", "1x", "1.25x", "1.5x", "2x"}));
    EXPECT_EQ(SessionViewerContent::rateTitle(double(1.25f)), QStringLiteral("1.25x")) << "the engine's single precision";
    // A rate that is not a number reads as normal speed instead of putting "nan" on the screen.
    EXPECT_EQ(SessionViewerContent::rateTitle(kNaNTime), QStringLiteral("1x"));
}

TEST(ViewerClockText, VolumeSymbolsByThreshold)
{
    // Silence has a symbol of its own, and 0.01 already shows one wave. The second wave begins
    // above 0.2 and at 0.33 at the latest, the third above 0.5 and at 0.66 at the latest.
    const std::pair<float, const char *> cases[] = {{0.0f, "speaker.slash"},   {0.01f, "speaker.wave.1"},
                                                    {0.2f, "speaker.wave.1"},  {0.33f, "speaker.wave.2"},
                                                    {0.5f, "speaker.wave.2"},  {0.66f, "speaker.wave.3"},
                                                    {1.0f, "speaker.wave.3"}};
    for (const auto &[volume, symbol] : cases)
        EXPECT_EQ(SessionViewerContent::volumeIcon(volume), QLatin1String(symbol)) << volume;
}

TEST(ViewerLayoutChoice, ALoadInProgressWinsOverAnOlderError)
{
    using L = SessionViewerContent::Layout;
    // The first argument says that a load is running, the second that there is an error. Both are
    // bools, so a swapped call would compile; the two rows with differing arguments would then
    // fail.
    EXPECT_EQ(SessionViewerContent::layoutFor(true, false), L::loading);
    EXPECT_EQ(SessionViewerContent::layoutFor(true, true), L::loading);
    EXPECT_EQ(SessionViewerContent::layoutFor(false, true), L::error);
    EXPECT_EQ(SessionViewerContent::layoutFor(false, false), L::session);
}

TEST(TranscriptDocument, TheFirstLineOfTheExampleAndTheTilingOfEveryLine)
{
    const doc::Layout layout = doc::build(QStringLiteral("s1"), {segment(1, 65.9, QStringLiteral("Hello."), QStringLiteral("Anna Berg"), true),
                                                                 segment(2, 70, QStringLiteral("Next one"), QStringLiteral("Speaker 2")),
                                                                 segment(3, 600, QStringLiteral("Last"))});
    // An ASSERT, because the spans are indexed right after it.
    ASSERT_EQ(layout.spans.size(), 3);
    const doc::Span &first = layout.spans[0];
    // A range is a location and a length. The gutter " 1:05  ● " has 9 characters, the cue "A Berg
    // " has 8 and the body "Hello." has 6; with the line break that makes 24.
    EXPECT_EQ(first.range, (Range{0, 24}));
    EXPECT_EQ(first.gutterRange, (Range{0, 9}));
    EXPECT_EQ(first.cueRange, (Range{9, 8}));
    EXPECT_EQ(first.bodyRange, (Range{17, 6}));
    EXPECT_EQ(layout.string.left(24), QStringLiteral(" 1:05  \u25CF A Berg  Hello.\n"));
    EXPECT_EQ(*layout.substring(layout.spans[1].cueRange), QStringLiteral("Speaker 2  ")) << "kept whole, still two spaces";
    // A missing name leaves a cue of length 0 that still sits where the body starts, so the check
    // below that each part begins where the one before ends holds for this line too.
    EXPECT_EQ(layout.spans[2].cueRange, (Range{layout.spans[2].bodyRange.location, 0})) << "no name: empty cue";
    EXPECT_EQ(*layout.substring(layout.spans[2].gutterRange), QStringLiteral("10:00  \u25CF "));

    // The lines tile the text; only the last has no line break.
    qsizetype position = 0;
    // Walks the lines with a running position. A gap or an overlap between two lines, or between
    // the parts of one line, shows up at the line where it starts.
    for (qsizetype i = 0; i < layout.spans.size(); ++i) {
        const doc::Span &span = layout.spans[i];
        EXPECT_EQ(span.range.location, position);
        EXPECT_EQ(span.gutterRange.location, span.range.location);
        EXPECT_EQ(span.cueRange.location, span.gutterRange.end());
        EXPECT_EQ(span.bodyRange.location, span.cueRange.end());
        // The line break counts to the line's range but not to its body, so the range ends one
        // past the body. The last line has no break and both end together.
        EXPECT_EQ(span.range.end(), span.bodyRange.end() + (i + 1 < layout.spans.size() ? 1 : 0));
        position = span.range.end();
    }
    EXPECT_EQ(position, layout.string.size());
    EXPECT_FALSE(layout.string.endsWith(QLatin1Char('\n')));
}

TEST(TranscriptDocument, TimeLabels)
{
    // A label is padded on the left to five characters, so the times line up until 100:00 needs
    // six. Seconds are cut as in the clock: 43210 s is 720 min 10 s and gives 720:10.
    const std::pair<double, const char *> cases[] = {{0, " 0:00"},     {5, " 0:05"},    {599.9, " 9:59"}, {600, "10:00"},
                                                     {6000, "100:00"}, {kNaNTime, " 0:00"}, {-3, " 0:00"},   {kInfiniteTime, " 0:00"},
                                                     {61, " 1:01"},      {3599.5, "59:59"}, {43210, "720:10"},
                                                     {1e14, "525960000000:00"}}; // the clock's longest: a million years
    for (const auto &[time, label] : cases)
        EXPECT_EQ(doc::timeLabel(time), QLatin1String(label)) << time;
}

TEST(TranscriptDocument, AbbreviatedNames)
{
    // The first word shrinks to its capitalised first letter and the rest keeps its case, as in "A
    // maria berg". Runs of spaces collapse, but a tab does not separate words. "Speaker 2" stays
    // whole while "speaker one" is shortened, so the word "speaker" alone does not exempt a name.
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("Anna Berg"), QStringLiteral("A Berg")},
        {QStringLiteral("anna maria berg"), QStringLiteral("A maria berg")},
        {QStringLiteral("  Anna   Berg  "), QStringLiteral("A Berg")},
        {QStringLiteral("Speaker 2"), QStringLiteral("Speaker 2")},
        {QStringLiteral("speaker one"), QStringLiteral("S one")},
        {QStringLiteral("A Berg"), QStringLiteral("A Berg")},
        {QStringLiteral("Anna"), QStringLiteral("Anna")},
        {QStringLiteral("Anna\tBerg"), QStringLiteral("Anna\tBerg")},
        {QStringLiteral("\u00e9lise Roy"), QStringLiteral("\u00c9 Roy")},
        // A first letter made of two code points (e and a combining acute) stays one letter.
        {QStringLiteral("e\u0301lise Roy"), QStringLiteral("E\u0301 Roy")},
        // One letter outside the Basic Multilingual Plane is a one-letter first word.
        {QStringLiteral("\U0001D49C Roy"), QStringLiteral("\U0001D49C Roy")},
    };
    for (const auto &[name, shown] : cases)
        EXPECT_EQ(doc::abbreviateName(name), shown) << name.toStdString();
}

TEST(TranscriptDocument, LookupsOfPositions)
{
    // Worked offsets: the first gutter is 0 to 9, its cue 9 to 13 and its body 13 to 15, with the
    // line break at 15. The second line starts at 16, has no cue, has its body from 25 to 27, and
    // the text is 27 long.
    const doc::Layout layout = doc::build(std::nullopt, {segment(1, 0, QStringLiteral("ab"), QStringLiteral("Bo")),
                                                         segment(2, 10, QStringLiteral("cd"))});
    // " 0:00  ● Bo  ab\n 0:10  ● cd"
    const doc::Span &first = layout.spans[0];
    const doc::Span &second = layout.spans[1];
    struct Case
    {
        qsizetype location;
        // The segment's id, not its index in the layout; the ids here start at 1.
        std::optional<int> span;
        std::optional<doc::Role> role;
    };
    // The line break at 15 lies outside the body's range yet has the body's role. Position 27, one
    // past the last character, still finds the last line, because a caret can stand there; 28
    // finds nothing.
    const Case cases[] = {
        {-1, std::nullopt, std::nullopt},
        {0, 1, doc::Role::gutter},
        {first.cueRange.location, 1, doc::Role::cue},
        {first.bodyRange.location, 1, doc::Role::body},
        {first.range.end() - 1, 1, doc::Role::body}, // the line break belongs to its line
        {second.range.location, 2, doc::Role::gutter},
        {second.bodyRange.location, 2, doc::Role::body},
        {layout.string.size(), 2, doc::Role::body}, // the end of the text: the last line
        {layout.string.size() + 1, std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.location);
        const doc::Span *span = layout.span(c.location);
        EXPECT_EQ(span ? std::optional<int>(span->id) : std::nullopt, c.span);
        EXPECT_EQ(layout.role(c.location), c.role);
        // Comparing an empty optional with a role gives false, so positions outside the text are
        // expected not to be in the gutter.
        EXPECT_EQ(layout.isGutterLocation(c.location), c.role == doc::Role::gutter);
    }

    EXPECT_EQ(layout.segmentIDs({first.range.end() - 1, 1}), QList<int>{1}) << "one line break: the line it ends";
    // The end of a range is exclusive: 0 to 16 stops just before the second line, and one
    // character more, in the check below, takes it in.
    EXPECT_EQ(layout.segmentIDs({0, first.range.length}), QList<int>{1}) << "ending where the next starts";
    EXPECT_EQ(layout.segmentIDs({0, first.range.length + 1}), (QList<int>{1, 2}));
    // A range of length 0 overlaps no character but still names the line it stands on.
    EXPECT_EQ(layout.segmentIDs({second.range.location, 0}), QList<int>{2}) << "a caret";
    // A range that reaches outside the text is refused as a whole, not clipped to the part inside.
    EXPECT_TRUE(layout.segmentIDs({-1, 2}).isEmpty());
    EXPECT_TRUE(layout.segmentIDs({0, layout.string.size() + 1}).isEmpty());
    // An empty range at the very end is valid and gives an empty string. One character more gives
    // no value at all, which callers can tell apart from empty text.
    EXPECT_EQ(layout.substring({layout.string.size(), 0}), QString());
    EXPECT_EQ(layout.substring({layout.string.size(), 1}), std::nullopt);
    EXPECT_EQ(layout.substring({-1, 1}), std::nullopt);

    // Times across a body of two characters lasting 2 seconds.
    EXPECT_DOUBLE_EQ(doc::bodyPlaybackTime(first, 0), 0) << "the gutter: the start";
    // One of two characters into a body that starts at 0 s and lasts 2 s: 0 + 2 × 1 / 2 = 1 s.
    EXPECT_DOUBLE_EQ(doc::bodyPlaybackTime(first, first.bodyRange.location + 1), 1);
    EXPECT_DOUBLE_EQ(doc::bodyPlaybackTime(first, first.bodyRange.end() + 5), 2) << "past the body: the end";
    doc::Span instant = second;
    // Without a duration there is nothing to spread over the characters, so each position gives
    // the start, 10 s.
    instant.duration = 0;
    EXPECT_DOUBLE_EQ(doc::bodyPlaybackTime(instant, second.bodyRange.location + 1), 10);

    const doc::Layout empty = doc::build(std::nullopt, {});
    EXPECT_TRUE(empty.string.isEmpty());
    // Position 0 is also the end of this text, but there is no last line to fall back on, so the
    // lookup gives null.
    EXPECT_EQ(empty.span(0), nullptr);
    EXPECT_EQ(empty.role(0), std::nullopt);
    EXPECT_TRUE(empty.segmentIDs({0, 0}).isEmpty());

    const doc::Layout single = doc::build(std::nullopt, {segment(7, 1, QStringLiteral("only"))});
    EXPECT_EQ(single.spans[0].range, (Range{0, single.string.size()}));
    ASSERT_NE(single.span(single.string.size()), nullptr);
}

TEST(TranscriptDocument, TextOutsideTheBasicPlaneAndInnerLineBreaksCountTheirUnits)
{
    // Lengths are counted in UTF-16 units, as QString and QTextCursor count them, so a character
    // outside the basic plane takes two. Counting characters instead would shift each range behind
    // such a character.
    const doc::Layout layout = doc::build(std::nullopt, {segment(1, 0, QStringLiteral("\U0001F600 hi\nthere"), QStringLiteral("\U0001D49C\U0001D49C Roy"), true),
                                                         segment(2, 5, QStringLiteral("x"))});
    const doc::Span &first = layout.spans[0];
    EXPECT_EQ(first.gutterRange.length, 9) << "the black circle is one unit";
    EXPECT_EQ(first.cueRange.length, 2 + 1 + 3 + 2) << "the shortened name keeps one letter of two units";
    EXPECT_EQ(first.bodyRange.length, 2 + 3 + 1 + 5) << "a line break inside a text is one unit of the body";
    EXPECT_EQ(layout.segmentIDs({first.bodyRange.location, first.bodyRange.length}), QList<int>{1});
}

TEST(TranscriptDocument, PreservedSelections)
{
    const auto build = [](std::optional<QString> session, QList<doc::Segment> segments) {
        return doc::build(std::move(session), segments);
    };
    const QList<doc::Segment> base{segment(1, 0, QStringLiteral("hello there")), segment(2, 3, QStringLiteral("general"))};
    const doc::Layout old = build(QStringLiteral("s"), base);
    // The word "hello": with a gutter of 9 and no cue it covers positions 9 to 14 of the old text.
    const Range inFirstBody{old.spans[0].bodyRange.location, 5};

    struct Case
    {
        const char *name;
        doc::Layout next;
        Range selected;
        bool kept;
    };
    QList<doc::Segment> otherIds = base;
    otherIds[0].id = 9;
    QList<doc::Segment> grown = base;
    // The text grows at its end, so positions inside the old first line keep their meaning while
    // the second line moves by one.
    grown[0].text = QStringLiteral("hello there!");
    // The first text drops from 11 characters to 2. The second body starts at 30 in the old text,
    // while the whole new text is only 28 long.
    QList<doc::Segment> earlierGrown{segment(1, 0, QStringLiteral("hi")), segment(2, 3, QStringLiteral("general"))};
    QList<doc::Segment> laterChanged = base;
    laterChanged[1].text = QStringLiteral("generals");
    // A selection survives when the session, the selected lines and the text up to its end are the
    // same; what follows may change. With only the first line left the new text ends at 20, so a
    // range at 21 is gone.
    const Case cases[] = {
        {"the same text", build(QStringLiteral("s"), base), inFirstBody, true},
        {"another session", build(QStringLiteral("t"), base), inFirstBody, false},
        {"no session on one side", build(std::nullopt, base), inFirstBody, false},
        {"the same text of other lines", build(QStringLiteral("s"), otherIds), inFirstBody, false},
        {"an earlier line shrank", build(QStringLiteral("s"), earlierGrown), {old.spans[1].bodyRange.location, 3}, false},
        {"a later line changed", build(QStringLiteral("s"), laterChanged), inFirstBody, true},
        {"the selected line grew after the range", build(QStringLiteral("s"), grown), inFirstBody, true},
        {"a caret on the same line", build(QStringLiteral("s"), grown), {3, 0}, true},
        {"a caret at the end of the new text", build(QStringLiteral("s"), base), {old.string.size(), 0}, true},
        {"beyond the new text", build(QStringLiteral("s"), {base[0]}), {old.spans[1].range.location, 2}, false},
        {"a negative range", build(QStringLiteral("s"), base), {-1, 2}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto kept = doc::preservedSelection(old, c.next, c.selected);
        EXPECT_EQ(kept.has_value(), c.kept);
        if (kept) {
            // A kept selection comes back with its old numbers. It is never moved to follow text
            // that has shifted.
            EXPECT_EQ(*kept, c.selected);
        }
    }
}

TEST(TranscriptSearchFilter, TrimmedCaseBlindAccentSensitive)
{
    // "Budget" stands in one text and in another segment's speaker name, and the first text has
    // two spaces inside. The cases below use these to show that names are searched and inner
    // spacing is not normalised.
    const QList<ViewerSegment> segments{viewerSegment(1, QStringLiteral("The Budget  review")),
                                        viewerSegment(2, QStringLiteral("caf\u00e9 later"), QStringLiteral("Anna")),
                                        viewerSegment(3, QStringLiteral("cafe now")),
                                        viewerSegment(4, QStringLiteral("unrelated"), QStringLiteral("Budget Office"))};
    // Only the ends of the query are trimmed, and a query of nothing but white space keeps every
    // segment. Case is ignored for é as well, but é and e stay different letters.
    const std::pair<QString, QList<int>> cases[] = {
        {QString(), {1, 2, 3, 4}},
        {QStringLiteral("   \n\t "), {1, 2, 3, 4}},
        {QStringLiteral("budget"), {1, 4}},
        {QStringLiteral("  BUDGET  "), {1, 4}},
        {QStringLiteral("budget review"), {}},
        {QStringLiteral("budget  review"), {1}},
        {QStringLiteral("caf\u00e9"), {2}},
        {QStringLiteral("CAF\u00c9"), {2}},
        {QStringLiteral("cafe"), {3}},
        {QStringLiteral("anna"), {2}},
        {QStringLiteral("nothing like it"), {}},
    };
    for (const auto &[query, expected] : cases)
        EXPECT_EQ(ids(TranscriptSearch::filter(segments, query)), expected) << query.toStdString();
}

TEST(TranscriptTextGeometry, WidthFollowsThePane)
{
    struct Case
    {
        double width;
        double inset;
        double text;
    };
    // The inset rises evenly from 8 at a width of 420 to 36 at 720: at 570, halfway, it is 22. The
    // text gets the width less two insets and 10 more, 570 - 44 - 10 = 516, held between 120 and
    // 980.
    const Case cases[] = {{400, 8, 374}, {420, 8, 394}, {570, 22, 516}, {720, 36, 638},
                          {800, 36, 718}, {1200, 36, 980}, {100, 8, 120}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.width);
        const auto geometry = NativeTranscriptTextView::wrapGeometry(c.width);
        EXPECT_DOUBLE_EQ(geometry.inset, c.inset);
        EXPECT_DOUBLE_EQ(geometry.textWidth, c.text);
    }
}

TEST(TranscriptTextGeometry, FollowBand)
{
    // A view 100 high scrolled to 1000, with 5000 to scroll.
    struct Case
    {
        const char *name;
        double lineTop;
        double visibleTop;
        double maximum;
        bool allowBackward;
        std::optional<double> target;
    };
    // The band runs from 20 % to 70 % of the view's height, edges included. Outside it the line
    // goes to 35 %: 1090 - 35 = 1055. The result is held between 0 and the maximum, and when that
    // equals the present position, as in the last case, there is no target.
    const Case cases[] = {
        {"at 50 %: stays", 1050, 1000, 5000, false, std::nullopt},
        {"at 90 %: forward to 35 %", 1090, 1000, 5000, false, 1055},
        {"at 10 % while following: no step back", 1010, 1000, 5000, false, std::nullopt},
        {"at 10 % after a jump: back to 35 %", 1010, 1000, 5000, true, 975},
        {"the band's edges stay", 1020, 1000, 5000, false, std::nullopt},
        {"the band's other edge", 1070, 1000, 5000, false, std::nullopt},
        {"near the end: the maximum", 5990, 1000, 5000, false, 5000},
        {"near the start: 0", 5, 1000, 5000, true, 0},
        {"at the end already", 1195, 1100, 1100, false, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NativeTranscriptTextView::followTarget(c.lineTop, c.visibleTop, 100, c.maximum, c.allowBackward), c.target);
    }
}
