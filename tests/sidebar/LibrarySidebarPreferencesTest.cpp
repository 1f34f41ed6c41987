/*
 * Checks how the sidebar's set of open folders and its width are read from and written to user
 * defaults. Each test works on its own temporary file, puts a value there or passes one in, and
 * compares what the preference functions return and store. The tables cover missing and malformed
 * values, which must lead to an empty set or the default width and not to an error.
 */
#include "platform/UserDefaults.h"
#include "sidebar/LibrarySidebarPreferences.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace orvella;

namespace {

class LibrarySidebarPreferencesTest : public ::testing::Test
{
protected:
    // Declared before the defaults because their file path is built from it. Destruction runs in
    // reverse, so the defaults object is gone before its directory is deleted.
    QTemporaryDir dir;
    UserDefaults defaults{dir.filePath(QStringLiteral("defaults.ini"))};

    // Writes raw bytes past the save function, so that tests can store text it would not produce.
    void store(const QByteArray &bytes) { defaults.setValue(QLatin1String(LibrarySidebarPreferences::disclosureStateKey), bytes); }
    QByteArray stored() const { return defaults.value(QLatin1String(LibrarySidebarPreferences::disclosureStateKey)).toByteArray(); }
};

} // namespace

TEST_F(LibrarySidebarPreferencesTest, DisclosureStateLoadsOnlyAnArrayOfStringsWithoutTheSectionWords)
{
    struct Case
    {
        const char *stored;
        QSet<QString> expected;
    };
    // One wrong element rejects the whole list: a string next to the number 1 loads as an empty
    // set, not as the string alone. The two section words are only filtered out, and f-1 beside
    // them survives.
    const QList<Case> cases{
        {"[\"sessions\",\"speakers\",\"f-1\"]", {QStringLiteral("f-1")}},
        {"[\"a\",\"a\",\"b\"]", {QStringLiteral("a"), QStringLiteral("b")}},
        {"[]", {}},
        {"not json", {}},
        {"{\"a\":1}", {}},
        {"[\"a\",1]", {}},
        {"\"a\"", {}},
        {"", {}},
    };
    for (const auto &c : cases) {
        store(QByteArray(c.stored));
        EXPECT_EQ(LibrarySidebarPreferences::loadDisclosureState(&defaults), c.expected) << c.stored;
    }
    defaults.remove(QLatin1String(LibrarySidebarPreferences::disclosureStateKey));
    EXPECT_TRUE(LibrarySidebarPreferences::loadDisclosureState(&defaults).isEmpty());
}

TEST_F(LibrarySidebarPreferencesTest, DisclosureStateIsSavedSortedByCodePointWithoutDuplicatesAndReadsBack)
{
    // U+1F600 is one code point but two UTF-16 units starting below U+FFFD: code-point order
    // puts it last.
    const QSet<QString> state{QStringLiteral("b"), QStringLiteral("B"), QStringLiteral("a"), QString::fromUtf8("\xF0\x9F\x98\x80"),
                              QString(QChar(0xFFFD))};
    LibrarySidebarPreferences::saveDisclosureState(state, &defaults);
    // Capital B is 0x42 and comes before a at 0x61. Characters outside ASCII are stored as plain
    // UTF-8, not as escapes.
    EXPECT_EQ(stored(), QString::fromUtf8("[\"B\",\"a\",\"b\",\"\xEF\xBF\xBD\",\"\xF0\x9F\x98\x80\"]").toUtf8());
    EXPECT_EQ(LibrarySidebarPreferences::loadDisclosureState(&defaults), state);

    // Survives the file: a new defaults object over the same file reads the same set.
    defaults.sync();
    UserDefaults reopened(dir.filePath(QStringLiteral("defaults.ini")));
    EXPECT_EQ(LibrarySidebarPreferences::loadDisclosureState(&reopened), state);
}

TEST_F(LibrarySidebarPreferencesTest, InitialWidthTable)
{
    struct Case
    {
        QVariant stored;
        double expected;
    };
    // Usable widths run from 268 to 360, so 100 becomes 268 and 500 becomes 360. A missing, zero,
    // negative or non-numeric value gives 280 instead of the nearest limit. NaN needs its own case
    // because every ordered comparison with it is false.
    const QList<Case> cases{
        {QVariant(), 280},    {QVariant(-5.0), 280}, {QVariant(0.0), 280}, {QVariant(100.0), 268},
        {QVariant(300.0), 300}, {QVariant(500.0), 360}, {QVariant(QStringLiteral("wide")), 280},
        {QVariant(std::numeric_limits<double>::quiet_NaN()), 280},
    };
    for (const auto &c : cases)
        EXPECT_EQ(LibrarySidebarPreferences::initialWidth(c.stored), c.expected) << c.stored.toString().toStdString();

    defaults.setValue(QLatin1String(LibrarySidebarPreferences::widthKey), 312.5);
    EXPECT_EQ(LibrarySidebarPreferences::initialWidth(&defaults), 312.5);
}

// The measured width is clamped first and then compared with the current one. At 268, a measured
// 250 becomes 268 again and nothing is stored. From 300, a step to 301 is exactly one pixel and is
// ignored, while 301.5 is kept.
TEST_F(LibrarySidebarPreferencesTest, MeasuredWidthIsClampedAndStoredOnlyWhenItMovesMoreThanOnePixel)
{
    struct Case
    {
        double current;
        double measured;
        std::optional<double> remembered;
    };
    const QList<Case> cases{
        {300, 300.5, std::nullopt}, {300, 301, std::nullopt}, {300, 301.5, 301.5}, {268, 250, std::nullopt},
        {300, 500, 360},            {300, 200, 268},          {360, 400, std::nullopt},
    };
    const QString key = QLatin1String(LibrarySidebarPreferences::widthKey);
    for (const auto &c : cases) {
        // Removed for each case, so that the key's presence afterwards tells about this case
        // alone.
        defaults.remove(key);
        EXPECT_EQ(LibrarySidebarPreferences::rememberWidth(c.measured, c.current, &defaults), c.remembered)
            << c.current << " -> " << c.measured;
        if (c.remembered)
            EXPECT_EQ(defaults.value(key).toDouble(), *c.remembered);
        else
            EXPECT_FALSE(defaults.contains(key)) << c.current << " -> " << c.measured;
    }
}
