/*
 * Lays several utterances out on one time line, fills a single audio buffer from it and carries
 * the recognised words back to the utterances they came from. The layout is computed once, from
 * start times and durations, and `join`, `utteranceAt` and `sourceTime` all rely on its offsets,
 * so the segments joined must be those it was built from, in the same order. `wordsByUtterance`
 * closes the circle: it assembles tokens into words, picks each word's utterance by its place in
 * the joint audio and converts its times.
 */
#include "core/transcription/JointDecoding.h"

#include <algorithm>
#include <cmath>

namespace orvella::core {

namespace {

std::vector<UtteranceTiming> timingsOf(std::span<const SpeechSegment> segments)
{
    std::vector<UtteranceTiming> timings;
    timings.reserve(segments.size());
    for (const SpeechSegment &segment : segments)
        timings.push_back(UtteranceTiming::of(segment));
    return timings;
}

// The pause laid out before `next`: the real one, never negative (segments may overlap by
// their pre-roll), at most the layout's longest.
double pauseBetween(const UtteranceTiming &previous, const UtteranceTiming &next)
{
    const double pause = next.startSeconds - (previous.startSeconds + previous.durationSeconds);
    // Written as a negation so that a pause that is not a number also counts as none.
    if (!(pause > 0))
        return 0;
    return std::min(pause, JointAudioLayout::kMaximumPauseSeconds);
}

// Rounds to the nearest sample, since a product just below a whole number would otherwise lose
// one. Negative times give 0; cast to an unsigned size they would become huge.
size_t samplesAt(double seconds)
{
    return size_t(std::llround(std::max(0.0, seconds) * kCaptureSampleRate));
}

} // namespace

JointAudioLayout::JointAudioLayout(std::span<const UtteranceTiming> utterances)
    : m_utterances(utterances.begin(), utterances.end())
{
    // Utterances at 0 to 2 s and 5 to 6 s get the offsets 0 and 3: the pause of 3 s is cut to 1 s,
    // and the whole is 4 s long.
    double position = 0;
    for (size_t i = 0; i < m_utterances.size(); ++i) {
        if (i > 0)
            position += pauseBetween(m_utterances[i - 1], m_utterances[i]);
        m_offsets.push_back(position);
        position += std::max(0.0, m_utterances[i].durationSeconds);
    }
    m_length = position;
}

// The temporary timings live until the delegated constructor returns, which has copied them by
// then.
JointAudioLayout::JointAudioLayout(std::span<const SpeechSegment> segments)
    : JointAudioLayout(std::span<const UtteranceTiming>(timingsOf(segments)))
{
}

size_t JointAudioLayout::fittingCount(std::span<const UtteranceTiming> utterances, double windowSeconds)
{
    if (utterances.empty())
        return 0;
    // Adds up lengths by the same pause rule as the constructor, so the count holds for the layout
    // made from it. With a window of 30 s, utterances of 20 s and 8 s with a 1 s pause fit at 29
    // s; another 1 s after a 0.5 s pause would make 30.5 s and is left out.
    double length = std::max(0.0, utterances.front().durationSeconds);
    size_t count = 1;
    while (count < utterances.size()) {
        const double next = length + pauseBetween(utterances[count - 1], utterances[count])
                            + std::max(0.0, utterances[count].durationSeconds);
        if (next > windowSeconds)
            break;
        length = next;
        ++count;
    }
    return count;
}

double JointAudioLayout::utteranceSeconds() const
{
    double total = 0;
    for (const UtteranceTiming &utterance : m_utterances)
        total += std::max(0.0, utterance.durationSeconds);
    return total;
}

std::vector<float> JointAudioLayout::join(std::span<const SpeechSegment> segments) const
{
    size_t total = samplesAt(m_length);
    // Offsets and total length are rounded separately, so a segment's last sample can fall just
    // past the rounded length; the buffer grows to hold it.
    for (size_t i = 0; i < segments.size() && i < m_offsets.size(); ++i)
        total = std::max(total, samplesAt(m_offsets[i]) + segments[i].samples.size());
    std::vector<float> joint(total, 0.0f);
    for (size_t i = 0; i < segments.size() && i < m_offsets.size(); ++i)
        std::copy(segments[i].samples.begin(), segments[i].samples.end(), joint.begin() + ptrdiff_t(samplesAt(m_offsets[i])));
    return joint;
}

size_t JointAudioLayout::utteranceAt(double start, double end) const
{
    if (m_utterances.empty())
        return 0;
    // An end before the start counts as the start. With utterances at 0 to 2 s and 3 to 4 s, a
    // stretch from 1.8 to 2.6 s has its middle at 2.2 s, in the pause, and goes to the first, 0.2
    // s away against 0.8 s.
    const double middle = (start + std::max(start, end)) / 2.0;
    size_t nearest = 0;
    double nearestDistance = INFINITY;
    for (size_t i = 0; i < m_utterances.size(); ++i) {
        const double from = m_offsets[i];
        const double to = from + std::max(0.0, m_utterances[i].durationSeconds);
        if (middle >= from && middle < to)
            return i;
        const double distance = middle < from ? from - middle : middle - to;
        if (distance < nearestDistance) {
            nearestDistance = distance;
            nearest = i;
        }
    }
    return nearest;
}

double JointAudioLayout::sourceTime(size_t index, double jointTime) const
{
    const UtteranceTiming &utterance = m_utterances.at(index);
    // A word that runs on into the pause is cut at its utterance's end: for one of 1 s at offset 3
    // that began at 5 s, the joint time 4.3 becomes 6.
    const double within = std::clamp(jointTime - m_offsets.at(index), 0.0, std::max(0.0, utterance.durationSeconds));
    return utterance.startSeconds + within;
}

std::vector<QList<TranscriptWord>> wordsByUtterance(const JointAudioLayout &layout,
                                                    std::span<const std::vector<RecognizedToken>> runs)
{
    std::vector<QList<TranscriptWord>> words(layout.size());
    // Without utterances `utteranceAt` still answers 0, which would index an empty list below.
    if (layout.size() == 0)
        return words;
    for (const std::vector<RecognizedToken> &run : runs) {
        QByteArray text;
        double start = 0;
        double end = 0;
        auto flush = [&] {
            // Decoded once the word is whole, as a character split between two tokens would be
            // garbled if each were decoded alone.
            const QString decoded = QString::fromUtf8(text).trimmed();
            if (!decoded.isEmpty()) {
                end = std::max(start, end);
                const size_t index = layout.utteranceAt(start, end);
                words[index].append({decoded, layout.sourceTime(index, start), layout.sourceTime(index, end)});
            }
            text.clear();
        };
        for (const RecognizedToken &token : run) {
            // Flushes before `start` moves on, since the finished word still needs its own. The
            // tokens " hel", "lo", " you" give "hello", from the start of " hel" to the end of
            // "lo".
            if (token.text.startsWith(' ') || text.isEmpty()) {
                flush();
                start = token.start;
            }
            text += token.text;
            end = token.end;
        }
        // No blank follows the run's last word to flush it.
        flush();
    }
    return words;
}

} // namespace orvella::core
