/*
 * Builds the desktop shell around one AppState: windows, menu commands, tray item, help services
 * and interface language. The constructor makes the state and applies the language; start() then
 * assembles the rest once, in an order its later steps depend on. Requests for windows mostly
 * arrive as flags on AppState, whose change signals are handled here by clearing the flag and
 * opening the window through the registry. A library opening also takes pending sessions or a
 * pending settings tab from AppState and publishes them as a route delivery. Where the desktop has
 * no tray, the library window opens at start and carries the tray's menu.
 */
#include "app/OrvellaApp.h"

#include "core/config/SpeechLanguage.h"

#include "app/AgentConsent.h"
#include "app/AppDelegate.h"
#include "app/AppState.h"
#include "app/AppStateKeyboardShortcuts.h"
#include "app/AppStateLibraryWindowModel.h"
#include "app/AppStateMenuBarModel.h"
#include "app/ImportProgressTracker.h"
#include "app/RequiredModelsDownloadFlow.h"
#include "app/SpeakerServices.h"
#include "app/WindowRegistry.h"
#include "core/library/AuditStore.h"
#include "core/ui/UserFacingWindowPolicy.h"
#include "core/ui/WindowRole.h"
#include "BuildConfig.h"
#include "menubar/AboutView.h"
#include "menubar/FeedbackComposer.h"
#include "menubar/FeedbackView.h"
#include "menubar/MenuBarIcon.h"
#include "menubar/MenuBarView.h"
#include "menubar/ModelDownloadViews.h"
#include "menubar/PermissionsView.h"
#include "menubar/SupportBundleCommands.h"
#include "menubar/UpdaterController.h"
#include "menubar/WindowRoleAccessor.h"
#include "settings/SettingsForm.h"
#include "platform/ActivationPolicy.h"
#include "platform/AppRuntimeIdentity.h"
#include "platform/Clock.h"
#include "platform/EnglishPluralForms.h"
#include "platform/KeyboardShortcuts.h"
#include "platform/Logger.h"
#include "platform/NotificationCenter.h"
#include "platform/PermissionManaging.h"
#include "platform/UserDefaults.h"
#include "platform/WidgetDialogPresenter.h"
#include "protection/EncryptionMigrationView.h"
#include "protection/MasterCarriageWaitView.h"
#include "protection/RecoveryRestoreView.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QNetworkAccessManager>
#include <QSystemTrayIcon>
#include <QTranslator>
#include <QWidget>

// Resources live in a static library; without this call the linker may drop them.
static void initApplicationResources() { Q_INIT_RESOURCE(orvella_app_resources); }

