#pragma once

#include "core/library/LibraryActivity.h"
#include "core/library/LibraryWorkspaceLayout.h"
#include "viewer/SessionViewerPlaybackRequest.h"
#include "viewer/SessionViewerTimelineActions.h"

#include <QCoroTask>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <optional>

class QAction;
class QSlider;
class QStackedLayout;
class QToolButton;

namespace orvella {

class DialogPresenter;
class HistoricalSpeakerTimelineView;
class NotificationCenter;
class SessionViewerViewModel;
class TranscriptScrollView;

namespace core {
class AudioPlaybackEngine;
}

// The viewer's playback clock as "m:ss": the model's `playbackClockTime()`, which follows the
// engine's position, and holds the listener's place while the audio is read again. It repaints
// only when the whole second shown changes.
class PlaybackClockLabel : public QLabel
{
    Q_OBJECT
public:
    explicit PlaybackClockLabel(SessionViewerViewModel *model, QWidget *parent = nullptr);

private:
    void refresh();
    void showTime(double seconds);
    QPointer<SessionViewerViewModel> m_model;
    qint64 m_shownSecond = -1;
};

// The viewer of one stored session in the library window's detail column: loading, the load
// error, or the session (header, the timeline's place, the transcript, the transport). It starts
// the load of the session and then of its audio, carries out the window's playback requests for
// its own session, halts playback when the application is about to close its windows, and shows
// the model's errors as alerts over the session. Main thread.
//
// The model is not owned: the window keeps it and lets it go after the viewer. When the viewer
// goes away the model is cleaned up once (playback stops, loads in flight are dropped).
class SessionViewerContent : public QWidget
{
    Q_OBJECT
public:
    struct Environment
    {
        // Alerts; none are shown without it.
        DialogPresenter *dialogs = nullptr;
        // Where the playback halt is posted (the default centre when null).
        NotificationCenter *notificationCenter = nullptr;
    };

    enum class Layout { loading, error, session };
    // A load in progress wins over an older error.
    static Layout layoutFor(bool isLoading, bool hasError);

    // The texts of the header and the transport.
    static QString formatClock(double seconds);
    static QString formatDuration(double seconds);
    // "0.5x", "0.75x", "1x", "1.25x"...
    static QString rateTitle(double rate);
    static const QList<double> &playbackRates();
    // The volume symbol: "speaker.slash" at 0, then "speaker.wave.1/2/3" below 0.33, 0.66, above.
    static QString volumeIcon(float volume);

    SessionViewerContent(SessionViewerViewModel *model, QString sessionId, Environment environment, QWidget *parent = nullptr);
    ~SessionViewerContent() override;

    SessionViewerViewModel *model() const;
    const QString &sessionId() const { return m_sessionId; }
    Layout currentLayout() const { return m_layout; }
    TranscriptScrollView *transcriptPane() const { return m_transcript; }

    // The window's transcript search text.
    void setTranscriptSearchText(const QString &text);
    void setDensity(core::LibraryDensity density);
    void setReduceMotion(bool reduce);

    // The request present when the viewer is made: remembered, not carried out.
    void setInitialPlaybackRequest(const std::optional<SessionViewerPlaybackRequest> &request);
    // Carries out a new request for this viewer's session; others, and one already seen, are
    // dropped.
    void handlePlaybackRequest(const std::optional<SessionViewerPlaybackRequest> &request);

    // What the footer shows for this viewer.
    QList<core::LibraryActivity> libraryActivities() const;

    HistoricalSpeakerTimelineView *timeline() const { return m_timeline; }

    // ---- Timeline edits (SessionViewerTimelineCommands.cpp) ----
    // The five edits for the window's toolbar while this viewer is shown ("Split at Playhead",
    // "Remove After Playhead", "Remove Before Playhead", "Remove Selection", "Trim to
    // Selection"); they belong to the viewer and leave the toolbar with it.
    QList<QAction *> timelineToolbarActions() const { return m_timelineToolbarActions; }
    // The value the viewer publishes for the Edit menu while the focus is inside it.
    SessionViewerTimelineActions timelineActions() const;
    // The two selection edits may run: no edit runs, and a valid selection leaves something of
    // the timeline out.
    bool canApplyTimelineCommand() const;

Q_SIGNALS:
    void libraryActivitiesChanged();
    // The transcript gained (true) or lost the keyboard focus.
    void transcriptFocusChanged(bool focused);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QWidget *buildHeader();
    void buildTimelineCommands();
    void refreshTimelineCommands();
    QWidget *buildTransport();
    void refreshLayout();
    void refreshHeader();
    void refreshTransportEnabled();
    void refreshPlayButton();
    void refreshRateLabel();
    void refreshVolume();
    QCoro::Task<> runLoad();
    void presentAlertsIfNeeded();
    QCoro::Task<> runTimelineErrorAlert();
    QCoro::Task<> runActionErrorAlert();
    QCoro::Task<> runPlaybackMixAlert();

    QPointer<SessionViewerViewModel> m_model;
    QString m_sessionId;
    Environment m_env;
    Layout m_layout = Layout::loading;
    bool m_cleanedUp = false;
    std::optional<QUuid> m_lastPlaybackRequest;
    bool m_timelineAlertShowing = false;
    bool m_actionAlertShowing = false;
    bool m_playbackMixAlertShowing = false;

    QStackedLayout *m_stack = nullptr;
    QLabel *m_loadingView = nullptr;
    QWidget *m_errorView = nullptr;
    QLabel *m_errorMessage = nullptr;
    QWidget *m_sessionView = nullptr;

    // Header
    QWidget *m_headerInfo = nullptr;
    QLabel *m_title = nullptr;
    QWidget *m_durationItem = nullptr;
    QLabel *m_durationText = nullptr;
    QWidget *m_speakersItem = nullptr;
    QLabel *m_speakersText = nullptr;
    QWidget *m_audioItem = nullptr;
    QWidget *m_systemAudioItem = nullptr;
    QWidget *m_transcriptionItem = nullptr;

    TranscriptScrollView *m_transcript = nullptr;
    HistoricalSpeakerTimelineView *m_timeline = nullptr;

    // Timeline edits
    QList<QAction *> m_timelineToolbarActions;
    QAction *m_splitAction = nullptr;
    QAction *m_keepBeforeAction = nullptr;
    QAction *m_keepAfterAction = nullptr;
    QAction *m_removeSelectionAction = nullptr;
    QAction *m_trimToSelectionAction = nullptr;

    // Transport
    QWidget *m_transport = nullptr;
    QToolButton *m_playPause = nullptr;
    QLabel *m_totalTime = nullptr;
    QToolButton *m_speedMenu = nullptr;
    QLabel *m_volumeIcon = nullptr;
    QSlider *m_volumeSlider = nullptr;
    bool m_settingVolumeSlider = false;
};

} // namespace orvella
