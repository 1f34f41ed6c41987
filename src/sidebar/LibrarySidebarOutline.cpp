/*
 * Shows the library model's sections, smart views and folders as a tree, and turns clicks, menu
 * choices and drops back into model calls or requests. Model changes run a full rebuild that
 * replaces the nodes, so code that may trigger one carries ids and looks its row up again. While
 * the view is being brought in line with the model, m_isApplyingSnapshot keeps the view's own
 * signals from being taken for user actions. Moves, drops and imports run as coroutines that hold
 * the outline through a QPointer and check it after waiting. Menus and drags are refused until the
 * catalog is ready.
 */
#include "sidebar/LibrarySidebarOutline.h"

#include "core/importing/MediaImportSourceResolver.h"
#include "core/library/LibraryViewModel.h"
#include "platform/UserDefaults.h"
#include "sidebar/LibraryFolderDestinationMenu.h"
#include "sidebar/LibraryImportDropCatcher.h"
#include "sidebar/LibrarySidebarItemDelegate.h"
#include "sidebar/LibrarySidebarPreferences.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QHeaderView>
#include <QKeySequence>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>

#include <algorithm>

namespace orvella {

using namespace core;

namespace {

// Callers drop the returned task, so an exception would otherwise go unnoticed. QCoro tasks start
// at once: the inner task has already run to its first suspension when it arrives here. Both
// parameters are taken by value so that they live in the coroutine's frame.
QCoro::Task<> detached(QCoro::Task<> task, Logger logger)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &error) {
        logger.error(QStringLiteral("A sidebar task failed: ") + QString::fromUtf8(error.what()));
    } catch (...) {
        logger.error(QStringLiteral("A sidebar task failed"));
    }
}

// A folder called R&D becomes R&&D, which the menu displays as R&D. Only titles need this;
// accessible names get the raw text.
QString escapedMenuText(QString text)
{
    // Menu titles made of folder names show an ampersand rather than taking it as a mnemonic.
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return text;
}

QString describe(const QList<LibraryDragDescriptor> &descriptors)
{
    QStringList texts;
    for (const auto &d : descriptors)
        texts.append(LibraryDragPayload::kindWord(d.kind) + QLatin1Char(':')
                     + (d.domain == LibraryFolderDomain::speakers ? QStringLiteral("speakers") : QStringLiteral("sessions")));
    // The descriptors come out of a QSet in no fixed order; sorting makes equal drags log the same
    // text.
    std::sort(texts.begin(), texts.end());
    return texts.join(QLatin1Char(','));
}

// The formats a folder can be exported in from the sidebar, in menu order.
const QList<ExportFormat> &sidebarExportFormats()
{
    static const QList<ExportFormat> formats{ExportFormat::toon, ExportFormat::markdown, ExportFormat::plainText, ExportFormat::pdf};
    return formats;
}

} // namespace

// The delegate, the label provider and the remembered folders must be in place before the closing
// rebuild, which uses all of them. A null model is allowed and leaves the tree empty.
LibrarySidebarOutline::LibrarySidebarOutline(LibraryViewModel *model, UserDefaults *defaults, QWidget *parent)
    : QTreeView(parent)
    , m_model(model)
    , m_defaults(defaults)
    , m_outlineModel(new LibrarySidebarOutlineModel(this))
{
    setObjectName(QStringLiteral("library-sidebar-outline"));
    setAccessibleName(tr("Library", "Accessible name of the sidebar outline of sections, smart views and folders"));
    setHeaderHidden(true);
    setIndentation(14);
    setRootIsDecorated(true);
    // Every row has the density's height: the layout asks one row instead of all of them.
    setUniformRowHeights(true);
    setFrameShape(QFrame::NoFrame);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setDragEnabled(true);
    setAcceptDrops(true);
    // Drops land on rows, never between them, so the delegate's frame replaces Qt's insertion
    // line.
    setDropIndicatorShown(false);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::MoveAction);
    setContextMenuPolicy(Qt::DefaultContextMenu);
    viewport()->setAutoFillBackground(false);
    setAttribute(Qt::WA_MacShowFocusRect, false);

    auto *delegate = new LibrarySidebarItemDelegate(this);
    // The delegate asks for the id each time it paints, so repainting the viewport is enough to
    // move the frame.
    delegate->setDropHighlight([this] { return m_dropHighlightID; });
    setItemDelegate(delegate);
    m_outlineModel->setShortcutLabelProvider([this](const LibrarySidebarOutlineNode &node) { return shortcutLabel(node); });
    setModel(m_outlineModel);
    header()->setStretchLastSection(true);

    // Loaded before the first rebuild, which collapses every folder that is not in this set.
    m_disclosureState = LibrarySidebarPreferences::loadDisclosureState(m_defaults);

    connect(this, &QTreeView::expanded, this, &LibrarySidebarOutline::itemExpanded);
    connect(this, &QTreeView::collapsed, this, &LibrarySidebarOutline::itemCollapsed);
    connectModel();
    rebuild();
}

