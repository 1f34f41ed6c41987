/*
 * Exercises the folder side of the library view model: nesting, renaming, moving and deleting
 * folders, filing items in them, and dragging rows onto the sidebar. The first suite runs twice,
 * with sessions and then speakers as the domain, and creates folders through the editor's request
 * and submit pair; the second needs both domains side by side and so takes no parameter. Data is
 * put in through the fixture's helpers, and load() brings it into the model before the assertions
 * read it. The steps of a test build on the tree left by earlier steps, so reordering them changes
 * the expected lists.
 */
#include "LibraryViewModelFixture.h"

#include <QMimeData>
#include <QSignalSpy>

using namespace orvella;
using namespace orvella::core;
using namespace orvella::test;

namespace {

// Keeps the order of the nodes, so a comparison with the result checks the sorting as well as the
// content.
QStringList names(const QList<FolderTreeNode> &nodes)
{
    QStringList out;
    for (const auto &node : nodes)
        out.append(node.name);
    return out;
}

// Turns one level of a destination tree into text that can be compared in a single assertion. A
// target that can't be chosen gets a mark, so an unselectable "Leads" reads "Leads(x)". Children
// aren't followed; a test that cares about them passes the children list itself.
QStringList destinationTitles(const QList<LibraryFolderMoveDestination> &destinations)
{
    QStringList out;
    for (const auto &d : destinations)
        out.append(d.title + (d.isSelectable ? QString() : QStringLiteral("(x)")));
    return out;
}

} // namespace

class LibraryViewModelFoldersTest : public LibraryViewModelFixture, public ::testing::WithParamInterface<LibraryFolderDomain>
{
protected:
    // Creates a folder through the editor as the sidebar does.
    std::optional<FolderTreeNode> create(const QString &name, std::optional<QString> parent = std::nullopt)
    {
        // The request has to come first: submitFolderEditor() takes just a name and learns the
        // domain and parent from the pending request.
        model->requestCreateFolder(GetParam(), parent);
        EXPECT_TRUE(model->pendingFolderEditor());
        awaitTask(model->submitFolderEditor(name));
        // The saved name has its outer spaces removed, so the search trims too: "  Clients " is
        // found as "Clients". The parent is compared as well, because a folder elsewhere in the
        // tree may bear the same name. A refused creation ends in nullopt, which callers assert on
        // before using the node.
        for (const auto &node : allFolders())
            if (node.name == name.trimmed() && node.parentId == parent)
                return node;
        return std::nullopt;
    }
    // Collects the domain's tree depth first, a parent before its children, by asking the model
    // for one level at a time.
    QList<FolderTreeNode> allFolders() const
    {
        QList<FolderTreeNode> out;
        // The lambda calls itself through the captured variable, which is why it is a
        // std::function with a spelled-out type; an auto variable can't be used in its own
        // initializer.
        std::function<void(std::optional<QString>)> walk = [&](std::optional<QString> parent) {
            for (const auto &node : model->folders(GetParam(), parent)) {
                out.append(node);
                walk(node.id);
            }
        };
        walk(std::nullopt);
        return out;
    }
    // Files one item of the domain in a folder.
    void fileItem(const QString &folderId)
    {
        if (GetParam() == LibraryFolderDomain::sessions) {
            const auto session = addSession(at(1), QStringLiteral("filed"));
            awaitTask(service->assignSessions({session.id}, folderId));
        } else {
            const auto speaker = addSpeaker(QStringLiteral("Filed"));
            awaitTask(memory->assignSpeakers({speaker.id}, folderId));
        }
        // The item was filed through the service and not through the model, so the library is
        // loaded again before the caller reads counts.
        load();
    }
    LibrarySection section() const { return librarySection(GetParam()); }
};

