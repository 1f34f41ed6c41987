// The transcript's context menu: the text's standard items, then copying and sharing the text
// of the segments concerned, sharing or saving the audio of their span, and "Identify as…",
// through which the user says who spoke system-audio segments.
#include "viewer/NativeTranscriptTextView.h"

#include "core/timeline/SegmentSelection.h"
#include "platform/FileSharing.h"
#include "platform/Logger.h"
#include "platform/OrvellaError.h"
#include "viewer/SessionViewerViewModel.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QScrollBar>
#include <QTextCursor>

namespace orvella {

namespace {

// A name as a menu title: "&" would otherwise mark a mnemonic and vanish.
QString menuTitle(QString name)
{
    // The copy taken by value is the one changed, so the stored name keeps its single "&". "Q&A"
    // becomes "Q&&A", which the menu draws as "Q&A".
    return name.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// Walks the segments rather than the ids, because a QSet has no order of its own. With segments 4,
// 7, 9 and ids {9, 4} the result is 4, 9. Ids that match no segment drop out, and with
// systemAudioOnly so do segments that are not system audio.
QList<int> inTranscriptOrder(const QList<ViewerSegment> &segments, const QSet<int> &ids, bool systemAudioOnly)
{
    QList<int> ordered;
    for (const ViewerSegment &segment : segments) {
        if (ids.contains(segment.id) && (!systemAudioOnly || segment.isSystemAudio))
            ordered.append(segment.id);
    }
    return ordered;
}

} // namespace

// Decides which segments the menu acts on, in a fixed order of precedence: the highlight, then the
// line under the pointer, then the shared selection. The point is in viewport coordinates, as
// cursorForPosition expects. The result is empty without a model.
QSet<int> NativeTranscriptTextView::actionSegmentIDs(const QPoint &point) const
{
    if (!m_model)
        return {};
    const QTextCursor cursor = textCursor();
    if (cursor.hasSelection()) {
        // The layout takes a start and a length, not two ends: a highlight from 120 to 150 is
        // passed as {120, 30}.
        const QList<int> ids = m_layout.segmentIDs({cursor.selectionStart(), cursor.selectionEnd() - cursor.selectionStart()});
        return QSet<int>(ids.cbegin(), ids.cend());
    }
    // The pointer wins over the shared selection when nothing is highlighted.
    if (const NativeTranscriptDocument::Span *span = m_layout.span(cursorForPosition(point).position()))
        return {span->id};
    return m_model->selection()->selectedIDs();
}

// Builds the menu without showing it; contextMenuEvent shows it and arranges its deletion. The
// acting segments are worked out once and copied into the actions, so a selection that changes
// while the menu is open does not change what an item applies to.
QMenu *NativeTranscriptTextView::buildContextMenu(const QPoint &point)
{
    // "Select All" and "Copy" act on the whole text.
    buildWholeText();
    // The standard menu wants document coordinates while the point is relative to the viewport, so
    // the scroll offsets are added: (10, 20) with the text scrolled down by 300 becomes (10, 320).
    const QPoint documentPoint = point + QPoint(horizontalScrollBar()->value(), verticalScrollBar()->value());
    QMenu *menu = createStandardContextMenu(documentPoint);
    // Qt may return no standard menu, depending on the text's interaction flags; the items below
    // need one to go into.
    if (!menu)
        menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("transcript-context-menu"));
    // Without a model only the standard items are offered.
    if (!m_model)
        return menu;
    SessionViewerViewModel *model = m_model;

    // Must come before actionSegmentIDs: a highlight that no longer matches the model's selection
    // collapses here, and would otherwise still decide which segments the items act on.
    reconcileSharedSelection();
    m_lastMenuPoint = point;
    const QSet<int> acting = actionSegmentIDs(point);

    menu->addSeparator();
    appendSnippetItems(menu, acting);

    // Only system-audio segments can be given a speaker here. If none is among the acting ones,
    // the menu ends without the submenu.
    const QList<int> speech = inTranscriptOrder(model->segments(), acting, true);
    if (speech.isEmpty())
        return menu;
    menu->addSeparator();
    const QString title = speech.size() == 1
                              ? tr("Identify as…", "Context menu for speaker reassignment")
                              : tr("Identify %n segments as…", "Context menu for bulk speaker reassignment", int(speech.size()));
    QMenu *identify = menu->addMenu(title);
    identify->setObjectName(QStringLiteral("transcript-identify-menu"));
    // Read out under its title.
    identify->setAccessibleName(title);
    // Taken from the filtered list and not from the acting set, so a highlight that also covers
    // other lines reassigns only its system-audio ones.
    const QSet<int> ids(speech.cbegin(), speech.cend());
    // The menu stays open while the event loop runs, so the model may be gone when an item is
    // chosen; each action checks this pointer first.
    QPointer<SessionViewerViewModel> target(model);

