#pragma once

namespace orvella::core {

// A closed stretch lower...upper of seconds (a time selection).
struct ClosedTimeRange
{
    double lower = 0;
    double upper = 0;

    bool operator==(const ClosedTimeRange &) const = default;
};

// A half-open stretch start..<end of seconds (audible ranges of a playback mix).
struct TimeInterval
{
    double start = 0;
    double end = 0;

    bool operator==(const TimeInterval &) const = default;
};

} // namespace orvella::core
