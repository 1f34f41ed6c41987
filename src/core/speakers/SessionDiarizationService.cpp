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
    explicit TrackEmbedder(const speakers::VoiceFrameTrack &track)
        : m_track(track)
    {
    }
    void embed(QList<EmbeddedTurn> &turns, const std::function<void(qsizetype)> &done, const CancellationToken &token) override
    {
        m_statistics.resize(size_t(turns.size()));
        for (qsizetype i = 0; i < turns.size(); ++i) {
            token.checkCancellation();
            const auto [first, last] = m_track.framesBetween(turns[i].start, turns[i].end);
            auto moments = std::make_shared<VoiceMoments>();
            m_statistics[size_t(i)] = SpeakerEmbeddingExtractor::accumulate(m_track, first, last, moments.get());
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
    const speakers::VoiceFrameTrack &m_track;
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

QList<EmbeddedTurn> SessionDiarizationService::turnsOfSpeech(std::span<const float> samples, double startSeconds,
                                                             std::optional<AudioSource> source,
                                                             const CancellationToken &token)
{
    const speakers::VoiceFrameTrack track = speakers::VoiceFrameTrack::of(samples);
    QList<EmbeddedTurn> turns;
    for (const SpeakerTurn &turn : NeuralDiarizationService().findTurns(track, token))
        turns.append({turn.start, turn.end, source, {}});
    TrackEmbedder embedder(track);
    embedder.embed(turns, {}, token);
    // An utterance is short, and what follows in it is grouped only as the turns of a voice
    // are: its pieces of one voice join again here, by the rule the grouping applies to one
    // voice's sentences (embeddings loosely alike, and frames that one voice explains), so that
    // a cut stays only where the voice changes.
    VoiceMoments utterance;
    for (const EmbeddedTurn &turn : turns)
        if (turn.moments)
            utterance += *turn.moments;
    const VoiceSeparation separation(utterance);
    const auto sameVoice = [&separation](const EmbeddedTurn &previous, const EmbeddedTurn &turn) {
        if (!previous.moments || !turn.moments)
            return false;
        const double frames = previous.moments->frames + turn.moments->frames;
        return SpeakerMatchingService::similarity(previous.embedding, turn.embedding)
                   >= SpeakerLabelingService::kFrameGroupingVoiceSimilarity
               && frames > 0
               && separation.cost(*previous.moments, *turn.moments) / frames
                      < SpeakerLabelingService::kFrameGroupingSameVoiceCostPerFrame;
    };
    turns = joinNeighbours(turns, embedder, sameVoice, {}, token);
    if (turns.isEmpty())
        turns.append({0, double(samples.size()) / SpeakerEmbeddingExtractor::kSampleRate, source, {}});
    for (EmbeddedTurn &turn : turns) {
        turn.start += startSeconds;
        turn.end += startSeconds;
    }
    return turns;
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
    TrackEmbedder embedder(track);
    return analyzeTurns(sessionId, std::move(turns), embedder, spoken, progress, token);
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
                                                             const CancellationToken &token) const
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

    SessionSpeakerBundle bundle = m_labelingService->label(sessionId, std::move(turns), spoken);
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
