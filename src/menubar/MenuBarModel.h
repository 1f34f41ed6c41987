#pragma once

#include "core/recording/ServiceState.h"
#include "menubar/IndicatorState.h"

#include <QCoroTask>
#include <QLocale>
#include <QObject>
#include <QString>

#include <optional>

namespace orvella {

class PermissionManaging;

// What the tray menu reads from the application state and the update controller, and what it
// asks of them. Main thread. `changed()` is emitted whenever anything the menu shows may have
// changed; the menu then recomputes every row.
class MenuBarModel : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Recording.
    virtual core::ServiceState serviceState() const = 0;
    virtual void setServiceState(const core::ServiceState &state) = 0;
    virtual std::optional<QString> captureWarningText() const = 0;
    virtual double sessionDuration() const = 0;
    // A start, a locked-keychain recovery or a session of the recording service is under way.
    virtual bool hasOutstandingRecordingActivity() const = 0;
    // "Start Listening": the application looks at the permissions again and starts, or says
    // what is missing.
    virtual void startListening() = 0;
    virtual void startNewSession() = 0;
    // The user's stop: marks the stop as requested by the user, then saves.
    virtual void beginManualRecordingStop() = 0;
    virtual QCoro::Task<> performActiveOrPendingSessionStop() = 0;

    // Permissions.
    virtual PermissionManaging *permissionManager() const = 0;
    virtual void setShouldShowPermissions(bool value) = 0;

    // Imports.
    virtual bool hasImportProgressSnapshots() const = 0;
    virtual QString importProgressLabel() const = 0;
    virtual void cancelActiveImportBatch() = 0;

    // Speaker identification.
    virtual bool hasPendingSpeakerIdentification() const = 0;
    virtual int pendingSpeakerIdentificationCount() const = 0;
    virtual bool isPreparingSpeakerAttribution() const = 0;
    virtual std::optional<QString> speakerAttributionPrepareError() const = 0;
    virtual void setSpeakerAttributionPrepareError(const std::optional<QString> &error) = 0;
    virtual std::optional<QString> speakerRefinementLabel() const = 0;
    virtual void openFirstPendingSpeakerAttribution() = 0;

    // Windows and commands.
    // Shows the general settings in the library window (selected tab, pending tab, then the
    // library opening, in this order).
    virtual void openGeneralSettings() = 0;
    virtual bool canCheckForUpdates() const = 0;
    // Why this build never checks (it has no update feed); none where it can.
    virtual std::optional<QString> updateCheckUnavailableReason() const = 0;
    virtual void checkForUpdates() = 0;
    // The display text of the global shortcut assigned to `name` ("startListening",
    // "stopListening", "newSession", "openLibrary"), or none when nothing is assigned.
    virtual std::optional<QString> shortcutDisplayText(const QString &name) const = 0;
    // The interface locale the menu speaks.
    virtual QLocale locale() const = 0;

    // Derived values, recomputed on every read.
    IndicatorState indicatorState() const
    {
        return orvella::indicatorState(serviceState(), captureWarningText().has_value(), hasPendingSpeakerIdentification());
    }
    QString statusText() const { return orvella::statusText(serviceState(), captureWarningText()); }
    QString sessionDurationText() const { return orvella::sessionDurationText(sessionDuration()); }

Q_SIGNALS:
    void changed();
};

} // namespace orvella
