#pragma once

#include <QString>

namespace orvella::core {

// One meeting in progress, as the meeting detector sees it. `identifier` is the meeting
// application's identifier, a colon and the call's own unique identifier.
struct MeetingContext
{
    QString identifier;

    friend bool operator==(const MeetingContext &a, const MeetingContext &b) { return a.identifier == b.identifier; }
};

} // namespace orvella::core