namespace orvella {

namespace {

// These two bound the search for the library window. The first look is immediate and the last,
// attempt 119, comes after 119 waits, at about 5.95 s; one more wait later, at about 6 s, the
// search reports failure.
constexpr std::chrono::milliseconds kLibraryLookInterval{50};
constexpr int kLibraryLookLimit = 120;

namespace WindowId {
// The same strings key the scenes, select the window role whose policy applies, and in the
// library's case are compared with the object name of a top-level widget. A changed string has to
// change in step with the roles in core::WindowRole.
const QString modelDownload = QStringLiteral("model-download");
const QString modelDownloadProgress = QStringLiteral("model-download-progress");
const QString about = QStringLiteral("about");
const QString feedback = QStringLiteral("feedback");
const QString permissions = QStringLiteral("permissions");
const QString library = QStringLiteral("library");
const QString encryptionMigration = QStringLiteral("encryption-migration");
const QString recoveryRestore = QStringLiteral("recovery-restore");
const QString masterCarriageWait = QStringLiteral("master-carriage-wait");
} // namespace WindowId

const Logger &log()
{
    // A function-local static is built on first use, so logging does not depend on the order in
    // which other translation units initialise their globals.
    static const Logger logger(QStringLiteral("App"));
    return logger;
}

// Translators of the overriding language; replaced when the override is applied again.
std::unique_ptr<QTranslator> &qtTranslator()
{
    // Qt does not take ownership of an installed translator, so this slot has to keep it alive for
    // as long as its texts are in use.
    static std::unique_ptr<QTranslator> translator;
    return translator;
}

// Kept apart from Qt's own catalogue so that each of the two can be replaced, or be absent,
// without touching the other.
std::unique_ptr<QTranslator> &appTranslator()
{
    static std::unique_ptr<QTranslator> translator;
    return translator;
}

// Leaves the slot either holding an installed translator or empty. The name and the locale are
// joined with an underscore: "orvella" with a German locale looks for orvella_de in the directory.
// When nothing loads, the slot stays empty and texts fall back to the translators installed
// earlier or to the source strings.
void installTranslator(std::unique_ptr<QTranslator> &slot, const QLocale &locale, const QString &name,
                       const QString &directory)
{
    // The old translator goes even if the new one then fails to load; otherwise texts of the
    // previous language would stay on screen. It is uninstalled before it is deleted, so Qt does
    // not hold a pointer to a dead object.
    if (slot) {
        QCoreApplication::removeTranslator(slot.get());
        slot.reset();
    }
    auto translator = std::make_unique<QTranslator>();
    // Loading by locale builds the file name from the locale's own language tags, never from
    // the stored text.
    if (translator->load(locale, name, QStringLiteral("_"), directory)) {
        QCoreApplication::installTranslator(translator.get());
        slot = std::move(translator);
    }
}

} // namespace

OrvellaApp::OrvellaApp(AppDelegate *delegate, QObject *parent)
    : OrvellaApp(delegate, Environment{}, parent)
{
}

// A null clock, activation policy or notification center in the environment is replaced by the
// process-wide one, so the rest of the class can use these members without null checks. A given
// makeAppState replaces the production state entirely.
OrvellaApp::OrvellaApp(AppDelegate *delegate, Environment environment, QObject *parent)
    : QObject(parent)
    , m_delegate(delegate)
    , m_env(environment)
    , m_clock(environment.clock ? environment.clock : &Clock::system())
    , m_activationPolicy(environment.activationPolicy ? environment.activationPolicy : &ActivationPolicyState::shared())
    , m_notificationCenter(environment.notificationCenter ? environment.notificationCenter
                                                          : &NotificationCenter::defaultCenter())
{
    // Has to run before earlyLanguageSetup(), which loads the application's translation from the
    // resource path :/i18n. The helper is a global function because Q_INIT_RESOURCE cannot be used
    // inside a namespace.
    initApplicationResources();
    // The production state gets the resolved members, not the environment's fields, so it shares
    // its clock and notification center with this object even where the environment left them
    // null.
    m_appState = environment.makeAppState ? environment.makeAppState()
                                          : std::make_unique<AppState>(AppState::Environment::production(m_notificationCenter, m_clock));
    earlyLanguageSetup();
}

OrvellaApp::~OrvellaApp()
{
    // The resets in this body run while the application state and the menu and download models
    // still exist, because the remaining members are destroyed only after the body. Window
    // contents hold plain pointers to those models, so the windows must not outlast them.
    m_libraryWindowBehaviorObservation.reset();
    // The dialogs go before the application state: nothing may ask through them afterwards.
    if (m_appState) {
        m_appState->agentConsent()->setDialogPresenter(nullptr);
        m_appState->setLegacyArchiveDialogPresenter(nullptr);
    }
    if (m_trayIcon)
        m_trayIcon->hide();
    m_windows.reset();
    // The tray icon goes before the menu view: QSystemTrayIcon does not own its context menu and
    // would otherwise be left pointing at a deleted one.
    m_trayIcon.reset();
    m_menuBarView.reset();
}

// Null until createTrayItem() has built the view.
QMenu *OrvellaApp::trayMenu() const { return m_menuBarView ? m_menuBarView->menu() : nullptr; }

// Later calls return at once. Running the steps twice would connect the handlers twice, so that
// one request would be handled more than once.
void OrvellaApp::start()
{
    if (m_started)
        return;
    m_started = true;
    // Every window's named pickers are read by their names, not only the settings'.
    installPickerAccessibleNames();
    // Made first: the window's views that are installed with the scenes keep the presenter
    // they are given, and ask through it later.
    m_dialogs = std::make_unique<WidgetDialogPresenter>();
    // The order of these steps matters. Window preparation adds the actions made here to each
    // window it prepares; the help services need the update action, the menu model made with the
    // scenes, and the dialogs; the change handlers connect to the window registry. The tray item
    // comes last because without a tray it opens the library window straight away, which needs
    // everything before it.
    createCommands();
    registerScenes();
    wireSpeakerIdentification();
    createHelpServices();
    attachChangeHandlers();
    createTrayItem();
}

// ---- Scenes ----------------------------------------------------------------------------------

void OrvellaApp::registerScenes()
{
    m_windows = std::make_unique<WindowRegistry>(m_env.defaults);
    m_windows->setWindowPreparer([this](const QString &identifier, QWidget *window) { prepareWindow(identifier, window); });

    // Turns the policy's negative flag round: a scene restores its geometry unless its role is
    // marked as not restorable.
    auto restores = [](const QString &identifier) { return !core::WindowRole::role(identifier).policy().notRestorable; };
    // Builds a scene whose size follows its content, in contrast to the next helper, which gives a
    // default size. Both capture local variables by reference and may therefore be called only
    // while this method runs; they must not be stored in a scene or a factory.
    auto contentSized = [&](const QString &identifier, const QString &title, bool centred) {
        WindowRegistry::Scene scene;
        scene.identifier = identifier;
        scene.title = title;
        scene.sizeFollowsContent = true;
        scene.centred = centred;
        scene.restoresGeometry = restores(identifier);
        return scene;
    };
    auto resizable = [&](const QString &identifier, const QString &title, QSize size) {
        WindowRegistry::Scene scene;
        scene.identifier = identifier;
        scene.title = title;
        scene.defaultSize = size;
        scene.restoresGeometry = restores(identifier);
        return scene;
    };

    m_windows->registerScene(contentSized(WindowId::modelDownload, tr("Download Model", "Title for model download window"), true));
    m_windows->registerScene(contentSized(WindowId::modelDownloadProgress,
                                          tr("Downloading Models", "Title for required model download progress window"), true));
    m_windows->registerScene(contentSized(WindowId::about, tr("About Orvella", "Title for About window"), false));
    m_windows->registerScene(contentSized(WindowId::feedback, tr("Send Feedback", "Title for the feedback composer window"), true));
    m_windows->registerScene(contentSized(WindowId::permissions, tr("Permissions", "Title for permissions window"), true));
    m_windows->registerScene(resizable(WindowId::library, AppRuntimeIdentity::current().productName, QSize(1280, 720)));
    m_windows->registerScene(resizable(WindowId::encryptionMigration,
                                       tr("Encryption Upgrade", "Title for the encryption migration window"), QSize(500, 460)));
    m_windows->registerScene(resizable(WindowId::recoveryRestore,
                                       tr("Restore from Recovery Key", "Title for the recovery key restore window"),
                                       QSize(500, 400)));
    m_windows->registerScene(resizable(WindowId::masterCarriageWait,
                                       tr("Waiting for Your Key", "Title for the waiting-for-iCloud window"), QSize(500, 380)));

    registerLibraryScene();

    // Created before createHelpServices() and createTrayItem(), which add the update hooks to it
    // and build the tray menu from it.
    m_menuBarModel = std::make_unique<AppStateMenuBarModel>(m_appState.get());
    wireMenuBarHooks();
    m_modelDownloadModel = std::make_unique<AppStateModelDownloadModel>(m_appState.get());
    if (RequiredModelsDownloadFlow *flow = m_appState->requiredModelsDownload()) {
        // The commands below reach the state through this guard, so a call that comes after the
        // state is destroyed does nothing.
        QPointer<AppState> state(m_appState.get());
        auto &hooks = m_modelDownloadModel->hooks();
        // Answers a size only while the speaker model is still pending; no value means that it
        // adds nothing to the download.
        hooks.speakerModelToDownloadSizeMB = [flow]() -> std::optional<int> {
            return flow->speakerPending ? std::optional<int>(kSpeakerModelDownloadSizeMB) : std::nullopt;
        };
        hooks.cancelModelDownload = [state] { if (state) state->cancelModelDownload(); };
        hooks.cancelSpeakerModelDownload = [state] { if (state) state->cancelSpeakerModelDownload(); };
        hooks.startRequiredModelsDownloadFlow = [state] { if (state) state->startRequiredModelsDownloadFlow(); };
        hooks.cancelRequiredModelsDownloadFlow = [state] { if (state) state->cancelRequiredModelsDownloadFlow(); };
        hooks.requiredModelsDownloadState = [flow] { return flow->state(); };
        hooks.requiredModelsDownloadProgress = [flow] { return flow->progress(); };
        // The model does not copy the flow's state or progress. This signal tells its views to ask
        // the hooks again, so without it they would keep showing the old progress.
        connect(flow, &RequiredModelsDownloadFlow::changed, m_modelDownloadModel.get(), &AppStateModelDownloadModel::notifyChanged);
    }
    // Makes a close callback for one window. The window is looked up when the callback runs, not
    // when it is made, so closing a window that does not exist is harmless. The factories below
    // copy this helper because they are kept after this method has returned.
    auto closeWindow = [this](const QString &identifier) {
        return [this, identifier] {
            if (QWidget *window = m_windows->window(identifier))
                window->close();
        };
    };
    m_windows->setContentFactory(WindowId::permissions, [this, closeWindow] {
        return new PermissionsView(m_appState->permissionManager(), m_activationPolicy, *m_clock,
                                   closeWindow(WindowId::permissions));
    });
    m_windows->setContentFactory(WindowId::modelDownload, [this] {
        return new ModelDownloadView(m_modelDownloadModel.get(), [this](const QString &identifier) { m_windows->open(identifier); },
                                     m_activationPolicy);
    });
    m_windows->setContentFactory(WindowId::modelDownloadProgress, [this] {
        return new ModelDownloadProgressView(m_modelDownloadModel.get(), m_activationPolicy);
    });

    m_windows->setContentFactory(WindowId::about, [] {
        return new AboutView(QStringLiteral(ORVELLA_SUPPORT_EMAIL), QStringLiteral(ORVELLA_COPYRIGHT_YEARS));
    });
    m_windows->setContentFactory(WindowId::feedback, [this, closeWindow] {
        return new FeedbackView(feedbackComposer(), QStringLiteral(ORVELLA_SUPPORT_EMAIL), closeWindow(WindowId::feedback));
    });

    // The three library-key windows share the one migration service and one completion routine,
    // which drops the key-wait request and opens the library again.
    auto completeKeyWindow = [this] { m_appState->retryEncryptionBootstrap(); };
    // The first callback closes this window and the second is the shared completion. The last
    // argument is read when the view is built and tells a first setup from an upgrade;
    // prepareWindow() tests the same condition for the title, so the two have to stay in
    // agreement.
    m_windows->setContentFactory(WindowId::encryptionMigration, [this, completeKeyWindow] {
        return new EncryptionMigrationView(m_appState->speakerServices()->migrationService(),
                                           {[this] {
                                                if (QWidget *window = m_windows->window(WindowId::encryptionMigration))
                                                    window->close();
                                            },
                                            completeKeyWindow},
                                           m_appState->libraryAwaitsFirstSetup());
    });
    m_windows->setContentFactory(WindowId::recoveryRestore, [this, completeKeyWindow] {
        return new RecoveryRestoreView(m_appState->speakerServices()->migrationService(), completeKeyWindow);
    });
    m_windows->setContentFactory(WindowId::masterCarriageWait, [this, completeKeyWindow] {
        return new MasterCarriageWaitView(m_appState->speakerServices()->migrationService(), completeKeyWindow,
                                          [this](const QString &identifier) { m_windows->open(identifier); }, *m_clock);
    });
}

void OrvellaApp::wireMenuBarHooks()
{
    // A service the application state does not have leaves its hooks unset here. Each hook asks
    // the live service when called, and the service's change signal makes the model notify its
    // views, so no copy of the values has to be kept up to date.
    AppStateMenuBarModel::Hooks &hooks = m_menuBarModel->hooks();
    AppStateMenuBarModel *model = m_menuBarModel.get();
    // The import line follows the tracker; the update hooks are set with the updater.
    if (ImportProgressTracker *tracker = m_appState->importProgressTracker()) {
        // Once the tracker is gone, the hooks report no unfinished imports and an empty label, and
        // cancelling does nothing.
        QPointer<ImportProgressTracker> guard(tracker);
        hooks.hasImportProgressSnapshots = [guard] { return guard && guard->hasUnfinishedImports(); };
        hooks.importProgressLabel = [guard] { return guard ? guard->importProgressLabel() : QString(); };
        hooks.cancelActiveImportBatch = [guard] {
            if (guard)
                guard->cancelActiveImportBatch();
        };
        connect(tracker, &ImportProgressTracker::importProgressChanged, model, &AppStateMenuBarModel::notifyChanged);
    }
    if (KeyboardShortcuts *shortcuts = m_appState->keyboardShortcuts()) {
        QPointer<KeyboardShortcuts> guard(shortcuts);
        hooks.shortcutDisplayText = [guard](const QString &name) -> std::optional<QString> {
            return guard ? shortcutDisplayText(*guard, name) : std::nullopt;
        };
        connect(shortcuts, &KeyboardShortcuts::shortcutChanged, model, &AppStateMenuBarModel::notifyChanged);
    }
    // Speaker identification's rows are wired with its other hooks (wireSpeakerIdentification).
}

void OrvellaApp::prepareWindow(const QString &identifier, QWidget *window)
{
    // The window gets the locale of the application state, which its child widgets inherit unless
    // they set their own, so that numbers and dates follow the chosen language.
    window->setLocale(m_appState->currentLocale());
    window->addAction(m_aboutAction);
    // The shortcut of the settings action has window context, so it works just in windows that
    // carry the action. Adding it here is what makes Ctrl+comma work in a prepared window.
    window->addAction(m_settingsAction);
    if (identifier == WindowId::library) {
        // Asked as the window is prepared: a tray that appears later does not take this menu away
        // again, and the same rows are then reachable in both places.
        if (!isSystemTrayAvailable())
            attachTrayMenuToWindow(window);
        // The library window keeps its role through its own configuration, not an accessor.
        m_activationPolicy->setPolicy(ActivationPolicy::Regular);
        // The window need not be visible yet at this point, and the search accepts just a visible
        // one, so it may have to repeat its look until the window is shown.
        startLibraryWindowConfiguration();
    } else {
        windowRolePolicy(window, identifier, m_activationPolicy);
    }
    // A first library is set up, not upgraded: its window says so from the title on.
    if (identifier == WindowId::encryptionMigration && m_appState->libraryAwaitsFirstSetup())
        window->setWindowTitle(tr("Library Setup", "Title of the window that sets up a new encrypted library"));
}

// ---- Commands and tray -------------------------------------------------------------------------

void OrvellaApp::createCommands()
{
    m_aboutAction = new QAction(tr("About Orvella", "Button to open About window"), this);
    // The menu roles of this action and the next let Qt move them to their usual places in the
    // application menu on macOS, whatever menu they were added to.
    m_aboutAction->setMenuRole(QAction::AboutRole);
    // The application menu's About leaves the activation policy as it is.
    connect(m_aboutAction, &QAction::triggered, this, [this] { m_windows->open(WindowId::about); });

    m_settingsAction = new QAction(tr("Settings…", "Button to open app settings"), this);
    m_settingsAction->setMenuRole(QAction::PreferencesRole);
    m_settingsAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    m_settingsAction->setShortcutContext(Qt::WindowShortcut);
    connect(m_settingsAction, &QAction::triggered, this, [this] {
        // Settings are a mode of the library window: route it there.
        m_appState->setSelectedSettingsTab(SettingsTab::General);
        // Has to be set before the library is requested: the request's change signal leads to
        // handleLibraryOpening(), which takes the pending tab at once. Set afterwards, the tab
        // would wait for the next opening.
        m_appState->pendingLibrarySettingsTab = SettingsTab::General;
        m_appState->setShouldOpenLibrary(true);
    });

    m_checkForUpdatesAction = new QAction(tr("Check for Updates…", "Button to check for app updates"), this);
    m_checkForUpdatesAction->setObjectName(QStringLiteral("app-menu-check-for-updates"));
    // Stays disabled until createHelpServices() has made the updater and taken over its state;
    // until then a trigger would find no updater and do nothing.
    m_checkForUpdatesAction->setEnabled(false);
    connect(m_checkForUpdatesAction, &QAction::triggered, this, [this] {
        if (m_updaterController)
            m_updaterController->checkForUpdates();
    });

    m_sendFeedbackAction = new QAction(tr("Send Feedback…", "Button to open feedback composer"), this);
    m_sendFeedbackAction->setObjectName(QStringLiteral("help-send-feedback"));
    // Only a build with a feedback service offers the composer.
    m_sendFeedbackAction->setVisible(core::FeedbackClient::hasDefaultEndpoint());
    connect(m_sendFeedbackAction, &QAction::triggered, this, [this] { m_windows->open(WindowId::feedback); });
}

// ---- Help: feedback, diagnostics, updates --------------------------------------------------------

namespace {
// Only a count goes into the diagnostics: the events themselves name agents and sessions.
QCoro::Task<QString> readSecurityHistoryStatus(QPointer<AppState> state)
{
    // The coroutine's own shared pointer keeps the store alive across the co_await even if the
    // application state goes away meanwhile. The state itself is not touched again after this
    // line.
    std::shared_ptr<core::AuditStore> audit = state ? state->auditStore() : nullptr;
    if (!audit)
        co_return QStringLiteral("library not open");
    try {
        auto reading = audit->events(1000);
        const QList<core::MCPAuditEvent> events = co_await std::move(reading);
        co_return QStringLiteral("readable, %1 recent events").arg(events.size());
    } catch (const std::exception &) {
        // A failed read becomes a status text instead of an exception, so the diagnostics can say
        // that the history was unreadable.
        co_return QStringLiteral("unreadable");
    }
}
} // namespace

// Made on first use and then kept, so each feedback view gets the same composer and closing the
// window does not destroy it. The network manager is the one the updater uses; whichever of the
// two methods runs first creates it.
FeedbackComposer *OrvellaApp::feedbackComposer()
{
    if (!m_feedbackComposer) {
        if (!m_network)
            m_network = std::make_unique<QNetworkAccessManager>();
        m_feedbackComposer = std::make_unique<FeedbackComposer>(std::make_shared<core::FeedbackClient>(m_network.get(), std::nullopt));
    }
    return m_feedbackComposer.get();
}

void OrvellaApp::createHelpServices()
{
    if (!m_network)
        m_network = std::make_unique<QNetworkAccessManager>();
    // A quit whose save keeps failing asks the user through the same dialogs.
    if (m_delegate)
        m_delegate->dialogPresenter = m_dialogs.get();
    // So does an agent that wants to change what cannot be undone.
    if (m_appState)
        m_appState->agentConsent()->setDialogPresenter(m_dialogs.get(), [] { return QApplication::activeWindow(); });
    // And the export of an older library, for its folders.
    if (m_appState)
        m_appState->setLegacyArchiveDialogPresenter(m_dialogs.get());
    SupportBundleCommands::Platform platform;
    platform.dialogs = m_dialogs.get();
    // Asked at the time a dialog is needed, so the dialog belongs to the window that is active
    // then and not to the one that was active at start.
    platform.dialogParent = [] { return QApplication::activeWindow(); };
    QPointer<AppState> state(m_appState.get());
    platform.securityHistoryStatus = [state] { return readSecurityHistoryStatus(state); };
    m_supportBundleCommands = std::make_unique<SupportBundleCommands>(platform);

    UpdaterController::Environment environment;
    environment.network = m_network.get();
    environment.notificationCenter = m_notificationCenter;
    environment.defaults = m_env.defaults;
    environment.activationPolicy = m_activationPolicy;
    m_updaterController = std::make_unique<UpdaterController>(true, environment);
    UpdaterController *updater = m_updaterController.get();

    // The signal connected below reports just later changes, so the starting state has to be read
    // once here.
    m_checkForUpdatesAction->setEnabled(updater->canCheckForUpdates());
    // Off for good in this build: menus do not show a reason, so the item is not offered; the
    // Updates settings say why.
    m_checkForUpdatesAction->setVisible(updater->hasUpdateFeed());
    // The tray menu's update row reads its state through a hook, so the model must announce the
    // change as well; enabling the action alone would leave the tray menu out of date.
    connect(updater, &UpdaterController::canCheckForUpdatesChanged, this, [this](bool canCheck) {
        m_checkForUpdatesAction->setEnabled(canCheck);
        if (m_menuBarModel)
            m_menuBarModel->notifyChanged();
    });
    if (m_menuBarModel) {
        QPointer<UpdaterController> guard(updater);
        m_menuBarModel->hooks().canCheckForUpdates = [guard] { return guard && guard->canCheckForUpdates(); };
        // Gives a reason just for a build without an update feed. When a feed exists but a check
        // is not possible at the moment, the answer is no reason at all.
        m_menuBarModel->hooks().updateCheckUnavailableReason = [guard]() -> std::optional<QString> {
            if (guard && !guard->hasUpdateFeed())
                return UpdaterController::noUpdateFeedText();
            return std::nullopt;
        };
        m_menuBarModel->hooks().checkForUpdates = [guard] {
            if (guard)
                guard->checkForUpdates();
        };
    }

    // Installing is the package manager's part: the user learns of a release here.
    auto notice = [this](const QString &title, const QString &text) {
        // The tray icon is looked up at each notice because createTrayItem() makes it after these
        // connections are set up.
        if (m_trayIcon && m_trayIcon->isVisible())
            m_trayIcon->showMessage(title, text);
        else
            log().notice(title + QStringLiteral(": ") + text);
    };
    // Product name and version are filled in by one arg() call. Chained calls would search the
    // text already inserted, so a percent sign with a digit in the first value could be taken for
    // a placeholder.
    connect(updater, &UpdaterController::updateReady, this, [notice](const core::AppcastItem &item) {
        notice(tr("Update Available", "Title of the notice of a new release"),
               tr("%1 %2 is available. Install it with your system's package manager.", "Notice of a new release")
                   .arg(AppRuntimeIdentity::current().productName, item.version));
    });
    connect(updater->updaterController(), &core::AppcastUpdater::checkFinished, this,
            [notice](bool userInitiated, bool found, const QString &failure) {
                // Checks the user did not ask for end silently, whether they failed or found
                // nothing. A found release is left to the updateReady handler above. What remains
                // is a requested check without a result: an empty failure text means that the
                // version is current, any other text is shown as the error.
                if (!userInitiated || found)
                    return;
                if (failure.isEmpty())
                    notice(tr("No Update Available", "Title after a check found no newer release"),
                           tr("You're running the latest version.", "Text after a check found no newer release"));
                else
                    notice(tr("Could Not Check for Updates", "Title after a failed update check"), failure);
            });
}

// Builds a fresh set for each menu view, so the tray and the library window offer the same
// commands. Without a feedback endpoint openFeedbackWindow stays empty, matching the hidden
// feedback action of createCommands().
MenuBarView::Actions OrvellaApp::menuActions()
{
    MenuBarView::Actions actions;
    actions.openAboutWindow = [this] { openAboutWindow(); };
    if (core::FeedbackClient::hasDefaultEndpoint())
        actions.openFeedbackWindow = [this] { openFeedbackWindow(); };
    actions.openLibraryWindow = [this] { openLibraryWindow(); };
    actions.requestExplicitQuit = [this] { requestExplicitQuit(); };
    return actions;
}

// Asked anew each time, because a panel that provides the tray can start or stop while the
// application runs. A function in the environment takes the place of Qt's answer.
bool OrvellaApp::isSystemTrayAvailable() const
{
    return m_env.isSystemTrayAvailable ? m_env.isSystemTrayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
}

void OrvellaApp::attachTrayMenuToWindow(QWidget *window)
{
    // The same rows as the tray's, over the same model, in the window's own menu bar (the
    // window's content may bring one), so that recording, saving and quitting stay reachable.
    // Its rows are built when it first opens or the model first changes, not with the window: the
    // window's menu bar shows only its title.
    auto *view = new MenuBarView(m_menuBarModel.get(), menuActions(), window, MenuBarView::FirstRows::whenShown);
    // libraryWindowTrayMenu() finds the view again by this name, so the two strings must stay the
    // same.
    view->setObjectName(QStringLiteral("library-tray-menu-view"));
    QMenu *menu = view->menuToShow();
    menu->setTitle(tr("Recording", "Menu of the library window that holds the tray menu where the desktop has no tray"));
    menu->setObjectName(QStringLiteral("library-tray-menu"));
    menu->setAccessibleName(menu->title());
    auto *menuBar = window->findChild<QMenuBar *>();
    if (!menuBar) {
        menuBar = new QMenuBar(window);
        menuBar->setObjectName(QStringLiteral("library-menu-bar"));
        menuBar->setAccessibleName(tr("Menu Bar", "Accessible name of the library window's menu bar"));
        // A plain widget makes room for a menu bar through its layout, so the window must already
        // have one when this runs.
        window->layout()->setMenuBar(menuBar);
    }
    // Puts the menu in front of the entries the bar already has. For an empty bar value(0) is a
    // null action, and inserting before null appends, so both cases end with this menu first.
    menuBar->insertMenu(menuBar->actions().value(0), menu);
}

// Null when there is no library window yet, and also when the window was prepared while a tray was
// available, since it then carries no such view.
QMenu *OrvellaApp::libraryWindowTrayMenu() const
{
    QWidget *window = m_windows ? m_windows->window(WindowId::library) : nullptr;
    auto *view = window ? window->findChild<MenuBarView *>(QStringLiteral("library-tray-menu-view")) : nullptr;
    return view ? view->menu() : nullptr;
}

void OrvellaApp::createTrayItem()
{
    // Without a tray nobody sees the tray's menu until a panel that starts later shows it: its
    // rows are built as it opens, or at the model's first change (the library window opened
    // below carries the same rows).
    m_menuBarView = std::make_unique<MenuBarView>(m_menuBarModel.get(), menuActions(), nullptr,
                                                  isSystemTrayAvailable() ? MenuBarView::FirstRows::atOnce
                                                                          : MenuBarView::FirstRows::whenShown);

    m_trayIcon = std::make_unique<QSystemTrayIcon>();
    m_trayIcon->setToolTip(AppRuntimeIdentity::current().productName);
    m_trayIcon->setContextMenu(m_menuBarView->menuToShow());
    // The icon has to be there before show(), as a tray item without one has nothing to display.
    // From then on each change of the model redraws it.
    updateTrayIcon();
    connect(m_menuBarModel.get(), &MenuBarModel::changed, this, &OrvellaApp::updateTrayIcon);
    // Only the plain click is handled here. The request for the context menu is served by Qt
    // itself from the menu set above, so handling it as well would open the menu twice.
    connect(m_trayIcon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A plain click shows the menu as a click on a menu-bar item does.
        if (reason == QSystemTrayIcon::Trigger && trayMenu())
            trayMenu()->popup(QCursor::pos());
    });

