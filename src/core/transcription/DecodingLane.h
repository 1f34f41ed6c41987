#pragma once

#include "core/transcription/SpeechRecognizer.h"

#include <QCoroTask>
#include <QMutex>
#include <QString>
#include <QThreadPool>
#include <QWaitCondition>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>

namespace orvella::core {

// One source's decoder and the thread it runs on. Segments handed over with `decodeAsync`
// are decoded in the order they came. While the decoder keeps up, each utterance is decoded
// on its own as soon as it comes; once it falls behind, the utterances that piled up are
// decoded together as far as the decoder reads them best that way (`jointDecodeCount`), so
// a backlog costs a fraction of what it would one by one and the live transcript catches up.
// A decoder that reads a least length of audio whatever it is given (Whisper's encoder) would
// pay that length for every short utterance: with a gathering delay, the lane lets the oldest
// utterance wait up to that delay for the ones after it while those waiting are shorter than
// that least length, and decodes them together. The decoder is made on first use.
// A decoder that falls behind for good (a busy machine, a slow model) would otherwise keep
// every waiting utterance's audio in memory for as long as the recording lasts: past
// `WaitingAudio::samplesInMemory`, the audio of an utterance handed over goes to an encrypted
// spool file (a key of its own that only this lane holds; the file is unlinked as soon as it
// is open) and is read back when its turn comes. Thread-safe.
class DecodingLane
{
public:
    using DecoderFactory = std::function<std::unique_ptr<SpeechDecoder>()>;

    struct WaitingAudio
    {
        // 30 s of 16 kHz audio: a few utterances beyond what a decode takes at once.
        static constexpr qint64 kDefaultSamplesInMemory = 30 * qint64(kCaptureSampleRate);

        qint64 samplesInMemory = kDefaultSamplesInMemory;
        // Where the spool file is made; empty: the user's cache folder (not the runtime
        // folder, which is memory too).
        QString spoolDirectory;
    };

    explicit DecodingLane(DecoderFactory makeDecoder, std::chrono::milliseconds gatheringDelay = {});
    DecodingLane(DecoderFactory makeDecoder, std::chrono::milliseconds gatheringDelay, WaitingAudio waitingAudio);
    // Waits for the decodes handed over, without gathering.
    ~DecodingLane();
    DecodingLane(const DecodingLane &) = delete;
    DecodingLane &operator=(const DecodingLane &) = delete;

    // Makes the decoder if it is not made yet. Throws what the factory throws. Blocking.
    void prepare();
    // A recording that decodes on this lane begins. A release that an earlier recording asked
    // for and that has not been carried out yet leaves the decoder to this one (see `release`).
    void claim() { ++m_claims; }
    // The number of the newest recording that claimed the lane (0: none).
    quint64 claims() const { return m_claims; }
    // At the end of the recording with this number (`claims` when it ended): lets the decoder
    // go once the decode in progress, if any, has ended; the next segment or `prepare` makes a
    // new one. The decoder stays if a later recording has claimed the lane meanwhile: it may
    // already have decoded with it, and would otherwise meet a new one in the middle. Blocking.
    void release(quint64 endedRecording);
    // Whether the decoder is made. Does not wait for a decode in progress.
    bool hasDecoder() const { return m_hasDecoder; }
    // Decodes one segment on the calling thread, alone. Throws as `SpeechDecoder::decode`.
    TranscriptEntry decode(const SpeechSegment &segment, const CancellationToken &token);
    // Decodes on the lane's thread. A segment cancelled before its turn is not decoded; one
    // decoded alone stops when cancelled; one decoded together with others is reported
    // cancelled when their shared decode ends. Throws as `decode`, or CancellationError.
    QCoro::Task<TranscriptEntry> decodeAsync(SpeechSegment segment, CancellationToken token);
    // Every segment handed over so far is decoded without waiting for more (the end of a
    // recording: nothing more is coming); later ones are gathered again.
    void finishGathering();

    // Samples of the utterances waiting for the decoder that are held in memory, and the
    // number of those whose audio waits in the spool file.
    qint64 waitingSamplesInMemory() const;
    size_t spooledUtterances() const;

private:
    struct Job;
    class Spool;
    void prepareLocked();
    void decodeOldest();
    void gatherLocked();
    qint64 waitingSamplesInMemoryLocked() const;
    void spoolLocked(Job &job);
    void forgetSpooledLocked(Job &job);

    DecoderFactory m_makeDecoder;
    QMutex m_mutex; // one decode at a time: a decoder is not re-entrant
    std::unique_ptr<SpeechDecoder> m_decoder;
    std::atomic<bool> m_hasDecoder{false};
    std::atomic<quint64> m_claims{0};
    // Segments handed over and not decoded yet, oldest first.
    mutable QMutex m_pendingMutex;
    std::deque<std::shared_ptr<Job>> m_pending;
    const WaitingAudio m_waitingAudio;
    std::unique_ptr<Spool> m_spool; // made at the first utterance that goes there
    bool m_spoolUnavailable = false; // it could not be made: the audio stays in memory
    QWaitCondition m_handedOver; // with m_pendingMutex: a segment came, or gathering ended
    const std::chrono::milliseconds m_gatheringDelay;
    quint64 m_lastSequence = 0;     // of the segments handed over, from 1
    quint64 m_finishedGathering = 0; // segments up to this one are not gathered
    QThreadPool m_worker;
};

} // namespace orvella::core
