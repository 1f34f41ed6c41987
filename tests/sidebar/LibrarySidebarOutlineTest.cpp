/*
 * Drives the sidebar outline against a LibraryViewModel and checks its tree, selection, expansion,
 * shortcut badges, context menus and folder moves. A test adds folders and items first and then
 * loads, either directly or through makeOutline(), and finds rows afterwards by their string ids.
 * Input arrives as synthetic events, triggered menu actions or direct calls; results are read back
 * from the view model, the outline's selection and the stored disclosure state. The outline writes
 * to the model and is also rebuilt by it, so several tests count change signals to show that one
 * action makes one write and no echo.
 */
#include "SidebarTestFixture.h"

#include <QContextMenuEvent>
#include <QKeySequence>
#include <QScrollBar>
#include <QSignalSpy>

using namespace orvella;
using namespace orvella::core;
using namespace orvella::test;

namespace {

// The outline is a member of the derived class, so it is destroyed before the inherited model and
// defaults whose raw pointers it was given.
class LibrarySidebarOutlineTest : public SidebarFixture
{
protected:
    // Call this after adding the content the outline should start with, because it loads first and
    // builds the widget from the result. It uses ASSERT, so it has to return void, and a failure
    // ends only this helper, not the calling test.
    void makeOutline()
    {
        load();
        outline = std::make_unique<LibrarySidebarOutline>(model.get(), defaults.get());
        outline->resize(320, 900);
        // Readiness is switched on here because, without it, context clicks open no menu and menu
        // commands do nothing, as two tests below check.
        outline->setCatalogReady(true);
        outline->show();
        // Clicks are aimed with visualRect(), so the window has to be exposed and laid out before
        // a test asks for a row's position.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(outline.get()));
    }
    QModelIndex indexOf(const QString &id) const { return outline->outlineModel()->indexOf(id); }
    // Reads the selection from the view and not from the model, so a test can see when the two
    // differ, as they do for a folder hidden inside a collapsed one. An empty string means that no
    // row is selected.
    QString selectedRowID() const
    {
        const auto rows = outline->selectionModel()->selectedRows();
        return rows.isEmpty() ? QString() : rows.first().data(LibrarySidebarOutlineModel::NodeIDRole).toString();
    }
    // Sends a real mouse click to the middle of a row, so that selection runs through the view's
    // own event handling. The viewport is the target because visualRect() answers in its
    // coordinates.
    void click(const QString &id, Qt::MouseButton button = Qt::LeftButton)
    {
        const QRect rect = outline->visualRect(indexOf(id));
        // A row inside a collapsed folder has no valid rectangle, and a click aimed with it would
        // land somewhere else, so the helper stops here and names the row.
        ASSERT_TRUE(rect.isValid()) << id.toStdString();
        QTest::mouseClick(outline->viewport(), button, {}, rect.center());
    }

    std::unique_ptr<LibrarySidebarOutline> outline;
};

} // namespace

