/*
 * Turns a stream of samples into utterances by measuring the level of one window at a time and
 * switching between silence and an open segment. Input is first cut into windows, with the
 * remainder kept for the next call; each window then either goes to the pre-roll or extends the
 * open segment, which is delivered or dropped when it ends. Start times derive from a running
 * sample position, so samples must arrive in order and without gaps. A flush is needed at the end
 * to get the last utterance.
 */
#include "core/audio/VoiceActivitySegmenter.h"

#include <algorithm>
#include <cmath>

namespace orvella::core {

namespace {
// Rounds to the nearest whole window: 0.5 s gives 8000 / 320 = 25, and 0.25 s gives 12.5, which
// becomes 13. Negative durations become 0.
int windowsFor(double seconds)
{
    return std::max(0, int(std::lround(seconds * kCaptureSampleRate / VoiceActivitySegmenter::kWindowSamples)));
}
} // namespace

VoiceActivitySettings VoiceActivitySettings::fromConfiguration(double vadThreshold, double transcriptionInterval)
{
    VoiceActivitySettings settings;
    // A NaN would pass through the clamp and make every level comparison false, so values that are
    // not finite leave the default in place.
    settings.threshold = std::isfinite(vadThreshold) ? std::clamp(vadThreshold, 0.001, 0.1) : settings.threshold;
    settings.maximumSegmentSeconds = std::isfinite(transcriptionInterval) ? std::clamp(transcriptionInterval, 1.0, 15.0)
                                                                         : settings.maximumSegmentSeconds;
    return settings;
}

VoiceActivitySettings VoiceActivitySettings::forConfiguration(const OrvellaConfiguration &configuration)
{
    // The advanced values cover the threshold and the maximum length; the hangover stays at its
    // default of 0.5 s here.
    if (configuration.useAdvancedVAD)
        return fromConfiguration(configuration.vadThreshold, configuration.transcriptionInterval);
    VoiceActivitySettings settings;
    switch (configuration.speechDetectionPreset) {
    case SpeechDetectionPreset::quiet:
        settings.threshold = 0.005;
        break;
    case SpeechDetectionPreset::standard:
        settings.threshold = 0.01;
        break;
    case SpeechDetectionPreset::noisy:
        settings.threshold = 0.03;
        break;
    }
    // Shorter segments update the live transcript sooner; longer ones give the decoder more
    // context, and a longer hangover keeps a sentence with a pause in one segment.
    switch (configuration.responsivenessPreset) {
    case ResponsivenessPreset::fast:
        settings.maximumSegmentSeconds = 3.0;
        settings.hangoverSeconds = 0.35;
        break;
    case ResponsivenessPreset::balanced:
        settings.maximumSegmentSeconds = 6.0;
        settings.hangoverSeconds = 0.5;
        break;
    case ResponsivenessPreset::accurate:
        settings.maximumSegmentSeconds = 12.0;
        settings.hangoverSeconds = 0.8;
        break;
    }
    return settings;
}

// Hangover and minimum speech are at least one window. With a hangover of 0, the silence test
// would hold after every window and end each segment at once. A pre-roll of 0 is allowed and turns
// the pre-roll off.
VoiceActivitySegmenter::VoiceActivitySegmenter(AudioSource source, VoiceActivitySettings settings)
    : m_source(source)
    , m_settings(settings)
    , m_hangoverWindows(std::max(1, windowsFor(settings.hangoverSeconds)))
    , m_minimumSpeechWindows(std::max(1, windowsFor(settings.minimumSpeechSeconds)))
    , m_maximumSamples(std::max<qint64>(kWindowSamples, qint64(settings.maximumSegmentSeconds * kCaptureSampleRate)))
    , m_preRollWindows(windowsFor(settings.preRollSeconds))
{
    m_partial.reserve(kWindowSamples);
}

double VoiceActivitySegmenter::rootMeanSquare(std::span<const float> samples)
{
    if (samples.empty())
        return 0;
    double sum = 0;
    for (float sample : samples)
        sum += double(sample) * double(sample);
    return std::sqrt(sum / double(samples.size()));
}

std::vector<SpeechSegment> VoiceActivitySegmenter::process(std::span<const float> samples)
{
    std::vector<SpeechSegment> out;
    size_t offset = 0;
    // Complete the window left over from the last call first. With 180 samples held and 200
    // arriving, 140 fill the window and the other 60 are held for the next call.
    if (!m_partial.empty()) {
        const size_t take = std::min(samples.size(), size_t(kWindowSamples) - m_partial.size());
        m_partial.insert(m_partial.end(), samples.begin(), samples.begin() + take);
        offset = take;
        if (m_partial.size() < size_t(kWindowSamples))
            return out;
        consumeWindow(m_partial, out);
        // The window just consumed was a view of this vector, so it is emptied only afterwards.
        m_partial.clear();
    }
    while (samples.size() - offset >= size_t(kWindowSamples)) {
        consumeWindow(samples.subspan(offset, kWindowSamples), out);
        offset += kWindowSamples;
    }
    m_partial.assign(samples.begin() + offset, samples.end());
    return out;
}

void VoiceActivitySegmenter::consumeWindow(std::span<const float> window, std::vector<SpeechSegment> &out)
{
    const qint64 windowStart = m_position;
    m_position += qint64(window.size());
    const bool voiced = rootMeanSquare(window) >= m_settings.threshold;

    if (!m_inSpeech) {
        if (!voiced) {
            if (m_preRollWindows > 0) {
                m_preRoll.emplace_back(window.begin(), window.end());
                // Keeps the newest silent windows by dropping the oldest.
                if (int(m_preRoll.size()) > m_preRollWindows)
                    m_preRoll.pop_front();
            }
            return;
        }
        m_inSpeech = true;
        m_voicedWindows = 0;
        m_silentRun = 0;
        m_current = SpeechSegment{};
        m_current.source = m_source;
        // The segment starts where its pre-roll starts. A first voiced window at sample 16000 with
        // 10 windows of pre-roll gives 16000 - 3200 = 12800, which is 0.8 s.
        qint64 start = windowStart;
        for (const auto &previous : m_preRoll) {
            m_current.samples.insert(m_current.samples.end(), previous.begin(), previous.end());
            start -= qint64(previous.size());
        }
        m_preRoll.clear();
        m_current.startSeconds = double(start) / kCaptureSampleRate;
    }

    // Silent windows are added too, so pauses stay inside the segment and a finished one ends with
    // its hangover silence.
    m_current.samples.insert(m_current.samples.end(), window.begin(), window.end());
    if (voiced) {
        ++m_voicedWindows;
        m_silentRun = 0;
    } else {
        ++m_silentRun;
    }

    if (m_silentRun >= m_hangoverWindows) {
        finishSegment(out);
        return;
    }
    if (qint64(m_current.samples.size()) >= m_maximumSamples) {
        // Cut a long utterance; the speech goes on in a new segment right after this one.
        const double nextStart = m_current.startSeconds + m_current.durationSeconds();
        finishSegment(out);
        m_inSpeech = true;
        m_voicedWindows = 0;
        m_silentRun = 0;
        m_current = SpeechSegment{};
        m_current.source = m_source;
        m_current.startSeconds = nextStart;
    }
}

void VoiceActivitySegmenter::finishSegment(std::vector<SpeechSegment> &out)
{
    // Voiced windows are counted rather than length, so pre-roll and hangover silence do not help
    // a short click reach the minimum.
    if (m_voicedWindows >= m_minimumSpeechWindows && !m_current.samples.empty())
        out.push_back(std::move(m_current));
    m_current = SpeechSegment{};
    m_inSpeech = false;
    m_voicedWindows = 0;
    m_silentRun = 0;
}

std::vector<SpeechSegment> VoiceActivitySegmenter::flush()
{
    std::vector<SpeechSegment> out;
    if (!m_partial.empty()) {
        // A trailing part window is judged on its own samples.
        std::vector<float> rest;
        // The swap leaves m_partial empty, so a second flush does not consume these samples again.
        rest.swap(m_partial);
        consumeWindow(rest, out);
    }
    // Silence from before the flush must not become the pre-roll of a later segment.
    m_preRoll.clear();
    if (m_inSpeech)
        finishSegment(out);
    return out;
}

} // namespace orvella::core
