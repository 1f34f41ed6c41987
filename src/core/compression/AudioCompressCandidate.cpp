/*
 * Finds sessions with stored audio from directory entries alone, without opening the audio files.
 */
#include "core/compression/AudioCompressCandidate.h"

#include "core/library/SessionIdentifier.h"
#include "core/library/SessionService.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace orvella::core {

QList<AudioCompressCandidate> AudioCompressCandidate::scan(const QString &sessionsDirectory)
{
    QList<AudioCompressCandidate> candidates;
    const QDir root(sessionsDirectory);
    // QDir takes an empty path as the current directory, so it is rejected here before anything is
    // listed.
    if (sessionsDirectory.isEmpty() || !root.exists())
        return candidates;
    const QFileInfoList folders = root.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo &folder : folders) {
        if (!SessionIdentifier::isValid(folder.fileName()))
            continue;
        const QFileInfo audio(QDir(folder.filePath()).filePath(SessionService::audioFileName()));
        // isFile follows links, so a link to a regular file needs its own test. Linked session
        // folders were already left out by the listing.
        if (audio.isFile() && !audio.isSymLink())
            candidates.append({folder.fileName(), audio.size()});
    }
    // Identifiers are start times in a sortable form: newest first.
    std::sort(candidates.begin(), candidates.end(),
              [](const AudioCompressCandidate &a, const AudioCompressCandidate &b) { return a.sessionId > b.sessionId; });
    return candidates;
}

} // namespace orvella::core