// Builds the tree straight from the model, with no widget, and compares it as text: one entry per
// row in display order, made of id, title and count, with a dash where a row has no count.
TEST_F(LibrarySidebarOutlineTest, TreeShowsSectionsSmartViewsAndNestedFoldersWithCounts)
{
    // Without folders: per section the header and its two smart views.
    addFiledSession(QStringLiteral("loose"), std::nullopt);
    // One unfiled session is all there is, so both session views count 1 and both speaker views
    // count 0.
    load();
    EXPECT_EQ(rows(LibrarySidebarTree::build(*model)),
              (QStringList{"section:sessions|Sessions|-", "smart:sessions:all|All Sessions|1", "smart:sessions:unfiled|Unfiled Sessions|1",
                           "section:speakers|Speakers|-", "smart:speakers:all|All Speakers|0", "smart:speakers:unfiled|Unfiled Speakers|0"}));

    // Nested folders in both domains, in the model's order, with the items filed directly in
    // each.
    const auto work = addFolder(QStringLiteral("Work"));
    const auto clients = addFolder(QStringLiteral("Clients"), work.id);
    const auto acme = addFolder(QStringLiteral("Acme"), clients.id);
    const auto home = addFolder(QStringLiteral("Home"));
    const auto team = addFolder(QStringLiteral("Team"), std::nullopt, LibraryFolderDomain::speakers);
    const auto leads = addFolder(QStringLiteral("Leads"), team.id, LibraryFolderDomain::speakers);
    addFiledSession(QStringLiteral("a"), work.id, 2);
    addFiledSession(QStringLiteral("b"), acme.id, 3);
    addFiledSession(QStringLiteral("c"), acme.id, 4);
    addFiledSpeaker(QStringLiteral("Ann"), leads.id, 0.1f);
    addFiledSpeaker(QStringLiteral("Bob"), std::nullopt, 0.9f);
    // Loaded a second time because the folders and items above were added after the first load.
    load();

    const LibrarySidebarTree tree = LibrarySidebarTree::build(*model);
    // Folder counts do not include subfolders: Work shows 1 for session a, Clients shows 0, and
    // Acme shows 2 for b and c, although Acme lies below both. All Sessions counts 4, the three
    // filed ones plus the loose one from the start, and the loose one alone makes up Unfiled
    // Sessions.
    EXPECT_EQ(rows(tree),
              (QStringList{"section:sessions|Sessions|-", "smart:sessions:all|All Sessions|4",
                           "smart:sessions:unfiled|Unfiled Sessions|1", folderRow(home.id) + "|Home|0",
                           folderRow(work.id) + "|Work|1", folderRow(clients.id) + "|Clients|0", folderRow(acme.id) + "|Acme|2",
                           "section:speakers|Speakers|-", "smart:speakers:all|All Speakers|2",
                           "smart:speakers:unfiled|Unfiled Speakers|1",
                           folderRow(team.id, LibraryFolderDomain::speakers) + "|Team|0",
                           folderRow(leads.id, LibraryFolderDomain::speakers) + "|Leads|1"}));
    // The index holds every row; the settings item has none.
    EXPECT_EQ(tree.nodesByID.size(), 12);
    // The twelve rows are seven for sessions and five for speakers. The settings item does have an
    // id, but looking it up gives null, so callers of node() must be ready for that.
    EXPECT_EQ(tree.node(librarySidebarNodeID(LibrarySidebarItem::settings())), nullptr);
    EXPECT_EQ(librarySidebarNodeID(LibrarySidebarItem::settings()), QStringLiteral("settings"));
    // Checks that the mappings agree: the id finds the node, the node gives its item, and the item
    // gives the same id again. The parent link has to lead to Clients and not to the top-level
    // Work.
    const auto *acmeRow = tree.node(folderRow(acme.id));
    ASSERT_NE(acmeRow, nullptr);
    EXPECT_EQ(acmeRow->parent()->folder().id, clients.id);
    EXPECT_EQ(acmeRow->item(), LibrarySidebarItem::folder(LibraryFolderDomain::sessions, acme.id));
    EXPECT_EQ(librarySidebarNodeID(*acmeRow->item()), acmeRow->id());
    // A header carries no sidebar item, unlike the smart view and folder rows, so it offers
    // nothing to select.
    EXPECT_FALSE(tree.node(QStringLiteral("section:sessions"))->item());

    // A folder identifier is appended verbatim, colons and all.
    const auto odd = LibrarySidebarOutlineNode::folder(FolderTreeNode{QStringLiteral("a:b:c"), QStringLiteral("Odd")},
                                                       QStringLiteral("Odd"), QStringLiteral("folder"), 0);
    // The folder id is everything after the second colon. Cutting this id at each colon would give
    // five parts and lose the folder id a:b:c.
    EXPECT_EQ(odd->id(), QStringLiteral("folder:sessions:a:b:c"));
    EXPECT_EQ(librarySidebarNodeID(*odd->item()), odd->id());
}

