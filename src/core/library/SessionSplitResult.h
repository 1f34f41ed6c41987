#pragma once

#include <QString>

namespace orvella::core {

// The two sessions a split made: the part before the split time keeps the identifier of the
// session that was split; the part after it is a new session.
struct SessionSplitResult
{
    QString beforeSessionId;
    QString afterSessionId;

    bool operator==(const SessionSplitResult &) const = default;
};

} // namespace orvella::core
