/*
 * Feeds the transcript text view from the model and runs the dialogs for saving and sharing.
 * Changes take one of two paths: new segments or search text go through rowsChanged, which filters
 * again and keeps the result in m_rows, while other changes go straight to scheduleUpdate. Both
 * end in one queued flushUpdate, which builds a full snapshot and hands it to the text view's
 * render. Playback signals therefore reuse the kept rows instead of searching again. The two
 * dialog coroutines stand apart from this path and use the presenter set from outside.
 */
#include "viewer/TranscriptScrollView.h"

#include "core/timeline/SegmentSelection.h"
#include "platform/DialogPresenter.h"
#include "platform/OrvellaError.h"
#include "platform/SymbolImage.h"
#include "viewer/NativeTranscriptTextView.h"
#include "viewer/SessionViewerViewModel.h"

#include <QApplication>
#include <QDir>
#include <QStandardPaths>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>

namespace orvella {

TranscriptScrollView::TranscriptScrollView(SessionViewerViewModel *model, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("session-viewer-transcript-pane"));
    // Starts from the platform's general effects setting: with effects off, motion is reduced.
    // setReduceMotion replaces this later.
    m_reduceMotion = !QApplication::isEffectEnabled(Qt::UI_General);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_textView = new NativeTranscriptTextView(model, this);
    layout->addWidget(m_textView);
    connect(m_textView, &NativeTranscriptTextView::focusChanged, this, &TranscriptScrollView::focusChanged);
    // The task the coroutine returns is dropped here, so nobody awaits the save; saveSnippetAudio
    // has to show a failed save itself.
    connect(m_textView, &NativeTranscriptTextView::saveAudioRequested, this,
            [this](const QSet<int> &ids) { saveSnippetAudio(ids); });
    connect(m_textView, &NativeTranscriptTextView::shareRefused, this,
            [this](const QString &reason) { reportShareRefusal(reason); });

    // A child of the pane but not in its layout, so it floats over the text view;
    // placeResumeButton has to position it by hand.
    m_resumeFollow = new QToolButton(this);
    m_resumeFollow->setObjectName(QStringLiteral("transcript-resume-follow"));
    m_resumeFollow->setText(tr("Resume Follow", "Resume transcript playback following"));
    m_resumeFollow->setAccessibleName(m_resumeFollow->text());
    m_resumeFollow->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_resumeFollow->setIcon(symbolIcon(QStringLiteral("location.fill"), palette().color(QPalette::ButtonText), 12));
    m_resumeFollow->setVisible(false);
    // Only asks the model to follow again. The button is hidden by the autoScrollEnabledChanged
    // handler below, so it reflects the model's state rather than the click.
    connect(m_resumeFollow, &QToolButton::clicked, this, [this] {
        if (m_model)
            m_model->setAutoScrollEnabled(true);
    });

    if (m_model) {
        SessionViewerViewModel *m = m_model;
        connect(m, &SessionViewerViewModel::segmentsChanged, this, &TranscriptScrollView::rowsChanged);
        // The braced list deduces a single pointer-to-member type, so a signal added here must
        // have the same signature as the others. segmentsChanged is connected apart because it has
        // to rebuild the rows before the update.
        for (auto signal : {&SessionViewerViewModel::sessionChanged, &SessionViewerViewModel::activeSegmentIdChanged,
                            &SessionViewerViewModel::speakingSegmentIDsChanged,
                            &SessionViewerViewModel::playbackPositionRevisionChanged,
                            &SessionViewerViewModel::speakerTimelineBaseChanged,
                            &SessionViewerViewModel::selectedTimelineSpeakerChanged})
            connect(m, signal, this, &TranscriptScrollView::scheduleUpdate);
        // A selection made elsewhere (the timeline, a menu command) reaches the text view in
        // its next update, which drops a highlight the model no longer holds.
        connect(m->selection(), &core::SegmentSelection::selectionChanged, this, &TranscriptScrollView::scheduleUpdate);
        connect(m, &SessionViewerViewModel::timeSelectionChanged, this, &TranscriptScrollView::scheduleUpdate);
        connect(m, &SessionViewerViewModel::autoScrollEnabledChanged, this, [this] {
            m_resumeFollow->setVisible(m_model && !m_model->autoScrollEnabled());
            placeResumeButton();
            scheduleUpdate();
        });
    }
    rowsChanged();
    // Renders at once, so the text view has its content before the event loop runs. The call that
    // rowsChanged has just queued is not cancelled and renders once more later.
    flushUpdate();
}

TranscriptScrollView::~TranscriptScrollView() = default;

void TranscriptScrollView::setSearchText(const QString &text)
{
    // Compares the text as typed: an added trailing space passes this check and filters again,
    // although the trimmed search finds the same rows.
    if (text == m_searchText)
        return;
    m_searchText = text;
    rowsChanged();
}

void TranscriptScrollView::setDensity(core::LibraryDensity density)
{
    if (density == m_density)
        return;
    m_density = density;
    scheduleUpdate();
}

void TranscriptScrollView::setReduceMotion(bool reduce)
{
    if (reduce == m_reduceMotion)
        return;
    m_reduceMotion = reduce;
    scheduleUpdate();
}

// Copies the fields the text view needs from each matching segment. Without a model the list stays
// empty, which also clears rows shown earlier.
void TranscriptScrollView::rowsChanged()
{
    QList<NativeTranscriptViewSnapshot::Row> rows;
    if (m_model) {
        const QList<ViewerSegment> found = TranscriptSearch::filter(m_model->segments(), m_searchText);
        rows.reserve(found.size());
        for (const ViewerSegment &segment : found)
            rows.append({segment.id, segment.text, segment.speakerName, segment.relativeTime, segment.duration,
                         segment.speakerIdentity});
    }
    m_rows = std::move(rows);
    scheduleUpdate();
}