// Badges are served as model data under their own role, so holding Ctrl only has to announce
// changed data. A model reset would make the view drop its selection, which is why resets are
// counted apart from data changes.
TEST_F(LibrarySidebarOutlineTest, CtrlShowsShortcutBadgesWithoutResetAndSearchingDoesNotRebuild)
{
    addFiledSession(QStringLiteral("alpha meeting"), std::nullopt, 1);
    addFiledSession(QStringLiteral("beta call"), std::nullopt, 2);
    QList<FolderTreeNode> folders;
    // Nine folders and the two smart views of the sessions section make eleven jump items, enough
    // to run past the nine digit shortcuts.
    for (int i = 0; i < 9; ++i)
        addFolder(QStringLiteral("F%1").arg(i));
    makeOutline();
    // Ten jump items: the smart views, then the folders (the tenth has no shortcut).
    QList<LibrarySidebarItem> jumps{LibrarySidebarItem::smartView(LibrarySection::sessions, LibrarySmartViewKind::all),
                                    LibrarySidebarItem::smartView(LibrarySection::sessions, LibrarySmartViewKind::unfiled)};
    // The position in this list decides the digit: entry 0 gets 1, entry 8 gets 9, and entries
    // from 9 on get none. The folders are therefore taken in the model's own order.
    for (const auto &folder : model->folders(LibraryFolderDomain::sessions, std::nullopt))
        jumps.append(LibrarySidebarItem::folder(LibraryFolderDomain::sessions, folder.id));
    ASSERT_EQ(jumps.size(), 11);
    outline->setJumpItems(jumps);
    // Selection and scroll position are set before the spies exist. Choosing a row is a full
    // update of its own and would otherwise be counted as a reset.
    click(QStringLiteral("smart:sessions:unfiled"));
    outline->verticalScrollBar()->setValue(outline->verticalScrollBar()->maximum());
    const int scroll = outline->verticalScrollBar()->value();

    QSignalSpy resets(outline->outlineModel(), &QAbstractItemModel::modelReset);
    QSignalSpy relabels(outline->outlineModel(), &QAbstractItemModel::dataChanged);
    // Returns the raw QVariant, so that a row without a badge, which gives an invalid value, can
    // be told from one with an empty text.
    const auto label = [&](const QString &id) { return indexOf(id).data(LibrarySidebarOutlineModel::ShortcutRole); };
    // Qt's digit keys have consecutive codes, so adding 1 to 9 to Key_0 gives the matching key.
    // The text is compared in native form, the form the badge uses.
    const auto native = [](int digit) {
        return QKeySequence(QKeyCombination(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key(Qt::Key_0 + digit)))
            .toString(QKeySequence::NativeText);
    };
    EXPECT_FALSE(label(QStringLiteral("smart:sessions:all")).isValid());

    outline->setCommandHeld(true);
    EXPECT_EQ(label(QStringLiteral("smart:sessions:all")).toString(), native(1));
    // Pins the helper itself to a literal; otherwise a mistake shared by the helper and the
    // outline would go unnoticed.
    EXPECT_EQ(native(1), QStringLiteral("Ctrl+Shift+1"));
    EXPECT_EQ(label(QStringLiteral("smart:sessions:unfiled")).toString(), native(2));
    EXPECT_EQ(label(librarySidebarNodeID(jumps.at(8))).toString(), native(9));
    EXPECT_FALSE(label(librarySidebarNodeID(jumps.at(9))).isValid()) << "the tenth jump item has no shortcut";
    EXPECT_FALSE(label(QStringLiteral("section:sessions")).isValid());
    EXPECT_FALSE(label(QStringLiteral("smart:speakers:all")).isValid()) << "not a jump item";
    // The count stays in the model (drawn under the badge's place) and comes back on release.
    EXPECT_EQ(indexOf(QStringLiteral("smart:sessions:all")).data(LibrarySidebarOutlineModel::CountRole).toInt(), 2);
    outline->setCommandHeld(false);
    EXPECT_FALSE(label(QStringLiteral("smart:sessions:all")).isValid());

    EXPECT_EQ(resets.count(), 0) << "Ctrl alone never rebuilds the outline";
    // Only asks for at least one signal, since the model is free to announce the changed rows
    // together or one by one.
    EXPECT_GT(relabels.count(), 0);
    EXPECT_EQ(selectedRowID(), QStringLiteral("smart:sessions:unfiled"));
    EXPECT_EQ(outline->verticalScrollBar()->value(), scroll);

    // Typing a search narrows the list, not the sidebar.
    for (const QString &text : {QStringLiteral("a"), QStringLiteral("al"), QStringLiteral("alpha")})
        model->setSessionSearchText(text);
    // The search runs asynchronously, so the reset count is read only after it has settled on its
    // single match, "alpha meeting". A late rebuild would then be counted too.
    ASSERT_TRUE(spinUntil([&] { return !model->isSearchingSessions() && model->filteredSessions().size() == 1; }));
    EXPECT_EQ(resets.count(), 0) << "a search keystroke rebuilt the outline";

    // A change of density is a full update.
    outline->setDensity(LibraryDensity::spacious);
    // The spy has been counting since before Ctrl was pressed. The total of 1 therefore belongs to
    // the density change alone, as the earlier checks found 0.
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(outline->visualRect(indexOf(QStringLiteral("smart:sessions:all"))).height(), 36);
}

