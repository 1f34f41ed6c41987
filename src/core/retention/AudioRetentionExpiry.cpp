/*
 * Adds the limit's days to a session's start; negative days count as zero, an invalid start gives
 * none.
 */
#include "core/retention/AudioRetentionExpiry.h"

namespace orvella::core {

std::optional<QDateTime> audioRetentionExpiry(const QDateTime &startedAt, const AudioRetentionPeriod &limit)
{
    if (limit.kind != AudioRetentionPeriod::Kind::time || !startedAt.isValid())
        return std::nullopt;
    return startedAt.addDays(std::max(0, limit.value));
}

} // namespace orvella::core
