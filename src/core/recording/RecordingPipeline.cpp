/*
 * Places captured blocks from two sources on one time line, hands them to speech detection and
 * optional voice frames, and mixes them into one retained track. A block goes straight on when it
 * arrives on time; a late one is held until it proves to be a delay or a pause in the capture, and
 * a confirmed pause shifts all later positions of its source. Positions are counted in samples
 * from the start of the recording. No lock is taken here, so calls must not overlap, and the final
 * flush has to come after the last push.
 */
#include "core/recording/RecordingPipeline.h"

#include "core/library/SealedSpoolFile.h"
#include "core/speakers/VoiceFrames.h"
#include "platform/Logger.h"

#include <QStandardPaths>

#include <algorithm>

namespace orvella::core {

namespace {

const Logger &pipelineLog()
{
    static const Logger logger{QStringLiteral("StreamingService")};
    return logger;
}

} // namespace

// Only active tracks hold back or feed the mix; a source not enabled here has its blocks dropped
// in `push`.
RetainedAudioMixer::RetainedAudioMixer(bool microphone, bool systemAudio, Output output)
    : m_output(std::move(output))
{
    m_tracks[0].active = microphone;
    m_tracks[1].active = systemAudio;
}

qint64 RetainedAudioMixer::bufferedSamples() const
{
    return qint64(m_tracks[0].samples.size() + m_tracks[1].samples.size());
}

// A track's buffer starts at `m_mixed` and ends at its `end`, so both must change together. Blocks
// may overlap or leave gaps, but audio before the mixed position can no longer be added.
void RetainedAudioMixer::push(AudioSource source, qint64 firstSample, std::span<const float> samples)
{
    Track &t = track(source);
    if (!t.active || samples.empty())
        return;
    const qint64 bufferStart = std::max(t.end, m_mixed);
    const qint64 last = firstSample + qint64(samples.size());
    if (last <= bufferStart)
        return; // already mixed, or repeated
    if (firstSample > t.end) {
        // A gap in the capture: silence, so that later audio keeps its place.
        const qint64 gapStart = std::max(t.end, m_mixed);
        // With `end` at 1000 and a block starting at 1300, 300 zeros are added before the block.
        t.samples.resize(t.samples.size() + size_t(std::max<qint64>(0, firstSample - gapStart)), 0.0f);
        t.end = firstSample;
    }
    // Drops the part already buffered: with the buffer ending at 1000, a block covering 900 to
    // 1200 loses its first 100 samples.
    const qint64 skip = std::max<qint64>(0, bufferStart - firstSample);
    t.samples.insert(t.samples.end(), samples.begin() + skip, samples.end());
    t.end = last;
    advance();
}

// Mixes as far as every active track has delivered, but lets none hold the mix back by more than
// `maximumLagSamples`. With ends at 5000 and 3000, the mix goes to 3000 if the limit is 2000 or
// more; a limit of 500 would take it to 4500, with silence for the slower track.
void RetainedAudioMixer::advance()
{
    qint64 leader = m_mixed;
    for (const Track &t : m_tracks)
        if (t.active)
            leader = std::max(leader, t.end);
    qint64 position = leader;
    for (const Track &t : m_tracks) {
        if (t.active)
            position = std::min(position, std::max(t.end, leader - maximumLagSamples));
    }
    mixUpTo(position);
}

// Waits for no track: whatever is missing up to the furthest end, or up to `endSample`, becomes
// silence.
void RetainedAudioMixer::flush(qint64 endSample)
{
    qint64 leader = std::max(m_mixed, endSample);
    for (const Track &t : m_tracks)
        if (t.active)
            leader = std::max(leader, t.end);
    mixUpTo(leader);
}

void RetainedAudioMixer::mixUpTo(qint64 position)
{
    const qint64 count = position - m_mixed;
    if (count <= 0)
        return;
    m_scratch.assign(size_t(count), 0.0f);
    for (Track &t : m_tracks) {
        if (!t.active)
            continue;
        // A track with fewer samples than `count` adds nothing to the rest, which stays at the
        // zeros assigned above.
        const size_t available = std::min(size_t(count), t.samples.size());
        for (size_t i = 0; i < available; ++i)
            m_scratch[i] += t.samples[i];
        t.samples.erase(t.samples.begin(), t.samples.begin() + qsizetype(available));
        // A lagging source that is mixed as silence loses nothing it has delivered later:
        // its position moves with the mix.
        t.end = std::max(t.end, position);
    }
    // The sum of two loud sources can leave the range: 0.75 and 0.5 give 1.25, which becomes 1.
    for (float &sample : m_scratch)
        sample = std::clamp(sample, -1.0f, 1.0f);
    m_mixed = position;
    // The span points into the scratch buffer, which the next mix overwrites, so the receiver must
    // use or copy the samples during the call.
    if (m_output)
        m_output(std::span<const float>(m_scratch.data(), m_scratch.size()));
}

RecordingPipeline::RecordingPipeline(VoiceActivitySettings settings, bool microphone, bool systemAudio,
                                     std::shared_ptr<TranscriptManager> retainedAudio, SegmentHandler onSegment)
    : m_retainedAudio(std::move(retainedAudio))
    , m_onSegment(std::move(onSegment))
{
    if (microphone)
        m_segmenters[0] = std::make_unique<VoiceActivitySegmenter>(AudioSource::microphone, settings);
    if (systemAudio)
        m_segmenters[1] = std::make_unique<VoiceActivitySegmenter>(AudioSource::systemAudio, settings);
    if (m_retainedAudio) {
        auto manager = m_retainedAudio;
        // The callback holds its own reference to the manager, so it does not depend on the
        // pipeline's member.
        m_mixer = std::make_unique<RetainedAudioMixer>(microphone, systemAudio, [manager](std::span<const float> mixed) {
            manager->appendAudio(mixed);
        });
    }
}

void RecordingPipeline::push(AudioSource source, qint64 firstSample, std::span<const float> samples,
                             qint64 arrivalSample)
{
    const size_t index = source == AudioSource::microphone ? 0 : 1;
    if (!m_segmenters[index])
        return;
    // How far the block's end lies behind its arrival. With no offset yet, 1600 samples from 16000
    // arriving at 49600 are 32000 behind; once that is confirmed as a pause, the block moves to
    // 48000 and ends exactly at its arrival.
    const qint64 behind = arrivalSample - (firstSample + m_pauseOffsets[index] + qint64(samples.size()));
    Held &held = m_held[index];
    if (held.blocks.empty() && behind <= pauseToleranceSamples) {
        feed(index, firstSample + m_pauseOffsets[index], samples);
        confirmPauses(arrivalSample);
        return;
    }
    // The smallest lag counts as the pause, since any lag beyond it is only delivery delay. Once
    // one block is held, later ones queue behind it to keep their order.
    held.leastBehind = held.blocks.empty() ? behind : std::min(held.leastBehind, behind);
    held.blocks.push_back(HeldBlock{firstSample, arrivalSample, std::vector<float>(samples.begin(), samples.end())});
    if (held.leastBehind <= pauseToleranceSamples)
        release(index, 0); // caught up: it was late, not paused
    confirmPauses(arrivalSample);
}

// Checks both sources, so blocks arriving from one can also confirm a pause held for the other.
void RecordingPipeline::confirmPauses(qint64 arrivalSample)
{
    for (size_t index = 0; index < m_held.size(); ++index) {
        const Held &held = m_held[index];
        if (!held.blocks.empty() && arrivalSample - held.blocks.front().arrivalSample >= pauseConfirmationSamples)
            release(index, held.leastBehind);
    }
}

void RecordingPipeline::release(size_t index, qint64 pause)
{
    Held &held = m_held[index];
    if (held.blocks.empty())
        return;
    if (pause > 0) {
        // The pause is silence for the speech detection too, fed in slices.
        static const std::vector<float> silence(size_t(kCaptureSampleRate), 0.0f);
        for (qint64 left = pause; left > 0; left -= qint64(silence.size())) {
            const auto slice = std::span<const float>(silence.data(), size_t(std::min<qint64>(left, qint64(silence.size()))));
            // Only speech detection and frames need this silence spelled out; the mixer fills the
            // gap itself from the shifted position of the next block.
            hear(index, slice);
        }
        m_pauseOffsets[index] += pause;
    }
    std::vector<HeldBlock> blocks;
    blocks.swap(held.blocks);
    held.leastBehind = 0;
    for (const HeldBlock &block : blocks)
        feed(index, block.firstSample + m_pauseOffsets[index], block.samples);
}

// The mixer gets an explicit position, while speech detection just counts the samples it is given.
void RecordingPipeline::feed(size_t index, qint64 position, std::span<const float> samples)
{
    const qint64 count = qint64(samples.size());
    m_ends[index] = std::max(m_ends[index], position + count);
    if (m_mixer)
        m_mixer->push(index == 0 ? AudioSource::microphone : AudioSource::systemAudio, position, samples);
    hear(index, samples);
}

// Requires a segmenter at `index`; `push` ensures this by turning away blocks of sources without
// one.
void RecordingPipeline::hear(size_t index, std::span<const float> samples)
{
    // The frames follow the speech detection's time line, which the utterances' times count.
    if (m_frames[index])
        m_frames[index]->append(samples);
    for (SpeechSegment &segment : m_segmenters[index]->process(samples))
        if (m_onSegment)
            m_onSegment(std::move(segment));
}

// Call before the first `push`: a track started later would miss the earlier samples and no longer
// match the utterances' times. Tracks that already exist are left as they are.
void RecordingPipeline::keepVoiceFrames(const QString &spoolDirectory)
{
    std::shared_ptr<SealedSpoolFile> spool;
    try {
        spool = std::make_shared<SealedSpoolFile>(
            spoolDirectory.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::CacheLocation) : spoolDirectory,
            QStringLiteral("voice frames"));
    } catch (const SpoolFileError &error) {
        // Kept in memory, as before there was a spool.
        pipelineLog().warning(error.localizedDescription());
    }
    for (size_t index = 0; index < m_segmenters.size(); ++index) {
        if (m_segmenters[index] && !m_frames[index]) {
            m_frames[index] = std::make_shared<speakers::VoiceFrameTrack>();
            if (spool)
                m_frames[index]->setAsideIn(spool);
        }
    }
}

