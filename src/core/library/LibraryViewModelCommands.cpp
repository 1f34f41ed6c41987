// The session commands and the folders of the library model.
#include "core/library/LibraryViewModel.h"

#include "core/library/LibraryErrors.h"
#include "core/library/LibraryFolderTree.h"
#include "core/library/SessionIdentifier.h"
#include "core/library/SpeakerMemoryService.h"
#include "platform/SessionServiceProtocol.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTextBoundaryFinder>

namespace orvella::core {

namespace {

// A free function has no class context of its own, so "LibraryViewModel" is named here and all
// texts of this namespace are looked up under it. The comment is part of the lookup, which lets
// two equal source texts be translated differently.
QString tr(const char *text, const char *comment = nullptr)
{
    return QCoreApplication::translate("LibraryViewModel", text, comment);
}

// The name trimmed and cut to the folder editor's limit in user-perceived characters.
QString limitedFolderName(const QString &name)
{
    // Trimming comes first so that leading blanks do not use up the limit. A blank name becomes
    // empty here, which submitFolderEditor() takes as nothing to save.
    const QString trimmed = name.trimmed();
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, trimmed);
    int count = 0;
    // toNextBoundary() returns -1 at the end of the text, so a name shorter than the limit leaves
    // the loop uncut. A letter with a combining accent, or an emoji made of several code units,
    // counts once.
    while (graphemes.toNextBoundary() >= 0) {
        // position() is an offset in code units, so left() cuts on a character boundary and never
        // inside a surrogate pair. The second trim is for a cut that lands after a space: with a
        // limit of 5, "Team notes" is cut to "Team " and returned as "Team".
        if (++count == LibraryViewModel::maximumFolderNameLength)
            return trimmed.left(graphemes.position()).trimmed();
    }
    return trimmed;
}

// Shared by the rename, comment and delete commands, so the refusal reads the same wherever a
// recording session is turned down.
QString recordingRefusal()
{
    return tr("This session is still being recorded. Try again when the recording has ended.",
              "Refusal of an edit to the session that is being recorded");
}

} // namespace

// ---- presentation state ------------------------------------------------------------------------

void LibraryViewModel::setErrorMessage(const std::optional<QString> &message)
{
    // The title belongs to the message it came with; it is set before the change is announced.
    const bool titleChanged = assignValue(m_errorTitle, std::optional<QString>());
    // assignValue() stands left of the || so that the message is stored even when the title has
    // already changed. The title test still announces the case where the same text comes back
    // without its title.
    if (assignValue(m_errorMessage, message) || titleChanged)
        emit errorMessageChanged();
}

// Counterpart of setErrorMessage() for a message with a title. Both values are in place before the
// one signal, so a listener does not see the new title with the old message.
void LibraryViewModel::setError(const QString &title, const QString &message)
{
    // Assigned in its own statement: inside the || below, a changed message would skip the title.
    const bool titleChanged = assignValue(m_errorTitle, std::optional<QString>(title));
    if (assignValue(m_errorMessage, std::optional<QString>(message)) || titleChanged)
        emit errorMessageChanged();
}

void LibraryViewModel::setRenamingSessionId(const std::optional<QString> &id)
{
    if (assignValue(m_renamingSessionId, id))
        emit renamingSessionIdChanged();
}

// An empty session closes the editor and is let through. For a recording session the refusal is
// shown and the editor keeps its present state.
void LibraryViewModel::setCommentEditorSession(const std::optional<LibrarySession> &session)
{
    if (session && session->isActive) {
        setErrorMessage(recordingRefusal());
        return;
    }
    if (assignValue(m_commentEditorSession, session))
        emit commentEditorSessionChanged();
}

void LibraryViewModel::setShowDeleteConfirmation(bool show)
{
    if (assignValue(m_showDeleteConfirmation, show))
        emit showDeleteConfirmationChanged();
}

// Taken by value and moved on, so a caller that is done with its list hands it over without a
// copy.
void LibraryViewModel::setSessionsPendingDeletion(QList<LibrarySession> sessions)
{
    if (assignValue(m_sessionsPendingDeletion, std::move(sessions)))
        emit sessionsPendingDeletionChanged();
}

void LibraryViewModel::setPendingFolderEditor(const std::optional<LibraryFolderEditorRequest> &request)
{
    if (assignValue(m_pendingFolderEditor, request))
        emit pendingFolderEditorChanged();
}

