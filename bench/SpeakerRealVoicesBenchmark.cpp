// The speaker analysis on real human voices held out from every fitting
// (tests/core/speakers/RealVoiceEvaluation.h; real-voices.tsv says whose): sixteen
// conversations of two to four people in every condition of the synthetic evaluation, by the
// stored-session analysis and by a recording's own grouping; recognition of enrolled people
// heard again and of people never enrolled; the same person heard in another language; and
// whether every real voice can be enrolled from 10 s of its speech. BM_RealVoicesSummary prints
// each figure beside the mark it is to reach. Run it with few threads: it is CPU-heavy, and it
// needs the real voices' packages (scripts/debian-packages.txt) and FFmpeg.
#include "core/speakers/RealVoiceEvaluation.h" // tests/: the voices, the conversations, the scoring

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>

using namespace orvella;
namespace evaluation = orvella::testing::evaluation;
namespace realvoices = orvella::testing::realvoices;

namespace {

// Reads the CPU time the whole process has used so far, user and system together over all its
// threads. The caller subtracts two readings, so work an analysis hands to other threads is
// counted and time spent waiting is not.
double processCpuSeconds()
{
    // Zeroed first, so the fields hold 0 rather than garbage if the call below does not fill them.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Whole seconds and microseconds are added apart: 2 s + 1 s and 300,000 µs + 450,000 µs give
    // 3.75.
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// An empty reason means the voices can be used. Otherwise the state is marked as skipped with that
// reason, and the caller must return at once without entering its loop.
bool realVoicesHere(benchmark::State &state)
{
    const QString why = realvoices::realVoicesUnavailable();
    if (!why.isEmpty())
        state.SkipWithError(qPrintable(why));
    return why.isEmpty();
}

// One condition's totals: `stored` gathers the scores analysed with the flag false, `recorded`
// those with it true.
struct ConditionRow
{
    realvoices::ConditionFigures stored, recorded;
};

// The static map lasts as long as the process, which is how figures measured by one benchmark
// reach the summary that runs later. A condition whose benchmark was filtered out has no entry.
std::map<evaluation::Channel, ConditionRow> &conditionRows()
{
    static std::map<evaluation::Channel, ConditionRow> rows;
    return rows;
}

// Indexing with [] creates an empty entry for a condition not yet measured, so the summary looks
// conditions up with find() instead.
std::map<evaluation::Channel, realvoices::RecognitionFigures> &recognitionRows()
{
    static std::map<evaluation::Channel, realvoices::RecognitionFigures> rows;
    return rows;
}

// Returns a reference, so the same call both sets and reads the figure. 0 stands for "not
// measured", which the summary tests before it prints.
double &cpuPerAudioSecond(bool recorded)
{
    static double stored = 0, asRecorded = 0;
    return recorded ? asRecorded : stored;
}

// One condition's outcome: `voices` counts those tried, and `refusals` holds one text for each
// voice counted in `refused`.
struct EnrolmentRow
{
    int voices = 0;
    int refused = 0;
    QStringList refusals; // "who: why"
};

// Keyed by condition, so a voice is counted once in each row. Totals over the rows count voice and
// condition pairs, not people.
std::map<evaluation::Channel, EnrolmentRow> &enrolmentRows()
{
    static std::map<evaluation::Channel, EnrolmentRow> rows;
    return rows;
}

// Both results are string literals, so the pointer stays valid for printf and for QLatin1String
// alike.
const char *sideOf(const realvoices::RealSpeaker &speaker) { return speaker.heldOut ? "held out" : "fit"; }

} // namespace

// The sixteen conversations through one condition, by both analyses: each file's line, and the
// condition's row for the summary.
static void BM_RealConversations(benchmark::State &state, evaluation::Channel channel)
{
    if (!realVoicesHere(state))
        return;
    // Built before the timed loop, so making the conversations counts neither in the benchmark's
    // time nor in the CPU figures.
    const std::vector<evaluation::Conversation> spoken = realvoices::realConversations(channel);
    // Both lists run parallel to `spoken`: entry i is the score of conversation i, which the table
    // below relies on.
    std::vector<realvoices::RealConversationScore> stored, recorded;
    double storedCpu = 0, recordedCpu = 0, audioSeconds = 0;
    for (auto _ : state) {
        // The scores start afresh in each pass to stay in step with `spoken`. The CPU and audio
        // totals keep adding up instead, and their ratio remains right because both grow together.
        stored.clear();
        recorded.clear();
        for (const auto &conversation : spoken) {
            // Three readings split the work: up to `between` is the stored analysis, and from
            // there to the last reading is the recording's own grouping.
            const double before = processCpuSeconds();
            stored.push_back(realvoices::analyseRealConversation(conversation, false));
            const double between = processCpuSeconds();
            recorded.push_back(realvoices::analyseRealConversation(conversation, true));
            storedCpu += between - before;
            recordedCpu += processCpuSeconds() - between;
            // At 16,000 samples a second, 960,000 samples are 60 s.
            audioSeconds += double(conversation.samples.size()) / 16000;
        }
    }
    ConditionRow row;
    std::printf("\n%s\n%-58s %6s | %8s %7s %6s %7s | %8s %7s %6s %7s\n", evaluation::channelName(channel), "conversation",
                "people", "speakers", "DER", "shared", "unass.", "rec.spk", "rec.DER", "shared", "unass.");
    // Printing and totalling happen after the loop, outside the measured time.
    for (size_t i = 0; i < spoken.size(); ++i) {
        const auto &s = stored[i];
        const auto &r = recorded[i];
        std::printf("%-58s %6d | %8d %6.1f%% %6s %6.1f%% | %8d %6.1f%% %6s %6.1f%%\n", qPrintable(spoken[i].name), s.score.voices,
                    s.score.speakers, 100 * s.score.errorRate, s.peopleShareASpeaker ? "yes" : "", 100 * s.score.unassigned,
                    r.score.speakers, 100 * r.score.errorRate, r.peopleShareASpeaker ? "yes" : "", 100 * r.score.unassigned);
        row.stored.add(s);
        row.recorded.add(r);
    }
    // Must follow the last add(): the means and worst rates are read from the row only after this.
    row.stored.finish();
    row.recorded.finish();
    // Assigning replaces the condition's earlier row, so a repeated run does not count its files
    // twice.
    conditionRows()[channel] = row;
    // The summary's CPU figure comes from the clean condition alone. 12 s of CPU over 1,500 s of
    // audio gives 0.008. The test for audio also keeps an empty set of conversations from dividing
    // by zero.
    if (channel == evaluation::Channel::clean && audioSeconds > 0) {
        cpuPerAudioSecond(false) = storedCpu / audioSeconds;
        cpuPerAudioSecond(true) = recordedCpu / audioSeconds;
    }
    // The rates are fractions and the counters percentages: 0.125 is reported as 12.5.
    state.counters["meanDERPercent"] = 100 * row.stored.meanErrorRate;
    state.counters["worstDERPercent"] = 100 * row.stored.worstErrorRate;
    state.counters["filesSharedSpeaker"] = row.stored.filesSharedSpeaker;
    state.counters["recordedMeanDERPercent"] = 100 * row.recorded.meanErrorRate;
    state.counters["storedCpuPerAudioSecond"] = audioSeconds > 0 ? storedCpu / audioSeconds : 0;
    state.counters["recordedCpuPerAudioSecond"] = audioSeconds > 0 ? recordedCpu / audioSeconds : 0;
}
// One iteration is fixed because a pass is long; left to itself the library would choose how often
// to repeat it.
BENCHMARK_CAPTURE(BM_RealConversations, clean, evaluation::Channel::clean)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_RealConversations, telephoneLine, evaluation::Channel::telephoneLine)->Unit(benchmark::kSecond)->Iterations(1);
// The name shown says 20 dB while the enumerator is plain `noise`. The rows are keyed by the
// enumerator, the output filter works on the name.
BENCHMARK_CAPTURE(BM_RealConversations, noise20dB, evaluation::Channel::noise)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_RealConversations, noise10dB, evaluation::Channel::noise10dB)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_RealConversations, reverberant, evaluation::Channel::reverberant)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_RealConversations, quieter, evaluation::Channel::quieter)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_RealConversations, laptopMicrophone, evaluation::Channel::laptopMicrophone)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// Every held-out person enrolled cleanly (from 20 s of sentences, or 10 s of letters and
// syllables), then heard (four trials of 5 s or more of sentences, or three of 3 s of letters,
// other clips than the enrolment's) through every condition; and each with their own profile
// removed. Then the profiles against each other, and the woman of the English
// prompts, enrolled in English, heard speaking Spanish.
static void BM_RealRecognition(benchmark::State &state)
{
    if (!realVoicesHere(state))
        return;
    // Gathered once, outside the measured time, and used again for each condition.
    const std::vector<realvoices::RecognitionMaterial> people = realvoices::heldOutRecognitionMaterial();
    for (auto _ : state)
        for (evaluation::Channel channel : evaluation::evaluationChannels())
            recognitionRows()[channel] = realvoices::recognise(people, channel);
    std::printf("\n%zu held-out people, enrolled cleanly from 20 s of sentences or 10 s of letters\n", people.size());
    std::printf("%-30s %6s %10s %10s %8s %12s %12s %7s %8s | %14s %14s\n", "condition", "trials", "bound own", "suggested",
                "nothing", "bound other", "sugg. other", "lowest", "highest", "stranger bound", "stranger sugg.");
    // Multiplying by 100.0 first keeps the division out of integers: 3 of 8 gives 37.5. No trials
    // give 0 instead of a division by zero.
    const auto percent = [](int count, int trials) { return trials > 0 ? 100.0 * count / trials : 0.0; };
    for (evaluation::Channel channel : evaluation::evaluationChannels()) {
        const auto &e = recognitionRows()[channel].enrolled;
        const auto &s = recognitionRows()[channel].strangers;
        // What remains once the four outcomes are taken away, which counts on a trial falling in
        // at most one of them: 40 trials with 30, 4, 1 and 2 leave 3.
        const int nothing = e.trials - e.boundToOwn - e.suggestedOwn - e.boundToOther - e.suggestedOther;
        std::printf("%-30s %6d %9.0f%% %9.0f%% %7.0f%% %11.0f%% %11.0f%% %7.2f %8.2f | %13.1f%% %13.1f%%\n",
                    evaluation::channelName(channel), e.trials, percent(e.boundToOwn, e.trials), percent(e.suggestedOwn, e.trials),
                    percent(nothing, e.trials), percent(e.boundToOther, e.trials), percent(e.suggestedOther, e.trials), e.lowestOwn,
                    e.highestOther, percent(s.boundToOther, s.trials), percent(s.suggestedOther, s.trials));
    }

    // Different people's profiles against each other.
    std::vector<std::pair<QString, QList<float>>> profiles;
    // A person whose enrolment speech yields no embedding is left out of the pairs below, but was
    // still part of the recognition above.
    for (const auto &person : people) {
        try {
            profiles.emplace_back(person.id, core::SpeakerEmbeddingExtractor::embed(person.enrolment));
        } catch (const OrvellaError &) {
        }
    }
    // The two counts overlap: a pair scoring 0.86 adds to both, one scoring 0.75 only to the
    // first.
    int pairs = 0, over72 = 0, over85 = 0;
    // Starts below 0 so that a first score of 0 is still taken. With fewer than two profiles it is
    // printed as -1.000 with no names.
    float highest = -1;
    QString closest;
    // The inner index starts after the outer one, so a profile never meets itself and each pair is
    // scored once: 10 profiles give 45 pairs.
    for (size_t i = 0; i < profiles.size(); ++i)
        for (size_t j = i + 1; j < profiles.size(); ++j) {
            // One identifier serves for both profiles, since the same extractor has just made
            // them.
            const float score = core::SpeakerEmbeddingExtractor::score(core::SpeakerEmbeddingExtractor::identifier(),
                                                                       profiles[i].second, profiles[j].second);
            ++pairs;
            over72 += score >= 0.72f ? 1 : 0;
            over85 += score >= 0.85f ? 1 : 0;
            // On a tie the pair found first keeps its place.
            if (score > highest) {
                highest = score;
                closest = profiles[i].first + QStringLiteral(" and ") + profiles[j].first;
            }
        }
    std::printf("\nprofiles of different people: %d pairs, %d score 0.72 or more, %d 0.85 or more; highest %.3f (%s)\n", pairs,
                over72, over85, highest, qPrintable(closest));

    // The same person in another language: enrolled from her English prompts among every other
    // held-out person, heard in eight Spanish ones.
    std::vector<realvoices::RecognitionMaterial> bilingual = people;
    // Null when the list has no such voice. The whole part, with its counter, is then left out.
    const realvoices::RealSpeaker *allison = realvoices::realSpeaker(QStringLiteral("allison"));
    if (allison) {
        // Only the trials of this material are used. The enrolment in `bilingual` stays the one
        // copied from `people`, which is what makes this a test across languages.
        const realvoices::RecognitionMaterial spanish = realvoices::recognitionMaterial(*allison, QStringLiteral("es"), 0, 8, 5);
        for (auto &person : bilingual)
            if (person.id == allison->id)
                person.trials = spanish.trials;
        // Only her trials count: the others' are left out.
        for (auto &person : bilingual)
            if (person.id != allison->id)
                person.trials.clear();
        // The others stay in the list without trials, so they can still be mistaken for her. The
        // result is kept apart from recognitionRows(), where it would replace the clean
        // condition's row.
        const realvoices::RecognitionFigures other = realvoices::recognise(bilingual, evaluation::Channel::clean);
        std::printf("the same person in another language (enrolled in English, heard in Spanish, %d trials): bound to herself %d, "
                    "suggested %d, bound to someone else %d, someone else suggested %d\n",
                    other.enrolled.trials, other.enrolled.boundToOwn, other.enrolled.suggestedOwn, other.enrolled.boundToOther,
                    other.enrolled.suggestedOther);
        state.counters["otherLanguageBoundToOthers"] = other.enrolled.boundToOther;
    }
    // For this counter a suggestion is as good as a binding: 45 bound and 3 suggested of 50 trials
    // give 96.
    const auto &clean = recognitionRows()[evaluation::Channel::clean].enrolled;
    state.counters["cleanOwnPercent"] = percent(clean.boundToOwn + clean.suggestedOwn, clean.trials);
    state.counters["profilePairsOver85"] = over85;
}
BENCHMARK(BM_RealRecognition)->Unit(benchmark::kSecond)->Iterations(1);

