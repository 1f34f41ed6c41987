#pragma once

#include "core/speakers/NeuralDiarizationService.h"
#include "platform/SessionDiarizationServiceProtocol.h"

#include <functional>
#include <memory>

namespace orvella {
class AudioPlaybackProviding;
}

namespace orvella::core {

class SpeakerLabelingService;
class SpeakerMatchingService;
class SpeakerTurnEmbedder;
struct EmbeddedTurn;
namespace speakers {
class VoiceFrameTrack;
}

// What a recording measured of each of its sources while it recorded: every 10 ms frame of the
// source's audio on the recording's time line (as its speech detection heard it, pauses in the
// capture as silence). None for a source not recorded.
struct RecordedVoiceFrames
{
    std::shared_ptr<const speakers::VoiceFrameTrack> microphone;
    std::shared_ptr<const speakers::VoiceFrameTrack> systemAudio;
};

// The frames a turn heard on a source lies in.
using FramesOfSource = std::function<const speakers::VoiceFrameTrack &(std::optional<AudioSource>)>;

// The speaker analysis of a stored session: reads its retained audio through the stored-audio
// provider block by block (measuring each block's frames as it arrives, so hours of audio are
// never held whole), finds the speaker turns (with the turn finder, else the transcript's entries are
// the turns), embeds each turn, groups the turns by voice, and matches the groups against the
// voice profiles when a matching service is given. With the built-in extractor and turn finder
// the grouped turns are then cut again where the speakers' own frames say the voice changes
// (a reverberant room's ringing hides the pauses between turns), before the matching.
//
// Progress runs 0 → 1 and never goes back: reading the audio to 0.3, turns to 0.45, embeddings
// to 0.9, grouping and matching to 1. Thread-safe; blocks its calling thread.
class SessionDiarizationService final : public SessionDiarizationServiceProtocol
{
public:
    SessionDiarizationService(std::shared_ptr<AudioPlaybackProviding> audioProvider,
                              std::shared_ptr<SpeakerLabelingService> labelingService,
                              std::shared_ptr<SpeakerTurnFinding> turnFinder = {},
                              std::shared_ptr<SpeakerMatchingService> matchingService = {});

    SessionSpeakerBundle analyzeSpeakers(const LibrarySession &session, const QList<TranscriptEntry> &entries,
                                         const ProgressHandler &progress, const CancellationToken &token) const override;

    // The same over samples already in memory (tests and benchmarks; the analysis proper).
    SessionSpeakerBundle analyzeSamples(const QString &sessionId, std::span<const float> samples,
                                        const QList<TranscriptEntry> &entries, const ProgressHandler &progress,
                                        const CancellationToken &token) const;

    // A recording's speakers from the frames it measured of each source: the turns found in each
    // source's frames (of that source), embedded, grouped and cut again by the speakers' own
    // frames as a stored session's are, without matching. With the built-in extractor and turn
    // finder only (else SpeakerAnalysisError).
    SessionSpeakerBundle analyzeRecordedFrames(const QString &sessionId, const RecordedVoiceFrames &frames,
                                               const QList<TranscriptEntry> &entries, const CancellationToken &token) const;

    const std::shared_ptr<SpeakerTurnFinding> &turnFinder() const { return m_turnFinder; }

private:
    // With the built-in extractor and turn finder (or the transcript's turns) the analysis works
    // on the audio's measured frames, which a stored session's audio is streamed into.
    bool analysesFrames() const;
    const NeuralDiarizationService *frameTurnFinder() const;
    SessionSpeakerBundle analyzeTrack(const QString &sessionId, const speakers::VoiceFrameTrack &track,
                                      const QList<TranscriptEntry> &entries, const ProgressHandler &progress,
                                      const CancellationToken &token) const;
    static QList<EmbeddedTurn> entryTurns(const QList<TranscriptEntry> &spoken);
    SessionSpeakerBundle analyzeTurns(const QString &sessionId, QList<EmbeddedTurn> turns, SpeakerTurnEmbedder &embedder,
                                      const QList<TranscriptEntry> &spoken, const ProgressHandler &progress,
                                      const CancellationToken &token, const FramesOfSource *tracks = nullptr) const;

    std::shared_ptr<AudioPlaybackProviding> m_audioProvider;
    std::shared_ptr<SpeakerLabelingService> m_labelingService;
    std::shared_ptr<SpeakerTurnFinding> m_turnFinder;
    std::shared_ptr<SpeakerMatchingService> m_matchingService;
};

} // namespace orvella::core