    // Shown even without a tray now: a panel that starts after the application still gets it.
    m_trayIcon->show();
    if (!isSystemTrayAvailable()) {
        // Without a tray the application could not be reached at all.
        log().notice(QStringLiteral("No system tray available; opening the library window"));
        openLibraryWindow();
    }
}

void OrvellaApp::updateTrayIcon()
{
    if (m_trayIcon && m_menuBarModel)
        m_trayIcon->setIcon(createMenuBarIcon(m_menuBarModel->indicatorState()));
}

// ---- Openings --------------------------------------------------------------------------------

void OrvellaApp::openWindowWithActivation(const QString &identifier)
{
    // Set before the window opens, so that the window is shown and activated by an application
    // that is already a regular one.
    m_activationPolicy->setPolicy(ActivationPolicy::Regular);
    // With no window both branches below are skipped. With a window but no sheet, the first
    // pointer is null and the window itself is activated.
    QWidget *window = m_windows->open(identifier);
    // A sheet open over the window keeps the keyboard.
    if (QWidget *sheet = window ? WindowRegistry::frontSheet(window) : nullptr)
        sheet->activateWindow();
    else if (window)
        window->activateWindow();
}

void OrvellaApp::openAboutWindow() { openWindowWithActivation(WindowId::about); }

void OrvellaApp::openFeedbackWindow() { openWindowWithActivation(WindowId::feedback); }

