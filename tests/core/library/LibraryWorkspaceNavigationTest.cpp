/*
 * Pins how a library navigation value moves between sessions, speakers and settings, how its back
 * history grows and shrinks, and how it is stored as bytes and read back. Calls such as
 * selectingPrimary, applying and goingBack return a new value, so a test can keep an earlier value
 * and compare later ones with it. busyNavigation gives a start in which a field that is wrongly
 * reset or lost shows up. The last three tests go through restored: with bytes from encoded, with
 * unreadable bytes, and with JSON damaged entry by entry.
 */
#include "core/library/LibraryWorkspaceNavigation.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

using namespace orvella::core;

namespace {

// Session identifiers are checked, not just carried along: text like these is accepted, while
// "../x" and "20251399-000000" are dropped in the tests below.
const QString sessionA = QStringLiteral("20250303-140500");
const QString sessionB = QStringLiteral("20250304-091000");
const QUuid speakerX = QUuid::fromString(QStringLiteral("{6f1c2a9e-3b7d-4e51-9a0c-2d8e4f6a1b3c}"));
const QUuid speakerY = QUuid::fromString(QStringLiteral("{0b5e8c1d-7a2f-4c93-8e61-5d4a3b2c1f0e}"));

LibrarySidebarItem allSessions() { return LibrarySidebarItem::smartView(LibrarySection::sessions, LibrarySmartViewKind::all); }
LibrarySidebarItem allSpeakers() { return LibrarySidebarItem::smartView(LibrarySection::speakers, LibrarySmartViewKind::all); }

// A navigation with every field away from its default.
LibraryWorkspaceNavigation busyNavigation()
{
    LibraryWorkspaceNavigation navigation;
    // The folder id holds a colon, which is also the separator inside identifiers, so storing this
    // item and reading it back fails if the id is cut at its own colon.
    navigation.sidebarItem = LibrarySidebarItem::folder(LibraryFolderDomain::speakers, QStringLiteral("f:1"));
    navigation.lastLibraryItem = navigation.sidebarItem;
    // The primary selection and the anchor are different speakers, so code that mixes up the two
    // fields cannot pass unnoticed.
    navigation.primarySelection = LibraryWorkspaceSelection::speaker(speakerX);
    navigation.selectedItems = {LibraryWorkspaceSelection::speaker(speakerX), LibraryWorkspaceSelection::speaker(speakerY)};
    navigation.anchorSelection = LibraryWorkspaceSelection::speaker(speakerY);
    navigation.showsInspector = false;
    navigation.visibleColumns = {false, true, true};
    navigation.transcriptFocused = true;
    // The snapshot test looks for words from these two queries in the stored bytes, so they must
    // be words that no field name or identifier contains.
    navigation.searchQuery = QStringLiteral("salary review");
    navigation.transcriptQuery = QStringLiteral("bonus");
    return navigation;
}

} // namespace

// Identifiers are the stored form of a sidebar row, so each must lead back to an equal item. In
// "folder:sessions:a:b:c" the folder id is everything after the second colon, "a:b:c".
TEST(LibrarySidebarItemTest, IdentifiersNameTheRowAndReadBack)
{
    struct Case
    {
        LibrarySidebarItem item;
        const char *identifier;
        LibraryWorkspacePane pane;
    };
    const Case cases[] = {
        {allSessions(), "smart:sessions:all", LibraryWorkspacePane::sessions},
        {LibrarySidebarItem::smartView(LibrarySection::sessions, LibrarySmartViewKind::unfiled), "smart:sessions:unfiled",
         LibraryWorkspacePane::sessions},
        {allSpeakers(), "smart:speakers:all", LibraryWorkspacePane::speakers},
        {LibrarySidebarItem::folder(LibraryFolderDomain::sessions, QStringLiteral("a:b:c")), "folder:sessions:a:b:c",
         LibraryWorkspacePane::sessions},
        {LibrarySidebarItem::folder(LibraryFolderDomain::speakers, QStringLiteral("x")), "folder:speakers:x",
         LibraryWorkspacePane::speakers},
        {LibrarySidebarItem::settings(), "settings", LibraryWorkspacePane::settings},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.item.identifier(), QString::fromLatin1(c.identifier));
        EXPECT_EQ(c.item.pane(), c.pane) << c.identifier;
        EXPECT_EQ(LibrarySidebarItem::fromIdentifier(c.item.identifier()), c.item) << c.identifier;
    }
    // In turn: nothing at all, a missing view, an unknown section, an empty folder id, an unknown
    // domain, and a wrong capital. Matching is exact, and a folder without an id is refused.
    for (const char *garbage : {"", "smart:sessions", "smart:people:all", "folder:sessions:", "folder:other:x", "Settings"})
        EXPECT_FALSE(LibrarySidebarItem::fromIdentifier(QString::fromLatin1(garbage))) << garbage;
    EXPECT_EQ(LibrarySidebarItem(), allSessions());
    EXPECT_FALSE(LibrarySidebarItem::settings().section());
}

