#include "core/speakers/SpeakerLabelingService.h"

#include "core/library/TranscriptDeduplication.h"
#include "core/speakers/SpeakerEmbeddingExtractor.h"
#include "core/speakers/SpeakerMatchingService.h"

#include <QHash>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

namespace orvella::core {

namespace {

struct Group
{
    std::vector<double> sum;
    double norm = 0;
    bool alive = true;
    int nearest = -1;
    double nearestSimilarity = -2;
};

double centroidSimilarity(const Group &a, const Group &b)
{
    if (a.norm <= 0 || b.norm <= 0)
        return -2;
    double dot = 0;
    for (size_t i = 0; i < a.sum.size(); ++i)
        dot += a.sum[i] * b.sum[i];
    return dot / (a.norm * b.norm);
}

// Cosine similarity of a group's embedding sum and one embedding.
float centroidSimilarity(const std::vector<double> &sum, const QList<float> &embedding)
{
    QList<float> centroid;
    centroid.reserve(qsizetype(sum.size()));
    for (double value : sum)
        centroid.append(float(value));
    return SpeakerMatchingService::similarity(centroid, embedding);
}

void updateNorm(Group &group)
{
    double squares = 0;
    for (double value : group.sum)
        squares += value * value;
    group.norm = std::sqrt(squares);
}

void findNearest(std::vector<Group> &groups, int index)
{
    Group &group = groups[size_t(index)];
    group.nearest = -1;
    group.nearestSimilarity = -2;
    for (int j = 0; j < int(groups.size()); ++j) {
        if (j == index || !groups[size_t(j)].alive)
            continue;
        const double similarity = centroidSimilarity(group, groups[size_t(j)]);
        if (similarity > group.nearestSimilarity) {
            group.nearestSimilarity = similarity;
            group.nearest = j;
        }
    }
}

// Centroid linkage: the two groups whose sums point most alike merge, until no two are at
// least `threshold` alike. Each group keeps only its sum and its nearest neighbour, so memory
// grows linearly with the number of groups. The group of each (0, 1, ... in order of first
// appearance).
std::vector<int> agglomerate(std::vector<Group> groups, double threshold)
{
    const int count = int(groups.size());
    for (int i = 0; i < count; ++i)
        findNearest(groups, i);

    std::vector<int> owner(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        owner[size_t(i)] = i;
    for (;;) {
        int best = -1;
        for (int i = 0; i < count; ++i)
            if (groups[size_t(i)].alive && groups[size_t(i)].nearest >= 0
                && (best < 0 || groups[size_t(i)].nearestSimilarity > groups[size_t(best)].nearestSimilarity))
                best = i;
        if (best < 0 || !(groups[size_t(best)].nearestSimilarity >= threshold))
            break;
        const int keep = std::min(best, groups[size_t(best)].nearest);
        const int merged = std::max(best, groups[size_t(best)].nearest);
        Group &target = groups[size_t(keep)];
        for (size_t d = 0; d < target.sum.size(); ++d)
            target.sum[d] += groups[size_t(merged)].sum[d];
        updateNorm(target);
        groups[size_t(merged)].alive = false;
        groups[size_t(merged)].sum.clear();
        groups[size_t(merged)].sum.shrink_to_fit();
        owner[size_t(merged)] = keep;
        findNearest(groups, keep);
        for (int k = 0; k < count; ++k) {
            Group &other = groups[size_t(k)];
            if (k == keep || !other.alive)
                continue;
            if (other.nearest == keep || other.nearest == merged) {
                findNearest(groups, k);
            } else {
                const double similarity = centroidSimilarity(other, target);
                if (similarity > other.nearestSimilarity) {
                    other.nearestSimilarity = similarity;
                    other.nearest = keep;
                }
            }
        }
    }
    // Follow each turn to its final group and number the groups by first appearance.
    std::vector<int> labels(static_cast<size_t>(count));
    std::map<int, int> numbers;
    for (int i = 0; i < count; ++i) {
        int root = i;
        while (owner[size_t(root)] != root)
            root = owner[size_t(root)];
        owner[size_t(i)] = root;
        auto [it, inserted] = numbers.try_emplace(root, int(numbers.size()));
        labels[size_t(i)] = it->second;
    }
    return labels;
}

// A group of turns that may become a speaker.
struct Candidate
{
    std::optional<AudioSource> source;
    std::vector<int> turns;
    double seconds = 0;
    std::vector<double> sum; // of the grouped turns' embeddings
    bool fromShortTurns = false;
    bool byFrames = false; // grouped by the frames' statistics
};

// Speech that no kept group holds (a short turn that no group claimed, the turns of a group
// too small to be a speaker) joins the speaker of its source that it resembles most, when that
// one is at least kLeftoverSimilarity alike and kLeftoverMargin ahead of the next: a turn
// among a few clearly distinct speakers is rarely nobody's, and left out it counts as missed
// speech. Every turn is compared with the speakers as they were before any such claim.
void claimLeftovers(const QList<EmbeddedTurn> &turns, int dimension, const std::vector<int> &kept,
                    std::vector<Candidate> &candidates)
{
    std::vector<bool> held(size_t(turns.size()), false);
    for (int c : kept)
        for (int t : candidates[size_t(c)].turns)
            held[size_t(t)] = true;
    std::vector<std::pair<int, int>> claims; // (candidate, turn)
    for (int i = 0; i < turns.size(); ++i) {
        const EmbeddedTurn &turn = turns[i];
        if (held[size_t(i)] || turn.embedding.size() != dimension || !(turn.end > turn.start))
            continue;
        int best = -1;
        float bestSimilarity = -2, secondSimilarity = -2;
        for (int c : kept) {
            if (candidates[size_t(c)].source != turn.source)
                continue;
            const float similarity = centroidSimilarity(candidates[size_t(c)].sum, turn.embedding);
            if (similarity > bestSimilarity) {
                secondSimilarity = bestSimilarity;
                bestSimilarity = similarity;
                best = c;
            } else if (similarity > secondSimilarity) {
                secondSimilarity = similarity;
            }
        }
        if (best >= 0 && bestSimilarity >= SpeakerLabelingService::kLeftoverSimilarity
            && bestSimilarity - secondSimilarity >= SpeakerLabelingService::kLeftoverMargin)
            claims.emplace_back(best, i);
    }
    for (const auto &[c, i] : claims) {
        candidates[size_t(c)].turns.push_back(i);
        candidates[size_t(c)].seconds += turns[i].end - turns[i].start;
    }
    for (int c : kept)
        std::sort(candidates[size_t(c)].turns.begin(), candidates[size_t(c)].turns.end());
}

// Merges groups of one source by their frames' statistics: the two groups that one voice
// explains best (VoiceSeparation) merge, until every remaining pair sounds like two voices.
class FrameGrouping
{
public:
    FrameGrouping(const QList<EmbeddedTurn> &turns, std::vector<Candidate> &candidates, size_t first, float sameVoiceSimilarity)
        : m_sameVoiceSimilarity(sameVoiceSimilarity)
        , m_turns(turns)
        , m_candidates(candidates)
        , m_first(first)
        , m_moments(candidates.size() - first)
        , m_terms(candidates.size() - first)
        , m_separation(recordingOf(turns, candidates, first, m_moments))
    {
        for (size_t c = 0; c < m_moments.size(); ++c)
            m_terms[c] = m_separation.selfTerm(m_moments[c]);
    }

    // Groups in blocks of consecutive groups first, then what is left of all of them: every
    // block's pass compares its own groups only, so a long meeting's hundreds of turns are not
    // all compared with each other, and the last pass compares few, well-measured groups.
    void run()
    {
        std::vector<int> all(m_moments.size());
        std::iota(all.begin(), all.end(), 0);
        if (all.size() > kBlock) {
            std::vector<int> left;
            for (size_t from = 0; from < all.size(); from += kBlock) {
                std::vector<int> block(all.begin() + qsizetype(from), all.begin() + qsizetype(std::min(all.size(), from + kBlock)));
                merge(block);
                left.insert(left.end(), block.begin(), block.end());
            }
            all = std::move(left);
        }
        merge(all);
        joinOneVoicesSentences(all);
        joinAlikeEmbeddings(all);
    }

private:
    static constexpr size_t kBlock = 64;

    static VoiceMoments recordingOf(const QList<EmbeddedTurn> &turns, const std::vector<Candidate> &candidates, size_t first,
                                    std::vector<VoiceMoments> &moments)
    {
        VoiceMoments recording;
        for (size_t c = 0; c < moments.size(); ++c) {
            for (int t : candidates[first + c].turns)
                moments[c] += *turns[t].moments;
            recording += moments[c];
        }
        return recording;
    }

    // One voice's groups of different sentences: the turns' embeddings, grouped loosely, say
    // which voice each group mostly is (by seconds of speech), and two groups of the same voice
    // merge, cheapest first, while the criterion's cost per frame of both stays under
    // kFrameGroupingSameVoiceCostPerFrame. Leaves the survivors in `groups`.
    void joinOneVoicesSentences(std::vector<int> &groups)
    {
        std::vector<const QList<float> *> embeddings;
        std::vector<std::pair<size_t, double>> groupAndSeconds; // of each turn
        for (size_t g = 0; g < groups.size(); ++g)
            for (int t : m_candidates[m_first + size_t(groups[g])].turns) {
                embeddings.push_back(&m_turns[t].embedding);
                groupAndSeconds.emplace_back(g, m_turns[t].end - m_turns[t].start);
            }
        const std::vector<int> voices =
            SpeakerLabelingService::cluster(embeddings, SpeakerLabelingService::kFrameGroupingVoiceSimilarity);
        const size_t voiceCount = voices.empty() ? 0 : size_t(*std::max_element(voices.begin(), voices.end())) + 1;
        std::vector<std::vector<double>> seconds(groups.size(), std::vector<double>(voiceCount, 0.0));
        for (size_t i = 0; i < voices.size(); ++i)
            seconds[groupAndSeconds[i].first][size_t(voices[i])] += groupAndSeconds[i].second;
        auto voiceOf = [&](size_t g) {
            return std::max_element(seconds[g].begin(), seconds[g].end()) - seconds[g].begin();
        };
        std::vector<bool> alive(groups.size(), true);
        for (;;) {
            double cheapest = std::numeric_limits<double>::infinity();
            size_t keep = 0, gone = 0;
            for (size_t a = 0; a < groups.size(); ++a)
                for (size_t b = a + 1; b < groups.size(); ++b) {
                    if (!alive[a] || !alive[b] || voiceOf(a) != voiceOf(b))
                        continue;
                    const double frames = m_moments[size_t(groups[a])].frames + m_moments[size_t(groups[b])].frames;
                    const double perFrame = cost(groups[a], groups[b]) / frames;
                    if (perFrame < cheapest) {
                        cheapest = perFrame;
                        keep = a;
                        gone = b;
                    }
                }
            if (!(cheapest < SpeakerLabelingService::kFrameGroupingSameVoiceCostPerFrame))
                break;
            join(groups[keep], groups[gone]);
            for (size_t v = 0; v < voiceCount; ++v)
                seconds[keep][v] += seconds[gone][v];
            alive[gone] = false;
        }
        std::vector<int> survivors;
        for (size_t g = 0; g < groups.size(); ++g)
            if (alive[g])
                survivors.push_back(groups[g]);
        groups = std::move(survivors);
    }

    // The frames of one voice differ with what it says: over a long meeting, its groups' frames
    // can tell them apart although their mean embeddings (reliable over many turns) are one
    // voice's. Groups whose embeddings' sums are at least `m_sameVoiceSimilarity` alike merge by
    // centroid linkage.
    void joinAlikeEmbeddings(const std::vector<int> &groups)
    {
        std::vector<Group> sums(groups.size());
        for (size_t g = 0; g < groups.size(); ++g) {
            sums[g].sum = m_candidates[m_first + size_t(groups[g])].sum;
            updateNorm(sums[g]);
        }
        const std::vector<int> labels = agglomerate(std::move(sums), m_sameVoiceSimilarity);
        std::map<int, int> firstOfLabel;
        for (size_t g = 0; g < groups.size(); ++g)
            if (auto [it, inserted] = firstOfLabel.try_emplace(labels[g], groups[g]); !inserted)
                join(it->second, groups[g]);
    }

    double cost(int a, int b) const
    {
        return m_separation.cost(m_moments[size_t(a)], m_terms[size_t(a)], m_moments[size_t(b)], m_terms[size_t(b)]);
    }

    // Merges within `groups` (indices from m_first) and leaves the survivors in it. Each group
    // keeps its nearest neighbour, so a merge compares the merged group again with the others,
    // not every pair; a group whose nearest was merged into another looks again only when the
    // merged group became a worse match than its nearest was (other costs did not change).
    void merge(std::vector<int> &groups)
    {
        const int count = int(groups.size());
        std::vector<bool> alive(size_t(count), true);
        std::vector<int> nearest(size_t(count), -1);
        std::vector<double> nearestCost(size_t(count), std::numeric_limits<double>::infinity());
        auto findNearest = [&](int a) {
            nearest[size_t(a)] = -1;
            nearestCost[size_t(a)] = std::numeric_limits<double>::infinity();
            for (int b = 0; b < count; ++b) {
                if (b == a || !alive[size_t(b)])
                    continue;
                const double value = cost(groups[size_t(a)], groups[size_t(b)]);
                if (value < nearestCost[size_t(a)]) {
                    nearestCost[size_t(a)] = value;
                    nearest[size_t(a)] = b;
                }
            }
        };
        for (int a = 0; a < count; ++a)
            findNearest(a);
        for (;;) {
            int best = -1;
            for (int a = 0; a < count; ++a)
                if (alive[size_t(a)] && nearest[size_t(a)] >= 0 && (best < 0 || nearestCost[size_t(a)] < nearestCost[size_t(best)]))
                    best = a;
            if (best < 0 || !(nearestCost[size_t(best)] < 0))
                break;
            const int keep = std::min(best, nearest[size_t(best)]);
            const int gone = std::max(best, nearest[size_t(best)]);
            join(groups[size_t(keep)], groups[size_t(gone)]);
            alive[size_t(gone)] = false;
            findNearest(keep);
            for (int c = 0; c < count; ++c) {
                if (c == keep || !alive[size_t(c)])
                    continue;
                const double value = cost(groups[size_t(c)], groups[size_t(keep)]);
                if (nearest[size_t(c)] == keep || nearest[size_t(c)] == gone) {
                    if (value <= nearestCost[size_t(c)]) {
                        nearestCost[size_t(c)] = value;
                        nearest[size_t(c)] = keep;
                    } else {
                        findNearest(c);
                    }
                } else if (value < nearestCost[size_t(c)]) {
                    nearestCost[size_t(c)] = value;
                    nearest[size_t(c)] = keep;
                }
            }
        }
        std::vector<int> survivors;
        for (int a = 0; a < count; ++a)
            if (alive[size_t(a)])
                survivors.push_back(groups[size_t(a)]);
        groups = std::move(survivors);
    }

    void join(int keep, int gone)
    {
        Candidate &into = m_candidates[m_first + size_t(keep)];
        Candidate &from = m_candidates[m_first + size_t(gone)];
        into.turns.insert(into.turns.end(), from.turns.begin(), from.turns.end());
        into.seconds += from.seconds;
        into.sum.resize(std::max(into.sum.size(), from.sum.size()), 0.0);
        for (size_t d = 0; d < from.sum.size(); ++d)
            into.sum[d] += from.sum[d];
        into.fromShortTurns = into.fromShortTurns && from.fromShortTurns;
        from.turns.clear();
        from.seconds = 0;
        m_moments[size_t(keep)] += m_moments[size_t(gone)];
        m_moments[size_t(gone)] = {};
        m_terms[size_t(keep)] = m_separation.selfTerm(m_moments[size_t(keep)]);
    }

    float m_sameVoiceSimilarity;
    const QList<EmbeddedTurn> &m_turns;
    std::vector<Candidate> &m_candidates;
    size_t m_first;
    std::vector<VoiceMoments> m_moments;
    std::vector<double> m_terms;
    VoiceSeparation m_separation;
};

QString joinedText(const QList<TranscriptEntry> &entries, double start, double end, std::optional<AudioSource> source)
{
    QStringList parts;
    for (const TranscriptEntry &entry : entries) {
        const double middle = entry.start + entry.duration / 2;
        if (middle < start || middle >= end)
            continue;
        if (source && entry.source && *entry.source != *source)
            continue;
        const QString text = entry.text.trimmed();
        if (!text.isEmpty())
            parts << text;
    }
    return parts.join(QLatin1Char(' '));
}

} // namespace

SpeakerLabelingService::SpeakerLabelingService(std::shared_ptr<SpeakerEmbeddingExtracting> embeddingExtractor,
                                               float clusteringThreshold)
    : m_extractor(embeddingExtractor ? std::move(embeddingExtractor) : std::make_shared<SpeakerEmbeddingExtractor>())
    , m_threshold(clusteringThreshold)
{
}

std::vector<int> SpeakerLabelingService::cluster(const std::vector<const QList<float> *> &embeddings, float threshold)
{
    const int count = int(embeddings.size());
    std::vector<Group> groups(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const QList<float> &embedding = *embeddings[size_t(i)];
        Group &group = groups[size_t(i)];
        group.sum.assign(embedding.begin(), embedding.end());
        updateNorm(group);
        // Members count alike, whatever the length of their embedding.
        if (group.norm > 0) {
            for (double &value : group.sum)
                value /= group.norm;
            group.norm = 1;
        }
    }
    return agglomerate(std::move(groups), threshold);
}

SessionSpeakerBundle SpeakerLabelingService::label(const QString &sessionId, QList<EmbeddedTurn> turns,
                                                   const QList<TranscriptEntry> &entries,
                                                   const std::vector<std::optional<AudioSource>> &reverberantSources) const
{
    std::stable_sort(turns.begin(), turns.end(), [](const EmbeddedTurn &a, const EmbeddedTurn &b) { return a.start < b.start; });
    const QList<TranscriptEntry> spoken = deduplicateEntries(entries);
    const int dimension = m_extractor->dimension();

    // Group per source; -1 marks unassigned speech.
    std::vector<int> speakerOfTurn(size_t(turns.size()), -1);
    std::vector<Candidate> candidates;
    const std::optional<AudioSource> sources[] = {AudioSource::microphone, AudioSource::systemAudio, std::nullopt};
    for (const auto &source : sources) {
        // Long turns are grouped; shorter ones, whose embeddings are rougher, then join the
        // group they resemble most, or stay unassigned.
        std::vector<int> members, shortTurns;
        std::vector<const QList<float> *> embeddings;
        for (int i = 0; i < turns.size(); ++i) {
            const EmbeddedTurn &turn = turns[i];
            if (turn.source != source || turn.embedding.size() != dimension || !(turn.end > turn.start))
                continue;
            if (turn.end - turn.start >= kReliableTurnSeconds) {
                members.push_back(i);
                embeddings.push_back(&turn.embedding);
            } else {
                shortTurns.push_back(i);
            }
        }
        if (members.empty() && shortTurns.empty())
            continue;
        // With the built-in extractor every turn also carries its frames' statistics, and the
        // turns are grouped by those (FrameGrouping): each starts as a group of its own instead
        // of being grouped by embedding.
        bool byFrames = m_extractor->modelIdentifier() == SpeakerEmbeddingExtractor::identifier();
        for (const std::vector<int> *list : {&members, &shortTurns})
            for (int i : *list)
                byFrames = byFrames && turns[i].moments && turns[i].moments->frames > 0;
        const size_t firstCandidate = candidates.size();
        auto addGroups = [&](const std::vector<int> &grouped, bool fromShortTurns) {
            std::vector<const QList<float> *> groupedEmbeddings;
            for (int i : grouped)
                groupedEmbeddings.push_back(&turns[i].embedding);
            std::vector<int> labels(grouped.size());
            if (byFrames)
                std::iota(labels.begin(), labels.end(), 0);
            else
                labels = cluster(groupedEmbeddings, m_threshold);
            const size_t first = candidates.size();
            for (size_t m = 0; m < grouped.size(); ++m) {
                const size_t index = first + size_t(labels[m]);
                if (candidates.size() <= index)
                    candidates.resize(index + 1, Candidate{source, {}, 0, {}, fromShortTurns, byFrames});
                Candidate &candidate = candidates[index];
                candidate.turns.push_back(grouped[m]);
                candidate.seconds += turns[grouped[m]].end - turns[grouped[m]].start;
                candidate.sum.resize(size_t(dimension), 0.0);
                for (int d = 0; d < dimension; ++d)
                    candidate.sum[size_t(d)] += turns[grouped[m]].embedding[d];
            }
        };
        addGroups(members, false);
        // A short turn joins the group it resembles most when that group is clearly the
        // closest: near enough and ahead of the next one by a margin.
        std::vector<int> unclaimed;
        for (int i : shortTurns) {
            int best = -1;
            float bestSimilarity = -2, secondSimilarity = -2;
            for (size_t c = firstCandidate; c < candidates.size(); ++c) {
                const float similarity = centroidSimilarity(candidates[c].sum, turns[i].embedding);
                if (similarity > bestSimilarity) {
                    secondSimilarity = bestSimilarity;
                    bestSimilarity = similarity;
                    best = int(c);
                } else if (similarity > secondSimilarity) {
                    secondSimilarity = similarity;
                }
            }
            const float least = byFrames ? kFrameGroupingShortTurnSimilarity : m_threshold - kShortTurnAllowance;
            if (best >= 0 && bestSimilarity >= least && bestSimilarity - secondSimilarity >= kShortTurnMargin) {
                candidates[size_t(best)].turns.push_back(i);
                candidates[size_t(best)].seconds += turns[i].end - turns[i].start;
            } else {
                unclaimed.push_back(i);
            }
        }
        // A voice heard only in short turns is still a speaker: the short turns no group
        // claimed are grouped among themselves. Beside longer turns such a group needs two
        // turns or more, so that one odd turn does not make a speaker of its own; without
        // longer turns the short ones are all there is.
        addGroups(unclaimed, !members.empty());
        if (byFrames && candidates.size() - firstCandidate >= 2)
            FrameGrouping(turns, candidates, firstCandidate,
                          std::find(reverberantSources.begin(), reverberantSources.end(), source) != reverberantSources.end()
                              ? kFrameGroupingSameVoiceSimilarityInARoom
                              : kFrameGroupingSameVoiceSimilarity)
                .run();
    }
    for (Candidate &candidate : candidates)
        std::sort(candidate.turns.begin(), candidate.turns.end());

    // Keep groups with enough speech; number them by their first turn.
    std::vector<int> kept;
    for (int c = 0; c < int(candidates.size()); ++c) {
        const Candidate &candidate = candidates[size_t(c)];
        // Grouped by frames, a few short turns of different voices can pass for one: a voice
        // heard only in short turns is a speaker once it holds as much speech as a profile.
        const double least = candidate.fromShortTurns && candidate.byFrames ? kConfirmedSpeakerSeconds : kMinimumSpeakerSeconds;
        if (candidate.seconds >= least && (!candidate.fromShortTurns || candidate.turns.size() >= 2))
            kept.push_back(c);
    }
    if (m_extractor->modelIdentifier() == SpeakerEmbeddingExtractor::identifier())
        claimLeftovers(turns, dimension, kept, candidates);
    std::sort(kept.begin(), kept.end(), [&](int a, int b) {
        return turns[candidates[size_t(a)].turns.front()].start < turns[candidates[size_t(b)].turns.front()].start;
    });

    std::vector<std::vector<int>> speakerTurns;
    std::vector<std::optional<AudioSource>> speakerSources;
    for (int c : kept) {
        speakerTurns.push_back(candidates[size_t(c)].turns);
        speakerSources.push_back(candidates[size_t(c)].source);
    }
    return bundleOf(sessionId, turns, speakerTurns, speakerSources, spoken);
}

SessionSpeakerBundle SpeakerLabelingService::labelAssigned(const QString &sessionId, const QList<EmbeddedTurn> &turns,
                                                           const std::vector<int> &speakerOfTurn,
                                                           const QList<TranscriptEntry> &entries) const
{
    const QList<TranscriptEntry> spoken = deduplicateEntries(entries);
    std::map<int, int> index;
    std::vector<std::vector<int>> speakerTurns;
    std::vector<std::optional<AudioSource>> speakerSources;
    std::vector<int> order(size_t(turns.size()));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return turns[a].start < turns[b].start; });
    for (int t : order) {
        const int speaker = speakerOfTurn[size_t(t)];
        if (speaker < 0)
            continue;
        auto [it, inserted] = index.try_emplace(speaker, int(speakerTurns.size()));
        if (inserted) {
            speakerTurns.emplace_back();
            speakerSources.push_back(turns[t].source);
        }
        speakerTurns[size_t(it->second)].push_back(t);
    }
    return bundleOf(sessionId, turns, speakerTurns, speakerSources, spoken);
}

