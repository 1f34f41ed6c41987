// The session viewer of the library window: its model made from the application's services
// and its view tied to the window's search, density, playback requests, focus and footer.
#include "app/OrvellaApp.h"

#include "app/AppDelegate.h"
#include "platform/WidgetDialogPresenter.h"

#include "library/LibraryActivityPublisher.h"
#include "library/LibraryAppState.h"
#include "library/LibraryToolbar.h"
#include "library/LibraryView.h"
#include "viewer/SessionViewerViewModel.h"
#include "viewer/SessionViewerWindow.h"

#include <QMenu>

namespace orvella {

// Only stores two callbacks in the factory table; no model or viewer is built until one of them is
// called. The view callback receives its model as a plain QObject, so it has to recover the type
// first.
void OrvellaApp::installSessionViewer()
{
    m_libraryViewFactories.makeSessionViewerModel = [](const LibraryViewerModelInputs &inputs) -> std::unique_ptr<QObject> {
        LibraryAppState *state = inputs.appState;
        // Without an application state, five arguments become null, while the session service and
        // audio provider still come from the inputs.
        auto model = std::make_unique<SessionViewerViewModel>(
            inputs.sessionService, state ? state->sessionKeyProvider() : nullptr, state ? state->keyDerivationProvider() : nullptr,
            state ? state->sessionIndex() : nullptr, inputs.audioProvider, state ? state->speakerMemoryService() : nullptr,
            state ? state->embeddingExtractor() : nullptr);
        // The undo manager is handed over even when null; the notification center only when there
        // is one.
        model->setUndoManager(inputs.undoManager);
        if (inputs.notificationCenter)
            model->setNotificationCenter(inputs.notificationCenter);
        return model;
    };
    m_libraryViewFactories.sessionViewer = [this](LibraryView &window, QObject *viewerModel, const QString &sessionId) -> QWidget * {
        // The cast gives null for a null model as well as for one of another type; either way the
        // caller gets no widget.
        auto *model = qobject_cast<SessionViewerViewModel *>(viewerModel);
        if (!model)
            return nullptr;
        auto *viewer = new SessionViewerContent(model, sessionId, {m_dialogs.get(), m_notificationCenter});
        // The window's present values are copied before connecting, because the signals report
        // only later changes.
        viewer->setTranscriptSearchText(window.transcriptSearchText());
        viewer->setDensity(window.density());
        viewer->setInitialPlaybackRequest(window.playbackRequest());
        // The viewer is the connection's context, so the lambda is dropped with it. The window is
        // the sender, so its reference is valid whenever the lambda runs.
        connect(&window, &LibraryView::transcriptSearchTextChanged, viewer,
                [viewer, &window] { viewer->setTranscriptSearchText(window.transcriptSearchText()); });
        connect(&window, &LibraryView::densityChanged, viewer, [viewer, &window] { viewer->setDensity(window.density()); });
        connect(&window, &LibraryView::playbackRequestChanged, viewer,
                [viewer, &window] { viewer->handlePlaybackRequest(window.playbackRequest()); });
        connect(viewer, &SessionViewerContent::transcriptFocusChanged, &window, &LibraryView::noteTranscriptFocusChange);
        // The timeline edits join the window's toolbar while this viewer is shown.
        if (auto *toolbar = window.findChild<LibraryToolbar *>())
            toolbar->showViewerActions(viewer->timelineToolbarActions());
        // The footer shows what the viewer is loading.
        auto *publisher = new LibraryActivityPublisher(viewer);
        // Published once by hand, since the signal below covers only changes from here on.
        publisher->setActivities(viewer->libraryActivities());
        connect(viewer, &SessionViewerContent::libraryActivitiesChanged, publisher,
                [publisher, viewer] { publisher->setActivities(viewer->libraryActivities()); });
        return viewer;
    };
}

} // namespace orvella
