#pragma once

// What the media decoder helper writes on its standard output, read by the importer. Both
// ends are built together, so the records are plain structures in the machine's own layout.
// A run is: one `facts` (or `failure`) record, then `samples` and `progress` records, then
// `finished` or `failure`. Anything else is a broken helper.

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace orvella::mediadecoder {

inline constexpr char kHelperName[] = "orvella-media-decoder";
inline constexpr std::uint32_t kProtocolVersion = 1;

// Sample rates outside these are no real recording (telephone audio, the lowest in use, is
// 8 kHz); refused before any converter is set up. A rate of a few hertz would otherwise be
// resampled thousands of times over, costing seconds and hundreds of MB per KB of file.
inline constexpr int kMinimumSampleRate = 8000;
inline constexpr int kMaximumSampleRate = 768000;
// More channels than any recorder or mixing desk delivers.
inline constexpr int kMaximumChannels = 64;
// Longest audio accepted: a whole working day is far beyond any meeting.
inline constexpr double kMaximumDurationSeconds = 12 * 3600.0;
// The most samples one `samples` record carries.
inline constexpr std::uint32_t kMaximumSamplesPerRecord = 16384;

enum class RecordType : std::uint32_t {
    facts = 0x53544346,    // what the container says, sent once first
    samples = 0x4d435053,  // mono float samples at 16 kHz
    progress = 0x474f5250, // a double, 0...1 of the file read
    finished = 0x454e4f44, // the whole requested audio was delivered
    failure = 0x4c494146,  // the file cannot be imported, and why
};

struct RecordHeader
{
    RecordType type;
    std::uint32_t length; // bytes of payload that follow
};

struct MediaFacts
{
    std::uint32_t protocolVersion = kProtocolVersion;
    std::int32_t sampleRate = 0;
    std::int32_t channels = 0;
    std::uint8_t hasVideo = 0; // a moving-picture track (cover art does not count)
    char audioCodec[35] = {};  // NUL-terminated decoder name
    double declaredDuration = 0; // seconds, 0 when the container does not say
};

struct Finished
{
    std::int64_t totalSamples = 0;
};

enum class FailureCode : std::uint32_t {
    cannotOpen = 1,       // damaged, or not a supported audio or video format
    noAudioTrack,
    unsupportedCodec,     // detail: the codec's name
    invalidFormat,        // no valid sample rate or channel count
    tooLong,
    sampleRateTooHigh,    // first: the rate
    tooManyChannels,      // first: the count
    conversionFailed,
    formatChangesMidway,
    readFailed,           // detail: the reader's error text
    damagedAudio,
    noDecodableAudio,
    endsEarlyMissing,     // first: the seconds missing
    endsEarlyShort,       // first: seconds read, second: seconds declared
    outOfMemory,
    usage,                // the helper was started wrongly
    sampleRateTooLow,     // first: the rate
    endsEarlyUnmeasured,  // cut off where the container cannot say how much is missing
};

struct Failure
{
    FailureCode code = FailureCode::cannotOpen;
    std::int32_t reserved = 0;
    double first = 0;
    double second = 0;
    char detail[64] = {}; // NUL-terminated
};

static_assert(std::is_trivially_copyable_v<MediaFacts> && std::is_trivially_copyable_v<Failure>
              && std::is_trivially_copyable_v<Finished> && std::is_trivially_copyable_v<RecordHeader>);

// Copies `text` into a fixed field, cut to fit and always terminated.
template<std::size_t N> void copyText(char (&field)[N], const char *text)
{
    std::memset(field, 0, N);
    if (text)
        std::strncpy(field, text, N - 1);
}

} // namespace orvella::mediadecoder