// Combines the pane's own settings and kept rows with the model's current playback state. Once the
// model is gone, the model's fields keep their defaults, so there is no session and no active
// segment.
NativeTranscriptViewSnapshot TranscriptScrollView::transcriptSnapshot() const
{
    NativeTranscriptViewSnapshot snapshot;
    snapshot.searchText = m_searchText;
    snapshot.density = m_density;
    snapshot.reduceMotion = m_reduceMotion;
    snapshot.rows = m_rows;
    if (m_model) {
        if (m_model->session())
            snapshot.sessionID = m_model->session()->id;
        snapshot.activeSegmentID = m_model->activeSegmentId();
        snapshot.speakingSegmentIDs = m_model->speakingSegmentIDs();
        snapshot.playbackPositionRevision = m_model->playbackPositionRevision();
        snapshot.autoScrollEnabled = m_model->autoScrollEnabled();
        snapshot.colors = m_model->speakerTimelineBase().colors();
    }
    return snapshot;
}

// Read from the model on each call and not part of what flushUpdate passes to render. Without a
// model it is an empty selection.
NativeTranscriptSelectionSnapshot TranscriptScrollView::selectionSnapshot() const
{
    NativeTranscriptSelectionSnapshot selection;
    if (m_model) {
        selection.selectedIDs = m_model->selection()->selectedIDs();
        selection.timeRange = m_model->timeSelection();
        selection.selectedSpeaker = m_model->selectedTimelineSpeaker();
    }
    return selection;
}

void TranscriptScrollView::scheduleUpdate()
{
    // The model changes several fields in one step (a load, a tick); the view is updated once.
    if (m_updatePending)
        return;
    // Set before queuing, so further calls return early until flushUpdate clears it: a load that
    // emits three signals in one step leads to one render. Qt discards the queued call if the view
    // is destroyed first.
    m_updatePending = true;
    QMetaObject::invokeMethod(this, &TranscriptScrollView::flushUpdate, Qt::QueuedConnection);
}

void TranscriptScrollView::flushUpdate()
{
    // Cleared before rendering, so a change signalled during render queues another update instead
    // of being dropped.
    m_updatePending = false;
    m_textView->render(transcriptSnapshot());
}

QCoro::Task<> TranscriptScrollView::saveSnippetAudio(QSet<int> segmentIds)
{
    // The panel stays open across an await, during which the view or the model may be destroyed.
    // These guarded pointers turn null then, and the ids are taken by value so that they outlive
    // the caller's set.
    QPointer<TranscriptScrollView> self(this);
    QPointer<SessionViewerViewModel> model = m_model;
    DialogPresenter *dialogs = m_dialogs;
    if (!model || !dialogs || !model->canShareSnippetAudio(segmentIds))
        co_return;
    // Arguments are made before the await: GCC 12 mishandles temporaries inside it.
    const QString title = tr("Save Audio Range", "Title for the selected audio range save panel");
    const QString suggested = QDir(QStandardPaths::writableLocation(QStandardPaths::MusicLocation))
                                  .filePath(tr("Orvella Audio Range.wav", "Suggested filename for a saved audio range"));
    const QStringList filters{tr("WAV audio (*.wav)", "Name filter of the audio range save panel")};
    const QString disclosure = tr("This WAV contains the full range from the earliest selected segment to the latest, "
                                  "including gaps and any other speech between them.",
                                  "Disclosure in the selected audio range save panel");
    QWidget *parent = window();
    auto asking = dialogs->saveFile(parent, title, suggested, filters, disclosure);
    const std::optional<QString> path = co_await std::move(asking);
    // A cancelled panel, a closed view and a vanished model all end here without a message.
    if (!path || !self || !model)
        co_return;
    // Declared outside the try because C++ forbids co_await inside a catch handler: the handler
    // only stores the text, and the alert is awaited after it.
    QString message;
    try {
        model->saveSnippetAudio(segmentIds, *path);
        co_return;
    } catch (...) {
        message = errorDescription(std::current_exception());
    }
    const QString alertTitle =
        tr("Couldn’t Save Audio Range", "Title for an error alert when saving a selected audio range fails");
    const QStringList buttons{tr("Dismiss", "Dismiss the audio range save error")};
    auto alerting = dialogs->alert(parent, alertTitle, message, buttons);
    co_await std::move(alerting);
}

// Takes the reason by value, since the coroutine may outlast the signal's argument. Without a
// presenter the refusal is not shown.
QCoro::Task<> TranscriptScrollView::reportShareRefusal(QString reason)
{
    DialogPresenter *dialogs = m_dialogs;
    if (!dialogs)
        co_return;
    const QString title = tr("Couldn’t Share", "Title for an error alert when the desktop does not take a shared file");
    const QStringList buttons{tr("Dismiss", "Dismiss the share error")};
    auto alerting = dialogs->alert(window(), title, reason, buttons);
    co_await std::move(alerting);
}

void TranscriptScrollView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeResumeButton();
}

void TranscriptScrollView::placeResumeButton()
{
    // Sized first, because the x position depends on the button's width: in a pane 600 wide, a
    // button of 120 goes to x = 472, leaving 8 on the right.
    m_resumeFollow->adjustSize();
    m_resumeFollow->move(width() - m_resumeFollow->width() - 8, 8);
    // Keeps the button above the text view, which fills the whole pane.
    m_resumeFollow->raise();
}

} // namespace orvella