LibrarySidebarOutline::~LibrarySidebarOutline() = default;

void LibrarySidebarOutline::connectModel()
{
    // Without a model there is nothing to follow; rebuild then shows an empty tree.
    if (!m_model)
        return;
    // Only what the rows show: folders, counts (sessions and speakers) and the selection. The
    // filtered lists of a search are not among them.
    for (auto signal : {&LibraryViewModel::foldersChanged, &LibraryViewModel::sessionsChanged,
                        &LibraryViewModel::speakersChanged, &LibraryViewModel::selectedSidebarItemChanged})
        connect(m_model, signal, this, &LibrarySidebarOutline::rebuild);
}

void LibrarySidebarOutline::setCommandHeld(bool held)
{
    if (held == m_commandHeld)
        return;
    // Set before the refresh, because shortcutLabel reads the flag when the rows ask for their
    // labels.
    m_commandHeld = held;
    // The light path: the existing rows relabel; nothing is rebuilt, selected or scrolled.
    m_outlineModel->refreshShortcutLabels();
}

void LibrarySidebarOutline::setJumpItems(const QList<LibrarySidebarItem> &items)
{
    // The order counts in this comparison: an item's position in the list decides which digit its
    // badge shows.
    if (items == m_jumpItems)
        return;
    m_jumpItems = items;
    rebuild();
}

void LibrarySidebarOutline::setDensity(LibraryDensity density)
{
    if (density == m_density)
        return;
    m_density = density;
    // The rebuild passes the density to the delegate before it replaces the tree, so the new rows
    // are measured with it.
    rebuild();
}

void LibrarySidebarOutline::setDisclosureState(QSet<QString> state)
{
    // Applied but not saved, unlike in expandFoldersAndSave; the next save writes it out with
    // whatever has changed since.
    m_disclosureState = std::move(state);
    rebuild();
}

// Only adds to the expanded folders, so others stay as the user left them. Ids already present do
// no harm. The rebuild at the end opens the rows and lets syncSelection select a row that was
// hidden until now.
void LibrarySidebarOutline::expandFoldersAndSave(const QStringList &folderIds)
{
    for (const QString &id : folderIds)
        m_disclosureState.insert(id);
    LibrarySidebarPreferences::saveDisclosureState(m_disclosureState, m_defaults);
    rebuild();
}

void LibrarySidebarOutline::applyDensity()
{
    if (auto *delegate = qobject_cast<LibrarySidebarItemDelegate *>(itemDelegate()))
        delegate->setDensity(m_density);
}

// Brings the whole view in line with the model. The order matters: density first, then the new
// tree, then expansion, and selection last, because syncSelection skips rows whose ancestors are
// still closed.
void LibrarySidebarOutline::rebuild()
{
    applyDensity();
    LibrarySidebarTree tree = m_model ? LibrarySidebarTree::build(*m_model) : LibrarySidebarTree{};
    // Expanding and selecting below emit the same signals as a user's click. Without the flag,
    // each rebuild would save the disclosure state and could write a selection back to the model.
    m_isApplyingSnapshot = true;
    // The former tree's nodes are replaced here, so node pointers and indexes taken earlier must
    // not be used afterwards.
    m_outlineModel->setTree(std::move(tree));
    for (const auto &section : m_outlineModel->tree().rootNodes) {
        // Sections open on every rebuild; only folders have a remembered state.
        expand(m_outlineModel->indexOf(section.get()));
        syncExpandedDescendants(*section);
    }
    syncSelection();
    m_isApplyingSnapshot = false;
    // Sent after the flag is cleared, so a listener that expands or selects a row is treated like
    // a user.
    Q_EMIT rebuilt();
}

// Sets each folder open or closed explicitly and goes down into closed ones too. If folder A is
// closed and B inside it is remembered as open, B is already open when the user opens A.
void LibrarySidebarOutline::syncExpandedDescendants(const LibrarySidebarOutlineNode &node)
{
    for (const auto &child : node.children()) {
        if (child->isFolder())
            setExpanded(m_outlineModel->indexOf(child.get()), m_disclosureState.contains(child->folder().id));
        syncExpandedDescendants(*child);
    }
}