// Guards the loop between outline and model: a click writes the model, the model's signal rebuilds
// the outline, and the rebuild puts the selection back. That restored selection must not be taken
// for a new choice and written again.
TEST_F(LibrarySidebarOutlineTest, ClickWritesTheModelOnceAndTheRebuildSendsNothingBack)
{
    const auto work = addFolder(QStringLiteral("Work"));
    addFiledSession(QStringLiteral("filed"), work.id);
    makeOutline();
    // Nothing has been chosen yet, so this is the row for the model's starting selection.
    EXPECT_EQ(selectedRowID(), QStringLiteral("smart:sessions:all"));

    QSignalSpy writes(model.get(), &LibraryViewModel::selectedSidebarItemChanged);
    QSignalSpy resets(outline->outlineModel(), &QAbstractItemModel::modelReset);
    click(folderRow(work.id));
    EXPECT_EQ(writes.count(), 1);
    EXPECT_EQ(model->selectedSidebarItem(), LibrarySidebarItem::folder(LibraryFolderDomain::sessions, work.id));
    EXPECT_EQ(resets.count(), 1) << "the model's change is one full update";
    EXPECT_EQ(selectedRowID(), folderRow(work.id));
    // Choosing a row narrows the session list to it.
    ASSERT_TRUE(spinUntil([&] { return model->filteredSessions().size() == 1; }));

    // A section header cannot be selected; empty space below the rows keeps the selection.
    click(QStringLiteral("section:speakers"));
    // Seven rows in an outline 900 pixels high leave the bottom empty, so a point five pixels
    // above the viewport's lower edge hits no row.
    QTest::mouseClick(outline->viewport(), Qt::LeftButton, {}, QPoint(20, outline->viewport()->height() - 5));
    EXPECT_EQ(writes.count(), 1);
    EXPECT_EQ(selectedRowID(), folderRow(work.id));

    // The settings item, chosen elsewhere, leaves the outline without a selection.
    model->setSelectedSidebarItem(LibrarySidebarItem::settings());
    EXPECT_EQ(selectedRowID(), QString());
    // The two writes are the folder click and the direct call above. Clearing the outline's
    // selection to follow the model adds none.
    EXPECT_EQ(writes.count(), 2);
}

