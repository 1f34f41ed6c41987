// A media file handed to import, as the decoder helper opens it with FFmpeg: any bytes either
// fail with the helper's reason or decode to whole samples at 16 kHz, under the same cap on
// FFmpeg's allocations as the helper has.
#include "FuzzSupport.h"

#include "mediadecoder/MediaDecoding.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <cstdlib>
#include <new>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    av_log_set_level(AV_LOG_QUIET);
    av_max_alloc(256u << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace orvella::mediadecoder;
    const orvella::fuzz::MemoryFile file(data, size);
    std::size_t bytesOut = 0;
    RecordWriter writer([&](const void *, std::size_t count) { bytesOut += count; });
    try {
        run(Mode::decode, file.path().toLocal8Bit().constData(), writer);
        // A run that returns has written at least its facts and its end.
        if (bytesOut == 0)
            std::abort();
    } catch (const DecodeError &) {
    } catch (const std::bad_alloc &) {
        // The helper reports this as running out of memory; its limits hold the rest.
    }
    return 0;
}
