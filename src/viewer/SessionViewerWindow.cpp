/*
 * Builds the widget that shows one session as one of three pages: loading, error, or the session
 * with header, timeline, transcript and transport. The model holds the state; its change signals
 * drive the refresh methods, which read the model again rather than take values from the signal.
 * The constructor wires these signals before it starts the load, which then asks for the audio.
 * Playback requests from outside are filtered by id and session before they reach the model. Model
 * errors become alerts, each kind run by its own coroutine with a flag that keeps it to one alert
 * at a time. Model and widget can go away while a coroutine waits, so both are held weakly and
 * checked after each wait.
 */
#include "viewer/SessionViewerWindow.h"

#include "platform/DialogPresenter.h"
#include "platform/NotificationCenter.h"
#include "platform/FocusedValues.h"
#include "platform/SymbolImage.h"
#include "viewer/SessionViewerSpeakerSheets.h"
#include "viewer/SessionViewerViewModel.h"
#include "viewer/SpeakerTimelineView.h"
#include "viewer/TranscriptScrollView.h"
#include "viewer/ViewerClock.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPointer>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace orvella {

namespace {

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setObjectName(QStringLiteral("session-viewer-divider"));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    QPalette palette = line->palette();
    // A plain frame is drawn in the WindowText colour, so that is the role to change.
    palette.setColor(QPalette::WindowText, secondaryLabelColor(palette));
    line->setPalette(palette);
    return line;
}

} // namespace

// Loading wins over an error, so a message still held by the model does not show during a load.
SessionViewerContent::Layout SessionViewerContent::layoutFor(bool isLoading, bool hasError)
{
    if (isLoading)
        return Layout::loading;
    return hasError ? Layout::error : Layout::session;
}

QString SessionViewerContent::formatClock(double seconds)
{
    return viewerclock::formatClock(seconds);
}

QString SessionViewerContent::formatDuration(double seconds)
{
    return viewerclock::formatDuration(seconds);
}

namespace {

// Ctrl+I over selected system-audio speech opens the speaker picker wherever the focus is in the
// viewer (the timeline, the transport), not only in the transcript: otherwise File › Import,
// which shares the key, would take it. Key events not taken by the focused child reach the
// viewer on their way up.
class IdentifyKeyCatcher : public QObject
{
public:
    IdentifyKeyCatcher(SessionViewerViewModel *model, QObject *parent)
        : QObject(parent)
        , m_model(model)
    {
    }

protected:
    // Qt sends ShortcutOverride before it tries shortcuts. Accepting it makes the key arrive as an
    // ordinary KeyPress, and that second event opens the picker. Both steps are needed: without
    // the first, the shortcut would take the key.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress)
            return QObject::eventFilter(watched, event);
        auto *key = static_cast<QKeyEvent *>(event);
        const Qt::KeyboardModifiers held =
            key->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
        if (key->key() != Qt::Key_I || held != Qt::ControlModifier || !m_model)
            return QObject::eventFilter(watched, event);
        if (event->type() == QEvent::ShortcutOverride) {
            // With no system-audio speech selected the key stays unclaimed and its shortcut still
            // works.
            if (m_model->selectedSystemAudioSegmentIds().isEmpty())
                return QObject::eventFilter(watched, event);
            event->accept();
            return true;
        }
        // If the picker does not open, the key press travels on as if this filter were not there.
        if (!m_model->openSpeakerPickerIfValid())
            return QObject::eventFilter(watched, event);
        event->accept();
        return true;
    }

private:
    // Weak, because the filter lives as long as the viewer and the model may be destroyed before
    // it.
    QPointer<SessionViewerViewModel> m_model;
};

} // namespace

