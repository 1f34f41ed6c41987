#pragma once

#include "app/LibraryRouteDelivery.h"
#include "core/recording/ServiceState.h"
#include "library/LibraryViewFactories.h"
#include "menubar/MenuBarView.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QAction;
class QMenu;
class QNetworkAccessManager;
class QSystemTrayIcon;
class QWidget;

namespace orvella {

class ActivationPolicyState;
class AgentSetupAppState;
class AppDelegate;
class AppStateLibraryWindowModel;
class AppStateMenuBarModel;
class LibraryView;
class FeedbackComposer;
class SupportBundleCommands;
class UpdaterController;
class WidgetDialogPresenter;
class AppStateModelDownloadModel;
class MenuBarView;
class AppState;
class Clock;
class CollectionBehaviorObservation;
class NotificationCenter;
class UserDefaults;
class WindowRegistry;

// The application object: creates the single application state, applies the interface
// language, declares the tray item, every window by identifier and the application commands,
// and opens windows when the state asks for them. It opens no window by itself, except the
// library window where the desktop offers no tray to reach the application from.
class OrvellaApp : public QObject
{
    Q_OBJECT
public:
    // What the application object reaches outside itself; null members take the process's
    // own (system clock, shared activation policy, default notification centre, standard
    // user defaults).
    struct Environment
    {
        Clock *clock = nullptr;
        ActivationPolicyState *activationPolicy = nullptr;
        NotificationCenter *notificationCenter = nullptr;
        UserDefaults *defaults = nullptr;
        // Builds the application state; the production state when empty (tests hand in their own).
        std::function<std::unique_ptr<AppState>()> makeAppState;
        // Whether the desktop shows tray items; the desktop is asked when empty. Tests set it to
        // stand in for desktops with and without a tray.
        std::function<bool()> isSystemTrayAvailable;
    };

    explicit OrvellaApp(AppDelegate *delegate, QObject *parent = nullptr);
    OrvellaApp(AppDelegate *delegate, Environment environment, QObject *parent = nullptr);
    ~OrvellaApp() override;

    // Declares the windows and commands, attaches the state's change handlers and shows the
    // tray item.
    void start();

    AppDelegate *appDelegate() const { return m_delegate; }
    AppState *appState() const { return m_appState.get(); }
    WindowRegistry *windows() const { return m_windows.get(); }
    ActivationPolicyState *activationPolicy() const { return m_activationPolicy; }
    QSystemTrayIcon *trayIcon() const { return m_trayIcon.get(); }
    QMenu *trayMenu() const;
    // Where the desktop has no tray, the library window carries the tray menu's rows in a
    // menu of its own ("library-tray-menu"); none otherwise.
    QMenu *libraryWindowTrayMenu() const;
    // The tray menu's and the download windows' views of the state; the owners of the facts
    // they reach through hooks (speaker identification, imports, updates, shortcuts, the
    // required-model download) set those hooks here.
    AppStateMenuBarModel *menuBarModel() const { return m_menuBarModel.get(); }
    AppStateModelDownloadModel *modelDownloadModel() const { return m_modelDownloadModel.get(); }

    // The route most recently handed to the library window. The library window writes it
    // back as a whole (it owns `consumedAttributionRevision`).
    const LibraryRouteDelivery &libraryRouteDelivery() const { return m_libraryRouteDelivery; }
    void setLibraryRouteDelivery(const LibraryRouteDelivery &delivery);
    // The library window's view of the application state; the owner of speaker identification
    // sets its hooks.
    AppStateLibraryWindowModel *libraryWindowModel() const { return m_libraryWindowModel.get(); }
    // The views that fill the library window's columns and sheets; each subsystem that
    // provides one sets its factory in `installLibraryViews` (a window made later uses them).
    LibraryViewFactories &libraryViewFactories() { return m_libraryViewFactories; }
    // The content of the open library window, or null.
    LibraryView *libraryView() const;

    // Switches to the regular activation policy, opens (or raises) the window and activates it.
    void openWindowWithActivation(const QString &identifier);
    void openAboutWindow();
    void openFeedbackWindow();
    // Opens the library window without routing it.
    void openLibraryWindow();
    // The tray's Quit and the library window's File › Quit (Ctrl+Q): the delegate learns that
    // the user asked, then decides the quit (a recording under way is saved first).
    void requestExplicitQuit();

