// Speaker identification as the windows reach it: the library window's sheet, alerts, footer
// and toolbar count, the tray's rows and attention mark, and the unknown-speakers
// notification's click all go to the application state's identification members.
#include "app/OrvellaApp.h"

#include "app/AppDelegate.h"
#include "app/AppState.h"
#include "app/AppStateLibraryWindowModel.h"
#include "app/AppStateMenuBarModel.h"
#include "core/speakers/PendingSpeakerConfirmationStore.h"
#include "platform/NotificationServiceProtocol.h"
#include "platform/SessionDiarizationServiceProtocol.h"

namespace orvella {

namespace {

// Turns the refinement queue's progress into the form the library window shows. The fraction is
// copied only while the queue is running; a waiting recording keeps the default fraction, whatever
// the queue reports.
core::SpeakerRefinementProgress windowProgress(const core::SpeakerRefinementQueue::Progress &progress)
{
    using Phase = core::SpeakerRefinementQueue::Progress::Phase;
    core::SpeakerRefinementProgress shown;
    switch (progress.phase) {
    case Phase::waitingForRecording:
        shown.state = core::SpeakerRefinementProgress::State::waitingForRecording;
        break;
    case Phase::running:
        shown.state = core::SpeakerRefinementProgress::State::running;
        shown.fraction = progress.fraction;
        break;
    // Idle sets nothing, so the window gets the default-constructed value, the same one it gets
    // when the application state is gone.
    case Phase::idle:
        break;
    }
    return shown;
}

} // namespace

// Fills the hook tables of the window model and the tray model, then relays the application
// state's signals to both. The application state and both models must exist before this runs,
// because they are used here without a null check.
void OrvellaApp::wireSpeakerIdentification()
{
    AppState *appState = m_appState.get();
    // The hooks are stored in the models and may be called after the application state is
    // destroyed. This pointer then reads as null, and a hook answers with an empty, zero or false
    // value or does nothing.
    QPointer<AppState> state(appState);

    // A reference, so the assignments below change the model's own hooks and not a copy.
    AppStateLibraryWindowModel::Hooks &window = m_libraryWindowModel->hooks();
    window.speakerAttributionPresentation = [state] {
        return state ? state->speakerAttributionPresentation() : core::SpeakerAttributionPresentation{};
    };
    window.setSpeakerAttributionPresentation = [state](const core::SpeakerAttributionPresentation &presentation) {
        if (state)
            state->setSpeakerAttributionPresentation(presentation);
    };
    window.speakerAttributionRequestRevision = [state] { return state ? state->speakerAttributionRequestRevision() : 0; };
    window.isPreparingSpeakerAttribution = [state] { return state && state->isPreparingSpeakerAttribution(); };
    window.speakerAttributionProgress = [state] { return state ? state->speakerAttributionProgress() : 0.0; };
    window.speakerAttributionPrepareError = [state] {
        return state ? state->speakerAttributionPrepareError() : std::nullopt;
    };
    window.sessionsNeedingSpeakerIdentification = [state] {
        return state ? state->sessionsNeedingSpeakerIdentification() : QStringList();
    };
    // The queue's progress type stays out of the window: it is converted by windowProgress on each
    // call.
    window.speakerRefinement = [state] {
        return state ? windowProgress(state->speakerRefinement()) : core::SpeakerRefinementProgress{};
    };
    window.speakerRefinementLabel = [state] { return state ? state->speakerRefinementLabel() : std::nullopt; };
    // Hands out just the warning's id, or no value when no warning stands. The two warning setters
    // below take an id as well, which tells the application state which warning the window means.
    window.speakerAnalysisWarningId = [state]() -> std::optional<QUuid> {
        if (!state || !state->speakerAnalysisWarning())
            return std::nullopt;
        return state->speakerAnalysisWarning()->id;
    };
    window.speakerAnalysisWarningPresented = [state] { return state && state->speakerAnalysisWarningPresented(); };
    window.setSpeakerAnalysisWarningPresented = [state](bool presented, std::optional<QUuid> id) {
        if (state)
            state->setSpeakerAnalysisWarningPresented(presented, id);
    };
    window.respondToSpeakerAnalysisWarning = [state](QUuid id, bool proceed) {
        if (state)
            state->respondToSpeakerAnalysisWarning(id, proceed);
    };
    // The bundle is optional and is moved on, not copied. The window has nothing to give for the
    // last argument, so that one is always empty here.
    window.requestSpeakerAttribution = [state](QString sessionId, core::LibraryWorkspaceRoute route,
                                               std::optional<core::SessionSpeakerBundle> bundle, bool rerun) {
        if (state)
            state->requestSpeakerAttribution(sessionId, route, std::move(bundle), rerun, std::nullopt);
    };
    window.pendingSpeakerConfirmationStore = [state]() -> std::shared_ptr<core::PendingSpeakerConfirmationStore> {
        return state ? state->pendingSpeakerConfirmationStore() : nullptr;
    };
    // Waits for a session's background speaker pass in two stages: the refinement queue first,
    // then the pending confirmation store. The session id is taken by value so that it survives
    // the suspensions. The captured pointer lives in the lambda object, not in the coroutine
    // frame, so the hook must not be replaced while a call is waiting.
    window.joinBackgroundSpeakerPass = [state](QString sessionId) -> QCoro::Task<> {
        if (!state)
            co_return;
        auto joining = state->speakerRefinementQueue().joinBackgroundPass(sessionId);
        co_await std::move(joining);
        // The application state may have been destroyed during the first wait, so it is tested
        // again before its store is fetched.
        if (!state)
            co_return;
        // The local shared pointer keeps the store alive during the second wait, even if the
        // application state goes in the meantime.
        const std::shared_ptr<core::PendingSpeakerConfirmationStore> pending = state->pendingSpeakerConfirmationStore();
        auto waiting = pending->waitForBackgroundPass(sessionId);
        co_await std::move(waiting);
    };
    window.diarizationService = [state]() -> std::shared_ptr<const SessionDiarizationServiceProtocol> {
        return state ? state->diarizationService() : nullptr;
    };
    window.markSessionIdentified = [state](const QString &sessionId) {
        if (state)
            state->markSessionIdentified(sessionId);
    };

    // The tray gets a smaller set of hooks that read the same application state, so its count and
    // the window's sheet cannot drift apart. Unlike the window's hooks, these can also set or
    // clear the preparation error.
    AppStateMenuBarModel::Hooks &tray = m_menuBarModel->hooks();
    tray.pendingSpeakerIdentificationCount = [state] { return state ? state->pendingSpeakerIdentificationCount() : 0; };
    tray.hasPendingSpeakerIdentification = [state] { return state && state->hasPendingSpeakerIdentification(); };
    tray.isPreparingSpeakerAttribution = [state] { return state && state->isPreparingSpeakerAttribution(); };
    tray.speakerAttributionPrepareError = [state] { return state ? state->speakerAttributionPrepareError() : std::nullopt; };
    tray.setSpeakerAttributionPrepareError = [state](const std::optional<QString> &error) {
        if (state)
            state->setSpeakerAttributionPrepareError(error);
    };
    tray.speakerRefinementLabel = [state] { return state ? state->speakerRefinementLabel() : std::nullopt; };
    tray.openFirstPendingSpeakerAttribution = [state] {
        if (state)
            state->openFirstPendingSpeakerAttribution();
    };

    // Every published change of the identification reaches both views.
    AppStateLibraryWindowModel *windowModel = m_libraryWindowModel.get();
    // Captured as a plain pointer, and the connections below do not watch it. The tray model must
    // therefore be alive whenever the application state emits while the window model exists.
    AppStateMenuBarModel *trayModel = m_menuBarModel.get();
    // Carries no value and does not say what changed; the current values are available through the
    // hooks.
    auto announce = [windowModel, trayModel] {
        windowModel->notifySpeakerIdentificationChanged();
        trayModel->notifyChanged();
    };
    // The window model is the context of these connections, so destroying it ends the relay for
    // the tray as well. A new identification signal of the application state needs its own line
    // here, or both views keep showing the old value.
    connect(appState, &AppState::sessionsNeedingSpeakerIdentificationChanged, windowModel, announce);
    connect(appState, &AppState::speakerAttributionPresentationChanged, windowModel, announce);
    connect(appState, &AppState::isPreparingSpeakerAttributionChanged, windowModel, announce);
    connect(appState, &AppState::speakerAttributionProgressChanged, windowModel, announce);
    connect(appState, &AppState::speakerAttributionPrepareErrorChanged, windowModel, announce);
    connect(appState, &AppState::speakerAnalysisWarningChanged, windowModel, announce);
    connect(appState, &AppState::speakerAnalysisWarningPresentedChanged, windowModel, announce);
    connect(appState, &AppState::speakerRefinementChanged, windowModel, announce);
    // The retention switch decides whether anything of it shows.
    connect(appState, &AppState::configurationChanged, windowModel, announce);

    // A click on the unknown-speakers notification opens that session's identification.
    if (NotificationServiceProtocol *notifications = appState->notificationService()) {
        // The handler is stored in the notification service and may be called after the delegate
        // has gone; the click is then ignored. A missing session id is passed on as it is, for the
        // delegate to handle.
        QPointer<AppDelegate> delegate(m_delegate);
        notifications->onIdentifySpeakers = [delegate](const std::optional<QString> &sessionId) {
            if (delegate)
                delegate->handleIdentifySpeakersAction(sessionId);
        };
    }
}

} // namespace orvella