// The order matters: the pages come first, because the refresh methods write to their widgets,
// then the connections, then one refresh by hand, and the load last.
SessionViewerContent::SessionViewerContent(SessionViewerViewModel *model, QString sessionId, Environment environment,
                                           QWidget *parent)
    : QWidget(parent)
    , m_model(model)
    , m_sessionId(std::move(sessionId))
    , m_env(environment)
{
    setObjectName(QStringLiteral("session-viewer"));
    setAccessibleName(tr("Session Viewer"));
    // Lets the viewer itself take the focus by click or Tab, so that keys reach its event filter
    // even when no child has it.
    setFocusPolicy(Qt::StrongFocus);
    installEventFilter(new IdentifyKeyCatcher(model, this));
    m_stack = new QStackedLayout(this);
    m_stack->setContentsMargins(0, 0, 0, 0);

    m_loadingView = new QLabel(tr("Loading session…", "Session viewer loading"), this);
    m_loadingView->setObjectName(QStringLiteral("session-viewer-loading"));
    m_loadingView->setAlignment(Qt::AlignCenter);
    m_loadingView->setTextFormat(Qt::PlainText);
    QPalette secondary = m_loadingView->palette();
    secondary.setColor(QPalette::WindowText, secondaryLabelColor(secondary));
    m_loadingView->setPalette(secondary);
    m_stack->addWidget(m_loadingView);

    // The error view: a symbol, "Error" and the message as plain text, no actions.
    m_errorView = new QWidget(this);
    m_errorView->setObjectName(QStringLiteral("session-viewer-error"));
    {
        auto *column = new QVBoxLayout(m_errorView);
        column->addStretch();
        auto *symbol = new QLabel(m_errorView);
        // The pixmap is made for the screen's pixel ratio, so the symbol stays sharp on a
        // high-density display.
        symbol->setPixmap(symbolPixmap(QStringLiteral("exclamationmark.triangle"), secondaryLabelColor(palette()), 32,
                                       devicePixelRatioF()));
        symbol->setAlignment(Qt::AlignCenter);
        column->addWidget(symbol);
        auto *title = new QLabel(tr("Error", "Error title"), m_errorView);
        title->setObjectName(QStringLiteral("session-viewer-error-title"));
        title->setTextFormat(Qt::PlainText);
        title->setAlignment(Qt::AlignCenter);
        QFont bold = title->font();
        bold.setBold(true);
        bold.setPointSizeF(bold.pointSizeF() * 1.3);
        title->setFont(bold);
        column->addWidget(title);
        m_errorMessage = new QLabel(m_errorView);
        m_errorMessage->setObjectName(QStringLiteral("session-viewer-error-message"));
        // Left to itself, QLabel guesses the format, and a message that looks like markup would be
        // rendered instead of shown as written.
        m_errorMessage->setTextFormat(Qt::PlainText);
        m_errorMessage->setAlignment(Qt::AlignCenter);
        m_errorMessage->setWordWrap(true);
        m_errorMessage->setPalette(secondary);
        m_errorMessage->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(m_errorMessage);
        column->addStretch();
    }
    m_stack->addWidget(m_errorView);

    // The session: header, the timeline's place, the transcript (which takes the height left)
    // and the transport, with lines between them.
    m_sessionView = new QWidget(this);
    m_sessionView->setObjectName(QStringLiteral("session-viewer-session"));
    {
        auto *column = new QVBoxLayout(m_sessionView);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        column->addWidget(buildHeader());
        column->addWidget(divider(m_sessionView));
        auto *timelinePlace = new QWidget(m_sessionView);
        timelinePlace->setObjectName(QStringLiteral("session-viewer-timeline-place"));
        timelinePlace->setLayout(new QVBoxLayout);
        timelinePlace->layout()->setContentsMargins(0, 0, 0, 0);
        // The height here is only a starting value; resizeEvent() passes the real one.
        m_timeline = new HistoricalSpeakerTimelineView(model, height(), timelinePlace);
        timelinePlace->layout()->addWidget(m_timeline);
        column->addWidget(timelinePlace);
        column->addWidget(divider(m_sessionView));
        m_transcript = new TranscriptScrollView(model, m_sessionView);
        m_transcript->setDialogPresenter(m_env.dialogs);
        column->addWidget(m_transcript, 1);
        column->addWidget(divider(m_sessionView));
        column->addWidget(buildTransport());
    }
    m_stack->addWidget(m_sessionView);
    connect(m_transcript, &TranscriptScrollView::focusChanged, this, &SessionViewerContent::transcriptFocusChanged);

    if (m_model) {
        SessionViewerViewModel *m = m_model;
        // The braced list needs signals of one identical type. A signal with other parameters
        // would need its own connect call.
        for (auto signal : {&SessionViewerViewModel::isLoadingChanged, &SessionViewerViewModel::errorMessageChanged})
            connect(m, signal, this, &SessionViewerContent::refreshLayout);
        // A signal may stand in several of these lists: the loading state, for example, affects
        // the page, the header and the library activities, and each has its own slot.
        for (auto signal : {&SessionViewerViewModel::sessionChanged, &SessionViewerViewModel::sourceDurationChanged,
                            &SessionViewerViewModel::sourceExclusionRangesChanged,
                            &SessionViewerViewModel::speakerRegistryBaseChanged, &SessionViewerViewModel::hasAudioChanged,
                            &SessionViewerViewModel::errorMessageChanged, &SessionViewerViewModel::isLoadingChanged})
            connect(m, signal, this, &SessionViewerContent::refreshHeader);
        for (auto signal : {&SessionViewerViewModel::hasAudioChanged, &SessionViewerViewModel::isPlaybackMixTransitioningChanged,
                            &SessionViewerViewModel::requiresFullMixPublicationChanged})
            connect(m, signal, this, &SessionViewerContent::refreshTransportEnabled);
        for (auto signal : {&SessionViewerViewModel::isLoadingChanged, &SessionViewerViewModel::loadProgressChanged,
                            &SessionViewerViewModel::audioStateChanged,
                            &SessionViewerViewModel::isPlaybackMixTransitioningChanged})
            connect(m, signal, this, &SessionViewerContent::libraryActivitiesChanged);
        // The sheet's signal is here because an action error is held back while the new-speaker
        // sheet is up. When the sheet closes, this brings up the alert for an error that is still
        // set.
        for (auto signal : {&SessionViewerViewModel::timelineMutationErrorChanged,
                            &SessionViewerViewModel::actionErrorMessageChanged,
                            &SessionViewerViewModel::playbackMixErrorChanged,
                            &SessionViewerViewModel::showNewSpeakerSheetChanged})
            connect(m, signal, this, &SessionViewerContent::presentAlertsIfNeeded);
    }
    // The speaker picker, the new-speaker sheet and "Merge with Me?".
    new SessionViewerSpeakerSheets(model, m_env.dialogs, this);

    // The application posts the halt before it closes its windows: playback stops at once.
    NotificationCenter &center = m_env.notificationCenter ? *m_env.notificationCenter : NotificationCenter::defaultCenter();
    center.addObserver(NotificationNames::historicalPlaybackHalt(), this, [this](const Notification &) {
        if (m_model)
            m_model->playbackEngine()->haltForUserFacingWindowClose();
    });

    buildTimelineCommands();

    // Signals report only changes, so the state the model already has must be shown once by hand.
    refreshLayout();
    refreshHeader();
    refreshTransportEnabled();
    // The coroutine runs at once up to its first wait and may change the model before it returns
    // here, so every connection has to exist by now. The returned task is dropped; the load goes
    // on without it.
    runLoad();
}

