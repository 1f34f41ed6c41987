#pragma once

#include "menubar/MenuBarModel.h"
#include "menubar/ModelDownloadModel.h"

#include <QPointer>

#include <functional>

namespace orvella {

class AppState;

// The tray menu's view of the application state. Speaker identification, imports, the update
// check and global shortcuts are reached through hooks that their owners set; until a hook is
// set, the menu shows nothing of that kind (and the update check is unavailable).
class AppStateMenuBarModel final : public MenuBarModel
{
    Q_OBJECT
public:
    struct Hooks
    {
        std::function<bool()> hasImportProgressSnapshots;
        std::function<QString()> importProgressLabel;
        std::function<void()> cancelActiveImportBatch;

        std::function<int()> pendingSpeakerIdentificationCount;
        std::function<bool()> hasPendingSpeakerIdentification;
        std::function<bool()> isPreparingSpeakerAttribution;
        std::function<std::optional<QString>()> speakerAttributionPrepareError;
        std::function<void(const std::optional<QString> &)> setSpeakerAttributionPrepareError;
        std::function<std::optional<QString>()> speakerRefinementLabel;
        std::function<void()> openFirstPendingSpeakerAttribution;

        std::function<bool()> canCheckForUpdates;
        std::function<std::optional<QString>()> updateCheckUnavailableReason;
        std::function<void()> checkForUpdates;

        std::function<std::optional<QString>(const QString &name)> shortcutDisplayText;
    };

    explicit AppStateMenuBarModel(AppState *appState, QObject *parent = nullptr);

    Hooks &hooks() { return m_hooks; }
    // The owners of hooked facts call this after a change of what their hooks answer.
    void notifyChanged() { emit changed(); }

    core::ServiceState serviceState() const override;
    void setServiceState(const core::ServiceState &state) override;
    std::optional<QString> captureWarningText() const override;
    double sessionDuration() const override;
    bool hasOutstandingRecordingActivity() const override;
    void startListening() override;
    void startNewSession() override;
    void beginManualRecordingStop() override;
    QCoro::Task<> performActiveOrPendingSessionStop() override;

    PermissionManaging *permissionManager() const override;
    void setShouldShowPermissions(bool value) override;

    bool hasImportProgressSnapshots() const override;
    QString importProgressLabel() const override;
    void cancelActiveImportBatch() override;

    bool hasPendingSpeakerIdentification() const override;
    int pendingSpeakerIdentificationCount() const override;
    bool isPreparingSpeakerAttribution() const override;
    std::optional<QString> speakerAttributionPrepareError() const override;
    void setSpeakerAttributionPrepareError(const std::optional<QString> &error) override;
    std::optional<QString> speakerRefinementLabel() const override;
    void openFirstPendingSpeakerAttribution() override;

    void openGeneralSettings() override;
    bool canCheckForUpdates() const override;
    std::optional<QString> updateCheckUnavailableReason() const override;
    void checkForUpdates() override;
    std::optional<QString> shortcutDisplayText(const QString &name) const override;
    QLocale locale() const override;

private:
    QPointer<AppState> m_appState;
    Hooks m_hooks;
};

// The model download windows' view of the application state. The transcription model waiting
// for a download is the state's own; the speaker model and the combined download flow are
// reached through hooks that the download flow's owner sets.
class AppStateModelDownloadModel final : public ModelDownloadModel
{
    Q_OBJECT
public:
    struct Hooks
    {
        std::function<std::optional<int>()> speakerModelToDownloadSizeMB;
        std::function<void()> cancelModelDownload;
        std::function<void()> cancelSpeakerModelDownload;
        std::function<void()> startRequiredModelsDownloadFlow;
        std::function<void()> cancelRequiredModelsDownloadFlow;
        std::function<RequiredModelsDownloadState()> requiredModelsDownloadState;
        std::function<double()> requiredModelsDownloadProgress;
    };

    explicit AppStateModelDownloadModel(AppState *appState, QObject *parent = nullptr);

    Hooks &hooks() { return m_hooks; }
    void notifyChanged() { emit changed(); }

    std::optional<int> modelToDownloadSizeMB() const override;
    QString modelProblem() const override;
    std::optional<int> speakerModelToDownloadSizeMB() const override;
    void cancelModelDownload() override;
    void cancelSpeakerModelDownload() override;
    void startRequiredModelsDownloadFlow() override;
    void cancelRequiredModelsDownloadFlow() override;
    RequiredModelsDownloadState requiredModelsDownloadState() const override;
    double requiredModelsDownloadProgress() const override;

private:
    QPointer<AppState> m_appState;
    Hooks m_hooks;
};

} // namespace orvella
