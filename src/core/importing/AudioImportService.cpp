/*
 * Imports batches of media files into the library one file at a time, with the slow decoding
 * handed to detail::startBlocking. importSources queues a batch in m_batches and starts run unless
 * it is already looping; run takes the first unended batch, awaits importItem for each file and
 * closes the batch with finishBatch. Progress travels as copies of the batch's snapshot, which
 * publish pushes into the queue of each live subscription. An ended batch stays in m_batches until
 * batchResult collects it. run, importItem and batchResult keep a copy of the shared m_alive flag
 * and test it after waiting, because the destructor may have run meanwhile.
 */
#include "core/importing/AudioImportService.h"

#include "core/audio/AudioSource.h"
#include "core/importing/AudioImportDecoder.h"
#include "core/importing/AudioImportError.h"
#include "core/importing/MediaImportSourceResolver.h"
#include "core/library/BlockingWork.h"
#include "core/library/SessionService.h"
#include "platform/Logger.h"

#include <QCoroSignal>
#include <QDir>
#include <QFileInfo>

#include <atomic>
#include <coroutine>
#include <utility>

namespace orvella::core {

namespace {

Logger &log()
{
    static Logger logger{QStringLiteral("AudioImport")};
    return logger;
}

QString tr(const char *text) { return QCoreApplication::translate("AudioImport", text); }

// Carries the decoding worker's outcome back to importItem, which derives the session's duration
// from the sample count and saves the entries as its transcript.
struct DecodedImport
{
    qint64 samples = 0;
    QList<TranscriptEntry> entries;
};

// Removes a managed copy of dropped audio together with the private folder that holds it,
// and never anything outside the managed folder.
void removeManagedTemporary(const QString &path)
{
    const QString root = QDir(MediaImportSourceResolver::managedTemporaryDropDirectory()).canonicalPath();
    const QFileInfo file(path);
    const QString holder = file.absoluteDir().canonicalPath();
    // Only a folder directly below the root passes. With the root /c/import-drops, the file
    // /c/import-drops/ab/talk.wav has the holder /c/import-drops/ab and is removed with it; a file
    // lying in the root itself has the root as holder, whose parent is /c, and is left alone.
    // Canonical paths on both sides keep symbolic links from upsetting the comparison.
    if (root.isEmpty() || holder.isEmpty() || QFileInfo(holder).absolutePath() != root)
        return;
    QDir(holder).removeRecursively();
}

} // namespace

// Held by shared_ptr, because the decoding worker and waiting batchResult calls may still use a
// batch after it has left m_batches.
struct AudioImportService::Batch
{
    QUuid id;
    QList<MediaImportSource> sources;
    std::optional<QString> destinationFolderId;
    AudioImportProgressSnapshot snapshot;
    AudioImportBatchResult result;
    TaskHandle handle;
    bool ended = false;
    // The one field the decoding worker writes, hence atomic; the progress timer copies it into
    // the snapshot on the main thread.
    std::atomic<double> fileFraction{0};
    AudioImportWakeup wakeup;
};

// One subscriber's snapshots. Its reader is resumed through one posted call per wait, however
// many snapshots arrive before the event loop runs: a signal connection resumed once per
// emission would deliver the later emissions to a wait that is already over.
struct AudioImportService::SubscriptionState
{
    std::deque<AudioImportProgressSnapshot> queue;
    bool ended = false;
    std::coroutine_handle<> reader; // the suspended next(), if any
    bool resumePosted = false;
    QObject context; // posted resumptions die with the state

    // Does nothing without a suspended reader, since the stored snapshot or the ended flag is seen
    // when next is called again. Three publishes before the event loop runs leave three queued
    // snapshots but one posted call; the reader wakes for the first and takes the other two
    // without suspending.
    void wake()
    {
        if (!reader || resumePosted)
            return;
        resumePosted = true;
        // Queued rather than direct, so that no reader runs inside publish's loop over
        // m_subscriptions, which a reader calling progressUpdates would change.
        QMetaObject::invokeMethod(
            &context,
            [this] {
                // Both fields are cleared before resuming, because the reader may call next again
                // and suspend inside resume; that new wait needs its own handle and its own posted
                // call.
                resumePosted = false;
                if (std::coroutine_handle<> waiting = std::exchange(reader, {}))
                    waiting.resume();
            },
            Qt::QueuedConnection);
    }
};

namespace {

// A template because SubscriptionState is a private type of the service, which code at namespace
// scope may not name; Subscription, being a member class, can supply it.
template<typename State>
struct SnapshotArrival
{
    State *state;