// Shows the library without changing its route, unlike handleLibraryOpening(). If the opening also
// prepares the window, two searches can be started; each ends in configureLibraryWindow(), which
// replaces the observation instead of adding another.
void OrvellaApp::openLibraryWindow()
{
    openWindowWithActivation(WindowId::library);
    startLibraryWindowConfiguration();
}

void OrvellaApp::requestExplicitQuit()
{
    if (!m_delegate) {
        QCoreApplication::quit();
        return;
    }
    // Set before the delegate is asked, so it is already true while the delegate handles the
    // request. Without a delegate there is nobody to ask, and the application quits directly.
    m_delegate->explicitQuitRequested = true;
    m_delegate->applicationShouldTerminate();
}

void OrvellaApp::setLibraryRouteDelivery(const LibraryRouteDelivery &delivery)
{
    // An equal delivery is not announced again. The new value is stored before the signal is
    // emitted, so a listener that reads it back finds the one it was told about.
    if (m_libraryRouteDelivery == delivery)
        return;
    m_libraryRouteDelivery = delivery;
    emit libraryRouteDeliveryChanged(m_libraryRouteDelivery);
}

// ---- Change handlers -------------------------------------------------------------------------

void OrvellaApp::attachChangeHandlers()
{
    AppState *state = m_appState.get();
    // Each flag is cleared before its window opens, so it is true only between a request
    // and its handling, and setting it again repeats the opening.
    auto watchFlag = [this, state](auto changed, auto setter, const QString &identifier) {
        // Clearing the flag emits the same signal again with false, which the check below ends.
        // One request therefore runs as true, cleared, nested false ignored, window opened once.
        connect(state, changed, this, [this, state, setter, identifier](bool value) {
            if (!value)
                return;
            (state->*setter)(false);
            openWindowWithActivation(identifier);
        });
    };
    // This flag opens the model download window, whatever its name suggests; the settings
    // themselves are reached through shouldOpenLibrary and a pending tab.
    watchFlag(&AppState::shouldOpenSettingsChanged, &AppState::setShouldOpenSettings, WindowId::modelDownload);
    watchFlag(&AppState::shouldShowPermissionsChanged, &AppState::setShouldShowPermissions, WindowId::permissions);
    watchFlag(&AppState::shouldShowEncryptionMigrationChanged, &AppState::setShouldShowEncryptionMigration,
              WindowId::encryptionMigration);
    watchFlag(&AppState::shouldShowMasterCarriageWaitChanged, &AppState::setShouldShowMasterCarriageWait,
              WindowId::masterCarriageWait);
    connect(state, &AppState::shouldOpenLibraryChanged, this, [this](bool value) {
        if (value)
            handleLibraryOpening();
    });

    // Taken before connecting, so the first change is compared with the state the service really
    // had.
    m_lastServiceState = state->serviceState();
    connect(state, &AppState::serviceStateChanged, this, &OrvellaApp::handleServiceStateChange);

    // The delegate returns the application to the tray once the last user window has closed.
    if (m_delegate) {
        AppDelegate *delegate = m_delegate;
        // Here and below a function the delegate already has is kept, so whoever creates the
        // delegate can supply its own before start().
        if (!delegate->shouldDemoteToAccessory)
            delegate->shouldDemoteToAccessory = [] {
                return core::UserFacingWindowPolicy::shouldDemoteToAccessory(WindowRegistry::applicationWindowFacts());
            };
        // The guards let the delegate outlive the objects it asks. Once they are gone, its
        // questions are answered with false and its requests to change the policy do nothing.
        QPointer<ActivationPolicyState> policy(m_activationPolicy);
        if (!delegate->isRegularActivationPolicy)
            delegate->isRegularActivationPolicy = [policy] { return policy && policy->isRegular(); };
        QPointer<AppState> appState(state);
        if (!delegate->permissionsAllGranted)
            delegate->permissionsAllGranted = [appState] {
                return appState && appState->permissionManager() && appState->permissionManager()->status() == 0;
            };
        QPointer<OrvellaApp> self(this);
        if (!delegate->isTrayAvailable)
            delegate->isTrayAvailable = [self] { return self && self->isSystemTrayAvailable(); };
        if (!delegate->setProhibitedActivationPolicy)
            delegate->setProhibitedActivationPolicy = [policy] {
                if (policy)
                    policy->setPolicy(ActivationPolicy::Prohibited);
            };
        if (!delegate->setAccessoryActivationPolicy)
            delegate->setAccessoryActivationPolicy = [policy] {
                if (policy)
                    policy->setPolicy(ActivationPolicy::Accessory);
            };
        connect(m_windows.get(), &WindowRegistry::windowClosed, delegate, [delegate] { delegate->handleWindowWillClose(); });
        // Starting the program again while it runs shows its library window: without a tray
        // that is the way back to it once its window was closed.
        connect(delegate, &AppDelegate::activationRequested, this, &OrvellaApp::openLibraryWindow);
    }
}