// Carries the selection from the model to the view and never the other way. It may run without the
// snapshot flag, as from itemExpanded: selectionChanged then finds the model's own item selected
// and stops.
void LibrarySidebarOutline::syncSelection()
{
    if (!m_model)
        return;
    const LibrarySidebarOutlineNode *node = m_outlineModel->tree().node(librarySidebarNodeID(m_model->selectedSidebarItem()));
    // The model's item has no row in this tree, so nothing may look selected.
    if (!node) {
        clearSelection();
        return;
    }
    // A row inside a collapsed folder is not visible: the selection waits until it is revealed.
    for (const LibrarySidebarOutlineNode *ancestor = node->parent(); ancestor; ancestor = ancestor->parent())
        if (!isExpanded(m_outlineModel->indexOf(ancestor)))
            return;
    const QModelIndex index = m_outlineModel->indexOf(node);
    // Selecting again only when the rows differ avoids a needless change signal.
    if (selectionModel()->selectedRows() != QModelIndexList{index})
        selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // The current index is what the arrow keys and startDrag work from. NoUpdate moves it without
    // touching the selection just made.
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
}

// Carries the user's selection from the view to the model. The base class runs first so that the
// view updates its own display whatever is decided afterwards.
void LibrarySidebarOutline::selectionChanged(const QItemSelection &selected, const QItemSelection &deselected)
{
    QTreeView::selectionChanged(selected, deselected);
    if (m_isApplyingSnapshot || !m_model)
        return;
    const QModelIndexList rows = selectionModel()->selectedRows();
    if (rows.isEmpty()) {
        // The model keeps its selection, so the outline shows it again.
        m_isApplyingSnapshot = true;
        syncSelection();
        m_isApplyingSnapshot = false;
        return;
    }
    const LibrarySidebarOutlineNode *node = LibrarySidebarOutlineModel::nodeAt(rows.first());
    if (!node)
        return;
    const auto item = node->item();
    // Rows without an item select nothing. The second test ends the round trip when the view is
    // merely showing what the model already holds.
    if (!item || *item == m_model->selectedSidebarItem())
        return;
    // This makes the model announce the change, which rebuilds the outline, so node must not be
    // used after it. The item is a local copy and stays valid.
    m_model->setSelectedSidebarItem(*item);
}

void LibrarySidebarOutline::mousePressEvent(QMouseEvent *event)
{
    const auto *node = LibrarySidebarOutlineModel::nodeAt(indexAt(event->position().toPoint()));
    // A click below the rows, or on a section header, keeps the model's selection.
    if (!node || node->isSection()) {
        // Accepted without reaching the base class, which would otherwise clear or move the
        // selection.
        event->accept();
        return;
    }
    QTreeView::mousePressEvent(event);
}

void LibrarySidebarOutline::itemExpanded(const QModelIndex &index)
{
    // Openings made by rebuild restore remembered state and are not new choices; saving them would
    // be wasted work, and syncSelection would run with the tree half restored.
    if (m_isApplyingSnapshot)
        return;
    const auto *node = LibrarySidebarOutlineModel::nodeAt(index);
    if (!node || !node->isFolder())
        return;
    m_disclosureState.insert(node->folder().id);
    LibrarySidebarPreferences::saveDisclosureState(m_disclosureState, m_defaults);
    // The model's selected folder may have been hidden inside this one.
    syncSelection();
}

// Forgets only this folder. Folders inside it keep their entries and are open again when it is
// reopened.
void LibrarySidebarOutline::itemCollapsed(const QModelIndex &index)
{
    if (m_isApplyingSnapshot)
        return;
    const auto *node = LibrarySidebarOutlineModel::nodeAt(index);
    if (!node || !node->isFolder())
        return;
    m_disclosureState.remove(node->folder().id);
    LibrarySidebarPreferences::saveDisclosureState(m_disclosureState, m_defaults);
}

std::optional<QString> LibrarySidebarOutline::shortcutLabel(const LibrarySidebarOutlineNode &node) const
{
    if (!m_commandHeld || node.isSection())
        return std::nullopt;
    const auto item = node.item();
    if (!item)
        return std::nullopt;
    const qsizetype index = m_jumpItems.indexOf(*item);
    // Only nine digits exist, so positions 0 to 8 get a badge; -1 means the item is not in the Go
    // menu. Position 2 gives Key_1 + 2, which is the 3 key.
    if (index < 0 || index > 8)
        return std::nullopt;
    // The Go menu's sidebar shortcuts, Ctrl+Shift+1 to Ctrl+Shift+9, as the desktop writes them.
    return QKeySequence(QKeyCombination(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key(Qt::Key_1 + int(index))))
        .toString(QKeySequence::NativeText);
}

// ---- Context menus ------------------------------------------------------------------------------

void LibrarySidebarOutline::contextMenuEvent(QContextMenuEvent *event)
{
    if (!m_catalogReady)
        return;
    const QModelIndex index = indexAt(event->pos());
    const auto *node = LibrarySidebarOutlineModel::nodeAt(index);
    if (!node)
        return;
    // Copied before the selection changes, because the rebuild that follows may take the node with
    // it.
    const QString id = node->id();
    if (!node->isSection())
        selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // Selecting rebuilds the outline (the model's selection changed): find the row again.
    const auto *current = m_outlineModel->tree().node(id);
    // If the row is gone after the rebuild, no menu opens.
    QMenu *menu = current ? makeMenu(*current) : nullptr;
    if (!menu)
        return;
    // Each right click builds a new menu; without this, closed ones would pile up as children of
    // the outline until it is destroyed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Shown without a nested event loop, so the outline keeps running while it is open.
    menu->popup(event->globalPos());
}