// Call after `flush`, which may still feed held blocks into the frames. The pipeline keeps no
// tracks afterwards, and a source that was not kept or failed to finish comes back null.
RecordedVoiceFrames RecordingPipeline::takeVoiceFrames()
{
    for (auto &frames : m_frames) {
        if (!frames)
            continue;
        try {
            frames->finish();
        } catch (const SpoolFileError &error) {
            // Without its frames the source's speakers cannot be found from them.
            pipelineLog().error(error.localizedDescription());
            frames.reset();
        }
    }
    RecordedVoiceFrames taken{std::move(m_frames[0]), std::move(m_frames[1])};
    m_frames = {};
    return taken;
}

RecordingPipeline::VoiceFramesHeld RecordingPipeline::voiceFramesHeld() const
{
    VoiceFramesHeld held;
    for (const auto &frames : m_frames) {
        if (!frames)
            continue;
        held.bytesInMemory += frames->bytesInMemory();
        held.framesSetAside += frames->framesSetAside();
    }
    return held;
}

// Held blocks must be released first, so that their speech reaches the segmenters before these are
// flushed and their samples reach the mixer before its last mix.
void RecordingPipeline::flush(qint64 endSample)
{
    // What is still held is judged on what arrived: behind by more than the tolerance all
    // along, so a pause.
    for (size_t index = 0; index < m_held.size(); ++index)
        release(index, m_held[index].leastBehind);
    for (auto &segmenter : m_segmenters) {
        if (!segmenter)
            continue;
        for (SpeechSegment &segment : segmenter->flush())
            if (m_onSegment)
                m_onSegment(std::move(segment));
    }
    // One slot is enough even without a microphone, because `capturedSeconds` takes the larger of
    // the two ends.
    m_ends[0] = std::max(m_ends[0], endSample);
    if (m_mixer)
        m_mixer->flush(endSample);
}

// Includes confirmed pauses, but not blocks still held.
double RecordingPipeline::capturedSeconds() const
{
    return double(std::max(m_ends[0], m_ends[1])) / kCaptureSampleRate;
}

bool RecordingPipeline::isInSpeech() const
{
    for (const auto &segmenter : m_segmenters)
        if (segmenter && segmenter->isInSpeech())
            return true;
    return false;
}

} // namespace orvella::core
