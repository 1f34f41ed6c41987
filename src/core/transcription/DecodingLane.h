#pragma once

#include "core/transcription/SpeechRecognizer.h"

#include <QCoroTask>
#include <QMutex>
#include <QThreadPool>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>

namespace orvella::core {

// One source's decoder and the thread it runs on. Segments handed over with `decodeAsync`
// are decoded in the order they came. While the decoder keeps up, each utterance is decoded
// on its own as soon as it comes; once it falls behind, the utterances that piled up are
// decoded together as far as the decoder reads them best that way (`jointDecodeCount`), so
// a backlog costs a fraction of what it would one by one and the live transcript catches up.
// The decoder is made on first use. Thread-safe.
class DecodingLane
{
public:
    using DecoderFactory = std::function<std::unique_ptr<SpeechDecoder>()>;

    explicit DecodingLane(DecoderFactory makeDecoder);
    // Waits for the decodes handed over.
    ~DecodingLane();
    DecodingLane(const DecodingLane &) = delete;
    DecodingLane &operator=(const DecodingLane &) = delete;

    // Makes the decoder if it is not made yet. Throws what the factory throws. Blocking.
    void prepare();
    // Lets the decoder go once the decode in progress, if any, has ended; the next segment or
    // `prepare` makes a new one. Blocking.
    void release();
    // Whether the decoder is made. Does not wait for a decode in progress.
    bool hasDecoder() const { return m_hasDecoder; }
    // Decodes one segment on the calling thread, alone. Throws as `SpeechDecoder::decode`.
    TranscriptEntry decode(const SpeechSegment &segment, const CancellationToken &token);
    // Decodes on the lane's thread. A segment cancelled before its turn is not decoded; one
    // decoded alone stops when cancelled; one decoded together with others is reported
    // cancelled when their shared decode ends. Throws as `decode`, or CancellationError.
    QCoro::Task<TranscriptEntry> decodeAsync(SpeechSegment segment, CancellationToken token);

private:
    struct Job;
    void prepareLocked();
    void decodeOldest();

    DecoderFactory m_makeDecoder;
    QMutex m_mutex; // one decode at a time: a decoder is not re-entrant
    std::unique_ptr<SpeechDecoder> m_decoder;
    std::atomic<bool> m_hasDecoder{false};
    // Segments handed over and not decoded yet, oldest first.
    QMutex m_pendingMutex;
    std::deque<std::shared_ptr<Job>> m_pending;
    QThreadPool m_worker;
};

} // namespace orvella::core
