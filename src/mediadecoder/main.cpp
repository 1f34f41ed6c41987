// The media decoder helper: opens one audio or video file with FFmpeg and writes its facts
// and its audio, as mono float at 16 kHz, to standard output (see MediaDecoderProtocol.h).
// The importer starts it once per file, with limits on memory, processor time and open files,
// so that a hostile or broken file costs at most this process.
//
//   orvella-media-decoder probe|check|decode [--largest-allocation BYTES] -- FILE

#include "mediadecoder/MediaDecoding.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include <unistd.h>

namespace {

using namespace orvella::mediadecoder;

// Largest single allocation FFmpeg may make unless told otherwise: headers that announce
// gigabytes are refused instead of being believed.
constexpr unsigned long long kDefaultLargestAllocation = 256ULL << 20;

void writeAll(const void *data, std::size_t size)
{
    const auto *bytes = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            std::_Exit(3); // the importer is gone or stopped listening
        bytes += written;
        size -= std::size_t(written);
    }
}

} // namespace

int main(int argc, char **argv)
{
    av_log_set_level(AV_LOG_QUIET);
    RecordWriter writer(writeAll);

    std::optional<Mode> mode;
    const char *path = nullptr;
    unsigned long long largestAllocation = kDefaultLargestAllocation;
    bool wellFormed = true;
    for (int i = 1; i < argc && wellFormed; ++i) {
        const std::string_view argument(argv[i]);
        if (argument == "--" && i + 2 == argc) {
            path = argv[i + 1];
            break;
        }
        if (argument == "--largest-allocation" && i + 1 < argc) {
            char *end = nullptr;
            largestAllocation = std::strtoull(argv[++i], &end, 10);
            wellFormed = end && *end == '\0' && largestAllocation > 0;
            continue;
        }
        if (!mode && argument == "probe")
            mode = Mode::probe;
        else if (!mode && argument == "check")
            mode = Mode::check;
        else if (!mode && argument == "decode")
            mode = Mode::decode;
        else
            wellFormed = false;
    }
    if (!wellFormed || !mode || !path) {
        Failure usage;
        usage.code = FailureCode::usage;
        writer.failure(usage);
        return 2;
    }
    av_max_alloc(std::size_t(largestAllocation));

    try {
        run(*mode, path, writer);
    } catch (const DecodeError &error) {
        writer.failure(error.failure);
        return 1;
    } catch (const std::bad_alloc &) {
        Failure memory;
        memory.code = FailureCode::outOfMemory;
        writer.failure(memory);
        return 1;
    }
    return 0;
}