// Every voice of the list with the number of its clips and the speech in them (all decoded: it
// takes minutes).
static void BM_RealVoiceMaterial(benchmark::State &state)
{
    if (!realVoicesHere(state))
        return;
    // The library expects a benchmark to run its loop, so an empty one satisfies it. The decoding
    // comes afterwards, so the reported time says nothing about it.
    for (auto _ : state) {
    }
    std::printf("\nthe real voices: clips and the speech in them\n");
    for (const realvoices::RealSpeaker &speaker : realvoices::realVoiceList().speakers) {
        const QStringList clips = realvoices::clipsOf(speaker);
        const auto speech = realvoices::speechOfClips(clips, 1e9);
        // The counts are cast because %lld needs a long long, while the containers' size types
        // differ between platforms.
        std::printf("%-16s %-8s %-5s %5lld clips, %6.1f s of speech in %lld of them\n", qPrintable(speaker.id), sideOf(speaker),
                    qPrintable(speaker.sex), static_cast<long long>(clips.size()), realvoices::secondsOf(speech),
                    static_cast<long long>(speech.size()));
    }
}
BENCHMARK(BM_RealVoiceMaterial)->Unit(benchmark::kSecond)->Iterations(1);

// Every real voice of the list (held out and fit) as "New Speaker…" would enrol it from its
// first clips holding 10 s of speech, heard through every condition: the voices refused, and why.
static void BM_RealEnrolment(benchmark::State &state)
{
    if (!realVoicesHere(state))
        return;
    // The pointers lead into the voice list, which must outlive this vector and stay unchanged
    // meanwhile.
    std::vector<std::pair<const realvoices::RealSpeaker *, std::vector<float>>> speech;
    // Decoded once before the timed loop. A voice with too little speech is kept with no samples,
    // so that it is counted as refused below.
    for (const realvoices::RealSpeaker &speaker : realvoices::realVoiceList().speakers)
        speech.emplace_back(&speaker, realvoices::enrolmentSpeech(speaker));
    for (auto _ : state) {
        for (evaluation::Channel channel : evaluation::evaluationChannels()) {
            // A fresh row for each condition and pass, so repeated iterations replace the figures
            // rather than add to them.
            EnrolmentRow row;
            for (const auto &[speaker, samples] : speech) {
                ++row.voices;
                // Stays without a value when the voice is accepted; a value is the reason for the
                // refusal.
                std::optional<QString> refusal;
                if (samples.empty()) {
                    refusal = QStringLiteral("(under 10 s of speech in its clips)");
                } else {
                    // The channel alters the samples in place, so it gets a copy. Otherwise each
                    // condition would be laid over the ones before it.
                    std::vector<float> heard = samples;
                    // The seed depends on the voice's id and not on the condition, so a voice has
                    // the same seed in all of them.
                    evaluation::passThrough(heard, channel, evaluation::seedOf(speaker->id) + 77);
                    refusal = realvoices::enrolmentRefusal(heard);
                }
                if (refusal) {
                    ++row.refused;
                    row.refusals.append(QStringLiteral("%1 (%2): %3").arg(speaker->id, QLatin1String(sideOf(*speaker)), *refusal));
                }
            }
            enrolmentRows()[channel] = row;
        }
    }
    std::printf("\nenrolment from 10 s of speech\n");
    int refused = 0;
    for (evaluation::Channel channel : evaluation::evaluationChannels()) {
        const EnrolmentRow &row = enrolmentRows()[channel];
        std::printf("%-30s %d of %d voices refused%s%s\n", evaluation::channelName(channel), row.refused, row.voices,
                    row.refusals.isEmpty() ? "" : ": ", qPrintable(row.refusals.join(QStringLiteral("; "))));
        // Summed over the conditions: one voice refused in three of them adds 3.
        refused += row.refused;
    }
    state.counters["refusals"] = refused;
}
BENCHMARK(BM_RealEnrolment)->Unit(benchmark::kSecond)->Iterations(1);

