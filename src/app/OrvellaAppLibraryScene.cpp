// The "library" scene: the library window made from the application state's services, with the
// application object's route delivery and the views the subsystems provide for its columns.
#include "app/OrvellaApp.h"

#include "app/AppDelegate.h"
#include "app/AppState.h"
#include "app/AppStateLibraryWindowModel.h"
#include "app/WindowRegistry.h"
#include "core/library/LibraryViewModel.h"
#include "library/LibraryView.h"
#include "menubar/UpdaterController.h"
#include "platform/Clock.h"
#include "platform/WidgetDialogPresenter.h"
#include "sidebar/LibraryImportDropCatcher.h"
#include "sidebar/LibrarySidebar.h"
#include "sessions/SessionViews.h"
#include "speakerlibrary/SpeakerLibraryViews.h"
#include "speakers/SpeakerAttributionViewWrapper.h"

namespace orvella {

void OrvellaApp::registerLibraryScene()
{
    // Speaker identification sets the model's hooks (wireSpeakerIdentification).
    m_libraryWindowModel = std::make_unique<AppStateLibraryWindowModel>(m_appState.get());
    installLibraryViews();
    m_windows->setContentFactory(QStringLiteral("library"), [this] { return makeLibraryView(); });
}

void OrvellaApp::installLibraryViews()
{
    // The subsystems that fill the window's columns, sheets and commands set their factories
    // here: the sidebar, the commands and notices, the session list and inspector, the viewer,
    // the speaker pages, the speaker identification sheet and the settings. A place whose
    // factory is unset stays empty.
    m_libraryViewFactories.sidebar = [this](LibraryView &window, QWidget *activityDock) -> QWidget * {
        core::LibraryViewModel *model = window.model();
        auto *sidebar = new LibrarySidebar(model, activityDock, m_env.defaults);
        sidebar->setCatalogReady(window.isLibraryReady());
        sidebar->setCommandHeld(window.commandHeld());
        sidebar->setDensity(window.density());
        connect(&window, &LibraryView::libraryReadyChanged, sidebar, &LibrarySidebar::setCatalogReady);
        connect(&window, &LibraryView::commandHeldChanged, sidebar, &LibrarySidebar::setCommandHeld);
        connect(&window, &LibraryView::densityChanged, sidebar, [sidebar, &window] { sidebar->setDensity(window.density()); });
        // Audio and video dropped over the list and the detail are imported with no folder, only
        // while the library is open and the pane is not the settings.
        LibraryImportDropCatcher::Callbacks callbacks = LibraryImportDropCatcher::modelCallbacks(model);
        callbacks.isActive = [window = QPointer<LibraryView>(&window)] {
            return window && window->isLibraryReady() && window->pane() != core::LibraryWorkspacePane::settings;
        };
        auto *catcher = new LibraryImportDropCatcher(std::move(callbacks), sidebar);
        for (const char *column : {"library-content-column", "library-detail-column"})
            catcher->watch(window.findChild<QWidget *>(QLatin1String(column)));
        return sidebar;
    };
    installLibraryCommands();
    // The session list, the inspector with its placeholders, the comment editor and the delete
    // confirmation; exports offer the configured format, the list opens the recovery window.
    SessionViewsEnvironment sessions;
    QPointer<AppState> state(m_appState.get());
    sessions.configuredOutputFormat = [state] {
        return state ? state->configuration().outputFormat : core::OrvellaConfiguration().outputFormat;
    };
    sessions.openWindow = [this](const QString &identifier) { openWindowWithActivation(identifier); };
    installSessionViews(m_libraryViewFactories, std::move(sessions));
    installSessionViewer();
    installSpeakerLibraryViews(m_libraryViewFactories, {m_dialogs.get(), m_clock});
    // The "Identify Speakers" sheet over the review model; it stores through the window.
    installSpeakerAttributionSheet(m_libraryViewFactories);
    installSettingsViews();
}

LibraryView *OrvellaApp::makeLibraryView()
{
    LibraryAppState *state = m_libraryWindowModel.get();
    // The window's own session store over the library as it is now; the model is made over
    // the same store, the library's key in both key roles, and the state's services.
    std::shared_ptr<SessionServiceProtocol> sessionService = state->makeWindowSessionService();

    LibraryView::Inputs inputs;
    inputs.model = std::make_unique<core::LibraryViewModel>(sessionService, state->sessionKeyProvider(),
                                                            state->keyDerivationProvider(), state->sessionIndex(),
                                                            state->speakerMemoryService(), state->gdprService(),
                                                            state->diarizationService(), state->audioPlaybackProvider(),
                                                            state->audioImportService(), m_clock);
    // Exports ask where to write through the same panels as the application's other windows.
    inputs.model->setDialogPresenter(m_dialogs.get());
    inputs.sessionService = sessionService;
    inputs.audioProvider = state->audioPlaybackProvider();
    inputs.libraryReady = state->libraryIsReady();
    inputs.appState = state;
    inputs.updaterController = m_updaterController.get();
    inputs.routeDelivery = [this] { return m_libraryRouteDelivery; };
    inputs.setRouteDelivery = [this](const LibraryRouteDelivery &delivery) { setLibraryRouteDelivery(delivery); };
    inputs.notificationCenter = m_notificationCenter;
    inputs.dialogs = m_dialogs.get();
    inputs.defaults = m_env.defaults;
    inputs.clock = m_clock;
    core::LibraryViewModel *model = inputs.model.get();
    auto *view = new LibraryView(std::move(inputs), m_libraryViewFactories);
    connect(this, &OrvellaApp::libraryRouteDeliveryChanged, view, &LibraryView::routeDeliveryDidChange);
    // A settings file repaired at start is told in the window too: not every desktop shows
    // notifications.
    if (m_appState) {
        if (std::optional<ConfigurationRepairNotice> notice = m_appState->takeConfigurationRepairNotice())
            model->setError(notice->title, notice->text);
    }
    return view;
}

LibraryView *OrvellaApp::libraryView() const
{
    QWidget *window = m_windows ? m_windows->window(QStringLiteral("library")) : nullptr;
    return window ? window->findChild<LibraryView *>() : nullptr;
}

} // namespace orvella