    // Application commands, available in every window: "About Orvella" and "Settings…".
    QAction *aboutAction() const { return m_aboutAction; }
    QAction *settingsAction() const { return m_settingsAction; }
    // The application state of the "Connect an app" panel (set with the settings views).
    AgentSetupAppState *agentSetupAppState() const { return m_agentSetupAppState; }
    // "Check for Updates…" (enabled while the updater can check) and "Send Feedback…".
    QAction *checkForUpdatesAction() const { return m_checkForUpdatesAction; }
    QAction *sendFeedbackAction() const { return m_sendFeedbackAction; }

    // The feedback window's composer, made on first use and kept for the process, so a draft
    // survives closing the window.
    FeedbackComposer *feedbackComposer();
    // Made by start(); null before.
    UpdaterController *updaterController() const { return m_updaterController.get(); }
    // The Help commands "Submit Diagnostics…" and "Export Diagnostics…".
    SupportBundleCommands *supportBundleCommands() const { return m_supportBundleCommands.get(); }

    // Looks for the visible library window up to 120 times, 0.05 seconds apart, and gives it
    // its title and role behaviour, kept in force by an observation. `done` (optional) hears
    // true when configured, false when it gave up; neither when the application went first.
    // The waits are timers of this object, not a suspended coroutine: at quit the event loop
    // stops for good, and a coroutine still waiting then would never end (its frame leaks).
    void configureLibraryWindowWhenAvailable(std::function<void(bool)> done = {});
    bool hasLibraryWindowBehaviorObservation() const;

    // Applies the interface-language override once per process; always true.
    static bool earlyLanguageSetup();
    // The override itself: the user default "Orvella.interfaceLanguage", unless missing or
    // "system", becomes the process's locale and translation language. Nothing is written.
    // Returns the language applied, or none.
    static std::optional<QString> applyInterfaceLanguageOverride(const UserDefaults &defaults);

signals:
    void libraryRouteDeliveryChanged(const orvella::LibraryRouteDelivery &delivery);

private:
    void registerScenes();
    void registerLibraryScene();
    void installLibraryViews();
    void installLibraryCommands();
    // The settings mode's category list and settings view.
    void installSettingsViews();
    // The session viewer in the library window's detail column, with its model.
    void installSessionViewer();
    void presentFolderRepair(LibraryView &window);
    LibraryView *makeLibraryView();
    void wireMenuBarHooks();
    // Speaker identification's hooks on the library window's and the tray's models, their
    // change announcements, and the notification's click.
    void wireSpeakerIdentification();
    void attachChangeHandlers();
    void createCommands();
    void createTrayItem();
    void updateTrayIcon();
    MenuBarView::Actions menuActions();
    bool isSystemTrayAvailable() const;
    void attachTrayMenuToWindow(QWidget *window);
    void prepareWindow(const QString &identifier, QWidget *window);
    void handleLibraryOpening();
    void handleServiceStateChange(const core::ServiceState &newState);
    void createHelpServices();
    void startLibraryWindowConfiguration();
    void lookForLibraryWindow(int attempt, std::function<void(bool)> done);
    void configureLibraryWindow(QWidget *window);
    void normalizeLibraryWindowBehavior(QWidget *window);

    QPointer<AppDelegate> m_delegate;
    Environment m_env;
    Clock *m_clock;
    ActivationPolicyState *m_activationPolicy;
    NotificationCenter *m_notificationCenter;
    LibraryRouteDelivery m_libraryRouteDelivery;
    std::unique_ptr<CollectionBehaviorObservation> m_libraryWindowBehaviorObservation;
    std::unique_ptr<AppState> m_appState;
    std::unique_ptr<WindowRegistry> m_windows;
    core::ServiceState m_lastServiceState;
    QAction *m_aboutAction = nullptr;
    QAction *m_settingsAction = nullptr;
    AgentSetupAppState *m_agentSetupAppState = nullptr;
    std::unique_ptr<AppStateMenuBarModel> m_menuBarModel;
    std::unique_ptr<AppStateLibraryWindowModel> m_libraryWindowModel;
    LibraryViewFactories m_libraryViewFactories;
    std::unique_ptr<AppStateModelDownloadModel> m_modelDownloadModel;
    std::unique_ptr<MenuBarView> m_menuBarView;
    std::unique_ptr<QSystemTrayIcon> m_trayIcon;
    QAction *m_checkForUpdatesAction = nullptr;
    QAction *m_sendFeedbackAction = nullptr;
    std::unique_ptr<QNetworkAccessManager> m_network;
    std::unique_ptr<FeedbackComposer> m_feedbackComposer;
    std::unique_ptr<UpdaterController> m_updaterController;
    std::unique_ptr<WidgetDialogPresenter> m_dialogs;
    std::unique_ptr<SupportBundleCommands> m_supportBundleCommands;
    bool m_started = false;
};

} // namespace orvella