// One long scenario on a single tree. It starts as Clients > Acme > Deep with archive beside
// Clients; later Deep moves to the top level, which is what leaves Acme empty and deletable at the
// end.
TEST_P(LibraryViewModelFoldersTest, FoldersNestRenameMoveAndRefuseWhatWouldLoseItems)
{
    load();
    const auto clients = create(QStringLiteral("  Clients "));
    ASSERT_TRUE(clients);
    EXPECT_FALSE(model->pendingFolderEditor()) << "a saved name closes the editor";
    EXPECT_EQ(clients->domain, GetParam());
    const auto acme = create(QStringLiteral("Acme"), clients->id);
    const auto deep = create(QStringLiteral("Deep"), acme->id);
    const auto archive = create(QStringLiteral("archive"));
    ASSERT_TRUE(acme && deep && archive);
    // Sorting ignores case: by character code the capital C would come before the small a.
    EXPECT_EQ(names(model->folders(GetParam(), std::nullopt)), (QStringList{"archive", "Clients"}));
    // Ancestors run from the top level downwards and leave out the folder itself, so a top-level
    // folder has an empty list.
    EXPECT_EQ(model->folderAncestorIds(GetParam(), deep->id), (QStringList{clients->id, acme->id}));
    EXPECT_TRUE(model->folderAncestorIds(GetParam(), clients->id).isEmpty());

    // A name a sibling already has is refused and the editor stays open.
    model->requestCreateFolder(GetParam(), std::nullopt);
    // Kept for comparison after the refusal: the same request must still be pending, so the user
    // can correct the name without starting over.
    const auto request = model->pendingFolderEditor();
    // Differs from the existing "Clients" in case alone, which shows that the check for taken
    // names ignores case.
    awaitTask(model->submitFolderEditor(QStringLiteral("CLIENTS")));
    EXPECT_EQ(model->pendingFolderEditor(), request);
    EXPECT_TRUE(model->errorMessage());
    // Both are cleared by hand, so the rename below starts without the message and the request
    // this refusal left behind.
    model->setErrorMessage(std::nullopt);
    model->setPendingFolderEditor(std::nullopt);

    // Rename through the editor, which starts with the current name.
    model->requestRenameFolder(GetParam(), archive->id);
    ASSERT_TRUE(model->pendingFolderEditor());
    EXPECT_EQ(model->pendingFolderEditor()->initialName, QStringLiteral("archive"));
    EXPECT_EQ(model->pendingFolderEditor()->mode, LibraryFolderEditorMode::rename(GetParam(), archive->id));
    awaitTask(model->submitFolderEditor(QStringLiteral("Archive 2025")));
    // The renamed folder is still found by the id in archive, which the following steps rely on;
    // the name stored in that variable is out of date from here on.
    EXPECT_EQ(names(model->folders(GetParam(), std::nullopt)), (QStringList{"Archive 2025", "Clients"}));

    // Names are cut to the editor's limit in user-perceived characters.
    const QString family = QStringLiteral("👩‍👩‍👧");
    model->requestRenameFolder(GetParam(), archive->id);
    awaitTask(model->submitFolderEditor(family.repeated(45)));
    EXPECT_EQ(model->folders(GetParam(), std::nullopt).at(1).id, archive->id) << "sorted after the letters";
    EXPECT_EQ(model->folders(GetParam(), std::nullopt).at(1).name, family.repeated(40));


    // Moves: never into itself or below itself; nowhere it already is.
    EXPECT_FALSE(awaitTask(model->moveFolder(GetParam(), clients->id, deep->id))) << "a cycle is refused";
    EXPECT_FALSE(awaitTask(model->moveFolder(GetParam(), clients->id, clients->id)));
    EXPECT_FALSE(awaitTask(model->moveFolder(GetParam(), acme->id, clients->id))) << "already there";
    // Deep changes branches, so its path is replaced as a whole: Clients and Acme are gone from
    // it.
    EXPECT_TRUE(awaitTask(model->moveFolder(GetParam(), deep->id, archive->id)));
    EXPECT_EQ(model->folderAncestorIds(GetParam(), deep->id), QStringList{archive->id});
    // No parent means the top level. Deep stays there for the rest of the test.
    EXPECT_TRUE(awaitTask(model->moveFolder(GetParam(), deep->id, std::nullopt)));
    EXPECT_TRUE(model->folderAncestorIds(GetParam(), deep->id).isEmpty());

    // The destinations for moving Clients: the top level (where it is) and every folder but
    // its own subtree.
    const auto destinations = model->folderMoveDestinations(GetParam(), clients->id);
    // The top level is the single root of the tree of destinations, and it isn't selectable
    // because Clients is already there. Clients and Acme are left out, which leaves Deep and the
    // folder with the family name.
    ASSERT_EQ(destinations.size(), 1);
    EXPECT_FALSE(destinations.first().isSelectable);
    EXPECT_EQ(destinationTitles(destinations.first().children), (QStringList{"Deep", family.repeated(40)}));

    // Deleting: a folder with a subfolder or an item is refused with the blocked target.
    awaitTask(model->requestDeleteFolder(GetParam(), clients->id));
    ASSERT_TRUE(model->blockedFolderDelete());
    EXPECT_EQ(*model->blockedFolderDelete(), (LibraryFolderTarget{GetParam(), clients->id, QStringLiteral("Clients")}));
    // Reset, so that the next refusal is seen as a new one and not as this one left over.
    model->setBlockedFolderDelete(std::nullopt);
    // This is the sole item in the domain, so "all" counts 1 and "unfiled" drops to 0.
    fileItem(deep->id);
    EXPECT_EQ(model->folderCount(GetParam(), deep->id), 1);
    EXPECT_EQ(model->smartViewCount(section(), LibrarySmartViewKind::unfiled), 0);
    EXPECT_EQ(model->smartViewCount(section(), LibrarySmartViewKind::all), 1);
    awaitTask(model->requestDeleteFolder(GetParam(), deep->id));
    EXPECT_EQ(model->blockedFolderDelete()->folderId, deep->id);
    EXPECT_EQ(model->folderCount(GetParam(), deep->id), 1) << "nothing was moved out";
    model->setBlockedFolderDelete(std::nullopt);

    // An empty folder goes; its selection falls back to the section's "all" view.
    model->setSelectedSidebarItem(LibrarySidebarItem::folder(GetParam(), acme->id));
    EXPECT_EQ(model->selectedFolderNode()->name, QStringLiteral("Acme"));
    awaitTask(model->requestDeleteSelectedFolder());
    EXPECT_FALSE(model->blockedFolderDelete());
    EXPECT_EQ(model->selectedSidebarItem(), LibrarySidebarItem::smartView(section(), LibrarySmartViewKind::all));
    EXPECT_EQ(names(model->folders(GetParam(), clients->id)), QStringList{});

    // The other domain sees none of these folders.
    const auto other = GetParam() == LibraryFolderDomain::sessions ? LibraryFolderDomain::speakers : LibraryFolderDomain::sessions;
    EXPECT_TRUE(model->folders(other, std::nullopt).isEmpty());
}

