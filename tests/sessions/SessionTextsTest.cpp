// The session views' pure rules: the inspector's texts, the comment's normalisation, counting
// and save rule, the list's state, the filter tokens' toggle and the delete confirmation's texts.
#include "sessions/SessionCommentText.h"
#include "sessions/SessionDeleteConfirmation.h"
#include "sessions/SessionDetailTexts.h"
#include "sessions/SessionFilterMenu.h"
#include "sessions/SessionListView.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <limits>

using namespace orvella;


namespace {

// Pinned to US English so that expected strings such as the grouping in 8,766,000,000 and the
// order in "Apr 13, 2025" hold whatever locale the test machine runs in.
const QLocale english(QLocale::English, QLocale::UnitedStates);

// People keep the order of names. Each gets a session label made from the lower-cased name while
// the display name keeps its case, so "Zoe" is labelled "zoe". The session id is the caller's
// choice, which lets a test hand over a registry that belongs to another session.
core::SessionSpeakerRegistry registryOf(const QString &sessionId, const QStringList &names, bool withUnassigned = false)
{
    core::SessionSpeakerRegistry registry;
    registry.sessionID = sessionId;
    // The unassigned entry goes in ahead of the named people, so a test that expects only names
    // also shows that an entry at the head of the list is skipped.
    if (withUnassigned)
        registry.people.append({core::SpeakerTimelineIdentity::unassigned(), QStringLiteral("Unassigned"), {}});
    for (const QString &name : names)
        registry.people.append({core::SpeakerTimelineIdentity::sessionLabel(name.toLower()), name, {}});
    return registry;
}

} // namespace

