// The review sheet's formatters, timeline geometry and card rules, as tables.
#include "core/timeline/SpeakerResolver.h"
#include "speakers/SpeakerAttributionFormat.h"

#include <gtest/gtest.h>

#include <QLocale>

#include <cmath>
#include <limits>

namespace orvella {
namespace {

namespace Format = SpeakerAttributionFormat;

// Turning a double that is not finite into an integer is undefined in C++, so the formatters have
// to catch these values before they cut to whole seconds.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(SpeakerAttributionFormat, HeaderDurationsCutToWholeSecondsInTheOneDurationStyle)
{
    // Remainders are dropped, not rounded: 3725.9 s is one hour with 125.9 s left, which gives 2
    // min. The value 1e300 is finite but far beyond any integer type, and is shown as zero like
    // the others that cannot be counted.
    const struct
    {
        double seconds;
        const char *expected;
    } cases[] = {
        {0, "0 s"}, {59.9, "59 s"}, {60, "1 min"}, {3599, "59 min"}, {3600, "1 h 0 min"}, {3725.9, "1 h 2 min"},
        {kNaN, "0 s"}, {kInfinity, "0 s"}, {1e300, "0 s"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Format::headerDuration(c.seconds), QLatin1String(c.expected)) << c.seconds;
}

TEST(SpeakerAttributionFormat, CardDurationsInTheOneDurationStyleAndSampleTimesNoHourOrMinuteLimit)
{
    // The same seconds in two styles. 3725 s is 62 full minutes and 5 s, so the sample time reads
    // "62:05" where the duration turns to hours.
    const struct
    {
        double seconds;
        const char *duration;
        const char *time;
    } cases[] = {
        {59.9, "59 s", "0:59"}, {60, "1 min", "1:00"}, {3725, "1 h 2 min", "62:05"}, {75.9, "1 min", "1:15"},
        {5, "5 s", "0:05"},     {3600, "1 h 0 min", "60:00"}, {kNaN, "0 s", "0:00"}, {-kInfinity, "0 s", "0:00"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Format::cardDuration(c.seconds), QLatin1String(c.duration)) << c.seconds;
        EXPECT_EQ(Format::sampleTime(c.seconds), QLatin1String(c.time)) << c.seconds;
    }
    // Both ends are cut separately: 75.9 becomes 75 s, or 1:15, and 80.2 becomes 80 s, or 1:20.
    EXPECT_EQ(Format::sampleRange(75.9, 80.2), QStringLiteral("1:15 - 1:20"));
}

TEST(SpeakerAttributionFormat, MatchBadgeAndPercentFollowSinglePrecisionThresholds)
{
    // The percentage is cut as well. 0.59999 reads 59% and has no badge, while 0.6 reads 60% and
    // is uncertain; rounding would show 60% for both and contradict the badge. Scores that are not
    // finite count as zero.
    const struct
    {
        float score;
        Format::MatchBadge badge;
        const char *percent;
    } cases[] = {
        {0.85f, Format::MatchBadge::confident, "85%"},
        {0.6f, Format::MatchBadge::uncertain, "60%"},
        {0.59999f, Format::MatchBadge::none, "59%"},
        {0.999f, Format::MatchBadge::confident, "99%"},
        {0.4f, Format::MatchBadge::none, "40%"},
        {std::numeric_limits<float>::quiet_NaN(), Format::MatchBadge::none, "0%"},
        {std::numeric_limits<float>::infinity(), Format::MatchBadge::none, "0%"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Format::matchBadge(c.score), c.badge) << c.score;
        EXPECT_EQ(Format::matchPercent(c.score), QLatin1String(c.percent)) << c.score;
    }
}

TEST(SpeakerAttributionFormat, UnassignedRangesUseTheLocalesDigitsWithTwoFractionDigits)
{
    // The locale is passed in, so the result does not depend on the machine's settings. German
    // swaps the separators, and 1234.5 becomes "1.234,50". A start that is not a number is written
    // as zero and the end is kept.
    const struct
    {
        QLocale locale;
        double start;
        double end;
        QString expected;
    } cases[] = {
        {QLocale(QLocale::English, QLocale::UnitedStates), 12.5, 15, QStringLiteral("12.50–15.00 s")},
        {QLocale(QLocale::German, QLocale::Germany), 12.5, 15, QStringLiteral("12,50–15,00 s")},
        {QLocale(QLocale::English, QLocale::UnitedStates), 1234.5, 1240, QStringLiteral("1,234.50–1,240.00 s")},
        {QLocale(QLocale::German, QLocale::Germany), 1234.5, 1240, QStringLiteral("1.234,50–1.240,00 s")},
        {QLocale(QLocale::English, QLocale::UnitedStates), kNaN, 2, QStringLiteral("0.00–2.00 s")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Format::unassignedRange(c.start, c.end, c.locale), c.expected) << c.locale.name().toStdString();
}

TEST(SpeakerAttributionFormat, TimelineBarsAreAtLeastTwoPixelsWideAndSitAtTheEdgeWithoutADuration)
{
    // Position and width are shares of the duration times the track's width: 900 to 1800 of 3600 s
    // on 600 px starts at 150 and is 150 wide. Without a usable duration there is nothing to
    // divide by, so the bar goes to the left edge at its least width.
    const struct
    {
        double start;
        double end;
        double duration;
        qreal width;
        QRectF expected;
    } cases[] = {
        {0, 0.5, 3600, 600, QRectF(0, 0, 2, 40)},           // 0.083 px wide: drawn 2
        {1800, 1800.5, 3600, 600, QRectF(300, 0, 2, 40)},  // in the middle
        {900, 1800, 3600, 600, QRectF(150, 0, 150, 40)},   // a quarter of the track
        {10, 20, 0, 600, QRectF(0, 0, 2, 40)},             // no duration: at the leading edge
        {10, 20, -5, 600, QRectF(0, 0, 2, 40)},
        {10, 20, kNaN, 600, QRectF(0, 0, 2, 40)},
        {0, 12, 1200, 200, QRectF(0, 0, 2, 40)},           // exactly 2 px computed
    };
    for (const auto &c : cases)
        EXPECT_EQ(Format::timelineBar(c.start, c.end, c.duration, c.width, 40), c.expected) << c.start << " " << c.duration;
}

TEST(SpeakerAttributionFormat, NamesStayPlainInMenusAndTooltips)
{
    // Qt menus take a single ampersand as the mark of a shortcut key and do not show it; doubled,
    // it appears as one.
    EXPECT_EQ(Format::menuText(QStringLiteral("Bo & Co")), QStringLiteral("Bo && Co"));
    EXPECT_EQ(Format::menuText(QStringLiteral("&&")), QStringLiteral("&&&&"));
    // The tooltip is markup whose text is the name as typed.
    const QString tooltip = Format::tooltipText(QStringLiteral("<b>Bo</b> & Co"));
    // Looks for the escaped name inside the result, which leaves the surrounding markup open.
    // Unescaped, the tags in the name would be applied as formatting.
    EXPECT_TRUE(tooltip.contains(QStringLiteral("&lt;b&gt;Bo&lt;/b&gt; &amp; Co"))) << tooltip.toStdString();
    EXPECT_FALSE(tooltip.contains(QStringLiteral("<b>")));
}

// A speaker without flags, match or voice, to which each test adds only what its rule depends on.
// Passing no value leaves the speaker unnamed.
core::UnidentifiedSpeaker cardSpeaker(std::optional<QString> name)
{
    core::UnidentifiedSpeaker s;
    s.id = QStringLiteral("S1");
    s.speakerIndex = 0;
    s.name = std::move(name);
    return s;
}

TEST(SpeakerAttributionFormat, CardRules)
{
    core::KnownSpeakerMatch match;
    match.speakerId = QUuid::createUuid();
    match.speakerName = QStringLiteral("Ana");
    match.similarityScore = 0.9f;

    struct Case
    {
        const char *what;
        core::UnidentifiedSpeaker speaker;
        bool unconfirmedCaption;
        bool savedVoiceNote;
    };
    QList<Case> cases;
    {
        // One speaker is altered from row to row, and each append stores a copy of its current
        // state. The order matters: a change that should not reach the next row has to be reset
        // first.
        auto s = cardSpeaker(std::nullopt);
        s.isUnconfirmed = true;
        cases.append({"unconfirmed without a name", s, true, false});
        // Blank text counts as no name, so the caption stays; " x" in the next row has a visible
        // character and removes it.
        s.name = QStringLiteral("   ");
        cases.append({"unconfirmed with a blank name", s, true, false});
        s.name = QStringLiteral(" x");
        cases.append({"unconfirmed with a visible character", s, false, false});
        s.name.reset();
        s.knownSpeakerId = QUuid::createUuid();
        cases.append({"unconfirmed but identified", s, false, false});
        s.knownSpeakerId.reset();
        s.isLocalUser = true;
        cases.append({"unconfirmed local user", s, false, false});
    }
    {
        auto s = cardSpeaker(QStringLiteral("Ana"));
        s.knownSpeakerMatch = match;
        cases.append({"confirmed match named as the match", s, false, true});
        // The name must equal that of the match exactly, unlike in the edits, where letter case
        // does not break the link to an identity.
        s.name = QStringLiteral("ana");
        cases.append({"one letter's case differs", s, false, false});
        s.name.reset();
        cases.append({"no name never equals the match", s, false, false});
        s.name = QStringLiteral("Ana");
        // Name and match agree again here, so the missing confirmation alone is what hides the
        // note.
        s.isUnconfirmed = true;
        cases.append({"unconfirmed match always shows the toggle", s, false, false});
    }
    for (const Case &c : cases) {
        EXPECT_EQ(Format::showsUnconfirmedCaption(c.speaker), c.unconfirmedCaption) << c.what;
        EXPECT_EQ(Format::showsSavedVoiceNote(c.speaker), c.savedVoiceNote) << c.what;
    }
}

TEST(SpeakerAttributionFormat, RememberToggleNeedsAVoiceToRememberAndNamesTheSpeaker)
{
    // The flag is set, yet the box must stay unchecked: it shows whether the voice would really be
    // remembered, not just the choice.
    auto unnamed = cardSpeaker(std::nullopt);
    unnamed.rememberVoice = true;
    EXPECT_FALSE(Format::rememberToggleChecked(unnamed)) << "no name to remember it under";
    EXPECT_EQ(Format::rememberToggleLabel(unnamed), QStringLiteral("Remember this speaker's voice"));

    // A placeholder, an ampersand and a tag in the name must come through unchanged. The "%1" in
    // particular must not be filled in as though it belonged to the label's own text.
    auto named = cardSpeaker(QStringLiteral("Bo %1 & <i>"));
    named.rememberVoice = true;
    named.hasEmbedding = true;
    // 6 s of speech are enough and the 4 s below are not, with name, voice and choice the same in
    // both.
    named.segments = {{QUuid::createUuid(), 0, 6, QStringLiteral("hello")}};
    EXPECT_TRUE(Format::rememberToggleChecked(named));
    EXPECT_EQ(Format::rememberToggleLabel(named), QStringLiteral("Remember Bo %1 & <i>'s voice"));
    named.segments = {{QUuid::createUuid(), 0, 4, QStringLiteral("hello")}};
    EXPECT_FALSE(Format::rememberToggleChecked(named)) << "too little speech";
}

TEST(SpeakerAttributionFormat, TheLocalUsersCardIsTitledWithTheMicrophoneName)
{
    auto s = cardSpeaker(QStringLiteral("Ana"));
    EXPECT_EQ(Format::cardTitle(s), QStringLiteral("Ana"));
    // Being the local user outranks the name: "Ana" is still stored but no longer used as the
    // title.
    s.isLocalUser = true;
    EXPECT_EQ(Format::cardTitle(s), core::SpeakerResolver::microphoneDisplayName());
}

} // namespace
} // namespace orvella