    identify->addAction(tr("This is me", "Mark this detected speaker as the microphone user"), this, [target, ids] {
        if (!target)
            return;
        // "This is me" acts on the selection: these segments become it first.
        target->selectTranscriptSegments(ids);
        target->identifySelectedAsMicrophoneUser();
    });
    identify->addAction(tr("Mark as unassigned", "Clear selected speech attribution"), this, [target, ids] {
        if (target)
            target->reassignSegments(ids, std::nullopt);
    });
    identify->addSeparator();

    // Speakers already heard in this session are listed first and the remaining known ones after
    // them. The lambda below is run once for each group.
    const QSet<QUuid> inSession = model->sessionSpeakerIds();
    const auto addSpeakers = [&](bool fromSession) {
        int added = 0;
        for (const core::StoredSpeaker &speaker : model->knownSpeakers()) {
            // Keeps the speakers whose presence in the session equals the flag, so the two passes
            // together list each known speaker once.
            if (inSession.contains(speaker.id) != fromSession)
                continue;
            // The speaker is captured by value, since the loop variable ends with the loop and the
            // action runs much later.
            identify->addAction(menuTitle(speaker.name), this, [target, ids, speaker] {
                if (target)
                    target->reassignSegments(ids, speaker);
            });
            ++added;
        }
        return added;
    };
    const int sessionCount = addSpeakers(true);
    // The separator between the groups is added only when both have entries.
    bool othersExist = false;
    for (const core::StoredSpeaker &speaker : model->knownSpeakers())
        othersExist = othersExist || !inSession.contains(speaker.id);
    if (sessionCount > 0 && othersExist)
        identify->addSeparator();
    addSpeakers(false);
    if (!model->knownSpeakers().isEmpty())
        identify->addSeparator();