void LibraryViewModel::setBlockedFolderDelete(const std::optional<LibraryFolderTarget> &target)
{
    if (assignValue(m_blockedFolderDelete, target))
        emit blockedFolderDeleteChanged();
}

// ---- rename and comment ------------------------------------------------------------------------

void LibraryViewModel::requestSessionRename(const QSet<QString> &ids)
{
    // With no single target, or with one that is being recorded, the request is dropped without a
    // message, unlike the comment editor, which shows the refusal.
    const auto target = sessionCommandTarget(ids);
    if (!target || target->session.isActive)
        return;
    setRenamingSessionId(target->session.id);
}

void LibraryViewModel::clearSessionRenameRequest(const QString &sessionId)
{
    // Clears only a request that still belongs to this session. If the rename has moved on from
    // session A to B, a late clear from A leaves B's request alone.
    if (m_renamingSessionId == sessionId)
        setRenamingSessionId(std::nullopt);
}

// Has three outcomes: reverted when the edit is cancelled, refused or fails, renamed when the
// service has stored the title, and empty when the title did not change. The parameters are taken
// by value because the coroutine still needs them after it suspends, when the caller's objects may
// be gone.
QCoro::Task<std::optional<SessionTitleEditResolution>>
LibraryViewModel::resolveSessionTitleEdit(LibrarySession session, SessionTitleEditTransaction transaction,
                                          SessionTitleEditTrigger trigger)
{
    // Becomes null if the model is destroyed while the coroutine is suspended. After each co_await
    // it has to be tested before a member is touched.
    QPointer<LibraryViewModel> self(this);
    if (trigger == SessionTitleEditTrigger::cancel)
        co_return SessionTitleEditResolution::reverted();
    // The record as loaded now: the row's copy may be older than the last rename.
    const auto it = m_sessionIndexById.constFind(session.id);
    if (it != m_sessionIndexById.constEnd())
        session = m_sessions.at(*it);
    // The recorder's final save would overwrite a title given while it records.
    if (session.isActive) {
        setErrorMessage(recordingRefusal());
        co_return SessionTitleEditResolution::reverted();
    }
    const QString text = transaction.text.trimmed();
    // Stays empty when the text is blank and the transaction allows that, which removes the title.
    // Typing "  " therefore clears the title if allowsEmptyTitle is set and reverts the edit if it
    // is not.
    std::optional<QString> title;
    if (!text.isEmpty())
        title = text;
    else if (!transaction.allowsEmptyTitle)
        co_return SessionTitleEditResolution::reverted();
    // Compares with the loaded title, and two absent titles are equal too, so an edit without
    // effect does not reach the service.
    if (title == session.title)
        co_return std::nullopt;

    // The local shared pointer keeps the service alive through the await, even if the model
    // releases its own or is destroyed.
    const std::shared_ptr<SessionServiceProtocol> service = m_sessionService;
    if (!service)
        co_return SessionTitleEditResolution::reverted();
    try {
        auto renaming = service->renameSession(session.id, title);
        co_await std::move(renaming);
    } catch (...) {
        if (self)
            reportError(tr("The session could not be renamed"), std::current_exception());
        co_return SessionTitleEditResolution::reverted();
    }
    // The service has already stored the title, so the result is still a success. Only the update
    // of the model is left out.
    if (!self)
        co_return SessionTitleEditResolution::renamed(title);
    session.title = title;
    // Brings the loaded list in line with the stored title without a full reload.
    replaceSession(session);
    co_return SessionTitleEditResolution::renamed(title);
}

// Sets, replaces or removes the comment, depending on the text. The result is true once the
// service has stored it, even if the model has gone by then.
QCoro::Task<bool> LibraryViewModel::upsertSessionComment(LibrarySession session, QString rawText)
{
    QPointer<LibraryViewModel> self(this);
    const auto it = m_sessionIndexById.constFind(session.id);
    // The loaded record replaces the caller's copy, so the recording test below uses the present
    // state. A session that is not loaded is taken as passed in.
    if (it != m_sessionIndexById.constEnd())
        session = m_sessions.at(*it);
    if (session.isActive) {
        setErrorMessage(recordingRefusal());
        co_return false;
    }
    const QString text = rawText.trimmed();
    // Blank text becomes an absent comment rather than an empty one. clearSessionComment() relies
    // on this.
    const std::optional<QString> comment = text.isEmpty() ? std::nullopt : std::optional<QString>(text);
    const std::shared_ptr<SessionServiceProtocol> service = m_sessionService;
    if (!service)
        co_return false;
    try {
        auto storing = service->setSessionComment(session.id, comment);
        co_await std::move(storing);
    } catch (...) {
        if (self)
            reportError(tr("The comment could not be saved"), std::current_exception());
        co_return false;
    }
    if (!self)
        co_return true;
    session.comment = comment;
    replaceSession(session);
    co_return true;
}