TEST(LibraryWorkspaceNavigationTest, RoutesOpenSessionsOrTheSettings)
{
    // Selecting a session from the speakers folder records one step back. Without that step, the
    // later check that a sessions route leaves no history would pass without proving anything.
    const LibraryWorkspaceNavigation start = busyNavigation().selectingPrimary(LibraryWorkspaceSelection::session(sessionB));
    ASSERT_TRUE(start.canGoBack());

    // The bad entry in the middle is skipped and the order of the others counts: the first valid
    // session becomes both primary selection and anchor.
    const auto routed = start.applying(LibraryWorkspaceRoute::sessions({sessionA, QStringLiteral("../x"), sessionB}));
    EXPECT_EQ(routed.sidebarItem, allSessions());
    EXPECT_EQ(routed.lastLibraryItem, allSessions());
    EXPECT_EQ(routed.primarySelection, LibraryWorkspaceSelection::session(sessionA));
    EXPECT_EQ(routed.anchorSelection, routed.primarySelection);
    EXPECT_EQ(routed.selectedItems, (QSet{LibraryWorkspaceSelection::session(sessionA), LibraryWorkspaceSelection::session(sessionB)}))
        << "an identifier that is not one is left out";
    EXPECT_TRUE(routed.searchQuery.isEmpty()) << "the routed sessions must be listed";
    EXPECT_EQ(routed.transcriptQuery, start.transcriptQuery);
    EXPECT_FALSE(routed.canGoBack());

    // A route without sessions still leads to the sessions list, but clears the selection instead
    // of keeping the old one.
    const auto empty = start.applying(LibraryWorkspaceRoute::sessions({}));
    EXPECT_EQ(empty.sidebarItem, allSessions());
    EXPECT_FALSE(empty.primarySelection);
    EXPECT_TRUE(empty.selectedItems.isEmpty());

    // The settings route keeps the library state for the way back.
    const auto settings = start.applying(LibraryWorkspaceRoute::settings());
    EXPECT_TRUE(settings.sidebarItem.isSettings());
    EXPECT_EQ(settings.lastLibraryItem, start.lastLibraryItem);
    EXPECT_EQ(settings.primarySelection, start.primarySelection);
    EXPECT_EQ(settings.searchQuery, start.searchQuery);
    // Unlike a sessions route, which drops the history, the settings route leaves the recorded
    // steps usable.
    EXPECT_TRUE(settings.canGoBack());
}

