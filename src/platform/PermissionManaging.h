#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>

namespace orvella {

// The microphone and system-audio (screen-recording) permissions the recording needs. On
// this desktop a permission is held while its audio source exists. Main thread.
class PermissionManaging : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // The combined status; 0 means every required permission is granted, and the further
    // values name what is missing.
    virtual int status() const = 0;
    // Looks again; announces `permissionsChanged()` when the status changed.
    virtual QCoro::Task<> checkPermissions() = 0;
    // Asks the user for the missing permissions (opens the desktop's sound settings).
    virtual QCoro::Task<> requestAllPermissions() = 0;
    // What the user can do about the current status ("" when nothing is missing).
    virtual QString guidanceText() const = 0;
    // Asks for the microphone; answers whether it is available now.
    virtual QCoro::Task<bool> requestMicrophonePermission() = 0;
    // Asks for system audio; answers whether it was available at the last check.
    virtual bool requestScreenRecordingPermission() = 0;
    // Opens the desktop's settings where the missing permissions are given.
    virtual void openSystemSettings() = 0;

    // The statuses the application tells apart: everything granted, and no sound server to
    // record from (nothing any permission could change).
    static constexpr int allGranted = 0;
    static constexpr int soundServerUnavailable = 4;

Q_SIGNALS:
    void permissionsChanged();
};

} // namespace orvella