    bool await_ready() const noexcept { return !state->queue.empty() || state->ended; }
    void await_suspend(std::coroutine_handle<> waiting) noexcept
    {
        Q_ASSERT(!state->reader); // one reader per stream
        state->reader = waiting;
    }
    void await_resume() const noexcept {}
};

} // namespace

class AudioImportService::Subscription : public AudioImportProgressStream
{
public:
    explicit Subscription(std::shared_ptr<SubscriptionState> state)
        : m_state(std::move(state))
    {
    }

    QCoro::Task<std::optional<AudioImportProgressSnapshot>> next() override
    {
        // The frame keeps the state, and with it the posted resumption's receiver, while it waits.
        std::shared_ptr<SubscriptionState> state = m_state;
        while (state->queue.empty() && !state->ended)
            co_await SnapshotArrival<SubscriptionState>{state.get()};
        // The queue is tested again rather than the ended flag, so snapshots queued before the
        // end, such as a final cancelled one, are still delivered before nullopt closes the
        // stream.
        if (state->queue.empty())
            co_return std::nullopt;
        AudioImportProgressSnapshot snapshot = state->queue.front();
        state->queue.pop_front();
        co_return snapshot;
    }

private:
    std::shared_ptr<SubscriptionState> m_state;
};

// A null decoder is replaced by a default one, but importItem uses the transcriber and the
// persister without a test, so both must be given. An empty live capture test means imports never
// wait.
AudioImportService::AudioImportService(std::shared_ptr<const DefaultAudioImportDecoder> decoder,
                                       std::shared_ptr<DefaultAudioImportTranscriber> transcriber,
                                       std::shared_ptr<DefaultAudioImportPersister> persister,
                                       LiveCaptureTest isLiveCaptureActive, std::chrono::milliseconds liveCapturePollInterval,
                                       TimestampProvider fallbackTimestampProvider, QStringList startupCleanupRoots,
                                       QObject *parent)
    : QObject(parent)
    , m_decoder(decoder ? std::move(decoder) : std::make_shared<const DefaultAudioImportDecoder>())
    , m_transcriber(std::move(transcriber))
    , m_persister(std::move(persister))
    , m_isLiveCaptureActive(std::move(isLiveCaptureActive))
    , m_liveCapturePollInterval(liveCapturePollInterval)
    , m_fallbackTimestampProvider(std::move(fallbackTimestampProvider))
    , m_progressTimer(new QTimer(this))
{
    cleanUpRoots(startupCleanupRoots);
    // The decoder reports its position from a worker thread; the main thread publishes it
    // at a steady pace rather than once per packet.
    m_progressTimer->setInterval(250);
    connect(m_progressTimer, &QTimer::timeout, this, [this] {
        if (!m_current || m_current->snapshot.phase != AudioImportPhase::processing)
            return;
        const double fraction = m_current->fileFraction.load();
        // Steps below one percent are not published: after 0.40, a reading of 0.405 is dropped and
        // 0.42 goes out. The comparison also needs the snapshot's fraction reset for each file, or
        // the next file would stay silent behind the previous file's 1.
        if (fraction - m_current->snapshot.currentFileFraction >= 0.01) {
            m_current->snapshot.currentFileFraction = fraction;
            publish(m_current);
        }
    });
}

// The alive flag falls before any waiter is woken: a batchResult resumed by finishBatch would
// otherwise erase from m_batches while the loop here walks it.
AudioImportService::~AudioImportService()
{
    *m_alive = false;
    for (const auto &batch : m_batches) {
        batch->handle.cancel();
        if (!batch->ended)
            finishBatch(batch, true);
    }
    // The streams end only after the batches, so their readers still receive the cancelled
    // snapshots first.
    for (const auto &weak : m_subscriptions) {
        if (auto state = weak.lock()) {
            state->ended = true;
            state->wake();
        }
    }
}

void AudioImportService::cleanUpRoots(const QStringList &roots)
{
    for (const QString &root : roots) {
        // An empty path would make QDir stand for the current directory, whose contents would then
        // be deleted.
        if (root.isEmpty())
            continue;
        QDir dir(root);
        if (!dir.exists())
            continue;
        const auto entries = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QFileInfo &entry : entries) {
            // A symbolic link is removed as a file, even when it points to a folder, so nothing
            // behind it is touched.
            const bool removed = entry.isDir() && !entry.isSymLink() ? QDir(entry.absoluteFilePath()).removeRecursively()
                                                                      : QFile::remove(entry.absoluteFilePath());
            if (!removed)
                log().warning(QStringLiteral("Could not remove a leftover import file"));
        }
    }
}