// Keeps three things apart: the list in the defaults, the outline's state in memory, and what the
// view has open. Rebuilds read the state in memory, and only expanding or collapsing a row saves
// it here.
TEST_F(LibrarySidebarOutlineTest, ExpansionFollowsTheDisclosureStateAndOnlyTheUserWritesIt)
{
    const auto work = addFolder(QStringLiteral("Work"));
    const auto clients = addFolder(QStringLiteral("Clients"), work.id);
    const auto acme = addFolder(QStringLiteral("Acme"), clients.id);
    // Has to be saved before the outline is made, which takes its starting state from the
    // defaults. Only Work is listed, so Clients starts collapsed, while the section headers are
    // open without being listed.
    LibrarySidebarPreferences::saveDisclosureState({work.id}, defaults.get());
    makeOutline();
    EXPECT_TRUE(outline->isExpanded(indexOf(folderRow(work.id))));
    EXPECT_FALSE(outline->isExpanded(indexOf(folderRow(clients.id))));
    EXPECT_TRUE(outline->isExpanded(indexOf(QStringLiteral("section:speakers"))));

    // A rebuild restores expansion without writing.
    defaults->remove(QLatin1String(LibrarySidebarPreferences::disclosureStateKey));
    outline->rebuild();
    EXPECT_EQ(storedDisclosure(), QStringList{"<none>"});

    // The model selects a folder inside a collapsed one: not shown as selected until revealed.
    model->setSelectedSidebarItem(LibrarySidebarItem::folder(LibraryFolderDomain::sessions, acme.id));
    // The outline on its own does not open the ancestors of a folder the model selects. The whole
    // sidebar column does, as its own test shows.
    EXPECT_EQ(selectedRowID(), QString());

    // The user expands: written at once, and the hidden selection appears.
    outline->expand(indexOf(folderRow(clients.id)));
    // Work is expected as well, although its stored entry was removed above: the outline still
    // holds it in memory and saves the complete state, not just the row that changed.
    QStringList both{clients.id, work.id};
    both.sort();
    EXPECT_EQ(storedDisclosure(), both);
    EXPECT_EQ(selectedRowID(), folderRow(acme.id));
    outline->collapse(indexOf(folderRow(work.id)));
    // Collapsing Work takes out only Work. Clients is hidden now but keeps its place in the saved
    // state.
    EXPECT_EQ(storedDisclosure(), QStringList{clients.id});
}

