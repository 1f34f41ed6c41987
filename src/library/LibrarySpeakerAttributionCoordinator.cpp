/*
 * Keeps the speaker sheet and a re-run of its analysis in step with the application state.
 * deferReanalysis dismisses the sheet and returns the session with the request revision; the
 * caller holds that value until the sheet has closed and gives it to finishDismissal, which
 * requests the analysis if the revision still matches. Apart from that value nothing is stored
 * here, so each function reads the presentation afresh.
 */
#include "library/LibrarySpeakerAttributionCoordinator.h"

#include "library/LibraryAppState.h"

namespace orvella::LibrarySpeakerAttributionCoordinator {

namespace {
void dismiss(LibraryAppState &appState, const QString &sessionID)
{
    appState.setSpeakerAttributionPresentation(appState.speakerAttributionPresentation().dismissing(sessionID));
}
} // namespace

bool shouldSetUpSheet(const QString &sessionID, LibraryAppState &appState)
{
    const core::SpeakerAttributionPresentation presentation = appState.speakerAttributionPresentation();
    const bool fits = appState.retainsAudio() && presentation.sessionID && *presentation.sessionID == sessionID
                      && presentation.bundle && presentation.bundle->sessionId == sessionID;
    if (fits)
        return true;
    dismiss(appState, sessionID);
    return false;
}

void finishDismissal(std::optional<DeferredReanalysis> &deferred, LibraryAppState &appState)
{
    if (!deferred)
        return;
    // Emptied before the tests, so the early returns below also leave nothing behind to run later.
    const DeferredReanalysis taken = *std::exchange(deferred, std::nullopt);
    if (taken.requestRevision != appState.speakerAttributionRequestRevision())
        return;
    const core::SpeakerAttributionPresentation presentation = appState.speakerAttributionPresentation();
    if (!presentation.sessionID || *presentation.sessionID != taken.sessionID)
        return;
    if (presentation.isPresented)
        return;
    appState.requestSpeakerAttribution(taken.sessionID, core::LibraryWorkspaceRoute::session(taken.sessionID), std::nullopt, true);
}

std::optional<DeferredReanalysis> deferReanalysis(const QString &sessionID, quint64 requestRevision, LibraryAppState &appState)
{
    if (requestRevision != appState.speakerAttributionRequestRevision())
        return std::nullopt;
    const core::SpeakerAttributionPresentation presentation = appState.speakerAttributionPresentation();
    if (!presentation.isPresented)
        return std::nullopt;
    if (!presentation.bundle || presentation.bundle->sessionId != sessionID)
        return std::nullopt;
    dismiss(appState, sessionID);
    // The revision is read after the dismissal, so finishDismissal compares with the state the
    // dismissal left, whatever it did to the revision.
    return DeferredReanalysis{sessionID, appState.speakerAttributionRequestRevision()};
}

} // namespace orvella::LibrarySpeakerAttributionCoordinator
