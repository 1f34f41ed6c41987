#pragma once

#include "core/library/StoredSpeaker.h"

#include <QCoroTask>
#include <QList>
#include <QMutex>
#include <QString>

#include <memory>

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

private:
    std::shared_ptr<SessionIndex> index() const;

    mutable QMutex m_mutex;
    std::shared_ptr<SessionIndex> m_index;
};

} // namespace orvella::core
