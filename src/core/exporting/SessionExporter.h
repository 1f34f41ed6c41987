#pragma once

#include "core/exporting/ExportFormat.h"
#include "core/exporting/SessionExportTypes.h"

#include <QByteArray>
#include <QCoroTask>

#include <memory>

namespace orvella {
class AudioPlaybackProviding;
}

namespace orvella::core {

// Renders one session in one export format. Every format but the audio is made from the
// session's metadata, its (de-duplicated) entries and its speaker map alone; the audio is the
// session's retained audio, read decrypted through the audio provider.
class SessionExporter
{
public:
    explicit SessionExporter(std::shared_ptr<const AudioPlaybackProviding> audio = {});

    // The export's bytes. The work runs on the thread pool; the coroutine resumes on the
    // caller's thread. Throws ExportError (or the audio provider's error) on failure.
    QCoro::Task<QByteArray> exportSession(SessionMetadata metadata, QList<TranscriptEntry> entries, BundleSpeakerMap speakers,
                                          ExportFormat format, QString appVersion) const;

    // The same rendering, blocking the calling thread; any thread.
    QByteArray render(const SessionMetadata &metadata, const QList<TranscriptEntry> &entries,
                      const BundleSpeakerMap &speakers, ExportFormat format, const QString &appVersion) const;

private:
    std::shared_ptr<const AudioPlaybackProviding> m_audio;
};

} // namespace orvella::core