TEST(LibraryWorkspaceNavigationTest, BackHistoryReturnsToTheSpeakerAndItsFolder)
{
    // As the window opens a session from a speaker's history: a fresh navigation on the
    // speaker's folder, the speaker selected with the row the list showed as anchor, then the
    // session.
    LibraryWorkspaceNavigation navigation;
    navigation.sidebarItem = LibrarySidebarItem::folder(LibraryFolderDomain::speakers, QStringLiteral("team"));
    navigation.lastLibraryItem = navigation.sidebarItem;
    auto onSpeaker = navigation.selectingPrimary(LibraryWorkspaceSelection::speaker(speakerX));
    EXPECT_EQ(onSpeaker.sidebarItem, navigation.sidebarItem) << "a speakers item is kept";
    // The anchor changes after the speaker was selected. Going back must return this value, so a
    // step has to hold the state at the moment of leaving, not at the moment of selecting.
    onSpeaker.anchorSelection = LibraryWorkspaceSelection::speaker(speakerY);
    const auto onSession = onSpeaker.selectingPrimary(LibraryWorkspaceSelection::session(sessionA));
    EXPECT_EQ(onSession.sidebarItem, allSessions());
    EXPECT_EQ(onSession.lastLibraryItem, allSessions());
    EXPECT_EQ(onSession.selectedItems, QSet{LibraryWorkspaceSelection::session(sessionA)});
    ASSERT_TRUE(onSession.canGoBack());

    // Two steps are recorded by now: the fresh navigation and the speaker. The first goingBack
    // uses up the speaker step, the second the fresh one, and a third finds nothing and returns an
    // equal value.
    const auto back = onSession.goingBack();
    EXPECT_EQ(back.sidebarItem, navigation.sidebarItem);
    EXPECT_EQ(back.primarySelection, LibraryWorkspaceSelection::speaker(speakerX));
    EXPECT_EQ(back.anchorSelection, LibraryWorkspaceSelection::speaker(speakerY));
    EXPECT_TRUE(back.canGoBack()) << "the fresh navigation before the speaker is one more step";
    EXPECT_FALSE(back.goingBack().canGoBack());
    EXPECT_EQ(back.goingBack().goingBack(), back.goingBack()) << "going back without history changes nothing";

    // From a speakers smart view a session goes to the sessions section's "all" view; from a
    // session a speaker goes to the speakers section's "all" view.
    EXPECT_EQ(LibraryWorkspaceNavigation().selectingPrimary(LibraryWorkspaceSelection::speaker(speakerX)).sidebarItem, allSpeakers());
    LibraryWorkspaceNavigation inFolder;
    inFolder.sidebarItem = LibrarySidebarItem::folder(LibraryFolderDomain::sessions, QStringLiteral("work"));
    EXPECT_EQ(inFolder.selectingPrimary(LibraryWorkspaceSelection::session(sessionA)).sidebarItem, inFolder.sidebarItem);
}

TEST(LibraryWorkspaceNavigationTest, TheHistoryIsBounded)
{
    LibraryWorkspaceNavigation navigation;
    // Each new UUID makes a selection that differs from the one before. The loop makes ten more
    // selections than the limit, so an unbounded history would give ten steps too many below.
    for (int i = 0; i < LibraryWorkspaceNavigation::maximumHistoryDepth + 10; ++i)
        navigation = navigation.selectingPrimary(LibraryWorkspaceSelection::speaker(QUuid::createUuid()));
    int steps = 0;
    // This ends only because each goingBack shortens the history; if it recorded a step of its
    // own, the loop would never finish.
    while (navigation.canGoBack()) {
        navigation = navigation.goingBack();
        ++steps;
    }
    EXPECT_EQ(steps, LibraryWorkspaceNavigation::maximumHistoryDepth);
}

TEST(LibraryWorkspaceNavigationTest, LeavingTheSettingsReturnsToTheLastLibraryItem)
{
    const LibraryWorkspaceNavigation library = busyNavigation();
    const auto inSettings = library.applying(LibraryWorkspaceRoute::settings());
    const auto out = inSettings.exitingSettings();
    EXPECT_EQ(out.sidebarItem, library.sidebarItem);
    // The snapshot does not carry the search texts, so the two queries are compared separately
    // below.
    EXPECT_EQ(out.restorationSnapshot(), library.restorationSnapshot());
    EXPECT_EQ(out.searchQuery, library.searchQuery);
    EXPECT_EQ(out.transcriptQuery, library.transcriptQuery);
    EXPECT_EQ(library.exitingSettings(), library) << "outside the settings nothing changes";
}