TEST(SessionTextsTest, FormatDurationTruncatesAndShowsTheDashForWhatHasNoWholeSeconds)
{
    struct Case
    {
        double seconds;
        QString text;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // From one minute up the seconds are dropped, and from one hour up the minutes are shown even
    // when zero: 3725 is 3600 + 2 * 60 + 5 and reads "1 h 2 min", 3600 reads "1 h 0 min". Small
    // negatives read "0 s", but -1e19 gets the dash like 1e19, since both lie beyond the roughly
    // 9.22e18 a signed 64-bit integer holds. The cap checked last is 1,000,000 years * 365.25 days
    // * 24 hours = 8,766,000,000 hours.
    for (const Case &c : {Case{59.9, QStringLiteral("59 s")}, Case{60, QStringLiteral("1 min")},
                          Case{119.9, QStringLiteral("1 min")}, Case{3599, QStringLiteral("59 min")},
                          Case{3600, QStringLiteral("1 h 0 min")}, Case{3725, QStringLiteral("1 h 2 min")}, Case{7325, QStringLiteral("2 h 2 min")},
                          Case{-5, QStringLiteral("0 s")}, Case{-3700, QStringLiteral("0 s")},
                          Case{nan, QStringLiteral("\u2014")}, Case{inf, QStringLiteral("\u2014")}, Case{-inf, QStringLiteral("\u2014")},
                          Case{1e19, QStringLiteral("\u2014")}, Case{-1e19, QStringLiteral("\u2014")}})
        EXPECT_EQ(formatDuration(c.seconds, english), c.text) << c.seconds;
    // The largest count of seconds that fits still formats.
    EXPECT_EQ(formatDuration(9.2e18, english), QStringLiteral("8,766,000,000 h 0 min")) << "held at a million years";
}

TEST(SessionTextsTest, SpeakersTextOnlyFromTheSessionsOwnRegistry)
{
    core::LibrarySession session;
    session.id = QStringLiteral("20250314-120000");
    // A stored label is present on purpose: the dashes expected below show that it does not stand
    // in when the registry is absent or carries another session's id.
    session.speakerLabels = {QStringLiteral("Stored")};
    EXPECT_EQ(speakersText(session, std::nullopt), QStringLiteral("\u2014"));
    EXPECT_EQ(speakersText(session, registryOf(QStringLiteral("20250101-000000"), {QStringLiteral("Other")})), QStringLiteral("\u2014"));
    // Unassigned speech is named only when nobody else is. As soon as the registry holds named
    // people it drops out, and the names keep the registry's order instead of being sorted, hence
    // "Zoe, Anna".
    EXPECT_EQ(speakersText(session, registryOf(session.id, {}, true)), QStringLiteral("Unassigned speech"));
    EXPECT_EQ(speakersText(session, registryOf(session.id, {QStringLiteral("Zoe"), QStringLiteral("Anna")}, true)),
              QStringLiteral("Zoe, Anna"));
}

TEST(SessionTextsTest, CommentAndExpiryTexts)
{
    core::LibrarySession session;
    // An absent comment and one of nothing but whitespace both read as the dash. Otherwise only
    // the outer whitespace goes, and the angle brackets come back untouched because the result is
    // plain text, not markup.
    for (const auto &[comment, text] : std::initializer_list<std::pair<std::optional<QString>, QString>>{
             {std::nullopt, QStringLiteral("\u2014")},
             {QStringLiteral(" \n\t "), QStringLiteral("\u2014")},
             {QStringLiteral("  call back <b>Bo</b> \n"), QStringLiteral("call back <b>Bo</b>")}}) {
        session.comment = comment;
        EXPECT_EQ(sessionCommentText(session), text);
    }
    EXPECT_EQ(audioExpiryText(QDateTime(QDate(2025, 4, 13), QTime(12, 0)), english), QStringLiteral("Expires: Apr 13, 2025"));
    // Decimal units, as the desktop's file managers count.
    EXPECT_EQ(fileByteCount(1500, english), QStringLiteral("1.5 kB"));
    // A negative size is held at zero rather than shown with a minus sign.
    EXPECT_EQ(fileByteCount(-3, english), QStringLiteral("0 bytes"));
}

TEST(SessionTextsTest, CommentNormalisationAndCounting)
{
    struct Case
    {
        QString raw;
        QString normalized;
        int count;
    };
    const QString thumbsUpDark = QStringLiteral("\U0001F44D\U0001F3FF");  // one emoji with its skin tone
    const QString accented = QStringLiteral("e\u0301\u0323");             // e with two combining marks
    // Each line break becomes one space, and "\r\n" counts as a single break: "a\n\r\nb" holds a
    // "\n" and then a "\r\n", so it becomes "a", two spaces, "b", which is 4 characters. Outer
    // whitespace is trimmed, but inner runs stay, so "in   between" counts 2 + 3 + 7 = 12.
    for (const Case &c : {Case{QStringLiteral("one\r\ntwo"), QStringLiteral("one two"), 7},
                          Case{QStringLiteral("one\n\ntwo"), QStringLiteral("one  two"), 8},
                          Case{QStringLiteral("one\r\rtwo"), QStringLiteral("one  two"), 8},
                          Case{QStringLiteral("a\n\r\nb"), QStringLiteral("a  b"), 4},
                          Case{QStringLiteral("  \t padded \n"), QStringLiteral("padded"), 6},
                          Case{QStringLiteral("in   between"), QStringLiteral("in   between"), 12},
                          Case{thumbsUpDark + accented, thumbsUpDark + accented, 2},
                          Case{QString(), QString(), 0}}) {
        EXPECT_EQ(normalizedComment(c.raw), c.normalized) << c.raw.toStdString();
        // The count is taken from the normalised text, so padding that will be trimmed does not
        // use up the limit: the padded row counts 6.
        EXPECT_EQ(commentCharacterCount(normalizedComment(c.raw)), c.count) << c.raw.toStdString();
    }
    // The prefix is measured in whole visible characters. These two take 4 + 3 = 7 UTF-16 units,
    // so a cut after 2 units would leave the thumb without its skin tone.
    EXPECT_EQ(commentPrefix(thumbsUpDark + accented + QStringLiteral("x"), 2), thumbsUpDark + accented);
}

// Saving needs three things at once: no save in progress, a normalised draft of at most 120
// characters, and a draft that differs from the stored comment after both are normalised. Clearing
// a stored comment counts as a change, while a blank draft over nothing or over a blank comment
// does not.
TEST(SessionTextsTest, SaveRuleAtTheLimitAndUpToCanonicalEquivalence)
{
    // One visible character in 4 UTF-16 units, so the row with 120 of them holds 480 units and
    // must still be savable. The limit therefore cannot be checked with QString::size().
    const QString thumbsUpDark = QStringLiteral("\U0001F44D\U0001F3FF");
    const QString accented = QStringLiteral("a\u0301");
    auto repeated = [](const QString &unit, int times) { return unit.repeated(times); };
    struct Case
    {
        const char *what;
        QString draft;
        std::optional<QString> stored;
        bool saving;
        bool canSave;
    };
    // One character over the limit. With this text stored and its first 120 characters as the
    // draft, Save must stay off, so a stored comment that is too long for the field does not look
    // edited just because it was cut to fit.
    const QString long121 = repeated(QStringLiteral("x"), 121);
    for (const Case &c : {
             Case{"empty, nothing stored", QString(), std::nullopt, false, false},
             Case{"new text", QStringLiteral("hi"), std::nullopt, false, true},
             Case{"while saving", QStringLiteral("hi"), std::nullopt, true, false},
             Case{"unchanged", QStringLiteral("Note"), QStringLiteral("Note"), false, false},
             Case{"outer spaces only", QStringLiteral("  Note  "), QStringLiteral("Note"), false, false},
             Case{"line break for a space", QStringLiteral("a\nb"), QStringLiteral("a b"), false, false},
             Case{"cleared", QString(), QStringLiteral("Note"), false, true},
             Case{"blank stored, blank draft", QStringLiteral("   "), QStringLiteral("   "), false, false},
             Case{"120 emoji with skin tone", repeated(thumbsUpDark, 120), std::nullopt, false, true},
             Case{"121 emoji with skin tone", repeated(thumbsUpDark, 121), std::nullopt, false, false},
             Case{"120 combining accents", repeated(accented, 120), std::nullopt, false, true},
             Case{"121 combining accents", repeated(accented, 121), std::nullopt, false, false},
             Case{"decomposed for precomposed", QStringLiteral("caf\u0065\u0301"), QStringLiteral("caf\u00e9"), false, false},
             Case{"precomposed for decomposed", QStringLiteral("caf\u00e9"), QStringLiteral("caf\u0065\u0301"), false, false},
             Case{"first 120 of a longer stored", long121.left(120), long121, false, false},
         })
        EXPECT_EQ(canSaveComment(c.draft, c.stored, c.saving), c.canSave) << c.what;
}

TEST(SessionTextsTest, ListStateInItsOrder)
{
    struct Case
    {
        // The flags stand in the order of sessionListState's parameters and the rows fill them by
        // position, so moving one here silently changes what the rows test.
        bool searching, empty, loading, warning, error;
        SessionListState state;
    };
    using S = SessionListState;
    // The rows fix the precedence. A running search wins even over rows and problems; then
    // existing rows stay visible through loading, warnings and errors. With no rows, loading comes
    // before a problem, a warning or an error alone gives unavailable, and blank is what remains.
    for (const Case &c : {Case{true, false, false, false, false, S::loading}, Case{true, true, false, true, true, S::loading},
                          Case{false, true, true, true, true, S::loading}, Case{false, false, true, false, true, S::list},
                          Case{false, false, false, true, true, S::list}, Case{false, true, false, true, false, S::unavailable},
                          Case{false, true, false, false, true, S::unavailable}, Case{false, true, false, false, false, S::blank}})
        EXPECT_EQ(sessionListState(c.searching, c.empty, c.loading, c.warning, c.error), c.state)
            << c.searching << c.empty << c.loading << c.warning << c.error;
}

TEST(SessionTextsTest, ToggleRemovesTheFirstEqualTokenOrAppends)
{
    using core::SessionFilterToken;
    const auto today = SessionFilterToken::dateRange(core::DateRange::today);
    const auto audio = SessionFilterToken::audio(true);
    const auto noAudio = SessionFilterToken::audio(false);
    EXPECT_EQ(toggledSessionFilterTokens({}, today), QList<SessionFilterToken>{today});
    EXPECT_EQ(toggledSessionFilterTokens({today, audio}, today), QList<SessionFilterToken>{audio});
    // The two audio tokens differ in value and so are not equal: toggling one neither removes nor
    // replaces the other, and both stay. The extra parentheses keep the macro from splitting its
    // arguments at the comma inside the braces.
    EXPECT_EQ(toggledSessionFilterTokens({audio}, noAudio), (QList<SessionFilterToken>{audio, noAudio}));
    // Two equal tokens from elsewhere: one toggle removes the first only.
    EXPECT_EQ(toggledSessionFilterTokens({today, audio, today}, today), (QList<SessionFilterToken>{audio, today}));
}

TEST(SessionTextsTest, DeleteConfirmationTexts)
{
    struct Case
    {
        qsizetype count;
        bool hasAudio;
        QString title, transcript, audio;
    };
    // Only a count of exactly 1 takes the singular wording; 0 goes with the plural and shows its
    // number.
    for (const Case &c : {Case{1, false, QStringLiteral("Delete Session?"), QStringLiteral("Transcript file (2.5 kB)"), QString()},
                          Case{1, true, QStringLiteral("Delete Session?"), QStringLiteral("Transcript file (2.5 kB)"),
                               QStringLiteral("Stored audio (3.0 MB)")},
                          Case{3, true, QStringLiteral("Delete 3 Sessions?"), QStringLiteral("3 transcript files (2.5 kB)"),
                               QStringLiteral("Stored audio (3.0 MB)")},
                          Case{0, false, QStringLiteral("Delete 0 Sessions?"), QStringLiteral("0 transcript files (2.5 kB)"), QString()}}) {
        // The audio size is the same 3,000,000 bytes in each row, so the empty audio line in the
        // rows without audio comes from the flag and not from a size of zero.
        const auto texts = SessionDeleteConfirmationTexts::make(c.count, 2500, 3000000, c.hasAudio, english);
        EXPECT_EQ(texts.title, c.title);
        EXPECT_EQ(texts.transcriptLine, c.transcript);
        EXPECT_EQ(texts.audioLine, c.audio);
    }
}

TEST(SessionTextsTest, DeleteConfirmationNamesTheSessions)
{
    // UTC is used both to build the start times and to display them, so "2:05 PM" does not shift
    // with the test machine's time zone.
    const QTimeZone utc = QTimeZone::utc();
    auto session = [](std::optional<QString> title, QDateTime startedAt) {
        core::LibrarySession made;
        made.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        made.title = std::move(title);
        made.startedAt = std::move(startedAt);
        return made;
    };
    const QDateTime march4(QDate(2025, 3, 4), QTime(14, 5), utc);
    const auto weekly = session(QStringLiteral("  Weekly <b>sync</b> "), march4);
    const auto untitled = session(std::nullopt, march4.addDays(1));
    // An invalid start time leaves the title alone, with no empty brackets after it.
    const auto undated = session(QStringLiteral("Notes"), QDateTime());
    // The fourth and fifth sessions have titles of their own, yet must not be named: five sessions
    // less the three named ones leave "and 2 more".
    const auto fourth = session(QStringLiteral("Fourth"), march4.addDays(3));
    const auto fifth = session(QStringLiteral("Fifth"), march4.addDays(4));
    struct Case
    {
        const char *name;
        QList<core::LibrarySession> sessions;
        QStringList lines;
    };
    const Case cases[] = {
        {"none", {}, {}},
        // The title as the list shows it, as text, with the day and time it started.
        {"one", {weekly}, {QStringLiteral("Weekly <b>sync</b> (Mar 4, 2025, 2:05 PM)")}},
        {"untitled and undated", {untitled, undated},
         {QStringLiteral("Untitled Session (Mar 5, 2025, 2:05 PM)"), QStringLiteral("Notes")}},
        // Three named, the rest counted.
        {"five", {weekly, untitled, undated, fourth, fifth},
         {QStringLiteral("Weekly <b>sync</b> (Mar 4, 2025, 2:05 PM)"), QStringLiteral("Untitled Session (Mar 5, 2025, 2:05 PM)"),
          QStringLiteral("Notes"), QStringLiteral("and 2 more")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SessionDeleteConfirmationTexts::subjectLines(c.sessions, english, utc), c.lines);
    }
}
