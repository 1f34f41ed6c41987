#include "core/library/SpeakerMemoryService.h"

#include "core/library/BlockingWork.h"
#include "core/library/LibraryErrors.h"
#include "core/library/SessionIndex.h"

#include <QMutexLocker>

#include <cmath>

namespace orvella::core {

void SpeakerMemoryService::attach(std::shared_ptr<SessionIndex> index)
{
    {
        QMutexLocker lock(&m_mutex);
        m_index = std::move(index);
    }
    noteSpeakersChanged();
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

QList<StoredSpeaker> SpeakerMemoryService::listSpeakersBlocking() const
{
    auto store = index();
    if (!store)
        throw LibraryNotOpenError();
    return store->speakers();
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
    noteSpeakersChanged();
    co_return speaker;
}

QCoro::Task<> SpeakerMemoryService::removeSpeaker(QUuid speakerId)
{
    auto store = index();
    if (!store)
        throw LibraryNotOpenError();
    auto future = detail::startBlocking([store, speakerId] { return store->deleteSpeaker(speakerId); });
    const bool removed = (co_await future).take();
    if (!removed)
        throw SpeakerNotFoundError();
    noteSpeakersChanged();
}

QCoro::Task<> SpeakerMemoryService::renameSpeaker(QUuid speakerId, QString name)
{
    auto store = index();
    if (!store)
        throw LibraryNotOpenError();
    auto future = detail::startBlocking([store, speakerId, name] { store->renameSpeaker(speakerId, name); });
    (co_await future).take();
    noteSpeakersChanged();
}

QCoro::Task<> SpeakerMemoryService::assignSpeakers(QSet<QUuid> speakerIds, std::optional<QString> folderId)
{
    auto store = index();
    if (!store)
        throw LibraryNotOpenError();
    auto future = detail::startBlocking([store, speakerIds, folderId] { store->assignSpeakers(speakerIds, folderId); });
    (co_await future).take();
}

StoredSpeaker SpeakerMemoryService::mergedSpeaker(const StoredSpeaker &primary, const QList<StoredSpeaker> &others)
{
    StoredSpeaker merged = primary;
    // Sums in double precision; each profile weighs by its enrolled speech (at least a little,
    // so a profile without recorded seconds still counts).
    QList<double> sum;
    double weights = 0;
    auto add = [&](const StoredSpeaker &speaker) {
        if (speaker.embedding.isEmpty() || speaker.modelIdentifier != merged.modelIdentifier)
            return;
        if (!sum.isEmpty() && speaker.embedding.size() != sum.size())
            return;
        if (sum.isEmpty())
            sum.fill(0.0, speaker.embedding.size());
        const double weight = std::max(speaker.totalSpeechSeconds, 1e-3);
        for (qsizetype i = 0; i < sum.size(); ++i)
            sum[i] += weight * double(speaker.embedding[i]);
        weights += weight;
    };
    // A primary without a profile adopts the extractor of the first other speaker that has one.
    if (merged.embedding.isEmpty()) {
        for (const auto &other : others) {
            if (!other.embedding.isEmpty()) {
                merged.modelIdentifier = other.modelIdentifier;
                break;
            }
        }
    }
    add(merged);
    for (const auto &other : others) {
        add(other);
        merged.totalSpeechSeconds += other.totalSpeechSeconds;
        if (other.createdAt.isValid() && (!merged.createdAt.isValid() || other.createdAt < merged.createdAt))
            merged.createdAt = other.createdAt;
        if (other.lastSeenAt.isValid() && (!merged.lastSeenAt.isValid() || other.lastSeenAt > merged.lastSeenAt))
            merged.lastSeenAt = other.lastSeenAt;
    }
    if (weights > 0) {
        double norm = 0;
        for (double value : sum)
            norm += value * value;
        norm = std::sqrt(norm);
        merged.embedding.resize(sum.size());
        for (qsizetype i = 0; i < sum.size(); ++i)
            merged.embedding[i] = float(norm > 0 ? sum[i] / norm : 0.0);
    }
    return merged;
}

QCoro::Task<StoredSpeaker> SpeakerMemoryService::mergeSpeakers(QUuid primaryId, QSet<QUuid> otherIds)
{
    auto store = index();
    if (!store)
        throw LibraryNotOpenError();
    auto future = detail::startBlocking([store, primaryId, otherIds] {
        const QList<StoredSpeaker> all = store->speakers();
        std::optional<StoredSpeaker> primary;
        QList<StoredSpeaker> others;
        for (const auto &speaker : all) {
            if (speaker.id == primaryId)
                primary = speaker;
            else if (otherIds.contains(speaker.id))
                others.append(speaker);
        }
        if (!primary)
            throw SpeakerNotFoundError();
        const StoredSpeaker merged = mergedSpeaker(*primary, others);
        QSet<QUuid> removed;
        for (const auto &other : others)
            removed.insert(other.id);
        store->replaceSpeakers(merged, removed);
        return merged;
    });
    StoredSpeaker merged = (co_await future).take();
    noteSpeakersChanged();
    co_return merged;
}

} // namespace orvella::core