// An empty source list still makes a batch, which run ends as completed without importing
// anything.
QCoro::Task<QUuid> AudioImportService::importSources(QList<MediaImportSource> sources,
                                                     std::optional<QString> destinationFolderId)
{
    auto batch = std::make_shared<Batch>();
    batch->id = QUuid::createUuid();
    batch->sources = std::move(sources);
    batch->destinationFolderId = std::move(destinationFolderId);
    batch->snapshot.batchId = batch->id;
    batch->snapshot.totalCount = int(batch->sources.size());
    batch->result.batchId = batch->id;
    m_batches.push_back(batch);
    log().info(QStringLiteral("Queued an import of %1 file(s)").arg(batch->sources.size()));
    // Published before run starts, so subscribers see the batch as queued before its first
    // processing snapshot.
    publish(batch);
    // A second loop would import two files at once. A loop already running finds the new batch by
    // itself, as it scans m_batches again after each batch.
    if (!m_running) {
        // The task object is dropped at the end of this block while the coroutine carries on by
        // itself.
        auto running = run();
        Q_UNUSED(running);
    }
    co_return batch->id;
}

// Also lists ended batches whose result has not been collected yet.
QCoro::Task<QList<AudioImportProgressSnapshot>> AudioImportService::batchSnapshots()
{
    QList<AudioImportProgressSnapshot> snapshots;
    for (const auto &batch : m_batches)
        snapshots.append(batch->snapshot);
    co_return snapshots;
}

QCoro::Task<std::optional<AudioImportProgressSnapshot>> AudioImportService::currentSnapshot()
{
    if (!m_current)
        co_return std::nullopt;
    AudioImportProgressSnapshot snapshot = m_current->snapshot;
    co_return snapshot;
}

// The service keeps only a weak reference, so destroying the returned stream ends the
// subscription; expired entries are swept here, when the next one is added. A new stream starts
// empty and gets no earlier snapshots, which batchSnapshots can supply.
std::unique_ptr<AudioImportProgressStream> AudioImportService::progressUpdates()
{
    auto state = std::make_shared<SubscriptionState>();
    std::erase_if(m_subscriptions, [](const auto &weak) { return weak.expired(); });
    m_subscriptions.push_back(state);
    return std::make_unique<Subscription>(state);
}

QCoro::Task<AudioImportBatchResult> AudioImportService::batchResult(QUuid batchId)
{
    auto alive = m_alive;
    std::shared_ptr<Batch> batch = findBatch(batchId);
    if (!batch) {
        AudioImportBatchResult unknown;
        unknown.batchId = batchId;
        co_return unknown;
    }
    // The flag is tested before waiting because woke is emitted just once; waiting on a batch that
    // has already ended would never return.
    while (!batch->ended) {
        auto waking = qCoro(&batch->wakeup, &AudioImportWakeup::woke);
        co_await std::move(waking);
    }
    if (*alive) // `this` is still there only while the flag says so
        std::erase(m_batches, batch);
    // Read from the local shared_ptr, so it works after the erase and after the service is gone.
    // Calls that waited together each get the result, but a later call no longer finds the batch
    // and gets an empty one.
    AudioImportBatchResult result = batch->result;
    co_return result;
}

QCoro::Task<> AudioImportService::cancelBatch(QUuid batchId)
{
    std::shared_ptr<Batch> batch = findBatch(batchId);
    if (!batch || batch->ended)
        co_return;
    log().info(QStringLiteral("Import batch cancelled"));
    batch->handle.cancel();
    // A batch that has not started ends now; the running one ends when its file stops.
    if (batch != m_current)
        finishBatch(batch, true);
    co_return;
}

std::shared_ptr<AudioImportService::Batch> AudioImportService::findBatch(const QUuid &batchId) const
{
    for (const auto &batch : m_batches) {
        if (batch->id == batchId)
            return batch;
    }
    return nullptr;
}

void AudioImportService::publish(const std::shared_ptr<Batch> &batch)
{
    for (const auto &weak : m_subscriptions) {
        if (auto state = weak.lock()) {
            state->queue.push_back(batch->snapshot);
            state->wake();
        }
    }
}

// Ends a batch exactly once, whether run, cancelBatch or the destructor comes first. The flag, the
// result and the phase are all set before woke is emitted, since a waiter may resume during the
// emission and read them.
void AudioImportService::finishBatch(const std::shared_ptr<Batch> &batch, bool cancelled)
{
    if (batch->ended)
        return;
    batch->ended = true;
    batch->result.wasCancelled = cancelled;
    batch->snapshot.phase = cancelled ? AudioImportPhase::cancelled : AudioImportPhase::completed;
    log().info(QStringLiteral("Import batch ended: %1 imported, %2 failed%3")
                   .arg(batch->result.successes.size())
                   .arg(batch->result.failures.size())
                   .arg(cancelled ? QStringLiteral(", cancelled") : QString()));
    publish(batch);
    Q_EMIT batch->wakeup.woke();
}

