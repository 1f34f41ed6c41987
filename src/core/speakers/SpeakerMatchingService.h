#pragma once

#include "core/library/SessionSpeakerBundle.h"
#include "core/library/StoredSpeaker.h"

#include <QCoroTask>
#include <QList>
#include <QMutex>

#include <memory>
#include <optional>
#include <span>

namespace orvella::core {

class SpeakerMemoryService;

// Recognises voices across sessions: compares a detected speaker's embedding with the voice
// profiles of the speaker memory by cosine similarity.
//
// Rules:
// - Only profiles of this service's model identifier and of the embedding's dimension are
//   ever scored, and never a withdrawn speaker.
// - A match is the best profile scoring at least the medium threshold (0.60).
// - It is confident when the score reaches the high threshold (0.85), or, for a sparse profile
//   (less than `fullEnrollmentSeconds`, 30 s, of enrolled speech), the sparse threshold (0.72):
//   a profile made from little speech is a rougher picture of the voice, so the same voice
//   scores lower against it.
// - Within one session a stored speaker is bound to one detected speaker at most, the one that
//   resembles it most; the others keep it as an unconfirmed suggestion.
//
// Thread-safe. The profiles are read once and kept until the speaker memory reports a change.
class SpeakerMatchingService
{
public:
    SpeakerMatchingService(std::shared_ptr<SpeakerMemoryService> storage, float highConfidenceThreshold = 0.85f,
                           float mediumConfidenceThreshold = 0.60f, float sparseHighConfidenceThreshold = 0.72f,
                           double fullEnrollmentSeconds = 30.0, QString modelIdentifier = {});

    // Cosine similarity, -1...1. Not a number when the two cannot be compared (different
    // lengths, empty, a value that is not finite, a zero vector); such a score passes no
    // threshold.
    static float similarity(std::span<const float> first, std::span<const float> second);
    static float similarity(const QList<float> &first, const QList<float> &second)
    {
        return similarity(std::span<const float>(first.constData(), size_t(first.size())),
                          std::span<const float>(second.constData(), size_t(second.size())));
    }

    float highConfidenceThreshold() const { return m_high; }
    float mediumConfidenceThreshold() const { return m_medium; }
    float sparseHighConfidenceThreshold() const { return m_sparseHigh; }
    double fullEnrollmentSeconds() const { return m_fullEnrollmentSeconds; }
    const QString &modelIdentifier() const { return m_modelIdentifier; }

    bool isConfident(float score, double enrolledSeconds) const;
    // Whether this profile may be scored at all.
    bool isComparable(const StoredSpeaker &profile, qsizetype dimension) const;

    // The best match among `profiles`, none below the medium threshold.
    std::optional<KnownSpeakerMatch> bestMatch(const QList<float> &embedding, const QList<StoredSpeaker> &profiles) const;
    // Fills `knownSpeakerMatch`, `knownSpeakerId` and `matchScore` of every speaker.
    void assignMatches(QList<SpeakerSessionData> &speakers, const QList<StoredSpeaker> &profiles) const;

    // The stored profiles (cached). Throws the memory's errors (LibraryNotOpenError).
    QList<StoredSpeaker> profilesBlocking() const;
    QCoro::Task<QList<StoredSpeaker>> profiles() const;
    // assignMatches over the stored profiles; off the main thread.
    QCoro::Task<QList<SpeakerSessionData>> matchSpeakers(QList<SpeakerSessionData> speakers) const;
    void matchSpeakersBlocking(QList<SpeakerSessionData> &speakers) const;

private:
    std::shared_ptr<SpeakerMemoryService> m_storage;
    float m_high;
    float m_medium;
    float m_sparseHigh;
    double m_fullEnrollmentSeconds;
    QString m_modelIdentifier;

    mutable QMutex m_mutex;
    mutable std::optional<quint64> m_cachedRevision;
    mutable QList<StoredSpeaker> m_cachedProfiles;
};

} // namespace orvella::core