SessionViewerContent::~SessionViewerContent()
{
    FocusedValues::shared().withdrawAll(this);
    // The flag keeps the model's cleanup to a single run if it was already done before
    // destruction. runLoad() reads the same flag.
    if (!m_cleanedUp && m_model) {
        m_cleanedUp = true;
        m_model->cleanup();
    }
}

// The timeline is given the viewer's full height, as in the constructor; its share is not worked
// out here.
void SessionViewerContent::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The lanes take about a third of the viewer's height.
    m_timeline->setDetailHeight(height());
}

SessionViewerViewModel *SessionViewerContent::model() const
{
    return m_model;
}

// Loads the session, then requests its audio. The viewer may be closed during the load, so after
// it the audio is requested only if viewer and model still exist and no cleanup has run.
QCoro::Task<> SessionViewerContent::runLoad()
{
    QPointer<SessionViewerContent> self(this);
    QPointer<SessionViewerViewModel> model = m_model;
    if (!model)
        co_return;
    // The audio is asked for whatever the load's outcome; the model drops what belongs to an
    // older load.
    auto loading = model->loadSessionById(m_sessionId);
    co_await std::move(loading);
    if (!self || !model || m_cleanedUp)
        co_return;
    auto fetching = model->requestAudio();
    co_await std::move(fetching);
}

