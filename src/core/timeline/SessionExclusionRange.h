#pragma once

#include "platform/OrvellaError.h"

#include <QList>

namespace orvella::core {

// A stretch of a session's recording that its active timeline leaves out, in seconds of
// source time. Nothing is deleted: the store keeps the ranges and the viewer skips them.
struct SessionExclusionRange
{
    double start = 0;
    double end = 0;

    bool operator==(const SessionExclusionRange &) const = default;
};

// A range that cannot be part of an exclusion list: not finite, starting below 0 or not ending
// after it starts.
class SessionExclusionRangeError : public OrvellaError
{
public:
    enum class Kind { invalidRange };

    explicit SessionExclusionRangeError(Kind kind = Kind::invalidRange);

    Kind kind() const { return m_kind; }
    static SessionExclusionRangeError invalidRange() { return SessionExclusionRangeError(Kind::invalidRange); }

private:
    Kind m_kind;
};

using SessionExclusionRanges = QList<SessionExclusionRange>;

} // namespace orvella::core