QDateTime AudioImportService::fallbackTimestamp() const
{
    return m_fallbackTimestampProvider ? m_fallbackTimestampProvider() : QDateTime::currentDateTime();
}

QCoro::Task<> AudioImportService::run()
{
    m_running = true;
    auto alive = m_alive;
    m_progressTimer->start();
    for (;;) {
        std::shared_ptr<Batch> batch;
        // The scan starts from the front each time, because batches may have been added, cancelled
        // or collected while a file was being imported.
        for (const auto &candidate : m_batches) {
            if (!candidate->ended) {
                batch = candidate;
                break;
            }
        }
        if (!batch)
            break;
        m_current = batch;
        // Cancellation is tested between files; within a file importItem checks the token itself.
        // A file's failure is recorded there and does not leave this loop.
        for (int index = 0; index < batch->sources.size() && !batch->handle.isCancelled(); ++index) {
            auto importing = importItem(batch, index);
            co_await std::move(importing);
            if (!*alive)
                co_return;
        }
        // Cleared before finishBatch, so code it wakes no longer finds a running batch.
        m_current.reset();
        finishBatch(batch, batch->handle.isCancelled());
    }
    m_progressTimer->stop();
    // No co_await lies between the scan that found nothing and this line, so a batch queued from
    // the main thread is either seen by that scan or starts a new run.
    m_running = false;
}

QCoro::Task<> AudioImportService::waitWhileLiveCaptureActive(CancellationToken token)
{
    while (m_isLiveCaptureActive && m_isLiveCaptureActive()) {
        // The token goes along so that a cancel can reach a batch held back by a recording.
        auto sleeping = cancellableSleep(m_liveCapturePollInterval, token);
        co_await std::move(sleeping);
    }
}

