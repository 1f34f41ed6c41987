/*
 * Exercises the reader that turns power assertions into meeting contexts, and the table that ties
 * assertions to meeting programs. Tests build snapshots from process numbers and entry maps, then
 * either parse them directly or run a complete read through a fake platform that hands out
 * prepared snapshots and identities. In a complete read an assertion has to match the table,
 * belong to a process with the right identity and still be there in a second snapshot. The fake
 * counts snapshots and lookups, so the tests can also check how often these steps happen.
 */
#include "core/meetings/ProcessPowerAssertionReader.h"

#include <gtest/gtest.h>

#include <QVariantMap>

using namespace orvella;
using namespace orvella::core;

namespace {

const ProcessIdentity kZoom{QStringLiteral("us.zoom.xos"), QStringLiteral("BJ4HAAB9B3")};
const ProcessIdentity kTeams{QStringLiteral("com.microsoft.teams2"), QStringLiteral("UBF8T346G9")};
const QString kZoomType = QStringLiteral("NoDisplaySleepAssertion");
const QString kZoomName = QStringLiteral("Describe Activity Type");
const QString kTeamsName = QStringLiteral("Microsoft Teams Call in progress");

// An invalid QVariant leaves the identifier key out altogether, which is a different case from an
// identifier of an unusable type; the tests need both.
QVariantMap entry(const QString &type, const QString &name, const QVariant &guid = {})
{
    QVariantMap map{{QStringLiteral("AssertType"), type}, {QStringLiteral("AssertName"), name}};
    if (guid.isValid())
        map.insert(QStringLiteral("GlobalUniqueID"), guid);
    return map;
}

struct SnapshotBuilder
{
    PowerAssertionSnapshot snapshot;
    // The process number is a QVariant so that a test can pass one of the wrong type too.
    SnapshotBuilder &process(QVariant pid, QVariantList entries)
    {
        snapshot.processes.append({pid, entries});
        return *this;
    }
};

// Snapshot reads in order; counts the reads and the identity lookups per process.
struct Platform
{
    QList<PowerAssertionSnapshot> snapshots;
    QHash<qint32, ProcessIdentity> identities;
    int reads = 0;
    QHash<qint32, int> lookups;

    QList<MeetingContext> read(const QStringList &catalog = {QStringLiteral("zoom"), QStringLiteral("teams")})
    {
        // The counter rises with each snapshot handed out, but the index stops at the last one:
        // with a single snapshot, the first and second read both get index 0. At least one
        // snapshot must be set, or the index would be -1.
        return ProcessPowerAssertionReader::readContexts(
            [this](CancellationToken) { return snapshots.at(std::min<qsizetype>(reads++, snapshots.size() - 1)); },
            [this](qint32 pid) -> std::optional<ProcessIdentity> {
                // Counted before the map is searched, so a process without an identity is counted
                // as well.
                ++lookups[pid];
                if (identities.contains(pid))
                    return identities.value(pid);
                return std::nullopt;
            },
            MeetingAssertionMatcher::matches(catalog));
    }
};

QStringList meetingIds(const QList<MeetingContext> &contexts)
{
    QStringList result;
    for (const auto &c : contexts)
        result.append(c.identifier);
    return result;
}

} // namespace

TEST(MeetingAssertionMatcherTest, TableSelectionFollowsCatalogIdentifiers)
{
    const auto all = MeetingAssertionMatcher::table();
    ASSERT_GE(all.size(), 2);
    EXPECT_EQ(all.at(0).bundleIdentifier, kZoom.bundleIdentifier);
    EXPECT_EQ(all.at(0).name, kZoomName);
    EXPECT_EQ(all.at(1).bundleIdentifier, kTeams.bundleIdentifier);
    EXPECT_EQ(all.at(1).name, kTeamsName);

    struct Case { QStringList catalog; QStringList bundles; };
    // Identifiers are matched exactly, so "Zoom" selects nothing, and naming zoom twice adds
    // nothing.
    for (const auto &c : {Case{{}, {}}, Case{{"skype", "Zoom"}, {}}, Case{{"teams"}, {"com.microsoft.teams2"}},
                          Case{{"teams", "zoom", "zoom"}, {"us.zoom.xos", "com.microsoft.teams2"}}}) {
        QStringList bundles;
        // One program may have several rows, so its bundle identifier is kept once, in the order
        // of first appearance.
        for (const auto &row : MeetingAssertionMatcher::matches(c.catalog))
            if (!bundles.contains(row.bundleIdentifier))
                bundles.append(row.bundleIdentifier);
        EXPECT_EQ(bundles, c.bundles) << c.catalog.join(',').toStdString();
    }
    // Table order is kept whatever the order of the identifiers.
    EXPECT_EQ(MeetingAssertionMatcher::matches({"teams", "zoom"}), all);
}

