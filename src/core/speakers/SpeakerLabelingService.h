#pragma once

#include "core/library/SessionSpeakerBundle.h"
#include "core/library/TranscriptEntry.h"
#include "core/speakers/VoiceMoments.h"

#include <QList>

#include <memory>
#include <optional>
#include <vector>

namespace orvella {
class SpeakerEmbeddingExtracting;
}

namespace orvella::core {

// One turn of speech as the labelling sees it: where it lies, where it was heard and its
// voice embedding (none when it held too little speech to make one).
struct EmbeddedTurn
{
    double start = 0;
    double end = 0;
    std::optional<AudioSource> source;
    QList<float> embedding;
    // The built-in extractor's statistics of the turn's speech frames; none for another's.
    // Shared: copies of a turn list do not copy them.
    std::shared_ptr<const VoiceMoments> moments;
};

// Groups a session's turns by voice and turns the groups into its detected speakers.
//
// Clustering is agglomerative with centroid linkage on cosine similarity: every turn starts as
// its own group, and the two groups whose centroids (the normalised sums of their members'
// unit embeddings) are most similar merge, until no two are at least the threshold (0.72)
// alike. Each group keeps only its sum and its nearest neighbour, so memory grows linearly
// with the number of turns. Turns of different audio sources are never grouped together:
// a recording hears its microphone and its system audio apart; an import has one source.
//
// Turns shorter than `kReliableTurnSeconds` are attached afterwards to the group they clearly
// resemble most; the short turns that no group claims are then grouped among themselves. With
// the built-in extractor, a turn that no speaker holds then joins the speaker it clearly
// resembles most (`kLeftoverSimilarity`, `kLeftoverMargin`). A turn without embedding and the
// turns still left over become unassigned speech.
//
// With the built-in extractor, whose turns carry their frames' statistics (`moments`), the
// groups are not made by embedding: each longer turn starts as a group of its own, a short
// turn joins one only when their embeddings are very alike, and then groups merge by the
// Bayesian information criterion over full-covariance Gaussians of their frames
// (`VoiceSeparation`) until every remaining pair sounds like two voices. The frames of one
// voice also differ with what it says, so a voice that says different things in long turns can
// be left as several groups: two groups whose turns the embeddings mostly put with the same voice
// (grouped at `kFrameGroupingVoiceSimilarity`) still merge while the criterion's cost per frame
// stays under `kFrameGroupingSameVoiceCostPerFrame`. Last, groups whose mean embeddings are very
// alike merge (`kFrameGroupingSameVoiceSimilarity`; in a source that rings like a room, where one
// voice's frames scatter most, `kFrameGroupingSameVoiceSimilarityInARoom`). Centroids of many
// short embeddings of two similar voices grow alike and merged them at the threshold; the
// criterion instead weighs the evidence that two groups differ, which grows with their speech.
// A group made only of short turns is then a speaker once it holds `kConfirmedSpeakerSeconds`.
class SpeakerLabelingService
{
public:
    static constexpr float kDefaultThreshold = 0.72f;
    static constexpr double kMinimumSpeakerSeconds = 2.0;
    // Turns shorter than this give rougher embeddings: they are not grouped themselves but
    // join the group whose centroid they resemble most, if it is within the allowance below
    // the threshold.
    static constexpr double kReliableTurnSeconds = 3.0;
    static constexpr float kShortTurnAllowance = 0.2f;
    // ... and when it resembles that group by this much more than any other. Short turns no
    // group claims are grouped among themselves, so a voice that only speaks briefly is found.
    static constexpr float kShortTurnMargin = 0.05f;
    // Grouped by frames (built-in extractor), a short turn joins a longer one before grouping
    // only when their embeddings are at least this alike.
    static constexpr float kFrameGroupingShortTurnSimilarity = 0.85f;
    // ... groups whose turns' embeddings, grouped at this similarity, mostly fall into the same
    // group, merge while the criterion's cost divided by their frames is below the second (in
    // nats per frame: the evidence of two voices that one voice's different sentences leave) ...
    static constexpr float kFrameGroupingVoiceSimilarity = 0.6f;
    static constexpr double kFrameGroupingSameVoiceCostPerFrame = 0.13;
    // ... and groups whose mean embeddings are at least this alike are one voice, whatever
    // their frames say (the embeddings of two different people's voices can be 0.93 alike).
    static constexpr float kFrameGroupingSameVoiceSimilarity = 0.95f;
    static constexpr float kFrameGroupingSameVoiceSimilarityInARoom = 0.9f;
    // Least cosine similarity (built-in extractor) at which left-over speech joins a speaker,
    // and by how much that speaker must be closer than the next.
    static constexpr float kLeftoverSimilarity = 0.2f;
    static constexpr float kLeftoverMargin = 0.02f;
    // A speaker with less speech than a voice profile needs is marked unconfirmed.
    static constexpr double kConfirmedSpeakerSeconds = 5.0;

    // `embeddingExtractor` none: the built-in extractor.
    explicit SpeakerLabelingService(std::shared_ptr<SpeakerEmbeddingExtracting> embeddingExtractor = {},
                                    float clusteringThreshold = kDefaultThreshold);

    const std::shared_ptr<SpeakerEmbeddingExtracting> &embeddingExtractor() const { return m_extractor; }
    float clusteringThreshold() const { return m_threshold; }

    // The group of each embedding (0, 1, ... in order of first appearance). Thread-safe.
    static std::vector<int> cluster(const std::vector<const QList<float> *> &embeddings, float threshold);

    // The detected speakers of `turns` (any order) with their segments' text from `entries`.
    // Speaker identifiers are "speaker-1", "speaker-2", ... in order of their first turn.
    // `reverberantSources`: the sources whose audio rings like a room.
    SessionSpeakerBundle label(const QString &sessionId, QList<EmbeddedTurn> turns, const QList<TranscriptEntry> &entries,
                               const std::vector<std::optional<AudioSource>> &reverberantSources = {}) const;

    // The detected speakers of `turns` as they are given: turn i is speaker `speakerOfTurn[i]`'s
    // (-1: unassigned speech). Speakers are numbered as label() does, by their first turn.
    SessionSpeakerBundle labelAssigned(const QString &sessionId, const QList<EmbeddedTurn> &turns,
                                       const std::vector<int> &speakerOfTurn, const QList<TranscriptEntry> &entries) const;

private:
    // `turns` sorted by start; each speaker's turns sorted, speakers in order of their first turn.
    SessionSpeakerBundle bundleOf(const QString &sessionId, const QList<EmbeddedTurn> &turns,
                                  const std::vector<std::vector<int>> &speakerTurns,
                                  const std::vector<std::optional<AudioSource>> &speakerSources,
                                  const QList<TranscriptEntry> &spoken) const;

    std::shared_ptr<SpeakerEmbeddingExtracting> m_extractor;
    float m_threshold;
};

} // namespace orvella::core
