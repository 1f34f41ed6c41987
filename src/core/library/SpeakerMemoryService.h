#pragma once

#include "core/library/StoredSpeaker.h"

#include <QCoroTask>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QUuid>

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
    // Stores a new speaker with its voice profile at once.
    QCoro::Task<StoredSpeaker> enrollSpeaker(QString name, QList<float> embedding, QString modelIdentifier,
                                             double speechDuration);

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
    std::shared_ptr<SessionIndex> m_index;
};

} // namespace orvella::core
