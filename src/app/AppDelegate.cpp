/*
 * Runs the application's life from launch to quit. A launch passes the single-instance guard and
 * the crash-loop check, which rests on launch times kept in the user defaults, before shared
 * services and observers are set up. The notification that the application state is ready then
 * brings in retention, the login item, optional automatic capture and, a little later, the
 * clearing of the launch history. Quitting is decided by a pure function over a snapshot of facts,
 * and a recording in progress is saved first by a coroutine. These paths end in the
 * terminationApproved signal, which runs the final cleanup; the quit flags and the saving flag
 * carry state between them.
 */
#include "app/AppDelegate.h"

#include "core/exporting/SecureTemporaryDirectory.h"
#include "platform/Clock.h"
#include "platform/LaunchServiceControlling.h"
#include "platform/LoginItemManaging.h"
#include "platform/Logger.h"
#include "platform/NotificationCenter.h"
#include "platform/OrvellaError.h"
#include "platform/SingleInstanceGuarding.h"
#include "platform/UserDefaults.h"

#include "app/AppState.h"
#include "app/AppStateMeetingDetection.h"
#include "app/WindowRegistry.h"
#include "core/config/ConfigurationManager.h"
#include "core/library/SessionIndex.h"
#include "core/retention/AudioRetentionCoordinator.h"
#include "core/retention/RetentionService.h"
#include "core/ui/UserFacingWindowPolicy.h"
#include "os/LoginItemManager.h"
#include "platform/SessionServiceProtocol.h"

#include <QApplication>
#include <QFile>
#include <QWidget>
#include <QFileInfo>
#include <QVariantList>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace orvella {