SessionSpeakerBundle SpeakerLabelingService::bundleOf(const QString &sessionId, const QList<EmbeddedTurn> &turns,
                                                      const std::vector<std::vector<int>> &speakerTurns,
                                                      const std::vector<std::optional<AudioSource>> &speakerSources,
                                                      const QList<TranscriptEntry> &spoken) const
{
    const int dimension = m_extractor->dimension();
    std::vector<int> speakerOfTurn(size_t(turns.size()), -1);
    SessionSpeakerBundle bundle;
    bundle.sessionId = sessionId;
    for (int k = 0; k < int(speakerTurns.size()); ++k) {
        SpeakerSessionData data;
        data.speakerId = QStringLiteral("speaker-%1").arg(k + 1);
        data.embeddingModelIdentifier = m_extractor->modelIdentifier();
        data.source = speakerSources[size_t(k)];
        std::vector<double> sum(size_t(dimension), 0.0);
        for (int t : speakerTurns[size_t(k)]) {
            const EmbeddedTurn &turn = turns[t];
            speakerOfTurn[size_t(t)] = k;
            if (turn.embedding.size() == dimension)
                for (int d = 0; d < dimension; ++d)
                    sum[size_t(d)] += turn.embedding[d];
            data.totalSpeechDuration += turn.end - turn.start;
            data.segments.append({QUuid::createUuid(), turn.start, turn.end, joinedText(spoken, turn.start, turn.end, turn.source)});
        }
        double norm = 0;
        for (double value : sum)
            norm += value * value;
        norm = std::sqrt(norm);
        for (double value : sum)
            data.embedding.append(norm > 0 ? float(value / norm) : 0.0f);
        data.isUnconfirmed = data.totalSpeechDuration < kConfirmedSpeakerSeconds;
        bundle.speakerData.append(std::move(data));
    }
    for (int i = 0; i < turns.size(); ++i) {
        const EmbeddedTurn &turn = turns[i];
        if (!(turn.end > turn.start))
            continue;
        SpeakerActivityInterval interval;
        interval.start = turn.start;
        interval.end = turn.end;
        interval.source = turn.source;
        if (speakerOfTurn[size_t(i)] >= 0) {
            interval.kind = SpeakerActivityKind::speaker;
            interval.speakerId = bundle.speakerData[speakerOfTurn[size_t(i)]].speakerId;
        } else {
            interval.kind = SpeakerActivityKind::unassigned;
        }
        bundle.activityIntervals.append(interval);
    }
    return bundle;
}

} // namespace orvella::core
