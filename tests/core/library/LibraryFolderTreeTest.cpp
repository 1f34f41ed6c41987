/*
 * Checks how a flat list of folders becomes a tree for one domain, and which move destinations
 * that tree yields for a folder or for a set of items. The folders are built in memory, so no
 * library is opened. Results are compared as plain lists of ids or titles, which covers content
 * and order in one check.
 */
#include "core/library/LibraryFolderTree.h"

#include <gtest/gtest.h>

using namespace orvella::core;

namespace {

// The parent is given as an id and not looked up, so a test can name a parent from another domain.
// The date stays null.
LibraryFolder folder(const char *id, const char *name, std::optional<QString> parent = std::nullopt,
                     LibraryFolderDomain domain = LibraryFolderDomain::sessions)
{
    return LibraryFolder{QString::fromLatin1(id), QString::fromLatin1(name), std::move(parent), QDateTime(), domain};
}

QStringList ids(const QList<LibraryFolder> &folders)
{
    QStringList out;
    for (const auto &f : folders)
        out.append(f.id);
    return out;
}

// Puts the title and the selectable flag into one string, so that a blocked "A" reads "A(x)" and
// one list comparison covers both.
QStringList titles(const QList<LibraryFolderMoveDestination> &destinations)
{
    QStringList out;
    for (const auto &d : destinations)
        out.append(d.title + (d.isSelectable ? QString() : QStringLiteral("(x)")));
    return out;
}

} // namespace

TEST(LibraryFolderTreeTest, OneDomainInDisplayOrder)
{
    // Seven folders go in and six stay, as "s" belongs to the speakers. "Alpha" and "alpha" tie
    // once case is ignored, so the ids decide and "a" comes before "same". "x" loses its parent
    // "s" and moves up to the top level.
    const auto tree = libraryFolderTree(
        LibraryFolderDomain::sessions,
        {folder("b", "beta"), folder("a", "Alpha"), folder("a2", "zeta", QStringLiteral("a")), folder("a1", "eta", QStringLiteral("a")),
         folder("s", "Speaker folder", std::nullopt, LibraryFolderDomain::speakers),
         folder("x", "cross", QStringLiteral("s")), folder("same", "alpha")});
    EXPECT_EQ(tree.size(), 6) << "folders of the other domain are left out";
    EXPECT_EQ(ids(tree.children(std::nullopt)), (QStringList{"a", "same", "b", "x"})) << "by name with case ignored, then id";
    EXPECT_EQ(ids(tree.children(QStringLiteral("a"))), (QStringList{"a1", "a2"}));
    EXPECT_EQ(tree.detachedFolderIds(), QSet<QString>{"x"}) << "a parent in the other domain counts as missing";
}

TEST(LibraryFolderTreeTest, FolderDestinationsLeaveOutTheFolderAndItsSubtree)
{
    const auto domain = LibraryFolderDomain::speakers;
    const auto tree = libraryFolderTree(domain, {folder("a", "A", std::nullopt, domain), folder("a1", "A1", QStringLiteral("a"), domain),
                                                 folder("a11", "A11", QStringLiteral("a1"), domain), folder("b", "B", std::nullopt, domain)});
    // Moving a1 (now in a): the top level can be chosen, a is listed but is the current parent,
    // a1 and a11 are left out.
    const auto destinations = folderMoveDestinations(tree, domain, QStringLiteral("a1"));
    // Fatal on purpose, because first() needs a list that is not empty.
    ASSERT_EQ(destinations.size(), 1);
    const auto &root = destinations.first();
    EXPECT_EQ(root.id, QStringLiteral("root:speakers"));
    EXPECT_TRUE(root.isSelectable);
    EXPECT_FALSE(root.folderId);
    EXPECT_EQ(titles(root.children), (QStringList{"A(x)", "B"}));
    EXPECT_TRUE(root.children.first().children.isEmpty());

    // A top-level folder cannot be moved to the top level again.
    const auto fromTop = folderMoveDestinations(tree, domain, QStringLiteral("b"));
    EXPECT_FALSE(fromTop.first().isSelectable);
    EXPECT_EQ(titles(fromTop.first().children), QStringList{"A"});
    EXPECT_EQ(titles(fromTop.first().children.first().children), QStringList{"A1"});
    // Walks from the root through A and A1 to A11: when "b" moves, the whole subtree of "a" stays
    // on offer.
    EXPECT_EQ(fromTop.first().children.first().children.first().children.first().folderId, QStringLiteral("a11"));

    // An id that the tree does not hold gives no destinations, not even the root.
    EXPECT_TRUE(folderMoveDestinations(tree, domain, QStringLiteral("unknown")).isEmpty());
}

TEST(LibraryFolderTreeTest, ItemDestinationsOfferEveryFolderThatDoesNotHoldAllItems)
{
    const auto tree = libraryFolderTree(LibraryFolderDomain::sessions, {folder("a", "A"), folder("a1", "A1", QStringLiteral("a"))});
    struct Case
    {
        QList<std::optional<QString>> current;
        QStringList top;   // titles of the first level
        QStringList below; // titles under "A"
    };
    // A place is blocked when all the items are already in it. Items in "a" and "a1" block neither
    // folder, while two items both in "a1" block A1. A nullopt stands for an item without a
    // folder.
    const Case cases[] = {
        {{std::nullopt}, {"No Folder(x)", "A"}, {"A1"}},
        {{QStringLiteral("a")}, {"No Folder", "A(x)"}, {"A1"}},
        {{QStringLiteral("a"), QStringLiteral("a1")}, {"No Folder", "A"}, {"A1"}},
        {{QStringLiteral("a1"), QStringLiteral("a1")}, {"No Folder", "A"}, {"A1(x)"}},
    };
    for (const auto &c : cases) {
        const auto destinations = itemMoveDestinations(tree, LibraryFolderDomain::sessions, c.current);
        EXPECT_EQ(titles(destinations), c.top);
        ASSERT_EQ(destinations.size(), 2);
        EXPECT_EQ(titles(destinations.at(1).children), c.below);
    }
    // Without items there is nothing to move, so even "No Folder" is not offered.
    EXPECT_TRUE(itemMoveDestinations(tree, LibraryFolderDomain::sessions, {}).isEmpty());
}
