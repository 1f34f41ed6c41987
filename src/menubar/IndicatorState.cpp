/*
 * Turns the recorder's service state into what the tray shows: a picture state, a status line and
 * a session length. The functions keep no state, so the caller asks again whenever an input
 * changes. The picture and the status line are worked out separately from the same service state,
 * and a new kind has to be added to both switches.
 */
#include "menubar/IndicatorState.h"


#include "core/ui/DurationText.h"
#include <QCoreApplication>

#include <cmath>

namespace orvella {

namespace {

QString translate(const char *text, const char *comment)
{
    return QCoreApplication::translate("MenuBar", text, comment);
}

} // namespace

IndicatorState indicatorState(const core::ServiceState &serviceState, bool hasCaptureWarning,
                              bool hasPendingSpeakerIdentification)
{
    IndicatorState state;
    switch (serviceState.kind()) {
    case core::ServiceState::Kind::Running:
        state.recording = serviceState.isTranscribing() ? IndicatorState::RecordingStatus::transcribing
                                                        : IndicatorState::RecordingStatus::listening;
        break;
    case core::ServiceState::Kind::DownloadingModel:
        state.recording = IndicatorState::RecordingStatus::downloading;
        break;
    // A failure has no badge of its own: it looks paused and differs from idle through
    // needsAttention below.
    case core::ServiceState::Kind::Error:
    case core::ServiceState::Kind::Idle:
        state.recording = IndicatorState::RecordingStatus::paused;
        break;
    }
    // Independent of the badge, so a transcribing service with a capture warning shows both.
    state.needsAttention = hasPendingSpeakerIdentification || hasCaptureWarning || serviceState.isError();
    return state;
}

// A warning that is present wins over everything, even an error and even when its text is empty.
QString statusText(const core::ServiceState &serviceState, const std::optional<QString> &captureWarningText)
{
    if (captureWarningText)
        return *captureWarningText;
    switch (serviceState.kind()) {
    case core::ServiceState::Kind::Running:
        return serviceState.isTranscribing() ? translate("Recording", "Status: actively transcribing")
                                             : translate("Ready", "Status: ready to transcribe");
    case core::ServiceState::Kind::Error:
        return translate("Error: %1", "Status: error occurred").arg(serviceState.errorMessage());
    case core::ServiceState::Kind::DownloadingModel: {
        const double progress = serviceState.downloadProgress();
        // Zero, negative and NaN values fail this test and get the text without a number.
        if (progress > 0) {
            // Cut off, not rounded: 0.999 gives 99, so 100% does not appear before the download is
            // complete.
            const int percent = int(std::trunc(progress * 100.0));
            return translate("Downloading model: %1%", "Status: model download in progress with percentage")
                .arg(percent);
        }
        return translate("Downloading model…", "Status: model download starting");
    }
    case core::ServiceState::Kind::Idle:
        break;
    }
    return translate("Paused", "Status: transcription paused");
}

QString sessionDurationText(double sessionDuration)
{
    // Durations are finite and non-negative; anything else reads as no time at all.
    const double seconds = std::isfinite(sessionDuration) && sessionDuration > 0 ? sessionDuration : 0;
    // The isfinite() test is there for infinity, which would pass the comparison; NaN and -5 would
    // fail it anyway and also become 0.
    return translate("Session: %1", "Length of the session being recorded").arg(core::durationText(seconds));
}

} // namespace orvella
