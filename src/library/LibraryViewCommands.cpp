// The library window's side of the menu commands: the values it publishes for the menus, the
// numbered jumps of the Go menu (also the sidebar's shortcut labels), the playback actions,
// and the sessions waiting for speaker identification.
#include "library/LibraryView.h"

#include "core/importing/MediaImportSourceResolver.h"
#include "core/library/LibraryViewModel.h"
#include "library/LibraryAppState.h"
#include "platform/FocusedValues.h"
#include "platform/Logger.h"

#include <QCoreApplication>
#include <QSet>

namespace orvella {

using core::LibraryFolderDomain;
using core::LibrarySection;
using core::LibrarySidebarItem;
using core::LibrarySmartViewKind;
using core::LibraryWorkspacePane;

namespace {

// Builds the values that the menus read from the library window and publishes them as providers,
// so each value is made from the model's state at the time it is asked for. A value pairs facts
// fixed at that moment, such as enabled flags, titles and destinations, with functions that run
// later. Those functions hold weak pointers and do nothing once the model or window is gone.
// Changes in the model or in the library's readiness invalidate the published values. Asynchronous
// model work is started through `runDetached`, which logs whatever escapes it. The constant below
// caps both jump lists.
constexpr int maxJumpItems = 9;

// Runs a model operation that nobody awaits; the model reports its own failures.
QCoro::Task<> runDetached(QCoro::Task<> task)
{
    try {
        // The task is a by-value parameter, so it lives in this coroutine's frame until it
        // finishes, although the caller drops the returned task at once.
        co_await std::move(task);
    } catch (const std::exception &error) {
        Logger(QStringLiteral("LibraryCommands")).error(QStringLiteral("A library command failed: ") + QString::fromUtf8(error.what()));
    } catch (...) {
        Logger(QStringLiteral("LibraryCommands")).error(QStringLiteral("A library command failed"));
    }
}

QCoro::Task<> discardResult(QCoro::Task<bool> task)
{
    // Only the bool is dropped; an exception still passes through to `runDetached`, which logs it.
    co_await std::move(task);
}

// The subtree under `parentId` in depth-first pre-order, each folder once (a folder met again
// through a damaged tree is not followed a second time).
void appendFolders(const core::LibraryViewModel &model, LibraryFolderDomain domain, const std::optional<QString> &parentId,
                   QSet<QString> &seen, QList<LibrarySidebarItem> &items)
{
    for (const core::FolderTreeNode &child : model.folders(domain, parentId)) {
        if (seen.contains(child.id))
            continue;
        // Marked before the descent, so a loop ends: if top folder A holds B and B lists A again,
        // the result is A, B.
        seen.insert(child.id);
        items.append(LibrarySidebarItem::folder(domain, child.id));
        appendFolders(model, domain, child.id, seen, items);
    }
}

std::optional<QString> findFolderName(const core::LibraryViewModel &model, LibraryFolderDomain domain,
                                      const std::optional<QString> &parentId, const QString &id, QSet<QString> &seen)
{
    for (const core::FolderTreeNode &child : model.folders(domain, parentId)) {
        // The id is compared before `seen` is consulted; `seen` only keeps the search from
        // descending into the same folder twice.
        if (child.id == id)
            return child.name;
        if (seen.contains(child.id))
            continue;
        seen.insert(child.id);
        if (std::optional<QString> name = findFolderName(model, domain, child.id, id, seen))
            return name;
    }
    return std::nullopt;
}

QString jumpSessionTitle(const core::LibrarySession &session)
{
    // A missing title and one made only of spaces both end up empty here and get the fallback.
    const QString title = session.title.value_or(QString()).trimmed();
    if (!title.isEmpty())
        return title;
    return QCoreApplication::translate("LibraryView", "Untitled Session", "Go menu fallback for a session with no title");
}

} // namespace

QString libraryCommentActionTitle(const core::LibrarySession &session)
{
    return session.hasComment() ? QCoreApplication::translate("LibraryView", "Edit Comment…", "Session action to edit a comment")
                                : QCoreApplication::translate("LibraryView", "Add Comment…", "Session action to add a comment");
}

// Gates all the published values except the jumps, which stay available in the settings and while
// the library is not ready.
bool LibraryView::commandsAvailable() const { return m_libraryReady && pane() != LibraryWorkspacePane::settings; }

bool LibraryView::deleteButtonDisabled() const
{
    // For speakers the selection alone decides; in any other section the session query must also
    // allow actions.
    if (m_model->selectedSection() == LibrarySection::speakers)
        return m_model->selectedSpeakerIds().isEmpty();
    return !m_model->sessionQueryAllowsActions() || m_model->selectedSessionIds().isEmpty();
}

LibraryImportAction LibraryView::importAction() const
{
    LibraryImportAction value;
    // Read once, when the value is built; `canImportAudioChanged` invalidates the published values
    // so that a new one is asked for.
    value.isEnabled = m_model->canImportAudio();
    QPointer<core::LibraryViewModel> model(m_model.get());
    value.action = [model](const QList<QUrl> &urls) {
        if (!model)
            return;
        // A menu import never files the new sessions into a folder.
        runDetached(model->importAudioFiles(core::MediaImportSourceResolver::resolveSources(urls), std::nullopt));
    };
    return value;
}

LibraryDeleteAction LibraryView::deleteAction() const
{
    LibraryDeleteAction value;
    value.isEnabled = !deleteButtonDisabled();
    // This method is const, but the weak pointer needs a non-const window to start the
    // confirmation from.
    QPointer<LibraryView> window(const_cast<LibraryView *>(this));
    value.action = [window] {
        if (window)
            window->confirmDeleteForCurrentSection();
    };
    return value;
}

LibraryFolderCommandsAction LibraryView::folderCommandsAction() const
{
    LibraryFolderCommandsAction value;
    QPointer<core::LibraryViewModel> model(m_model.get());
    value.newFolder = [model] {
        if (model)
            model->requestNewFolder();
    };
    value.renameFolder = [model] {
        if (model)
            model->requestRenameSelectedFolder();
    };
    value.deleteFolder = [model] {
        if (model)
            runDetached(model->requestDeleteSelectedFolder());
    };
    // The selection flag and both destination lists describe the selection as it is now, while the
    // functions leave it to the model to find the selected item or folder when they run.
    value.isFolderSelected = m_model->selectedFolderNode().has_value();
    value.moveItemDestinations = m_model->moveItemDestinationsForCurrentSelection();
    value.moveItem = [model](const std::optional<QString> &folderId) {
        if (model)
            runDetached(discardResult(model->moveSelectedItems(folderId)));
    };
    value.moveFolderDestinations = m_model->moveDestinationsForSelectedFolder();
    value.moveFolder = [model](const std::optional<QString> &folderId) {
        if (model)
            runDetached(discardResult(model->moveSelectedFolder(folderId)));
    };
    return value;
}

std::optional<LibrarySessionActions> LibraryView::sessionActions() const
{
    // No value at all, rather than a disabled one, is returned outside the sessions section or
    // when the selection gives no target.
    if (m_model->selectedSection() != LibrarySection::sessions)
        return std::nullopt;
    const std::optional<core::LibrarySessionCommandTarget> target = m_model->sessionCommandTarget(m_model->selectedSessionIds());
    if (!target)
        return std::nullopt;

    QPointer<core::LibraryViewModel> model(m_model.get());
    // Each function asks for the target again, from the selection when it runs.
    auto currentTarget = [model]() -> std::optional<core::LibrarySessionCommandTarget> {
        if (!model)
            return std::nullopt;
        return model->sessionCommandTarget(model->selectedSessionIds());
    };
    LibrarySessionActions value;
    // This copy is for what the menu shows; apart from the rename, which passes on the selected
    // ids, the functions below work from `currentTarget`.
    value.target = *target;
    value.rename = [model] {
        if (model)
            model->requestSessionRename(model->selectedSessionIds());
    };
    value.editComment = [model, currentTarget] {
        const std::optional<core::LibrarySessionCommandTarget> now = currentTarget();
        // A session still being recorded takes no comment.
        if (model && now && !now->session.isActive)
            model->setCommentEditorSession(now->session);
    };
    value.exportSession = [model, currentTarget](core::ExportFormat format) {
        // A target is returned only while the model exists, so `model` needs no check of its own
        // here.
        if (const std::optional<core::LibrarySessionCommandTarget> now = currentTarget())
            runDetached(model->exportSession(now->session, format));
    };
    value.editSpeakers = [model, currentTarget] {
        const std::optional<core::LibrarySessionCommandTarget> now = currentTarget();
        // Tested when the command runs, because an analysis may have begun since the menu was
        // built.
        if (now && !now->isDiarizing)
            runDetached(model->editSpeakers(now->session));
    };
    return value;
}

QList<LibrarySidebarItem> LibraryView::jumpSidebarItems() const
{
    QList<LibrarySidebarItem> items;
    // Each section adds its two smart views and then its whole folder tree. If the first section
    // has four folders it fills places 1 to 6, and the next section starts at 7; with seven
    // folders or more it takes all nine places.
    for (LibrarySection section : core::allLibrarySections) {
        items.append(LibrarySidebarItem::smartView(section, LibrarySmartViewKind::all));
        items.append(LibrarySidebarItem::smartView(section, LibrarySmartViewKind::unfiled));
        // A fresh set for each section, so a folder met in one section never hides one in another.
        QSet<QString> seen;
        appendFolders(*m_model, core::folderDomain(section), std::nullopt, seen, items);
    }
    return items;
}

LibraryJumpAction LibraryView::jumpAction() const
{
    // Taken from the filtered list, so the numbers follow what a search or filter leaves. With 12
    // sessions shown, the first nine get numbers 1 to 9.
    const QList<core::LibrarySession> sessions = m_model->filteredSessions().mid(0, maxJumpItems);
    const QList<LibrarySidebarItem> sidebarItems = jumpSidebarItems().mid(0, maxJumpItems);

    LibraryJumpAction value;
    // Ids start at 1 while the list starts at 0, and the functions below undo the shift: id 9
    // selects index 8.
    for (qsizetype i = 0; i < sessions.size(); ++i)
        value.sessions.append(LibraryJumpItem{int(i) + 1, jumpSessionTitle(sessions.at(i))});
    for (qsizetype i = 0; i < sidebarItems.size(); ++i) {
        const LibrarySidebarItem &item = sidebarItems.at(i);
        QString title;
        if (item.isFolder()) {
            QSet<QString> seen;
            // Searches the section's tree from the top for each folder item; if no folder matches,
            // the id itself serves as the title.
            title = findFolderName(*m_model, *item.domain(), std::nullopt, item.folderId(), seen).value_or(item.folderId());
        } else {
            title = m_model->smartViewTitle(*item.section(), item.smartViewKind());
        }
        value.sidebars.append(LibraryJumpItem{int(i) + 1, title});
    }

    // The lists are captured: a choice selects what its title showed when the menu was built.
    QPointer<core::LibraryViewModel> model(m_model.get());
    value.selectSession = [model, sessions](int id) {
        // An id outside the captured list, such as 0 or 5 with four sessions, selects nothing.
        if (model && id >= 1 && id <= sessions.size())
            model->selectSession(sessions.at(id - 1));
    };
    value.selectSidebar = [model, sidebarItems](int id) {
        if (model && id >= 1 && id <= sidebarItems.size())
            model->setSelectedSidebarItem(sidebarItems.at(id - 1));
    };
    return value;
}

std::optional<SessionViewerPlaybackActions> LibraryView::playbackActions() const
{
    // Without a primary session there is nothing to play, and the menus get no value.
    if (!hasPlaybackActions())
        return std::nullopt;
    QPointer<LibraryView> window(const_cast<LibraryView *>(this));
    SessionViewerPlaybackActions value;
    // The session is not captured: `requestPlayback` reads the primary session again, so the
    // command goes to the one shown when it runs.
    value.toggle = [window] {
        if (window)
            window->requestPlayback(SessionViewerPlaybackCommand::toggle());
    };
    value.skip = [window](double seconds) {
        if (window)
            window->requestPlayback(SessionViewerPlaybackCommand::skip(seconds));
    };
    return value;
}

QList<core::LibrarySession> LibraryView::pendingSessions() const
{
    if (!m_appState)
        return {};
    const QStringList pending = m_appState->sessionsNeedingSpeakerIdentification();
    QList<core::LibrarySession> result;
    // Walks all the model's sessions, not just the filtered ones, so one that a search hides is
    // still found. The result keeps the model's order, and a pending id with no matching session
    // is left out.
    for (const core::LibrarySession &session : m_model->sessions()) {
        if (pending.contains(session.id))
            result.append(session);
    }
    return result;
}

void LibraryView::publishFocusedValues()
{
    FocusedValues &values = FocusedValues::shared();
    // The provider is called after this method has returned, so it checks availability each time
    // instead of once at publishing.
    values.publish<LibraryImportAction>(this, [this]() -> std::optional<LibraryImportAction> {
        if (!commandsAvailable())
            return std::nullopt;
        return importAction();
    });
    values.publish<LibraryDeleteAction>(this, [this]() -> std::optional<LibraryDeleteAction> {
        if (!commandsAvailable())
            return std::nullopt;
        return deleteAction();
    });
    values.publish<LibraryFolderCommandsAction>(this, [this]() -> std::optional<LibraryFolderCommandsAction> {
        if (!commandsAvailable())
            return std::nullopt;
        return folderCommandsAction();
    });
    values.publish<LibrarySessionActions>(this, [this]() -> std::optional<LibrarySessionActions> {
        if (!commandsAvailable())
            return std::nullopt;
        return sessionActions();
    });
    // Not gated by `commandsAvailable`, since the same numbered items also label the sidebar's
    // shortcuts.
    values.publish<LibraryJumpAction>(this, [this]() -> std::optional<LibraryJumpAction> { return jumpAction(); });

    // Every fact the values are built from: the menus refresh when one changes.
    auto refresh = [] { FocusedValues::shared().invalidate(); };
    const core::LibraryViewModel *model = m_model.get();
    // The braced list compiles only while all its signals have the same signature; one with other
    // parameters needs a `connect` of its own. A new value that reads another model fact needs
    // that fact's signal here, or the menus keep the old state.
    for (auto signal : {&core::LibraryViewModel::selectedSidebarItemChanged, &core::LibraryViewModel::selectedSessionIdsChanged,
                        &core::LibraryViewModel::selectedSpeakerIdsChanged, &core::LibraryViewModel::sessionsChanged,
                        &core::LibraryViewModel::filteredSessionsChanged, &core::LibraryViewModel::foldersChanged,
                        &core::LibraryViewModel::canImportAudioChanged, &core::LibraryViewModel::sessionQueryAllowsActionsChanged,
                        &core::LibraryViewModel::isDiarizingChanged, &core::LibraryViewModel::primarySessionIdChanged})
        connect(model, signal, this, refresh);
    // Readiness belongs to the window and not to the model, and `commandsAvailable` depends on it,
    // so it is connected separately.
    connect(this, &LibraryView::libraryReadyChanged, this, refresh);
}

} // namespace orvella
