#pragma once

#include "core/library/LibraryWorkspaceRoute.h"
#include "core/library/SessionSpeakerBundle.h"
#include "core/library/SpeakerAnalysisRevision.h"

#include <QString>

#include <optional>

namespace orvella::core {

// What the speaker-identification sheet shows: the session of the latest request, where the
// library window goes for it, the bundle under review and whether the sheet is on screen.
// `replacementRevision` is set when the bundle is the preview of a fresh analysis that would
// replace the session's stored analysis of that revision.
// `routeRevision` advances by one (wrapping) with every request; the library window applies
// `route` once per new value.
struct SpeakerAttributionPresentation
{
    std::optional<QString> sessionID;
    std::optional<LibraryWorkspaceRoute> route;
    quint64 routeRevision = 0;
    std::optional<SessionSpeakerBundle> bundle;
    bool isPresented = false;
    std::optional<SpeakerAnalysisRevision> replacementRevision;

    // A copy that shows `bundle`; the session, route and route revision stay.
    SpeakerAttributionPresentation presenting(SessionSpeakerBundle bundle,
                                              std::optional<SpeakerAnalysisRevision> replacement = std::nullopt) const
    {
        SpeakerAttributionPresentation copy = *this;
        copy.bundle = std::move(bundle);
        copy.isPresented = true;
        copy.replacementRevision = std::move(replacement);
        return copy;
    }

    // A copy in which the sheet of that session is no longer presented; the session stays,
    // so a later look can still tell whose sheet it was. Another session's sheet is left alone.
    SpeakerAttributionPresentation dismissing(const QString &sessionId) const
    {
        SpeakerAttributionPresentation copy = *this;
        if (copy.sessionID && *copy.sessionID == sessionId)
            copy.isPresented = false;
        return copy;
    }

    bool operator==(const SpeakerAttributionPresentation &) const = default;
};

// The background speaker pass as the library window reports it.
struct SpeakerRefinementProgress
{
    enum class State : quint8 { idle, waitingForRecording, running };

    State state = State::idle;
    double fraction = 0; // 0...1 while running

    bool operator==(const SpeakerRefinementProgress &) const = default;
};

} // namespace orvella::core
