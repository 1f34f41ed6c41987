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
// the criterion's penalty for the extra parameters, at the highest point of each run where it
// does). In noise, where the level of the recording's loud frames lies less than
// `kNoisySpreadDecibels` above its quiet ones, the penalty weighs less and a cut falls at each
// point where the criterion is highest within 1 s either side. Pauses of 0.3 s or more also
// end a turn.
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

    // Whether the audio sounds as if heard in a reverberant room, from how its level falls: a
    // room's ringing dies away no faster than the room lets it, so where speech stops the level
    // falls far but never fast. Measured over the speech frames (as the turn finder takes them):
    // the fall of the level within 50 ms, at its 95th percentile, stays under
    // `kRoomFastestFallDecibels`, and the fall within 300 ms (likewise) is more than
    // `kRoomFallRatio` times that. In a quiet place speech stops at once (falls within 50 ms of
    // 26 dB and more); in noise it falls fast but only to the noise's level (10 dB under the
    // speech: 8 to 11 dB within 50 ms, and within 300 ms at most 1.25 times as far). A room whose
    // ringing takes 0.6 s to die away by 60 dB: 7 to 8 dB within 50 ms, 2.3 to 3.1 times that
    // within 300 ms.
    static bool soundsReverberant(const speakers::VoiceFrameTrack &track, const CancellationToken &token);
    static constexpr double kRoomFastestFallDecibels = 12.0;
    static constexpr double kRoomFallRatio = 1.75;

    // The frames with a room's late ringing taken out (VoiceFrameTrack::withoutLateRinging):
    // what the room still rings of the frame 50 ms before, dying away by 100 dB a second (a room
    // whose ringing takes 0.6 s to die away by 60 dB), no band taken down by more than
    // `kRoomRingingFloorDecibels`. The turns of a reverberant recording are found, and its
    // speakers' frames compared in the re-segmentation, on these; the speakers' embeddings stay
    // those of the frames as heard.
    static speakers::VoiceFrameTrack withoutRoomRinging(const speakers::VoiceFrameTrack &track);
    static constexpr double kRoomRingingDecibelsPerSecond = 100.0;
    static constexpr int kRoomRingingDelayFrames = 5;
    static constexpr double kRoomRingingFloorDecibels = 10.0;

    static constexpr double kMinimumPauseSeconds = 0.3;
    static constexpr double kWindowSeconds = 1.5;
    static constexpr double kPenaltyWeight = 1.5;
    static constexpr double kNoisySpreadDecibels = 25.0;
    static constexpr double kNoisyPenaltyWeight = 1.0;
    static constexpr double kChangeSpacingSeconds = 1.0;

private:
    QList<SpeakerTurn> turnsOf(const speakers::VoiceFrameTrack &track, const CancellationToken &token) const;
    QString m_segmentationModelPath;
    SpeakerEmbeddingModel m_embedding;
};

} // namespace orvella::core