// Builds the menu for one row, or returns null for rows that have none. Section headers offer a
// new folder, folders offer the full set, and the view of all sessions offers only the export. The
// menu is a child of the outline, and the caller shows it.
QMenu *LibrarySidebarOutline::makeMenu(const LibrarySidebarOutlineNode &node)
{
    if (!m_model)
        return nullptr;
    using C = LibrarySidebarContextCommand;
    // The command is stored by value in the action's handler. The menu stays open while the
    // outline goes on rebuilding, so the handler must not refer back to the row it was made for.
    auto addItem = [this](QMenu *menu, const QString &title, const QString &objectName, C::Action action) {
        QAction *item = menu->addAction(title);
        item->setObjectName(objectName);
        connect(item, &QAction::triggered, this, [this, command = C{std::move(action)}] { performMenuCommand(command); });
        return item;
    };

    if (node.isSection()) {
        auto *menu = new QMenu(escapedMenuText(librarySectionTitle(node.section())), this);
        menu->setObjectName(QStringLiteral("library-sidebar-menu-section"));
        menu->setAccessibleName(librarySectionTitle(node.section()));
        addItem(menu, tr("New Folder…", "Create root folder action"), QStringLiteral("sidebar-new-folder"),
                C::CreateRoot{node.domain()});
        return menu;
    }
    if (node.isFolder()) {
        const FolderTreeNode &folder = node.folder();
        const LibraryFolderDomain domain = node.domain();
        auto *menu = new QMenu(escapedMenuText(folder.name), this);
        menu->setObjectName(QStringLiteral("library-sidebar-menu-folder"));
        menu->setAccessibleName(folder.name);
        addItem(menu, tr("New Folder…", "Create child folder action"), QStringLiteral("sidebar-new-folder"),
                C::CreateChild{domain, folder});
        addItem(menu, tr("Rename…", "Rename folder action"), QStringLiteral("sidebar-rename-folder"), C::Rename{domain, folder});
        // Export exists for session folders only; speaker folders go straight from renaming to
        // moving.
        if (domain == LibraryFolderDomain::sessions)
            addExportItem(menu, folder.id, tr("Export Folder as", "Export session folder submenu"));
        QMenu *move = makeMoveMenu(menu, domain, folder);
        menu->addMenu(move)->setObjectName(QStringLiteral("sidebar-move-to"));
        menu->addSeparator();
        addItem(menu, tr("Delete Folder…", "Delete folder action"), QStringLiteral("sidebar-delete-folder"),
                C::Delete{domain, folder});
        return menu;
    }
    if (node.section() == LibrarySection::sessions && node.smartViewKind() == LibrarySmartViewKind::all) {
        const QString title = m_model->smartViewTitle(LibrarySection::sessions, LibrarySmartViewKind::all);
        auto *menu = new QMenu(escapedMenuText(title), this);
        menu->setObjectName(QStringLiteral("library-sidebar-menu-library"));
        menu->setAccessibleName(title);
        addExportItem(menu, std::nullopt, tr("Export Library as", "Export whole session library submenu"));
        return menu;
    }
    // Other smart views have no commands, and null keeps an empty menu from popping up.
    return nullptr;
}

// Adds a submenu with one entry per format. A folderId of nullopt stands for the whole session
// library. The format's raw value is both the visible text and the ending of the object name, so
// changing it changes both.
void LibrarySidebarOutline::addExportItem(QMenu *menu, const std::optional<QString> &folderId, const QString &title)
{
    auto *submenu = new QMenu(title, menu);
    submenu->setObjectName(QStringLiteral("sidebar-export-menu"));
    submenu->setAccessibleName(title);
    for (const ExportFormat format : sidebarExportFormats()) {
        QAction *item = submenu->addAction(rawValue(format));
        item->setObjectName(QStringLiteral("sidebar-export:") + rawValue(format));
        connect(item, &QAction::triggered, this, [this, command = LibrarySidebarContextCommand{LibrarySidebarContextCommand::ExportFolder{folderId, format}}] {
            performMenuCommand(command);
        });
    }
    menu->addMenu(submenu)->setObjectName(QStringLiteral("sidebar-export"));
}