TEST(MeetingAssertionMatcherTest, SigningRequirementOnlyForKnownVendors)
{
    EXPECT_EQ(MeetingAssertionMatcher::signingRequirement(kZoom.bundleIdentifier, kZoom.teamIdentifier),
              QStringLiteral("identifier \"us.zoom.xos\" and anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] "
                             "exists and certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate "
                             "leaf[subject.OU] = \"BJ4HAAB9B3\""));
    EXPECT_TRUE(MeetingAssertionMatcher::signingRequirement(kTeams.bundleIdentifier, kTeams.teamIdentifier)
                    ->contains(QStringLiteral("\"com.microsoft.teams2\" and anchor")));
    // Both halves are known by themselves; it is the pair that has no requirement, so one vendor's
    // program cannot be vouched for with another vendor's team.
    EXPECT_FALSE(MeetingAssertionMatcher::signingRequirement(kZoom.bundleIdentifier, kTeams.teamIdentifier));
    EXPECT_TRUE(MeetingAssertionMatcher::supports(kZoom.bundleIdentifier));
    EXPECT_TRUE(MeetingAssertionMatcher::supports(kTeams.bundleIdentifier));
    EXPECT_FALSE(MeetingAssertionMatcher::supports(QStringLiteral("us.zoom")));
    // Every vendor has a place its program must come from.
    for (const auto &installation : MeetingAssertionMatcher::installations())
        EXPECT_FALSE(installation.installLocations.isEmpty() && installation.flatpakApplicationIds.isEmpty());
}

TEST(ProcessPowerAssertionReaderTest, ParsingSkipsMalformedEntriesAndReadsNumericIdentifiers)
{
    SnapshotBuilder b;
    // Process 12 drops out because its number is text, and 13 because its entry is no map. Process
    // 14 loses only the entry without a usable type and name and keeps three, process 15 keeps
    // one: four records in all.
    b.process(QStringLiteral("12"), {entry(kZoomType, kZoomName, "a")})
        .process(13, QVariantList{QStringLiteral("not a map")})
        .process(14, {entry(kZoomType, kZoomName, 42), QVariantMap{{QStringLiteral("AssertType"), 5}},
                      entry(kZoomType, kZoomName, 7.0), entry(kZoomType, kZoomName, QVariantList{})})
        .process(15, {entry(QStringLiteral("t"), QStringLiteral("n"))});
    const auto records = ProcessPowerAssertionReader::assertions(b.snapshot);
    ASSERT_EQ(records.size(), 4);
    EXPECT_EQ(records.at(0), (ProcessPowerAssertion{14, kZoomType, kZoomName, QStringLiteral("42")}));
    EXPECT_EQ(records.at(1).globalUniqueID, QStringLiteral("7"));
    // A list cannot serve as an identifier, yet the assertion itself is kept without one.
    EXPECT_EQ(records.at(2).globalUniqueID, std::nullopt);
    EXPECT_EQ(records.at(3), (ProcessPowerAssertion{15, QStringLiteral("t"), QStringLiteral("n"), std::nullopt}));
}

TEST(ProcessPowerAssertionReaderTest, AssertionLimitCountsEveryEntry)
{
    for (int count : {1024, 1025}) {
        QVariantList entries;
        // Entries with an odd index are empty maps that give no record but still use up the limit:
        // of 1024 entries, only the 512 even ones come back.
        for (int i = 0; i < count; ++i)
            entries.append(i % 2 ? QVariant(QVariantMap{}) : QVariant(entry(kZoomType, kZoomName, i)));
        SnapshotBuilder b;
        // Splitting at 600 keeps both processes below the limit, with 600 and 424 or 425 entries,
        // so the limit has to be applied to the sum.
        b.process(1, entries.mid(0, 600)).process(2, entries.mid(600));
        if (count == 1024) {
            EXPECT_EQ(ProcessPowerAssertionReader::assertions(b.snapshot).size(), 512);
            continue;
        }
        try {
            ProcessPowerAssertionReader::assertions(b.snapshot);
            ADD_FAILURE() << "1025 entries were processed";
        } catch (const ProcessPowerAssertionReadError &error) {
            EXPECT_EQ(error.errorCase(), ProcessPowerAssertionReadError::Case::maximumAssertionCountExceeded);
            EXPECT_EQ(error.localizedDescription(), QStringLiteral("Power assertion snapshot exceeded the 1024-assertion processing limit"));
        }
    }
}

