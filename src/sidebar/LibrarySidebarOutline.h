#pragma once

#include "core/exporting/ExportFormat.h"
#include "core/importing/MediaImportSource.h"
#include "core/library/LibraryDragPayload.h"
#include "core/library/LibraryFolderEditing.h"
#include "core/library/LibraryWorkspaceLayout.h"
#include "platform/Logger.h"
#include "sidebar/LibrarySidebarOutlineModel.h"

#include <QCoroTask>
#include <QPointer>
#include <QSet>
#include <QTreeView>

#include <functional>
#include <optional>
#include <variant>

class QMenu;
class QMimeData;

namespace orvella {

class UserDefaults;

namespace core {
class LibraryViewModel;
} // namespace core

// What a sidebar context-menu item does when chosen.
struct LibrarySidebarContextCommand
{
    struct CreateRoot { core::LibraryFolderDomain domain; };
    struct CreateChild { core::LibraryFolderDomain domain; core::FolderTreeNode folder; };
    struct Rename { core::LibraryFolderDomain domain; core::FolderTreeNode folder; };
    struct Delete { core::LibraryFolderDomain domain; core::FolderTreeNode folder; };
    struct Move { core::LibraryFolderDomain domain; core::FolderTreeNode folder; std::optional<QString> parentFolderId; };
    struct ExportFolder { std::optional<QString> folderId; core::ExportFormat format; };
    using Action = std::variant<CreateRoot, CreateChild, Rename, Delete, Move, ExportFolder>;

    Action action;
};

// Where a drop on the sidebar lands: a smart view or a folder row and the item it stands for.
struct LibrarySidebarDropTarget
{
    const LibrarySidebarOutlineNode *node = nullptr;
    core::LibrarySidebarItem item;
    // The folder domain that folder payloads must share with the target.
    core::LibraryFolderDomain domain() const { return *item.domain(); }
};

// The outline of the library sidebar: section headers, smart views and nested folders with
// their counts. The library model's selected item is the one source of its selection: a click
// on a row only writes that item, and every full update selects the item's row again without
// sending a change back. Expansion comes from the disclosure state (folder identifiers), which
// the outline saves whenever the user expands or collapses a folder.
//
// A full update (new tree, one model reset) follows every change of the model's folders,
// sessions, speakers or selected item and of the density or the jump items; holding Ctrl only
// relabels the rows that exist (their counts give way to the Go menu's shortcuts). Searching
// does not touch the outline.
//
// It also opens the rows' context menus, drags folder rows (the generic private library type),
// takes library drops (sessions, speakers, folders) on smart views and folders, and imports
// audio and video files dropped on the sessions section's rows into that row. Main thread only.
class LibrarySidebarOutline : public QTreeView
{
    Q_OBJECT
public:
    // What the outline asks of the sidebar column that holds it.
    struct Requests
    {
        std::function<void(core::LibraryFolderDomain, std::optional<QString> parentFolderId)> requestCreate;
        std::function<void(core::LibraryFolderDomain, core::FolderTreeNode)> requestRename;
        std::function<void(core::FolderTreeNode, core::LibraryFolderDomain)> requestDelete;
        std::function<void(std::optional<QString> folderId, core::ExportFormat)> requestExportFolder;
    };

    // `defaults`: where the disclosure state is saved (the standard defaults when null).
    LibrarySidebarOutline(core::LibraryViewModel *model, UserDefaults *defaults = nullptr, QWidget *parent = nullptr);
    ~LibrarySidebarOutline() override;

    void setRequests(Requests requests) { m_requests = std::move(requests); }

    // Inputs from the window.
    void setCommandHeld(bool held);
    void setJumpItems(const QList<core::LibrarySidebarItem> &items);
    void setDensity(core::LibraryDensity density);
    void setCatalogReady(bool ready) { m_catalogReady = ready; }
    bool catalogReady() const { return m_catalogReady; }
    bool commandHeld() const { return m_commandHeld; }

    // The expanded folders. Setting it rebuilds the outline.
    const QSet<QString> &disclosureState() const { return m_disclosureState; }
    void setDisclosureState(QSet<QString> state);
    // Inserts folder identifiers, saves the whole state and rebuilds.
    void expandFoldersAndSave(const QStringList &folderIds);

