#pragma once

#include "core/transcription/SpeechRecognizer.h"

#include <QList>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace orvella::core {

// Decodes the speech segments of one import on several decoders at once, each decoder on a
// thread of its own. Segments start decoding in the order they are submitted (their start
// times), and `finish` gives the entries back in that order. A decoder takes as many
// consecutive waiting segments as it decodes best together (a full Whisper window), waiting
// for more until the window is full or `finish` is called. Submitting blocks while the pool
// already holds as much waiting audio as it may queue, so a fast file decoder cannot fill
// the memory. A pool made with a delivery hands each entry over as soon as it and every entry
// submitted before it are decoded, so that a caller can keep them as they come.
class TranscriptionPool
{
public:
    // Called with each entry in submission order, one call at a time, on a decoder's thread
    // (or in `finish`). What it throws fails the pool as a decode's failure does.
    using Delivery = std::function<void(const TranscriptEntry &entry)>;

    TranscriptionPool(std::shared_ptr<SpeechRecognitionModel> model, SpeechDecodingOptions options, int decoders,
                      CancellationToken token, Delivery delivery = {});
    // Stops taking segments and waits for the decodes in progress.
    ~TranscriptionPool();
    TranscriptionPool(const TranscriptionPool &) = delete;
    TranscriptionPool &operator=(const TranscriptionPool &) = delete;

    int decoderCount() const { return int(m_threads.size()); }

    // Queues a segment. Throws the first failure of a decode, or CancellationError.
    void submit(SpeechSegment segment);
    // Waits for every queued segment; returns one entry per segment, in submission order.
    // Throws the first failure of a decode, or CancellationError.
    QList<TranscriptEntry> finish();

    // How many decoders an import runs: one core stays for the rest of the program and the
    // file's own decoding, so at most the cores less one; no more than half the available
    // memory holds; at least one.
    static int decoderCountFor(int cores, qint64 availableMemoryBytes, qint64 decoderMemoryBytes);
    // The memory the system can give without swapping (none when it cannot be read).
    static std::optional<qint64> availableMemoryBytes();

private:
    struct Job
    {
        size_t index;
        SpeechSegment segment;
    };

    void work();
    // With the mutex held: whether submitting has to wait.
    bool queueIsFull() const;
    // With the mutex held: how many waiting segments `decoder` takes for its next decode, and
    // whether no segment submitted later could join them.
    size_t jointCount(const SpeechDecoder &decoder, bool *windowIsFull) const;
    void waitUntil(std::unique_lock<std::mutex> &lock, const std::function<bool()> &condition);
    void throwIfFailed();
    // Hands over the entries decoded in an unbroken run after the last one handed over.
    void deliverReady();

    std::shared_ptr<SpeechRecognitionModel> m_model;
    SpeechDecodingOptions m_options;
    CancellationToken m_token;
    size_t m_queueLimit;
    double m_queueLimitSeconds;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Job> m_queue;
    std::vector<std::optional<TranscriptEntry>> m_results;
    size_t m_submitted = 0;
    size_t m_completed = 0;
    size_t m_decodersStarted = 0;
    double m_queuedSeconds = 0;
    bool m_finishing = false;
    bool m_stopping = false;
    std::exception_ptr m_failure;
    Delivery m_delivery;
    std::mutex m_deliveryMutex; // held across taking and handing over, so entries go in order
    size_t m_delivered = 0;
    std::vector<std::thread> m_threads;
};

} // namespace orvella::core