TEST(ProcessPowerAssertionReaderTest, ReadWithoutCandidateReadsOnce)
{
    Platform p;
    SnapshotBuilder b;
    // One entry has a type that does not match and the other has no identifier, so neither is a
    // candidate and no confirming read is needed.
    b.process(10, {entry(QStringLiteral("PreventUserIdleSystemSleep"), kZoomName, "1"), entry(kZoomType, kZoomName)});
    p.snapshots = {b.snapshot};
    p.identities.insert(10, kZoom);
    EXPECT_TRUE(p.read().isEmpty());
    EXPECT_EQ(p.reads, 1);
    EXPECT_TRUE(p.lookups.isEmpty()); // no candidate with an identifier: nobody is looked up
}

TEST(ProcessPowerAssertionReaderTest, IdentityDecidesAndIsAskedOncePerProcess)
{
    Platform p;
    SnapshotBuilder b;
    // Process 10 repeats m1, which must come out once, and its number 99 becomes text. Process 14
    // also counts as zoom although its type and name differ from those of process 10.
    b.process(10, {entry(kZoomType, kZoomName, "m1"), entry(kZoomType, kZoomName, "m1"), entry(kZoomType, kZoomName, 99)})
        .process(11, {entry(kZoomType, kZoomName, "impostor")})              // identity of another vendor
        .process(12, {entry(kZoomType, kZoomName, "unsigned")})              // no identity at all
        .process(13, {entry(kZoomType, kTeamsName, "t1")})                   // teams call held by teams
        .process(14, {entry(QStringLiteral("zoom"), QStringLiteral("Zoom meeting in progress"), "login1:14")});
    p.snapshots = {b.snapshot, b.snapshot};
    p.identities.insert(10, kZoom);
    p.identities.insert(11, kTeams);
    p.identities.insert(13, kTeams);
    p.identities.insert(14, kZoom);
    EXPECT_EQ(meetingIds(p.read()), (QStringList{"us.zoom.xos:m1", "us.zoom.xos:99", "com.microsoft.teams2:t1", "us.zoom.xos:login1:14"}));
    EXPECT_EQ(p.reads, 2);
    for (qint32 pid : {10, 11, 12, 13, 14})
        EXPECT_EQ(p.lookups.value(pid), 1) << pid; // the confirming read does not look anyone up again

    p.reads = 0;
    // With only teams in the catalog, the zoom rows are out of play and the processes holding such
    // assertions yield nothing.
    EXPECT_EQ(meetingIds(p.read({QStringLiteral("teams")})), QStringList{"com.microsoft.teams2:t1"});
}

TEST(ProcessPowerAssertionReaderTest, AssertionMustBeUnchangedInTheConfirmingRead)
{
    struct Case { const char *label; QVariantList second; QStringList expected; };
    const QVariantList first{entry(kZoomType, kZoomName, "a"), entry(kZoomType, kZoomName, "b")};
    // A changed identifier counts as one assertion ended and another begun: a is missing from the
    // second read and a2 from the first, so only b remains.
    for (const auto &c : {Case{"same", first, {"us.zoom.xos:a", "us.zoom.xos:b"}},
                          Case{"one gone", {entry(kZoomType, kZoomName, "b")}, {"us.zoom.xos:b"}},
                          Case{"changed id", {entry(kZoomType, kZoomName, "a2"), entry(kZoomType, kZoomName, "b")}, {"us.zoom.xos:b"}},
                          Case{"all gone", {}, {}},
                          Case{"new one only counts next time", first + QVariantList{entry(kZoomType, kZoomName, "c")},
                               {"us.zoom.xos:a", "us.zoom.xos:b"}}}) {
        Platform p;
        SnapshotBuilder one, two;
        one.process(10, first);
        two.process(10, c.second);
        p.snapshots = {one.snapshot, two.snapshot};
        p.identities.insert(10, kZoom);
        EXPECT_EQ(meetingIds(p.read()), c.expected) << c.label;
    }
}

TEST(ProcessPowerAssertionReaderTest, CancelledReadThrowsCancellation)
{
    TaskHandle handle;
    // Cancelled before the call, with a snapshot that would otherwise parse, so the exception can
    // only come from the token.
    handle.cancel();
    SnapshotBuilder b;
    b.process(10, {entry(kZoomType, kZoomName, "a")});
    EXPECT_THROW(ProcessPowerAssertionReader::assertions(b.snapshot, handle.token()), CancellationError);
}
