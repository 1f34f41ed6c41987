// The speaker pages' decisions that need no window: quality, durations, relative dates, the
// context menu's targets and content, confirmation texts, the rename check, the merge's default
// and the export's file names.
#include "speakerlibrary/SpeakerLibraryTexts.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cmath>
#include <limits>

using namespace orvella;

namespace {

// Builds a speaker in memory with a fresh random id, so two speakers of one name are still told
// apart. The default of 30 seconds is the lowest value that counts as "Good"; a test where the
// amount of speech matters passes its own.
core::StoredSpeaker storedSpeaker(const QString &name, double seconds = 30)
{
    core::StoredSpeaker speaker;
    speaker.id = QUuid::createUuid();
    speaker.name = name;
    speaker.totalSpeechSeconds = seconds;
    return speaker;
}

} // namespace

TEST(SpeakerLibraryTexts, QualityFollowsTheEnrolledSpeech)
{
    // The fill is the share of the quality bar, and the color is compared exactly, so a changed
    // shade fails here too.
    struct Case { double seconds; const char *text; double fill; QColor color; };
    const QColor orange(0xff, 0x95, 0x00), blue(0x00, 0x7a, 0xff), green(0x34, 0xc7, 0x59);
    // Each step starts at its own bound: 30 is already "Good" and 60 already "Excellent". 29.99
    // must stay "Minimal", so the seconds may not be rounded before they are compared. NaN ends in
    // "Excellent" because every "less than" test on it is false; turning the comparisons round to
    // "at least" would move it to "Minimal".
    for (const Case &c : {Case{0, "Minimal", 0.35, orange}, Case{29.9, "Minimal", 0.35, orange}, Case{29.99, "Minimal", 0.35, orange},
                          Case{30, "Good", 0.75, blue}, Case{59.9, "Good", 0.75, blue}, Case{60, "Excellent", 1.0, green},
                          Case{3725, "Excellent", 1.0, green},
                          Case{std::numeric_limits<double>::quiet_NaN(), "Excellent", 1.0, green}}) {
        const SpeakerQuality quality = speakerQuality(c.seconds);
        EXPECT_EQ(speakerQualityText(quality), QLatin1String(c.text)) << c.seconds;
        EXPECT_DOUBLE_EQ(speakerQualityFill(quality), c.fill) << c.seconds;
        EXPECT_EQ(speakerQualityColor(quality), c.color) << c.seconds;
    }
}

TEST(SpeakerLibraryTexts, DurationsAreWholeSecondsAndMinutes)
{
    struct Case { double seconds; const char *text; };
    // Amounts are cut, not rounded: 59.9 stays "59 s" instead of turning into a minute, and 125 s
    // loses its 5 seconds. 3725 s is 3600 + 125, which gives one hour and two minutes. NaN and
    // infinity have no whole number to show and become a dash, which is why the texts are read as
    // UTF-8.
    for (const Case &c : {Case{0, "0 s"}, Case{29.9, "29 s"}, Case{45.9, "45 s"}, Case{59.9, "59 s"}, Case{60, "1 min"},
                          Case{125, "2 min"}, Case{3725, "1 h 2 min"}, Case{std::numeric_limits<double>::quiet_NaN(), "—"},
                          Case{std::numeric_limits<double>::infinity(), "—"}})
        EXPECT_EQ(speakerDurationText(c.seconds), QString::fromUtf8(c.text)) << c.seconds;
    // The merge sheet writes whole seconds only.
    EXPECT_EQ(speakerEnrolledText(12.7), QStringLiteral("12s enrolled"));
    EXPECT_EQ(speakerEnrolledText(40.2), QStringLiteral("40s enrolled"));
    // Less than one second still gives a number, not an empty text.
    EXPECT_EQ(speakerEnrolledText(0.6), QStringLiteral("0s enrolled"));
}

