#pragma once

#include "core/recording/AudioCaptureProviding.h"

#include <atomic>
#include <thread>
#include <vector>

namespace orvella::test {

// Capture that delivers fixed audio for each requested source, in blocks, as fast as the
// receiver takes it: the same samples at the same sample positions on every run, whichever
// sources record. `delivered()` turns true once everything was handed over.
class ScriptedAudioCapture : public core::AudioCaptureProviding
{
public:
    static constexpr int kBlockSamples = 1600; // 100 ms

    ScriptedAudioCapture(std::vector<float> microphone, std::vector<float> systemAudio)
        : m_audio{std::move(microphone), std::move(systemAudio)}
    {
    }
    ~ScriptedAudioCapture() override { stop(); }

    void start(const core::AudioCaptureOptions &options, AudioHandler onAudio, WarningHandler) override
    {
        stop();
        m_stop = false;
        m_delivered = false;
        m_capturing[0] = options.microphone;
        m_capturing[1] = options.systemAudio;
        m_thread = std::thread([this, onAudio] {
            // Both sources advance together, block by block, as a sound server delivers them.
            const size_t longest = std::max(m_audio[0].size(), m_audio[1].size());
            for (size_t offset = 0; offset < longest && !m_stop; offset += kBlockSamples) {
                for (int source = 0; source < 2; ++source) {
                    const std::vector<float> &audio = m_audio[size_t(source)];
                    if (!m_capturing[source] || offset >= audio.size())
                        continue;
                    const size_t count = std::min<size_t>(kBlockSamples, audio.size() - offset);
                    onAudio(source == 0 ? core::AudioSource::microphone : core::AudioSource::systemAudio, qint64(offset),
                            std::span<const float>(audio.data() + offset, count));
                }
            }
            m_delivered = true;
        });
    }
    void stop() override
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    bool isCapturing(core::AudioSource source) const override
    {
        return m_thread.joinable() && !m_stop && m_capturing[source == core::AudioSource::microphone ? 0 : 1];
    }
    std::optional<core::AudioCaptureError> captureWarning() const override { return std::nullopt; }

    bool delivered() const { return m_delivered; }

private:
    std::vector<float> m_audio[2];
    std::atomic<bool> m_capturing[2] = {false, false};
    std::atomic<bool> m_stop{true};
    std::atomic<bool> m_delivered{false};
    std::thread m_thread;
};

} // namespace orvella::test
