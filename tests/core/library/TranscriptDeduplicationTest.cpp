/*
 * Pins down how deduplicateEntries reduces a list of transcript entries to one per id: a final
 * entry beats a live one in either order, the later of two with the same phase wins, and an entry
 * without a phase is dropped. The survivors come out sorted by time stamp and then by id. Results
 * are mostly compared as lists of texts, so that a failure shows which entries were kept.
 */
#include "core/library/TranscriptDeduplication.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <QTimeZone>

using namespace orvella::core;

namespace {

// The zone is given explicitly, so the instants do not depend on the local time zone of the
// machine.
const QDateTime kStart(QDate(2025, 3, 3), QTime(14, 5), QTimeZone::utc());

// An entry named by its text, so a result reads as the list of texts it kept.
TranscriptEntry entry(int id, std::optional<TranscriptEntryPhase> phase, const char *text, int secondsFromStart = -1)
{
    TranscriptEntry e;
    e.id = id;
    e.phase = phase;
    e.text = QString::fromUtf8(text);
    // Without an offset the id serves as the seconds, so id 2 is stamped 14:05:02 and order by
    // time agrees with order by id. Zero is a real offset; only a negative one selects the
    // default.
    e.timestamp = kStart.addSecs(secondsFromStart < 0 ? id : secondsFromStart);
    return e;
}

QStringList texts(const QList<TranscriptEntry> &entries)
{
    QStringList out;
    for (const auto &e : entries)
        out.append(e.text);
    return out;
}

constexpr auto kFinal = TranscriptEntryPhase::final;
constexpr auto kLive = TranscriptEntryPhase::live;

} // namespace

TEST(TranscriptDeduplicationTest, KeepsOneEntryPerSegmentByPhase)
{
    struct Case
    {
        const char *name;
        QList<TranscriptEntry> input;
        QStringList expected;
    };
    // Entries with the same id get the same time stamp here, so only the phase and the position in
    // the input can decide between them.
    const Case cases[] = {
        {"empty", {}, {}},
        {"no phase never appears, even alone", {entry(1, std::nullopt, "x")}, {}},
        {"no phase displaces nothing", {entry(1, kLive, "live"), entry(1, std::nullopt, "x")}, {"live"}},
        {"final then live keeps final", {entry(1, kFinal, "final"), entry(1, kLive, "live")}, {"final"}},
        {"live then final keeps final", {entry(1, kLive, "live"), entry(1, kFinal, "final")}, {"final"}},
        {"two finals keep the later", {entry(1, kFinal, "first"), entry(1, kFinal, "second")}, {"second"}},
        {"two lives keep the later", {entry(1, kLive, "first"), entry(1, kLive, "second")}, {"second"}},
        {"final survives later lives",
         {entry(1, kLive, "a"), entry(1, kFinal, "b"), entry(1, kLive, "c"), entry(1, kLive, "d")},
         {"b"}},
        {"last final among many",
         {entry(1, kFinal, "a"), entry(1, kLive, "b"), entry(1, kFinal, "c"), entry(1, kLive, "d")},
         {"c"}},
        {"segments are independent",
         {entry(2, kLive, "two-live"), entry(1, kFinal, "one"), entry(2, kFinal, "two"), entry(3, kLive, "three")},
         {"one", "two", "three"}},
        {"whole and in order: every entry kept",
         {entry(1, kFinal, "a"), entry(2, kLive, "b"), entry(3, kFinal, "c")},
         {"a", "b", "c"}},
        {"whole but out of order: sorted", {entry(2, kFinal, "b"), entry(1, kFinal, "a")}, {"a", "b"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(texts(deduplicateEntries(c.input)), c.expected) << c.name;
}

TEST(TranscriptDeduplicationTest, OrdersByTimeThenByIdentifier)
{
    // The chosen entry's own time stamp decides the order, not the first one seen.
    const QList<TranscriptEntry> input = {
        entry(7, kFinal, "late", 30),
        entry(5, kFinal, "tie-5", 10),
        entry(3, kFinal, "tie-3", 10),
        entry(9, kLive, "moves-live", 1),
        entry(9, kFinal, "moves-final", 20),
        entry(4, kFinal, "undated"),
    };
    QList<TranscriptEntry> withUndated = input;
    // Index 5 is the entry called undated, so this line depends on the order of the list above.
    withUndated[5].timestamp = QDateTime();
    // The kept offsets are none, 10, 10, 20 and 30 seconds. The tie at 10 falls back to the ids, 3
    // before 5, and segment 9 is placed by its final entry at 20, not by its live one at 1.
    EXPECT_EQ(texts(deduplicateEntries(withUndated)),
              (QStringList{"undated", "tie-3", "tie-5", "moves-final", "late"}));

    // The same ties in the opposite input order give the same result.
    QList<TranscriptEntry> reversed(withUndated.crbegin(), withUndated.crend());
    // Reversing also reverses the two phases of segment 9; the final one still wins.
    EXPECT_EQ(texts(deduplicateEntries(reversed)), texts(deduplicateEntries(withUndated)));
}

TEST(TranscriptDeduplicationTest, TimeStampsInDifferentZonesCompareAsInstants)
{
    auto early = entry(2, kFinal, "early");
    // By the clock 15:00 follows 14:30, and id 2 follows id 1, so only a comparison of instants
    // puts this entry first.
    early.timestamp = QDateTime(QDate(2025, 3, 3), QTime(15, 0), QTimeZone(3600)); // 14:00 UTC
    auto late = entry(1, kFinal, "late");
    late.timestamp = QDateTime(QDate(2025, 3, 3), QTime(14, 30), QTimeZone::utc());
    EXPECT_EQ(texts(deduplicateEntries({late, early})), (QStringList{"early", "late"}));
}

TEST(TranscriptDeduplicationTest, KeepsTheWholeChosenEntry)
{
    auto live = entry(1, kLive, "hello");
    auto final = entry(1, kFinal, "hello there");
    // These fields do not show in texts(), so the whole entry is compared below.
    final.source = AudioSource::systemAudio;
    final.speaker = QStringLiteral("name:Ana");
    final.words = {{QStringLiteral("hello"), 0.0, 0.4}, {QStringLiteral("there"), 0.5, 0.9}};
    final.duration = 0.9;
    const auto result = deduplicateEntries({live, final});
    ASSERT_EQ(result.size(), 1);
    EXPECT_EQ(result.first(), final);
}