void OrvellaApp::handleLibraryOpening()
{
    // Cleared first, like the other flags, so that a request made while this one is handled counts
    // as a new change. When neither sessions nor a tab are pending, the window just opens and the
    // route stays as it was.
    m_appState->setShouldOpenLibrary(false);
    const QStringList sessionIds = std::exchange(m_appState->pendingLibrarySessionIds, {});
    if (!sessionIds.isEmpty()) {
        // A waiting settings tab stays pending for the next opening without sessions.
        setLibraryRouteDelivery(m_libraryRouteDelivery.delivering(core::LibraryWorkspaceRoute::sessions(sessionIds)));
    } else if (const std::optional<SettingsTab> tab = std::exchange(m_appState->pendingLibrarySettingsTab, std::nullopt)) {
        // Selected before the route is delivered, so whoever reacts to the route already finds the
        // right tab.
        m_appState->setSelectedSettingsTab(*tab);
        setLibraryRouteDelivery(m_libraryRouteDelivery.delivering(core::LibraryWorkspaceRoute::settings()));
    }
    openWindowWithActivation(WindowId::library);
    startLibraryWindowConfiguration();
}

void OrvellaApp::handleServiceStateChange(const core::ServiceState &newState)
{
    // Stores the new state and yields the previous one in a single step, so the code below can
    // look at the transition and not just at where it ended.
    const core::ServiceState oldState = std::exchange(m_lastServiceState, newState);
    if (m_delegate)
        m_delegate->appState = m_appState.get();
    // A recording that ends, into idle or into a failure, has changed the library: it is
    // written as it records, so even a failed recording leaves its session behind.
    if (m_updaterController && !m_updaterController->isSessionActive) {
        QPointer<AppState> state(m_appState.get());
        // Installed before sessionDidEnd() can be called below. The test reads the service state
        // when asked and answers false once the application state is gone.
        m_updaterController->installSessionTest([state] { return state && state->serviceState().isRunning(); });
    }
    // Running to idle and running to error both count as an end. Idle to error does not, since no
    // recording was under way, and neither does running to a state that is neither idle nor an
    // error.
    if (oldState.isRunning() && (newState.isIdle() || newState.isError())) {
        // An update held back during the recording is handed on now.
        if (m_updaterController)
            m_updaterController->sessionDidEnd();
        m_notificationCenter->post(NotificationNames::sessionDataDidChange());
    }
}

