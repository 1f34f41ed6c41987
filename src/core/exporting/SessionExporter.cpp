/*
 * One session becomes the bytes of one export format. render picks the renderer and does the work
 * on the calling thread; exportSession runs that same render on the thread pool and awaits it. The
 * text formats and the PDF use just the arguments, while audio goes through the provider held by
 * the exporter and takes nothing but the session id from the metadata.
 */
#include "core/exporting/SessionExporter.h"

#include "core/audio/AudioSource.h"
#include "core/exporting/ExportRenderers.h"
#include "core/exporting/TranscriptBundle.h"
#include "core/exporting/WaveFile.h"
#include "core/library/BlockingWork.h"
#include "core/library/SessionIdentifier.h"
#include "platform/AudioPlaybackProviding.h"

#include <QCoreApplication>

namespace orvella::core {

namespace {

QString tr(const char *text, const char *comment)
{
    return QCoreApplication::translate("SessionExporter", text, comment);
}

QByteArray renderAudio(const AudioPlaybackProviding *audio, const QString &sessionId)
{
    // The provider is optional, so an exporter built without one still renders the other formats
    // and fails only here. The id is validated before the provider is asked about it.
    if (!audio || !SessionIdentifier::isValid(sessionId) || !audio->hasAudio(sessionId))
        throw ExportError(tr("This session keeps no audio to export.", "Export error of a session without audio"));
    const QByteArray pcm = audio->retrieveAudio(sessionId, {}, CancellationToken());
    // hasAudio may have said yes and the read still yield nothing. An empty result is reported as
    // an error rather than wrapped into a WAV file without samples.
    if (pcm.isEmpty())
        throw ExportError(tr("This session keeps no audio to export.", "Export error of a session without audio"));
    return floatWaveFile(pcm, kCaptureSampleRate);
}

} // namespace

SessionExporter::SessionExporter(std::shared_ptr<const AudioPlaybackProviding> audio)
    : m_audio(std::move(audio))
{
}

QByteArray SessionExporter::render(const SessionMetadata &metadata, const QList<TranscriptEntry> &entries,
                                   const BundleSpeakerMap &speakers, ExportFormat format, const QString &appVersion) const
{
    const exportrender::Input input{metadata, entries, speakers, appVersion};
    switch (format) {
    case ExportFormat::transcriptBundle: return TranscriptBundle{metadata, entries, speakers, appVersion}.toJson();
    case ExportFormat::pdf: return exportrender::pdf(input);
    case ExportFormat::audio: return renderAudio(m_audio.get(), metadata.id);
    case ExportFormat::toon: return exportrender::toon(input);
    case ExportFormat::markdown: return exportrender::markdown(input);
    case ExportFormat::jsonl: return exportrender::jsonl(input);
    case ExportFormat::srt: return exportrender::srt(input);
    case ExportFormat::vtt: return exportrender::vtt(input);
    case ExportFormat::csv: return exportrender::csv(input);
    case ExportFormat::plainText: return exportrender::plainText(input);
    case ExportFormat::syslog: return exportrender::syslog(input);
    }
    // Reached only by a value outside the listed formats, such as one cast from an integer. With
    // no default label in the switch, compilers can warn when a new format has no case.
    throw ExportError(tr("This export format is not supported.", "Export error"));
}

QCoro::Task<QByteArray> SessionExporter::exportSession(SessionMetadata metadata, QList<TranscriptEntry> entries,
                                                       BundleSpeakerMap speakers, ExportFormat format,
                                                       QString appVersion) const
{
    // The task owns everything it reads: the arguments are moved in and the exporter is copied.
    // The copy shares m_audio, so the provider stays alive even if this exporter is destroyed
    // while the work is running.
    auto future = detail::startBlocking([exporter = *this, metadata = std::move(metadata), entries = std::move(entries),
                                         speakers = std::move(speakers), format, appVersion = std::move(appVersion)] {
        return exporter.render(metadata, entries, speakers, format, appVersion);
    });
    co_return (co_await future).take();
}

} // namespace orvella::core
