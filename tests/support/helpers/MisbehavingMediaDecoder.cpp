// Stands in for the media decoder helper in import tests. A file whose content starts with
// one of the words below makes it misbehave as a broken or exploited decoder would, after a
// believable start (facts, and some samples); any other file is handed to the real helper
// beside it, which then runs under the same limits.
//
//   CRASH    decoding crashes (a segmentation fault) midway
//   GARBAGE  decoding writes bytes that are no record
//   HANG     decoding stops sending anything, a tenth into the file, and never ends
//   SPIN     decoding stops sending anything and burns processor time forever
//   DRIP     decoding sends silence slowly, a tenth of a second of it every 50 ms, for ten
//            minutes of declared audio, as a helper busy with a long file

#include "core/importing/MediaDecoderProtocol.h"

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace {

using namespace orvella::mediadecoder;

void writeAll(const void *data, std::size_t size)
{
    const auto *bytes = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes, size);
        if (written <= 0)
            _exit(3);
        bytes += written;
        size -= std::size_t(written);
    }
}

template<typename T> void record(RecordType type, const T &payload)
{
    const RecordHeader header{type, std::uint32_t(sizeof payload)};
    writeAll(&header, sizeof header);
    writeAll(&payload, sizeof payload);
}

void facts(double declaredDuration)
{
    MediaFacts facts;
    facts.sampleRate = 16000;
    facts.channels = 1;
    facts.declaredDuration = declaredDuration;
    copyText(facts.audioCodec, "pcm_s16le");
    record(RecordType::facts, facts);
}

void someSamples(float value = 0.25f)
{
    std::vector<float> samples(1600, value);
    const RecordHeader header{RecordType::samples, std::uint32_t(samples.size() * sizeof(float))};
    writeAll(&header, sizeof header);
    writeAll(samples.data(), samples.size() * sizeof(float));
}

std::string helperBeside()
{
    char self[PATH_MAX] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, length > 0 ? std::size_t(length) : 0);
    return path.substr(0, path.rfind('/') + 1) + kHelperName;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    const std::string_view mode(argv[1]);
    const char *file = argv[argc - 1];
    char head[16] = {};
    if (FILE *input = std::fopen(file, "rb")) {
        [[maybe_unused]] const std::size_t got = std::fread(head, 1, sizeof head - 1, input);
        std::fclose(input);
    }
    const std::string_view word(head);
    const bool misbehaves = word.starts_with("CRASH") || word.starts_with("GARBAGE") || word.starts_with("HANG")
        || word.starts_with("DRIP") || word.starts_with("SPIN");
    if (!misbehaves) {
        const std::string real = helperBeside();
        ::execv(real.c_str(), argv);
        return 127;
    }

    const bool drips = word.starts_with("DRIP");
    facts(drips ? 600 : 2);
    if (mode != "decode") {
        record(RecordType::finished, Finished{0});
        return 0;
    }
    if (drips) {
        for (int step = 1; step <= 6000; ++step) {
            someSamples(0.0f);
            record(RecordType::progress, double(step) / 6000);
            ::usleep(50000);
        }
        record(RecordType::finished, Finished{6000 * 1600});
        return 0;
    }
    someSamples();
    if (word.starts_with("SPIN")) {
        volatile unsigned long long turns = 0;
        for (;;)
            turns = turns + 1;
    }
    if (word.starts_with("CRASH")) {
        // Dies of the signal even where a sanitizer's handler would turn it into an exit code.
        std::signal(SIGSEGV, SIG_DFL);
        std::raise(SIGSEGV);
    } else if (word.starts_with("GARBAGE")) {
        const std::vector<char> noise(4096, '\xab');
        writeAll(noise.data(), noise.size());
    } else {
        record(RecordType::progress, 0.1);
        for (;;)
            ::pause();
    }
    return 0;
}