// ---- Library window configuration ------------------------------------------------------------

void OrvellaApp::startLibraryWindowConfiguration()
{
    configureLibraryWindowWhenAvailable();
}

void OrvellaApp::configureLibraryWindowWhenAvailable(std::function<void(bool)> done)
{
    // The first look happens within this call: if the window is already visible, done(true) runs
    // before the method returns. A caller must therefore be ready for its callback at once.
    lookForLibraryWindow(0, std::move(done));
}

void OrvellaApp::lookForLibraryWindow(int attempt, std::function<void(bool)> done)
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        // Both conditions are needed: the registry's window can exist before it is shown, and it
        // should be configured just once it is on screen.
        if (window->objectName() == WindowId::library && window->isVisible()) {
            configureLibraryWindow(window);
            if (done)
                done(true);
            return;
        }
    }
    // Dropped with this object.
    m_clock->schedule(kLibraryLookInterval, this, [this, attempt, done = std::move(done)]() mutable {
        // The callback is moved from look to look and called once, with the outcome. If this
        // object is destroyed while a look is scheduled, it is not called at all. The lambda is
        // mutable because moving out of its captured callback changes it.
        if (attempt + 1 < kLibraryLookLimit)
            lookForLibraryWindow(attempt + 1, std::move(done));
        else if (done)
            done(false);
    });
}

