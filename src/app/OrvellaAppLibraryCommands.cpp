// The library window's commands: its menu bar over the application's actions, its toolbar and
// search field, Escape out of the settings and the space bar's playback toggle, and the
// numbered jumps that the sidebar labels while Ctrl is held; the setup and recovery notices and
// the empty library's onboarding; the folder repair sheet.
#include "app/OrvellaApp.h"

#include "app/AppDelegate.h"
#include "app/AppState.h"
#include "app/AppStateLibraryGuidance.h"
#include "app/SpeakerServices.h"
#include "app/WindowRegistry.h"
#include "core/keys/BiometricSecurityManager.h"
#include "core/library/SessionService.h"
#include "core/library/LibraryViewModel.h"
#include "library/EmptyLibraryOnboarding.h"
#include "library/LibraryFolderRepairSheet.h"
#include "library/LibraryKeyCatchers.h"
#include "library/LibraryNotices.h"
#include "library/LibraryMenuBar.h"
#include "library/LibraryToolbar.h"
#include "library/LibraryView.h"
#include "menubar/SupportBundleCommands.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "platform/WidgetDialogPresenter.h"
#include "sidebar/LibrarySidebar.h"

#include <QDialog>

namespace orvella {

namespace {

// The repair sheet's two operations over a session store of their own. Both refresh the
// application's repair availability and reload the window's library.
QCoro::Task<QList<core::FolderRepairPreview>> prepareFolderRepair(std::shared_ptr<core::SessionService> service,
                                                                  QPointer<AppState> state, QPointer<core::LibraryViewModel> model)
{
    auto checking = service->foldersNeedingRepair();
    const QSet<core::LibraryFolderDomain> domains = co_await std::move(checking);
    if (state)
        state->refreshFolderRepairAvailability(domains);
    if (model) {
        auto loading = model->loadData();
        co_await std::move(loading);
    }
    QList<core::FolderRepairPreview> previews;
    for (core::LibraryFolderDomain domain : {core::LibraryFolderDomain::sessions, core::LibraryFolderDomain::speakers}) {
        if (!domains.contains(domain))
            continue;
        auto previewing = service->previewFolderRepair(domain);
        const core::FolderRepairPreview preview = co_await std::move(previewing);
        previews.append(preview);
    }
    co_return previews;
}

QCoro::Task<> repairFolders(std::shared_ptr<core::SessionService> service, QPointer<AppState> state,
                            QPointer<core::LibraryViewModel> model, NotificationCenter *notifications, core::FolderRepairPreview preview)
{
    auto repairing = service->repairFolders(preview);
    const QSet<core::LibraryFolderDomain> remaining = co_await std::move(repairing);
    if (state)
        state->refreshFolderRepairAvailability(remaining);
    if (model) {
        auto loading = model->loadData();
        co_await std::move(loading);
    }
    notifications->post(NotificationNames::sessionDataDidChange());
}

} // namespace

void OrvellaApp::presentFolderRepair(LibraryView &window)
{
    AppState *state = m_appState.get();
    if (!state || !state->sessionIndex() || !state->speakerServices())
        return;
    // A new store for every opening of the sheet.
    auto service = std::make_shared<core::SessionService>(state->sessionIndex(), state->speakerServices()->securityManager());
    QPointer<AppState> appState(state);
    QPointer<core::LibraryViewModel> model(window.model());
    NotificationCenter *notifications = m_notificationCenter;
    auto dialog = std::make_shared<QPointer<QDialog>>();
    auto *sheet = new LibraryFolderRepairSheet(
        [service, appState, model] { return prepareFolderRepair(service, appState, model); },
        [service, appState, model, notifications](core::FolderRepairPreview preview) {
            return repairFolders(service, appState, model, notifications, preview);
        },
        [dialog] {
            if (*dialog)
                (*dialog)->close();
        });
    *dialog = window.presentSheet(sheet, QStringLiteral("library-folder-repair-sheet"));
}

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
        // File › Quit ends Orvella as the tray's Quit does; closing the window is what leaves it in the tray.
        actions.quit = [this] { requestExplicitQuit(); };

        LibraryCommands::Environment environment;
        environment.dialogs = m_dialogs.get();
        environment.defaults = m_env.defaults ? m_env.defaults : &UserDefaults::standard();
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
        QPointer<WindowRegistry> windows(m_windows.get());
        guidance->setSetupWindowShown([windows] {
            if (!windows)
                return false;
            // The library-key windows: the set-up, the key wait and the restore.
            for (const char *identifier : {"encryption-migration", "master-carriage-wait", "recovery-restore"}) {
                if (windows->window(QLatin1String(identifier)))
                    return true;
            }
            return false;
        });
        connect(m_windows.get(), &WindowRegistry::windowOpened, guidance, &LibraryGuidance::changed);
        connect(m_windows.get(), &WindowRegistry::windowClosed, guidance, &LibraryGuidance::changed);
        auto *notice = new LibrarySetupNotice(guidance);
        guidance->setParent(notice);
        return notice;
    };
    m_libraryViewFactories.recoveryNotice = [this](LibraryView &window) -> QWidget * {
        auto *guidance = new AppStateLibraryGuidance(m_appState.get());
        QPointer<LibraryView> shown(&window);
        auto *notice = new LibraryRecoveryNotice(guidance, [this, shown] {
            if (shown)
                presentFolderRepair(*shown);
        });
        guidance->setParent(notice);
        return notice;
    };
    m_libraryViewFactories.saveFailureNotice = [this](LibraryView &) -> QWidget * {
        auto *guidance = new AppStateLibraryGuidance(m_appState.get());
        auto *notice = new LibrarySaveFailureNotice(guidance);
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