// Picks the page from the model's present state, so it can be called at any time and in any order
// with the signals. Without a model it shows the session page.
void SessionViewerContent::refreshLayout()
{
    const bool loading = m_model && m_model->isLoading();
    const bool failed = m_model && m_model->errorMessage().has_value();
    m_layout = layoutFor(loading, failed);
    switch (m_layout) {
    case Layout::loading:
        m_stack->setCurrentWidget(m_loadingView);
        break;
    case Layout::error:
        // The message can be read without a check: this case is reached only when there is a model
        // and it holds an error.
        m_errorMessage->setText(*m_model->errorMessage());
        m_stack->setCurrentWidget(m_errorView);
        break;
    case Layout::session:
        m_stack->setCurrentWidget(m_sessionView);
        break;
    }
}

QList<core::LibraryActivity> SessionViewerContent::libraryActivities() const
{
    return m_model ? m_model->libraryActivities() : QList<core::LibraryActivity>{};
}

void SessionViewerContent::setTranscriptSearchText(const QString &text)
{
    m_transcript->setSearchText(text);
}

void SessionViewerContent::setDensity(core::LibraryDensity density)
{
    m_transcript->setDensity(density);
}

void SessionViewerContent::setReduceMotion(bool reduce)
{
    m_transcript->setReduceMotion(reduce);
}

// ---- Playback requests -----------------------------------------------------------------------

void SessionViewerContent::setInitialPlaybackRequest(const std::optional<SessionViewerPlaybackRequest> &request)
{
    // Marks the request as seen without carrying it out. A request that already existed when the
    // viewer opened is therefore ignored if handlePlaybackRequest() gets it later.
    if (request)
        m_lastPlaybackRequest = request->id;
}

// Carries out each request once, told apart by id from the last one seen. Without that check a
// toggle delivered twice would start playback and stop it again.
void SessionViewerContent::handlePlaybackRequest(const std::optional<SessionViewerPlaybackRequest> &request)
{
    if (!request || !m_model || request->id == m_lastPlaybackRequest)
        return;
    // Noted before the session is compared, so a request for another session counts as seen too.
    m_lastPlaybackRequest = request->id;
    // A request for another session is dropped, not kept for later.
    if (request->sessionID != m_sessionId)
        return;
    switch (request->command.kind) {
    case SessionViewerPlaybackCommand::Kind::skip:
        m_model->skipPlayback(request->command.seconds);
        break;
    case SessionViewerPlaybackCommand::Kind::toggle:
        m_model->togglePlayback();
        break;
    }
}

// ---- Alerts ----------------------------------------------------------------------------------

void SessionViewerContent::presentAlertsIfNeeded()
{
    // Without a presenter nothing is shown and the errors stay in the model.
    if (!m_model || !m_env.dialogs)
        return;
    // Several signals lead here, so this can run again while an alert is open. The flag stops a
    // second loop for the same kind of error; the open one looks for newer errors itself.
    if (m_model->timelineMutationError() && !m_timelineAlertShowing)
        runTimelineErrorAlert();
    // While the new-speaker sheet is up it shows the action error under its name field.
    if (m_model->actionErrorMessage() && !m_actionAlertShowing && !m_model->showNewSpeakerSheet())
        runActionErrorAlert();
    if (m_model->playbackMixError() && !m_playbackMixAlertShowing)
        runPlaybackMixAlert();
}

