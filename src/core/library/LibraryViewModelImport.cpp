// Imports and drops of the library model.
#include "core/library/LibraryViewModel.h"

#include "core/library/SessionIdentifier.h"
#include "platform/AudioImportServiceProtocol.h"
#include "platform/Logger.h"

#include <QCoreApplication>
#include <QMimeData>
#include <QPointer>

namespace orvella::core {

namespace {

const Logger &log()
{
    static const Logger logger{QStringLiteral("LibraryModel")};
    return logger;
}

QString tr(const char *text, const char *comment = nullptr)
{
    return QCoreApplication::translate("LibraryViewModel", text, comment);
}

// Counts the file in work as a part of a file: with 2 of 4 files processed and the current one
// half done, the result is 2.5 / 4 = 0.625.
double batchFraction(const AudioImportProgressSnapshot &snapshot)
{
    // Tested first, so a batch that has ended reads as full even when its count is zero or files
    // were left out.
    if (isTerminal(snapshot.phase))
        return 1.0;
    // Guards the division below against an empty batch.
    if (snapshot.totalCount <= 0)
        return 0.0;
    const double done = snapshot.processedCount + std::clamp(snapshot.currentFileFraction, 0.0, 1.0);
    return std::clamp(done / snapshot.totalCount, 0.0, 1.0);
}

// A batch of one shows the bare file name, which is empty when the snapshot carries no URL.
QString batchLabel(const AudioImportProgressSnapshot &snapshot)
{
    const QString name = snapshot.fileUrl ? snapshot.fileUrl->fileName() : QString();
    if (snapshot.totalCount <= 1)
        return name;
    // The file in work is one past those processed. After the last file the sum would overshoot,
    // so with 4 of 4 processed the label stays at 4 and does not read 5 of 4.
    const int position = std::min(snapshot.processedCount + 1, snapshot.totalCount);
    // All three values go into one arg call, because chained calls would also replace a marker
    // such as %2 inside a file name.
    return tr("%1 (%2 of %3)", "Import progress: file name, its position and the number of files")
        .arg(name, QString::number(position), QString::number(snapshot.totalCount));
}

// Runs an operation nobody awaits to its end; a failure is logged, never lost.
QCoro::Task<> detached(QCoro::Task<> task)
{
    // The task is a by-value parameter and so lives in this coroutine's frame until it ends.
    // Catching here matters because no caller is left to receive the exception.
    try {
        co_await std::move(task);
    } catch (...) {
        log().error(QStringLiteral("A library task failed: ") + errorDescription(std::current_exception()));
    }
}

} // namespace

// ---- import -------------------------------------------------------------------------------------

bool LibraryViewModel::canImportAudio() const { return m_audioImportService != nullptr && m_sessionService != nullptr; }

// Value and label signal separately, so a label that stays the same during one file causes no
// signal while the fraction moves.
void LibraryViewModel::setImportProgress(double value, QString label)
{
    if (assignValue(m_importProgressValue, value))
        emit importProgressValueChanged();
    if (assignValue(m_importProgressLabel, std::move(label)))
        emit importProgressLabelChanged();
}

void LibraryViewModel::setIsImportDropTargeted(bool targeted)
{
    if (assignValue(m_isImportDropTargeted, targeted))
        emit isImportDropTargetedChanged();
}

// Feeds the progress properties from the service's stream until the stream ends or the model is
// gone. One loop serves all batches of this model, however many imports start it.
QCoro::Task<> LibraryViewModel::followImportProgress()
{
    QPointer<LibraryViewModel> self(this);
    if (!m_audioImportService || m_followingImportProgress)
        co_return;
    // Set before the first suspension, so a second import that starts meanwhile returns above and
    // does not open a second stream.
    m_followingImportProgress = true;
    // Only the stream is kept: a suspended frame never keeps the import service alive.
    std::unique_ptr<AudioImportProgressStream> stream = m_audioImportService->progressUpdates();
    while (stream) {
        auto next = stream->next();
        const std::optional<AudioImportProgressSnapshot> snapshot = co_await std::move(next);
        // The flag is left alone on this path, as it went away with the model.
        if (!self)
            co_return;
        // An empty value marks the end of the stream. Leaving by break reaches the reset below,
        // which lets a later import subscribe again.
        if (!snapshot)
            break;
        if (!m_importBatches.contains(snapshot->batchId))
            continue; // another part of the application imports too
        // The batch that reports processing takes over the display. With A processing and B
        // waiting, B's snapshots are passed over until B itself reports this phase.
        if (snapshot->phase == AudioImportPhase::processing)
            m_processingBatch = snapshot->batchId;
        // Before any batch is processing, snapshots of all known batches may be shown.
        if (!m_processingBatch || *m_processingBatch == snapshot->batchId)
            setImportProgress(batchFraction(*snapshot), batchLabel(*snapshot));
    }
    m_followingImportProgress = false;
}

// Queues the files as one batch, waits for its result and then updates the error and the library.
// Several calls can be suspended here at once, so the importing state belongs to the list of
// batches and not to one call.
QCoro::Task<> LibraryViewModel::importAudioFiles(QList<MediaImportSource> sources, std::optional<LibrarySidebarItem> destination)
{
    QPointer<LibraryViewModel> self(this);
    const std::shared_ptr<AudioImportServiceProtocol> service = m_audioImportService;
    if (!service || sources.isEmpty())
        co_return;
    // Only a session folder is a destination; the smart views and speaker folders file nothing.
    std::optional<QString> folderId;
    // A destination that fails these tests, such as a folder deleted meanwhile, does not stop the
    // import; the files just come in without a folder.
    if (destination && destination->isFolder() && destination->domain() == LibraryFolderDomain::sessions
        && m_sessionFolderTree.contains(destination->folderId()))
        folderId = destination->folderId();

    followImportProgress(); // subscribed before the batch exists, so no snapshot is missed
    auto queuing = service->importSources(sources, folderId);
    const QUuid batch = co_await std::move(queuing);
    if (!self)
        co_return;
    // Read before the batch joins the list, so that only the import that begins the importing
    // state resets the progress and signals. A second batch leaves the first one's progress as it
    // is.
    const bool wasImporting = isImporting();
    m_importBatches.append(batch);
    if (!wasImporting) {
        // One file can be named at once; for several the label stays empty until a snapshot
        // supplies it.
        setImportProgress(0, sources.size() == 1 ? sources.first().displayName() : QString());
        emit isImportingChanged();
    }

    auto waiting = service->batchResult(batch);
    const AudioImportBatchResult result = co_await std::move(waiting);
    if (!self)
        co_return;
    // A cancelled batch was already taken out by cancelActiveImportBatch, which did this reset
    // itself. The removal count is then 0, and the signal is not sent twice.
    if (m_importBatches.removeAll(batch) > 0 && m_importBatches.isEmpty()) {
        m_processingBatch.reset();
        setImportProgress(0, QString());
        emit isImportingChanged();
    }
    // Not an either-or with the reload below: a batch with 3 imported and 1 failed file shows the
    // alert and also loads the new sessions.
    if (!result.failures.isEmpty()) {
        const ErrorAlert alert = importFailureAlert(result.failures);
        setError(alert.title, alert.message);
    }
    if (!result.successes.isEmpty())
        co_await loadData();
}

LibraryViewModel::ErrorAlert LibraryViewModel::importFailureAlert(const QList<AudioImportFailure> &failures)
{
    // A URL without a file name, for instance one that ends in a slash, falls back to its full
    // display text so that the line is not left nameless.
    const auto nameOf = [](const AudioImportFailure &failure) {
        const QString name = failure.fileUrl.fileName();
        return name.isEmpty() ? failure.fileUrl.toDisplayString(QUrl::PreferLocalFile) : name;
    };
    if (failures.size() == 1)
        return {tr("Could Not Import %1", "Title of the alert for one file that could not be imported").arg(nameOf(failures.first())),
                failures.first().reason};
    // One line per failure, the name and then its reason, in the order of the failures.
    QStringList lines;
    for (const auto &failure : failures)
        lines.append(nameOf(failure) + QStringLiteral(": ") + failure.reason);
    // The count is passed as the number that replaces %n and selects the plural form.
    return {tr("Could Not Import %n Files", "Title of the alert for several files that could not be imported", int(failures.size())),
            lines.join(QLatin1Char('\n'))};
}

// Takes the batch out of the list before the service has acted on the cancel. From then on
// followImportProgress ignores its snapshots, and the suspended importAudioFiles finds nothing to
// remove when the result comes.
void LibraryViewModel::cancelActiveImportBatch()
{
    if (m_importBatches.isEmpty() || !m_audioImportService)
        return;
    // Prefers the batch in work if it still belongs to this model, otherwise the one queued first.
    const QUuid batch = m_processingBatch && m_importBatches.contains(*m_processingBatch) ? *m_processingBatch
                                                                                          : m_importBatches.first();
    m_importBatches.removeAll(batch);
    // Cleared so that the batches that remain may show their progress again.
    m_processingBatch.reset();
    // Not awaited, so the display changes at once; a failed cancel ends up in the log.
    detached(m_audioImportService->cancelBatch(batch));
    if (m_importBatches.isEmpty()) {
        setImportProgress(0, QString());
        emit isImportingChanged();
    }
}

// ---- drops --------------------------------------------------------------------------------------

bool LibraryViewModel::isDropTargetValid(const LibraryDragPayload &payload, const LibrarySidebarItem &item) const
{
    // The contract judges kind and domain alone; the tests after it look at the ids and the
    // folders that exist now.
    if (!LibraryDragContract::canHandle({LibraryDragDescriptor{payload.kind, payload.domain}}, item))
        return false;
    if (payload.itemIds.isEmpty() || payload.itemIds.size() > LibraryDragPayload::maximumItemCount)
        return false;
    // Sessions and speakers have separate folder trees, so the payload's domain decides where the
    // target is looked up.
    const FolderTreeSnapshot &tree = folderTree(payload.domain);
    if (item.isFolder() && !tree.contains(item.folderId()))
        return false;
    switch (payload.kind) {
    case LibraryDragPayload::Kind::sessions:
        // One malformed or unknown id refuses the whole payload, so no part of it is moved.
        return std::all_of(payload.itemIds.cbegin(), payload.itemIds.cend(), [this](const QString &id) {
            return SessionIdentifier::isValid(id) && m_sessionIndexById.contains(id);
        });
    case LibraryDragPayload::Kind::speakers:
        return std::all_of(payload.itemIds.cbegin(), payload.itemIds.cend(), [this](const QString &id) {
            // Text that is no UUID parses to the null id, which is refused before the lookup.
            const QUuid uuid = QUuid::fromString(id);
            return !uuid.isNull() && m_speakerIndexById.contains(uuid);
        });
    case LibraryDragPayload::Kind::folder:
        break;
    }
    // Only folder payloads get here, and they move one folder at a time; handleDrop relies on this
    // when it takes the first id.
    if (payload.itemIds.size() != 1)
        return false;
    const QString &folderId = payload.itemIds.first();
    const auto folder = tree.folder(folderId);
    if (!folder)
        return false;
    // With B inside A, dropping A onto B is refused because B lies in A's subtree, and dropping B
    // onto A is refused because A is already its parent.
    if (item.isFolder()) {
        // Never into itself or below itself, nor where it already is.
        return !tree.subtreeIds(folderId).contains(item.folderId()) && folder->parentId != item.folderId();
    }
    // A folder without a parent is at the top level already, so the drop would change nothing.
    return folder->parentId.has_value(); // onto a smart view: to the top level
}

bool LibraryViewModel::canHandleDrop(const QList<LibraryDragPayload> &payloads, const LibrarySidebarItem &item) const
{
    if (payloads.isEmpty())
        return false;
    return std::all_of(payloads.cbegin(), payloads.cend(),
                       [&](const LibraryDragPayload &payload) { return isDropTargetValid(payload, item); });
}

// Applies the payloads one after another and returns true only when all succeeded. A failed
// payload neither stops the later ones nor undoes the earlier ones.
QCoro::Task<bool> LibraryViewModel::handleDrop(QList<LibraryDragPayload> payloads, LibrarySidebarItem item)
{
    QPointer<LibraryViewModel> self(this);
    // Everything is checked before anything is applied.
    if (!canHandleDrop(payloads, item))
        co_return false;
    // Any target that is not a folder becomes the empty value, which takes the items out of their
    // folders or the folder to the top level.
    const std::optional<QString> folderId = item.isFolder() ? std::optional<QString>(item.folderId()) : std::nullopt;
    bool handled = true;
    for (const auto &payload : payloads) {
        bool done = false;
        switch (payload.kind) {
        case LibraryDragPayload::Kind::sessions:
            // Turning the list into a set also drops ids that occur twice.
            done = co_await assignSessions(QSet<QString>(payload.itemIds.cbegin(), payload.itemIds.cend()), folderId);
            break;
        case LibraryDragPayload::Kind::speakers:
            done = co_await assignSpeakers(QSet<QString>(payload.itemIds.cbegin(), payload.itemIds.cend()), folderId);
            break;
        case LibraryDragPayload::Kind::folder:
            done = co_await moveFolder(payload.domain, payload.itemIds.first(), folderId);
            break;
        }
        // The remaining payloads are left out once the model is gone, as applying them needs its
        // members.
        if (!self)
            co_return done;
        handled = handled && done;
    }
    co_return handled;
}

// Hands back the payload last stored by itemProvider, but only if domain and kind both match; a
// mismatch leaves the cache untouched.
std::optional<LibraryDragPayload> LibraryViewModel::cachedDragPayload(LibraryFolderDomain domain, LibraryDragPayload::Kind kind) const
{
    if (m_cachedDragPayload && m_cachedDragPayload->domain == domain && m_cachedDragPayload->kind == kind)
        return m_cachedDragPayload;
    return std::nullopt;
}

void LibraryViewModel::clearCachedDragPayload() { m_cachedDragPayload.reset(); }

// Dragging a selected speaker takes the whole selection along, in the order of the library;
// dragging an unselected one takes that speaker alone and leaves the selection out.
LibraryDragPayload LibraryViewModel::speakerDragPayload(const QUuid &speakerId) const
{
    QStringList ids;
    if (m_selectedSpeakerIds.contains(speakerId)) {
        for (const auto &speaker : m_speakers)
            if (m_selectedSpeakerIds.contains(speaker.id))
                ids.append(speaker.id.toString(QUuid::WithoutBraces).toLower());
    }
    // Also covers a selection that names speakers no longer in the list, so the payload has at
    // least the dragged id.
    if (ids.isEmpty())
        ids.append(speakerId.toString(QUuid::WithoutBraces).toLower());
    return LibraryDragPayload::speakers(ids);
}

// Offers the same bytes under a generic type and under one for the kind, so a target can tell from
// the formats alone what is dragged. The caller owns the returned data.
std::unique_ptr<QMimeData> LibraryViewModel::itemProvider(const LibraryDragPayload &payload)
{
    auto data = std::make_unique<QMimeData>();
    const QByteArray encoded = payload.encoded();
    data->setData(LibraryDragTypes::generic(), encoded);
    switch (payload.kind) {
    case LibraryDragPayload::Kind::sessions: data->setData(LibraryDragTypes::sessions(), encoded); break;
    case LibraryDragPayload::Kind::speakers: data->setData(LibraryDragTypes::speakers(), encoded); break;
    case LibraryDragPayload::Kind::folder:
        // Folders occur in both domains, so the domain is written into the type name, where it can
        // be read without decoding the bytes.
        data->setData(LibraryDragTypes::folder() + QStringLiteral(";domain=") + libraryFolderDomainWord(payload.domain), encoded);
        break;
    }
    // Kept until the next drag replaces it or clearCachedDragPayload is called; returning the data
    // does not clear it.
    m_cachedDragPayload = payload;
    return data;
}

} // namespace orvella::core
