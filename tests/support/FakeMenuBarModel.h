/*
 * Two hand-driven models, one for the tray menu and one for the model downloads, that share one
 * scheme. Getters return public fields, and most requests append their method name to `calls`, so
 * a test can check both which requests were made and in what order. Direct field writes are silent
 * until `publish` emits `changed`, whereas the methods that alter a field themselves publish at
 * the end. Nothing real is recorded, imported or downloaded, so any later progress has to be set
 * by the test.
 */
#pragma once

#include "menubar/MenuBarModel.h"
#include "menubar/ModelDownloadModel.h"
#include "platform/OrvellaError.h"
#include "platform/PermissionManaging.h"

#include <QHash>
#include <QPointer>

namespace orvella::test {

// The tray menu's state as plain fields a test sets; every request is recorded. Call
// `publish()` after changing fields, as the application state announces its changes.
class FakeMenuBarModel final : public MenuBarModel
{
    Q_OBJECT
public:
    core::ServiceState state;
    std::optional<QString> captureWarning;
    double duration = 0;
    bool outstandingActivity = false;
    // A guarded pointer that does not own the manager: it turns null when the manager is
    // destroyed, so the test must keep that object alive for as long as the menu should see it.
    QPointer<PermissionManaging> permissions;
    bool importing = false;
    QString importLabel;
    bool pendingIdentification = false;
    int pendingCount = 0;
    bool preparing = false;
    std::optional<QString> prepareError;
    std::optional<QString> refinementLabel;
    bool updatesAvailable = true;
    std::optional<QString> updatesUnavailableReason;
    // Display texts by shortcut name; a name without an entry counts as having no shortcut.
    QHash<QString, QString> shortcuts;
    QLocale interfaceLocale{QLocale::English, QLocale::UnitedStates};
    // What the stop's save throws, if anything.
    std::optional<QString> stopFailure;

    // Names only, without arguments, in call order. Requests to show permissions are counted in
    // `showPermissionsRequests` instead and do not appear here.
    QStringList calls;
    int showPermissionsRequests = 0;

    void publish() { emit changed(); }

