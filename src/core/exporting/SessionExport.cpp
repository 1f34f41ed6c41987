#include "core/exporting/SessionExport.h"

#include "core/exporting/SessionExporter.h"
#include "core/exporting/SpeakersMap.h"
#include "core/library/BlockingWork.h"
#include "core/library/LibraryErrors.h"
#include "core/library/SpeakerMemoryService.h"
#include "core/library/TranscriptDeduplication.h"
#include "platform/SessionServiceProtocol.h"

#include <QCoreApplication>
#include <QHash>
#include <QLocale>
#include <QSaveFile>

#include <algorithm>

namespace orvella::core {

namespace {

// Speech transcribed without a speaker (an imported call, say) is named in the viewer after the
// analysed voice it overlaps most, once that voice is a stored speaker. The export names it the
// same way by taking the viewer's label of each such segment: the store's one rule decides, and
// the user's corrections, applied there after it, win as they do on screen (a segment moved to
// nobody stays unassigned). The transcript as read keeps its own labels and corrections, so only
// lines still without a speaker take one; microphone speech stays its person's.
QCoro::Task<> nameUnlabelledSpeechAsTheViewer(SessionServiceProtocol &sessions, const QString &sessionId,
                                              QList<TranscriptEntry> &entries)
{
    auto unlabelled = [](const TranscriptEntry &entry) {
        return (!entry.speaker || entry.speaker->trimmed().isEmpty()) && entry.source != AudioSource::microphone;
    };
    if (std::none_of(entries.cbegin(), entries.cend(), unlabelled))
        co_return; // a recorded session's lines all have their speaker: nothing more to read
    const SessionSpeakerPresentationSnapshot snapshot = co_await sessions.fetchSpeakerPresentationSnapshot(sessionId);
    QHash<int, QString> viewerLabels;
    for (const auto &entry : snapshot.entries) {
        if (entry.speaker && !entry.speaker->trimmed().isEmpty())
            viewerLabels.insert(entry.id, *entry.speaker);
    }
    for (auto &entry : entries) {
        if (!unlabelled(entry))
            continue;
        const auto label = viewerLabels.constFind(entry.id);
        if (label != viewerLabels.cend())
            entry.speaker = label.value();
    }
}

} // namespace

QCoro::Task<SessionExportSources> loadSessionExportSources(SessionServiceProtocol &sessions, SpeakerMemoryService *speakers,
                                                           QString sessionId)
{
    const std::optional<LibrarySession> session = co_await sessions.loadSession(sessionId);
    if (!session)
        throw SessionNotFoundError(sessionId);
    SessionExportSources sources;
    sources.metadata = SessionMetadata::from(*session);
    sources.entries = co_await sessions.loadTranscriptEntries(sessionId);
    co_await nameUnlabelledSpeechAsTheViewer(sessions, sessionId, sources.entries);
    if (speakers)
        sources.knownSpeakers = co_await speakers->listSpeakers();
    co_return sources;
}

QCoro::Task<QByteArray> renderSessionExport(SessionExportSources sources, ExportFormat format, QString appVersion,
                                            std::shared_ptr<const AudioPlaybackProviding> audio)
{
    auto future = detail::startBlocking([sources = std::move(sources), format, appVersion = std::move(appVersion),
                                         exporter = SessionExporter(std::move(audio))] {
        const QList<TranscriptEntry> entries = deduplicateEntries(sources.entries);
        const BundleSpeakerMap speakers = makeSpeakersMap(entries, sources.knownSpeakers);
        return exporter.render(sources.metadata, entries, speakers, format, appVersion);
    });
    co_return (co_await future).take();
}

QString exportApplicationVersion()
{
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral("0.0.0") : version;
}

QCoro::Task<> writeExportFile(QString path, QByteArray bytes)
{
    auto future = detail::startBlocking([path = std::move(path), bytes = std::move(bytes)] {
        QSaveFile file(path);
        // Unbuffered: a buffered short write (a full disk, a size limit) would only show at
        // commit, which then keeps the truncated file; written straight through it is seen here.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || file.write(bytes) != bytes.size()
            || !file.commit()) {
            const QString reason = file.errorString();
            file.cancelWriting();
            throw ExportError(QCoreApplication::translate("SessionExporter", "The export could not be written: %1",
                                                          "Export error; the argument is the reason")
                                  .arg(reason));
        }
    });
    (co_await future).take();
}

} // namespace orvella::core
