// The JSON the library keeps (decrypted, as the stores read it) and the library window's saved
// place: a session's speaker analysis, its speaker record, its speaker corrections, an exported
// transcript bundle, and the window's restoration snapshot. The input's first byte picks the
// format; the rest is the document. Checked:
// - a damaged document is refused with the reader's own error (or none read, for the
//   snapshot), never with anything else;
// - what is read is written again in a form that reads back to the same value and writes the
//   same bytes again, so a document saved again keeps what it held.
#include "core/exporting/SessionExportTypes.h"
#include "core/exporting/TranscriptBundle.h"
#include "core/library/LibraryErrors.h"
#include "core/library/LibraryWorkspaceNavigation.h"
#include "core/library/SessionSpeakerBundle.h"
#include "core/library/SessionSpeakerCorrections.h"
#include "core/library/SessionSpeakerRecord.h"

#include <cstdio>
#include <cstdlib>

namespace {

using namespace orvella::core;

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "stored JSON: %s\n", what);
    std::abort();
}

// Reads with `decode`, which refuses damage with `Refusal`; then checks the round trip.
template<typename Refusal, typename Decode, typename Encode> void roundTrip(const QByteArray &json, Decode decode, Encode encode)
{
    std::optional<decltype(decode(json))> first;
    try {
        first = decode(json);
    } catch (const Refusal &) {
        return;
    } catch (...) {
        fail("a damaged document was refused with an error that is not the reader's own");
    }
    const QByteArray written = encode(*first);
    std::optional<decltype(decode(json))> second;
    try {
        second = decode(written);
    } catch (...) {
        fail("what was read and written again is refused");
    }
    if constexpr (requires { *first == *second; }) {
        if (!(*first == *second))
            fail("what was read and written again reads back as something else");
    }
    if (encode(*second) != written)
        fail("what was read back is written with other bytes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray json(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    switch (data[0] % 5) {
    case 0:
        roundTrip<EncryptedContentCorruptedError>(json, decodeSpeakerBundle, encodeSpeakerBundle);
        break;
    case 1:
        roundTrip<EncryptedContentCorruptedError>(json, SessionSpeakerRecord::decode,
                                                  [](const SessionSpeakerRecord &record) { return record.encode(); });
        break;
    case 2:
        roundTrip<EncryptedContentCorruptedError>(json, SessionSpeakerCorrections::decode,
                                                  [](const SessionSpeakerCorrections &corrections) { return corrections.encode(); });
        break;
    case 3:
        roundTrip<ExportError>(json, TranscriptBundle::fromJson, [](const TranscriptBundle &bundle) { return bundle.toJson(); });
        break;
    default: {
        std::optional<LibraryWorkspaceRestorationSnapshot> first;
        try {
            first = LibraryWorkspaceRestorationSnapshot::decode(json);
        } catch (...) {
            fail("the window's saved place threw instead of being refused");
        }
        if (!first)
            break;
        const QByteArray written = first->encoded();
        const auto second = LibraryWorkspaceRestorationSnapshot::decode(written);
        if (!second || *second != *first)
            fail("the window's saved place, written again, reads back as something else");
        if (second->encoded() != written)
            fail("the window's saved place is written with other bytes");
        break;
    }
    }
    return 0;
}