QCoro::Task<bool> LibraryViewModel::clearSessionComment(LibrarySession session)
{
    // The empty text is what removes the comment. Going through the same method keeps the
    // recording check and the error report.
    co_return co_await upsertSessionComment(std::move(session), QString());
}

// ---- deletion ----------------------------------------------------------------------------------

void LibraryViewModel::confirmDeleteSelectedSessions() { confirmDeleteSessions(m_selectedSessionIds); }

void LibraryViewModel::confirmDeleteSessions(const QSet<QString> &ids)
{
    QList<LibrarySession> pending;
    bool skippedActive = false;
    // Walks the loaded list instead of the ids, so the pending sessions keep the list's order and
    // ids that are not loaded drop out.
    for (const auto &session : std::as_const(m_sessions)) {
        if (!ids.contains(session.id))
            continue;
        // Deleting the session being recorded would pull its files from under the recorder.
        if (session.isActive) {
            skippedActive = true;
            continue;
        }
        pending.append(session);
    }
    // The refusal is shown only when nothing else is left to delete. With three sessions chosen
    // and one of them recording, the other two go on to the confirmation without a message.
    if (pending.isEmpty()) {
        if (skippedActive)
            setErrorMessage(recordingRefusal());
        return;
    }
    // The list is filled before the confirmation is shown, so whoever reacts to the flag already
    // finds the sessions and their sizes.
    setSessionsPendingDeletion(std::move(pending));
    setShowDeleteConfirmation(true);
}

qint64 LibraryViewModel::pendingDeletionTranscriptSize() const
{
    qint64 total = 0;
    // A negative size counts as 0, so it cannot reduce the total: 1200 and -1 give 1200.
    for (const auto &session : m_sessionsPendingDeletion)
        total += std::max<qint64>(0, session.transcriptSize);
    return total;
}

qint64 LibraryViewModel::pendingDeletionAudioSize() const
{
    qint64 total = 0;
    // A session without a known audio size adds 0, as does a negative one.
    for (const auto &session : m_sessionsPendingDeletion)
        total += std::max<qint64>(0, session.audioSize.value_or(0));
    return total;
}

bool LibraryViewModel::pendingDeletionHasAudio() const
{
    // Asks the sessions themselves, because an audio total of 0 can also mean that the sizes are
    // not known.
    return std::any_of(m_sessionsPendingDeletion.cbegin(), m_sessionsPendingDeletion.cend(),
                       [](const LibrarySession &session) { return session.hasAudio(); });
}

void LibraryViewModel::cancelDelete()
{
    setSessionsPendingDeletion({});
    setShowDeleteConfirmation(false);
}

QCoro::Task<> LibraryViewModel::executeDeletePendingSessions()
{
    QPointer<LibraryViewModel> self(this);
    const std::shared_ptr<SessionServiceProtocol> service = m_sessionService;
    QSet<QString> ids;
    // The ids are gathered before the pending list is emptied below, since the rest of the method
    // works from them alone.
    for (const auto &session : std::as_const(m_sessionsPendingDeletion))
        ids.insert(session.id);
    // Emptied before the first suspension, so a second confirmation during the deletion does not
    // send the same sessions again.
    setSessionsPendingDeletion({});
    // Noted before the service is called, so the ids are already on record while the deletion is
    // running.
    m_sessionsDeletedHere += ids;
    if (ids.isEmpty() || !service) {
        setShowDeleteConfirmation(false);
        co_return;
    }
    // Declared outside the try block because the results are read after it.
    QList<SessionDeletionResult> results;
    try {
        auto deleting = service->deleteSessions(ids);
        results = co_await std::move(deleting);
    } catch (...) {
        if (self) {
            reportError(tr("The sessions could not be deleted"), std::current_exception());
            setShowDeleteConfirmation(false);
        }
        co_return;
    }
    if (!self)
        co_return;
    QStringList failures;
    // An exception means that the call as a whole failed. A call that returns can still carry an
    // error for single sessions, and those are collected into one message.
    for (const auto &result : std::as_const(results)) {
        if (result.error)
            failures.append(result.error->localizedDescription());
    }
    if (!failures.isEmpty())
        setErrorMessage(tr("Some sessions could not be deleted") + QStringLiteral(": ") + failures.join(QLatin1Char(' ')));
    // Playback of a session in the deleted set is stopped before the list is loaded again.
    if (m_primarySessionId && ids.contains(*m_primarySessionId))
        stopPlayback();
    setShowDeleteConfirmation(false);
    // No session is taken out of the loaded list here; that is left to the reload.
    co_await loadData();
}