// Builds each menu without showing it and compares it as text: a submenu is written as its title
// followed by its entries in brackets, and a separator as a dash.
TEST_F(LibrarySidebarOutlineTest, ContextMenusByRowKind)
{
    const auto work = addFolder(QStringLiteral("Work & Play"));
    const auto inner = addFolder(QStringLiteral("Inner"), work.id);
    const auto other = addFolder(QStringLiteral("Other"));
    const auto team = addFolder(QStringLiteral("Team"), std::nullopt, LibraryFolderDomain::speakers);
    makeOutline();
    const QString formats = QStringLiteral("TOON,Markdown,Plain Text,PDF");
    struct Case
    {
        QString rowID;
        QStringList expected; // empty: no menu
    };
    // A folder that has children appears under Move To as a submenu that repeats the folder first,
    // so that the folder itself can still be chosen. Work gets no Top Level entry because it is
    // already there. The single ampersand in its name is doubled, since Qt menus read one as a
    // mnemonic mark. Speaker folders have no export entry, and Team, with nowhere to go, keeps an
    // empty Move To.
    const QList<Case> cases{
        {QStringLiteral("section:sessions"), {"New Folder…"}},
        {QStringLiteral("section:speakers"), {"New Folder…"}},
        {QStringLiteral("smart:sessions:all"), {"Export Library as>[" + formats + "]"}},
        {QStringLiteral("smart:sessions:unfiled"), {}},
        {QStringLiteral("smart:speakers:all"), {}},
        {QStringLiteral("smart:speakers:unfiled"), {}},
        // A folder moves to the top level or any folder outside its own subtree.
        {folderRow(work.id),
         {"New Folder…", "Rename…", "Export Folder as>[" + formats + "]", "Move To>[Other]", "-", "Delete Folder…"}},
        {folderRow(other.id),
         {"New Folder…", "Rename…", "Export Folder as>[" + formats + "]",
          "Move To>[Work && Play>[Work && Play,-,Inner]]", "-", "Delete Folder…"}},
        // Inside a folder: the top level leads; the current parent, a leaf now, is left out.
        {folderRow(inner.id),
         {"New Folder…", "Rename…", "Export Folder as>[" + formats + "]", "Move To>[Top Level,-,Other]", "-", "Delete Folder…"}},
        {folderRow(team.id, LibraryFolderDomain::speakers), {"New Folder…", "Rename…", "Move To>[]", "-", "Delete Folder…"}},
    };
    for (const auto &c : cases) {
        const auto *node = outline->outlineModel()->tree().node(c.rowID);
        ASSERT_NE(node, nullptr) << c.rowID.toStdString();
        // The caller owns the menu that makeMenu() returns. A null result is a regular answer,
        // meaning that this kind of row has no menu.
        std::unique_ptr<QMenu> menu(outline->makeMenu(*node));
        if (c.expected.isEmpty()) {
            EXPECT_EQ(menu, nullptr) << c.rowID.toStdString();
            continue;
        }
        ASSERT_NE(menu, nullptr) << c.rowID.toStdString();
        // Compared as one joined string, so that a failure prints both menus in full.
        EXPECT_EQ(entries(menu.get()).join(QLatin1Char('|')).toStdString(), c.expected.join(QLatin1Char('|')).toStdString()) << c.rowID.toStdString();
    }
}

TEST_F(LibrarySidebarOutlineTest, SecondaryClickSelectsTheRowAndOpensItsMenuOnlyOnceTheLibraryIsReady)
{
    const auto work = addFolder(QStringLiteral("Work"));
    makeOutline();
    // Sends the context menu event itself, because a synthetic right click need not produce one.
    // Delivery is synchronous, so the test can look for an open menu as soon as this returns.
    const auto contextClick = [&](const QString &id) {
        const QPoint at = outline->visualRect(indexOf(id)).center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, outline->viewport()->mapToGlobal(at));
        QApplication::sendEvent(outline->viewport(), &event);
    };

    outline->setCatalogReady(false);
    contextClick(folderRow(work.id));
    EXPECT_EQ(openMenu(), nullptr);
    // A default item equals the model's starting selection, so this says that the click chose
    // nothing.
    EXPECT_EQ(model->selectedSidebarItem(), LibrarySidebarItem());

    outline->setCatalogReady(true);
    contextClick(QStringLiteral("section:sessions"));
    ASSERT_NE(openMenu(), nullptr);
    EXPECT_EQ(openMenu()->objectName(), QStringLiteral("library-sidebar-menu-section"));
    EXPECT_EQ(model->selectedSidebarItem(), LibrarySidebarItem()) << "a header is never selected";
    // Closed before the next click, so that openMenu() cannot find the section's menu again.
    closeMenus();

    contextClick(folderRow(work.id));
    QMenu *menu = openMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->title(), QStringLiteral("Work"));
    EXPECT_EQ(model->selectedSidebarItem(), LibrarySidebarItem::folder(LibraryFolderDomain::sessions, work.id));
    EXPECT_EQ(selectedRowID(), folderRow(work.id));

    // Its items reach the sidebar's requests.
    std::optional<QString> created;
    LibrarySidebarOutline::Requests requests;
    // The fallback text keeps a request for a top-level folder apart from no request at all, which
    // would leave the variable empty.
    requests.requestCreate = [&](LibraryFolderDomain, std::optional<QString> parent) { created = parent.value_or(QStringLiteral("<top>")); };
    // The requests are set while the menu is already open, so the command has to look them up when
    // it is triggered and not when the menu is built.
    outline->setRequests(requests);
    findAction(menu, QStringLiteral("New Folder…"))->trigger();
    EXPECT_EQ(created, work.id);
    closeMenus();
}