TEST(SpeakerLibraryTexts, LastSeenIsAbbreviatedRelativeToNow)
{
    // A fixed moment in UTC keeps the differences exact: no change to or from summer time can fall
    // between the two dates.
    const QDateTime now(QDate(2025, 3, 14), QTime(12, 0), Qt::UTC);
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    // Positive seconds lie in the past, negative ones in the future, since the date is made by
    // subtracting them from `now`.
    struct Case { qint64 secondsAgo; const char *text; };
    // The largest unit that fits is used, and its count is cut: 359 s is 5 minutes, 29 days are 29
    // / 7 = 4 weeks. A month counts as 30 days and a year as 365, so 364 days read "12 mo." (364 /
    // 30) and one day more reads "1 yr."; 5000 / 365 gives 13. Days are the unit whose plural is
    // written differently.
    for (const Case &c : {Case{0, "0 sec. ago"}, Case{59, "59 sec. ago"}, Case{60, "1 min. ago"}, Case{5 * 60 + 59, "5 min. ago"},
                          Case{3600, "1 hr. ago"}, Case{23 * 3600, "23 hr. ago"}, Case{86400, "1 day ago"},
                          Case{3 * 86400, "3 days ago"}, Case{7 * 86400, "1 wk. ago"}, Case{29 * 86400, "4 wk. ago"},
                          Case{30 * 86400, "1 mo. ago"}, Case{364 * 86400, "12 mo. ago"}, Case{365 * 86400, "1 yr. ago"},
                          Case{5000LL * 86400, "13 yr. ago"}, Case{-5 * 60, "in 5 min."}, Case{-2 * 86400, "in 2 days"}})
        EXPECT_EQ(abbreviatedRelativeDate(now.addSecs(-c.secondsAgo), now, english), QLatin1String(c.text)) << c.secondsAgo;
    // An invalid date stands for a speaker without a last sighting and must not be counted from
    // some default date.
    EXPECT_EQ(abbreviatedRelativeDate(QDateTime(), now, english), QStringLiteral("never"));
    // The count is the locale's number.
    EXPECT_EQ(abbreviatedRelativeDate(now.addSecs(-1500LL * 365 * 86400), now, english), QStringLiteral("1,500 yr. ago"));
    // The label takes the finished relative text, so what is read aloud matches what the row
    // shows.
    EXPECT_EQ(speakerRowAccessibleLabel(QStringLiteral("Anna"), SpeakerQuality::good, QStringLiteral("5 min. ago")),
              QStringLiteral("Anna, Good recognition quality, last seen 5 min. ago"));
}

TEST(SpeakerLibraryTexts, TheContextMenuActsOnTheRowsItWasOpenedFor)
{
    // The three differ by id; the functions below work with ids and look the speaker up in the
    // list they are given.
    const auto anna = storedSpeaker(QStringLiteral("Anna"));
    const auto bob = storedSpeaker(QStringLiteral("Bob"));
    const auto cleo = storedSpeaker(QStringLiteral("Cleo"));
    const QList<core::StoredSpeaker> speakers{anna, bob, cleo};
    const QSet<QUuid> selection{anna.id, bob.id, cleo.id};

    // Empty area: no targets, no menu.
    EXPECT_TRUE(speakerContextMenuTargets(std::nullopt, selection).isEmpty());
    EXPECT_EQ(speakerContextMenuContent({}, speakers).kind, SpeakerContextMenuContent::Kind::none);
    // An unselected row among a selection: that row alone.
    EXPECT_EQ(speakerContextMenuTargets(cleo.id, {anna.id, bob.id}), QSet<QUuid>{cleo.id});
    // A single target is looked up, because its menu needs the speaker itself and not just a
    // count.
    const SpeakerContextMenuContent single = speakerContextMenuContent({cleo.id}, speakers);
    EXPECT_EQ(single.kind, SpeakerContextMenuContent::Kind::single);
    EXPECT_EQ(single.speaker->name, QStringLiteral("Cleo"));
    // A selected row of three: all three.
    EXPECT_EQ(speakerContextMenuTargets(bob.id, selection), selection);
    const SpeakerContextMenuContent three = speakerContextMenuContent(selection, speakers);
    EXPECT_EQ(three.kind, SpeakerContextMenuContent::Kind::multiple);
    EXPECT_EQ(three.count, 3);
    // A vanished speaker: no menu for one, still counted among several.
    const QUuid gone = QUuid::createUuid();
    // The count comes from the ids asked for, not from the speakers found: one unknown id and Anna
    // still make 2.
    EXPECT_EQ(speakerContextMenuContent({gone}, speakers).kind, SpeakerContextMenuContent::Kind::none);
    EXPECT_EQ(speakerContextMenuContent({gone, anna.id}, speakers).count, 2);
}

