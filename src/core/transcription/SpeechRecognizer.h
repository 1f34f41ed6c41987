#pragma once

#include "core/audio/VoiceActivitySegmenter.h"
#include "core/library/TranscriptEntry.h"
#include "core/transcription/JointDecoding.h"
#include "platform/TaskHandle.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace orvella::core {

// What a decode is asked to do beyond the audio itself.
struct SpeechDecodingOptions
{
    // Speech-language code; "auto" (or empty) lets the engine detect the spoken language.
    QString language = QStringLiteral("auto");
    // While the language is detected: the languages to choose among (empty: any).
    QStringList expectedLanguages;
    // Processor threads one decode may use.
    int threads = 1;
    // Caps the text a decode may produce to this many tokens per second of audio (none: the
    // engine's own limit). Benchmarks use it to hold a model with random weights to the
    // output that real speech yields.
    std::optional<double> maximumTokensPerSecond;
    // Whether a decode that looks unreliable is repeated at higher temperatures.
    bool temperatureFallback = true;
    // Whether Whisper's encoder reads its whole 30-second window however short the audio
    // (benchmarks compare the two); otherwise it reads the length of the audio.
    bool fullEncoderWindow = false;
};

// One decoder: turns a speech segment into a final transcript entry of the segment's source,
// with its start, duration, text and word times in the source's time. A decoder is used by
// one thread at a time; decoders made from one model may run side by side.
class SpeechDecoder
{
public:
    virtual ~SpeechDecoder() = default;
    // Blocking. Throws TranscriptionError, or CancellationError when `token` is cancelled
    // while the audio is decoded. An entry with empty text means that nothing was said.
    virtual TranscriptEntry decode(const SpeechSegment &segment, const CancellationToken &token) = 0;

    // How many of `utterances` (consecutive ones of one source, oldest first), counted from
    // the first, are best decoded together by one `decodeTogether`: at least one while any is
    // given. An engine whose cost follows the length of the audio gains nothing by it (one).
    virtual size_t jointDecodeCount(std::span<const UtteranceTiming> utterances) const
    {
        return utterances.empty() ? 0 : 1;
    }
    // Seconds of joint audio that one decode costs as much as however little audio it holds
    // (Whisper's encoder reads at least that much): a live lane may let an utterance wait a
    // little for the ones after it while those waiting are shorter. Zero for an engine whose
    // cost follows the length of the audio.
    virtual double leastDecodeSeconds() const { return 0; }
    // Decodes consecutive utterances of one source; one entry per segment, in order, each as
    // `decode` describes it (its own source, start, length and words). Throws as `decode`.
    virtual std::vector<TranscriptEntry> decodeTogether(std::span<const SpeechSegment> segments,
                                                        const CancellationToken &token)
    {
        std::vector<TranscriptEntry> entries;
        entries.reserve(segments.size());
        for (const SpeechSegment &segment : segments)
            entries.push_back(decode(segment, token));
        return entries;
    }
};

// A loaded model of one engine. It makes decoders that share what can be shared (Whisper's
// weights); it is safe to use from any thread.
class SpeechRecognitionModel
{
public:
    virtual ~SpeechRecognitionModel() = default;
    virtual std::unique_ptr<SpeechDecoder> makeDecoder(const SpeechDecodingOptions &options) = 0;
    // Memory one more decoder takes, roughly; bounds how many decoders run at once.
    virtual qint64 decoderMemoryBytes() const = 0;
};

} // namespace orvella::core
