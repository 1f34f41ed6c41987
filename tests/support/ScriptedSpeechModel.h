#pragma once

#include "core/transcription/SpeechRecognizer.h"
#include "core/transcription/TranscriptionError.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace orvella::test {

// A double of a loaded speech model: its decoders recognise nothing but record which segments
// they were handed together (and the audio each came with), answer each segment with "at <start seconds>", and can be held
// inside a decode until released. With a joint window they take, like Whisper, as many
// consecutive utterances as fit the window; without one, a single one each time. With a least
// decode length, they cost that much audio however little they are given, as Whisper does.
class ScriptedSpeechModel : public core::SpeechRecognitionModel, public std::enable_shared_from_this<ScriptedSpeechModel>
{
public:
    explicit ScriptedSpeechModel(double jointWindowSeconds = 0, double leastDecodeSeconds = 0)
        : m_window(jointWindowSeconds)
        , m_leastSeconds(leastDecodeSeconds)
    {
    }

    static QString textFor(double startSeconds) { return QStringLiteral("at %1").arg(startSeconds); }

    std::unique_ptr<core::SpeechDecoder> makeDecoder(const core::SpeechDecodingOptions &) override
    {
        return std::make_unique<Decoder>(shared_from_this());
    }
    qint64 decoderMemoryBytes() const override { return 1; }

    // The start times of the segments of each decode, in the order the decodes began.
    std::vector<std::vector<double>> batches() const
    {
        std::lock_guard lock(m_mutex);
        return m_batches;
    }
    // The audio the segment starting at `startSeconds` was decoded with (none: not decoded).
    std::vector<float> heardAudio(double startSeconds) const
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_heard.find(startSeconds);
        return found == m_heard.end() ? std::vector<float>{} : found->second;
    }
    // The decode with this number (from 0, in the order they begin) and every later one wait
    // inside until `release` (or until their token is cancelled); earlier ones go on.
    void holdFrom(size_t index)
    {
        {
            std::lock_guard lock(m_mutex);
            m_heldFrom = index;
        }
        m_changed.notify_all();
    }
    // Decodes of segments that start at or after this second of their stream wait inside in
    // the same way, whatever the order in which the decoders take them.
    void holdSegmentsFrom(double seconds)
    {
        {
            std::lock_guard lock(m_mutex);
            m_heldFromSecond = seconds;
        }
        m_changed.notify_all();
    }
    void release()
    {
        holdSegmentsFrom(std::numeric_limits<double>::infinity());
        holdFrom(std::numeric_limits<size_t>::max());
    }
    // Waits until `count` decodes have begun; false when they have not within `timeout`.
    bool waitForDecodes(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_batches.size() >= count; });
    }
    // The decode with this number (from 0, in the order they begin) fails.
    void failDecode(size_t index)
    {
        std::lock_guard lock(m_mutex);
        m_failing.push_back(index);
    }

private:
    class Decoder : public core::SpeechDecoder
    {
    public:
        explicit Decoder(std::shared_ptr<ScriptedSpeechModel> model)
            : m_model(std::move(model))
        {
        }
        core::TranscriptEntry decode(const core::SpeechSegment &segment, const CancellationToken &token) override
        {
            return decodeTogether(std::span<const core::SpeechSegment>(&segment, 1), token).front();
        }
        size_t jointDecodeCount(std::span<const core::UtteranceTiming> utterances) const override
        {
            if (m_model->m_window <= 0)
                return SpeechDecoder::jointDecodeCount(utterances);
            return core::JointAudioLayout::fittingCount(utterances, m_model->m_window);
        }
        double leastDecodeSeconds() const override { return m_model->m_leastSeconds; }
        std::vector<core::TranscriptEntry> decodeTogether(std::span<const core::SpeechSegment> segments,
                                                          const CancellationToken &token) override
        {
            std::vector<double> starts;
            for (const core::SpeechSegment &segment : segments)
                starts.push_back(segment.startSeconds);
            bool fail = false;
            {
                std::unique_lock lock(m_model->m_mutex);
                const size_t index = m_model->m_batches.size();
                m_model->m_batches.push_back(starts);
                for (const core::SpeechSegment &segment : segments)
                    m_model->m_heard[segment.startSeconds] = segment.samples;
                fail = std::find(m_model->m_failing.begin(), m_model->m_failing.end(), index) != m_model->m_failing.end();
                m_model->m_changed.notify_all();
                // A token has no callback: a held decode looks at it now and then.
                const auto held = [&] {
                    return index >= m_model->m_heldFrom || (!segments.empty() && segments.front().startSeconds >= m_model->m_heldFromSecond);
                };
                while (held() && !token.isCancelled())
                    m_model->m_changed.wait_for(lock, std::chrono::milliseconds(20));
            }
            token.checkCancellation();
            if (fail)
                throw core::TranscriptionError(QStringLiteral("The scripted decoder failed."));
            std::vector<core::TranscriptEntry> entries;
            for (const core::SpeechSegment &segment : segments) {
                core::TranscriptEntry entry;
                entry.source = segment.source;
                entry.phase = core::TranscriptEntryPhase::final;
                entry.start = segment.startSeconds;
                entry.duration = segment.durationSeconds();
                entry.text = textFor(segment.startSeconds);
                entries.push_back(entry);
            }
            return entries;
        }

    private:
        std::shared_ptr<ScriptedSpeechModel> m_model;
    };

    const double m_window;
    const double m_leastSeconds;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::vector<double>> m_batches;
    std::map<double, std::vector<float>> m_heard;
    std::vector<size_t> m_failing;
    size_t m_heldFrom = std::numeric_limits<size_t>::max();
    double m_heldFromSecond = std::numeric_limits<double>::infinity();
};

} // namespace orvella::test
