#pragma once

#include <QList>
#include <QString>

namespace orvella::core {

// A session whose retained audio may still be compressed: its folder holds `audio.enc`.
// Whether the audio is already compressed is only known with the session's key, so the
// session store decides that when it is asked to compress.
struct AudioCompressCandidate
{
    QString sessionId;
    qint64 audioBytes = 0; // size of the stored file

    // Session folders (named by a valid session identifier, not hidden) in `sessionsDirectory`
    // that hold retained audio, newest session first. A missing or unreadable folder gives none.
    static QList<AudioCompressCandidate> scan(const QString &sessionsDirectory);

    bool operator==(const AudioCompressCandidate &) const = default;
};

} // namespace orvella::core
