#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace orvella {

class ActivationPolicyState;
class Clock;
class PermissionManaging;

// One permission: its name, why it is needed, and either a green check or "Grant".
class PermissionRow : public QWidget
{
    Q_OBJECT
public:
    // `grantName`: object name of the "Grant" button; the check is `grantName` + "Check".
    PermissionRow(const QString &title, const QString &description, const QString &grantName, QWidget *parent = nullptr);

    void setGranted(bool isGranted);
    bool isGranted() const { return m_isGranted; }
    QPushButton *grantButton() const { return m_grant; }

Q_SIGNALS:
    void grantRequested();

private:
    QPushButton *m_grant;
    QLabel *m_check;
    bool m_isGranted = false;
};

// Content of the window "permissions": the microphone and system-audio permissions with their
// state, a way to ask for each, and "Done" once both are granted. It drives the permission
// manager and writes nothing into the application state.
class PermissionsView : public QWidget
{
    Q_OBJECT
public:
    enum class FocusField { microphoneGrant, systemAudioGrant, done };

    // `onDone` closes the window. `clock` times the pauses of the grant sequences.
    PermissionsView(PermissionManaging *permissionManager, ActivationPolicyState *activationPolicy, Clock &clock,
                    std::function<void()> onDone, QWidget *parent = nullptr);

    PermissionRow *microphoneRow() const { return m_microphoneRow; }
    PermissionRow *systemAudioRow() const { return m_systemAudioRow; }
    QPushButton *doneButton() const { return m_done; }

    QSize sizeHint() const override;

private:
    void refresh();
    void handleStatusChange();
    void grantMicrophone();
    void grantScreenRecording();
    void done();
    void activateApplication();

    QPointer<PermissionManaging> m_permissions;
    QPointer<ActivationPolicyState> m_activationPolicy;
    Clock &m_clock;
    std::function<void()> m_onDone;
    PermissionRow *m_microphoneRow;
    PermissionRow *m_systemAudioRow;
    QPushButton *m_done;
};

} // namespace orvella