bool OrvellaApp::hasLibraryWindowBehaviorObservation() const
{
    return m_libraryWindowBehaviorObservation && m_libraryWindowBehaviorObservation->isValid();
}

void OrvellaApp::configureLibraryWindow(QWidget *window)
{
    window->setWindowTitle(AppRuntimeIdentity::current().productName);
    // Drops the observation of an earlier configuration first, so that at most one exists however
    // often the window is configured.
    m_libraryWindowBehaviorObservation.reset();
    normalizeLibraryWindowBehavior(window);
    QPointer<OrvellaApp> self(this);
    m_libraryWindowBehaviorObservation = reassertingCollectionBehaviorObservation(window, [self](QWidget *observed) {
        if (self)
            self->normalizeLibraryWindowBehavior(observed);
    });
}

void OrvellaApp::normalizeLibraryWindowBehavior(QWidget *window)
{
    const QString title = AppRuntimeIdentity::current().productName;
    // This also runs from the observation's callback, possibly many times, so the title is written
    // just when something has changed it, for instance the content of the window.
    if (window->windowTitle() != title)
        window->setWindowTitle(title);
    applyWindowRolePolicy(window, core::WindowRole(core::WindowRole::Library).policy());
}

// ---- Interface language ------------------------------------------------------------------------

bool OrvellaApp::earlyLanguageSetup()
{
    // English first: the interface language's translation, installed after it, comes first. The
    // settings compare a chosen language with the one this process started with.
    static const bool applied = (installEnglishPluralForms(),
                                 core::setAppliedInterfaceLanguage(applyInterfaceLanguageOverride(UserDefaults::standard())), true);
    // The comma expression above runs its steps once per process, in the order written, and ends
    // in true. A second OrvellaApp in the same process gets the stored result and does not apply
    // the language again.
    return applied;
}

