#pragma once

#include "platform/PermissionManaging.h"
#include "os/permissions/SoundServerProbe.h"
#include "platform/PulseAudioClient.h"

#include <QCoreApplication>
#include <QFuture>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace orvella::os {

// The combined permission status, in the order the application reads its positions.
enum class PermissionStatus {
    allGranted = 0,
    microphoneMissing = 1,       // system audio available
    systemAudioMissing = 2,      // microphone available
    bothMissing = 3,
    soundServerUnavailable = 4,  // nothing can be recorded until a sound server runs
    notDetermined = 5,           // not checked yet
};

// Recording "permissions" on this desktop: the microphone counts as granted while an input
// device exists, system audio (the screen-recording permission elsewhere) while the default
// output has a monitor. Nothing is asked of the user; a missing permission is answered by
// opening the desktop's sound settings. Main thread; the probe runs off it.
class PermissionManager : public PermissionManaging
{
    Q_OBJECT

public:
    using AvailabilityProbe = std::function<AudioDeviceAvailability()>;
    // Starts a program without waiting for it; false when it could not be started.
    using Launcher = std::function<bool(const QString &program, const QStringList &arguments)>;

    explicit PermissionManager(AvailabilityProbe probe = {}, Launcher launcher = {}, QObject *parent = nullptr);

    int status() const override { return int(m_status); }
    PermissionStatus permissionStatus() const { return m_status; }
    // What the user can do about the current status ("" when nothing is missing).
    QString guidanceText() const override;

    QCoro::Task<> checkPermissions() override;
    // Checks, and opens the sound settings when something is still missing.
    QCoro::Task<> requestAllPermissions() override;
    // Checks and answers whether the microphone is available.
    QCoro::Task<bool> requestMicrophonePermission() override;
    // Answers whether system audio was available at the last check (there is nothing to ask).
    bool requestScreenRecordingPermission() override;
    // Opens the desktop's sound settings: the first of the known settings programs that starts.
    void openSystemSettings() override;

    static PermissionStatus statusFor(const AudioDeviceAvailability &availability);
    // Asks the sound server (PulseAudio, or PipeWire's Pulse server) through the sound check
    // helper beside the program (soundCheckHelperPath()), so that the client library and the
    // codec libraries behind it are never mapped into the long-running program for a check; a
    // recording loads them when it starts. Without the helper the program asks itself, logged.
    // Blocking, at most a few seconds; callable from any thread. When the application's event
    // loop ends, a helper under way is stopped and the server answered as unreachable.
    static AudioDeviceAvailability probeSoundServer();
    // The same through the helper at `helperPath`. A helper that cannot be started, fails or
    // gives no answer is logged as an error and answered as a server that cannot be reached.
    static AudioDeviceAvailability probeSoundServerThrough(const QString &helperPath);
    static QString soundCheckHelperPath();
    // The same in this process, through the client library `client` hands out. A library that
    // cannot be had is logged as an error and answered as a server that cannot be reached.
    static AudioDeviceAvailability probeSoundServer(const PulseAudioClientSource &client);
    // Programs tried by `openSystemSettings`, in order, with their arguments.
    static QList<QPair<QString, QStringList>> soundSettingsPrograms();

private:
    AvailabilityProbe m_probe;
    Launcher m_launcher;
    // The checks under way (their futures), which the application's end waits for.
    QList<QFuture<AudioDeviceAvailability>> m_checks;
    PermissionStatus m_status = PermissionStatus::notDetermined;
};

} // namespace orvella::os
