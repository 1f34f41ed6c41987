#pragma once

#include "core/config/OrvellaConfiguration.h"
#include "core/retention/AudioStorageCalculator.h"
#include "core/retention/RetentionSlider.h"

#include <QDateTime>
#include <QPointer>
#include <QWidget>

#include <QCoroTask>

#include <optional>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QSlider;

namespace orvella {

namespace core {
class SessionIndex;
}

class RetentionAppState;
class SettingsAppState;
class SettingsEditor;

// What the Output tab found of retained audio: the storage it takes, and whether any session
// but the one being recorded still holds audio.
struct RetainedAudioSurvey
{
    core::AudioStorageCalculator::StorageInfo storage;
    bool audioExists = false;
};

// Looks through the session folders (one level, hidden ones skipped) for `audio.enc`. A folder
// of the recording in progress (active in `index`) does not count; a folder that cannot be
// listed counts as holding audio. Blocking: run it off the main thread.
RetainedAudioSurvey surveyRetainedAudio(const QString &sessionsDirectory, const std::shared_ptr<core::SessionIndex> &index);

// The Output category: the transcripts' format, the transcript retention period with a preview
// of what a shorter one deletes, audio retention with its limit, and the storage of retained
// audio. Each user action writes its one field through the editor, whose notice shows a failed
// save. Reading the library (the preview, the storage) runs off the main thread; a result that
// a newer request overtook is dropped.
class RetentionTab : public QWidget
{
    Q_OBJECT
public:
    RetentionTab(SettingsAppState *settings, RetentionAppState *appState, SettingsEditor *editor, QWidget *parent = nullptr);
    ~RetentionTab() override;

    // Whether the slider's period differs from the stored one.
    bool hasTranscriptChanges() const;
    bool hasAudioChanges() const;
    // The typed word is exactly "DELETE", the library is open and no deletion runs.
    bool canConfirmDisableRetain() const;
    // A preview or a storage survey is running.
    bool isCalculatingImpact() const { return m_impactRunning; }
    bool isSurveyingAudio() const { return m_surveysRunning > 0; }
    const std::optional<core::AudioStorageCalculator::StorageInfo> &storageInfo() const { return m_storageInfo; }

Q_SIGNALS:
    // A preview result (or its error) reached the screen.
    void impactPublished();
    // The storage was measured afresh.
    void storageMeasured();
    // A deletion of retained audio ended and was checked.
    void audioDeletionFinished();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    core::OrvellaConfiguration configuration() const;
    bool libraryIsReady() const;

    // Output format and transcript retention.
    void updateOutputFormat(core::OutputFormat format);
    void setTranscriptSliderFromUser(int position);
    void calculateTranscriptImpact();
    QCoro::Task<> runTranscriptImpact(quint64 generation, core::RetentionPeriod current, core::RetentionPeriod next,
                                      QDateTime now);
    void resetTranscriptSlider();
    void applyTranscriptRetention();
    void clearImpact();
    void applyImpactError(const QString &error);
    QString formatDate(const QDateTime &date) const;

    // Audio retention.
    void handleRetainToggleChange(bool oldValue, bool newValue);
    QCoro::Task<> turnRetentionOff();
    void updateRetainSetting(bool retain);
    void updateFidelityPolicy(core::AudioFidelityPolicy policy);
    void setAudioModeFromUser(core::AudioRetentionSlider::RetentionMode mode);
    void setAudioSliderFromUser(int position);
    void resetAudioSlider();
    void applyAudioRetention();
    void clearAllAudio();
    void openDisableRetainSheet();
    void cancelDisableRetain();
    void confirmDisableRetain();
    QCoro::Task<> deleteAllAudio(bool disablingRetention);
    // Measures the storage off the main thread; the newest request wins.
    QCoro::Task<std::optional<RetainedAudioSurvey>> survey();
    void measureStorage();
    void setRetainSwitch(bool on);

    void buildOutputSection();
    void buildTranscriptSection();
    void buildAudioSection();
    void buildStorageSection();
    void buildDisableRetainSheet();
    void refresh();
    void refreshTranscript();
    void refreshAudio();

    QPointer<SettingsAppState> m_settings;
    QPointer<RetentionAppState> m_appState;
    QPointer<SettingsEditor> m_editor;

    // View state.
    core::OutputFormat m_selectedOutputFormat;
    double m_transcriptSliderValue = 1.0;
    quint64 m_impactGeneration = 0; // a newer request, a reset or leaving the screen drops a running preview
    bool m_impactRunning = false;
    int m_impactFileCount = 0;
    qint64 m_impactFileSize = 0;
    std::optional<QDateTime> m_impactCutoffDate;
    std::optional<QString> m_impactError;
    bool m_isRetainEnabled = true;
    bool m_isKeepFullFidelityEnabled = true;
    core::AudioRetentionSlider::RetentionMode m_audioRetentionMode = core::AudioRetentionSlider::RetentionMode::time;
    double m_audioSliderValue = core::AudioRetentionSlider::defaultSliderValue;
    std::optional<core::AudioStorageCalculator::StorageInfo> m_storageInfo;
    quint64 m_surveyGeneration = 0;
    int m_surveysRunning = 0;
    bool m_isCheckingRetainedAudio = false; // turning retention off waits for the survey
    bool m_isClearingAudio = false;
    bool m_isDisablingRetain = false;
    double m_disableRetainProgress = 0;
    std::optional<QString> m_disableRetainError;

    // Controls.
    QWidget *m_form = nullptr;
    QComboBox *m_formatPicker = nullptr;
    QLabel *m_formatDescription = nullptr;
    QSlider *m_transcriptSlider = nullptr;
    QLabel *m_transcriptValue = nullptr;
    QWidget *m_transcriptCurrentRow = nullptr;
    QLabel *m_transcriptCurrent = nullptr;
    QWidget *m_transcriptWarning = nullptr;
    QLabel *m_transcriptWarningText = nullptr;
    QLabel *m_transcriptCutoff = nullptr;
    QWidget *m_transcriptInfoRow = nullptr;
    QLabel *m_transcriptInfo = nullptr;
    QWidget *m_transcriptErrorRow = nullptr;
    QLabel *m_transcriptError = nullptr;
    QPushButton *m_transcriptCancel = nullptr;
    QPushButton *m_transcriptApply = nullptr;

    QCheckBox *m_retainSwitch = nullptr;
    QWidget *m_retainErrorRow = nullptr;
    QLabel *m_retainError = nullptr;
    QWidget *m_retainDetails = nullptr;
    QCheckBox *m_fidelitySwitch = nullptr;
    QButtonGroup *m_modeGroup = nullptr;
    QLabel *m_audioLabel = nullptr;
    QLabel *m_audioValue = nullptr;
    QSlider *m_audioSlider = nullptr;
    QLabel *m_audioMinimum = nullptr;
    QLabel *m_audioMaximum = nullptr;
    QLabel *m_audioStatus = nullptr;
    QPushButton *m_audioCancel = nullptr;
    QPushButton *m_audioApply = nullptr;

    QGroupBox *m_storageSection = nullptr;
    QLabel *m_storageSize = nullptr;
    QPushButton *m_clearAll = nullptr;
    QPointer<QMessageBox> m_clearDialog;

    QDialog *m_disableSheet = nullptr;
    QLineEdit *m_disableInput = nullptr;
    QWidget *m_disableProgressRow = nullptr;
    QProgressBar *m_disableProgress = nullptr;
    QPushButton *m_disableCancel = nullptr;
    QPushButton *m_disableConfirm = nullptr;
};

} // namespace orvella