std::optional<QString> OrvellaApp::applyInterfaceLanguageOverride(const UserDefaults &defaults)
{
    if (!defaults.contains(core::interfaceLanguageDefaultsKey()))
        return std::nullopt;
    // Surrounding blanks do not count: " de " is applied as "de". Blank text and "system" both
    // mean no override and leave the locale and translators untouched.
    const QString language = defaults.string(core::interfaceLanguageDefaultsKey()).trimmed();
    if (language.isEmpty() || language == QLatin1String("system"))
        return std::nullopt;

    const QLocale locale(language);
    // Changes what a default-constructed QLocale stands for from here on, so formatting that names
    // no locale follows the chosen language too.
    QLocale::setDefault(locale);
    installTranslator(qtTranslator(), locale, QStringLiteral("qtbase"),
                      QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    // Installed after Qt's own catalogue because Qt searches the latest translator first: where
    // both translate the same text, the application's wording wins.
    installTranslator(appTranslator(), locale, QStringLiteral("orvella"), QStringLiteral(":/i18n"));
    log().info(QStringLiteral("Interface language set to %1 for this launch").arg(language));
    // Returns the trimmed text as stored by the user's choice, not the name QLocale made of it;
    // earlyLanguageSetup() records this value as the language in effect.
    return language;
}

} // namespace orvella