// Moves two selected items at once, first towards a folder of the wrong domain and then into a
// nested folder, and checks how the offered destinations change with where the items are.
TEST_P(LibraryViewModelFoldersTest, ItemsMoveBetweenFoldersOfTheirDomain)
{
    const auto folder = addFolder(QStringLiteral("Team"), std::nullopt, GetParam());
    const auto child = addFolder(QStringLiteral("Leads"), folder.id, GetParam());
    // Lives in the domain that isn't under test and serves as the target that has to be refused.
    const auto foreign = addFolder(QStringLiteral("Elsewhere"), std::nullopt,
                                   GetParam() == LibraryFolderDomain::sessions ? LibraryFolderDomain::speakers : LibraryFolderDomain::sessions);
    QString first;
    QString second;
    if (GetParam() == LibraryFolderDomain::sessions) {
        first = addSession(at(1), QStringLiteral("one")).id;
        second = addSession(at(2), QStringLiteral("two")).id;
        load();
        // moveSelectedItems() is given a target and no items, so the section on view and the
        // selection have to be in place before it is called.
        model->setSelectedSidebarItem(LibrarySidebarItem::smartView(LibrarySection::sessions, LibrarySmartViewKind::all));
        model->selectSessions({first, second});
    } else {
        const auto anna = addSpeaker(QStringLiteral("Anna"));
        const auto bob = addSpeaker(QStringLiteral("Bob"));
        first = anna.id.toString(QUuid::WithoutBraces);
        second = bob.id.toString(QUuid::WithoutBraces);
        load();
        model->setSelectedSidebarItem(LibrarySidebarItem::smartView(LibrarySection::speakers, LibrarySmartViewKind::all));
        model->setSelectedSpeakerIds({anna.id, bob.id});
    }
    // Neither item is filed yet, so "No Folder" is where they already are and can't be chosen.
    // Leads is missing here because it is a child of Team and this list shows the top level.
    EXPECT_EQ(destinationTitles(model->moveItemDestinationsForCurrentSelection()), (QStringList{"No Folder(x)", "Team"}));
    EXPECT_FALSE(awaitTask(model->moveSelectedItems(foreign.id))) << "a folder of the other domain is refused";
    EXPECT_TRUE(model->errorMessage());
    model->setErrorMessage(std::nullopt);
    EXPECT_TRUE(awaitTask(model->moveSelectedItems(child.id)));
    EXPECT_EQ(model->folderCount(GetParam(), child.id), 2);
    // With both items in Leads the marks swap: "No Folder" can now be chosen and Leads can't.
    const auto destinations = model->moveItemDestinationsForCurrentSelection();
    EXPECT_EQ(destinationTitles(destinations), (QStringList{"No Folder", "Team"}));
    EXPECT_EQ(destinationTitles(destinations.at(1).children), QStringList{"Leads(x)"});

    // Only the folder's own items are listed in it, in the folder's section.
    model->setSelectedSidebarItem(LibrarySidebarItem::folder(GetParam(), child.id));
    const int listed = GetParam() == LibraryFolderDomain::sessions ? int(model->filteredSessions().size())
                                                                   : int(model->filteredSpeakers().size());
    EXPECT_EQ(listed, 2);
    model->setSelectedSidebarItem(LibrarySidebarItem::folder(GetParam(), folder.id));
    const int inParent = GetParam() == LibraryFolderDomain::sessions ? int(model->filteredSessions().size())
                                                                     : int(model->filteredSpeakers().size());
    // A parent's list doesn't take in the items of its subfolders: both are in Leads, so Team
    // itself is empty.
    EXPECT_EQ(inParent, 0);
    Q_UNUSED(first);
    Q_UNUSED(second);
}