// Follows commands from the menu through the request callbacks into the model, and checks the
// state each one leaves there.
TEST_F(LibrarySidebarOutlineTest, MenuCommandsReachTheModel)
{
    const auto work = addFolder(QStringLiteral("Work"));
    const auto team = addFolder(QStringLiteral("Team"), std::nullopt, LibraryFolderDomain::speakers);
    addFiledSession(QStringLiteral("kept"), work.id);
    makeOutline();
    // The sidebar column's wiring of the requests, as production makes it.
    LibrarySidebarOutline::Requests requests;
    requests.requestCreate = [&](LibraryFolderDomain d, std::optional<QString> p) { model->requestCreateFolder(d, p); };
    requests.requestRename = [&](LibraryFolderDomain d, FolderTreeNode f) { model->requestRenameFolder(d, f.id); };
    // This callback takes the folder first and the domain second, the reverse of the rename
    // callback. The deletion is a task, so it is awaited here and its result can be checked right
    // after the trigger.
    requests.requestDelete = [&](FolderTreeNode f, LibraryFolderDomain d) { awaitTask(model->requestDeleteFolder(d, f.id)); };
    outline->setRequests(requests);
    // Looks the node up and builds a new menu on each run, because a command may have changed the
    // tree in between. The ASSERT leaves only the lambda, and the test goes on after it.
    const auto run = [&](const QString &rowID, const QString &text) {
        std::unique_ptr<QMenu> menu(outline->makeMenu(*outline->outlineModel()->tree().node(rowID)));
        QAction *action = findAction(menu.get(), text);
        ASSERT_NE(action, nullptr) << text.toStdString();
        action->trigger();
    };
    using Mode = LibraryFolderEditorMode;
    struct Case
    {
        QString rowID;
        QString item;
        Mode expected;
    };
    const QList<Case> cases{
        {QStringLiteral("section:sessions"), QStringLiteral("New Folder…"), Mode::createRoot(LibraryFolderDomain::sessions)},
        {QStringLiteral("section:speakers"), QStringLiteral("New Folder…"), Mode::createRoot(LibraryFolderDomain::speakers)},
        {folderRow(work.id), QStringLiteral("New Folder…"), Mode::createChild(LibraryFolderDomain::sessions, work.id)},
        {folderRow(work.id), QStringLiteral("Rename…"), Mode::rename(LibraryFolderDomain::sessions, work.id)},
        {folderRow(team.id, LibraryFolderDomain::speakers), QStringLiteral("Rename…"),
         Mode::rename(LibraryFolderDomain::speakers, team.id)},
    };
    for (const auto &c : cases) {
        // Cleared each time, so that the editor left by the case before cannot make this one pass.
        model->setPendingFolderEditor(std::nullopt);
        run(c.rowID, c.item);
        ASSERT_TRUE(model->pendingFolderEditor()) << c.rowID.toStdString() << " " << c.item.toStdString();
        EXPECT_EQ(model->pendingFolderEditor()->mode, c.expected) << c.rowID.toStdString() << " " << c.item.toStdString();
    }

    // A folder that still holds a session is refused with the blocked target; an empty one goes.
    run(folderRow(work.id), QStringLiteral("Delete Folder…"));
    ASSERT_TRUE(model->blockedFolderDelete());
    EXPECT_EQ(model->blockedFolderDelete()->folderId, work.id);
    run(folderRow(team.id, LibraryFolderDomain::speakers), QStringLiteral("Delete Folder…"));
    EXPECT_TRUE(model->folders(LibraryFolderDomain::speakers, std::nullopt).isEmpty());

    // Before the library is ready a command from a menu opened earlier does nothing.
    model->setPendingFolderEditor(std::nullopt);
    // The menu is made while the library is ready, and readiness is taken away afterwards. This
    // shows that the check happens when the command runs, not only when the menu is built.
    std::unique_ptr<QMenu> menu(outline->makeMenu(*outline->outlineModel()->tree().node(QStringLiteral("section:sessions"))));
    outline->setCatalogReady(false);
    findAction(menu.get(), QStringLiteral("New Folder…"))->trigger();
    EXPECT_FALSE(model->pendingFolderEditor());
}