// Builds the submenu of places the folder can go, as listed by the model for this folder. With no
// destinations the submenu is returned empty rather than null, so the caller can add it without a
// check.
QMenu *LibrarySidebarOutline::makeMoveMenu(QMenu *parent, LibraryFolderDomain domain, const FolderTreeNode &folder)
{
    const QString title = tr("Move To", "Move folder menu title");
    auto *menu = new QMenu(title, parent);
    menu->setObjectName(QStringLiteral("sidebar-move-menu"));
    menu->setAccessibleName(title);
    const QList<LibraryFolderMoveDestination> destinations = m_model->folderMoveDestinations(domain, folder.id);
    if (destinations.isEmpty())
        return menu;
    // The first destination is the domain's top level; its children are the domain's folders.
    const LibraryFolderMoveDestination &root = destinations.first();
    // The handler holds its own copy of the folder, since the menu outlives this call. It goes
    // through performMenuCommand, so readiness is checked when the entry is chosen, not when the
    // menu is built.
    const auto action = [this, domain, folder](const LibraryFolderMoveDestination &destination) {
        performMenuCommand({LibrarySidebarContextCommand::Move{domain, folder, destination.folderId}});
    };
    if (root.isSelectable) {
        // The top level is offered as an entry of its own. Clearing the children on a copy leaves
        // root intact for the list of folders added below the separator.
        LibraryFolderMoveDestination topLevel = root;
        topLevel.children.clear();
        LibraryFolderDestinationMenu::add(menu, topLevel, action);
        // Returning before the separator avoids a line with nothing under it.
        if (root.children.isEmpty())
            return menu;
        menu->addSeparator();
    }
    LibraryFolderDestinationMenu::addAll(menu, root.children, action);
    return menu;
}

// The one place where chosen menu commands are carried out. Readiness and the model are checked
// again because either may have changed while the menu was open.
void LibrarySidebarOutline::performMenuCommand(const LibrarySidebarContextCommand &command)
{
    if (!m_catalogReady || !m_model)
        return;
    using C = LibrarySidebarContextCommand;
    // The branch is picked at compile time from the action's type. An action type added without a
    // branch here would compile and do nothing. Callbacks that are not set are skipped.
    std::visit(
        [this](const auto &action) {
            using T = std::decay_t<decltype(action)>;
            if constexpr (std::is_same_v<T, C::CreateRoot>) {
                if (m_requests.requestCreate)
                    m_requests.requestCreate(action.domain, std::nullopt);
            } else if constexpr (std::is_same_v<T, C::CreateChild>) {
                if (m_requests.requestCreate)
                    m_requests.requestCreate(action.domain, action.folder.id);
            } else if constexpr (std::is_same_v<T, C::Rename>) {
                if (m_requests.requestRename)
                    m_requests.requestRename(action.domain, action.folder);
            } else if constexpr (std::is_same_v<T, C::Delete>) {
                // This callback takes the folder first and the domain second, the reverse of the
                // others.
                if (m_requests.requestDelete)
                    m_requests.requestDelete(action.folder, action.domain);
            } else if constexpr (std::is_same_v<T, C::Move>) {
                // Moving is the one command the outline runs itself, because it has to reveal the
                // folder afterwards.
                detached(runMove(this, action.domain, action.folder.id, action.parentFolderId), m_logger);
            } else if constexpr (std::is_same_v<T, C::ExportFolder>) {
                if (m_requests.requestExportFolder)
                    m_requests.requestExportFolder(action.folderId, action.format);
            }
        },
        command.action);
}

// Moves the folder, then reveals and selects it in its new place. The ids are taken by value
// because the caller's command may be gone before the move ends.
QCoro::Task<> LibrarySidebarOutline::runMove(QPointer<LibrarySidebarOutline> self, LibraryFolderDomain domain, QString folderId,
                                             std::optional<QString> parentFolderId)
{
    LibraryViewModel *model = self->m_model;
    const bool moved = co_await model->moveFolder(domain, folderId, parentFolderId);
    // The outline may have been destroyed during the wait, which leaves self null; a refused move
    // changes nothing here.
    if (!self || !moved)
        co_return;
    // The ancestors are read after the move, so they are those of the new position. They are
    // opened before the selection changes, as a row in a closed folder cannot be selected.
    self->expandFoldersAndSave(self->m_model->folderAncestorIds(domain, folderId));
    self->m_model->setSelectedSidebarItem(LibrarySidebarItem::folder(domain, folderId));
}

// ---- Drag and drop ------------------------------------------------------------------------------

void LibrarySidebarOutline::startDrag(Qt::DropActions)
{
    if (!m_catalogReady)
        return;
    // Works from the current row, which syncSelection keeps on the selected one. Sections and
    // smart views cannot be dragged.
    const auto *node = LibrarySidebarOutlineModel::nodeAt(currentIndex());
    if (!node || !node->isFolder())
        return;
    const QByteArray encoded = LibraryDragPayload::folder(node->domain(), node->folder().id).encoded();
    if (encoded.isEmpty())
        return;
    auto *data = new QMimeData;
    data->setData(LibraryDragTypes::generic(), encoded);
    // The drag takes ownership of the data. The outcome of exec is not used: the row moves when
    // the model changes and the outline is rebuilt.
    auto *drag = new QDrag(this);
    drag->setMimeData(data);
    // Moves inside the program only: no other program is offered the folder.
    drag->exec(Qt::MoveAction, Qt::MoveAction);
}