INSTANTIATE_TEST_SUITE_P(BothDomains, LibraryViewModelFoldersTest,
                         ::testing::Values(LibraryFolderDomain::sessions, LibraryFolderDomain::speakers),
                         [](const ::testing::TestParamInfo<LibraryFolderDomain> &info) {
                             // GoogleTest appends this word to the test names, so it has to differ
                             // between the domains and hold no spaces or punctuation.
                             return libraryFolderDomainWord(info.param).toStdString();
                         });

using LibraryViewModelDropTest = LibraryViewModelFixture;

// Asks canHandleDrop() about a table of combinations first, then carries out a few drops with
// handleDrop() and checks where things ended up.
TEST_F(LibraryViewModelDropTest, DropRulesByKindTargetAndDomain)
{
    const auto sessionFolder = addFolder(QStringLiteral("Work"));
    const auto sessionChild = addFolder(QStringLiteral("Child"), sessionFolder.id);
    const auto speakerFolder = addFolder(QStringLiteral("Team"), std::nullopt, LibraryFolderDomain::speakers);
    const auto session = addSession(at(1), QStringLiteral("one"));
    const auto speaker = addSpeaker(QStringLiteral("Anna"));
    load();

    // The smart views are drop targets with a meaning of their own: "unfiled" takes items out of
    // their folder, while "all" refuses items but takes a subfolder to the top level.
    const auto sessionsAll = LibrarySidebarItem::smartView(LibrarySection::sessions, LibrarySmartViewKind::all);
    const auto sessionsUnfiled = LibrarySidebarItem::smartView(LibrarySection::sessions, LibrarySmartViewKind::unfiled);
    const auto speakersUnfiled = LibrarySidebarItem::smartView(LibrarySection::speakers, LibrarySmartViewKind::unfiled);
    const auto intoWork = LibrarySidebarItem::folder(LibraryFolderDomain::sessions, sessionFolder.id);
    const auto intoChild = LibrarySidebarItem::folder(LibraryFolderDomain::sessions, sessionChild.id);
    const auto intoTeam = LibrarySidebarItem::folder(LibraryFolderDomain::speakers, speakerFolder.id);
    const auto sessions = LibraryDragPayload::sessions({session.id});
    const auto speakers = LibraryDragPayload::speakers({speaker.id.toString(QUuid::WithoutBraces)});
    const auto work = LibraryDragPayload::folder(LibraryFolderDomain::sessions, sessionFolder.id);
    const auto child = LibraryDragPayload::folder(LibraryFolderDomain::sessions, sessionChild.id);
    struct Case
    {
        const char *name;
        QList<LibraryDragPayload> payloads;
        LibrarySidebarItem item;
        bool accepted;
    };
    // Items may land on a folder of their own domain or on its "unfiled" view, even if they aren't
    // filed at the moment. A folder is refused where it already is, in itself, below itself and in
    // the other domain. One bad payload refuses the whole drop, and so does an empty list.
    const Case cases[] = {
        {"sessions into a session folder", {sessions}, intoWork, true},
        {"sessions out of every folder", {sessions}, sessionsUnfiled, true},
        {"sessions onto all", {sessions}, sessionsAll, false},
        {"sessions into a speaker folder", {sessions}, intoTeam, false},
        {"speakers into a speaker folder", {speakers}, intoTeam, true},
        {"speakers out of every folder", {speakers}, speakersUnfiled, true},
        {"speakers into a session folder", {speakers}, intoWork, false},
        {"a folder into its own child", {work}, intoChild, false},
        {"a folder into itself", {work}, intoWork, false},
        {"a child where it already is", {child}, intoWork, false},
        {"a child to the top level", {child}, sessionsAll, true},
        {"a top-level folder to the top level", {work}, sessionsUnfiled, false},
        {"a folder into another domain", {work}, intoTeam, false},
        {"an unknown session", {LibraryDragPayload::sessions({QStringLiteral("20200101-000000")})}, intoWork, false},
        {"an unknown speaker", {LibraryDragPayload::speakers({QUuid::createUuid().toString(QUuid::WithoutBraces)})}, intoTeam, false},
        {"an unknown folder", {LibraryDragPayload::folder(LibraryFolderDomain::sessions, QUuid::createUuid().toString())}, intoWork, false},
        {"a malformed identifier", {LibraryDragPayload::sessions({QStringLiteral("../../etc")})}, intoWork, false},
        {"a valid and an unknown payload", {sessions, LibraryDragPayload::sessions({QStringLiteral("20200101-000000")})}, intoWork, false},
        {"nothing", {}, intoWork, false},
        {"onto the settings", {sessions}, LibrarySidebarItem::settings(), false},
    };
    // The whole table is checked before the first real drop, since its answers depend on Child
    // still lying in Work.
    for (const auto &c : cases)
        EXPECT_EQ(model->canHandleDrop(c.payloads, c.item), c.accepted) << c.name;

    // A refused drop applies nothing, not even its valid part.
    EXPECT_FALSE(awaitTask(model->handleDrop({sessions, LibraryDragPayload::sessions({QStringLiteral("20200101-000000")})}, intoWork)));
    EXPECT_EQ(model->folderCount(LibraryFolderDomain::sessions, sessionFolder.id), 0);

    EXPECT_TRUE(awaitTask(model->handleDrop({sessions}, intoWork)));
    EXPECT_EQ(model->sessions().first().folderId, sessionFolder.id);
    EXPECT_TRUE(awaitTask(model->handleDrop({speakers}, intoTeam)));
    EXPECT_EQ(model->speakers().first().folderId, speakerFolder.id);
    // "all" stands for the top level here, so Child loses Work as its ancestor.
    EXPECT_TRUE(awaitTask(model->handleDrop({child}, sessionsAll)));
    EXPECT_TRUE(model->folderAncestorIds(LibraryFolderDomain::sessions, sessionChild.id).isEmpty());
}

