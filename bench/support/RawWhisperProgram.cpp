// The yardstick of the Whisper figures: whisper.cpp called directly, as a program of its own
// would, with whisper.cpp's own defaults for its threads (no change to how they wait) and the
// same decoding parameters the engine uses in the benchmark: greedy, no context carried over,
// token times, English, no temperature fallback, at most 3 tokens a second of audio.
//
//   orvella_bench_raw_whisper MODEL AUDIO THREADS RUNS [AUDIO_CTX]
//
// AUDIO holds 16 kHz mono 32-bit floats. Loads the model once, decodes the audio RUNS times
// and prints the wall seconds of each decode, one a line.
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct TokenCap
{
    int maximumTokens = 0;
    whisper_token endOfText = 0;
    int vocabularySize = 0;
};

void capTokens(whisper_context *, whisper_state *, const whisper_token_data *, int tokenCount, float *logits, void *userData)
{
    const auto *cap = static_cast<const TokenCap *>(userData);
    if (tokenCount < cap->maximumTokens)
        return;
    for (int i = 0; i < cap->vocabularySize; ++i) {
        if (i != cap->endOfText)
            logits[i] = -INFINITY;
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s MODEL AUDIO THREADS RUNS [AUDIO_CTX]\n", argv[0]);
        return 2;
    }
    whisper_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    std::FILE *file = std::fopen(argv[2], "rb");
    if (!file)
        return 1;
    std::vector<float> samples;
    float buffer[4096];
    for (size_t read; (read = std::fread(buffer, sizeof(float), 4096, file)) > 0;)
        samples.insert(samples.end(), buffer, buffer + read);
    std::fclose(file);

    whisper_context_params contextParams = whisper_context_default_params();
    contextParams.use_gpu = false;
    whisper_context *context = whisper_init_from_file_with_params(argv[1], contextParams);
    if (!context)
        return 1;
    const int threads = std::atoi(argv[3]);
    const int runs = std::atoi(argv[4]);

    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.n_threads = threads;
    params.no_context = true;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.token_timestamps = true;
    params.suppress_nst = true;
    params.temperature_inc = 0.0f;
    params.language = "en";
    params.detect_language = false;
    params.audio_ctx = argc > 5 ? std::atoi(argv[5]) : 0;
    TokenCap cap;
    cap.maximumTokens = std::max(1, int(std::ceil(std::min(30.0, samples.size() / 16000.0) * 3.0)));
    cap.endOfText = whisper_token_eot(context);
    cap.vocabularySize = whisper_n_vocab(context);
    params.logits_filter_callback = capTokens;
    params.logits_filter_callback_user_data = &cap;

    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        if (whisper_full(context, params, samples.data(), int(samples.size())) != 0)
            return 1;
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::printf("%.6f\n", took.count());
        std::fflush(stdout);
    }
    whisper_free(context);
    return 0;
}
