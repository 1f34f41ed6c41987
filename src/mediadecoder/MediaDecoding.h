#pragma once

#include "core/importing/MediaDecoderProtocol.h"

#include <cstddef>
#include <functional>
#include <vector>

namespace orvella::mediadecoder {

// Writes the records of one run. Samples are gathered into records of up to
// kMaximumSamplesPerRecord so that a file of many small frames does not become a flood of
// tiny writes.
class RecordWriter
{
public:
    using Output = std::function<void(const void *data, std::size_t size)>;

    explicit RecordWriter(Output output);

    void facts(const MediaFacts &facts);
    void samples(const float *data, std::size_t count);
    void progress(double fraction);
    void finished(std::int64_t totalSamples);
    void failure(const Failure &failure);

private:
    void record(RecordType type, const void *payload, std::uint32_t length);
    void flushSamples();

    Output m_output;
    std::vector<float> m_pending;
};

// A file that cannot be imported.
struct DecodeError
{
    Failure failure;
};

enum class Mode {
    probe,  // open the container and the audio decoder, decode nothing
    check,  // decode the first second, so a file that opens but cannot be decoded is refused
    decode, // the whole audio track
};

// Opens `path` with FFmpeg and writes its facts and, as `mode` asks, its best audio track as
// mono float at 16 kHz. Throws DecodeError; a run that returns has written `finished`.
void run(Mode mode, const char *path, RecordWriter &writer);

} // namespace orvella::mediadecoder