// Follows one drag from the row to the MIME data and back, along with the copy the model keeps
// while the drag is under way.
TEST_F(LibraryViewModelDropTest, DragDataComesOnlyFromThisProcessAndIsCached)
{
    const auto anna = addSpeaker(QStringLiteral("Anna"));
    const auto bob = addSpeaker(QStringLiteral("Bob"));
    const auto carla = addSpeaker(QStringLiteral("Carla"));
    load();
    // Payloads carry speaker ids as lower-case text without braces; the expected values are built
    // in the same form.
    const auto lower = [](const QUuid &id) { return id.toString(QUuid::WithoutBraces).toLower(); };

    // A row outside the selection drags alone; inside it, the whole selection drags.
    EXPECT_EQ(model->speakerDragPayload(carla.id).itemIds, QStringList{lower(carla.id)});
    model->setSelectedSpeakerIds({anna.id, bob.id});
    const auto payload = model->speakerDragPayload(bob.id);
    // The selection is a set without an order of its own, yet the payload lists Anna before Bob.
    EXPECT_EQ(payload.itemIds, (QStringList{lower(anna.id), lower(bob.id)}));
    EXPECT_EQ(payload.kind, LibraryDragPayload::Kind::speakers);

    // Besides writing the payload under a speaker type and a generic type, this call fills the
    // cache that is read below.
    const std::unique_ptr<QMimeData> data = model->itemProvider(payload);
    EXPECT_EQ(LibraryDragContract::decodePayload(data->data(LibraryDragTypes::speakers()), LibraryDragTypes::speakers()), payload);
    EXPECT_EQ(LibraryDragContract::decodePayload(data->data(LibraryDragTypes::generic()), LibraryDragTypes::generic()), payload);
    // The cache answers for the domain and kind it was filled with; asking for sessions finds
    // nothing.
    EXPECT_EQ(model->cachedDragPayload(LibraryFolderDomain::speakers, LibraryDragPayload::Kind::speakers), payload);
    EXPECT_FALSE(model->cachedDragPayload(LibraryFolderDomain::sessions, LibraryDragPayload::Kind::sessions));
    model->clearCachedDragPayload();
    EXPECT_FALSE(model->cachedDragPayload(LibraryFolderDomain::speakers, LibraryDragPayload::Kind::speakers));

    // The same JSON written by another process (another mark) is no payload.
    QByteArray foreign = data->data(LibraryDragTypes::generic());
    // The searched text is 10 characters long, so adding 10 to its position gives the first
    // character of the mark.
    const qsizetype mark = foreign.indexOf("\"origin\":\"") + 10;
    // Swapping to b if the character is a, and to a otherwise, guarantees a change. The JSON stays
    // well formed, so the refusal comes from the mark and not from a parse error.
    foreign[mark] = foreign[mark] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(LibraryDragContract::decodePayload(foreign, LibraryDragTypes::generic()));
}
