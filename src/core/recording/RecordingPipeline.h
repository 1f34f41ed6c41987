#pragma once

#include "core/audio/VoiceActivitySegmenter.h"
#include "core/recording/TranscriptManager.h"
#include "core/speakers/SessionDiarizationService.h"

#include <QObject>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace orvella::core {

// Mixes the two sources of a recording into the one mono track that is retained. Each
// source's samples are placed by their position in that source's capture; a gap is filled
// with silence, a repeated stretch is dropped. The mix advances as far as every active
// source has delivered, except that a source lagging more than `maximumLagSamples` behind
// (a device that stopped delivering) is taken as silent up to there, so memory stays bounded.
// Not thread-safe: one owner.
class RetainedAudioMixer
{
public:
    static constexpr qint64 maximumLagSamples = 2 * kCaptureSampleRate;

    using Output = std::function<void(std::span<const float> mixed)>;

    RetainedAudioMixer(bool microphone, bool systemAudio, Output output);

    void push(AudioSource source, qint64 firstSample, std::span<const float> samples);
    // Mixes everything buffered, padding the shorter source with silence up to `endSample`
    // at least.
    void flush(qint64 endSample = 0);
    // Samples handed to the output so far.
    qint64 mixedSamples() const { return m_mixed; }
    // Samples waiting for the other source.
    qint64 bufferedSamples() const;

private:
    struct Track
    {
        bool active = false;
        qint64 end = 0;                 // capture position after the last buffered sample
        std::vector<float> samples;     // from position `m_mixed`
    };
    void mixUpTo(qint64 position);
    void advance();
    Track &track(AudioSource source) { return m_tracks[source == AudioSource::microphone ? 0 : 1]; }

    std::array<Track, 2> m_tracks;
    Output m_output;
    qint64 m_mixed = 0;
    std::vector<float> m_scratch;
};

// The per-recording work between capture and transcription, on the service's pipeline
// thread: voice-activity segmentation of each source and the retained audio mix. Segments
// go to `onSegment` (called on the pipeline thread). Asked to, it also measures each source's
// voice frames (`keepVoiceFrames`) from what its speech detection hears, so that the
// recording's speakers are found at the end over each source's whole time line: about 22 MB
// an hour a source. While it records, each 30 s block of them is set aside in a sealed spool
// file of no name (a key of its own, in memory only; nothing of it outlives the process), so
// memory stays flat however long the recording; they come back whole at the end. They are
// never written to the library.
class RecordingPipeline : public QObject
{
public:
    using SegmentHandler = std::function<void(SpeechSegment segment)>;

    RecordingPipeline(VoiceActivitySettings settings, bool microphone, bool systemAudio,
                      std::shared_ptr<TranscriptManager> retainedAudio, SegmentHandler onSegment);

    // Samples more than this behind the recording's clock mean that the source paused
    // delivering (a sound server suspends idle devices): the pause becomes silence, so the
    // source's audio and utterances keep their place on the recording's time line.
    static constexpr qint64 pauseToleranceSamples = kCaptureSampleRate / 2;
    // Audio can also arrive late without any pause: on a busy machine the sound server or
    // the capture thread falls behind and then delivers what was recorded meanwhile in one
    // burst. Such audio is contiguous; silence put into it would cut the speech apart and
    // move everything after it. So blocks that arrive late are held, for at most this long
    // on the recording's clock, until the source has either caught up (no pause) or kept
    // delivering at its own pace while still behind (a pause, as long as the smallest lag
    // seen while held).
    static constexpr qint64 pauseConfirmationSamples = kCaptureSampleRate;

    // `firstSample` counts the source's delivered samples; `arrivalSample` is the recording's
    // clock when the block arrived.
    void push(AudioSource source, qint64 firstSample, std::span<const float> samples, qint64 arrivalSample);
    // Ends the recording at `endSample` of its clock.
    void flush(qint64 endSample);
    // Measures each recorded source's voice frames from here on (before the first push),
    // setting them aside in a spool file in `spoolDirectory` (empty: the user's cache folder,
    // not the runtime folder, which is memory too). A spool that cannot be made keeps them in
    // memory.
    void keepVoiceFrames(const QString &spoolDirectory = {});
    // The frames measured, after the flush, read back whole; none when they were not kept (or,
    // logged, for a source whose frames could not be read back).
    RecordedVoiceFrames takeVoiceFrames();
    // What the voice frames measured so far take: bytes held in memory, frames set aside.
    struct VoiceFramesHeld
    {
        size_t bytesInMemory = 0;
        long long framesSetAside = 0;
    };
    VoiceFramesHeld voiceFramesHeld() const;
    // Seconds of the recording: the longest source, or the clock at the end.
    double capturedSeconds() const;
    // Whether a source is in an utterance at the moment.
    bool isInSpeech() const;

private:
    struct HeldBlock
    {
        qint64 firstSample = 0;
        qint64 arrivalSample = 0;
        std::vector<float> samples;
    };
    struct Held
    {
        std::vector<HeldBlock> blocks;
        qint64 leastBehind = 0; // the smallest lag of a held block
    };
    // Hands a source's held blocks on, after `pause` samples of silence.
    void release(size_t index, qint64 pause);
    // Releases every source held for longer than the confirmation time at `arrivalSample`.
    void confirmPauses(qint64 arrivalSample);
    void feed(size_t index, qint64 position, std::span<const float> samples);
    // What the speech detection of source `index` hears next.
    void hear(size_t index, std::span<const float> samples);

    std::array<std::unique_ptr<VoiceActivitySegmenter>, 2> m_segmenters;
    std::array<Held, 2> m_held;
    std::array<qint64, 2> m_ends{0, 0};
    std::array<qint64, 2> m_pauseOffsets{0, 0};
    std::shared_ptr<TranscriptManager> m_retainedAudio;
    std::unique_ptr<RetainedAudioMixer> m_mixer;
    std::array<std::shared_ptr<speakers::VoiceFrameTrack>, 2> m_frames;
    SegmentHandler m_onSegment;
};

} // namespace orvella::core