    core::ServiceState serviceState() const override { return state; }
    void setServiceState(const core::ServiceState &value) override
    {
        state = value;
        // Logged before publishing, so a slot that runs during the signal already finds both the
        // new state and the entry in `calls`.
        calls << QStringLiteral("setServiceState");
        publish();
    }
    std::optional<QString> captureWarningText() const override { return captureWarning; }
    double sessionDuration() const override { return duration; }
    bool hasOutstandingRecordingActivity() const override { return outstandingActivity; }
    void startListening() override { calls << QStringLiteral("startListening"); }
    void startNewSession() override { calls << QStringLiteral("startNewSession"); }
    void beginManualRecordingStop() override { calls << QStringLiteral("beginManualRecordingStop"); }
    QCoro::Task<> performActiveOrPendingSessionStop() override
    {
        // Logged before the possible throw, so a failed stop is counted as a request too. `state`
        // is not changed by either outcome.
        calls << QStringLiteral("performActiveOrPendingSessionStop");
        // Thrown inside a coroutine, the error is held by the task and reaches the caller when it
        // awaits, not at the call itself. The `co_return` below keeps this function a coroutine.
        if (stopFailure)
            throw OrvellaError(*stopFailure);
        co_return;
    }
    PermissionManaging *permissionManager() const override { return permissions; }
    void setShouldShowPermissions(bool value) override
    {
        // Only requests to show are counted; a call with false leaves no trace.
        if (value)
            ++showPermissionsRequests;
    }
    bool hasImportProgressSnapshots() const override { return importing; }
    QString importProgressLabel() const override { return importLabel; }
    void cancelActiveImportBatch() override { calls << QStringLiteral("cancelActiveImportBatch"); }
    bool hasPendingSpeakerIdentification() const override { return pendingIdentification; }
    int pendingSpeakerIdentificationCount() const override { return pendingCount; }
    bool isPreparingSpeakerAttribution() const override { return preparing; }
    std::optional<QString> speakerAttributionPrepareError() const override { return prepareError; }
    void setSpeakerAttributionPrepareError(const std::optional<QString> &error) override
    {
        prepareError = error;
        calls << QStringLiteral("setSpeakerAttributionPrepareError");
        publish();
    }
    std::optional<QString> speakerRefinementLabel() const override { return refinementLabel; }
    void openFirstPendingSpeakerAttribution() override { calls << QStringLiteral("openFirstPendingSpeakerAttribution"); }
    void openGeneralSettings() override { calls << QStringLiteral("openGeneralSettings"); }
    bool canCheckForUpdates() const override { return updatesAvailable; }
    std::optional<QString> updateCheckUnavailableReason() const override { return updatesUnavailableReason; }
    void checkForUpdates() override { calls << QStringLiteral("checkForUpdates"); }
    QLocale locale() const override { return interfaceLocale; }
    std::optional<QString> shortcutDisplayText(const QString &name) const override
    {
        // Checked separately because `value` gives an empty string for an unknown name, which
        // could not be told from an entry whose text is empty.
        if (!shortcuts.contains(name))
            return std::nullopt;
        return shortcuts.value(name);
    }
};

// The model download windows' state as plain fields; requests are recorded. The flow start
// moves to the first downloading state as the application state's does.
class FakeModelDownloadModel final : public ModelDownloadModel
{
    Q_OBJECT
public:
    // A size that is present means the model still has to be downloaded, and an empty one that it
    // does not. Presence decides, so even a size of 0 counts as a pending download.
    std::optional<int> modelSizeMB;
    std::optional<int> speakerModelSizeMB;
    QString problem;
    RequiredModelsDownloadState state;
    double progress = 0;
    QStringList calls;

    void publish() { emit changed(); }
    // Changes state and progress together under one signal, so listeners never see the new state
    // with the old progress. Tests also use it to move the flow along.
    void set(RequiredModelsDownloadState newState, double newProgress)
    {
        state = std::move(newState);
        progress = newProgress;
        publish();
    }

    std::optional<int> modelToDownloadSizeMB() const override { return modelSizeMB; }
    std::optional<int> speakerModelToDownloadSizeMB() const override { return speakerModelSizeMB; }
    QString modelProblem() const override { return problem; }
    void cancelModelDownload() override
    {
        calls << QStringLiteral("cancelModelDownload");
        // Dropping the size takes this model out of the flow: with sizes 600 and 30, a start after
        // this call goes to speaker recognition rather than transcription.
        modelSizeMB.reset();
        publish();
    }
    void cancelSpeakerModelDownload() override
    {
        calls << QStringLiteral("cancelSpeakerModelDownload");
        speakerModelSizeMB.reset();
        publish();
    }
    void startRequiredModelsDownloadFlow() override
    {
        calls << QStringLiteral("startRequiredModelsDownloadFlow");
        // Transcription comes first when both sizes are set, and the flow does not go on to the
        // speaker model by itself. With neither size set the request is only logged: the state
        // stays as it was and nothing is published.
        if (modelSizeMB)
            set({RequiredModelsDownloadState::Kind::downloadingTranscription, {}}, 0);
        else if (speakerModelSizeMB)
            set({RequiredModelsDownloadState::Kind::downloadingSpeakerRecognition, {}}, 0);
    }
    void cancelRequiredModelsDownloadFlow() override
    {
        // Returns state and progress to their defaults but keeps both sizes, so the flow can be
        // started again from the same point.
        calls << QStringLiteral("cancelRequiredModelsDownloadFlow");
        set({}, 0);
    }
    RequiredModelsDownloadState requiredModelsDownloadState() const override { return state; }
    double requiredModelsDownloadProgress() const override { return progress; }
};

} // namespace orvella::test
