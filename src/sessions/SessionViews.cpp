/*
 * Fills the library window's factory slots with lambdas that build the session list, the
 * inspector, the placeholders, the comment editor and the delete confirmation. The list and the
 * inspector each own a registry source, read it once when they are built and then follow its
 * signal. That source listens on two levels: to the window for a replaced viewer model, and to the
 * current model for changes of its content. The list shows whatever registry the viewer holds,
 * while the inspector accepts only that of its own session.
 */
#include "sessions/SessionViews.h"

#include "core/library/LibraryViewModel.h"
#include "library/LibraryView.h"
#include "library/LibraryViewFactories.h"
#include "sessions/SessionCommentEditorSheet.h"
#include "sessions/SessionDeleteConfirmation.h"
#include "sessions/SessionDetailView.h"
#include "sessions/SessionListView.h"
#include "viewer/SessionViewerViewModel.h"

#include <QToolBar>

namespace orvella {

// ---- Registry source ------------------------------------------------------------------------------------

ViewerSpeakerRegistrySource::ViewerSpeakerRegistrySource(LibraryView &window, QObject *parent)
    : QObject(parent)
    , m_window(&window)
{
    connect(&window, &LibraryView::sessionViewerModelChanged, this, &ViewerSpeakerRegistrySource::followViewerModel);
    // Picks up a model the window already has. Nobody can be connected to registryChanged yet at
    // this point, so whoever creates a source has to read registry() once itself.
    followViewerModel();
}

void ViewerSpeakerRegistrySource::followViewerModel()
{
    // Drops the links to the previous model first; if that model lived on, its signals would still
    // cause refreshes here. On the first call the connections are default-constructed, and
    // disconnecting those does nothing.
    for (QMetaObject::Connection &connection : m_connections)
        disconnect(connection);
    if (m_window) {
        if (auto *viewer = qobject_cast<SessionViewerViewModel *>(m_window->sessionViewerModel())) {
            m_connections[0] = connect(viewer, &SessionViewerViewModel::speakerRegistryBaseChanged, this, &ViewerSpeakerRegistrySource::refresh);
            m_connections[1] = connect(viewer, &SessionViewerViewModel::isLoadingChanged, this, &ViewerSpeakerRegistrySource::refresh);
            m_connections[2] = connect(viewer, &SessionViewerViewModel::errorMessageChanged, this, &ViewerSpeakerRegistrySource::refresh);
            m_connections[3] = connect(viewer, &SessionViewerViewModel::sessionChanged, this, &ViewerSpeakerRegistrySource::refresh);
        }
    }
    // Runs without a viewer model too, so the speakers of the old session are cleared when the
    // model goes away.
    refresh();
}

void ViewerSpeakerRegistrySource::refresh()
{
    // Stays empty when the window is gone or its model is not a SessionViewerViewModel.
    std::optional<core::SessionSpeakerRegistry> registry;
    if (m_window) {
        if (auto *viewer = qobject_cast<SessionViewerViewModel *>(m_window->sessionViewerModel()))
            registry = viewer->speakerRegistry();
    }
    // Several viewer signals lead here for what may be one change; comparing first means
    // registryChanged is emitted only when the value differs. Two empty registries count as equal.
    if (registry == m_registry)
        return;
    m_registry = std::move(registry);
    emit registryChanged();
}

// ---- Factories ----------------------------------------------------------------------------------------------

void installSessionViews(LibraryViewFactories &factories, SessionViewsEnvironment environment)
{
    // Held by shared pointer because the factories outlive this call and both the list's and the
    // inspector's need the environment.
    auto env = std::make_shared<SessionViewsEnvironment>(std::move(environment));

    factories.sessionList = [env](LibraryView &window) -> QWidget * {
        // The callbacks below are handed to the list and may be called after the window is gone,
        // so they hold a guarded pointer and test it on each call.
        QPointer<LibraryView> shown(&window);
        SessionListView::Inputs inputs;
        inputs.model = window.model();
        inputs.setFocusedField = [shown](LibraryFocusField field) {
            if (shown)
                shown->setFocusedField(field);
        };
        inputs.playbackActions = [shown]() -> std::optional<SessionViewerPlaybackActions> {
            return shown ? shown->playbackActions() : std::nullopt;
        };
        inputs.openRecoveryRestore = [env] {
            if (env->openWindow)
                env->openWindow(QStringLiteral("recovery-restore"));
        };
        inputs.configuredOutputFormat = env->configuredOutputFormat;
        inputs.toolbar = window.findChild<QToolBar *>(QStringLiteral("library-toolbar"));
        auto *list = new SessionListView(std::move(inputs));
        list->setDensity(window.density());
        list->setCommandHints(window.commandHeld());
        QObject::connect(&window, &LibraryView::densityChanged, list, [list, shown] {
            if (shown)
                list->setDensity(shown->density());
        });
        QObject::connect(&window, &LibraryView::commandHeldChanged, list, &SessionListView::setCommandHints);
        // The list is the parent, so the source is deleted with it. The current registry is set by
        // hand on the next line because the signal reports later changes only.
        auto *registry = new ViewerSpeakerRegistrySource(window, list);
        list->setSpeakerRegistry(registry->registry());
        QObject::connect(registry, &ViewerSpeakerRegistrySource::registryChanged, list,
                         [list, registry] { list->setSpeakerRegistry(registry->registry()); });
        return list;
    };

    // The inspector stops playback when another session takes its place while it stays shown;
    // the window makes a new inspector then, and the old one still exists at that moment.
    auto lastInspector = std::make_shared<QPointer<SessionDetailView>>();
    factories.sessionInspector = [env, lastInspector](LibraryView &window, const core::LibrarySession &session) -> QWidget * {
        // Reads null once the previous inspector has been deleted. Going from session A to B while
        // A's inspector exists stops playback; building a new inspector for A again leaves it
        // running.
        SessionDetailView *previous = lastInspector->data();
        if (previous && previous->session().id != session.id && window.model())
            window.model()->stopPlayback();
        // Created without a parent because the inspector's constructor already needs the registry;
        // ownership passes to the inspector as soon as that exists.
        auto *registry = new ViewerSpeakerRegistrySource(window);
        // Lets a registry through only if it belongs to the inspected session. With A open in the
        // viewer and B inspected the result is empty, so A's speakers are not shown for B. The id
        // is copied because the session reference ends with the factory call.
        const auto own = [registry, id = session.id]() -> std::optional<core::SessionSpeakerRegistry> {
            const std::optional<core::SessionSpeakerRegistry> &current = registry->registry();
            return current && current->sessionID == id ? current : std::nullopt;
        };
        auto *inspector = new SessionDetailView(session, own(), {window.model(), env->configuredOutputFormat});
        registry->setParent(inspector);
        QObject::connect(registry, &ViewerSpeakerRegistrySource::registryChanged, inspector,
                         [inspector, own] { inspector->setSpeakerRegistry(own()); });
        *lastInspector = inspector;
        return inspector;
    };

    factories.noSessionSelected = [](LibraryView &) -> QWidget * { return new NoSessionSelectedView; };
    factories.multipleSessionsSelected = [](LibraryView &, int count, qint64 totalSize) -> QWidget * {
        return new MultipleSessionsSelectedView(count, totalSize);
    };
    factories.sessionCommentEditor = [](LibraryView &window, const core::LibrarySession &session,
                                        std::function<void()> dismiss) -> QWidget * {
        return new SessionCommentEditorSheet(window.model(), session, std::move(dismiss));
    };
    factories.sessionDeleteConfirmation = [](LibraryView &window, std::function<void()> dismiss) -> QWidget * {
        return new SessionDeleteConfirmation(window.model(), std::move(dismiss));
    };
}

} // namespace orvella