namespace {

constexpr double kCrashLoopWindowSeconds = 60.0;
constexpr int kCrashLoopLaunchLimit = 2; // more recent launches than this: a loop
constexpr std::chrono::milliseconds kDemotionDelay{500};
constexpr std::chrono::milliseconds kAccessoryDelay{100};
constexpr std::chrono::milliseconds kClearHistoryDelay{5000};

// The history's unit: seconds with a fraction, so the window and a process's age can be subtracted
// from it directly.
double secondsSince1970(const Clock &clock)
{
    return clock.now().toMSecsSinceEpoch() / 1000.0;
}

// Launch times strictly inside the window; a value that is not a list of numbers is empty.
QList<double> recentLaunches(const UserDefaults &defaults, const QString &key, double now)
{
    // Reading does not change what is stored; expired times leave the defaults when a caller
    // writes the filtered list back.
    const QVariant stored = defaults.value(key);
    QList<double> recent;
    if (!stored.isValid())
        return recent;
    if (stored.typeId() != QMetaType::QVariantList && stored.typeId() != QMetaType::QStringList)
        return recent;
    for (const QVariant &entry : stored.toList()) {
        bool ok = false;
        // QSettings hands numbers back as strings from its INI file.
        const double time = entry.toString().toDouble(&ok);
        // One unreadable entry discards the whole history, including the times already collected,
        // so damaged data can never block a launch.
        if (!ok)
            return {};
        // With now at 100 the limit is 40: a launch at 40 is out, one at 40.5 counts. There is no
        // upper bound, so a time later than now, as after the clock was set back, counts too.
        if (time > now - kCrashLoopWindowSeconds)
            recent.append(time);
    }
    return recent;
}

// The kernel's record of when this process was executed, against the time since boot; 0 when
// either cannot be read.
double secondsSinceThisProcessStarted()
{
    // The start time is given in clock ticks since boot and the uptime in seconds since boot, so
    // the wall clock plays no part in the age.
    QFile stat(QStringLiteral("/proc/self/stat"));
    QFile uptime(QStringLiteral("/proc/uptime"));
    if (!stat.open(QIODevice::ReadOnly) || !uptime.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    // The program's name, in parentheses, may hold spaces: the fields are counted after it.
    const qsizetype nameEnd = line.lastIndexOf(')');
    if (nameEnd < 0)
        return 0;
    // Skipping two characters passes the parenthesis and the space after it, which puts the state,
    // the 3rd field, at index 0 and the start time at index 19.
    const QList<QByteArray> fields = line.mid(nameEnd + 2).split(' ');
    constexpr int kStartTimeField = 22 - 3; // the 22nd field, counted from the state (the 3rd)
    if (fields.size() <= kStartTimeField)
        return 0;
    bool startOk = false;
    bool upOk = false;
    const double startTicks = fields.at(kStartTimeField).toDouble(&startOk);
    // The first number in the file is the time since boot; on an empty file value(0) gives an
    // empty array, the conversion fails and the result is 0.
    const double upSeconds = uptime.readAll().split(' ').value(0).toDouble(&upOk);
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (!startOk || !upOk || ticksPerSecond <= 0)
        return 0;
    // With 100 ticks a second, an uptime of 5000.00 and a start at tick 499250 give 5000 - 4992.5
    // = 7.5 seconds. The lower bound keeps rounding between the two sources from giving a negative
    // age.
    return std::max(0.0, upSeconds - startTicks / double(ticksPerSecond));
}

} // namespace

// The order of the tests is the rule. Cancel comes first, so an ordinary quit that just closes
// windows does not disturb a recording or a save. An explicit quit, an update restart or the end
// of the session gets past it, but still waits while a save runs or a recording is outstanding.
TerminateReply decideTermination(const TerminationFacts &facts)
{
    if (!facts.updateRestartRequested && !facts.explicitQuitRequested && !facts.systemSessionEnding
        && facts.closesWindowsOnOrdinaryTermination)
        return TerminateReply::Cancel;
    // Gives the same answer as an outstanding recording; applicationShouldTerminate tells the two
    // apart by this fact, so that it does not start a second save.
    if (facts.terminationTaskRunning)
        return TerminateReply::Later;
    if (facts.recordingActiveOrPending)
        return TerminateReply::Later;
    return TerminateReply::Now;
}

// Leaves the instance guard, launch service and login item unset. They come through the setters,
// and until then the code that uses them skips its work.
AppDelegate::Environment AppDelegate::Environment::standard()
{
    Environment env;
    env.identity = AppRuntimeIdentity::current();
    env.notificationCenter = &NotificationCenter::defaultCenter();
    env.defaults = &UserDefaults::standard();
    env.clock = &Clock::system();
    env.resolvesSharedServices = true;
    env.runsFromBuildTree = os::runsFromBuildTree(QCoreApplication::applicationFilePath());
    env.secondsSinceProcessStart = &secondsSinceThisProcessStarted;
    env.console = [](const QString &line) {
        const QByteArray bytes = line.toLocal8Bit() + '\n';
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        // Flushed line by line, so that messages are out even if the process ends abruptly or
        // stdout is a buffered pipe.
        std::fflush(stdout);
    };
    return env;
}

AppDelegate::AppDelegate(QObject *parent)
    : AppDelegate(Environment::standard(), parent)
{
}

AppDelegate::AppDelegate(Environment environment, QObject *parent)
    : QObject(parent)
    , m_env(std::move(environment))
{
    // The clock is the one dependency used without a null check from here on, so it gets a
    // default; the other pointers may stay null.
    if (!m_env.clock)
        m_env.clock = &Clock::system();
    if (m_env.notificationCenter) {
        m_env.notificationCenter->addObserver(m_env.identity.notificationName(QStringLiteral("updaterWillRestart")),
                                              this, [this](const Notification &) { prepareForUpdateRestart(); });
    }
    // Connected in the constructor, ahead of outside listeners: Qt calls direct connections in the
    // order they were made, so this cleanup runs before a listener added later ends the
    // application.
    connect(this, &AppDelegate::terminationApproved, this, &AppDelegate::applicationWillTerminate);
}

AppDelegate::~AppDelegate() = default;

// Must be called before applicationDidFinishLaunching, which acquires the guard and connects to
// its activation signal just once.
void AppDelegate::setInstanceGuard(SingleInstanceGuarding *guard)
{
    m_env.instanceGuard = guard;
}

void AppDelegate::setLaunchService(std::shared_ptr<LaunchServiceControlling> service)
{
    m_env.launchService = std::move(service);
}

// Read when the application state becomes ready and at each later configuration change. An item
// set after that is first applied at the next change.
void AppDelegate::setLoginItem(std::shared_ptr<LoginItemManaging> loginItem)
{
    m_env.loginItem = std::move(loginItem);
}

void AppDelegate::console(const QString &line) const
{
    if (m_env.console)
        m_env.console(line);
}

// Lets the next termination request past the step that would merely close the windows. The flag is
// cleared when that termination is approved or its save has finished.
void AppDelegate::prepareForUpdateRestart()
{
    updateRestartRequested = true;
}

// Returns false when this launch must not go on: another instance has taken over its files, or too
// many launches came shortly before. The order matters: the guard is acquired before leftovers are
// deleted, and the history is judged before this launch is added to it.
bool AppDelegate::applicationDidFinishLaunching(const QStringList &filePaths)
{
    const QString executable = QCoreApplication::applicationFilePath();
    console(QStringLiteral("Orvella starting: ")
            + (m_env.identity.bundleIdentifier.isEmpty() ? QStringLiteral("unknown") : m_env.identity.bundleIdentifier)
            + QStringLiteral(" at ") + executable);

    // Relative to this launch's working folder, which the running instance does not share.
    QStringList absolutePaths;
    for (const QString &path : filePaths)
        absolutePaths.append(QFileInfo(path).absoluteFilePath());

    if (m_env.instanceGuard && !m_env.instanceGuard->acquire()) {
        m_env.instanceGuard->forwardToRunningInstance(absolutePaths);
        return false;
    }

    // Snippet files a run that stopped left behind hold decrypted audio; no other instance is
    // using them now.
    core::SecureTemporaryDirectory::removeLeftovers(core::SecureTemporaryDirectory::root(m_env.identity));

    // Judged as at the moment this process was started (read once: it costs two /proc reads).
    const double startedAt = launchStartedAt();
    if (isInCrashLoop(startedAt))
        return false;

    // Shifts the earlier launches by the time spent so far, before recordLaunch filters them
    // against the present. For a process started at 100 and now at 110, a launch at 45 becomes 55
    // and stays inside the window that begins at 50; unshifted it would be dropped.
    discountStartupSoFar(startedAt);
    recordLaunch();

    // Shared instances fill just the slots left empty, so services passed in the environment win.
    // A launch refused above never gets as far as asking for them.
    if (m_env.resolvesSharedServices) {
        if (!m_env.retentionService)
            m_env.retentionService = &core::RetentionService::shared();
        if (!m_env.configurationManager)
            m_env.configurationManager = &core::ConfigurationManager::shared();
    }

    if (m_env.notificationCenter) {
        m_env.notificationCenter->addObserver(
            m_env.identity.notificationName(QStringLiteral("appStateReady")), this,
            [this](const Notification &notification) { handleAppStateReady(notification); });
    }
    // Runs in the instance that stays when a later launch hands over its paths: the files are
    // dealt with first, then listeners are told to come forward.
    if (m_env.instanceGuard) {
        connect(m_env.instanceGuard, &SingleInstanceGuarding::activationRequested, this,
                [this](const QStringList &paths) {
                    openFiles(paths);
                    emit activationRequested();
                });
    }
    if (!absolutePaths.isEmpty())
        openFiles(absolutePaths);
    return true;
}

void AppDelegate::handleAppStateReady(const Notification &notification)
{
    // The notification carries its sender as a QObject pointer; anything that is not an AppState
    // gives null and is ignored.
    auto *state = qobject_cast<AppState *>(notification.object.value<QObject *>());
    if (!state)
        return;
    appState = state;

    // Gives the retention service its records provider and delete handler before the periodic
    // cleanup is started below.
    configureTranscriptRetentionService(*state);

    // Nothing starts at login unless "Launch at Login" says so, and the login item (with the
    // service job it starts through) follows the setting whenever it changes.
    updateLoginItem(state->configuration().general.launchAtLogin);
    // If readiness is announced again, the earlier state must no longer drive the login item. At
    // the first call there is no connection and this does nothing.
    disconnect(m_configurationConnection);
    m_configurationConnection = connect(state, &AppState::configurationChanged, this, [this, state] {
        updateLoginItem(state->configuration().general.launchAtLogin);
    });

    if (m_env.retentionService)
        m_env.retentionService->startPeriodicCleanup();
    applyAudioRetention(QPointer<AppState>(state));

    // "Auto-capture on Launch": the recording starts as a user's start would.
    if (state->configuration().general.autoTranscribe)
        state->startSession(false);

    // Moves the stored launches on by the time between recording this launch and now, so a slow
    // start does not use up the window. The reset makes this happen once per recorded launch, even
    // if readiness is announced again.
    if (m_env.defaults && m_launchRecordedAt) {
        discountStartup(*m_env.defaults, m_env.identity, *m_launchRecordedAt, secondsSince1970(*m_env.clock));
        m_launchRecordedAt.reset();
    }
    // A process that lives five seconds past readiness wipes the history, so what adds up to a
    // loop is launches that ended before that point.
    m_env.clock->schedule(kClearHistoryDelay, this, [this] { clearCrashLoopHistory(); });
}

// Without a usable session ID the user's click still leads somewhere: to the first session waiting
// for speaker names.
void AppDelegate::handleIdentifySpeakersAction(const std::optional<QString> &sessionId)
{
    if (!appState)
        return;
    static const Logger log{QStringLiteral("Notification")};
    if (!sessionId || sessionId->isEmpty()) {
        log.error(QStringLiteral("Speaker identification notification had no session ID"));
        appState->openFirstPendingSpeakerAttribution();
        return;
    }
    log.info(QStringLiteral("User requested speaker identification for session: ") + *sessionId);
    appState->requestSpeakerAttribution(*sessionId, core::LibraryWorkspaceRoute::session(*sessionId));
}

void AppDelegate::configureTranscriptRetentionService(AppState &state)
{
    if (!m_env.retentionService)
        return;
    // The provider and handler are handed to the retention service and may be called after the
    // state or the notification center is gone, so they hold weak pointers and check them at each
    // call.
    QPointer<AppState> weak(&state);
    QPointer<NotificationCenter> center = m_env.notificationCenter;
    // The index is looked up at each call rather than captured now, because it can still be null
    // while the library is opening.
    auto provider = core::RetentionService::sessionIndexRecordsProvider([weak]() -> std::shared_ptr<core::SessionIndex> {
        return weak ? weak->sessionIndex() : nullptr;
    });
    auto deleteHandler = [weak, center](QStringList sessionIds) -> QCoro::Task<QList<SessionDeletionResult>> {
        if (!weak || sessionIds.isEmpty() || !weak->sessionIndex())
            co_return QList<SessionDeletionResult>{};
        std::shared_ptr<SessionServiceProtocol> store = weak->makeSessionService();
        if (!store)
            co_return QList<SessionDeletionResult>{};
        const QSet<QString> identifiers(sessionIds.cbegin(), sessionIds.cend());
        auto deleting = store->deleteSessions(identifiers);
        QList<SessionDeletionResult> results = co_await std::move(deleting);
        // The state may have gone during the deletion. The results are still returned, as the
        // sessions are already deleted; just the bookkeeping on the state is skipped.
        if (!weak)
            co_return results;
        bool deletedAny = false;
        for (const SessionDeletionResult &result : results) {
            // A session whose deletion failed still exists, so it stays out of deletedSessionIDs
            // and keeps its place in the compression queue. With three sessions and one failure,
            // two are unqueued, one change notification is posted and all three results are
            // returned.
            if (result.error)
                continue;
            deletedAny = true;
            // Nothing compresses a session that is gone.
            weak->deletedSessionIDs.insert(result.sessionId);
        }
        if (deletedAny) {
            QSet<QString> deleted;
            for (const SessionDeletionResult &result : results)
                if (!result.error)
                    deleted.insert(result.sessionId);
            weak->audioCompressQueue().remove(deleted);
            if (center)
                center->post(NotificationNames::sessionDataDidChange());
        }
        co_return results;
    };
    m_env.retentionService->configureV2SessionCleanup(std::move(provider), std::move(deleteHandler));
}

// Callers drop the returned task: a QCoro task starts at once and runs on by itself after its
// first wait. State comes as a QPointer because it may be destroyed before the work begins or
// resumes.
QCoro::Task<> AppDelegate::applyAudioRetention(QPointer<AppState> state)
{
    if (!m_env.configurationManager || !state)
        co_return;
    std::shared_ptr<core::SessionIndex> index = state->sessionIndex();
    if (!index) {
        // The library's records say which audio has expired: the cleanup waits for it to open.
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection = connect(state.data(), &AppState::libraryIsReadyChanged, this, [this, state, connection](bool ready) {
            // Stays connected when the library reports not ready or has no index yet, and waits
            // for the next change.
            if (!ready || !state || !state->sessionIndex())
                return;
            // Makes the wait one-shot; otherwise each later readiness change would start another
            // cleanup.
            disconnect(*connection);
            applyAudioRetention(state);
        });
        co_return;
    }
    // The delegate may be destroyed while the files are deleted. The coordinator and index live in
    // the coroutine's frame, so after the wait just the console message needs this check.
    QPointer<AppDelegate> self(this);
    core::AudioRetentionCoordinator coordinator(*m_env.configurationManager, std::nullopt, index,
                                                index->sessionsDirectory());
    auto applying = coordinator.applyRetentionPolicy();
    const int deleted = co_await std::move(applying);
    if (self && deleted >= 1)
        console(QStringLiteral("Audio retention cleanup: deleted %1 expired files").arg(deleted));
}

// The check is made after the delay and against the state at that time, so a window opened in the
// meantime keeps the application in regular mode.
void AppDelegate::handleWindowWillClose()
{
    m_env.clock->schedule(kDemotionDelay, this, [this] { switchToAccessoryModeIfNoWindows(); });
}

// Leaves the tray-only switch to hooks set from outside; with either of the two query hooks unset
// nothing changes. The switch takes two steps, first prohibited and then, a moment later,
// accessory.
void AppDelegate::switchToAccessoryModeIfNoWindows()
{
    if (!shouldDemoteToAccessory || !shouldDemoteToAccessory())
        return;
    if (!isRegularActivationPolicy || !isRegularActivationPolicy())
        return;
    static const Logger log{QStringLiteral("Lifecycle")};
    log.debug(QStringLiteral("Switching to accessory mode (no visible windows)"));
    if (setProhibitedActivationPolicy)
        setProhibitedActivationPolicy();
    m_env.clock->schedule(kAccessoryDelay, this, [this] {
        if (setAccessoryActivationPolicy)
            setAccessoryActivationPolicy();
    });
}

// Opens nothing: it counts existing files with the legacy suffix and logs one line for them all.
// Relative paths and folders are skipped, which is why the launch code makes its paths absolute
// first. The suffix comparison is case-sensitive.
void AppDelegate::openFiles(const QStringList &filePaths)
{
    qsizetype legacyCount = 0;
    for (const QString &path : filePaths) {
        const QFileInfo info(path);
        if (!info.isAbsolute() || !info.isFile())
            continue;
        if (info.suffix() == QLatin1String("tscript"))
            ++legacyCount;
    }
    if (legacyCount > 0) {
        static const Logger log{QStringLiteral("FileOpen")};
        log.error(QStringLiteral("Ignoring legacy .tscript file-open request(s) in strict-v2 runtime: %1").arg(legacyCount));
    }
}

// Staying alive without windows makes sense just when the tray can bring the application back, so
// all conditions must hold. An unset hook counts as false, and an ordinary quit then really ends
// the application.
bool AppDelegate::closesWindowsOnOrdinaryTermination() const
{
    return isRegularActivationPolicy && isRegularActivationPolicy() && appState && permissionsAllGranted
        && permissionsAllGranted() && isTrayAvailable && isTrayAvailable();
}

void AppDelegate::closeWindowsSequentially()
{
    // A stored session playing in the library window stops before its window closes.
    if (m_env.notificationCenter)
        m_env.notificationCenter->post(NotificationNames::historicalPlaybackHalt());
    // Closing a window can delete others, so the list holds guarded pointers that turn null
    // instead of dangling.
    QList<QPointer<QWidget>> windows;
    for (QWidget *window : QApplication::topLevelWidgets())
        windows.append(window);
    for (const QPointer<QWidget> &window : std::as_const(windows)) {
        // An earlier close may have taken this window with it.
        if (window && core::UserFacingWindowPolicy::shouldCloseOnTerminateCancel(WindowRegistry::windowFacts(window)))
            window->close();
    }
}

// Reached through terminationApproved, so a save that had to come first is over by now. The early
// return covers a quit before the state was ready.
void AppDelegate::applicationWillTerminate()
{
    // A stored session playing in the library window stops before its window closes.
    if (m_env.notificationCenter)
        m_env.notificationCenter->post(NotificationNames::historicalPlaybackHalt());
    if (m_env.retentionService)
        m_env.retentionService->stopPeriodicCleanup();
    if (!appState)
        return;
    // Meeting detection reads nothing more once the process is on its way out.
    appState->shutdownMeetingDetection();
    appState->endSessionIfNeeded(QStringLiteral("app quit")); // runs on; nothing waits for it
}

// Returns the decision and also carries it out. After Later the final word comes through
// terminationApproved, or not at all if the save decides against quitting.
TerminateReply AppDelegate::applicationShouldTerminate(bool systemSessionEnding)
{
    TerminationFacts facts;
    facts.updateRestartRequested = updateRestartRequested;
    facts.explicitQuitRequested = explicitQuitRequested;
    facts.closesWindowsOnOrdinaryTermination = closesWindowsOnOrdinaryTermination();
    facts.terminationTaskRunning = m_savingBeforeQuit;
    facts.recordingActiveOrPending = appState && appState->hasOutstandingRecordingActivity();
    facts.systemSessionEnding = systemSessionEnding;
    const TerminateReply reply = decideTermination(facts);
    // An ordinary quit closes the windows and leaves the application in the tray.
    if (reply == TerminateReply::Cancel)
        closeWindowsSequentially();
    if (reply == TerminateReply::Later && !facts.terminationTaskRunning) {
        // Set before the call, because the coroutine runs at once and may finish without waiting.
        // Set afterwards, the flag would overwrite the reset and each later quit would be answered
        // with Later.
        m_savingBeforeQuit = true;
        saveBeforeQuit();
    }
    if (reply == TerminateReply::Now) {
        // The service job is unloaded just for an explicit quit; an update restart or the end of
        // the session leaves it loaded.
        if (explicitQuitRequested)
            unloadLaunchdService();
        explicitQuitRequested = false;
        updateRestartRequested = false;
        emit terminationApproved();
    }
    return reply;
}

// An error while asking counts as not loaded, so updateLoginItem goes on to try loading the job.
bool AppDelegate::isLaunchdServiceLoaded()
{
    if (!m_env.identity.allowsProductionLoginItem || !m_env.launchService)
        return false;
    try {
        return m_env.launchService->isLoaded();
    } catch (const OrvellaError &) {
        return false;
    }
}

// Failure is reported on the console and not passed on, so the login item is still updated
// afterwards.
void AppDelegate::loadLaunchdService()
{
    if (!m_env.identity.allowsProductionLoginItem || !m_env.launchService)
        return;
    try {
        if (m_env.launchService->load())
            console(QStringLiteral("Orvella: Launch service loaded successfully"));
    } catch (const OrvellaError &error) {
        console(QStringLiteral("Orvella: Failed to load launch service: ") + error.localizedDescription());
    }
}

void AppDelegate::removeLaunchdService()
{
    if (!m_env.identity.allowsProductionLoginItem || !m_env.launchService)
        return;
    try {
        if (m_env.launchService->remove())
            console(QStringLiteral("Orvella: Launch service removed"));
    } catch (const OrvellaError &error) {
        console(QStringLiteral("Orvella: Failed to remove launch service: ") + error.localizedDescription());
    }
}

void AppDelegate::unloadLaunchdService()
{
    if (!m_env.identity.allowsProductionLoginItem || !m_env.launchService)
        return;
    try {
        m_env.launchService->unload();
        console(QStringLiteral("Orvella: Launch service unloaded"));
    } catch (const OrvellaError &error) {
        console(QStringLiteral("Orvella: Failed to unload launch service: ") + error.localizedDescription());
    }
}

void AppDelegate::updateLoginItem(bool launchAtLogin)
{
    // configurationChanged also arrives for other settings; comparing with the last applied value
    // keeps those from touching the login item.
    if (!m_env.identity.allowsProductionLoginItem || !m_env.loginItem || m_appliedLaunchAtLogin == launchAtLogin)
        return;
    // Remembered before the attempt: if it fails, it is not repeated at each configuration change,
    // but when the setting next takes the other value.
    m_appliedLaunchAtLogin = launchAtLogin;
    if (launchAtLogin && m_env.runsFromBuildTree) {
        // An entry of the installed program stays as it is.
        const QString refusal = tr("A program in a build folder is not registered to start at login.");
        console(QStringLiteral("Orvella: ") + refusal);
        m_loginItemRefusal = refusal;
        emit loginItemChanged();
        return;
    }
    // The job exists only while the login item starts through it; it must start the installed
    // program, so a build folder's program never writes or removes it.
    if (!m_env.runsFromBuildTree) {
        if (!launchAtLogin)
            removeLaunchdService();
        else if (!isLaunchdServiceLoaded()) {
            console(QStringLiteral("Orvella: Launch service not loaded, loading now..."));
            loadLaunchdService();
        }
    }
    try {
        m_env.loginItem->setEnabled(launchAtLogin);
        // Success clears an earlier refusal and an error replaces it. The signal follows in both
        // cases, so listeners can read the new outcome.
        m_loginItemRefusal.reset();
    } catch (const OrvellaError &error) {
        console(QStringLiteral("Failed to update login item: ") + error.localizedDescription());
        m_loginItemRefusal = error.localizedDescription();
    }
    emit loginItemChanged();
}

// No value means the login item is not managed in this run, which is different from false, where
// it is managed but off.
std::optional<bool> AppDelegate::isLoginItemEnabled() const
{
    if (!m_env.identity.allowsProductionLoginItem || !m_env.loginItem)
        return std::nullopt;
    return m_env.loginItem->isEnabled();
}

// The prefix comes from the identity, so installations with different prefixes do not count each
// other's launches.
QString AppDelegate::launchHistoryKey(const AppRuntimeIdentity &identity)
{
    return identity.notificationPrefix + QStringLiteral(".launchTimestamps");
}

// Counts earlier launches, as the present one is not recorded yet. With launches at 45, 60 and 80
// and now at 100, three exceed the limit of two and this one is refused. A refused launch is not
// recorded, so at 105 the one at 45 has expired and starting works again.
bool AppDelegate::isInCrashLoop(UserDefaults &defaults, const AppRuntimeIdentity &identity, double now,
                                const ConsoleWriter &console)
{
    const QList<double> recent = recentLaunches(defaults, launchHistoryKey(identity), now);
    if (recent.size() <= kCrashLoopLaunchLimit)
        return false;
    if (console) {
        console(QStringLiteral("Orvella: Crash loop detected (%1 launches in %2 seconds). Not restarting.")
                    .arg(recent.size())
                    .arg(int(kCrashLoopWindowSeconds)));
    }
    return true;
}

// Writes back just the launches still inside the window plus this one, so the list does not grow
// without end and an unreadable history is replaced.
void AppDelegate::recordLaunch(UserDefaults &defaults, const AppRuntimeIdentity &identity, double now)
{
    const QString key = launchHistoryKey(identity);
    QVariantList stored;
    for (double time : recentLaunches(defaults, key, now))
        stored.append(time);
    stored.append(now);
    defaults.setValue(key, stored);
    // On disk before anything else is built: a launch that crashes while starting still counts.
    defaults.sync();
}

void AppDelegate::discountStartup(UserDefaults &defaults, const AppRuntimeIdentity &identity, double launchedAt,
                                  double readyAt)
{
    // Zero or negative when the clock was set back in between; the history is then left as it is.
    const double startup = readyAt - launchedAt;
    if (startup <= 0)
        return;
    const QString key = launchHistoryKey(identity);
    QVariantList stored;
    // Filtered as of launchedAt, so launches that were recent then are kept. With launchedAt 110
    // and readyAt 125, 55 becomes 70 and 110 becomes 125. The cap matters for a stored time later
    // than launchedAt, which must not land in the future.
    for (double time : recentLaunches(defaults, key, launchedAt))
        stored.append(std::min(time + startup, readyAt));
    if (stored.isEmpty())
        return;
    defaults.setValue(key, stored);
    defaults.sync();
}

void AppDelegate::clearCrashLoopHistory(UserDefaults &defaults, const AppRuntimeIdentity &identity)
{
    defaults.remove(launchHistoryKey(identity));
    defaults.sync();
}

// For a clock at 110 and a process ten seconds old this gives 100. Without an age source, or with
// a negative age, it is simply now.
double AppDelegate::launchStartedAt() const
{
    const double now = secondsSince1970(*m_env.clock);
    return m_env.secondsSinceProcessStart ? now - std::max(0.0, m_env.secondsSinceProcessStart()) : now;
}

bool AppDelegate::isInCrashLoop(double startedAt)
{
    // Judged as at the moment this process was started: however long a busy machine then takes
    // to load and start it, that time does not push the earlier launches out of the minute.
    return m_env.defaults && isInCrashLoop(*m_env.defaults, m_env.identity, startedAt, m_env.console);
}

void AppDelegate::discountStartupSoFar(double startedAt)
{
    if (!m_env.defaults || !m_env.secondsSinceProcessStart)
        return;
    discountStartup(*m_env.defaults, m_env.identity, startedAt, secondsSince1970(*m_env.clock));
}

void AppDelegate::recordLaunch()
{
    if (!m_env.defaults)
        return;
    // Kept for handleAppStateReady, which measures the rest of the startup from this moment.
    m_launchRecordedAt = secondsSince1970(*m_env.clock);
    recordLaunch(*m_env.defaults, m_env.identity, *m_launchRecordedAt);
}

void AppDelegate::clearCrashLoopHistory()
{
    if (m_env.defaults)
        clearCrashLoopHistory(*m_env.defaults, m_env.identity);
}

// The quitting path that may ask the user: the presenter goes to the save, and a false answer
// keeps the application running. With no state there is nothing to save and the quit goes ahead.
QCoro::Task<> AppDelegate::saveBeforeQuit()
{
    QPointer<AppDelegate> self(this);
    // The save goes on if the delegate goes first; its answer is then dropped.
    QPointer<AppState> state = appState;
    bool quits = true;
    if (state) {
        QCoro::Task<bool> saving = state->saveBeforeQuit(dialogPresenter);
        quits = co_await std::move(saving);
    }
    if (!self)
        co_return;
    if (quits && explicitQuitRequested)
        unloadLaunchdService();
    // Cleared whatever the answer, so a quit the user turned down does not make the next ordinary
    // one count as explicit, and a new save can start.
    explicitQuitRequested = false;
    updateRestartRequested = false;
    m_savingBeforeQuit = false;
    if (quits)
        emit terminationApproved();
}

// Ends the application without the decision above: windows are not merely closed and the user is
// not asked. An outstanding recording is still saved first.
void AppDelegate::requestTermination()
{
    if (!appState || !appState->hasOutstandingRecordingActivity()) {
        emit terminationApproved();
        return;
    }
    saveAndTerminate();
}

// Needs a non-null appState, which requestTermination has checked. It passes no presenter, and a
// failed save is reported but does not stop the end.
QCoro::Task<> AppDelegate::saveAndTerminate()
{
    QPointer<AppDelegate> self(this);
    QPointer<AppState> state = appState;
    QCoro::Task<bool> saving = state->saveBeforeQuit(nullptr);
    const bool saved = co_await std::move(saving);
    if (!self)
        co_return;
    if (!saved)
        console(QStringLiteral("Orvella: the recording could not be saved before the end; what was written is kept."));
    emit terminationApproved();
}

} // namespace orvella