// Both ways of finding a target end here, so a row without an item is refused in one place. The
// result holds a plain node pointer and is good only until the next rebuild.
std::optional<LibrarySidebarDropTarget> LibrarySidebarOutline::dropTarget(const LibrarySidebarOutlineNode *node) const
{
    if (!node)
        return std::nullopt;
    const auto item = node->item();
    if (!item)
        return std::nullopt;
    return LibrarySidebarDropTarget{node, *item};
}

std::optional<LibrarySidebarDropTarget> LibrarySidebarOutline::resolvedDropTarget(const QPoint &viewportPosition) const
{
    // A drop between two rows lands on the row under the pointer; a header takes nothing.
    return dropTarget(LibrarySidebarOutlineModel::nodeAt(indexAt(viewportPosition)));
}

// Between drag events only the id is remembered, because a rebuild during the drag replaces the
// nodes. An id no longer in the tree gives no target.
std::optional<LibrarySidebarDropTarget> LibrarySidebarOutline::validatedDropTarget() const
{
    if (!m_lastValidatedDropTargetID)
        return std::nullopt;
    return dropTarget(m_outlineModel->tree().node(*m_lastValidatedDropTargetID));
}

QList<LibraryDragPayload> LibrarySidebarOutline::dragPayloads(const QMimeData *data)
{
    if (!data)
        return {};
    // A Qt drag is one item: the first type whose data decodes gives its one payload.
    for (const QString &type : LibraryDragTypes::all()) {
        // The outer loop over the library's types sets the preference, whatever order the drag
        // lists its formats in.
        for (const QString &format : data->formats()) {
            // Parameters after a semicolon are ignored in the comparison: text/plain;charset=utf-8
            // is compared as text/plain. The decoder still gets the full format name.
            if (format.section(QLatin1Char(';'), 0, 0).trimmed() != type)
                continue;
            const QByteArray bytes = data->data(format);
            if (bytes.isEmpty())
                continue;
            // Data that does not decode is no failure yet; the search goes on with the next format
            // or type.
            if (auto payload = LibraryDragContract::decodePayload(bytes, format))
                return {*payload};
        }
    }
    return {};
}

// Learns what is being dragged from the format names alone, without reading any data. The set
// removes duplicates, so dropEvent can rely on a size of one meaning a single kind and domain.
QList<LibraryDragDescriptor> LibrarySidebarOutline::dragDescriptors(const QMimeData *data)
{
    QSet<LibraryDragDescriptor> descriptors;
    if (data)
        for (const QString &format : data->formats())
            if (auto descriptor = LibraryDragDescriptor::fromPasteboardType(format))
                descriptors.insert(*descriptor);
    return QList<LibraryDragDescriptor>(descriptors.cbegin(), descriptors.cend());
}

// Keeps local files only; web addresses are left out. Null data gives an empty list.
QList<QUrl> LibrarySidebarOutline::externalImportFileURLs(const QMimeData *data)
{
    QList<QUrl> files;
    if (data && data->hasUrls())
        for (const QUrl &url : data->urls())
            if (url.isLocalFile())
                files.append(url);
    return files;
}

// Files from outside can go only to the sessions section. The format names are passed along as
// well, so a drag without local files can still be judged by its types.
bool LibrarySidebarOutline::canHandleExternalImportDrop(const QMimeData *data, const LibrarySidebarItem &item)
{
    if (item.section() != LibrarySection::sessions)
        return false;
    return AudioImportDropPayloadResolver::canAcceptExternalDrop(externalImportFileURLs(data), data ? data->formats() : QStringList{});
}

bool LibrarySidebarOutline::isTrustedLibraryDrag(const QDropEvent *event) const
{
    const QStringList formats = event->mimeData() ? event->mimeData()->formats() : QStringList{};
    // Qt sets the source only for drags that began in this process. When m_hasDraggingSource is
    // set, its answer is used instead.
    const bool hasSource = m_hasDraggingSource ? m_hasDraggingSource(event) : event->source() != nullptr;
    // Qt drags carry their data: there are no separate provider types to offer.
    return LibraryDragContract::isTrustedLibraryDrag(QSet<QString>(formats.cbegin(), formats.cend()), {}, hasSource);
}

// An empty id means no row is framed. The early return matters because this runs for every mouse
// movement during a drag.
void LibrarySidebarOutline::setDropHighlight(const QString &id)
{
    if (id == m_dropHighlightID)
        return;
    m_dropHighlightID = id;
    viewport()->update();
}

// An enter event is also a move event, so both go through the same check. The base class handlers
// are not called, and its own drop rules play no part.
void LibrarySidebarOutline::dragEnterEvent(QDragEnterEvent *event) { validateDrag(event); }

