#pragma once

#include "support/TestSession.h"

namespace orvella::test {

// Declared first in a test without a fixture, it lets what the test left running end once
// everything else the test made is gone, however the test ended (a failed assertion returns in
// the middle of a recording's stop or its speaker pass). Left alone, that work would go on in
// the next test that turns the event loop, against the objects of a test that is over.
class DrainPendingWorkAtEnd
{
public:
    DrainPendingWorkAtEnd() = default;
    DrainPendingWorkAtEnd(const DrainPendingWorkAtEnd &) = delete;
    DrainPendingWorkAtEnd &operator=(const DrainPendingWorkAtEnd &) = delete;
    ~DrainPendingWorkAtEnd() { drainPendingWork(); }
};

} // namespace orvella::test