    LibrarySidebarOutlineModel *outlineModel() const { return m_outlineModel; }
    core::LibraryViewModel *libraryModel() const { return m_model; }

    // The full update: a new tree from the model, expansion from the disclosure state and the
    // selection from the model.
    void rebuild();

    // The Go menu's shortcut shown on a row while Ctrl is held ("Ctrl+Shift+1" …).
    std::optional<QString> shortcutLabel(const LibrarySidebarOutlineNode &node) const;

    // The context menu of a row (none for rows without one); the caller owns it.
    QMenu *makeMenu(const LibrarySidebarOutlineNode &node);
    void performMenuCommand(const LibrarySidebarContextCommand &command);

    // Drops.
    std::optional<LibrarySidebarDropTarget> dropTarget(const LibrarySidebarOutlineNode *node) const;
    std::optional<LibrarySidebarDropTarget> resolvedDropTarget(const QPoint &viewportPosition) const;
    // Whether a drag started in this process: Qt knows the source widget of its own drags
    // only. Replaceable because a synthetic drag (as tests send) never has a source.
    void setDragSourceProbe(std::function<bool(const QDropEvent *)> probe) { m_hasDraggingSource = std::move(probe); }
    bool isTrustedLibraryDrag(const QDropEvent *event) const;

    // The row a drag hovering now would land on (for the highlight), empty otherwise.
    const QString &dropHighlightID() const { return m_dropHighlightID; }

    static QList<core::LibraryDragPayload> dragPayloads(const QMimeData *data);
    static QList<core::LibraryDragDescriptor> dragDescriptors(const QMimeData *data);
    static QList<QUrl> externalImportFileURLs(const QMimeData *data);
    static bool canHandleExternalImportDrop(const QMimeData *data, const core::LibrarySidebarItem &item);

Q_SIGNALS:
    // A full update has been applied.
    void rebuilt();
    // A drop's work (library drop or import) has finished.
    void dropFinished();

protected:
    void contextMenuEvent(QContextMenuEvent *event) override;
    void startDrag(Qt::DropActions supportedActions) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void selectionChanged(const QItemSelection &selected, const QItemSelection &deselected) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    void connectModel();
    void itemExpanded(const QModelIndex &index);
    void itemCollapsed(const QModelIndex &index);
    void syncExpandedDescendants(const LibrarySidebarOutlineNode &node);
    void syncSelection();
    void applyDensity();
    void addExportItem(QMenu *menu, const std::optional<QString> &folderId, const QString &title);
    QMenu *makeMoveMenu(QMenu *parent, core::LibraryFolderDomain domain, const core::FolderTreeNode &folder);
    void validateDrag(QDragMoveEvent *event);
    std::optional<LibrarySidebarDropTarget> validatedDropTarget() const;
    void setDropHighlight(const QString &id);

    static QCoro::Task<> runMove(QPointer<LibrarySidebarOutline> self, core::LibraryFolderDomain domain, QString folderId,
                                 std::optional<QString> parentFolderId);
    static QCoro::Task<> runLibraryDrop(QPointer<LibrarySidebarOutline> self, QList<core::LibraryDragPayload> payloads,
                                        QList<core::LibraryDragDescriptor> descriptors,
                                        std::optional<core::LibraryDragPayload> cached, QString targetNodeID,
                                        core::LibrarySidebarItem targetItem);
    static QCoro::Task<> runExternalImport(QPointer<LibrarySidebarOutline> self, QList<QUrl> fileURLs,
                                           std::optional<core::PasteboardAudioPayload> pasteboard,
                                           core::LibrarySidebarItem destination);

    core::LibraryViewModel *m_model;
    UserDefaults *m_defaults;
    LibrarySidebarOutlineModel *m_outlineModel;
    Logger m_logger{QStringLiteral("LibrarySidebar")};
    Requests m_requests;
    QSet<QString> m_disclosureState;
    core::LibraryDensity m_density = core::LibraryDensity::standard;
    bool m_commandHeld = false;
    QList<core::LibrarySidebarItem> m_jumpItems;
    bool m_catalogReady = false;
    bool m_isApplyingSnapshot = false;
    std::optional<QString> m_lastValidatedDropTargetID;
    QString m_dropHighlightID;
    std::function<bool(const QDropEvent *)> m_hasDraggingSource;
};

} // namespace orvella
