#pragma once

#include "core/audio/AudioSource.h"
#include "core/config/OrvellaConfiguration.h"

#include <QtGlobal>

#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace orvella::core {

// How speech is told apart from silence in one source's audio.
struct VoiceActivitySettings
{
    // Level (root mean square of a 20 ms window, full scale 1.0) from which audio counts as
    // speech. The configuration's voice-activity threshold uses this scale.
    double threshold = 0.01;
    // Silence that may follow speech before the utterance is considered finished.
    double hangoverSeconds = 0.5;
    // Utterances with less speech than this are dropped (clicks, coughs, key presses).
    double minimumSpeechSeconds = 0.25;
    // A longer utterance is cut here so that the live transcript keeps up; the
    // configuration's transcription interval sets it.
    double maximumSegmentSeconds = 15.0;
    // Audio kept from before the detected start, so that soft word onsets are not clipped.
    double preRollSeconds = 0.2;

    // Settings from the configuration's threshold and transcription interval, both clamped
    // to the ranges the settings offer (0.001...0.1 and 1...15 seconds).
    static VoiceActivitySettings fromConfiguration(double vadThreshold, double transcriptionInterval);
    // What a recording uses: the advanced values when the configuration asks for them,
    // otherwise the two presets (speech detection sets the threshold, responsiveness the
    // segment length and the hangover).
    static VoiceActivitySettings forConfiguration(const OrvellaConfiguration &configuration);
};

// One utterance cut out of a source's audio.
struct SpeechSegment
{
    AudioSource source = AudioSource::microphone;
    double startSeconds = 0;      // from the first sample of the source's capture
    std::vector<float> samples;   // 16 kHz mono float

    double durationSeconds() const { return double(samples.size()) / kCaptureSampleRate; }
};

// Cuts a continuous stream of one source's samples into speech segments by energy, with a
// hangover after speech, a pre-roll before it and minimum and maximum lengths. Feeding the
// same audio in chunks of any size gives the same segments. Not thread-safe: one owner.
class VoiceActivitySegmenter
{
public:
    static constexpr int kWindowSamples = kCaptureSampleRate / 50; // 20 ms

    VoiceActivitySegmenter(AudioSource source, VoiceActivitySettings settings);

    // Appends samples that follow the previous ones; returns the segments completed by them.
    std::vector<SpeechSegment> process(std::span<const float> samples);
    // Ends the stream: returns what the last samples completed and the utterance still
    // open, if it holds enough speech.
    std::vector<SpeechSegment> flush();

    // Whether an utterance is open at the moment.
    bool isInSpeech() const { return m_inSpeech; }
    // Samples consumed so far.
    qint64 position() const { return m_position; }
    const VoiceActivitySettings &settings() const { return m_settings; }

    static double rootMeanSquare(std::span<const float> samples);

private:
    void consumeWindow(std::span<const float> window, std::vector<SpeechSegment> &out);
    void finishSegment(std::vector<SpeechSegment> &out);

    AudioSource m_source;
    VoiceActivitySettings m_settings;
    int m_hangoverWindows;
    int m_minimumSpeechWindows;
    qint64 m_maximumSamples;
    int m_preRollWindows;

    std::vector<float> m_partial;                 // samples of an incomplete window
    std::deque<std::vector<float>> m_preRoll;     // recent silent windows
    qint64 m_position = 0;                        // samples consumed in whole windows
    bool m_inSpeech = false;
    SpeechSegment m_current;
    int m_voicedWindows = 0;
    int m_silentRun = 0;
};

} // namespace orvella::core
