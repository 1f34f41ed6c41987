#pragma once

#include "platform/AppRuntimeIdentity.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace orvella {

namespace core {
class ConfigurationManager;
class RetentionService;
} // namespace core

class AppState;
class Clock;
class DialogPresenter;
class LaunchServiceControlling;
class LoginItemManaging;
class NotificationCenter;
class SingleInstanceGuarding;
class UserDefaults;
struct Notification;

// Answer to a quit request.
enum class TerminateReply { Now, Cancel, Later };

// What the quit decision looks at, gathered when a quit is requested.
struct TerminationFacts
{
    bool updateRestartRequested = false;
    bool explicitQuitRequested = false;
    bool closesWindowsOnOrdinaryTermination = false;
    bool terminationTaskRunning = false;
    bool recordingActiveOrPending = false;
    // The desktop session ends (logout, power-off): an open window must not hold it up.
    bool systemSessionEnding = false;
};

// First matching rule wins: an ordinary quit of a regular, fully permitted application only
// closes its windows; a running save-before-quit or an active recording defers the answer.
TerminateReply decideTermination(const TerminationFacts &facts);

// The application delegate: guards the launch (one instance, no crash loop), finishes the
// wiring that needs the ready application state, returns the application to tray-only after
// the last user window closes, and decides what a quit does. Main thread only.
class AppDelegate : public QObject
{
    Q_OBJECT
public:
    using ConsoleWriter = std::function<void(const QString &)>; // one console line

    // Everything the delegate reaches outside itself, so tests can put doubles in.
    struct Environment
    {
        AppRuntimeIdentity identity;
        NotificationCenter *notificationCenter = nullptr;
        UserDefaults *defaults = nullptr;
        SingleInstanceGuarding *instanceGuard = nullptr;             // not owned; may be null
        std::shared_ptr<LaunchServiceControlling> launchService;     // may be null
        // Starts the application at login while "Launch at Login" is on; may be null.
        std::shared_ptr<LoginItemManaging> loginItem;
        // The program runs from a build folder: it is never registered for login and never
        // becomes what the launch service starts.
        bool runsFromBuildTree = false;
        Clock *clock = nullptr;                                      // times the launch history and the delays
        // How long this process has been starting, in seconds, from the moment it was executed
        // (the loading of its libraries included); none: the launch is taken to have begun when
        // it is recorded.
        std::function<double()> secondsSinceProcessStart;
        ConsoleWriter console;
        // Deletes expired sessions; none: no transcript retention runs.
        core::RetentionService *retentionService = nullptr;
        // The store whose audio retention period applies; none: no audio retention runs.
        core::ConfigurationManager *configurationManager = nullptr;
        // The shared retention service and configuration store are taken once the launch has
        // passed its guards, for those of the two left null: a second instance or a refused
        // launch reads and writes none of the user's data.
        bool resolvesSharedServices = false;

        // The running process's identity, default centre, standard defaults, system clock
        // and standard output, and (after the guards) the shared retention service and
        // configuration store; no instance guard, launch service or login item.
        static Environment standard();
    };

    explicit AppDelegate(QObject *parent = nullptr);
    explicit AppDelegate(Environment environment, QObject *parent = nullptr);
    ~AppDelegate() override;

    QPointer<AppState> appState;
    bool updateRestartRequested = false;
    bool explicitQuitRequested = false;

    const Environment &environment() const { return m_env; }
    void setInstanceGuard(SingleInstanceGuarding *guard);
    void setLaunchService(std::shared_ptr<LaunchServiceControlling> service);
    void setLoginItem(std::shared_ptr<LoginItemManaging> loginItem);

    void prepareForUpdateRestart();

    // The launch sequence. False when this launch must end at once (another instance runs,
    // or a crash loop); nothing is recorded, observed or registered then. `filePaths` are
    // files this launch was asked to open (the program's own command line refuses files); a
    // second instance forwards them.
    bool applicationDidFinishLaunching(const QStringList &filePaths = {});

    void handleAppStateReady(const Notification &notification);
    // Called for every window that closes; schedules the return to tray-only.
    void handleWindowWillClose();
    // File-open requests, from the command line or a later launch.
    void openFiles(const QStringList &filePaths);
    // The user opened an unknown-speakers notification or chose its "Identify Speakers"
    // action: identification of that session, or of the first pending one without a session.
    // Nothing happens before the application state is known.
    void handleIdentifySpeakersAction(const std::optional<QString> &sessionId);