// Snapshots are compared here instead of whole navigations, because the search texts are meant to
// be lost on the way through the bytes.
TEST(LibraryWorkspaceNavigationTest, TheSnapshotRoundTripsWithoutTheSearchTexts)
{
    const LibraryWorkspaceNavigation navigation = busyNavigation();
    const QByteArray data = navigation.restorationSnapshot().encoded();
    EXPECT_FALSE(data.contains("salary")) << "search text must not reach the window's settings";
    EXPECT_FALSE(data.contains("bonus"));

    const auto restored = LibraryWorkspaceNavigation::restored(data, std::nullopt);
    EXPECT_EQ(restored.restorationSnapshot(), navigation.restorationSnapshot());
    EXPECT_TRUE(restored.searchQuery.isEmpty());
    EXPECT_TRUE(restored.transcriptQuery.isEmpty());
    EXPECT_FALSE(restored.canGoBack());
    // The selected items are a QSet, which has no defined iteration order, and two speakers are
    // selected here. Equal bytes therefore need encoded to put them in a fixed order.
    EXPECT_EQ(restored.restorationSnapshot().encoded(), data) << "equal navigations store equal bytes";

    // A route given with the data is applied on top of it.
    const auto routed = LibraryWorkspaceNavigation::restored(data, LibraryWorkspaceRoute::session(sessionA));
    EXPECT_EQ(routed.primarySelection, LibraryWorkspaceSelection::session(sessionA));
    EXPECT_FALSE(routed.showsInspector) << "fields the route does not touch come from the data";
}

TEST(LibraryWorkspaceNavigationTest, UnreadableDataGivesAFreshNavigation)
{
    // The 512 bytes are filled as 128 values of four bytes, so none stays uninitialized, and the
    // fixed seed gives the same bytes on each run.
    QByteArray random(512, Qt::Uninitialized);
    QRandomGenerator generator(42);
    generator.fillRange(reinterpret_cast<quint32 *>(random.data()), random.size() / 4);
    // The version case is well-formed JSON with a valid sidebar item, yet nothing may be taken
    // from it: an unknown version rejects the data as a whole. "[]" parses too but is not an
    // object, and the last case is a large input without any value in it.
    const QByteArray cases[] = {
        QByteArray(),
        random,
        QByteArray("{"),
        QByteArray("[]"),
        QByteArray("{\"version\":99,\"sidebarItem\":\"settings\"}"),
        QByteArray("null"),
        QByteArray(8 * 1024 * 1024, ' '),
    };
    // Only the first 40 bytes go into the failure message, which keeps the 8 MiB case from
    // flooding the output.
    for (const auto &data : cases)
        EXPECT_EQ(LibraryWorkspaceNavigation::restored(data, std::nullopt), LibraryWorkspaceNavigation()) << data.left(40).toStdString();
}

TEST(LibraryWorkspaceNavigationTest, DamagedEntriesAreDroppedOneByOne)
{
    // Starting from valid stored bytes means that only the entries replaced below are damaged; the
    // version and the remaining fields stay readable.
    QJsonObject object = QJsonDocument::fromJson(busyNavigation().restorationSnapshot().encoded()).object();
    object.insert(QStringLiteral("sidebarItem"), QStringLiteral("smart:nowhere:all"));
    object.insert(QStringLiteral("lastLibraryItem"), QStringLiteral("settings"));
    object.insert(QStringLiteral("primarySelection"), QStringLiteral("session:../../etc"));
    // Only the first entry survives. The others are a speaker without a UUID, a number instead of
    // a string, and a session whose date part has month 13 and day 99.
    object.insert(QStringLiteral("selectedItems"),
                  QJsonArray{QStringLiteral("session:") + sessionA, QStringLiteral("speaker:not-a-uuid"), 7,
                             QStringLiteral("session:20251399-000000")});
    object.insert(QStringLiteral("showsInspector"), QStringLiteral("yes"));
    const auto restored = LibraryWorkspaceNavigation::restored(QJsonDocument(object).toJson(), std::nullopt);
    // An unreadable sidebar item falls back to the default item, all sessions, without making the
    // rest of the data unusable.
    EXPECT_EQ(restored.sidebarItem, allSessions());
    EXPECT_EQ(restored.lastLibraryItem, allSessions()) << "the way back from the settings never leads to the settings";
    EXPECT_FALSE(restored.primarySelection);
    EXPECT_EQ(restored.selectedItems, QSet{LibraryWorkspaceSelection::session(sessionA)});
    // A string is not taken as a boolean, so the field gets its default, true.
    EXPECT_TRUE(restored.showsInspector);
    // The untouched columns still come from the data, which shows that damage in one entry does
    // not reset its neighbours.
    EXPECT_EQ(restored.visibleColumns, (LibraryColumnVisibility{false, true, true}));
}