void LibrarySidebarOutline::dragMoveEvent(QDragMoveEvent *event) { validateDrag(event); }

void LibrarySidebarOutline::dragLeaveEvent(QDragLeaveEvent *event)
{
    // The validated id is left alone; dropEvent compares it with the row under the pointer before
    // using it.
    setDropHighlight({});
    event->accept();
}

// Decides, for each movement, whether the row under the pointer would take the drag, and records
// that row's id for dropEvent. The frame appears only on rows that accept.
void LibrarySidebarOutline::validateDrag(QDragMoveEvent *event)
{
    const auto refuse = [&] {
        setDropHighlight({});
        event->ignore();
    };
    if (!m_catalogReady || !m_model)
        return refuse();
    const QPoint position = event->position().toPoint();
    const auto target = resolvedDropTarget(position);
    if (!target) {
        m_lastValidatedDropTargetID.reset();
        return refuse();
    }
    const QMimeData *data = event->mimeData();
    const bool library = isTrustedLibraryDrag(event);
    bool accepted = false;
    if (library) {
        const QList<LibraryDragPayload> payloads = dragPayloads(data);
        // Readable payloads are judged by the model, which knows the actual items. Otherwise the
        // type names alone have to do, and the data is looked for again at the drop.
        accepted = !payloads.isEmpty() ? m_model->canHandleDrop(payloads, target->item)
                                       : LibraryDragContract::canHandle(dragDescriptors(data), target->item);
    } else {
        accepted = canHandleExternalImportDrop(data, target->item);
        if (!accepted)
            m_logger.notice(QStringLiteral("Rejected non-importable library drag"));
    }
    if (!accepted) {
        m_lastValidatedDropTargetID.reset();
        return refuse();
    }
    m_lastValidatedDropTargetID = target->node->id();
    setDropHighlight(target->node->id());
    // The library's own items are moved, while files from outside are copied and stay where they
    // were.
    event->setDropAction(library ? Qt::MoveAction : Qt::CopyAction);
    // Accepted only for the target row's rectangle, so moving off it validates again.
    event->accept(visualRect(m_outlineModel->indexOf(target->node)));
}

void LibrarySidebarOutline::dropEvent(QDropEvent *event)
{
    setDropHighlight({});
    if (!m_catalogReady || !m_model) {
        event->ignore();
        return;
    }
    // The validated row is used only if it is still the one under the pointer. If row A was
    // validated but the drop happens over row B, B is resolved afresh.
    auto target = validatedDropTarget();
    if (!target || target->node != LibrarySidebarOutlineModel::nodeAt(indexAt(event->position().toPoint())))
        target = resolvedDropTarget(event->position().toPoint());
    if (!target) {
        m_lastValidatedDropTargetID.reset();
        event->ignore();
        return;
    }
    const QMimeData *data = event->mimeData();
    const bool library = isTrustedLibraryDrag(event);
    if (library) {
        const QList<LibraryDragPayload> payloads = dragPayloads(data);
        const QList<LibraryDragDescriptor> descriptors = dragDescriptors(data);
        std::optional<LibraryDragPayload> cached;
        // The remembered payload is looked up by kind and domain, so it is used only when the drag
        // names exactly one pair; with two it would be unclear which was meant.
        if (descriptors.size() == 1)
            cached = m_model->cachedDragPayload(descriptors.first().domain, descriptors.first().kind);
        // Payloads that can be read decide for themselves: a drop the model refuses for them
        // is refused here too, rather than accepted and then left undone.
        const bool acceptable = !payloads.isEmpty() ? m_model->canHandleDrop(payloads, target->item)
                                                    : LibraryDragContract::canHandle(descriptors, target->item);
        if (!acceptable) {
            m_lastValidatedDropTargetID.reset();
            event->ignore();
            return;
        }
        event->setDropAction(Qt::MoveAction);
        event->accept();
        // The event is answered first, because the coroutine starts running inside this call. It
        // gets copies and the node's id, since handling the drop can rebuild the tree.
        detached(runLibraryDrop(this, payloads, descriptors, cached, target->node->id(), target->item), m_logger);
        return;
    }
    if (!canHandleExternalImportDrop(data, target->item)) {
        m_lastValidatedDropTargetID.reset();
        m_logger.notice(QStringLiteral("Rejected non-importable library drop"));
        event->ignore();
        return;
    }
    // Read now: the drop's data is gone once this event returns.
    const QList<QUrl> files = externalImportFileURLs(data);
    // Captured for drops that carry audio without usable files; runExternalImport turns to it only
    // when the files give no source.
    const auto pasteboard = LibraryImportPasteboard::capturedAudioPayload(data);
    m_lastValidatedDropTargetID.reset();
    event->setDropAction(Qt::CopyAction);
    event->accept();
    detached(runExternalImport(this, files, pasteboard, target->item), m_logger);
}

