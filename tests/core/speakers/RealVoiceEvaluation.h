#pragma once

// The speaker analysis judged on real human voices (RealVoices.h) that nothing was fitted or
// tuned on: the list's held-out people. Conversations of two to four of them built from their
// clips, heard through the synthetic evaluation's conditions and scored as it scores
// (SpeakerEvaluation.h: 10 ms frames, 0.25 s collars); recognition of enrolled people heard
// again, and of people never enrolled; and whether each person can be enrolled at all. Shared
// by the benchmark that prints every figure and the test that keeps a floor under a few.
// Everything here is the same in every run: the clips' order and every draw come from fixed
// seeds through a generator whose output the standard fixes.

#include "core/speakers/RealVoices.h"
#include "core/speakers/SpeakerEvaluation.h"

#include "platform/OrvellaError.h"

#include <cmath>
#include <random>

namespace orvella::testing::realvoices {

namespace evaluation = orvella::testing::evaluation;

// Draws of a fixed sequence: std::mt19937's output is fixed by the standard, the
// distributions' are not, so they are made here.
class Draws
{
public:
    explicit Draws(uint32_t seed)
        : m_random(seed)
    {
    }
    double unit() { return double(m_random()) / 4294967296.0; } // [0, 1)
    double between(double low, double high) { return low + (high - low) * unit(); }
    int below(int count) { return int(unit() * count); }
    // A normal deviate (Box-Muller).
    double normal()
    {
        const double u = 1.0 - unit();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(2 * M_PI * unit());
    }

private:
    std::mt19937 m_random;
};

// A speaker's clips in a fixed order of their own (shuffled by the speaker's name, so that
// consecutive clips are not alphabetical neighbours); of one language when `language` is given.
inline QStringList shuffledClips(const RealSpeaker &speaker, const QString &language = {})
{
    QStringList clips = clipsOf(speaker, language);
    Draws draws(evaluation::seedOf(speaker.id + language));
    for (qsizetype i = clips.size() - 1; i > 0; --i)
        clips.swapItemsAt(i, draws.below(int(i + 1)));
    return clips;
}

// A clip's speech: its samples from the first to the last 10 ms frame within 30 dB of its
// loudest, at a common level (the root mean square of those frames at -23 dBFS). Empty when the
// clip has under 0.25 s of it.
inline std::vector<float> speechOfClip(const std::vector<float> &clip)
{
    const auto [first, last] = evaluation::voicedBounds(clip);
    if (last <= first || last - first < 4000)
        return {};
    std::vector<float> speech(clip.begin() + qsizetype(first), clip.begin() + qsizetype(last));
    double power = 0;
    for (float value : speech)
        power += double(value) * value;
    const double level = std::sqrt(power / double(speech.size()));
    if (level <= 1e-6)
        return {};
    const double gain = 0.0708 / level; // -23 dBFS
    for (float &value : speech)
        value = std::clamp(float(value * gain), -1.0f, 1.0f);
    return speech;
}

// The speech of `clips` in their order (clips with too little speech left out) until it holds
// `seconds` (or all of it), decoding only as many clips as that takes.
inline std::vector<std::vector<float>> speechOfClips(const QStringList &clips, double seconds)
{
    std::vector<std::vector<float>> result;
    double held = 0;
    constexpr qsizetype kBatch = 48;
    for (qsizetype first = 0; first < clips.size() && held < seconds; first += kBatch)
        for (const std::vector<float> &clip : decodeClips(clips.mid(first, kBatch)))
            if (std::vector<float> speech = speechOfClip(clip); !speech.empty() && held < seconds) {
                held += double(speech.size()) / 16000;
                result.push_back(std::move(speech));
            }
    return result;
}

// Clips' speech one after another, `gapSeconds` of silence between them.
inline std::vector<float> joined(const std::vector<std::vector<float>> &parts, double gapSeconds = 0.3)
{
    std::vector<float> result;
    for (const std::vector<float> &part : parts) {
        if (!result.empty())
            result.insert(result.end(), size_t(gapSeconds * 16000), 0.0f);
        result.insert(result.end(), part.begin(), part.end());
    }
    return result;
}

// Clips' speech taken in order from `next` on until it holds `seconds`; `next` moves past them.
inline std::vector<std::vector<float>> takeSpeech(const std::vector<std::vector<float>> &speech, size_t &next, double seconds)
{
    std::vector<std::vector<float>> taken;
    double held = 0;
    while (held < seconds && next < speech.size()) {
        taken.push_back(speech[next++]);
        held += double(taken.back().size()) / 16000;
    }
    return taken;
}

inline double secondsOf(const std::vector<std::vector<float>> &parts)
{
    double seconds = 0;
    for (const auto &part : parts)
        seconds += double(part.size()) / 16000;
    return seconds;
}

// ---- Conversations -------------------------------------------------------------------------

// Who talks in a conversation, and its seed.
struct ConversationPlan
{
    QStringList people;
    uint32_t seed = 0;
};

// The sixteen conversations of the evaluation: two to four held-out people each, women and men,
// people of whole sentences and people of letters and syllables (spelling), three of them the
// women of the held-out prompts together, two the two voices of one language course.
inline const std::vector<ConversationPlan> &conversationPlans()
{
    static const std::vector<ConversationPlan> plans{
        {{"allison", "carlo"}, 1},
        {{"june", "menardi"}, 2},
        {{"allison", "june"}, 3},
        {{"carlo", "klettres-de-f"}, 4},
        {{"menardi", "klettres-en"}, 5},
        {{"klettres-de-f", "klettres-de-m"}, 6},
        {{"allison", "june", "menardi"}, 7},
        {{"carlo", "allison", "klettres-fr"}, 8},
        {{"june", "klettres-it", "klettres-hu"}, 9},
        {{"menardi", "klettres-nl", "klettres-en-gb"}, 10},
        {{"klettres-ru", "klettres-uk", "carlo"}, 11},
        {{"allison", "june", "menardi", "carlo"}, 12},
        {{"allison", "menardi", "klettres-ru", "klettres-de-m"}, 13},
        {{"june", "carlo", "klettres-en-gb", "klettres-fr"}, 14},
        {{"menardi", "allison", "june", "klettres-nl"}, 15},
        {{"carlo", "klettres-hu", "klettres-uk", "klettres-de-f"}, 16},
    };
    return plans;
}

// The people of `plan` talking for about `seconds`: turns of 1 to 10 s (log-normal, median
// 4.4 s), each of one person's clips in their order from a place the seed picks, 0.05 to 0.25 s
// apart within the turn (cut at the turn's length); turns 0.1 to 0.6 s apart, and a quarter of
// them starting 0.2 to 0.5 s before the turn before ends. Each person's level is that of the
// clips (-23 dBFS) changed by up to 4 dB for the conversation. The truth has a turn's speaker
// from its start to its end.
inline evaluation::Conversation realConversation(const ConversationPlan &plan, double seconds = 60)
{
    evaluation::Conversation result;
    const int people = int(plan.people.size());
    result.voices = people;
    result.name = plan.people.join(QStringLiteral(" + "));
    Draws draws(plan.seed * 7919u + 17u);
    std::vector<std::vector<std::vector<float>>> speech;
    std::vector<size_t> next;
    std::vector<float> gains;
    for (const QString &id : plan.people) {
        const RealSpeaker *speaker = realSpeaker(id);
        if (!speaker)
            return {};
        // Enough speech for the conversation, from a place of the seed's in the person's clips
        // (the same person says other things in another conversation).
        const QStringList clips = shuffledClips(*speaker);
        const qsizetype start = draws.below(int(clips.size()));
        speech.push_back(speechOfClips(clips.mid(start) + clips.mid(0, start), 1.5 * seconds / people + 10));
        next.push_back(0);
        gains.push_back(float(std::pow(10.0, draws.between(-4, 4) / 20)));
        if (speech.back().empty())
            return {};
    }
    int voice = 0;
    double previousEnd = 0;
    while (double(result.samples.size()) < seconds * 16000) {
        const double length = std::clamp(4.4 * std::exp(0.55 * draws.normal()), 1.0, 10.0);
        std::vector<float> turn;
        while (double(turn.size()) < length * 16000) {
            auto &own = speech[size_t(voice)];
            size_t &at = next[size_t(voice)];
            if (!turn.empty())
                turn.insert(turn.end(), size_t(draws.between(0.05, 0.25) * 16000), 0.0f);
            const std::vector<float> &clip = own[at];
            at = (at + 1) % own.size();
            turn.insert(turn.end(), clip.begin(), clip.end());
        }
        turn.resize(size_t(length * 16000));
        size_t at = result.samples.size();
        if (!result.truth.empty() && draws.unit() < 0.25)
            at = size_t(std::max(0.0, previousEnd - draws.between(0.2, 0.5)) * 16000);
        else
            at = size_t((previousEnd + draws.between(0.1, 0.6)) * 16000);
        result.samples.resize(std::max(result.samples.size(), at + turn.size()), 0.0f);
        for (size_t i = 0; i < turn.size(); ++i)
            result.samples[at + i] = std::clamp(result.samples[at + i] + gains[size_t(voice)] * turn[i], -1.0f, 1.0f);
        result.truth.push_back({double(at) / 16000, double(at + turn.size()) / 16000, voice});
        previousEnd = double(at + turn.size()) / 16000;
        voice = (voice + 1 + draws.below(std::max(1, people - 1))) % people;
    }
    return result;
}

// The conversations of `plans` made cleanly and heard whole through `channel` (the synthetic
// evaluation's conditions, seeded per conversation).
inline std::vector<evaluation::Conversation> realConversations(evaluation::Channel channel,
                                                               const std::vector<ConversationPlan> &plans = conversationPlans())
{
    std::vector<evaluation::Conversation> result;
    for (const ConversationPlan &plan : plans) {
        result.push_back(realConversation(plan));
        evaluation::passThrough(result.back().samples, channel, 9001 + plan.seed);
    }
    return result;
}

// Whether two people of `spoken` with 10 s or more of speech each found most of it under one
// speaker of `bundle` (counted on the 10 ms grid of the scoring, overlaps to the later turn).
inline bool peopleShareASpeaker(const core::SessionSpeakerBundle &bundle, const evaluation::Conversation &spoken)
{
    const int frames = int(double(spoken.samples.size()) / 160.0) + 1;
    std::vector<int> truth(size_t(frames), -1);
    for (const evaluation::SpokenTurn &turn : spoken.truth)
        for (int f = int(turn.start * 100); f < std::min(frames, int(turn.end * 100)); ++f)
            truth[size_t(f)] = turn.voice;
    std::map<QString, int> speakerIndex;
    for (const auto &speaker : bundle.speakerData)
        speakerIndex.try_emplace(speaker.speakerId, int(speakerIndex.size()));
    std::vector<int> found(size_t(frames), -1);
    for (const auto &interval : bundle.activityIntervals) {
        const auto known = speakerIndex.find(interval.speakerId);
        if (interval.kind != core::SpeakerActivityKind::speaker || known == speakerIndex.end())
            continue;
        for (int f = int(interval.start * 100); f < std::min(frames, int(interval.end * 100)); ++f)
            found[size_t(f)] = known->second;
    }
    std::vector<std::vector<int>> overlap(size_t(spoken.voices), std::vector<int>(speakerIndex.size(), 0));
    std::vector<int> speech(size_t(spoken.voices), 0);
    for (int f = 0; f < frames; ++f) {
        if (truth[size_t(f)] < 0)
            continue;
        ++speech[size_t(truth[size_t(f)])];
        if (found[size_t(f)] >= 0)
            ++overlap[size_t(truth[size_t(f)])][size_t(found[size_t(f)])];
    }
    std::vector<int> mostly;
    for (int v = 0; v < spoken.voices; ++v) {
        if (speech[size_t(v)] < 1000)
            continue;
        const auto &row = overlap[size_t(v)];
        const auto best = std::max_element(row.begin(), row.end());
        if (best == row.end() || *best == 0)
            continue;
        const int speaker = int(best - row.begin());
        if (std::find(mostly.begin(), mostly.end(), speaker) != mostly.end())
            return true;
        mostly.push_back(speaker);
    }
    return false;
}

struct RealConversationScore
{
    evaluation::ConversationScore score;
    bool peopleShareASpeaker = false;
};

inline RealConversationScore analyseRealConversation(const evaluation::Conversation &spoken, bool asRecorded)
{
    const core::SessionSpeakerBundle bundle =
        asRecorded ? evaluation::recordedAnalysisOf(spoken) : evaluation::storedAnalysisOf(spoken);
    return {evaluation::scoreConversation(bundle, spoken), peopleShareASpeaker(bundle, spoken)};
}

// One condition's figures over conversations, by one of the two analyses.
struct ConditionFigures
{
    int files = 0;
    double meanErrorRate = 0, worstErrorRate = 0;
    int filesUnder10 = 0;
    int filesWrongCount = 0;     // files with another number of speakers than people
    int filesSharedSpeaker = 0;  // files where two people of 10 s or more share one speaker
    double meanUnassigned = 0;   // share of the speech left unassigned or not found

