/*
 * Derives a permission status from whether the sound server can be reached and which devices it
 * offers. checkPermissions() runs the probe on a worker thread, by default through a separate
 * helper program, and alone changes m_status and announces it. The request methods read that
 * status, two of them after a fresh check, and one opens the sound settings when something is
 * missing. A counter raised at the end of the event loop is shared by all threads: it stops
 * helpers and makes late answers void.
 */
#include "os/permissions/PermissionManager.h"

#include "platform/Logger.h"
#include "platform/PulseAudioClient.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QtConcurrent>

#include <QCoroFuture>

#include <atomic>

namespace orvella::os {

// The status is also handled as a plain integer, so these stop the build if the enumeration and
// the base class's constants drift apart.
static_assert(int(PermissionStatus::allGranted) == PermissionManaging::allGranted);
static_assert(int(PermissionStatus::soundServerUnavailable) == PermissionManaging::soundServerUnavailable);

namespace {

// Also called from worker threads; the initialisation of a local static is thread-safe.
const Logger &permissionLog()
{
    static const Logger log{QStringLiteral("Permissions")};
    return log;
}

// Counts the ends of the application's event loop: a sound check helper under way when it
// changes is stopped, and a check begun before does not change the status any more.
std::atomic<int> g_applicationEnds{0};

} // namespace

// An empty probe or launcher is replaced by the real one, so both members can be called without a
// check.
PermissionManager::PermissionManager(AvailabilityProbe probe, Launcher launcher, QObject *parent)
    : PermissionManaging(parent)
    , m_probe(probe ? std::move(probe) : AvailabilityProbe([] { return PermissionManager::probeSoundServer(); }))
    , m_launcher(launcher ? std::move(launcher) : Launcher([](const QString &program, const QStringList &arguments) {
        // The program is looked up first and started detached, so it keeps running after the
        // application ends. True means only that it was started.
        const QString path = QStandardPaths::findExecutable(program);
        return !path.isEmpty() && QProcess::startDetached(path, arguments);
    }))
{
    // The checks under way end with the application's event loop, while its objects still
    // stand: their helpers are stopped, and the checks resume (and change nothing) before the
    // application goes, which would drop the hand-over of their answers.
    if (QCoreApplication *application = QCoreApplication::instance()) {
        connect(application, &QCoreApplication::aboutToQuit, this, [this] {
            // Must come before the waiting: running helpers look at the counter every 50 ms and
            // give up, which keeps the waits below short.
            ++g_applicationEnds;
            for (QFuture<AudioDeviceAvailability> &check : m_checks)
                check.waitForFinished();
            // The finished futures resume their coroutines through posted events, which the ended
            // loop would not deliver. This comes after the loop above because the resumed checks
            // remove entries from m_checks.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::FutureCallOut);
        });
    }
}

// Reachability is tested first because the device flags mean nothing without a server. A reachable
// server with system audio but no microphone gives microphoneMissing.
PermissionStatus PermissionManager::statusFor(const AudioDeviceAvailability &availability)
{
    if (!availability.soundServerReachable)
        return PermissionStatus::soundServerUnavailable;
    if (availability.microphone && availability.systemAudio)
        return PermissionStatus::allGranted;
    if (availability.systemAudio)
        return PermissionStatus::microphoneMissing;
    if (availability.microphone)
        return PermissionStatus::systemAudioMissing;
    return PermissionStatus::bothMissing;
}

QString PermissionManager::guidanceText() const
{
    switch (m_status) {
    case PermissionStatus::allGranted:
    case PermissionStatus::notDetermined:
        return {};
    case PermissionStatus::microphoneMissing:
        return tr("Connect a microphone, or choose one as the input device in the sound settings.");
    case PermissionStatus::systemAudioMissing:
        return tr("System audio cannot be recorded. Choose an output device in the sound settings.");
    case PermissionStatus::bothMissing:
        return tr("Connect a microphone and choose an output device in the sound settings.");
    case PermissionStatus::soundServerUnavailable:
        return tr("No sound server is running. Start PulseAudio or PipeWire, then try again.");
    }
    // Reached only by a value outside the enumeration. With no default case, the compiler can warn
    // about a status that has no text.
    return {};
}

QCoro::Task<> PermissionManager::checkPermissions()
{
    // The probe talks to the sound server; keep the main thread free meanwhile.
    AvailabilityProbe probe = m_probe;
    // Becomes null if the manager is destroyed while the check is suspended; no member may be
    // touched after the wait until it has been tested.
    QPointer<PermissionManager> guard(this);
    const int ends = g_applicationEnds;
    // The worker gets its own copy of the probe, so it never reaches into a manager that may be
    // gone.
    QFuture<AudioDeviceAvailability> future = QtConcurrent::run([probe] { return probe(); });
    // Recorded so that the handler for the application's end can wait for it.
    m_checks.append(future);
    const AudioDeviceAvailability availability = co_await future;
    if (!guard)
        co_return;
    // Checks can overlap, and this drops every finished one. That does not disturb the others, as
    // each coroutine holds its own copy of its future.
    m_checks.removeIf([](const QFuture<AudioDeviceAvailability> &check) { return check.isFinished(); });
    // A check the application's end stopped has no answer.
    if (ends != g_applicationEnds)
        co_return;
    const PermissionStatus status = statusFor(availability);
    if (status == m_status)
        co_return;
    permissionLog().info(QStringLiteral("Permission status changed from %1 to %2").arg(int(m_status)).arg(int(status)));
    // Stored before the signal goes out, so receivers already read the new status.
    m_status = status;
    Q_EMIT permissionsChanged();
}

// Nothing can be granted from here, so for any status other than allGranted the user is led to the
// sound settings.
QCoro::Task<> PermissionManager::requestAllPermissions()
{
    QPointer<PermissionManager> guard(this);
    co_await checkPermissions();
    if (guard && m_status != PermissionStatus::allGranted)
        openSystemSettings();
}

QCoro::Task<bool> PermissionManager::requestMicrophonePermission()
{
    QPointer<PermissionManager> guard(this);
    co_await checkPermissions();
    // systemAudioMissing counts as success because statusFor() returns it only when a microphone
    // is present. The guard comes first, so m_status is not read from a destroyed manager.
    co_return guard && (m_status == PermissionStatus::allGranted || m_status == PermissionStatus::systemAudioMissing);
}

// Answers from the last known status without a new check. microphoneMissing counts as success
// since system audio is present then.
bool PermissionManager::requestScreenRecordingPermission()
{
    return m_status == PermissionStatus::allGranted || m_status == PermissionStatus::microphoneMissing;
}

// The order is the order of preference: openSystemSettings() stops at the first program that
// starts.
QList<QPair<QString, QStringList>> PermissionManager::soundSettingsPrograms()
{
    return {
        {QStringLiteral("gnome-control-center"), {QStringLiteral("sound")}},
        {QStringLiteral("systemsettings"), {QStringLiteral("kcm_pulseaudio")}},
        {QStringLiteral("pavucontrol-qt"), {}},
        {QStringLiteral("pavucontrol"), {}},
    };
}

void PermissionManager::openSystemSettings()
{
    for (const auto &[program, arguments] : soundSettingsPrograms()) {
        if (m_launcher(program, arguments))
            return;
    }
    permissionLog().warning(QStringLiteral("No sound settings program could be started"));
}

// The helper is expected in the same folder as the application's executable.
QString PermissionManager::soundCheckHelperPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/orvella-sound-check");
}