// Reports through batch->result instead of throwing: a success entry, a failure entry with its
// reason, or neither when the batch was cancelled.
QCoro::Task<> AudioImportService::importItem(std::shared_ptr<Batch> batch, int index)
{
    auto alive = m_alive;
    const MediaImportSource source = batch->sources.at(index);
    const CancellationToken token = batch->handle.token();
    batch->snapshot.fileUrl = source.fileUrl;
    batch->snapshot.currentFileFraction = 0;
    batch->fileFraction.store(0);

    // Declared outside the try block because the clean-up after it needs them; that clean-up
    // awaits, which C++ does not allow inside a catch handler.
    std::shared_ptr<SessionService> store;
    std::optional<QString> sessionId;
    std::optional<QString> failure;
    bool cancelled = false;
    try {
        auto waiting = waitWhileLiveCaptureActive(token);
        co_await std::move(waiting);
        if (!*alive)
            co_return;
        batch->snapshot.phase = AudioImportPhase::processing;
        publish(batch);

        if (!source.fileUrl.isLocalFile())
            throw AudioImportError(tr("Only files on this computer can be imported."));
        const QString path = source.fileUrl.toLocalFile();
        if (!MediaImportSourceResolver::hasImportableExtension(path))
            throw AudioImportError(tr("Files of this type cannot be imported."));

        // Checked before a session is created, so a file refused here leaves nothing in the
        // library to delete.
        auto checking = detail::startBlocking([decoder = m_decoder, path, token] { return decoder->checkDecodable(path, token); });
        const AudioImportMediaInfo info = (co_await checking).take();
        if (!*alive)
            co_return;
        token.checkCancellation();

        auto preparing = m_persister->prepareStore();
        store = co_await std::move(preparing);
        if (!*alive)
            co_return;
        token.checkCancellation();

        // A recorder writes its file as the meeting runs, so the file's last change is the
        // meeting's end.
        QDateTime startedAt = QFileInfo(path).lastModified();
        // A file last changed at 15:00:00 with a declared duration of 1800 seconds started at
        // 14:30:00. Without a declared duration the last change itself is used.
        if (startedAt.isValid() && info.declaredDuration > 0)
            startedAt = startedAt.addMSecs(-qint64(info.declaredDuration * 1000.0));
        if (!startedAt.isValid())
            startedAt = fallbackTimestamp();
        // Cuts the time to whole seconds, so createSession, the transcriber and the saved record
        // all get the same value.
        startedAt = QDateTime::fromSecsSinceEpoch(startedAt.toSecsSinceEpoch());

        const OrvellaConfiguration configuration = m_transcriber->configuration();
        auto creating = store->createSession(startedAt);
        sessionId = co_await std::move(creating);
        if (!*alive)
            co_return;

        std::shared_ptr<DefaultAudioImportTranscriber::Stream> stream = m_transcriber->begin(configuration, startedAt, token);
        const bool retainAudio = configuration.retainAudio;
        const QString id = *sessionId;
        // The worker captures copies and shared pointers but not `this`, so it can finish even if
        // the service is destroyed while it decodes.
        auto decoding = detail::startBlocking([decoder = m_decoder, info, store, id, path, stream, retainAudio, token, batch] {
            std::unique_ptr<RetainedAudioWriter> writer = retainAudio ? store->openRetainedAudioWriter(id) : nullptr;
            DecodedImport decoded;
            decoded.samples = decoder->decode(
                path,
                [&](std::span<const float> samples) {
                    // The raw bytes of the floats are copied, four per sample, so the writer does
                    // not depend on the decoder's buffer after this call.
                    if (writer)
                        writer->append(QByteArray(reinterpret_cast<const char *>(samples.data()),
                                                  qsizetype(samples.size_bytes())));
                    stream->append(samples);
                },
                token, [batch](double fraction) { batch->fileFraction.store(fraction); }, info.declaredDuration);
            decoded.entries = stream->finish();
            // Comes before writer->finish, so a cancelled import throws without finishing its
            // retained audio.
            token.checkCancellation();
            if (writer)
                writer->finish();
            return decoded;
        });
        const DecodedImport decoded = (co_await decoding).take();
        if (!*alive)
            co_return;
        token.checkCancellation();

        LibrarySession record;
        record.id = id;
        record.title = QFileInfo(path).completeBaseName();
        record.isImportedFile = true;
        record.startedAt = startedAt;
        // Counted from the samples actually decoded, not from the declared duration: at 16 kHz,
        // 480,000 samples are 30 seconds.
        record.duration = double(decoded.samples) / kCaptureSampleRate;
        auto saving = store->saveSession(record, decoded.entries);
        co_await std::move(saving);
        if (!*alive)
            co_return;
        if (batch->destinationFolderId) {
            auto filing = store->assignSessions(QSet<QString>{id}, batch->destinationFolderId);
            co_await std::move(filing);
            if (!*alive)
                co_return;
        }
        // Appended only after saving and filing, so a file whose filing throws is listed as a
        // failure alone and its session is deleted below.
        batch->result.successes.append({source.fileUrl, id, record.duration});
        log().info(QStringLiteral("Imported a file of %1 seconds with %2 transcript entries as session %3")
                       .arg(record.duration, 0, 'f', 1)
                       .arg(decoded.entries.size())
                       .arg(id));
    } catch (const CancellationError &) {
        cancelled = true;
    } catch (const OrvellaError &error) {
        failure = error.localizedDescription();
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!*alive)
        co_return;

    if ((failure || cancelled) && sessionId && store) {
        // Nothing of a file that was not imported stays in the library.
        try {
            auto deleting = store->deleteSessions(QSet<QString>{*sessionId});
            const QList<SessionDeletionResult> deleted = co_await std::move(deleting);
            // A session that cannot be deleted is only logged; the reason kept for the user stays
            // that of the import.
            for (const SessionDeletionResult &result : deleted) {
                if (result.error)
                    log().error(QStringLiteral("Could not remove the session of a failed import: %1")
                                    .arg(result.error->localizedDescription()));
            }
        } catch (const OrvellaError &error) {
            log().error(QStringLiteral("Could not remove the session of a failed import: %1").arg(error.localizedDescription()));
        }
        if (!*alive)
            co_return;
    }
    // Reached after success, failure and cancel alike, once decoding no longer needs the file. The
    // flag keeps the user's own files from being deleted.
    if (source.isManagedTemporary && source.fileUrl.isLocalFile())
        removeManagedTemporary(source.fileUrl.toLocalFile());

    if (failure) {
        log().warning(QStringLiteral("A file could not be imported: %1").arg(*failure));
        batch->result.failures.append({source.fileUrl, *failure});
        ++batch->snapshot.failedCount;
    }
    // A failed file counts as processed too: three files with one failure end at 3 processed and 1
    // failed. A cancelled file counts as neither, so the processed count can stay below the total.
    if (!cancelled) {
        ++batch->snapshot.processedCount;
        batch->snapshot.currentFileFraction = 1;
        publish(batch);
    }
}

} // namespace orvella::core