// The figures measured above beside the marks they are to reach.
static void BM_RealVoicesSummary(benchmark::State &state)
{
    // Nothing is measured here. The loop only satisfies the library, and the figures come from the
    // maps filled earlier.
    for (auto _ : state) {
    }
    using evaluation::Channel;
    std::printf("\nheld-out real people: the conversations by condition\n");
    std::printf("%-30s | %-50s | %-50s\n", "", "stored-session analysis", "recording's own grouping");
    std::printf("%-30s | %6s %6s %5s %7s %7s %8s | %6s %6s %5s %7s %7s %8s\n", "condition", "mean", "worst", "<10%", "count", "shared",
                "unass.", "mean", "worst", "<10%", "count", "shared", "unass.");
    for (Channel channel : evaluation::evaluationChannels()) {
        // find() does not create a row, so a condition that was not run is left out instead of
        // appearing as zeros.
        const auto it = conditionRows().find(channel);
        if (it == conditionRows().end())
            continue;
        const auto &s = it->second.stored;
        const auto &r = it->second.recorded;
        std::printf("%-30s | %5.1f%% %5.1f%% %5d %4d/%-2d %4d/%-2d %7.1f%% | %5.1f%% %5.1f%% %5d %4d/%-2d %4d/%-2d %7.1f%%\n",
                    evaluation::channelName(channel), 100 * s.meanErrorRate, 100 * s.worstErrorRate, s.filesUnder10, s.filesWrongCount,
                    s.files, s.filesSharedSpeaker, s.files, 100 * s.meanUnassigned, 100 * r.meanErrorRate, 100 * r.worstErrorRate,
                    r.filesUnder10, r.filesWrongCount, r.files, r.filesSharedSpeaker, r.files, 100 * r.meanUnassigned);
    }
    std::printf("(count: files with another number of speakers than people; shared: files where two people with 10 s or more "
                "share one speaker)\n");

    std::printf("\nwhat is to be reached, on the held-out real people\n");
    const auto verdict = [](bool met) { return met ? "met" : "NOT MET"; };
    // The marks are fractions of 1. Conditions not named here are in the table above but get no
    // verdict.
    for (const auto &[channel, mark] : {std::pair{Channel::clean, 0.12}, std::pair{Channel::telephoneLine, 0.18},
                                        std::pair{Channel::noise10dB, 0.18}, std::pair{Channel::reverberant, 0.18}}) {
        const auto it = conditionRows().find(channel);
        if (it == conditionRows().end())
            continue;
        const auto &row = it->second;
        // The shared-speaker rule is tested in whole numbers: of 16 files, 2 pass (16 <= 16) and 3
        // do not (24 > 16). The factor 150 is the 1.5 times limit as a percentage, so a stored
        // mean of 0.10 allows 15%.
        std::printf("stored analysis, %-28s mean DER %5.1f%% (under %2.0f%%): %-7s | shared speaker in %2d of %2d files "
                    "(at most 1 in 8): %-7s | own grouping %5.1f%% (within 1.5x: %5.1f%%): %s\n",
                    evaluation::channelName(channel), 100 * row.stored.meanErrorRate, 100 * mark, verdict(row.stored.meanErrorRate < mark),
                    row.stored.filesSharedSpeaker, row.stored.files, verdict(8 * row.stored.filesSharedSpeaker <= row.stored.files),
                    100 * row.recorded.meanErrorRate, 150 * row.stored.meanErrorRate,
                    verdict(row.recorded.meanErrorRate <= 1.5 * row.stored.meanErrorRate));
    }
    for (const auto &[channel, mark] : {std::pair{Channel::clean, 0.90}, std::pair{Channel::telephoneLine, 0.70}}) {
        const auto it = recognitionRows().find(channel);
        if (it == recognitionRows().end())
            continue;
        const auto &e = it->second.enrolled;
        // Bound and suggested count alike, and the mark itself passes: 36 of 40 trials give 0.90,
        // which meets the clean mark.
        const double own = e.trials > 0 ? double(e.boundToOwn + e.suggestedOwn) / e.trials : 0;
        std::printf("own voice bound or suggested, %-28s %5.1f%% (at least %2.0f%%): %s\n", evaluation::channelName(channel), 100 * own,
                    100 * mark, verdict(own >= mark));
    }
    for (Channel channel : evaluation::evaluationChannels()) {
        const auto it = recognitionRows().find(channel);
        if (it == recognitionRows().end())
            continue;
        const auto &s = it->second.strangers;
        // One binding in 100 trials still meets the mark, two do not.
        const double bound = s.trials > 0 ? double(s.boundToOther) / s.trials : 0;
        std::printf("never enrolled, bound to someone else, %-28s %5.1f%% of %d (at most 1%%): %s\n", evaluation::channelName(channel),
                    100 * bound, s.trials, verdict(bound <= 0.01));
    }
    // Adds up voice and condition pairs: 40 voices heard in 7 conditions would be 280 attempts, of
    // which not one may be refused.
    int refused = 0, voices = 0;
    for (const auto &[channel, row] : enrolmentRows()) {
        refused += row.refused;
        voices += row.voices;
    }
    // No voices means the enrolment benchmark did not run, so no verdict is printed.
    if (voices > 0)
        std::printf("every real voice enrollable from 10 s of speech, in every condition: %d refusals of %d: %s\n", refused, voices,
                    verdict(refused == 0));
    // Still 0 when the clean conversations were not run. The recording's own grouping is printed
    // for information, without a verdict.
    if (cpuPerAudioSecond(false) > 0)
        std::printf("CPU per audio second over the clean conversations: stored analysis %.4f (at most 0.01): %s; own grouping at "
                    "the stop %.4f\n",
                    cpuPerAudioSecond(false), verdict(cpuPerAudioSecond(false) <= 0.01), cpuPerAudioSecond(true));
    std::printf("(the synthetic held-out figures and the analysis's memory: orvella_bench_SpeakerEvaluation)\n");
}
// Registered last on purpose of order: the library runs benchmarks as registered by default, so
// the maps are filled by the time this one reads them.
BENCHMARK(BM_RealVoicesSummary)->Iterations(1);

// Expands to a main() that reads the library's options, such as --benchmark_filter, and runs the
// benchmarks chosen.
BENCHMARK_MAIN();
