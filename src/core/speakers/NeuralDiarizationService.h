#pragma once

#include "core/models/SpeakerModelManager.h"
#include "platform/TaskHandle.h"

#include <QList>
#include <QUrl>

#include <optional>
#include <span>

namespace orvella::core {

namespace speakers {
class VoiceFrameTrack;
}

// One stretch of speech that one voice holds, in seconds from the start of the audio.
struct SpeakerTurn
{
    double start = 0;
    double end = 0;

    double duration() const { return end - start; }
    bool operator==(const SpeakerTurn &) const = default;
};

// Finds where speakers take turns in a session's audio.
class SpeakerTurnFinding
{
public:
    virtual ~SpeakerTurnFinding() = default;
    // Turns of 16 kHz mono samples, in time order, not overlapping. Checks `token` and throws
    // CancellationError once it is cancelled.
    virtual QList<SpeakerTurn> findTurns(std::span<const float> samples, const CancellationToken &token) const = 0;
};

// The application's speaker-turn finder. It needs no model file: speech is separated from
// pauses by level, and inside a stretch of speech a change of voice is found with the Bayesian
// information criterion over sliding windows (two windows of 1.5 s on either side of each
// candidate point, 0.1 s apart, diagonal Gaussians of 12 level-free cepstral coefficients;
// a cut where one Gaussian per side explains the frames better than one for both, by more than
// the criterion's penalty for the extra parameters). Pauses of 0.3 s or more also end a turn.
// Stateless and thread-safe.
class NeuralDiarizationService final : public SpeakerTurnFinding
{
public:
    // Where the segmentation model shipped with the application lies: a "builtin:" location,
    // since the turn finder is part of the program.
    static std::optional<QUrl> bundledSegmentationModelURL();

    explicit NeuralDiarizationService(QString segmentationModelPath = {},
                                      SpeakerEmbeddingModel embedding = SpeakerEmbeddingModel::multilingual);

    QList<SpeakerTurn> findTurns(std::span<const float> samples, const CancellationToken &token) const override;
    // The same over a recording's measured frames (the analysis of a stored session streams
    // its audio into them instead of holding it).
    QList<SpeakerTurn> findTurns(const speakers::VoiceFrameTrack &track, const CancellationToken &token) const;

    static constexpr double kMinimumPauseSeconds = 0.3;
    static constexpr double kWindowSeconds = 1.5;
    static constexpr double kPenaltyWeight = 1.5;

private:
    QString m_segmentationModelPath;
    SpeakerEmbeddingModel m_embedding;
};

} // namespace orvella::core