// ---- folder assignment of sessions -------------------------------------------------------------

QList<LibraryFolderMoveDestination> LibraryViewModel::sessionAssignmentDestinations(const QSet<QString> &ids) const
{
    // Holds the present folder of each loaded session, with an empty entry for an unfiled one. Ids
    // that are not loaded add nothing.
    QList<std::optional<QString>> current;
    for (const QString &id : ids) {
        const auto it = m_sessionIndexById.constFind(id);
        if (it != m_sessionIndexById.constEnd())
            current.append(m_sessions.at(*it).folderId);
    }
    return itemMoveDestinations(m_sessionFolderTree, LibraryFolderDomain::sessions, current);
}

// An empty folderId takes the sessions out of their folder. False means that nothing was loaded,
// the folder is unknown, there is no service or the call failed.
QCoro::Task<bool> LibraryViewModel::assignSessions(QSet<QString> ids, std::optional<QString> folderId)
{
    QPointer<LibraryViewModel> self(this);
    QSet<QString> loaded;
    for (const QString &id : std::as_const(ids))
        if (m_sessionIndexById.contains(id))
            loaded.insert(id);
    const std::shared_ptr<SessionServiceProtocol> service = m_sessionService;
    if (loaded.isEmpty() || !service)
        co_return false;
    // Only a given folder is checked; unfiling needs none. The session tree is the one asked, so a
    // speaker folder is refused as well.
    if (folderId && !m_sessionFolderTree.contains(*folderId)) {
        setErrorMessage(tr("The folder no longer exists."));
        co_return false;
    }
    try {
        auto assigning = service->assignSessions(loaded, folderId);
        co_await std::move(assigning);
    } catch (...) {
        if (self)
            reportError(tr("The sessions could not be moved"), std::current_exception());
        co_return false;
    }
    if (!self)
        co_return true;
    for (const QString &id : std::as_const(loaded)) {
        LibrarySession session = m_sessions.at(m_sessionIndexById.value(id));
        session.folderId = folderId;
        replaceSession(session);
    }
    co_return true;
}

// ---- folders -----------------------------------------------------------------------------------

const FolderTreeSnapshot &LibraryViewModel::folderTree(LibraryFolderDomain domain) const
{
    return domain == LibraryFolderDomain::sessions ? m_sessionFolderTree : m_speakerFolderTree;
}

// Adds the domain to the stored folder. The commands below also use the empty result as their test
// that a folder still exists in that domain.
std::optional<FolderTreeNode> LibraryViewModel::folderNode(LibraryFolderDomain domain, const QString &folderId) const
{
    const auto folder = folderTree(domain).folder(folderId);
    if (!folder)
        return std::nullopt;
    return FolderTreeNode{folder->id, folder->name, domain, folder->parentId, folder->createdAt};
}

QString LibraryViewModel::smartViewTitle(LibrarySection section, LibrarySmartViewKind kind) const
{
    if (section == LibrarySection::sessions)
        return kind == LibrarySmartViewKind::all ? tr("All Sessions", "Sidebar smart view of every session")
                                                 : tr("Unfiled Sessions", "Sidebar smart view of sessions in no folder");
    return kind == LibrarySmartViewKind::all ? tr("All Speakers", "Sidebar smart view of every speaker")
                                             : tr("Unfiled Speakers", "Sidebar smart view of speakers in no folder");
}

