#include "core/speakers/SessionDiarizationService.h"

#include "core/compression/AudioPayloadFormat.h"
#include "core/library/TranscriptDeduplication.h"
#include "core/speakers/AudioSegmentExtractor.h"
#include "core/speakers/SpeakerEmbeddingExtractor.h"
#include "core/speakers/SpeakerLabelingService.h"
#include "core/speakers/SpeakerMatchingService.h"
#include "core/speakers/VoiceFrames.h"
#include "platform/AudioPlaybackProviding.h"
#include "platform/Logger.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>

namespace orvella::core {

// What the analysis needs of the extractor: each turn's embedding, and the embedding of two
// neighbouring pieces joined. The built-in extractor keeps each piece's sums, so a joined
// stretch is embedded from the sums of its parts instead of being measured again from its
// start; another extractor embeds a joined piece again while it is short.
class SpeakerTurnEmbedder
{
public:
    virtual ~SpeakerTurnEmbedder() = default;
    virtual void embed(QList<EmbeddedTurn> &turns, const std::function<void(qsizetype)> &done, const CancellationToken &token) = 0;
    // `previous` (turn `previousIndex` of the joined list) takes in `turn` (`index` of the turns).
    virtual void join(EmbeddedTurn &previous, qsizetype previousIndex, const EmbeddedTurn &turn, qsizetype index) = 0;
    virtual void keep(qsizetype index) = 0;
};

namespace {

const Logger &log()
{
    static const Logger logger{QStringLiteral("SpeakerAnalysis")};
    return logger;
}

// Hands on progress only forwards, clamped to 0...1.
class MonotonicProgress
{
public:
    explicit MonotonicProgress(const SessionDiarizationServiceProtocol::ProgressHandler &handler)
        : m_handler(handler)
    {
    }
    void report(double value)
    {
        value = std::clamp(value, 0.0, 1.0);
        std::lock_guard lock(m_mutex);
        if (value <= m_last && m_reported)
            return;
        m_last = value;
        m_reported = true;
        if (m_handler)
            m_handler(value);
    }
    void reportWithin(double from, double to, double fraction) { report(from + (to - from) * std::clamp(fraction, 0.0, 1.0)); }

private:
    const SessionDiarizationServiceProtocol::ProgressHandler &m_handler;
    std::mutex m_mutex;
    double m_last = 0;
    bool m_reported = false;
};

// The source a turn was heard on: the source of the transcript entries it overlaps most.
std::optional<AudioSource> sourceOf(const SpeakerTurn &turn, const QList<TranscriptEntry> &entries)
{
    double microphone = 0, systemAudio = 0;
    for (const TranscriptEntry &entry : entries) {
        if (!entry.source)
            continue;
        const double overlap = std::min(turn.end, entry.start + entry.duration) - std::max(turn.start, entry.start);
        if (overlap <= 0)
            continue;
        (*entry.source == AudioSource::microphone ? microphone : systemAudio) += overlap;
    }
    if (microphone == 0 && systemAudio == 0)
        return std::nullopt;
    return microphone > systemAudio ? AudioSource::microphone : AudioSource::systemAudio;
}

// Runs an extractor's asynchronous embedding to its end on this (worker) thread.
QList<float> embedBlocking(SpeakerEmbeddingExtracting &extractor, std::vector<float> samples)
{
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    QList<float> result;
    auto runner = [&]() -> QCoro::Task<> {
        try {
            result = co_await extractor.computeEmbedding(std::move(samples), SpeakerEmbeddingExtractor::kSampleRate);
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto task = runner();
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    return result;
}

// The samples of PCM bytes in place; none when the bytes do not lie on a float's alignment.
std::span<const float> floatsOf(const QByteArray &pcm)
{
    const auto address = reinterpret_cast<std::uintptr_t>(pcm.constData());
    if (pcm.isEmpty() || address % alignof(float) != 0)
        return {};
    return {reinterpret_cast<const float *>(pcm.constData()), size_t(pcm.size()) / sizeof(float)};
}

// Pieces of speech this close belong to one stretch when they sound alike.
constexpr double kJoinGapSeconds = 0.6;
// Another extractor's joined piece is embedded again while it is this short.
constexpr double kReembedSeconds = 20.0;
// A track is reserved for at most this much audio, whatever the session claims to last.
constexpr double kLongestReservedSeconds = 12 * 3600.0;

QList<float> embeddingOf(const VoiceStatistics &sums)
{
    if (const auto features = SpeakerEmbeddingExtractor::features(sums))
        return SpeakerEmbeddingExtractor::embedding(*features);
    return {};
}

class TrackEmbedder final : public SpeakerTurnEmbedder
{
public:
    explicit TrackEmbedder(const FramesOfSource &tracks)
        : m_tracks(tracks)
    {
    }
    void embed(QList<EmbeddedTurn> &turns, const std::function<void(qsizetype)> &done, const CancellationToken &token) override
    {
        m_statistics.resize(size_t(turns.size()));
        for (qsizetype i = 0; i < turns.size(); ++i) {
            token.checkCancellation();
            const speakers::VoiceFrameTrack &track = m_tracks(turns[i].source);
            const auto [first, last] = track.framesBetween(turns[i].start, turns[i].end);
            auto moments = std::make_shared<VoiceMoments>();
            m_statistics[size_t(i)] = SpeakerEmbeddingExtractor::accumulate(track, first, last, moments.get());
            turns[i].embedding = embeddingOf(m_statistics[size_t(i)]);
            turns[i].moments = std::move(moments);
            if (done)
                done(i);
        }
    }
    void join(EmbeddedTurn &previous, qsizetype previousIndex, const EmbeddedTurn &turn, qsizetype index) override
    {
        m_joined[size_t(previousIndex)] += m_statistics[size_t(index)];
        previous.embedding = embeddingOf(m_joined[size_t(previousIndex)]);
        auto moments = std::make_shared<VoiceMoments>(previous.moments ? *previous.moments : VoiceMoments{});
        if (turn.moments)
            *moments += *turn.moments;
        previous.moments = std::move(moments);
    }
    void keep(qsizetype index) override { m_joined.push_back(m_statistics[size_t(index)]); }

private:
    const FramesOfSource &m_tracks;
    std::vector<VoiceStatistics> m_statistics;
    std::vector<VoiceStatistics> m_joined;
};

class SampleEmbedder final : public SpeakerTurnEmbedder
{
public:
    SampleEmbedder(SpeakerEmbeddingExtracting &extractor, std::span<const float> samples)
        : m_extractor(extractor)
        , m_samples(samples)
    {
    }
    void embed(QList<EmbeddedTurn> &turns, const std::function<void(qsizetype)> &done, const CancellationToken &token) override
    {
        for (qsizetype i = 0; i < turns.size(); ++i) {
            token.checkCancellation();
            turns[i].embedding = embedBetween(turns[i].start, turns[i].end);
            done(i);
        }
    }
    void join(EmbeddedTurn &previous, qsizetype, const EmbeddedTurn &turn, qsizetype) override
    {
        if (turn.end - previous.start <= kReembedSeconds) {
            previous.embedding = embedBetween(previous.start, turn.end);
        } else if (previous.embedding.isEmpty()) {
            previous.embedding = turn.embedding;
        } else if (!turn.embedding.isEmpty()) {
            // A long one takes the length-weighted mean of its parts.
            const double a = previous.end - previous.start, b = turn.end - turn.start;
            double norm = 0;
            for (qsizetype d = 0; d < previous.embedding.size(); ++d) {
                previous.embedding[d] = float(a * previous.embedding[d] + b * turn.embedding[d]);
                norm += double(previous.embedding[d]) * previous.embedding[d];
            }
            norm = std::sqrt(norm);
            for (float &value : previous.embedding)
                value = norm > 0 ? float(value / norm) : 0.0f;
        }
    }
    void keep(qsizetype) override {}

private:
    QList<float> embedBetween(double start, double end)
    {
        const std::span<const float> cut = AudioSegmentExtractor::samplesBetween(m_samples, start, end);
        try {
            return embedBlocking(m_extractor, std::vector<float>(cut.begin(), cut.end()));
        } catch (const SpeakerEmbeddingError &) {
            return {}; // too little speech in this turn: it stays unassigned
        }
    }
    SpeakerEmbeddingExtracting &m_extractor;
    std::span<const float> m_samples;
};

// ---- Re-segmentation ---------------------------------------------------------------------------

constexpr int kMomentDimension = VoiceMoments::kDimension;
// A speaker's run within a turn lasts at least this long (of speech frames), and a change of
// speaker costs this much log-likelihood on top.
constexpr double kShortestRunSeconds = 1.0;
constexpr double kChangePenalty = 10.0;
// Each speaker's covariance is drawn towards the session's by this many frames' weight.
constexpr double kResegmentPriorFrames = 300;
// In a reverberant room one voice's frames vary more than in a quiet place (the ringing of what
// it said before blurs each frame, and taking the late ringing out leaves some of it), so that
// the criterion takes one voice for two: speakers merge there while joining them costs under
// this much per frame of both.
constexpr double kRoomSameVoiceCostPerFrame = 0.2;

// One speaker's speech frames as a full-covariance Gaussian, drawn towards the whole session's
// covariance by `kResegmentPriorFrames` frames' weight.
class FrameGaussian
{
public:
    FrameGaussian(const VoiceMoments &own, const VoiceMoments &prior, double priorFrames)
    {
        const double n = own.frames;
        for (int i = 0; i < kMomentDimension; ++i)
            m_mean[size_t(i)] = n > 0 ? own.sums[size_t(i)] / n : 0.0;
        const VoiceMoments::CovarianceFactor factor = own.covarianceFactor(&prior, priorFrames);
        m_factor = factor.lower;
        m_constant = -0.5 * factor.logDeterminant;
    }

    double logLikelihood(const std::array<float, kMomentDimension> &frame) const
    {
        std::array<double, kMomentDimension> z{};
        double squares = 0;
        for (int i = 0; i < kMomentDimension; ++i) {
            double value = double(frame[size_t(i)]) - m_mean[size_t(i)];
            for (int k = 0; k < i; ++k)
                value -= m_factor[size_t(i * kMomentDimension + k)] * z[size_t(k)];
            z[size_t(i)] = value / m_factor[size_t(i * kMomentDimension + i)];
            squares += z[size_t(i)] * z[size_t(i)];
        }
        return m_constant - 0.5 * squares;
    }

private:
    std::array<double, kMomentDimension> m_mean{};
    std::array<double, kMomentDimension * kMomentDimension> m_factor{};
    double m_constant = 0;
};

// The speech frames of frames [first, last) as accumulate() counts them.
std::vector<int> speechFramesBetween(const speakers::VoiceFrameTrack &track, int first, int last)
{
    std::vector<int> frames;
    first = std::max(first, 0);
    last = std::min(last, track.frameCount());
    if (last <= first)
        return frames;
    const float threshold = SpeakerEmbeddingExtractor::speechThresholdDecibels(track, first, last);
    for (int f = first; f < last; ++f)
        if (track.energyDecibels(f) > threshold)
            frames.push_back(f);
    return frames;
}

std::array<float, kMomentDimension> frameOf(const speakers::VoiceFrameTrack &track, int f)
{
    std::array<float, kMomentDimension> frame{};
    for (int k = 0; k < VoiceFeatures::kCepstra; ++k) {
        frame[size_t(k)] = track.cepstrum(f, k);
        frame[size_t(VoiceFeatures::kCepstra + k)] = track.bandCepstrum(f, k);
    }
    return frame;
}

// The speakers of `states` over `likelihoods` (frames x states): each run of one speaker at
// least `shortest` frames long, a change costing `penalty`. Runs of the result as (first frame, state).
std::vector<std::pair<int, int>> viterbi(const std::vector<double> &likelihoods, int states, int frameCount, int shortest,
                                         double penalty)
{
    const int m = shortest;
    const double none = -std::numeric_limits<double>::infinity();
    // score[k * m + d]: in state k for d+1 frames (d = m-1: m or more).
    std::vector<double> score(size_t(states * m), none), next(size_t(states * m), none);
    std::vector<std::int16_t> enteredFrom(size_t(frameCount) * size_t(states), -1);
    std::vector<std::uint8_t> stayed(size_t(frameCount) * size_t(states), 0);
    for (int k = 0; k < states; ++k)
        score[size_t(k * m)] = likelihoods[size_t(k)];
    for (int t = 1; t < frameCount; ++t) {
        int best = -1, second = -1;
        for (int k = 0; k < states; ++k) {
            const double value = score[size_t(k * m + m - 1)];
            if (best < 0 || value > score[size_t(best * m + m - 1)]) {
                second = best;
                best = k;
            } else if (second < 0 || value > score[size_t(second * m + m - 1)]) {
                second = k;
            }
        }
        for (int k = 0; k < states; ++k) {
            const double own = likelihoods[size_t(t) * size_t(states) + size_t(k)];
            const int from = best != k ? best : second;
            next[size_t(k * m)] = from >= 0 ? score[size_t(from * m + m - 1)] - penalty + own : none;
            enteredFrom[size_t(t) * size_t(states) + size_t(k)] = std::int16_t(from);
            for (int d = 1; d < m - 1; ++d)
                next[size_t(k * m + d)] = score[size_t(k * m + d - 1)] + own;
            if (m > 1) {
                const double grown = score[size_t(k * m + m - 2)], kept = score[size_t(k * m + m - 1)];
                stayed[size_t(t) * size_t(states) + size_t(k)] = kept >= grown ? 1 : 0;
                next[size_t(k * m + m - 1)] = std::max(grown, kept) + own;
            }
        }
        std::swap(score, next);
    }
    int state = -1;
    for (int k = 0; k < states; ++k)
        if (score[size_t(k * m + m - 1)] > none && (state < 0 || score[size_t(k * m + m - 1)] > score[size_t(state * m + m - 1)]))
            state = k;
    std::vector<std::pair<int, int>> runs;
    if (state < 0)
        return runs;
    int d = m - 1;
    for (int t = frameCount - 1; t >= 0; --t) {
        if (t == 0 || d == 0) {
            runs.emplace_back(t, state);
            if (t == 0)
                break;
            state = enteredFrom[size_t(t) * size_t(states) + size_t(state)];
            d = m - 1;
        } else if (d == m - 1) {
            if (!stayed[size_t(t) * size_t(states) + size_t(state)])
                d = m - 2;
        } else {
            --d;
        }
    }
    std::reverse(runs.begin(), runs.end());
    return runs;
}

// Speaker `gone`'s turns, frames and speech become speaker `into`'s.
void foldSpeaker(int gone, int into, std::vector<int> &speakerOfTurn, std::vector<VoiceMoments> &moments,
                 std::vector<double> &seconds)
{
    moments[size_t(into)] += moments[size_t(gone)];
    moments[size_t(gone)] = {};
    seconds[size_t(into)] += seconds[size_t(gone)];
    seconds[size_t(gone)] = 0;
    for (int &speaker : speakerOfTurn)
        if (speaker == gone)
            speaker = into;
}

// Turns that hold two voices (the turn finder found no pause or change between them) can group
// among themselves into a "speaker" that is no voice at all: over a long meeting such turns
// add up to more speech than a speaker needs. Its Gaussian, spread over both voices, explains
// its frames worse than the other speakers do frame by frame, while a voice's own Gaussian
// explains them better than any other. Such a speaker (one with less speech than a profile needs
// joins another in any case), the one with least speech first, hands
// its turns to the speaker that explains most of its frames (when that one holds more speech:
// of a voice and a piece of it, the piece is never the one kept), and the next pass cuts them
// among the speakers left. `moments` and `seconds` follow.
void dropMixedSpeakers(const QList<EmbeddedTurn> &turns, std::vector<int> &speakerOfTurn, std::vector<VoiceMoments> &moments,
                       std::vector<double> &seconds, const VoiceMoments &all, const SessionSpeakerBundle &bundle,
                       const FramesOfSource &tracks, const CancellationToken &token)
{
    const int speakers = int(moments.size());
    std::vector<FrameGaussian> models;
    for (const VoiceMoments &m : moments)
        models.emplace_back(m, all, kResegmentPriorFrames);
    std::vector<bool> alive(static_cast<size_t>(speakers));
    for (int s = 0; s < speakers; ++s)
        alive[size_t(s)] = moments[size_t(s)].frames > 0;
    // Of speaker `only`'s frames (all speakers' when -1): how much better its own Gaussian explains
    // them than the best other one of its source, and how many frames each other one explains best.
    std::vector<double> advantage(static_cast<size_t>(speakers), 0.0);
    std::vector<std::vector<double>> won(static_cast<size_t>(speakers), std::vector<double>(static_cast<size_t>(speakers), 0.0));
    const auto measure = [&](int only) {
        for (int s = 0; s < speakers; ++s)
            if (only < 0 || s == only) {
                advantage[size_t(s)] = 0;
                std::fill(won[size_t(s)].begin(), won[size_t(s)].end(), 0.0);
            }
        for (qsizetype t = 0; t < turns.size(); ++t) {
            const int s = speakerOfTurn[size_t(t)];
            if (s < 0 || !alive[size_t(s)] || (only >= 0 && s != only))
                continue;
            token.checkCancellation();
            std::vector<int> others;
            for (int k = 0; k < speakers; ++k)
                if (k != s && alive[size_t(k)] && bundle.speakerData[k].source == turns[t].source)
                    others.push_back(k);
            if (others.empty())
                continue;
            const speakers::VoiceFrameTrack &track = tracks(turns[t].source);
            const auto [first, last] = track.framesBetween(turns[t].start, turns[t].end);
            for (int f : speechFramesBetween(track, first, last)) {
                const auto frame = frameOf(track, f);
                int best = -1;
                double bestLikelihood = -std::numeric_limits<double>::infinity();
                for (int k : others) {
                    const double likelihood = models[size_t(k)].logLikelihood(frame);
                    if (best < 0 || likelihood > bestLikelihood) {
                        best = k;
                        bestLikelihood = likelihood;
                    }
                }
                advantage[size_t(s)] += models[size_t(s)].logLikelihood(frame) - bestLikelihood;
                won[size_t(s)][size_t(best)] += 1;
            }
        }
    };
    measure(-1);
    std::vector<int> order;
    for (int s = 0; s < speakers; ++s)
        if (alive[size_t(s)] && advantage[size_t(s)] < 0 && seconds[size_t(s)] >= SpeakerLabelingService::kConfirmedSpeakerSeconds)
            order.push_back(s);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return seconds[size_t(a)] < seconds[size_t(b)]; });
    bool dropped = false;
    for (int s : order) {
        if (dropped)
            measure(s); // without the speakers already dropped
        const auto &wins = won[size_t(s)];
        const int into = int(std::max_element(wins.begin(), wins.end()) - wins.begin());
        if (!(advantage[size_t(s)] < 0) || into == s || !alive[size_t(into)] || !(seconds[size_t(into)] > seconds[size_t(s)]))
            continue;
        foldSpeaker(s, into, speakerOfTurn, moments, seconds);
        alive[size_t(s)] = false;
        dropped = true;
    }
}

// Re-segments the grouped turns by the speakers' own frames. Within one session every speaker
// shares the room and the line, so each speaker's speech frames, as one full-covariance Gaussian,
// tell its frames from the others' where the turn finder could not: in a reverberant room the
// ringing fills the pauses between turns and one "turn" holds several voices. A Viterbi pass over
// each turn's speech frames (runs of at least kShortestRunSeconds, kChangePenalty per change)
// cuts it where another speaker of its source explains the frames better and gives each piece
// to its speaker (a reverberant source's frames taken without the room's late ringing); the
// speakers are measured again from what they hold, a speaker that the others explain better than
// it explains itself, frame by frame, is dropped (dropMixedSpeakers), a speaker left with less
// speech than a profile needs joins the one it costs least to join, speakers that one Gaussian
// explains merge (in audio that sounds reverberant, while the cost per frame of joining them
// stays under kRoomSameVoiceCostPerFrame), and the turns are cut once more. The speech the
// grouping left to nobody (a turn with too little speech to embed, one whose embedding is as
// near to two speakers, a group too small to be a speaker) is cut in that last pass as well,
// among the speakers of its source, by the frames that tell voices apart better than a short
// turn's embedding: it is speech, and left out it is lost; it never shapes the speakers' models.
// A piece too short to cut goes whole to the speaker whose Gaussian explains its frames best.
// The pieces are embedded anew for the speakers' embeddings (the extractor itself is unchanged).
SessionSpeakerBundle resegment(const SessionSpeakerBundle &bundle, const FramesOfSource &tracks,
                               const std::map<std::optional<AudioSource>, bool> &reverberant,
                               const SpeakerLabelingService &labeling, const QList<TranscriptEntry> &spoken,
                               const CancellationToken &token)
{
    QList<EmbeddedTurn> turns;
    std::vector<int> speakerOfTurn;
    std::map<QString, int> speakerIndex;
    for (const SpeakerSessionData &speaker : bundle.speakerData)
        speakerIndex.try_emplace(speaker.speakerId, int(speakerIndex.size()));
    for (const SpeakerActivityInterval &interval : bundle.activityIntervals) {
        const auto known = speakerIndex.find(interval.speakerId);
        turns.append({interval.start, interval.end, interval.source, {}, {}});
        speakerOfTurn.push_back(interval.kind == SpeakerActivityKind::speaker && known != speakerIndex.end() ? known->second : -1);
    }
    const int speakers = int(bundle.speakerData.size());
    if (speakers < 2)
        return bundle;
    const int shortest = int(kShortestRunSeconds * 100);
    // Whether each source's audio sounds reverberant (every source of the bundle's turns is there).
    const auto inARoom = [&](const std::optional<AudioSource> &source) {
        const auto found = reverberant.find(source);
        return found != reverberant.end() && found->second;
    };
    // The frames the speakers are measured and told apart on: a room's without its late ringing
    // (made once per source), any other source's as heard.
    std::map<std::optional<AudioSource>, speakers::VoiceFrameTrack> dryTracks;
    const auto analysed = [&](const std::optional<AudioSource> &source) -> const speakers::VoiceFrameTrack & {
        if (!inARoom(source))
            return tracks(source);
        auto found = dryTracks.find(source);
        if (found == dryTracks.end())
            found = dryTracks.emplace(source, NeuralDiarizationService::withoutRoomRinging(tracks(source))).first;
        return found->second;
    };
    // Cut, merge, cut again.
    for (int pass = 0; pass < 3; ++pass) {
        token.checkCancellation();
        std::vector<VoiceMoments> moments(static_cast<size_t>(speakers));
        std::vector<double> seconds(static_cast<size_t>(speakers), 0.0);
        VoiceMoments all;
        for (qsizetype t = 0; t < turns.size(); ++t) {
            if (speakerOfTurn[size_t(t)] < 0)
                continue;
            const speakers::VoiceFrameTrack &track = analysed(turns[t].source);
            const auto [first, last] = track.framesBetween(turns[t].start, turns[t].end);
            SpeakerEmbeddingExtractor::accumulate(track, first, last, &moments[size_t(speakerOfTurn[size_t(t)])]);
            seconds[size_t(speakerOfTurn[size_t(t)])] += turns[t].end - turns[t].start;
        }
        for (const VoiceMoments &m : moments)
            all += m;
        if (pass == 1) {
            // Speakers made of turns that hold two voices go first (dropMixedSpeakers), judged on
            // the frames their moments came from.
            dropMixedSpeakers(turns, speakerOfTurn, moments, seconds, all, bundle, FramesOfSource(analysed), token);
            // A speaker the cuts left with less speech than a profile needs joins the one it
            // costs least to join; then speakers that one Gaussian explains as well as two
            // merge (VoiceSeparation, with the session's frames as the prior).
            const VoiceSeparation separation(all);
            for (;;) {
                int keep = -1, gone = -1;
                double cheapest = std::numeric_limits<double>::infinity();
                bool forced = false;
                for (int a = 0; a < speakers; ++a)
                    for (int b = 0; b < speakers; ++b) {
                        if (a == b || moments[size_t(a)].frames <= 0 || moments[size_t(b)].frames <= 0
                            || bundle.speakerData[a].source != bundle.speakerData[b].source)
                            continue;
                        double cost = separation.cost(moments[size_t(a)], moments[size_t(b)]);
                        if (inARoom(bundle.speakerData[a].source))
                            cost = cost / (moments[size_t(a)].frames + moments[size_t(b)].frames)
                                   - kRoomSameVoiceCostPerFrame;
                        const bool small = seconds[size_t(b)] < SpeakerLabelingService::kConfirmedSpeakerSeconds;
                        if ((small && !forced) || (small == forced && cost < cheapest)) {
                            forced = small;
                            cheapest = cost;
                            keep = a;
                            gone = b;
                        }
                    }
                if (gone < 0 || (!forced && !(cheapest < 0)))
                    break;
                foldSpeaker(gone, keep, speakerOfTurn, moments, seconds);
            }
            continue;
        }
        std::vector<FrameGaussian> models;
        for (const VoiceMoments &m : moments)
            models.emplace_back(m, all, kResegmentPriorFrames);
        QList<EmbeddedTurn> cut;
        std::vector<int> cutSpeakers;
        for (qsizetype t = 0; t < turns.size(); ++t) {
            const EmbeddedTurn &turn = turns[t];
            const int speaker = speakerOfTurn[size_t(t)];
            std::vector<int> states;
            for (int s = 0; s < speakers; ++s)
                if (bundle.speakerData[s].source == turn.source && moments[size_t(s)].frames > 0)
                    states.push_back(s);
            const speakers::VoiceFrameTrack &track = analysed(turn.source);
            const auto [first, last] = track.framesBetween(turn.start, turn.end);
            const std::vector<int> frames = speechFramesBetween(track, first, last);
            // Speech the grouping left to nobody is handed out once the speakers are settled.
            const bool leftover = speaker < 0;
            if ((leftover && (pass < 2 || states.empty() || frames.empty()))
                || (!leftover && (states.size() < 2 || int(frames.size()) < 2 * shortest))) {
                cut.append(turn);
                cutSpeakers.push_back(speaker);
                continue;
            }
            std::vector<double> likelihoods(frames.size() * states.size());
            for (size_t i = 0; i < frames.size(); ++i) {
                const auto frame = frameOf(track, frames[i]);
                for (size_t k = 0; k < states.size(); ++k)
                    likelihoods[i * states.size() + k] = models[size_t(states[k])].logLikelihood(frame);
            }
            if (states.size() < 2 || int(frames.size()) < 2 * shortest) {
                // Too short to cut: the whole of it goes to the speaker that explains its frames best.
                std::vector<double> total(states.size(), 0.0);
                for (size_t i = 0; i < frames.size(); ++i)
                    for (size_t k = 0; k < states.size(); ++k)
                        total[k] += likelihoods[i * states.size() + k];
                cut.append(turn);
                cutSpeakers.push_back(states[size_t(std::max_element(total.begin(), total.end()) - total.begin())]);
                continue;
            }
            const auto runs = viterbi(likelihoods, int(states.size()), int(frames.size()), shortest, kChangePenalty);
            if (runs.size() <= 1) {
                cut.append(turn);
                cutSpeakers.push_back(runs.empty() ? speaker : states[size_t(runs.front().second)]);
                continue;
            }
            for (size_t r = 0; r < runs.size(); ++r) {
                const double start = r == 0 ? turn.start : double(frames[size_t(runs[r].first)]) / 100.0;
                const double end = r + 1 < runs.size() ? double(frames[size_t(runs[r + 1].first)]) / 100.0 : turn.end;
                cut.append({start, end, turn.source, {}, {}});
                cutSpeakers.push_back(states[size_t(runs[r].second)]);
            }
        }
        turns = std::move(cut);
        speakerOfTurn = std::move(cutSpeakers);
    }
    {
        // Neighbouring pieces of one speaker no further apart than kJoinGapSeconds are one stretch
        // of speech, the pause between them included (a breath within a turn is no one's silence).
        QList<EmbeddedTurn> joined;
        std::vector<int> joinedSpeakers;
        std::map<std::optional<AudioSource>, qsizetype> lastOfSource;
        for (qsizetype t = 0; t < turns.size(); ++t) {
            const int speaker = speakerOfTurn[size_t(t)];
            const auto last = lastOfSource.find(turns[t].source);
            if (speaker >= 0 && last != lastOfSource.end() && joinedSpeakers[size_t(last->second)] == speaker
                && turns[t].start - joined[last->second].end <= kJoinGapSeconds) {
                joined[last->second].end = std::max(joined[last->second].end, turns[t].end);
                continue;
            }
            lastOfSource[turns[t].source] = joined.size();
            joined.append(turns[t]);
            joinedSpeakers.push_back(speaker);
        }
        turns = std::move(joined);
        speakerOfTurn = std::move(joinedSpeakers);
    }
    for (EmbeddedTurn &turn : turns) {
        const speakers::VoiceFrameTrack &track = tracks(turn.source);
        const auto [first, last] = track.framesBetween(turn.start, turn.end);
        turn.embedding = embeddingOf(SpeakerEmbeddingExtractor::accumulate(track, first, last));
    }
    return labeling.labelAssigned(bundle.sessionId, turns, speakerOfTurn, spoken);
}

// The change detector errs towards cutting: neighbouring pieces of one stretch of speech that
// sound alike (`alike`, given two pieces that are both embedded) or that are too short to tell
// join again before grouping.
QList<EmbeddedTurn> joinNeighbours(const QList<EmbeddedTurn> &turns, SpeakerTurnEmbedder &embedder,
                                   const std::function<bool(const EmbeddedTurn &, const EmbeddedTurn &)> &alike,
                                   const std::function<void(qsizetype)> &done, const CancellationToken &token)
{
    QList<EmbeddedTurn> joined;
    for (qsizetype i = 0; i < turns.size(); ++i) {
        token.checkCancellation();
        const EmbeddedTurn &turn = turns[i];
        bool merged = false;
        if (!joined.isEmpty()) {
            EmbeddedTurn &previous = joined.last();
            const bool adjacent = turn.start - previous.end <= kJoinGapSeconds && turn.source == previous.source;
            if (adjacent && (previous.embedding.isEmpty() || turn.embedding.isEmpty() || alike(previous, turn))) {
                embedder.join(previous, joined.size() - 1, turn, i);
                previous.end = turn.end;
                merged = true;
            }
        }
        if (!merged) {
            joined.append(turn);
            embedder.keep(i);
        }
        if (done)
            done(i);
    }
    return joined;
}

} // namespace

SessionDiarizationService::SessionDiarizationService(std::shared_ptr<AudioPlaybackProviding> audioProvider,
                                                     std::shared_ptr<SpeakerLabelingService> labelingService,
                                                     std::shared_ptr<SpeakerTurnFinding> turnFinder,
                                                     std::shared_ptr<SpeakerMatchingService> matchingService)
    : m_audioProvider(std::move(audioProvider))
    , m_labelingService(labelingService ? std::move(labelingService) : std::make_shared<SpeakerLabelingService>())
    , m_turnFinder(std::move(turnFinder))
    , m_matchingService(std::move(matchingService))
{
}

const NeuralDiarizationService *SessionDiarizationService::frameTurnFinder() const
{
    return dynamic_cast<const NeuralDiarizationService *>(m_turnFinder.get());
}

bool SessionDiarizationService::analysesFrames() const
{
    return m_labelingService->embeddingExtractor()->modelIdentifier() == SpeakerEmbeddingExtractor::identifier()
           && (!m_turnFinder || frameTurnFinder());
}

SessionSpeakerBundle SessionDiarizationService::analyzeSpeakers(const LibrarySession &session,
                                                                const QList<TranscriptEntry> &entries,
                                                                const ProgressHandler &progress,
                                                                const CancellationToken &token) const
{
    token.checkCancellation();
    if (!m_audioProvider)
        throw SpeakerAnalysisError(QCoreApplication::translate("SpeakerAnalysis", "The session's audio is not available."));
    MonotonicProgress reading(progress);
    reading.report(0);
    const auto readProgress = [&reading](double fraction) { reading.reportWithin(0.0, 0.3, fraction); };
    // Later stages report from 0.3 on; the handler sees one rising sequence.
    const ProgressHandler rest = [&reading](double value) { reading.report(0.3 + 0.7 * value); };

    SessionSpeakerBundle bundle;
    double seconds = 0;
    if (analysesFrames()) {
        // The audio is measured block by block as it is read: only its frames' measurements
        // are kept, never the samples of the whole session.
        speakers::VoiceFrameTrack track;
        if (session.duration > 0)
            track.reserve(std::min(session.duration + 1.0, kLongestReservedSeconds));
        m_audioProvider->readAudioBlocks(
            session.id, [&track](std::span<const float> block) { track.append(block); }, readProgress, token);
        track.finish();
        token.checkCancellation();
        reading.report(0.3);
        seconds = double(track.sampleCount()) / SpeakerEmbeddingExtractor::kSampleRate;
        bundle = analyzeTrack(session.id, track, entries, rest, token);
    } else {
        QByteArray pcm = m_audioProvider->retrieveAudio(session.id, readProgress, token);
        // The samples are read where they lie: a float copy beside the bytes would double the
        // memory of a long session.
        std::vector<float> realigned;
        std::span<const float> samples = floatsOf(pcm);
        if (samples.empty() && pcm.size() >= qsizetype(sizeof(float))) {
            realigned = AudioSegmentExtractor::samplesFromPCM(pcm);
            pcm = QByteArray();
            samples = realigned;
        }
        token.checkCancellation();
        reading.report(0.3);
        seconds = double(samples.size()) / SpeakerEmbeddingExtractor::kSampleRate;
        bundle = analyzeSamples(session.id, samples, entries, rest, token);
    }
    const auto format = m_audioProvider->payloadFormat(session.id);
    bundle.analyzedCompressedAudio = format && isCompressed(*format);
    bundle.audioWasIncomplete = session.duration > 0 && seconds + 1.0 < session.duration;
    reading.report(1);
    return bundle;
}

SessionSpeakerBundle SessionDiarizationService::analyzeSamples(const QString &sessionId, std::span<const float> samples,
                                                               const QList<TranscriptEntry> &entries,
                                                               const ProgressHandler &progress,
                                                               const CancellationToken &token) const
{
    if (analysesFrames()) {
        token.checkCancellation();
        return analyzeTrack(sessionId, speakers::VoiceFrameTrack::of(samples), entries, progress, token);
    }
    MonotonicProgress stages(progress);
    stages.report(0);
    const QList<TranscriptEntry> spoken = deduplicateEntries(entries);
    QList<EmbeddedTurn> turns;
    if (m_turnFinder) {
        for (const SpeakerTurn &turn : m_turnFinder->findTurns(samples, token))
            turns.append({turn.start, turn.end, sourceOf(turn, spoken), {}});
    } else {
        turns = entryTurns(spoken);
    }
    SampleEmbedder embedder(*m_labelingService->embeddingExtractor(), samples);
    return analyzeTurns(sessionId, std::move(turns), embedder, spoken, progress, token);
}

SessionSpeakerBundle SessionDiarizationService::analyzeTrack(const QString &sessionId,
                                                             const speakers::VoiceFrameTrack &track,
                                                             const QList<TranscriptEntry> &entries,
                                                             const ProgressHandler &progress,
                                                             const CancellationToken &token) const
{
    const QList<TranscriptEntry> spoken = deduplicateEntries(entries);
    QList<EmbeddedTurn> turns;
    if (const NeuralDiarizationService *finder = frameTurnFinder()) {
        for (const SpeakerTurn &turn : finder->findTurns(track, token))
            turns.append({turn.start, turn.end, sourceOf(turn, spoken), {}});
    } else {
        turns = entryTurns(spoken);
    }
    const FramesOfSource frames = [&track](std::optional<AudioSource>) -> const speakers::VoiceFrameTrack & { return track; };
    TrackEmbedder embedder(frames);
    return analyzeTurns(sessionId, std::move(turns), embedder, spoken, progress, token,
                        frameTurnFinder() ? &frames : nullptr);
}

SessionSpeakerBundle SessionDiarizationService::analyzeRecordedFrames(const QString &sessionId,
                                                                      const RecordedVoiceFrames &recorded,
                                                                      const QList<TranscriptEntry> &entries,
                                                                      const CancellationToken &token) const
{
    const NeuralDiarizationService *finder = frameTurnFinder();
    if (!analysesFrames() || !finder)
        throw SpeakerAnalysisError(
            QCoreApplication::translate("SpeakerAnalysis", "A recording's frames are analysed with the built-in turn finder and extractor."));
    const speakers::VoiceFrameTrack none;
    const FramesOfSource frames = [&](std::optional<AudioSource> source) -> const speakers::VoiceFrameTrack & {
        const auto &track = source == AudioSource::microphone ? recorded.microphone
                            : source == AudioSource::systemAudio ? recorded.systemAudio
                                                                 : nullptr;
        return track ? *track : none;
    };
    // Each source's turns in order, one source after the other: pieces of speech join only
    // their own source's neighbours.
    QList<EmbeddedTurn> turns;
    for (const auto &[source, track] : {std::pair{AudioSource::microphone, recorded.microphone.get()},
                                        std::pair{AudioSource::systemAudio, recorded.systemAudio.get()}}) {
        if (!track)
            continue;
        for (const SpeakerTurn &turn : finder->findTurns(*track, token))
            turns.append({turn.start, turn.end, source, {}});
    }
    TrackEmbedder embedder(frames);
    return analyzeTurns(sessionId, std::move(turns), embedder, deduplicateEntries(entries), {}, token, &frames);
}

QList<EmbeddedTurn> SessionDiarizationService::entryTurns(const QList<TranscriptEntry> &spoken)
{
    QList<EmbeddedTurn> turns;
    for (const TranscriptEntry &entry : spoken)
        if (entry.duration > 0)
            turns.append({entry.start, entry.start + entry.duration, entry.source, {}});
    return turns;
}

SessionSpeakerBundle SessionDiarizationService::analyzeTurns(const QString &sessionId, QList<EmbeddedTurn> turns,
                                                             SpeakerTurnEmbedder &embedder, const QList<TranscriptEntry> &spoken,
                                                             const ProgressHandler &progress,
                                                             const CancellationToken &token,
                                                             const FramesOfSource *tracks) const
{
    MonotonicProgress stages(progress);
    stages.report(0.2);
    const double embedShare = m_turnFinder ? 0.45 : 0.65;
    embedder.embed(
        turns, [&](qsizetype i) { stages.report(0.2 + embedShare * double(i + 1) / double(turns.size())); }, token);
    if (m_turnFinder) {
        // Pieces measured frame by frame are grouped by their frames' statistics, which tell
        // voices apart better than the embeddings of two short pieces: they join here only when
        // one of them is too short to embed.
        const float threshold = m_labelingService->clusteringThreshold();
        const auto alike = [threshold](const EmbeddedTurn &previous, const EmbeddedTurn &turn) {
            return !(previous.moments && turn.moments)
                   && SpeakerMatchingService::similarity(previous.embedding, turn.embedding) >= threshold;
        };
        turns = joinNeighbours(
            turns, embedder, alike, [&](qsizetype i) { stages.report(0.65 + 0.2 * double(i + 1) / double(turns.size())); },
            token);
    }
    token.checkCancellation();

    // Whether each source rings like a room (one voice's frames scatter most there), asked once
    // per source for the grouping and the re-segmentation.
    std::map<std::optional<AudioSource>, bool> reverberant;
    std::vector<std::optional<AudioSource>> rooms;
    if (tracks)
        for (const EmbeddedTurn &turn : turns)
            if (const auto [it, asked] = reverberant.try_emplace(turn.source, false); asked) {
                it->second = NeuralDiarizationService::soundsReverberant((*tracks)(turn.source), token);
                if (it->second)
                    rooms.push_back(turn.source);
            }
    SessionSpeakerBundle bundle = m_labelingService->label(sessionId, std::move(turns), spoken, rooms);
    if (tracks)
        bundle = resegment(bundle, *tracks, reverberant, *m_labelingService, spoken, token);
    bundle.usedVoiceTurns = m_turnFinder != nullptr;
    stages.report(0.95);
    if (m_matchingService) {
        try {
            m_matchingService->matchSpeakersBlocking(bundle.speakerData);
        } catch (const OrvellaError &error) {
            // Speakers are still told apart; they are only not recognised this time.
            log().warning(QStringLiteral("Voice profiles could not be read for matching: %1").arg(error.localizedDescription()));
        }
    }
    token.checkCancellation();
    stages.report(1);
    return bundle;
}

} // namespace orvella::core