TEST(SpeakerLibraryTexts, ConfirmationTextsNameTheStoredSpeakerOrTheCount)
{
    // The stored name has two spaces before and one after it. The title keeps them, so "Remove" is
    // followed by three spaces: its own and the two of the name.
    auto anna = storedSpeaker(QStringLiteral("  Anna "));
    const auto bob = storedSpeaker(QStringLiteral("Bob"));
    const QList<core::StoredSpeaker> speakers{anna, bob};
    EXPECT_EQ(speakerActionConfirmationTitle(true, {anna.id}, speakers), QStringLiteral("Remove   Anna ?"));
    EXPECT_EQ(speakerActionConfirmationTitle(false, {bob.id}, speakers), QStringLiteral("Forget Bob?"));
    // The third id belongs to no speaker in the list and is still counted.
    EXPECT_EQ(speakerActionConfirmationTitle(true, {anna.id, bob.id, QUuid::createUuid()}, speakers), QStringLiteral("Remove 3 Speakers?"));
    // The speaker vanished while the dialog is open: the plural title with 1, the singular button.
    EXPECT_EQ(speakerActionConfirmationTitle(false, {anna.id}, {bob}), QStringLiteral("Forget 1 Speakers?"));
    // The button's text depends on the count alone, so it stays the same when the speaker
    // disappears from the list.
    EXPECT_EQ(speakerActionConfirmationButton(false, 1), QStringLiteral("Forget Speaker"));
    EXPECT_EQ(speakerActionConfirmationButton(true, 1), QStringLiteral("Remove Speaker"));
    EXPECT_EQ(speakerActionConfirmationButton(true, 3), QStringLiteral("Remove 3 Speakers"));
    EXPECT_EQ(speakerActionConfirmationButton(false, 2), QStringLiteral("Forget 2 Speakers"));
    // A name that looks like a placeholder is shown as it is.
    anna.name = QStringLiteral("%1 %2");
    // Filling a template in several passes would treat the "%1" inside the name as another
    // placeholder; the name has to be put in as plain text.
    EXPECT_EQ(speakerActionConfirmationTitle(true, {anna.id}, {anna}), QStringLiteral("Remove %1 %2?"));
}

TEST(SpeakerLibraryTexts, ARenameNeedsANewNonBlankName)
{
    struct Case { const char *typed; bool allowed; const char *sent; };
    // The current name is "Bob" in each case. The typed text is trimmed before it is compared, so
    // " Bob " is no change, while "bob" differs by case and is allowed. Spaces inside a name are
    // kept, as "Bo b" shows.
    for (const Case &c : {Case{"  Anna  ", true, "Anna"}, Case{" Bob ", false, "Bob"}, Case{"bob", true, "bob"},
                          Case{"   ", false, ""}, Case{"\n\t \n", false, ""}, Case{"Bo b", true, "Bo b"}, Case{"", false, ""}}) {
        EXPECT_EQ(speakerCanRename(QString::fromUtf8(c.typed), QStringLiteral("Bob")), c.allowed) << c.typed;
        EXPECT_EQ(speakerTrimmedName(QString::fromUtf8(c.typed)), QString::fromUtf8(c.sent)) << c.typed;
    }
    // Canonically equivalent spellings are the same name.
    EXPECT_FALSE(speakerCanRename(QStringLiteral("Zoe\u0301"), QStringLiteral("Zo\u00e9")));
}

