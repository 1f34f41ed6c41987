#pragma once

#include "core/recording/ServiceState.h"

#include <QHashFunctions>
#include <QString>

#include <optional>

namespace orvella {

// What the tray picture shows: what the recorder is doing, and whether something waits for
// the user.
struct IndicatorState
{
    enum class RecordingStatus { paused, listening, transcribing, downloading };

    RecordingStatus recording = RecordingStatus::paused;
    bool needsAttention = false;

    static const IndicatorState paused;
    static const IndicatorState listening;
    static const IndicatorState transcribing;
    static const IndicatorState downloading;

    // Paused without anything waiting: the plain picture.
    bool isIdle() const { return recording == RecordingStatus::paused && !needsAttention; }
    bool isActive() const { return !isIdle(); }

    friend bool operator==(const IndicatorState &, const IndicatorState &) = default;
};

inline constexpr IndicatorState IndicatorState::paused{IndicatorState::RecordingStatus::paused, false};
inline constexpr IndicatorState IndicatorState::listening{IndicatorState::RecordingStatus::listening, false};
inline constexpr IndicatorState IndicatorState::transcribing{IndicatorState::RecordingStatus::transcribing, false};
inline constexpr IndicatorState IndicatorState::downloading{IndicatorState::RecordingStatus::downloading, false};

inline size_t qHash(const IndicatorState &state, size_t seed = 0)
{
    return qHashMulti(seed, int(state.recording), state.needsAttention);
}

// The picture for a service state. A capture warning, a failure or speakers waiting to be
// identified ask for attention; the badge follows the service state alone.
IndicatorState indicatorState(const core::ServiceState &serviceState, bool hasCaptureWarning,
                              bool hasPendingSpeakerIdentification);

// The menu's status line: the capture warning when there is one, otherwise the service state.
QString statusText(const core::ServiceState &serviceState, const std::optional<QString> &captureWarningText);

// "Session: 12m" below an hour, "Session: 2h 2m" from an hour on; seconds are never shown.
QString sessionDurationText(double sessionDuration);

} // namespace orvella
