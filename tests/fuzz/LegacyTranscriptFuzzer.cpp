// A session document of the older, plain library layout, as the encryption migration reads it:
// any bytes are either refused or become a session that matches itself, with valid times.
#include "FuzzSupport.h"

#include "core/keys/LegacyLibrary.h"
#include "platform/OrvellaError.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace orvella;
    const fuzz::MemoryFile file(data, size);
    core::LegacySessionRecord record;
    try {
        record = core::EnvelopeMigrationDiscovery::read({QString::fromLatin1(fuzz::sessionId()), file.path()});
    } catch (const OrvellaError &) {
        return 0;
    }
    const core::MigratedSession migrated = core::migratedSession(record);
    if (!migrated.session.startedAt.isValid() || !core::matchesMigratedSession(migrated, migrated.session, migrated.entries))
        std::abort();
    for (const core::TranscriptEntry &entry : migrated.entries) {
        if (!entry.timestamp.isValid() || entry.duration < 0)
            std::abort();
    }
    return 0;
}
