#pragma once

#include "core/exporting/ExportFormat.h"
#include "core/exporting/ExportPathComponent.h"
#include "core/exporting/SessionExportTypes.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QString>

#include <memory>

namespace orvella {
class AudioPlaybackProviding;
class SessionServiceProtocol;
} // namespace orvella

namespace orvella::core {

class SpeakerMemoryService;

// The steps of exporting one session, shared by the single export and the folder export.

// Reads a session's record, its transcript and the known speakers, decrypted, off the main
// thread. Throws the store's error (SessionNotFoundError for a session that is gone).
// Without a speaker store the export names no stored speakers.
QCoro::Task<SessionExportSources> loadSessionExportSources(SessionServiceProtocol &sessions,
                                                           SpeakerMemoryService *speakers, QString sessionId);

// De-duplicates the entries, builds the speaker map and renders the format, all on the
// thread pool. Throws ExportError or the audio provider's error.
QCoro::Task<QByteArray> renderSessionExport(SessionExportSources sources, ExportFormat format, QString appVersion,
                                            std::shared_ptr<const AudioPlaybackProviding> audio);

// The application version an export records: the application's version, "0.0.0" when unset.
QString exportApplicationVersion();

// Writes `bytes` to `path` atomically (aside, then moved into place), on the thread pool: an
// existing file there is either replaced whole or left as it was. Throws ExportError.
QCoro::Task<> writeExportFile(QString path, QByteArray bytes);

} // namespace orvella::core
