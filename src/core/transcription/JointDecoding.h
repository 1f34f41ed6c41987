#pragma once

#include "core/audio/VoiceActivitySegmenter.h"
#include "core/library/TranscriptEntry.h"

#include <QByteArray>
#include <QList>

#include <span>
#include <vector>

namespace orvella::core {

// Where an utterance lies in its source's time.
struct UtteranceTiming
{
    double startSeconds = 0;
    double durationSeconds = 0;

    static UtteranceTiming of(const SpeechSegment &segment) { return {segment.startSeconds, segment.durationSeconds()}; }
};

// Consecutive utterances of one source laid out as one stretch of audio. Whisper reads a fixed
// window of audio however little of it is speech, so a window filled with several utterances
// costs about what one of them alone costs. The utterances keep their order; the pause between
// two is kept up to `kMaximumPauseSeconds` (enough to tell their words apart by time) and two
// that followed each other without a pause stay joined, so a word cut at their boundary is
// heard whole.
class JointAudioLayout
{
public:
    static constexpr double kMaximumPauseSeconds = 1.0;

    explicit JointAudioLayout(std::span<const UtteranceTiming> utterances);
    explicit JointAudioLayout(std::span<const SpeechSegment> segments);

    // How many of `utterances`, from the first, fit one window of `windowSeconds` when laid
    // out together; at least one while any is given (a longer utterance is read alone).
    static size_t fittingCount(std::span<const UtteranceTiming> utterances, double windowSeconds);

    size_t size() const { return m_utterances.size(); }
    // Where utterance `index` begins in the joint audio.
    double offset(size_t index) const { return m_offsets.at(index); }
    double lengthSeconds() const { return m_length; }
    // Seconds of the utterances themselves, without the pauses between them.
    double utteranceSeconds() const;

    // The joint audio at the capture rate: each segment's samples at its offset, silence in
    // the pauses. `segments` are the ones the layout was made of.
    std::vector<float> join(std::span<const SpeechSegment> segments) const;

    // The utterance a stretch of the joint audio belongs to: the one that holds its middle,
    // otherwise (a pause, or beyond either end) the nearest one.
    size_t utteranceAt(double start, double end) const;
    // A time of the joint audio in the source time of utterance `index`, within the utterance.
    double sourceTime(size_t index, double jointTime) const;

private:
    std::vector<UtteranceTiming> m_utterances;
    std::vector<double> m_offsets;
    double m_length = 0;
};

// A recognised token: its text (bytes, since a token may hold part of a character) and its
// times in the joint audio.
struct RecognizedToken
{
    QByteArray text;
    double start = 0;
    double end = 0;
};

// The words of the recognised token runs (one run per stretch of text the engine produced),
// each word given whole to the utterance it belongs to, in that utterance's source time. A
// token that begins with a blank begins a word, the others continue it; words never span two
// runs. One list per utterance of `layout`, in order; an utterance nothing was heard in gets
// an empty one.
std::vector<QList<TranscriptWord>> wordsByUtterance(const JointAudioLayout &layout,
                                                    std::span<const std::vector<RecognizedToken>> runs);

} // namespace orvella::core