int LibraryViewModel::smartViewCount(LibrarySection section, LibrarySmartViewKind kind) const
{
    if (section == LibrarySection::sessions) {
        if (kind == LibrarySmartViewKind::all)
            return int(m_sessions.size());
        // Unfiled means that the session has no folder id at all.
        return int(std::count_if(m_sessions.cbegin(), m_sessions.cend(), [](const LibrarySession &s) { return !s.folderId; }));
    }
    if (kind == LibrarySmartViewKind::all)
        return int(m_speakers.size());
    return int(std::count_if(m_speakers.cbegin(), m_speakers.cend(), [](const StoredSpeaker &s) { return !s.folderId; }));
}

// An empty parent yields the folders at the top level.
QList<FolderTreeNode> LibraryViewModel::folders(LibraryFolderDomain domain, const std::optional<QString> &parentFolderId) const
{
    QList<FolderTreeNode> nodes;
    for (const auto &folder : folderTree(domain).children(parentFolderId))
        nodes.append(FolderTreeNode{folder.id, folder.name, domain, folder.parentId, folder.createdAt});
    return nodes;
}

// Counts only the items directly in the folder, not those in its subfolders. The counts for all
// folders are built in one pass and kept, so asking for many folders does not walk the list each
// time.
int LibraryViewModel::folderCount(LibraryFolderDomain domain, const QString &folderId) const
{
    if (domain == LibraryFolderDomain::sessions) {
        // The lists are implicitly shared, so an equal data pointer and size mean that nothing has
        // changed since the count. constData() is used because a non-const data() could detach the
        // list and spoil the comparison.
        if (m_countedSessions.constData() != m_sessions.constData() || m_countedSessions.size() != m_sessions.size()) {
            m_sessionFolderCounts.clear();
            for (const LibrarySession &session : m_sessions)
                if (session.folderId)
                    ++m_sessionFolderCounts[*session.folderId];
            // Keeping a copy makes the pointer test reliable: while it shares the buffer, a write
            // to m_sessions has to detach to a new one, and the old address cannot be reused.
            m_countedSessions = m_sessions;
        }
        // value() gives 0 for a folder without sessions and adds no entry. Sessions in folders a,
        // a, none and b give 2 for a and 1 for b.
        return m_sessionFolderCounts.value(folderId);
    }
    // The same shared-buffer test as for the sessions, with its own copy and counts, so a change
    // to one list does not discard the counts of the other.
    if (m_countedSpeakers.constData() != m_speakers.constData() || m_countedSpeakers.size() != m_speakers.size()) {
        m_speakerFolderCounts.clear();
        for (const StoredSpeaker &speaker : m_speakers)
            if (speaker.folderId)
                ++m_speakerFolderCounts[*speaker.folderId];
        m_countedSpeakers = m_speakers;
    }
    return m_speakerFolderCounts.value(folderId);
}

QStringList LibraryViewModel::folderAncestorIds(LibraryFolderDomain domain, const QString &folderId) const
{
    QStringList path = folderTree(domain).pathIds(folderId);
    // The path ends with the folder itself, which is not its own ancestor: a, b, c becomes a, b.
    // The test is needed because removeLast() must not be called on an empty list.
    if (!path.isEmpty())
        path.removeLast();
    return path;
}

void LibraryViewModel::requestNewFolder() { requestCreateFolder(folderDomain(m_selectedSection), std::nullopt); }

void LibraryViewModel::requestCreateFolder(LibraryFolderDomain domain, const std::optional<QString> &parentFolderId)
{
    // A parent that is gone or belongs to the other domain opens no editor.
    if (parentFolderId && !folderNode(domain, *parentFolderId))
        return;
    LibraryFolderEditorRequest request;
    // A fresh id for each request lets submitFolderEditor() tell, after its await, whether the
    // open editor is still the one it was called for.
    request.id = QUuid::createUuid();
    request.mode = parentFolderId ? LibraryFolderEditorMode::createChild(domain, *parentFolderId)
                                  : LibraryFolderEditorMode::createRoot(domain);
    request.title = tr("New Folder", "Folder editor title for a new folder");
    request.confirmTitle = tr("Create", "Folder editor button that creates the folder");
    setPendingFolderEditor(request);
}