TEST(SpeakerLibraryTexts, TheMergeKeepsTheSpeakerWithTheMostSpeechFirstOfEquals)
{
    const auto a = storedSpeaker(QStringLiteral("A"), 12.7);
    const auto b = storedSpeaker(QStringLiteral("B"), 40.2);
    const auto c = storedSpeaker(QStringLiteral("C"), 40.2);
    // B and C tie at 40.2 seconds. Turning the list round changes the winner, so the position
    // decides between equals, not the name or the id.
    EXPECT_EQ(defaultMergePrimary({a, b, c}), b.id);
    EXPECT_EQ(defaultMergePrimary({c, b, a}), c.id);
    const auto d = storedSpeaker(QStringLiteral("D"), 5);
    const auto e = storedSpeaker(QStringLiteral("E"), 5);
    EXPECT_EQ(defaultMergePrimary({d, e, storedSpeaker(QStringLiteral("F"), 5)}), d.id);
    // With nobody to merge there is no default, and the result is an empty optional rather than a
    // null id.
    EXPECT_FALSE(defaultMergePrimary({}).has_value());
}

TEST(SpeakerLibraryTexts, HistoryTitlesAndLabels)
{
    EXPECT_EQ(speakerHistoryTitle(std::nullopt), QStringLiteral("Untitled Session"));
    // A title of nothing but white space is treated like a missing one, so the history has no
    // blank row.
    EXPECT_EQ(speakerHistoryTitle(QStringLiteral(" \n \t")), QStringLiteral("Untitled Session"));
    EXPECT_EQ(speakerHistoryTitle(QStringLiteral("  Weekly\n")), QStringLiteral("Weekly"));
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    // Given in local time, the date and time in the label are the same in whatever time zone the
    // test runs.
    const QDateTime date(QDate(2025, 3, 14), QTime(9, 30), Qt::LocalTime);
    // The time is formatted by the same locale instead of being written out, because details such
    // as the space before "AM" depend on the locale data in use.
    EXPECT_EQ(speakerHistoryAccessibleLabel(QStringLiteral("Weekly"), date, english),
              QStringLiteral("Open Weekly, recorded March 14, 2025, ") + english.toString(date.time(), QLocale::ShortFormat));
}

TEST(SpeakerLibraryTexts, ExportFileNamesAreSafe)
{
    struct Case { const char *name; const char *file; };
    // Both kinds of slash become hyphens, leading dots go and control characters are dropped.
    // "../../etc/passwd" first gives "..-..-etc-passwd" and then, without its leading dots,
    // "-..-etc-passwd". A name with nothing left falls back to "Speaker".
    for (const Case &c : {Case{"Anna Smith, Jr.", "Anna Smith, Jr.-export.json"}, Case{"../../etc/passwd", "-..-etc-passwd-export.json"},
                          Case{".hidden", "hidden-export.json"}, Case{"a\nb\tc\x01", "abc-export.json"}, Case{"   ", "Speaker-export.json"},
                          Case{"", "Speaker-export.json"}, Case{"back\\slash", "back-slash-export.json"}})
        EXPECT_EQ(speakerExportFileName(QString::fromUtf8(c.name)), QString::fromUtf8(c.file)) << c.name;
    // The limit of 100 applies to the name alone; the suffix is added after the cut.
    EXPECT_EQ(speakerExportFileName(QString(500, QLatin1Char('x'))), QString(100, QLatin1Char('x')) + QStringLiteral("-export.json"));
    // Never half a character.
    QString emoji;
    // Each of these characters takes two UTF-16 units, so 60 of them make 120 and the limit of 100
    // has to cut.
    for (int i = 0; i < 60; ++i)
        emoji += QStringLiteral("\U0001F600");
    const QString name = speakerExportFileName(emoji);
    EXPECT_FALSE(name.front().isLowSurrogate());
    // "-export.json" is 12 characters long; without it the name must end in the second half of a
    // pair, or the cut has split a character.
    EXPECT_TRUE(name.chopped(12).back().isLowSurrogate());

    // A real folder is needed because the readme's path depends on the files that already exist
    // beside the export.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString json = folder.filePath(QStringLiteral("Anna-export.json"));
    EXPECT_EQ(speakerExportReadmePath(json), folder.filePath(QStringLiteral("Anna-export-README.txt")));
    // Opening the file for writing creates it, and it stays after being closed, so the plain
    // readme name is now in use.
    QFile taken(folder.filePath(QStringLiteral("Anna-export-README.txt")));
    ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
    taken.close();
    // The number goes before the extension, so the second readme is still a text file.
    EXPECT_EQ(speakerExportReadmePath(json), folder.filePath(QStringLiteral("Anna-export-README 2.txt")));
}