// A successful move opens the new ancestors, saves that state and selects the folder. A refused
// move must do none of these.
TEST_F(LibrarySidebarOutlineTest, MoveFromTheMenuRevealsSavesAndSelectsAndARefusedMoveChangesNothing)
{
    const auto work = addFolder(QStringLiteral("Work"));
    const auto clients = addFolder(QStringLiteral("Clients"), work.id);
    const auto archive = addFolder(QStringLiteral("Archive"));
    makeOutline();
    // Makes sure that Work starts collapsed; otherwise the expansion checks after the move would
    // prove nothing.
    ASSERT_FALSE(outline->isExpanded(indexOf(folderRow(work.id))));

    std::unique_ptr<QMenu> menu(outline->makeMenu(*outline->outlineModel()->tree().node(folderRow(archive.id))));
    // Clients lies two submenus down, under Move To and then Work, so the search for the action
    // has to descend into submenus.
    QAction *intoClients = findAction(menu.get(), QStringLiteral("Clients"));
    ASSERT_NE(intoClients, nullptr);
    intoClients->trigger();
    // The move is asynchronous, and the new selection is taken as the sign that it has finished.
    ASSERT_TRUE(spinUntil([&] { return model->selectedSidebarItem() == LibrarySidebarItem::folder(LibraryFolderDomain::sessions, archive.id); }));
    // Ancestors are listed from the outside in, which need not match the sorted order of the saved
    // state. The expected ids are therefore sorted separately below.
    EXPECT_EQ(model->folderAncestorIds(LibraryFolderDomain::sessions, archive.id), (QStringList{work.id, clients.id}));
    QStringList expected{work.id, clients.id};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(storedDisclosure(), expected);
    EXPECT_TRUE(outline->isExpanded(indexOf(folderRow(work.id))));
    EXPECT_TRUE(outline->isExpanded(indexOf(folderRow(clients.id))));
    EXPECT_EQ(selectedRowID(), folderRow(archive.id));

    // Moving it where it already is: the model refuses, the sidebar changes nothing.
    model->setSelectedSidebarItem(LibrarySidebarItem());
    // Removing the key makes any save visible, and resetting the selection above does the same for
    // an unwanted reselection.
    defaults->remove(QLatin1String(LibrarySidebarPreferences::disclosureStateKey));
    const QSet<QString> before = outline->disclosureState();
    QSignalSpy selections(model.get(), &LibraryViewModel::selectedSidebarItemChanged);
    const QList<FolderTreeNode> inClients = model->folders(LibraryFolderDomain::sessions, clients.id);
    ASSERT_EQ(inClients.size(), 1);
    const FolderTreeNode folder = inClients.first();
    // Issued directly, because the menu leaves out a folder's current parent and so offers no
    // entry for this move.
    outline->performMenuCommand({LibrarySidebarContextCommand::Move{LibraryFolderDomain::sessions, folder, clients.id}});
    // There is no event to wait for when nothing should happen, so a fixed pause gives a wrong
    // late update time to show up.
    QTest::qWait(50);
    EXPECT_EQ(selections.count(), 0);
    EXPECT_EQ(outline->disclosureState(), before);
    EXPECT_EQ(storedDisclosure(), QStringList{"<none>"});
}