void LibraryViewModel::requestRenameFolder(LibraryFolderDomain domain, const QString &folderId)
{
    const auto node = folderNode(domain, folderId);
    if (!node)
        return;
    LibraryFolderEditorRequest request;
    request.id = QUuid::createUuid();
    request.mode = LibraryFolderEditorMode::rename(domain, folderId);
    request.title = tr("Rename Folder", "Folder editor title for a rename");
    request.confirmTitle = tr("Rename", "Folder editor button that renames the folder");
    request.initialName = node->name;
    setPendingFolderEditor(request);
}

void LibraryViewModel::requestRenameSelectedFolder()
{
    if (const auto node = selectedFolderNode())
        requestRenameFolder(node->domain, node->id);
}

// Checks the name, stores it and reloads. A blank name, a duplicate or a failed call leaves the
// editor open for another try.
QCoro::Task<> LibraryViewModel::submitFolderEditor(QString name)
{
    QPointer<LibraryViewModel> self(this);
    if (!m_pendingFolderEditor)
        co_return;
    // A copy, because the pending request can be replaced during the await. The mode below refers
    // into this copy and so stays valid.
    const LibraryFolderEditorRequest request = *m_pendingFolderEditor;
    const LibraryFolderEditorMode &mode = request.mode;
    const QString trimmed = limitedFolderName(name);
    if (trimmed.isEmpty())
        co_return;

    // The same name twice in one place cannot be told apart in the sidebar or in an export.
    std::optional<QString> parent;
    // For a new top-level folder neither branch applies and the parent stays empty, which makes
    // folders() return the top level for the comparison.
    if (mode.kind == LibraryFolderEditorMode::Kind::createChild) {
        parent = mode.folderId;
    } else if (mode.kind == LibraryFolderEditorMode::Kind::rename) {
        const auto renamed = folderNode(mode.domain, mode.folderId);
        // The folder was removed while the editor was open. There is nothing left to rename, so
        // the editor closes.
        if (!renamed) {
            setPendingFolderEditor(std::nullopt);
            co_return;
        }
        parent = renamed->parentId;
    }
    for (const auto &sibling : folders(mode.domain, parent)) {
        // A folder is not compared with itself, so a rename from "notes" to "Notes" passes,
        // although case is otherwise ignored. For a new child, folderId is the parent, which is
        // not among its own children.
        if (sibling.id != mode.folderId && sibling.name.compare(trimmed, Qt::CaseInsensitive) == 0) {
            setErrorMessage(tr("A folder named “%1” already exists here.", "Refusal of a duplicate folder name").arg(sibling.name));
            co_return;
        }
    }

    const std::shared_ptr<SessionServiceProtocol> service = m_sessionService;
    if (!service)
        co_return;
    try {
        switch (mode.kind) {
        case LibraryFolderEditorMode::Kind::createRoot:
        case LibraryFolderEditorMode::Kind::createChild: {
            auto creating = service->createFolder(trimmed, parent, mode.domain);
            co_await std::move(creating);
            break;
        }
        case LibraryFolderEditorMode::Kind::rename: {
            auto renaming = service->renameFolder(mode.folderId, trimmed);
            co_await std::move(renaming);
            break;
        }
        }
    } catch (...) {
        if (self)
            reportError(tr("The folder could not be saved"), std::current_exception());
        co_return;
    }
    if (!self)
        co_return;
    // A newer request that arrived meanwhile stays open.
    if (m_pendingFolderEditor && m_pendingFolderEditor->id == request.id)
        setPendingFolderEditor(std::nullopt);
    // The created or renamed folder is not entered in the tree here; the reload has to bring it
    // in.
    co_await loadData();
}

QCoro::Task<> LibraryViewModel::requestDeleteFolder(LibraryFolderDomain domain, QString folderId)
{
    QPointer<LibraryViewModel> self(this);
    const auto node = folderNode(domain, folderId);
    if (!node)
        co_return;
    // The store would delete the subfolders and unfile the items silently; ask to empty it
    // first instead.
    if (folderCount(domain, folderId) > 0 || !folderTree(domain).children(folderId).isEmpty()) {
        setBlockedFolderDelete(LibraryFolderTarget{domain, folderId, node->name});
        co_return;
    }
    const std::shared_ptr<SessionServiceProtocol> service = m_sessionService;
    if (!service)
        co_return;
    try {
        auto deleting = service->deleteFolder(folderId);
        co_await std::move(deleting);
    } catch (...) {
        if (self)
            reportError(tr("The folder could not be deleted"), std::current_exception());
        co_return;
    }
    if (!self)
        co_return;
    // The selection leaves the deleted folder before the reload, so it does not go on pointing to
    // a folder that no longer exists.
    if (m_selectedSidebarItem == LibrarySidebarItem::folder(domain, folderId))
        setSelectedSidebarItem(LibrarySidebarItem::smartView(librarySection(domain), LibrarySmartViewKind::all));
    co_await loadData();
}

