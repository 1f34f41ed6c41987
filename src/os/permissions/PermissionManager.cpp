#include "os/permissions/PermissionManager.h"

#include "platform/Logger.h"
#include "platform/PulseAudioClient.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QtConcurrent>

#include <QCoroFuture>

namespace orvella::os {

namespace {

const Logger &permissionLog()
{
    static const Logger log{QStringLiteral("Permissions")};
    return log;
}

struct ProbeState
{
    QByteArray defaultSource;
    QByteArray defaultSink;
    bool serverInfoDone = false;
    int pendingLookups = 0;
    bool sourceFound = false;
    bool sourceIsMonitor = false;
    bool monitorFound = false;
};

void onServerInfo(pa_context *, const pa_server_info *info, void *userdata)
{
    auto *state = static_cast<ProbeState *>(userdata);
    if (info) {
        state->defaultSource = info->default_source_name ? info->default_source_name : "";
        state->defaultSink = info->default_sink_name ? info->default_sink_name : "";
    }
    state->serverInfoDone = true;
}

void onSource(pa_context *, const pa_source_info *info, int eol, void *userdata)
{
    auto *state = static_cast<ProbeState *>(userdata);
    if (eol != 0) {
        --state->pendingLookups;
        return;
    }
    if (info) {
        state->sourceFound = true;
        state->sourceIsMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
    }
}

void onMonitor(pa_context *, const pa_source_info *info, int eol, void *userdata)
{
    auto *state = static_cast<ProbeState *>(userdata);
    if (eol != 0) {
        --state->pendingLookups;
        return;
    }
    if (info && info->monitor_of_sink != PA_INVALID_INDEX)
        state->monitorFound = true;
}

} // namespace

PermissionManager::PermissionManager(AvailabilityProbe probe, Launcher launcher, QObject *parent)
    : PermissionManaging(parent)
    , m_probe(probe ? std::move(probe) : AvailabilityProbe([] { return PermissionManager::probeSoundServer(); }))
    , m_launcher(launcher ? std::move(launcher) : Launcher([](const QString &program, const QStringList &arguments) {
        const QString path = QStandardPaths::findExecutable(program);
        return !path.isEmpty() && QProcess::startDetached(path, arguments);
    }))
{
}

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
    return {};
}

QCoro::Task<> PermissionManager::checkPermissions()
{
    // The probe talks to the sound server; keep the main thread free meanwhile.
    AvailabilityProbe probe = m_probe;
    QPointer<PermissionManager> guard(this);
    QFuture<AudioDeviceAvailability> future = QtConcurrent::run([probe] { return probe(); });
    const AudioDeviceAvailability availability = co_await future;
    if (!guard)
        co_return;
    const PermissionStatus status = statusFor(availability);
    if (status == m_status)
        co_return;
    permissionLog().info(QStringLiteral("Permission status changed from %1 to %2").arg(int(m_status)).arg(int(status)));
    m_status = status;
    Q_EMIT permissionsChanged();
}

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
    co_return guard && (m_status == PermissionStatus::allGranted || m_status == PermissionStatus::systemAudioMissing);
}

bool PermissionManager::requestScreenRecordingPermission()
{
    return m_status == PermissionStatus::allGranted || m_status == PermissionStatus::microphoneMissing;
}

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

AudioDeviceAvailability PermissionManager::probeSoundServer()
{
    return probeSoundServer(&pulseAudioClient);
}

AudioDeviceAvailability PermissionManager::probeSoundServer(const PulseAudioClientSource &client)
{
    AudioDeviceAvailability result;
    const PulseAudioClient *library = nullptr;
    try {
        library = &client();
    } catch (const PulseAudioClientUnavailable &error) {
        permissionLog().error(error.message());
        return result;
    }
    const PulseAudioClient &pa = *library;
    pa_mainloop *loop = pa.mainloop_new();
    if (!loop)
        return result;
    pa_context *context = pa.context_new(pa.mainloop_get_api(loop), "Orvella permission check");
    ProbeState state;
    QElapsedTimer clock;
    clock.start();
    auto iterateUntil = [&](const std::function<bool()> &done) {
        // Each round waits at most 100 ms, so the whole probe ends within about two seconds
        // even when the server stops answering.
        while (!done()) {
            if (clock.elapsed() > 2000 || pa.mainloop_prepare(loop, 100000) < 0 || pa.mainloop_poll(loop) < 0
                || pa.mainloop_dispatch(loop) < 0)
                return false;
        }
        return true;
    };

    if (context && pa.context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const bool ready = iterateUntil([&] {
            const auto s = pa.context_get_state(context);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        }) && pa.context_get_state(context) == PA_CONTEXT_READY;
        if (ready) {
            result.soundServerReachable = true;
            if (pa_operation *op = pa.context_get_server_info(context, &onServerInfo, &state))
                pa.operation_unref(op);
            iterateUntil([&] { return state.serverInfoDone; });
            if (!state.defaultSource.isEmpty()) {
                ++state.pendingLookups;
                if (pa_operation *op = pa.context_get_source_info_by_name(context, state.defaultSource.constData(), &onSource, &state))
                    pa.operation_unref(op);
                else
                    --state.pendingLookups;
            }
            if (!state.defaultSink.isEmpty()) {
                const QByteArray monitor = state.defaultSink + ".monitor";
                ++state.pendingLookups;
                if (pa_operation *op = pa.context_get_source_info_by_name(context, monitor.constData(), &onMonitor, &state))
                    pa.operation_unref(op);
                else
                    --state.pendingLookups;
            }
            iterateUntil([&] { return state.pendingLookups <= 0; });
            result.microphone = state.sourceFound && !state.sourceIsMonitor;
            result.systemAudio = state.monitorFound;
        }
        pa.context_disconnect(context);
    }
    if (context)
        pa.context_unref(context);
    pa.mainloop_free(loop);
    return result;
}

} // namespace orvella::os