    identify->addAction(tr("New Speaker…", "Create new speaker from segment"), this, [target, speech] {
        if (!target)
            return;
        // The segments are looked up again when the item is chosen, so the sheet gets their
        // present text and times, and any that are gone or no longer system audio are left out.
        QList<ViewerSegment> pending;
        for (const ViewerSegment &segment : target->segments()) {
            if (speech.contains(segment.id) && segment.isSystemAudio)
                pending.append(segment);
        }
        target->setPendingNewSpeakerSegments(pending);
        target->setNewSpeakerName(QString());
        // Comes last, so that the pending segments and the cleared name are in place when the
        // sheet is asked for.
        target->setShowNewSpeakerSheet(true);
    });
    return menu;
}

// Adds the copy, share and save items for the acting segments. With a highlight the shared text is
// exactly the highlighted characters; without one it is the model's snippet for whole segments.
// Expects a model and a selection already reconciled, as buildContextMenu provides.
void NativeTranscriptTextView::appendSnippetItems(QMenu *menu, const QSet<int> &acting)
{
    SessionViewerViewModel *model = m_model;
    QPointer<SessionViewerViewModel> target(model);
    QPointer<NativeTranscriptTextView> self(this);
    const QTextCursor cursor = textCursor();
    const bool highlighted = cursor.hasSelection();
    const std::optional<QString> snippet = model->snippetText(acting);

    // With a highlight the text's own Copy serves; without one it can copy nothing and would
    // stand as a second "Copy" beside ours.
    if (!highlighted) {
        // actions() returns a list of its own, so removing from the menu inside the loop does not
        // disturb the iteration. Qt names its standard copy action "edit-copy".
        for (QAction *standard : menu->actions()) {
            if (standard->objectName() == QLatin1String("edit-copy")) {
                menu->removeAction(standard);
                standard->deleteLater();
            }
        }
        QAction *copy = menu->addAction(tr("Copy", "Context menu: copy selected transcript text"), this, [target, acting] {
            if (!target)
                return;
            // The text is fetched again on choosing, while the snippet from above only decides
            // whether the item is enabled.
            if (const std::optional<QString> text = target->snippetText(acting))
                QGuiApplication::clipboard()->setText(*text, QClipboard::Clipboard);
        });
        copy->setObjectName(QStringLiteral("transcript-copy"));
        copy->setEnabled(snippet.has_value());
    }

    // Sharing goes through the desktop's "open with" chooser, offered where it answered the
    // last time it was asked; the answer for the next menu is sought meanwhile.
    const bool canShare = m_sharingAvailable;
    // Runs after the value above is read. The check may finish at once and change the member, and
    // both share items should go by the same answer.
    refreshSharingAvailability();
    const std::optional<QString> shared =
        highlighted ? m_layout.substring({cursor.selectionStart(), cursor.selectionEnd() - cursor.selectionStart()}) : snippet;
    if (shared && canShare) {
        const QString text = *shared;
        QAction *shareText = menu->addAction(tr("Share Text…", "Context menu: share transcript text"), this, [self, target, text] {
            if (self && target)
                self->shareFile(target->snippetTextFile(text));
        });
        shareText->setObjectName(QStringLiteral("transcript-share-text"));
    }
    // The audio file is written only when an audio item is chosen, not to build the menu.
    if (model->canShareSnippetAudio(acting)) {
        // Only sharing depends on the chooser; saving is offered below even where there is none.
        if (canShare) {
            QAction *shareAudio = menu->addAction(
                tr("Share Audio Range, Including Gaps…", "Context menu: share the spanning audio range for the selection"),
                this, [self, target, acting] {
                    if (!self || !target)
                        return;
                    const std::optional<QUrl> url = target->snippetAudioFileURL(acting);
                    // A missing or non-local URL becomes an empty path, which shareFile reports as
                    // a refusal.
                    self->shareFile(url && url->isLocalFile() ? std::optional<QString>(url->toLocalFile()) : std::nullopt);
                });
            shareAudio->setObjectName(QStringLiteral("transcript-share-audio"));
        }
        QAction *save = menu->addAction(
            tr("Save Audio Range, Including Gaps…", "Context menu: save the spanning audio range for the selection"), this,
            [self, acting] {
                if (self)
                    Q_EMIT self->saveAudioRequested(acting);
            });
        save->setObjectName(QStringLiteral("transcript-save-audio"));
    }
}

// Switches to another service and starts from "not available" until it answers. With a null
// service the check returns at once and sharing stays unavailable.
void NativeTranscriptTextView::setFileSharing(std::shared_ptr<FileSharing> sharing)
{
    m_sharing = std::move(sharing);
    m_sharingAvailable = false;
    // A check still running for the former service must not hold back the one for the new service;
    // its late answer is recognised by the changed pointer and dropped.
    m_checkingSharing = false;
    refreshSharingAvailability();
}

// Starts at most one check at a time and returns without waiting. The view and the service are
// passed to the coroutine as parameters, not captured: parameters are copied into its frame,
// whereas the lambda object itself is gone after this statement.
void NativeTranscriptTextView::refreshSharingAvailability()
{
    if (m_checkingSharing || !m_sharing)
        return;
    // Set before the coroutine starts, because it runs immediately up to its first suspension and
    // may already clear the flag.
    m_checkingSharing = true;
    // The service is kept alive by the task; the view may go before the answer comes.
    auto checking = [](QPointer<NativeTranscriptTextView> self, std::shared_ptr<FileSharing> sharing) -> QCoro::Task<> {
        // Stays false if the check throws, so a failed check counts as no sharing.
        bool available = false;
        try {
            available = co_await sharing->isAvailable();
        } catch (...) {
            Logger(QStringLiteral("Sharing")).warning(QStringLiteral("Sharing could not be checked: ")
                                                       + errorDescription(std::current_exception()));
        }
        // An answer from a service the view no longer uses is dropped.
        if (!self || self->m_sharing != sharing)
            co_return;
        // Cleared before the comparison below, so that an unchanged answer also lets the next menu
        // ask again.
        self->m_checkingSharing = false;
        if (available == self->m_sharingAvailable)
            co_return;
        self->m_sharingAvailable = available;
        Q_EMIT self->sharingAvailabilityChanged(available);
    }(this, m_sharing);
    // Letting go of the task object does not stop the coroutine; it runs on to its end.
    Q_UNUSED(checking);
}

// Hands a file to the sharing service and reports failure through shareRefused; success is silent.
// An empty path means the file could not be produced and is refused at once. Given a path, a
// service must be set.
void NativeTranscriptTextView::shareFile(std::optional<QString> path)
{
    if (!path) {
        Q_EMIT shareRefused(tr("The shared content could not be written to a temporary file.", "Why sharing failed"));
        return;
    }
    auto sharing = [](QPointer<NativeTranscriptTextView> self, std::shared_ptr<FileSharing> service,
                      QString file) -> QCoro::Task<> {
        QString refusal;
        try {
            co_await service->share(file, QPointer<QWidget>(self.data()));
            co_return;
        } catch (...) {
            refusal = errorDescription(std::current_exception());
        }
        // The view may have gone while the service was working; then nobody is told.
        if (self)
            Q_EMIT self->shareRefused(refusal);
    }(this, m_sharing, *path);
    Q_UNUSED(sharing);
}

void NativeTranscriptTextView::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu *menu = buildContextMenu(event->pos());
    // popup() returns at once, so the menu cannot be deleted here; it deletes itself when it
    // closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
    event->accept();
}

} // namespace orvella