QCoro::Task<> SessionViewerContent::runTimelineErrorAlert()
{
    QPointer<SessionViewerContent> self(this);
    QPointer<SessionViewerViewModel> model = m_model;
    DialogPresenter *dialogs = m_env.dialogs;
    // Set before the first wait, since a signal that arrives during the alert reads it.
    m_timelineAlertShowing = true;
    while (self && model && model->timelineMutationError()) {
        // Copied, because the model's error can be replaced while the alert is open and the copy
        // is what gets compared afterwards.
        const QString message = *model->timelineMutationError();
        auto asking = dialogs->alert(window(), tr("Couldn’t Edit Timeline", "Session viewer timeline edit error title"),
                                     message, {tr("Dismiss", "Dismiss timeline edit error")});
        co_await std::move(asking);
        if (!self || !model)
            co_return;
        // However the alert closed, the error it showed is cleared; a newer one is shown next.
        if (model->timelineMutationError() == message)
            model->setTimelineMutationError(std::nullopt);
    }
    if (self)
        m_timelineAlertShowing = false;
}

QCoro::Task<> SessionViewerContent::runActionErrorAlert()
{
    QPointer<SessionViewerContent> self(this);
    QPointer<SessionViewerViewModel> model = m_model;
    DialogPresenter *dialogs = m_env.dialogs;
    m_actionAlertShowing = true;
    while (self && model && model->actionErrorMessage()) {
        const QString message = *model->actionErrorMessage();
        // Over the session, which stays shown.
        auto asking = dialogs->alert(window(), tr("Error", "Error title"), message, {tr("OK", "Dismiss viewer error")});
        co_await std::move(asking);
        if (!self || !model)
            co_return;
        // Compared by text: if "A" was shown and the model now holds "B", "B" is kept and the loop
        // shows it.
        if (model->actionErrorMessage() == message)
            model->setActionErrorMessage(std::nullopt);
    }
    if (self)
        m_actionAlertShowing = false;
}

// Asks again for as long as the model holds a mix error. A retry is awaited before the loop looks
// at the error again, so a retry that leaves an error brings the alert back.
QCoro::Task<> SessionViewerContent::runPlaybackMixAlert()
{
    QPointer<SessionViewerContent> self(this);
    QPointer<SessionViewerViewModel> model = m_model;
    DialogPresenter *dialogs = m_env.dialogs;
    m_playbackMixAlertShowing = true;
    // Only the buttons end the error: it stays until the model clears it.
    while (self && model && model->playbackMixError()) {
        // Message and buttons are read anew on each round, because a retry may have changed both
        // the error and whether it can be dismissed.
        const QString message = *model->playbackMixError();
        // While a full mix is owed, the user can only try again.
        const bool dismissible = !model->requiresPlaybackMixRetry();
        // Retry must stay first: the code below takes choice 0 as Retry and any higher one as
        // Dismiss, which may be absent.
        QStringList buttons{tr("Retry", "Retry speaker playback update")};
        if (dismissible)
            buttons.append(tr("Dismiss", "Dismiss speaker playback error"));
        auto asking = dialogs->alert(window(), tr("Couldn’t Update Playback", "Speaker playback error title"), message, buttons);
        // A negative choice ends the loop but leaves the error in the model. The alert can then
        // return at the next signal that calls presentAlertsIfNeeded().
        const int choice = co_await std::move(asking);
        if (!self || !model)
            co_return;
        // A choice made after a newer attempt already cleared the error answers nothing: a
        // second retry would supersede that attempt.
        if (choice < 0 || !model->playbackMixError())
            break;
        if (choice == 0) {
            auto retrying = model->retryPlaybackMixTransition();
            co_await std::move(retrying);
            if (!self || !model)
                co_return;
        } else {
            model->dismissPlaybackMixError();
        }
    }
    // Lowered only after the loop, so that a later mix error can open a new alert.
    if (self)
        m_playbackMixAlertShowing = false;
}

} // namespace orvella
