// The transcript text view's selection, pointer and keys: keeping its highlight in step with the
// selection the model shares with the timeline, clicks in the time column and the text, the
// triple click, Escape, Space and Ctrl+I, and the focus report.
#include "viewer/NativeTranscriptTextView.h"

#include "core/playback/AudioPlaybackEngine.h"
#include "core/timeline/SegmentSelection.h"
#include "viewer/SessionViewerViewModel.h"
#include "viewer/ViewerSegment.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTextCursor>

namespace orvella {

namespace {

// Shift, Ctrl, Alt and Meta; Caps Lock and the keypad flag do not count.
Qt::KeyboardModifiers heldModifiers(const QKeyEvent &event)
{
    return event.modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
}

bool isPlainSpace(const QKeyEvent &event)
{
    return event.key() == Qt::Key_Space && heldModifiers(event) == Qt::NoModifier;
}

bool isIdentifyKey(const QKeyEvent &event)
{
    return event.key() == Qt::Key_I && heldModifiers(event) == Qt::ControlModifier;
}

QSet<int> toSet(const QList<int> &ids)
{
    return QSet<int>(ids.cbegin(), ids.cend());
}

} // namespace

std::optional<QString> NativeTranscriptTextView::modelSessionId() const
{
    if (!m_model || !m_model->session())
        return std::nullopt;
    return m_model->session()->id;
}

NativeTranscriptSelectionSnapshot NativeTranscriptTextView::modelSelectionSnapshot() const
{
    NativeTranscriptSelectionSnapshot snapshot;
    if (m_model) {
        snapshot.selectedIDs = m_model->selection()->selectedIDs();
        snapshot.timeRange = m_model->timeSelection();
        snapshot.selectedSpeaker = m_model->selectedTimelineSpeaker();
    }
    return snapshot;
}

void NativeTranscriptTextView::placeCaret(qsizetype position)
{
    QTextCursor cursor(document());
    cursor.setPosition(int(std::clamp<qsizetype>(position, 0, document()->characterCount() - 1)));
    setTextCursor(cursor);
}

// ---- Shared selection ------------------------------------------------------------------------

void NativeTranscriptTextView::reconcileSharedSelection()
{
    if (m_layout.sessionID == modelSessionId()) {
        if (!m_projection || modelSelectionSnapshot() == m_projection->committedSelection)
            return;
    }
    m_projection.reset();
    OriginGuard guard(*this);
    // The highlight collapses to a caret where it started; the model keeps its selection.
    placeCaret(textCursor().selectionStart());
}

void NativeTranscriptTextView::publishTranscriptSelection(const QSet<int> &ids, std::optional<SelectionSource> source)
{
    if (!m_model)
        return;
    const bool nothingToClear = m_model->selection()->isEmpty() && !m_model->timeSelection() && !m_model->selectedTimelineSpeaker();
    if (!(ids.isEmpty() && nothingToClear))
        m_model->selectTranscriptSegments(ids);
    if (source)
        m_projection = LocalSelectionProjection{source->gutterSegmentId, modelSelectionSnapshot()};
    else
        m_projection.reset();
}

void NativeTranscriptTextView::textSelectionChanged()
{
    if (m_selectionOrigin == SelectionOrigin::view || !m_model)
        return;
    // While the text still shows a session being replaced, nothing is published.
    if (m_layout.sessionID != modelSessionId())
        return;
    const QTextCursor cursor = textCursor();
    if (!cursor.hasSelection()) {
        publishTranscriptSelection({}, std::nullopt);
        return;
    }
    const NativeTranscriptDocument::TextRange range{cursor.selectionStart(), cursor.selectionEnd() - cursor.selectionStart()};
    const QSet<int> ids = toSet(m_layout.segmentIDs(range));
    // A highlight that only grew or shrank within the same lines publishes nothing.
    if (m_projection && !m_projection->gutterSegmentId && m_projection->committedSelection.selectedIDs == ids
        && m_projection->committedSelection == modelSelectionSnapshot())
        return;
    publishTranscriptSelection(ids, SelectionSource{});
}

void NativeTranscriptTextView::restoreSelection(bool sameSession, const std::optional<LocalSelectionProjection> &projection,
                                                NativeTranscriptDocument::TextRange selectedRange,
                                                const NativeTranscriptDocument::Layout &previous)
{
    // Called by the rebuild, with the view marked as the one changing the cursor.
    if (!sameSession) {
        m_projection.reset();
        placeCaret(0);
        return;
    }
    if (!projection) {
        placeCaret(0);
        return;
    }
    if (projection->gutterSegmentId) {
        const qsizetype index = m_layout.indexOfSegment(*projection->gutterSegmentId);
        if (index >= 0) {
            // One line more: lines built later go in after the end of the text, which would
            // carry a caret or highlight at that end along.
            buildLinesThrough(index + 1);
            placeCaret(m_layout.spans[index].bodyRange.location);
            publishTranscriptSelection({*projection->gutterSegmentId}, SelectionSource{projection->gutterSegmentId});
        } else {
            placeCaret(0);
            publishTranscriptSelection({}, std::nullopt);
        }
        return;
    }
    const std::optional<NativeTranscriptDocument::TextRange> kept =
        NativeTranscriptDocument::preservedSelection(previous, m_layout, selectedRange);
    if (kept && kept->length > 0) {
        if (const NativeTranscriptDocument::Span *last = m_layout.span(kept->end()))
            buildLinesThrough(last - m_layout.spans.constData() + 1);
        QTextCursor restored(document());
        restored.setPosition(int(kept->location));
        restored.setPosition(int(kept->end()), QTextCursor::KeepAnchor);
        setTextCursor(restored);
        publishTranscriptSelection(toSet(m_layout.segmentIDs(*kept)), SelectionSource{});
    } else {
        placeCaret(0);
        publishTranscriptSelection({}, std::nullopt);
    }
}

// ---- Pointer ---------------------------------------------------------------------------------

int NativeTranscriptTextView::countClick(const QMouseEvent &event)
{
    // The view counts presses itself: Qt reports a double click but no triple click, and its
    // own triple click would select the whole line with its time and name.
    const quint64 now = event.timestamp();
    const bool continues = m_clickCount > 0 && now >= m_lastClickTime
                           && now - m_lastClickTime <= quint64(QApplication::doubleClickInterval())
                           && (event.position() - m_lastClickPosition).manhattanLength() <= QApplication::startDragDistance();
    m_clickCount = continues ? m_clickCount + 1 : 1;
    m_lastClickTime = now;
    m_lastClickPosition = event.position();
    return m_clickCount;
}

bool NativeTranscriptTextView::handlePress(const QMouseEvent &event, int clickCount)
{
    if (!m_model)
        return false;
    const qsizetype index = cursorForPosition(event.position().toPoint()).position();
    const NativeTranscriptDocument::Span *span = m_layout.span(index);
    if (!span)
        return false;
    const std::optional<NativeTranscriptDocument::Role> role = m_layout.role(index);
    const double seekTime = role == NativeTranscriptDocument::Role::body ? NativeTranscriptDocument::bodyPlaybackTime(*span, index)
                                                                         : span->relativeTime;
    if (!m_layout.isGutterLocation(index)) {
        if (clickCount == 1)
            m_model->seekPlayback(seekTime);
        if (clickCount >= 3) {
            // A triple click selects the line's spoken text, without its time and name; the
            // highlight reaches the model like any the user makes.
            QTextCursor body(document());
            body.setPosition(int(span->bodyRange.location));
            body.setPosition(int(span->bodyRange.end()), QTextCursor::KeepAnchor);
            setTextCursor(body);
            return true;
        }
        return false;
    }
    setFocus(Qt::MouseFocusReason);
    const int id = span->id;
    if (clickCount >= 2) {
        const auto row = m_rowsById.constFind(id);
        if (row != m_rowsById.constEnd())
            m_model->playFrom(row->relativeTime);
    } else {
        m_model->seekPlayback(seekTime);
    }
    OriginGuard guard(*this);
    publishTranscriptSelection({id}, SelectionSource{id});
    placeCaret(span->bodyRange.location);
    return true;
}

void NativeTranscriptTextView::mousePressEvent(QMouseEvent *event)
{
    buildWholeText();
    m_pressHandled = false;
    if (event->button() == Qt::LeftButton) {
        const int count = countClick(*event);
        if (handlePress(*event, count)) {
            m_pressHandled = true;
            event->accept();
            return;
        }
    }
    QTextEdit::mousePressEvent(event);
}

void NativeTranscriptTextView::mouseDoubleClickEvent(QMouseEvent *event)
{
    buildWholeText();
    // Qt sends the second press of a double click as this event.
    m_pressHandled = false;
    if (event->button() == Qt::LeftButton) {
        const int count = countClick(*event);
        if (handlePress(*event, count)) {
            m_pressHandled = true;
            event->accept();
            return;
        }
    }
    QTextEdit::mouseDoubleClickEvent(event);
}

void NativeTranscriptTextView::mouseMoveEvent(QMouseEvent *event)
{
    // A drag from a press the view handled (the time column, a triple click) selects nothing.
    if (m_pressHandled && (event->buttons() & Qt::LeftButton)) {
        event->accept();
        return;
    }
    QTextEdit::mouseMoveEvent(event);
}

void NativeTranscriptTextView::mouseReleaseEvent(QMouseEvent *event)
{
    if (m_pressHandled && event->button() == Qt::LeftButton) {
        m_pressHandled = false;
        event->accept();
        return;
    }
    QTextEdit::mouseReleaseEvent(event);
}

// ---- Keys ------------------------------------------------------------------------------------

bool NativeTranscriptTextView::claimsKey(const QKeyEvent &event)
{
    if (event.key() == Qt::Key_Escape || isPlainSpace(event))
        return true;
    if (isIdentifyKey(event) && m_model) {
        // Ctrl+I is the picker's only while system-audio speech is selected or holds the caret;
        // otherwise File › Import receives it.
        reconcileSharedSelection();
        return !m_model->selectedSystemAudioSegmentIds().isEmpty() || caretSystemAudioSegment();
    }
    return false;
}

std::optional<int> NativeTranscriptTextView::caretSystemAudioSegment()
{
    // A plain click on speech leaves only a caret (and no shared selection): its line is the
    // one the user means.
    if (!m_model || textCursor().hasSelection() || m_layout.sessionID != modelSessionId())
        return std::nullopt;
    const NativeTranscriptDocument::Span *span = m_layout.span(textCursor().position());
    if (!span)
        return std::nullopt;
    for (const ViewerSegment &segment : m_model->segments()) {
        if (segment.id == span->id)
            return segment.isSystemAudio ? std::optional(segment.id) : std::nullopt;
    }
    return std::nullopt;
}

bool NativeTranscriptTextView::identifySelectedOrCaretSpeech()
{
    reconcileSharedSelection();
    if (m_model->selectedSystemAudioSegmentIds().isEmpty()) {
        const std::optional<int> line = caretSystemAudioSegment();
        if (!line)
            return false;
        // The caret's line becomes the selection, as a click in its time column makes it.
        OriginGuard guard(*this);
        publishTranscriptSelection({*line}, SelectionSource{line});
    }
    return m_model->openSpeakerPickerIfValid();
}

bool NativeTranscriptTextView::event(QEvent *event)
{
    if (event->type() == QEvent::ShortcutOverride && claimsKey(*static_cast<QKeyEvent *>(event))) {
        event->accept();
        return true;
    }
    return QTextEdit::event(event);
}

void NativeTranscriptTextView::keyPressEvent(QKeyEvent *event)
{
    // Keys move through, select and copy the whole text, never the part built so far.
    buildWholeText();
    if (event->key() == Qt::Key_Escape) {
        OriginGuard guard(*this);
        publishTranscriptSelection({}, std::nullopt);
        placeCaret(textCursor().selectionStart());
        event->accept();
        return;
    }
    if (isPlainSpace(*event)) {
        if (m_model) {
            if (m_model->playbackEngine()->isPlaying())
                m_model->playbackEngine()->pause();
            else
                m_model->togglePlayback();
        }
        event->accept();
        return;
    }
    if (isIdentifyKey(*event) && m_model && identifySelectedOrCaretSpeech()) {
        event->accept();
        return;
    }
    QTextEdit::keyPressEvent(event);
}

// ---- Focus -----------------------------------------------------------------------------------

void NativeTranscriptTextView::reportFocusLater()
{
    // After the focus change has finished: the window's focus widget is final by then.
    QPointer<NativeTranscriptTextView> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self)
                Q_EMIT self->focusChanged(self->window() && self->window()->focusWidget() == self.data());
        },
        Qt::QueuedConnection);
}

} // namespace orvella