    void add(const RealConversationScore &s)
    {
        ++files;
        meanErrorRate += s.score.errorRate;
        worstErrorRate = std::max(worstErrorRate, s.score.errorRate);
        filesUnder10 += s.score.errorRate < 0.10 ? 1 : 0;
        filesWrongCount += s.score.speakers != s.score.voices ? 1 : 0;
        filesSharedSpeaker += s.peopleShareASpeaker ? 1 : 0;
        meanUnassigned += s.score.unassigned;
    }
    void finish()
    {
        if (files > 0) {
            meanErrorRate /= files;
            meanUnassigned /= files;
        }
    }
};

// ---- Recognition ---------------------------------------------------------------------------

// A person's enrolment and trials: the speech of their clips in their order (of one language
// when given), the first ones until `enrolSeconds` for the profile, then up to `trials` trials
// of at least `trialSeconds` each from the clips after them.
struct RecognitionMaterial
{
    QString id;
    std::vector<float> enrolment;
    std::vector<std::vector<float>> trials;
};

inline RecognitionMaterial recognitionMaterial(const RealSpeaker &speaker, const QString &language = {}, double enrolSeconds = 20,
                                               int trials = 4, double trialSeconds = 5)
{
    RecognitionMaterial material;
    material.id = speaker.id;
    const QStringList clips = shuffledClips(speaker, language);
    // Some more than the material needs: the last clip of each part runs over.
    const std::vector<std::vector<float>> speech = speechOfClips(clips, 1.2 * (enrolSeconds + trials * trialSeconds) + 10);
    size_t next = 0;
    material.enrolment = joined(takeSpeech(speech, next, enrolSeconds));
    for (int t = 0; t < trials && next < speech.size(); ++t) {
        const auto parts = takeSpeech(speech, next, trialSeconds);
        if (secondsOf(parts) >= trialSeconds)
            material.trials.push_back(joined(parts));
    }
    return material;
}

struct RecognitionFigures
{
    evaluation::RecognitionScore enrolled; // every person enrolled
    evaluation::RecognitionScore strangers; // each with their own profile removed
};

// Every person of `people` enrolled cleanly from their enrolment (as "New Speaker…" makes a
// profile: the extractor's embedding of the collected speech), then each trial heard through
// `channel` matched against the profiles: all of them, and all but the person's own (a person
// never enrolled, everyone else enrolled). A person whose enrolment is refused has no profile.
inline RecognitionFigures recognise(const std::vector<RecognitionMaterial> &people, evaluation::Channel channel)
{
    QList<core::StoredSpeaker> profiles;
    for (const RecognitionMaterial &person : people) {
        core::StoredSpeaker profile;
        profile.id = QUuid::createUuid();
        profile.name = person.id;
        try {
            profile.embedding = core::SpeakerEmbeddingExtractor::embed(person.enrolment);
        } catch (const OrvellaError &) {
            continue;
        }
        profile.modelIdentifier = core::SpeakerEmbeddingExtractor::identifier();
        profile.totalSpeechSeconds = double(person.enrolment.size()) / 16000;
        profiles.append(profile);
    }
    const core::SpeakerMatchingService matching(nullptr);
    RecognitionFigures figures;
    for (const RecognitionMaterial &person : people) {
        QList<core::StoredSpeaker> others = profiles;
        others.removeIf([&](const core::StoredSpeaker &p) { return p.name == person.id; });
        for (size_t t = 0; t < person.trials.size(); ++t) {
            std::vector<float> heard = person.trials[t];
            evaluation::passThrough(heard, channel, evaluation::seedOf(person.id) + uint32_t(t));
            core::SpeakerSessionData speaker;
            speaker.speakerId = QStringLiteral("speaker-1");
            speaker.embeddingModelIdentifier = core::SpeakerEmbeddingExtractor::identifier();
            try {
                speaker.embedding = core::SpeakerEmbeddingExtractor::embed(heard);
            } catch (const OrvellaError &) {
                ++figures.enrolled.trials; // heard, but nothing to match: neither own nor other
                ++figures.strangers.trials;
                continue;
            }
            for (const core::StoredSpeaker &profile : profiles) {
                const float similarity = core::SpeakerEmbeddingExtractor::score(core::SpeakerEmbeddingExtractor::identifier(),
                                                                               speaker.embedding, profile.embedding);
                if (profile.name == person.id)
                    figures.enrolled.lowestOwn = std::min(figures.enrolled.lowestOwn, similarity);
                else
                    figures.enrolled.highestOther = std::max(figures.enrolled.highestOther, similarity);
            }
            for (const bool withOwn : {true, false}) {
                evaluation::RecognitionScore &score = withOwn ? figures.enrolled : figures.strangers;
                QList<core::SpeakerSessionData> speakers{speaker};
                matching.assignMatches(speakers, withOwn ? profiles : others);
                ++score.trials;
                const auto &match = speakers.first().knownSpeakerMatch;
                if (!match)
                    continue;
                const bool own = match->speakerName == person.id;
                if (match->isConfident)
                    ++(own ? score.boundToOwn : score.boundToOther);
                else
                    ++(own ? score.suggestedOwn : score.suggestedOther);
            }
        }
    }
    return figures;
}

// The recognition material of a person: of sentences, 20 s to enrol (a sparse profile) and four
// trials of 5 s; of letters and syllables, of which the course has 15 to 60 s a person, 10 s to
// enrol and three trials of 3 s. The woman of two languages speaks English.
inline RecognitionMaterial recognitionMaterialOf(const RealSpeaker &speaker)
{
    const QString language = speaker.id == QLatin1String("allison") ? QStringLiteral("en") : QString();
    return speaker.speaksSentences() ? recognitionMaterial(speaker, language, 20, 4, 5) : recognitionMaterial(speaker, language, 10, 3, 3);
}

// The recognition material of every held-out person.
inline std::vector<RecognitionMaterial> heldOutRecognitionMaterial()
{
    std::vector<RecognitionMaterial> people;
    for (const RealSpeaker &speaker : realSpeakers(true))
        people.push_back(recognitionMaterialOf(speaker));
    return people;
}

// ---- Enrolment -----------------------------------------------------------------------------

// A person's first clips holding `seconds` of speech or more, as one recording (0.3 s apart).
inline std::vector<float> enrolmentSpeech(const RealSpeaker &speaker, double seconds = 10)
{
    const std::vector<std::vector<float>> speech = speechOfClips(shuffledClips(speaker), seconds);
    size_t next = 0;
    const auto parts = takeSpeech(speech, next, seconds);
    return secondsOf(parts) >= seconds ? joined(parts) : std::vector<float>{};
}

// Why `samples` cannot make a voice profile ("New Speaker…" shows it), or nothing when they can.
inline std::optional<QString> enrolmentRefusal(const std::vector<float> &samples)
{
    try {
        core::SpeakerEmbeddingExtractor::embed(samples);
        return std::nullopt;
    } catch (const OrvellaError &error) {
        return error.fullDescription();
    }
}

} // namespace orvella::testing::realvoices
