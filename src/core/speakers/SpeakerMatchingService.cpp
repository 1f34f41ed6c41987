/*
 * Scores the voice embeddings of a session's speakers against stored profiles and writes the
 * accepted match back into each speaker. matchSpeakers runs matchSpeakersBlocking as blocking
 * work, which obtains the profiles through a cache keyed by the storage's change revision and
 * hands them to assignMatches. There bestMatch picks one profile per speaker, and a second pass
 * settles which speaker keeps a profile that several of them matched. The mutex guards just the
 * cached revision and list; the scoring itself works on data passed in.
 */
#include "core/speakers/SpeakerMatchingService.h"

#include "core/library/SpeakerMemoryService.h"
#include "core/speakers/SpeakerEmbeddingExtractor.h"

#include "core/library/BlockingWork.h"

#include <cmath>
#include <limits>

namespace orvella::core {

SpeakerMatchingService::SpeakerMatchingService(std::shared_ptr<SpeakerMemoryService> storage, float highConfidenceThreshold,
                                               float mediumConfidenceThreshold, float sparseHighConfidenceThreshold,
                                               double fullEnrollmentSeconds, QString modelIdentifier)
    : m_storage(std::move(storage))
    , m_high(highConfidenceThreshold)
    , m_medium(mediumConfidenceThreshold)
    , m_sparseHigh(sparseHighConfidenceThreshold)
    , m_fullEnrollmentSeconds(fullEnrollmentSeconds)
    , m_modelIdentifier(modelIdentifier.isEmpty() ? SpeakerEmbeddingExtractor::identifier() : std::move(modelIdentifier))
{
}

float SpeakerMatchingService::similarity(std::span<const float> first, std::span<const float> second)
{
    // NaN serves as the "cannot compare" result because every ordered comparison with it is false,
    // so it fails any threshold without a separate flag.
    constexpr float notComparable = std::numeric_limits<float>::quiet_NaN();
    if (first.empty() || first.size() != second.size())
        return notComparable;
    // The sums are kept in double although the inputs are float, which limits rounding error over
    // long vectors and leaves room for the squares of large floats.
    double dot = 0, firstNorm = 0, secondNorm = 0;
    for (size_t i = 0; i < first.size(); ++i) {
        const double a = first[i], b = second[i];
        if (!std::isfinite(a) || !std::isfinite(b))
            return notComparable;
        dot += a * b;
        firstNorm += a * a;
        secondNorm += b * b;
    }
    if (firstNorm <= 0 || secondNorm <= 0 || !std::isfinite(dot) || !std::isfinite(firstNorm * secondNorm))
        return notComparable;
    // Rounding can push the quotient slightly past 1 for parallel vectors, hence the clamp.
    // Example: (3, 4) against (6, 8) gives 50 / sqrt(25 * 100) = 1.
    return float(std::clamp(dot / std::sqrt(firstNorm * secondNorm), -1.0, 1.0));
}

bool SpeakerMatchingService::isConfident(float score, double enrolledSeconds) const
{
    if (!std::isfinite(score))
        return false;
    // The comparison is strict, so a profile with exactly the full enrolment counts as full. With
    // the defaults, a score of 0.75 is confident at 12 s of speech (0.75 >= 0.72) but not at 30 s
    // (0.75 < 0.85).
    const bool sparse = enrolledSeconds < m_fullEnrollmentSeconds;
    return score >= (sparse ? m_sparseHigh : m_high);
}

bool SpeakerMatchingService::isComparable(const StoredSpeaker &profile, qsizetype dimension) const
{
    return !profile.isWithdrawn && profile.modelIdentifier == m_modelIdentifier && profile.embedding.size() == dimension
           && dimension > 0;
}

std::optional<KnownSpeakerMatch> SpeakerMatchingService::bestMatch(const QList<float> &embedding,
                                                                   const QList<StoredSpeaker> &profiles) const
{
    std::optional<KnownSpeakerMatch> best;
    for (const StoredSpeaker &profile : profiles) {
        if (!isComparable(profile, embedding.size()))
            continue;
        const float score = SpeakerEmbeddingExtractor::score(m_modelIdentifier, embedding, profile.embedding);
        // Written as a negated >= on purpose: `score < m_medium` would be false for NaN and let it
        // through.
        if (!(score >= m_medium))
            continue; // also drops a score that is not a number
        // Strictly greater, so on equal scores the profile that comes first in the list is kept.
        if (!best || score > best->similarityScore)
            best = KnownSpeakerMatch{profile.id, profile.name, score, isConfident(score, profile.totalSpeechSeconds)};
    }
    return best;
}

void SpeakerMatchingService::assignMatches(QList<SpeakerSessionData> &speakers, const QList<StoredSpeaker> &profiles) const
{
    for (SpeakerSessionData &speaker : speakers) {
        // Results of an earlier run are cleared first, so a speaker skipped below ends up with no
        // match instead of a stale one.
        speaker.knownSpeakerMatch.reset();
        speaker.knownSpeakerId.reset();
        speaker.matchScore.reset();
        // An embedding without a model identifier is still tried; one naming a different model is
        // not, since its values cannot be compared with these profiles.
        if (!speaker.embeddingModelIdentifier.isEmpty() && speaker.embeddingModelIdentifier != m_modelIdentifier)
            continue;
        speaker.knownSpeakerMatch = bestMatch(speaker.embedding, profiles);
    }
    // One stored speaker, one session speaker: the most similar one keeps the binding.
    for (qsizetype i = 0; i < speakers.size(); ++i) {
        auto &match = speakers[i].knownSpeakerMatch;
        if (!match || !match->isConfident)
            continue;
        for (qsizetype j = 0; j < speakers.size(); ++j) {
            const auto &other = speakers[j].knownSpeakerMatch;
            if (j == i || !other || other->speakerId != match->speakerId)
                continue;
            // Ties go to the lower index, so exactly one speaker wins. Scores 0.90, 0.90 and 0.87
            // for one profile leave the first confident and demote the other two. A demotion
            // changes just the flag, not the score, so the outcome does not depend on the order in
            // which speakers are visited.
            const bool otherWins = other->similarityScore > match->similarityScore
                                   || (other->similarityScore == match->similarityScore && j < i);
            if (otherWins) {
                match->isConfident = false;
                break;
            }
        }
    }
    // Runs after the conflicts are settled, because the identifier and score are to be set for
    // confirmed bindings alone; a demoted speaker keeps knownSpeakerMatch without them.
    for (SpeakerSessionData &speaker : speakers) {
        if (speaker.knownSpeakerMatch && speaker.knownSpeakerMatch->isConfident) {
            speaker.knownSpeakerId = speaker.knownSpeakerMatch->speakerId;
            speaker.matchScore = speaker.knownSpeakerMatch->similarityScore;
        }
    }
}

QList<StoredSpeaker> SpeakerMatchingService::profilesBlocking() const
{
    if (!m_storage)
        return {};
    // The revision must be read before the list. Read afterwards, it could label an old list with
    // a newer revision, and the cache would then serve that list as current.
    const quint64 revision = m_storage->changeRevision();
    {
        // The lock is dropped before storage is read, so a slow read does not block callers. Two
        // threads may therefore both read; each stores its revision and list together, so the pair
        // stays consistent.
        QMutexLocker lock(&m_mutex);
        if (m_cachedRevision == revision)
            return m_cachedProfiles;
    }
    QList<StoredSpeaker> profiles = m_storage->listSpeakersBlocking();
    QMutexLocker lock(&m_mutex);
    // A change while reading leaves the revision read before it: the next call reads again.
    m_cachedRevision = revision;
    m_cachedProfiles = profiles;
    return profiles;
}

QCoro::Task<QList<StoredSpeaker>> SpeakerMatchingService::profiles() const
{
    // The work uses this service through `this`, so the service has to outlive the call.
    auto future = detail::startBlocking([this] { return profilesBlocking(); });
    co_return (co_await future).take();
}

void SpeakerMatchingService::matchSpeakersBlocking(QList<SpeakerSessionData> &speakers) const
{
    assignMatches(speakers, profilesBlocking());
}

QCoro::Task<QList<SpeakerSessionData>> SpeakerMatchingService::matchSpeakers(QList<SpeakerSessionData> speakers) const
{
    // The lambda owns a copy of the list and is mutable so that it can fill that copy in and
    // return it.
    auto future = detail::startBlocking([this, speakers]() mutable {
        matchSpeakersBlocking(speakers);
        return speakers;
    });
    co_return (co_await future).take();
}

} // namespace orvella::core
