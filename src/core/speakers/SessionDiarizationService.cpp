#include "core/speakers/SessionDiarizationService.h"

#include "core/compression/AudioPayloadFormat.h"
#include "core/library/TranscriptDeduplication.h"
#include "core/speakers/AudioSegmentExtractor.h"
#include "core/speakers/SpeakerEmbeddingExtractor.h"
#include "core/speakers/SpeakerLabelingService.h"
#include "core/speakers/SpeakerMatchingService.h"
#include "platform/AudioPlaybackProviding.h"
#include "platform/Logger.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace orvella::core {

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

// Pieces of speech this close belong to one stretch when they sound alike.
constexpr double kJoinGapSeconds = 0.6;
constexpr double kReembedSeconds = 20.0;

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
    const QByteArray pcm = m_audioProvider->retrieveAudio(
        session.id, [&reading](double fraction) { reading.reportWithin(0.0, 0.3, fraction); }, token);
    const std::vector<float> samples = AudioSegmentExtractor::samplesFromPCM(pcm);
    token.checkCancellation();
    reading.report(0.3);

    // Later stages report from 0.3 on; the handler sees one rising sequence.
    const ProgressHandler rest = [&reading](double value) { reading.report(0.3 + 0.7 * value); };
    SessionSpeakerBundle bundle = analyzeSamples(session.id, samples, entries, rest, token);
    const auto format = m_audioProvider->payloadFormat(session.id);
    bundle.analyzedCompressedAudio = format && isCompressed(*format);
    bundle.audioWasIncomplete = session.duration > 0
                                && double(samples.size()) / SpeakerEmbeddingExtractor::kSampleRate + 1.0 < session.duration;
    reading.report(1);
    return bundle;
}

SessionSpeakerBundle SessionDiarizationService::analyzeSamples(const QString &sessionId, std::span<const float> samples,
                                                               const QList<TranscriptEntry> &entries,
                                                               const ProgressHandler &progress,
                                                               const CancellationToken &token) const
{
    MonotonicProgress stages(progress);
    stages.report(0);
    const QList<TranscriptEntry> spoken = deduplicateEntries(entries);

    // Turns: where the voice changes, or the transcript's utterances.
    QList<EmbeddedTurn> turns;
    if (m_turnFinder) {
        for (const SpeakerTurn &turn : m_turnFinder->findTurns(samples, token))
            turns.append({turn.start, turn.end, sourceOf(turn, spoken), {}});
    } else {
        for (const TranscriptEntry &entry : spoken)
            if (entry.duration > 0)
                turns.append({entry.start, entry.start + entry.duration, entry.source, {}});
    }
    stages.report(0.2);

    const auto extractor = m_labelingService->embeddingExtractor();
    const bool builtIn = extractor->modelIdentifier() == SpeakerEmbeddingExtractor::identifier();
    auto embed = [&](double start, double end) -> QList<float> {
        const std::span<const float> cut = AudioSegmentExtractor::samplesBetween(samples, start, end);
        if (builtIn) {
            // Called directly: this already runs off the main thread.
            if (const auto features = SpeakerEmbeddingExtractor::measure(cut))
                return SpeakerEmbeddingExtractor::embedding(*features);
            return {};
        }
        try {
            return embedBlocking(*extractor, std::vector<float>(cut.begin(), cut.end()));
        } catch (const SpeakerEmbeddingError &) {
            return {}; // too little speech in this turn: it stays unassigned
        }
    };
    for (qsizetype i = 0; i < turns.size(); ++i) {
        token.checkCancellation();
        turns[i].embedding = embed(turns[i].start, turns[i].end);
        stages.report(0.2 + (m_turnFinder ? 0.45 : 0.65) * double(i + 1) / double(turns.size()));
    }
    if (m_turnFinder) {
        // The change detector errs towards cutting: neighbouring pieces of one stretch of
        // speech that sound alike (or that are too short to tell) join again before grouping.
        QList<EmbeddedTurn> joined;
        const float threshold = m_labelingService->clusteringThreshold();
        for (qsizetype i = 0; i < turns.size(); ++i) {
            token.checkCancellation();
            EmbeddedTurn turn = turns[i];
            if (!joined.isEmpty()) {
                EmbeddedTurn &previous = joined.last();
                const bool adjacent = turn.start - previous.end <= kJoinGapSeconds && turn.source == previous.source;
                const bool alike = previous.embedding.isEmpty() || turn.embedding.isEmpty()
                                   || SpeakerMatchingService::similarity(previous.embedding, turn.embedding) >= threshold;
                if (adjacent && alike) {
                    // A joined piece is embedded again while it is short; a long one takes the
                    // length-weighted mean of its parts, so long stretches cost no more than once.
                    if (turn.end - previous.start <= kReembedSeconds) {
                        previous.embedding = embed(previous.start, turn.end);
                    } else if (previous.embedding.isEmpty()) {
                        previous.embedding = turn.embedding;
                    } else if (!turn.embedding.isEmpty()) {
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
                    previous.end = turn.end;
                    stages.report(0.65 + 0.2 * double(i + 1) / double(turns.size()));
                    continue;
                }
            }
            joined.append(turn);
            stages.report(0.65 + 0.2 * double(i + 1) / double(turns.size()));
        }
        turns = joined;
    }
    token.checkCancellation();

    SessionSpeakerBundle bundle = m_labelingService->label(sessionId, turns, spoken);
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
