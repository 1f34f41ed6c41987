// The yardstick of the PocketSphinx figures: the library called directly, as a program of its
// own would, with the settings the engine's decoder uses (batch normalisation, no dither of
// its own: the audio comes dithered as the engine's decoder dithers it; the engine's search
// limits).
//
//   orvella_bench_raw_pocketsphinx HMM LM DICT AUDIO[,AUDIO2] DECODERS together|paired [TEXT [library-search]]
//
// AUDIO holds utterances, each a 32-bit sample count followed by that many 16-bit samples at
// 16 kHz. Makes DECODERS decoders, each on a thread of its own.
// - together: the decoders decode every utterance of AUDIO at the same time as one another,
//   each at its own pace. Prints the processor seconds of each decoder's thread, one a line.
// - paired: two decoders. The first decodes AUDIO utterance by utterance, in turns alone and
//   with the second decoding an utterance of AUDIO2 (or of AUDIO) beside it, each utterance
//   waiting for the one before, so that a busy computer weighs on both figures alike. Prints
//   the first decoder's processor seconds per second of speech alone, then beside the second.
// With TEXT, writes what the first decoder recognised, one utterance a line. With
// library-search, the decoders search as the library does by default (both passes, its own
// limit on active HMMs) instead of with the engine's limits.
#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <barrier>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

double threadCpuSeconds()
{
    timespec time{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return double(time.tv_sec) + double(time.tv_nsec) / 1e9;
}

} // namespace

// The utterances of an AUDIO file; none when it could not be read.
std::vector<std::vector<int16>> readUtterances(const std::string &path)
{
    std::vector<std::vector<int16>> utterances;
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file)
        return {};
    for (std::uint32_t count = 0; std::fread(&count, sizeof count, 1, file) == 1;) {
        std::vector<int16> samples(count);
        if (std::fread(samples.data(), sizeof(int16), count, file) != count) {
            std::fclose(file);
            return {};
        }
        utterances.push_back(std::move(samples));
    }
    std::fclose(file);
    return utterances;
}

int main(int argc, char **argv)
{
    if (argc < 7 || (std::strcmp(argv[6], "together") != 0 && std::strcmp(argv[6], "paired") != 0)) {
        std::fprintf(stderr, "usage: %s HMM LM DICT AUDIO[,AUDIO] DECODERS together|paired [TEXT [library-search]]\n", argv[0]);
        return 2;
    }
    const bool paired = std::strcmp(argv[6], "paired") == 0;
    err_set_logfp(nullptr);
    const std::string audio = argv[4];
    const size_t comma = audio.find(',');
    const std::vector<std::vector<int16>> utterances = readUtterances(audio.substr(0, comma));
    const std::vector<std::vector<int16>> others =
        comma == std::string::npos ? utterances : readUtterances(audio.substr(comma + 1));
    if (utterances.empty() || others.empty())
        return 1;
    const int count = paired ? 2 : std::max(1, std::atoi(argv[5]));
    const bool librarySearch = argc > 8 && std::strcmp(argv[8], "library-search") == 0;

    std::vector<ps_decoder_t *> decoders;
    for (int i = 0; i < count; ++i) {
        // The library's own search is its defaults: 30,000 active HMMs a frame and the flat pass.
        cmd_ln_t *config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", argv[1], "-lm", argv[2], "-dict", argv[3],
                                       "-samprate", "16000", "-cmn", "batch", "-dither", "no", "-maxhmmpf",
                                       librarySearch ? "30000" : "10000", "-fwdflat", librarySearch ? "yes" : "no", nullptr);
        ps_decoder_t *decoder = config ? ps_init(config) : nullptr;
        if (!decoder)
            return 1;
        cmd_ln_free_r(config); // the decoder keeps its own reference
        decoders.push_back(decoder);
    }
    std::vector<double> cpu(size_t(count), 0.0);
    double alone = 0, aloneSpeech = 0, atOnce = 0, atOnceSpeech = 0;
    std::vector<std::string> texts(utterances.size());
    std::vector<int> failures(size_t(count), 0);
    auto decode = [&](int i, const std::vector<int16> &samples, std::string *text) {
        ps_decoder_t *decoder = decoders[size_t(i)];
        const double before = threadCpuSeconds();
        if (ps_start_utt(decoder) < 0 || ps_process_raw(decoder, samples.data(), samples.size(), FALSE, TRUE) < 0) {
            ++failures[size_t(i)];
            return 0.0;
        }
        ps_end_utt(decoder);
        const double seconds = threadCpuSeconds() - before;
        if (text) {
            const char *hypothesis = ps_get_hyp(decoder, nullptr);
            *text = hypothesis ? hypothesis : "";
        }
        return seconds;
    };
    std::barrier sync(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            for (size_t u = 0; u < utterances.size(); ++u) {
                if (!paired) {
                    cpu[size_t(i)] += decode(i, utterances[u], i == 0 ? &texts[u] : nullptr);
                    continue;
                }
                // Turns: alone, both, both, alone (see the benchmark's `paired`).
                const bool both = u % 4 == 1 || u % 4 == 2;
                const double speech = double(utterances[u].size()) / 16000.0;
                if (i == 0) {
                    (both ? atOnce : alone) += decode(0, utterances[u], &texts[u]);
                    (both ? atOnceSpeech : aloneSpeech) += speech;
                } else if (both) {
                    decode(1, others[u % others.size()], nullptr);
                }
                sync.arrive_and_wait();
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    for (ps_decoder_t *decoder : decoders)
        ps_free(decoder);
    for (int failed : failures) {
        if (failed > 0)
            return 1;
    }
    if (paired) {
        std::printf("%.6f\n%.6f\n", alone / aloneSpeech, atOnce / atOnceSpeech);
    } else {
        for (double seconds : cpu)
            std::printf("%.6f\n", seconds);
    }
    if (argc > 7) {
        std::FILE *out = std::fopen(argv[7], "w");
        if (!out)
            return 1;
        for (const std::string &text : texts)
            std::fprintf(out, "%s\n", text.c_str());
        std::fclose(out);
    }
    return 0;
}