// Carries out a library drop: settles on the payloads, waits for the model, then clears the drag
// state and reveals a moved folder. Each path that finishes with the outline still alive emits
// dropFinished, whether the drop worked or not.
QCoro::Task<> LibrarySidebarOutline::runLibraryDrop(QPointer<LibrarySidebarOutline> self, QList<LibraryDragPayload> payloads,
                                                    QList<LibraryDragDescriptor> descriptors,
                                                    std::optional<LibraryDragPayload> cached, QString targetNodeID,
                                                    LibrarySidebarItem targetItem)
{
    if (!self)
        co_return;
    // A drag whose data could not be read falls back to what the model remembers of the drag it
    // started.
    if (payloads.isEmpty() && cached) {
        payloads = {*cached};
        self->m_logger.info(QStringLiteral("Sidebar drop used cached payload fallback for ") + LibraryDragPayload::kindWord(cached->kind)
                            + QStringLiteral(" on ") + librarySidebarNodeID(targetItem));
    }
    if (payloads.isEmpty()) {
        self->m_logger.notice(QStringLiteral("Sidebar drop loaded no payloads for ") + librarySidebarNodeID(targetItem)
                              + QStringLiteral("; descriptors=") + describe(descriptors) + QStringLiteral(" providers="));
        self->m_lastValidatedDropTargetID.reset();
        Q_EMIT self->dropFinished();
        co_return;
    }
    const LibraryFolderDomain domain = *targetItem.domain();
    // Finds the first folder from the target's own domain, so that it can be revealed later.
    // Dragged sessions or speakers leave this empty.
    std::optional<QString> movedFolderId;
    for (const auto &payload : payloads)
        if (payload.kind == LibraryDragPayload::Kind::folder && payload.domain == domain && !payload.itemIds.isEmpty()) {
            movedFolderId = payload.itemIds.first();
            break;
        }
    // Collected for the log lines only; the model receives the payloads themselves.
    QStringList allIds;
    for (const auto &payload : payloads)
        allIds += payload.itemIds;

    LibraryViewModel *model = self->m_model;
    const bool handled = co_await model->handleDrop(payloads, targetItem);
    // The outline may have been closed while the model worked, and everything below touches it.
    if (!self)
        co_return;
    const QString kindWord = LibraryDragPayload::kindWord(payloads.first().kind);
    if (handled) {
        self->m_logger.info(QStringLiteral("Sidebar drop accepted ") + kindWord + QStringLiteral(" onto ") + targetNodeID
                            + QStringLiteral("; itemCount=") + QString::number(allIds.size()));
        self->m_lastValidatedDropTargetID.reset();
        // Forgetting the remembered payload keeps a later unreadable drag from repeating this one.
        self->m_model->clearCachedDragPayload();
        // Only a folder dropped onto a folder is followed to its new place. Its ancestors are
        // opened before it is selected, in the same order as in runMove.
        if (movedFolderId && targetItem.isFolder()) {
            self->expandFoldersAndSave(self->m_model->folderAncestorIds(domain, *movedFolderId));
            self->m_model->setSelectedSidebarItem(LibrarySidebarItem::folder(domain, *movedFolderId));
        }
    } else {
        self->m_logger.notice(QStringLiteral("Sidebar drop handler rejected ") + kindWord + QStringLiteral(" onto ") + targetNodeID
                              + QStringLiteral("; payloads=") + allIds.join(QLatin1Char(',')));
        self->m_lastValidatedDropTargetID.reset();
        // A refused drop also ends the drag, so the remembered payload goes here too.
        self->m_model->clearCachedDragPayload();
    }
    Q_EMIT self->dropFinished();
}

// Imports files dropped from outside into the target. File URLs come first; captured audio is
// tried only if they give no source, so a drop offering both is not imported twice.
QCoro::Task<> LibrarySidebarOutline::runExternalImport(QPointer<LibrarySidebarOutline> self, QList<QUrl> fileURLs,
                                                       std::optional<PasteboardAudioPayload> pasteboard,
                                                       LibrarySidebarItem destination)
{
    if (!self)
        co_return;
    QList<MediaImportSource> sources = MediaImportSourceResolver::resolveSources(fileURLs);
    if (sources.isEmpty() && pasteboard)
        if (auto source = MediaImportSourceResolver::resolveSource(*pasteboard))
            sources = {*source};
    LibraryViewModel *model = self->m_model;
    if (sources.isEmpty()) {
        // The drop was taken: say why nothing follows rather than ending in silence.
        model->setErrorMessage(tr("None of the dropped items can be imported.", "Error after a drop without importable files"));
    } else {
        co_await model->importAudioFiles(sources, destination);
    }
    // Emitted after an error message as well as after an import, provided the outline still
    // exists.
    if (self)
        Q_EMIT self->dropFinished();
}

} // namespace orvella
