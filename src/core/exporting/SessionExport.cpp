#include "core/exporting/SessionExport.h"

#include "core/exporting/SessionExporter.h"
#include "core/exporting/SpeakersMap.h"
#include "core/library/BlockingWork.h"
#include "core/library/LibraryErrors.h"
#include "core/library/SpeakerMemoryService.h"
#include "core/library/TranscriptDeduplication.h"
#include "platform/SessionServiceProtocol.h"

#include <QCoreApplication>
#include <QLocale>
#include <QSaveFile>

namespace orvella::core {

QCoro::Task<SessionExportSources> loadSessionExportSources(SessionServiceProtocol &sessions, SpeakerMemoryService *speakers,
                                                           QString sessionId)
{
    const std::optional<LibrarySession> session = co_await sessions.loadSession(sessionId);
    if (!session)
        throw SessionNotFoundError(sessionId);
    SessionExportSources sources;
    sources.metadata = SessionMetadata::from(*session);
    sources.entries = co_await sessions.loadTranscriptEntries(sessionId);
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