QCoro::Task<> LibraryViewModel::requestDeleteSelectedFolder()
{
    if (const auto node = selectedFolderNode())
        co_await requestDeleteFolder(node->domain, node->id);
}

QList<LibraryFolderMoveDestination> LibraryViewModel::folderMoveDestinations(LibraryFolderDomain domain, const QString &folderId) const
{
    // The qualifier is needed: without it the name finds this member instead of the free function
    // in the namespace.
    return core::folderMoveDestinations(folderTree(domain), domain, folderId);
}

// An empty parent moves the folder to the top level. True means that the service made the move,
// even if the model is gone afterwards.
QCoro::Task<bool> LibraryViewModel::moveFolder(LibraryFolderDomain domain, QString folderId, std::optional<QString> parentFolderId)
{
    QPointer<LibraryViewModel> self(this);
    const FolderTreeSnapshot &tree = folderTree(domain);
    const auto folder = tree.folder(folderId);
    if (!folder)
        co_return false;
    // With A above B above C, moving A under C is refused because C lies in A's subtree and the
    // move would close a loop. Moving C under A is allowed.
    if (parentFolderId) {
        // Another domain, the folder itself or anything below it: refused before the store.
        if (!tree.contains(*parentFolderId) || tree.subtreeIds(folderId).contains(*parentFolderId))
            co_return false;
    }
    // The folder is already there, at the top level too when both parents are empty, so neither a
    // service call nor a reload is made.
    if (folder->parentId == parentFolderId)
        co_return false;
    const std::shared_ptr<SessionServiceProtocol> service = m_sessionService;
    if (!service)
        co_return false;
    try {
        auto moving = service->moveFolder(folderId, parentFolderId);
        co_await std::move(moving);
    } catch (...) {
        if (self)
            reportError(tr("The folder could not be moved"), std::current_exception());
        co_return false;
    }
    if (!self)
        co_return true;
    co_await loadData();
    co_return true;
}

QList<LibraryFolderMoveDestination> LibraryViewModel::moveDestinationsForSelectedFolder() const
{
    const auto node = selectedFolderNode();
    return node ? folderMoveDestinations(node->domain, node->id) : QList<LibraryFolderMoveDestination>();
}

QCoro::Task<bool> LibraryViewModel::moveSelectedFolder(std::optional<QString> parentFolderId)
{
    const auto node = selectedFolderNode();
    if (!node)
        co_return false;
    co_return co_await moveFolder(node->domain, node->id, std::move(parentFolderId));
}

QList<LibraryFolderMoveDestination> LibraryViewModel::moveItemDestinationsForCurrentSelection() const
{
    if (m_selectedSection == LibrarySection::speakers)
        return speakerAssignmentDestinations(m_selectedSpeakerIds);
    // While the session query does not allow actions, no destinations are offered. Speakers are
    // handled above and do not depend on it.
    if (!m_sessionQueryAllowsActions)
        return {};
    return sessionAssignmentDestinations(m_selectedSessionIds);
}

QCoro::Task<bool> LibraryViewModel::moveSelectedItems(std::optional<QString> folderId)
{
    if (m_selectedSection == LibrarySection::speakers) {
        QSet<QString> ids;
        // The speaker selection holds QUuid values while assignSpeakers() is called with text ids,
        // so each is turned into its lower-case form without braces.
        for (const QUuid &id : std::as_const(m_selectedSpeakerIds))
            ids.insert(id.toString(QUuid::WithoutBraces).toLower());
        co_return co_await assignSpeakers(std::move(ids), std::move(folderId));
    }
    // The selection is copied into the called coroutine, so a change of selection during the move
    // does not alter which sessions are moved.
    co_return co_await assignSessions(m_selectedSessionIds, std::move(folderId));
}

} // namespace orvella::core