AudioDeviceAvailability PermissionManager::probeSoundServer()
{
    const QString helper = soundCheckHelperPath();
    // In a process of its own, a crash or hang of the sound client library ends the helper and not
    // the application.
    if (QFileInfo(helper).isExecutable())
        return probeSoundServerThrough(helper);
    permissionLog().warning(
        QStringLiteral("The sound check helper is missing (%1): the program asks the sound server itself").arg(helper));
    return probeSoundServer(&pulseAudioClient);
}

// Blocks its thread, so it belongs on a worker thread. Every failure is logged and gives a
// default-constructed answer.
AudioDeviceAvailability PermissionManager::probeSoundServerThrough(const QString &helperPath)
{
    // The probe itself gives up after about two seconds; the rest is the helper's start on a
    // busy machine.
    constexpr int kHelperTimeoutMs = 30000;
    // How often a helper under way looks whether the application's event loop has ended.
    constexpr int kEndPollMs = 50;
    const int ends = g_applicationEnds;
    // The answer returned here is not used by checkPermissions(), which sees the changed counter
    // and leaves the status alone.
    const auto stopped = [&] {
        permissionLog().info(QStringLiteral("The sound check was stopped: the program is ending"));
        return AudioDeviceAvailability{};
    };
    if (ends != g_applicationEnds)
        return stopped();
    QProcess helper;
    helper.setProgram(helperPath);
    helper.setStandardInputFile(QProcess::nullDevice());
    helper.start();
    bool finished = false;
    if (helper.waitForStarted(kHelperTimeoutMs)) {
        // Starts counting once the helper runs, so starting and answering each have up to 30
        // seconds.
        const QDeadlineTimer deadline(kHelperTimeoutMs);
        // waitForFinished() returns false both after 50 ms and for a process that is not running;
        // the state tells the two apart.
        while (!(finished = helper.waitForFinished(kEndPollMs)) && helper.state() != QProcess::NotRunning
               && !deadline.hasExpired()) {
            if (ends != g_applicationEnds) {
                helper.kill();
                // Waits for the killed process to end, so that the QProcess object is not
                // destroyed with its child still running.
                helper.waitForFinished(kHelperTimeoutMs);
                return stopped();
            }
        }
    }
    if (!finished) {
        // Read before the kill, which would replace the text with that of a crash.
        const QString reason = helper.errorString();
        helper.kill();
        helper.waitForFinished(kHelperTimeoutMs);
        permissionLog().error(QStringLiteral("The sound check helper (%1) did not answer: %2").arg(helperPath, reason));
        return {};
    }
    // The helper's own report (a client library that cannot be loaded) is the program's.
    for (const QByteArray &line : helper.readAllStandardError().split('\n')) {
        // Splitting text that ends in a line break leaves an empty last part, which is not worth a
        // log entry.
        if (!line.trimmed().isEmpty())
            permissionLog().error(QString::fromLocal8Bit(line.trimmed()));
    }
    const QByteArray answer = helper.readAllStandardOutput();
    const std::optional<AudioDeviceAvailability> availability = decodeAvailability(answer);
    // Tested before the exit code, which has a meaning only after a normal exit.
    if (helper.exitStatus() != QProcess::NormalExit) {
        permissionLog().error(QStringLiteral("The sound check helper (%1) crashed").arg(helperPath));
        return {};
    }
    if (helper.exitCode() != 0) {
        permissionLog().error(QStringLiteral("The sound check helper (%1) failed (exit status %2)").arg(helperPath).arg(helper.exitCode()));
        return {};
    }
    // Only the first 80 bytes go to the log, so a helper that writes a flood of text cannot fill
    // it.
    if (!availability) {
        permissionLog().error(QStringLiteral("The sound check helper (%1) gave an answer that cannot be read: \"%2\"")
                                  .arg(helperPath, QString::fromLocal8Bit(answer.left(80)).trimmed()));
        return {};
    }
    return *availability;
}

AudioDeviceAvailability PermissionManager::probeSoundServer(const PulseAudioClientSource &client)
{
    // A pointer carries the library out of the try block, so that only a failure to load it is
    // handled there and not one from the questions asked afterwards.
    const PulseAudioClient *library = nullptr;
    try {
        library = &client();
    } catch (const PulseAudioClientUnavailable &error) {
        permissionLog().error(error.message());
        return {};
    }
    return askSoundServer(*library);
}

} // namespace orvella::os
