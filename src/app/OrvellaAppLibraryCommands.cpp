// The library window's commands: its menu bar over the application's actions, its toolbar and
// search field, Escape out of the settings and the space bar's playback toggle, and the
// numbered jumps that the sidebar labels while Ctrl is held; the setup and recovery notices and
// the empty library's onboarding.
#include "app/OrvellaApp.h"

#include "app/AppDelegate.h"
#include "app/AppState.h"
#include "app/AppStateLibraryGuidance.h"
#include "core/library/LibraryViewModel.h"
#include "library/EmptyLibraryOnboarding.h"
#include "library/LibraryKeyCatchers.h"
#include "library/LibraryNotices.h"
#include "library/LibraryMenuBar.h"
#include "library/LibraryToolbar.h"
#include "library/LibraryView.h"
#include "menubar/SupportBundleCommands.h"
#include "platform/WidgetDialogPresenter.h"
#include "sidebar/LibrarySidebar.h"

namespace orvella {

void OrvellaApp::installLibraryCommands()
{
    m_libraryViewFactories.installCommands = [this](LibraryView &window) {
        LibraryMenuBar::Actions actions;
        actions.about = m_aboutAction;
        actions.settings = m_settingsAction;
        actions.checkForUpdates = m_checkForUpdatesAction;
        actions.sendFeedback = m_sendFeedbackAction;
        if (m_supportBundleCommands) {
            actions.submitDiagnostics = m_supportBundleCommands->submitAction();
            actions.exportDiagnostics = m_supportBundleCommands->exportAction();
        }
        actions.quit = [this] { requestExplicitQuit(); };

        LibraryCommands::Environment environment;
        environment.dialogs = m_dialogs.get();
        QPointer<AppState> state(m_appState.get());
        environment.configuredOutputFormat = [state] {
            return state ? state->configuration().outputFormat : core::OrvellaConfiguration().outputFormat;
        };
        new LibraryMenuBar(window, std::move(actions), std::move(environment));
        window.addToolBar(new LibraryToolbar(window));
        new LibraryKeyCatchers(window);

        // The sidebar labels the items that the Go menu's Ctrl+Shift+digit jumps select.
        if (auto *sidebar = window.findChild<LibrarySidebar *>()) {
            QPointer<LibraryView> shown(&window);
            auto setJumpItems = [sidebar, shown] {
                if (shown)
                    sidebar->setJumpItems(shown->jumpSidebarItems());
            };
            setJumpItems();
            connect(window.model(), &core::LibraryViewModel::foldersChanged, sidebar, setJumpItems);
        }
    };

    // The notices above the workspace and the empty library's detail; each view follows the
    // application state through a guidance of its own.
    m_libraryViewFactories.setupNotice = [this](LibraryView &) -> QWidget * {
        auto *guidance = new AppStateLibraryGuidance(m_appState.get());
        auto *notice = new LibrarySetupNotice(guidance);
        guidance->setParent(notice);
        return notice;
    };
    m_libraryViewFactories.recoveryNotice = [this](LibraryView &) -> QWidget * {
        auto *guidance = new AppStateLibraryGuidance(m_appState.get());
        // No folder repair is offered yet: the notice says what is missing.
        auto *notice = new LibraryRecoveryNotice(guidance, {});
        guidance->setParent(notice);
        return notice;
    };
    m_libraryViewFactories.emptyLibraryOnboarding = [this](LibraryView &) -> QWidget * {
        auto *guidance = new AppStateLibraryGuidance(m_appState.get());
        auto *onboarding = new EmptyLibraryOnboardingView(guidance, m_notificationCenter);
        guidance->setParent(onboarding);
        return onboarding;
    };
    m_libraryViewFactories.emptyCatalogPlaceholder = [](LibraryView &) -> QWidget * { return new EmptyLibraryCatalogPlaceholder; };
}

} // namespace orvella
