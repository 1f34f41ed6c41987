// The yardstick of the PocketSphinx figures: the library called directly, as a program of its
// own would, with the settings the engine's decoder uses (batch normalisation, no dither of
// its own: the audio comes dithered as the engine's decoder dithers it).
//
//   orvella_bench_raw_pocketsphinx HMM LM DICT AUDIO DECODERS together|paired [TEXT]
//
// AUDIO holds utterances, each a 32-bit sample count followed by that many 16-bit samples at
// 16 kHz. Makes DECODERS decoders, each on a thread of its own.
// - together: the decoders decode every utterance at the same time as one another, each at
//   its own pace. Prints the processor seconds of each decoder's thread, one a line.
// - paired: utterance by utterance, the first decoder decodes it alone and all of them decode
//   it at once (alone first on every other utterance, at once first on the others), and the
//   next utterance waits for all of them; a busy computer then weighs on both figures alike. Prints the first decoder's processor seconds alone, then
//   each decoder's at once, one a line.
// With TEXT, writes what the first decoder recognised, one utterance a line.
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

int main(int argc, char **argv)
{
    if (argc < 7 || (std::strcmp(argv[6], "together") != 0 && std::strcmp(argv[6], "paired") != 0)) {
        std::fprintf(stderr, "usage: %s HMM LM DICT AUDIO DECODERS together|paired [TEXT]\n", argv[0]);
        return 2;
    }
    const bool paired = std::strcmp(argv[6], "paired") == 0;
    err_set_logfp(nullptr);
    std::FILE *file = std::fopen(argv[4], "rb");
    if (!file)
        return 1;
    std::vector<std::vector<int16>> utterances;
    for (std::uint32_t count = 0; std::fread(&count, sizeof count, 1, file) == 1;) {
        std::vector<int16> samples(count);
        if (std::fread(samples.data(), sizeof(int16), count, file) != count)
            return 1;
        utterances.push_back(std::move(samples));
    }
    std::fclose(file);
    const int count = std::max(1, std::atoi(argv[5]));

    std::vector<ps_decoder_t *> decoders;
    for (int i = 0; i < count; ++i) {
        cmd_ln_t *config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", argv[1], "-lm", argv[2], "-dict", argv[3],
                                       "-samprate", "16000", "-cmn", "batch", "-dither", "no", nullptr);
        ps_decoder_t *decoder = config ? ps_init(config) : nullptr;
        if (!decoder)
            return 1;
        cmd_ln_free_r(config); // the decoder keeps its own reference
        decoders.push_back(decoder);
    }
    std::vector<double> cpu(size_t(count), 0.0);
    double alone = 0;
    std::vector<std::string> texts(utterances.size());
    std::vector<int> failures(size_t(count), 0);
    auto decode = [&](int i, size_t u) {
        ps_decoder_t *decoder = decoders[size_t(i)];
        if (ps_start_utt(decoder) < 0
            || ps_process_raw(decoder, utterances[u].data(), utterances[u].size(), FALSE, TRUE) < 0) {
            ++failures[size_t(i)];
            return;
        }
        ps_end_utt(decoder);
        if (i == 0) {
            const char *hypothesis = ps_get_hyp(decoder, nullptr);
            texts[u] = hypothesis ? hypothesis : "";
        }
    };
    std::barrier sync(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            auto decodeAlone = [&](size_t u) {
                if (i == 0) {
                    const double before = threadCpuSeconds();
                    decode(0, u);
                    alone += threadCpuSeconds() - before;
                }
                sync.arrive_and_wait();
            };
            for (size_t u = 0; u < utterances.size(); ++u) {
                if (paired && u % 2 == 0)
                    decodeAlone(u);
                const double before = threadCpuSeconds();
                decode(i, u);
                cpu[size_t(i)] += threadCpuSeconds() - before;
                if (paired) {
                    sync.arrive_and_wait();
                    if (u % 2 == 1)
                        decodeAlone(u);
                }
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
    if (paired)
        std::printf("%.6f\n", alone);
    for (double seconds : cpu)
        std::printf("%.6f\n", seconds);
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