    // An ordinary quit only closes the windows while the application has its task-bar entry,
    // every permission and a tray to stay reachable through; without a tray it ends.
    bool closesWindowsOnOrdinaryTermination() const;
    // The quit decision. On "now" it unloads the launch service after an explicit quit and
    // emits terminationApproved.
    // A later answer while a recording is under way starts the save-before-quit; the quit
    // goes ahead (`terminationApproved`) once the recording is saved, and is refused when it
    // cannot be saved.
    TerminateReply applicationShouldTerminate(bool systemSessionEnding = false);
    bool isSavingBeforeQuit() const { return m_savingBeforeQuit; }
    // The process is told to end (a termination signal at logout, power-off or a service
    // stop): a recording under way is stopped and saved first, then the application ends
    // whatever the save's outcome, since such a request cannot be refused.
    void requestTermination();
    // The windows of an ordinary quit: playback of a stored session halts, then every
    // user-facing window closes as if its close button were pressed.
    void closeWindowsSequentially();
    // The quit goes ahead: the periodic retention cleanup and meeting detection stop, and a
    // recording still listening is ended ("app quit"). Runs on `terminationApproved`.
    void applicationWillTerminate();
    // Asks the user whether to quit anyway when saving keeps failing; none: never asked.
    DialogPresenter *dialogPresenter = nullptr;

    bool isLaunchdServiceLoaded();
    void loadLaunchdService();
    void unloadLaunchdService();
    // Removes the job's definition (Launch at Login is off).
    void removeLaunchdService();
    // Registers the application to start at login or removes that registration, as the
    // setting says; a program in a build folder is never registered.
    void updateLoginItem(bool launchAtLogin);
    // Whether the application is registered to start at login, as the desktop answers; none
    // where this program manages no login item (a development identity, no login item).
    std::optional<bool> isLoginItemEnabled() const;
    // Why the last change of the login item was refused (a build folder, an autostart folder
    // that cannot be written); none once a change succeeded.
    const std::optional<QString> &loginItemRefusal() const { return m_loginItemRefusal; }

    // Launch history under "<notificationPrefix>.launchTimestamps".
    static QString launchHistoryKey(const AppRuntimeIdentity &identity);
    static bool isInCrashLoop(UserDefaults &defaults, const AppRuntimeIdentity &identity, double now,
                              const ConsoleWriter &console);
    static void recordLaunch(UserDefaults &defaults, const AppRuntimeIdentity &identity, double now);
    // Moves the recorded launch times on by the time this launch took to become ready, so that
    // the minute counts the time the program ran and stood still, never the time it spent
    // starting: a machine that starts the program slowly must not hide a crash loop.
    static void discountStartup(UserDefaults &defaults, const AppRuntimeIdentity &identity, double launchedAt, double readyAt);
    static void clearCrashLoopHistory(UserDefaults &defaults, const AppRuntimeIdentity &identity);
    bool isInCrashLoop(double startedAt);
    // When this process was started (seconds since 1970), as far as the environment tells.
    double launchStartedAt() const;
    // The start-up this launch has had so far does not use up the minute either.
    void discountStartupSoFar(double startedAt);
    void recordLaunch();
    void clearCrashLoopHistory();

    // Window facts and activation policy come from the window layer; until it provides
    // them, the delegate asks these.
    std::function<bool()> shouldDemoteToAccessory;    // the window policy's answer
    std::function<bool()> isRegularActivationPolicy;  // a task-bar entry is shown
    std::function<void()> setProhibitedActivationPolicy;
    std::function<void()> setAccessoryActivationPolicy;
    std::function<bool()> permissionsAllGranted;      // every permission the recorder needs
    std::function<bool()> isTrayAvailable;            // the desktop shows the tray icon

signals:
    // A later launch asked this instance to show itself.
    void activationRequested();
    // The quit decision answered terminate now: the event loop should end.
    void terminationApproved();
    // The login item was updated or refused: read `isLoginItemEnabled` and the refusal again.
    void loginItemChanged();

private:
    void configureTranscriptRetentionService(AppState &state);
    QCoro::Task<> applyAudioRetention(QPointer<AppState> state);
    QCoro::Task<> saveBeforeQuit();
    QCoro::Task<> saveAndTerminate();
    void switchToAccessoryModeIfNoWindows();
    void console(const QString &line) const;

    Environment m_env;
    bool m_savingBeforeQuit = false;
    std::optional<bool> m_appliedLaunchAtLogin;
    std::optional<QString> m_loginItemRefusal;
    QMetaObject::Connection m_configurationConnection;
    // When this launch was recorded, until its start-up is discounted.
    std::optional<double> m_launchRecordedAt;
};

} // namespace orvella
