#include "core/library/SpeakerMemoryService.h"

#include "core/library/BlockingWork.h"
#include "core/library/LibraryErrors.h"
#include "core/library/SessionIndex.h"

#include <QMutexLocker>

namespace orvella::core {

void SpeakerMemoryService::attach(std::shared_ptr<SessionIndex> index)
{
    QMutexLocker lock(&m_mutex);
    m_index = std::move(index);
}

bool SpeakerMemoryService::isAttached() const { return index() != nullptr; }

std::shared_ptr<SessionIndex> SpeakerMemoryService::index() const
{
    QMutexLocker lock(&m_mutex);
    return m_index;
}

QCoro::Task<QList<StoredSpeaker>> SpeakerMemoryService::listSpeakers()
{
    auto store = index();
    if (!store)
        throw LibraryNotOpenError();
    auto future = detail::startBlocking([store] { return store->speakers(); });
    co_return (co_await future).take();
}

QCoro::Task<StoredSpeaker> SpeakerMemoryService::enrollSpeaker(QString name, QList<float> embedding,
                                                               QString modelIdentifier, double speechDuration)
{
    auto store = index();
    if (!store)
        throw LibraryNotOpenError();
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        throw SessionServiceError(QStringLiteral("A speaker needs a name."));
    StoredSpeaker speaker;
    speaker.id = QUuid::createUuid();
    speaker.name = trimmed;
    // Stored with millisecond precision; round now so the returned record equals the stored one.
    speaker.createdAt = QDateTime::fromMSecsSinceEpoch(QDateTime::currentMSecsSinceEpoch());
    speaker.lastSeenAt = speaker.createdAt;
    speaker.embedding = std::move(embedding);
    speaker.modelIdentifier = std::move(modelIdentifier);
    speaker.totalSpeechSeconds = speechDuration;
    auto future = detail::startBlocking([store, speaker] { store->upsertSpeaker(speaker); });
    (co_await future).take();
    co_return speaker;
}

} // namespace orvella::core
