#pragma once

#include "core/library/StoredSpeaker.h"

#include <QCoroTask>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QUuid>

#include <atomic>
#include <memory>
#include <optional>

namespace orvella::core {

class SessionIndex;

// The store of known speakers and their voice profiles, kept in the library index. It exists
// before the library is open (the speaker services are built at launch) and is attached to the
// index when `LibraryStartup::open` succeeds; until then its operations throw LibraryNotOpenError.
class SpeakerMemoryService
{
public:
    SpeakerMemoryService() = default;

    void attach(std::shared_ptr<SessionIndex> index);
    bool isAttached() const;

    // All stored speakers in the store's order (creation order), withdrawn ones included.
    QCoro::Task<QList<StoredSpeaker>> listSpeakers();
    // The same on the calling thread, for work that already runs off the main thread.
    QList<StoredSpeaker> listSpeakersBlocking() const;
    // Grows with every change of the stored speakers (and with a new index), so readers that
    // keep a copy know when to read again. Any thread.
    quint64 changeRevision() const { return m_changeRevision.load(); }
    // Writers of speakers outside this service announce their change here.
    void noteSpeakersChanged() { ++m_changeRevision; }
    // Stores a new speaker with its voice profile at once.
    QCoro::Task<StoredSpeaker> enrollSpeaker(QString name, QList<float> embedding, QString modelIdentifier,
                                             double speechDuration);

    // Deletes a speaker and its voice profile. Only for a speaker that owns no speech in any
    // session (one just enrolled whose speech could not be moved to it): speech attributed to a
    // removed speaker shows as an unknown speaker. Throws SpeakerNotFoundError.
    QCoro::Task<> removeSpeaker(QUuid speakerId);
    // Gives a speaker a new name (trimmed, not empty). Throws SpeakerNotFoundError.
    QCoro::Task<> renameSpeaker(QUuid speakerId, QString name);
    // Files speakers in a speaker folder, or out of every folder with none. Throws
    // SpeakerNotFoundError (nothing filed) or the folder errors of the index.
    QCoro::Task<> assignSpeakers(QSet<QUuid> speakerIds, std::optional<QString> folderId);
    // Merges the other speakers into `primaryId` and deletes them, in one write: the primary
    // keeps its name and folder, takes the earliest creation and the latest last-seen date and
    // the sum of enrolled speech, and its voice profile becomes the speech-weighted mean of the
    // profiles made by the same extractor (others cannot be compared and are dropped). Unknown
    // other identifiers are ignored. Returns the primary as stored. Throws SpeakerNotFoundError
    // for an unknown primary.
    QCoro::Task<StoredSpeaker> mergeSpeakers(QUuid primaryId, QSet<QUuid> otherIds);

    // The merged record `mergeSpeakers` writes, from the primary and the others; pure.
    static StoredSpeaker mergedSpeaker(const StoredSpeaker &primary, const QList<StoredSpeaker> &others);

private:
    std::shared_ptr<SessionIndex> index() const;

    mutable QMutex m_mutex;
    std::atomic<quint64> m_changeRevision{0};
    std::shared_ptr<SessionIndex> m_index;
};

} // namespace orvella::core
