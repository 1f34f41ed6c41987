/*
 * These tests build folder trees in memory and check the view the snapshot makes of them. The
 * snapshot drops unusable rows, cuts broken parent links and remembers which folders it detached.
 * Child, subtree and path queries then work on the repaired links, so a walk up the tree has an
 * end even if the input held cycles.
 */
#include "core/library/FolderTreeSnapshot.h"

#include <gtest/gtest.h>

using namespace orvella::core;

namespace {

// No parent argument leaves the parent unset, meaning the top level. An empty string is different:
// the parent is present but names no folder, and the snapshot must treat it as broken.
LibraryFolder snapshotFolder(const char *id, std::optional<const char *> parent = std::nullopt)
{
    LibraryFolder f;
    f.id = QString::fromLatin1(id);
    f.name = QStringLiteral("Folder %1").arg(f.id);
    if (parent)
        f.parentId = QString::fromLatin1(*parent);
    return f;
}

QStringList folderIds(const QList<LibraryFolder> &folders)
{
    QStringList out;
    for (const auto &f : folders)
        out.append(f.id);
    return out;
}

// The effective parent of every folder, "-" for the top level, in snapshot order.
QStringList parents(const FolderTreeSnapshot &tree)
{
    QStringList out;
    for (const auto &f : tree.folders())
        out.append(f.id + QLatin1Char('>') + f.parentId.value_or(QStringLiteral("-")));
    return out;
}

} // namespace

TEST(FolderTreeSnapshotTest, RepairsBrokenParentLinksInTheViewOnly)
{
    struct Case
    {
        const char *name;
        QList<LibraryFolder> input;
        QStringList parents;
        QSet<QString> detached;
    };
    // A cycle is cut at the member that comes first in the input, wherever the walk began. In the
    // tail case the walk goes t, c, b, a and back to c; a is listed before b and c, so a is
    // detached and t keeps its parent. A dropped duplicate is not reported as detached.
    const Case cases[] = {
        {"sound tree", {snapshotFolder("a"), snapshotFolder("b", "a"), snapshotFolder("c", "b")}, {"a>-", "b>a", "c>b"}, {}},
        {"child listed before its parent", {snapshotFolder("c", "b"), snapshotFolder("b", "a"), snapshotFolder("a")}, {"c>b", "b>a", "a>-"}, {}},
        {"missing parent", {snapshotFolder("a"), snapshotFolder("b", "gone"), snapshotFolder("c", "b")}, {"a>-", "b>-", "c>b"}, {"b"}},
        {"own parent", {snapshotFolder("a", "a"), snapshotFolder("b", "a")}, {"a>-", "b>a"}, {"a"}},
        {"empty parent text", {snapshotFolder("a", "")}, {"a>-"}, {"a"}},
        {"two-cycle breaks at its first member", {snapshotFolder("x"), snapshotFolder("b", "a"), snapshotFolder("a", "b")}, {"x>-", "b>-", "a>b"}, {"b"}},
        {"three-cycle with a tail, walked from the tail",
         {snapshotFolder("t", "c"), snapshotFolder("a", "c"), snapshotFolder("b", "a"), snapshotFolder("c", "b")},
         {"t>c", "a>-", "b>a", "c>b"},
         {"a"}},
        {"two separate cycles",
         {snapshotFolder("a", "b"), snapshotFolder("b", "a"), snapshotFolder("c", "d"), snapshotFolder("d", "c")},
         {"a>-", "b>a", "c>-", "d>c"},
         {"a", "c"}},
        {"duplicate identifier keeps the first", {snapshotFolder("a"), snapshotFolder("a", "a"), snapshotFolder("b", "a")}, {"a>-", "b>a"}, {}},
        {"snapshotFolder without identifier is left out", {snapshotFolder(""), snapshotFolder("a")}, {"a>-"}, {}},
    };
    for (const auto &c : cases) {
        const FolderTreeSnapshot tree(c.input);
        // The comparison includes the order: the snapshot keeps the input's order, even when a
        // child comes before its parent.
        EXPECT_EQ(parents(tree), c.parents) << c.name;
        EXPECT_EQ(tree.detachedFolderIds(), c.detached) << c.name;
        // Every folder reaches the top level: no walk can loop.
        for (const auto &f : tree.folders())
            EXPECT_FALSE(tree.pathIds(f.id).isEmpty()) << c.name;
    }
}

TEST(FolderTreeSnapshotTest, AnswersChildrenSubtreesAndPaths)
{
    // The folders of both levels are mixed on purpose, so that the order of the answers shows how
    // they were collected.
    const FolderTreeSnapshot tree({snapshotFolder("work"), snapshotFolder("home"), snapshotFolder("q1", "work"), snapshotFolder("jan", "q1"),
                                   snapshotFolder("q2", "work"), snapshotFolder("feb", "q1")});
    EXPECT_EQ(folderIds(tree.children(std::nullopt)), (QStringList{"work", "home"}));
    EXPECT_EQ(folderIds(tree.children(QStringLiteral("work"))), (QStringList{"q1", "q2"}));
    EXPECT_TRUE(tree.children(QStringLiteral("home")).isEmpty());
    EXPECT_TRUE(tree.children(QStringLiteral("unknown")).isEmpty());

    // The subtree comes level by level, starting with the folder itself: q1 and q2 precede jan and
    // feb. Going depth first would put jan and feb before q2.
    EXPECT_EQ(tree.subtreeIds(QStringLiteral("work")), (QStringList{"work", "q1", "q2", "jan", "feb"}));
    EXPECT_EQ(tree.subtreeIds(QStringLiteral("jan")), QStringList{"jan"});
    EXPECT_TRUE(tree.subtreeIds(QStringLiteral("unknown")).isEmpty());

    // A path runs from the top level down to the folder and includes it, so an empty path can only
    // mean an unknown folder.
    EXPECT_EQ(tree.pathIds(QStringLiteral("feb")), (QStringList{"work", "q1", "feb"}));
    EXPECT_TRUE(tree.pathIds(QStringLiteral("unknown")).isEmpty());

    ASSERT_TRUE(tree.folder(QStringLiteral("q2")).has_value());
    EXPECT_EQ(tree.folder(QStringLiteral("q2"))->parentId, QStringLiteral("work"));
    EXPECT_FALSE(tree.folder(QStringLiteral("nope")).has_value());
    EXPECT_TRUE(FolderTreeSnapshot().isEmpty());
}
