#include "viewer/NativeTranscriptTextView.h"

#include "platform/SymbolImage.h"
#include "viewer/PortalFileSharing.h"
#include "viewer/SessionViewerViewModel.h"

#include <QAbstractEventDispatcher>
#include <QAccessible>
#include <QAbstractTextDocumentLayout>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextLayout>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace orvella {

namespace {

constexpr double kMaximumTextWidth = 980;
constexpr double kMinimumTextWidth = 120;
constexpr double kParagraphSpacing = 3;

// A segment's text keeps its line breaks inside its one block: each becomes a line separator
// (one unit, as the break was), so positions in the text and in the document stay the same.
QString blockText(const QString &text)
{
    QString result = text;
    for (QChar &c : result) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::ParagraphSeparator)
            c = QChar::LineSeparator;
    }
    return result;
}

bool abbreviates(const core::SpeakerTimelineIdentity &identity)
{
    return identity.kind() == core::SpeakerTimelineIdentity::Kind::storedSpeaker
        || identity.kind() == core::SpeakerTimelineIdentity::Kind::localUser;
}

// Whether an assistive technology is listening, as Qt last reported. It reads the text as it
// stands, so a text is built whole while one is.
class AssistiveTechnology : public QAccessible::ActivationObserver
{
public:
    static bool isActive()
    {
        // Never deleted: Qt's list of observers may be gone before it at exit.
        static AssistiveTechnology *observer = new AssistiveTechnology;
        return observer->m_active;
    }

private:
    AssistiveTechnology()
        : m_active(QAccessible::isActive())
    {
        QAccessible::installActivationObserver(this);
    }
    void accessibilityActiveChanged(bool active) override { m_active = active; }

    bool m_active = false;
};

QColor faded(QColor color, double alpha)
{
    color.setAlphaF(float(alpha));
    return color;
}

} // namespace

NativeTranscriptTextView::WrapGeometry NativeTranscriptTextView::wrapGeometry(double contentWidth)
{
    WrapGeometry geometry;
    if (contentWidth <= 420)
        geometry.inset = 8;
    else if (contentWidth >= 720)
        geometry.inset = 36;
    else
        geometry.inset = 8 + (contentWidth - 420) / 300 * 28;
    geometry.textWidth = std::clamp(contentWidth - 2 * geometry.inset - 2 * kLinePadding, kMinimumTextWidth, kMaximumTextWidth);
    return geometry;
}

std::optional<double> NativeTranscriptTextView::followTarget(double lineTop, double visibleTop, double visibleHeight,
                                                             double maximumOrigin, bool allowBackward)
{
    if (lineTop >= visibleTop + 0.2 * visibleHeight && lineTop <= visibleTop + 0.7 * visibleHeight)
        return std::nullopt;
    double target = std::clamp(lineTop - 0.35 * visibleHeight, 0.0, std::max(0.0, maximumOrigin));
    if (!allowBackward)
        target = std::max(target, visibleTop);
    if (target == visibleTop)
        return std::nullopt;
    return target;
}

double NativeTranscriptTextView::hangingIndent(core::LibraryDensity density)
{
    return density == core::LibraryDensity::spacious ? 78 : 66;
}

NativeTranscriptTextView::NativeTranscriptTextView(SessionViewerViewModel *model, QWidget *parent)
    : QTextEdit(parent)
    , m_model(model)
    , m_sharing(std::make_shared<PortalFileSharing>())
{
    setObjectName(QStringLiteral("session-viewer-transcript"));
    setAccessibleName(tr("Transcript"));
    setReadOnly(true);
    setUndoRedoEnabled(false);
    setAcceptRichText(false);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setLineWrapMode(QTextEdit::FixedPixelWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    viewport()->setAutoFillBackground(false);
    m_followAnimation = new QPropertyAnimation(verticalScrollBar(), "value", this);
    m_followAnimation->setDuration(kFollowAnimationMilliseconds);
    m_followAnimation->setEasingCurve(QEasingCurve::InOutQuad);
    m_layOutAhead = new QTimer(this);
    m_layOutAhead->setInterval(0);
    connect(m_layOutAhead, &QTimer::timeout, this, &NativeTranscriptTextView::layOutNextLines);
    m_buildAhead = new QTimer(this);
    m_buildAhead->setInterval(0);
    connect(m_buildAhead, &QTimer::timeout, this, &NativeTranscriptTextView::buildNextLines);
    // Only what the user does with the scroll bar (drag, click, arrow, page keys) triggers an
    // action; the view's own scrolling changes the value without one.
    connect(verticalScrollBar(), &QScrollBar::actionTriggered, this, [this](int action) {
        if (action != QAbstractSlider::SliderNoAction)
            userScrolled();
    });
    // Every change of the cursor, a highlight or only the caret, may change the shared
    // selection; the view's own changes are ignored (see OriginGuard).
    connect(this, &QTextEdit::selectionChanged, this, &NativeTranscriptTextView::textSelectionChanged);
    connect(this, &QTextEdit::cursorPositionChanged, this, &NativeTranscriptTextView::textSelectionChanged);
    OriginGuard guard(*this);
    rebuild(NativeTranscriptViewSnapshot{});
    refreshSharingAvailability();
}

NativeTranscriptTextView::~NativeTranscriptTextView() = default;

bool NativeTranscriptTextView::isFollowAnimating() const
{
    return m_followAnimation->state() == QAbstractAnimation::Running;
}

int NativeTranscriptTextView::scrollPosition() const
{
    return verticalScrollBar()->value();
}

std::optional<double> NativeTranscriptTextView::lineTop(int segmentId) const
{
    const qsizetype index = m_layout.indexOfSegment(segmentId);
    if (index < 0)
        return std::nullopt;
    const QTextBlock block = document()->findBlockByNumber(int(index));
    if (!block.isValid())
        return std::nullopt;
    return document()->documentLayout()->blockBoundingRect(block).top();
}

// ---- Styles ----------------------------------------------------------------------------------

QTextCharFormat NativeTranscriptTextView::gutterFormat(bool active) const
{
    QTextCharFormat format;
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const QFont base = this->font();
    const double extra = m_renderedSnapshot && m_renderedSnapshot->density == core::LibraryDensity::spacious ? 1 : 0;
    font.setPointSizeF(std::max(6.0, base.pointSizeF() - 1 + extra));
    format.setFont(font);
    format.setForeground(faded(palette().color(QPalette::Text), active ? 0.6 : 0.35));
    return format;
}

QTextCharFormat NativeTranscriptTextView::cueFormat(const core::SpeakerTimelineIdentity &speaker) const
{
    QTextCharFormat format;
    QFont font = this->font();
    const double extra = m_renderedSnapshot && m_renderedSnapshot->density == core::LibraryDensity::spacious ? 1 : 0;
    font.setPointSizeF(font.pointSizeF() + extra);
    font.setWeight(QFont::Medium);
    format.setFont(font);
    format.setForeground(speakerColor(speaker));
    return format;
}

QTextCharFormat NativeTranscriptTextView::bodyFormat(bool active) const
{
    QTextCharFormat format;
    QFont font = this->font();
    const double extra = m_renderedSnapshot && m_renderedSnapshot->density == core::LibraryDensity::spacious ? 1 : 0;
    font.setPointSizeF(font.pointSizeF() + extra);
    format.setFont(font);
    format.setForeground(active ? palette().color(QPalette::Text) : faded(palette().color(QPalette::Text), 0.6));
    return format;
}

QTextBlockFormat NativeTranscriptTextView::blockFormat(bool active) const
{
    const double indent = hangingIndent(m_renderedSnapshot ? m_renderedSnapshot->density : core::LibraryDensity::standard);
    QTextBlockFormat format;
    format.setAlignment(Qt::AlignLeft);
    format.setLeftMargin(indent);
    format.setTextIndent(-indent);
    format.setBottomMargin(kParagraphSpacing);
    if (active)
        format.setBackground(faded(palette().color(QPalette::Highlight), 0.08));
    else
        format.clearBackground();
    return format;
}

QColor NativeTranscriptTextView::speakerColor(const core::SpeakerTimelineIdentity &speaker) const
{
    if (m_renderedSnapshot) {
        const auto found = m_renderedSnapshot->colors.constFind(speaker);
        if (found != m_renderedSnapshot->colors.constEnd())
            return found->color();
    }
    return core::SpeakerTimelineColorToken::unallocated().color();
}

// The styles of one pass over every line, each made once: they depend only on the view's font,
// palette and density and on the speaker, which do not change within the pass, and making them
// (a system font looked up, fonts and colours copied) costs more than inserting a line.
class NativeTranscriptTextView::LineFormats
{
public:
    explicit LineFormats(const NativeTranscriptTextView &view)
        : m_view(view)
    {
    }
    const QTextBlockFormat &block(bool active) { return made(m_block[active], [&] { return m_view.blockFormat(active); }); }
    const QTextCharFormat &gutter(bool active) { return made(m_gutter[active], [&] { return m_view.gutterFormat(active); }); }
    const QTextCharFormat &body(bool active) { return made(m_body[active], [&] { return m_view.bodyFormat(active); }); }
    const QTextCharFormat &cue(const core::SpeakerTimelineIdentity &speaker)
    {
        auto found = m_cue.constFind(speaker);
        if (found == m_cue.constEnd())
            found = m_cue.insert(speaker, m_view.cueFormat(speaker));
        return *found;
    }

private:
    template<typename Format, typename Make> static const Format &made(std::optional<Format> &slot, Make make)
    {
        if (!slot)
            slot = make();
        return *slot;
    }

    const NativeTranscriptTextView &m_view;
    std::optional<QTextBlockFormat> m_block[2];
    std::optional<QTextCharFormat> m_gutter[2];
    std::optional<QTextCharFormat> m_body[2];
    QHash<core::SpeakerTimelineIdentity, QTextCharFormat> m_cue;
};

// ---- The update step -------------------------------------------------------------------------

void NativeTranscriptTextView::render(const NativeTranscriptViewSnapshot &snapshot)
{
    // A highlight the model no longer agrees with is dropped before anything is drawn.
    reconcileSharedSelection();
    OriginGuard guard(*this);
    const std::optional<NativeTranscriptViewSnapshot> old = m_renderedSnapshot;
    const bool rebuildText = !old || old->sessionID != snapshot.sessionID || old->rows != snapshot.rows;
    const bool restyleAll = !rebuildText && (old->density != snapshot.density || old->colors != snapshot.colors);
    const bool activeMoved = !rebuildText && !restyleAll && old->activeSegmentID != snapshot.activeSegmentID;
    m_renderedSnapshot = snapshot;

    if (rebuildText) {
        rebuild(snapshot);
    } else if (restyleAll) {
        restyleAllLines();
    } else if (activeMoved) {
        QTextCursor edit(document());
        edit.beginEditBlock();
        if (old->activeSegmentID)
            applyActiveStyle(*old->activeSegmentID, false);
        if (snapshot.activeSegmentID)
            applyActiveStyle(*snapshot.activeSegmentID, true);
        edit.endEditBlock();
    }
    if (!old || old->playbackPositionRevision != snapshot.playbackPositionRevision) {
        // Playback jumped: the next follow may go back.
        m_lastAutoScrollId.reset();
        m_wasAutoScrollEnabled = false;
    }
    updateWrapWidth();
    viewport()->update();
    scrollToActiveIfNeeded(old.has_value() && !rebuildText);
}

void NativeTranscriptTextView::rebuild(const NativeTranscriptViewSnapshot &snapshot)
{
    // The view's own selection is restored in the new text where it still means the same.
    const QTextCursor selected = textCursor();
    const NativeTranscriptDocument::TextRange selectedRange{selected.selectionStart(),
                                                            selected.selectionEnd() - selected.selectionStart()};
    const std::optional<LocalSelectionProjection> projection = m_projection;

    QList<NativeTranscriptDocument::Segment> segments;
    segments.reserve(snapshot.rows.size());
    m_rowsById.clear();
    m_rowsById.reserve(snapshot.rows.size());
    for (const NativeTranscriptViewSnapshot::Row &row : snapshot.rows) {
        segments.append({row.id, row.relativeTime, row.duration, row.text, row.speakerName, abbreviates(row.speakerIdentity)});
        m_rowsById.insert(row.id, row);
    }
    NativeTranscriptDocument::Layout previousLayout = std::move(m_layout);
    m_layout = NativeTranscriptDocument::build(snapshot.sessionID, segments);
    const bool sameSession = previousLayout.sessionID == m_layout.sessionID;
    m_lastAutoScrollId.reset();

    // Built on a document no view shows yet, in one edit, with the formats inserted with the
    // text: nothing is laid out or repainted until it is complete. A long transcript gets its
    // first lines here, through the line under the playhead, and the rest in later turns of the
    // event loop (see buildNextLines): putting a twelve-hour meeting into the text takes longer
    // than a frame, and only its first page is painted at once.
    m_buildAhead->stop();
    m_builtLines = 0;
    auto *built = new QTextDocument(this);
    built->setUndoRedoEnabled(false);
    built->setDefaultFont(font());
    built->setDocumentMargin(0);
    qsizetype firstLines = m_layout.spans.size();
    if (firstLines > kLinesBuiltAtOnce && !AssistiveTechnology::isActive()) {
        firstLines = kFirstLines;
        if (snapshot.activeSegmentID) {
            const qsizetype active = m_layout.indexOfSegment(*snapshot.activeSegmentID);
            firstLines = std::max(firstLines, active + kFirstLines);
        }
        firstLines = std::min(firstLines, m_layout.spans.size());
    }
    appendLines(*built, firstLines);

    // The new text is laid out once, when the editor sets its width, at the width it is shown
    // at. A text taller than the view would bring the scroll bar in after that (the view
    // narrows, the text wraps anew): the bar is shown before, while the old text is attached,
    // and held while the new one is. The margins are set on the new text, and nothing is laid
    // out when it is attached (a null page size), only when the editor gives it its width.
    // Until it is, the view's resizes leave the old text alone: the new lines are not in it.
    m_attachingText = true;
    const bool barHeld = holdScrollBarFor(*built);
    updateWrapWidth();
    applyInset(*built);
    built->setPageSize(QSizeF(0, 0));
    // The editor deletes its own first document itself; the ones built here are this view's.
    const QPointer<QTextDocument> previous = document();
    setDocument(built);
    if (barHeld)
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_attachingText = false;
    built->documentLayout()->installEventFilter(this);
    if (previous && previous != built && previous->parent() == this)
        delete previous.data();
    layOutAhead();
    restoreSelection(sameSession, projection, selectedRange, previousLayout);
    if (m_builtLines < m_layout.spans.size())
        m_buildAhead->start();
    Q_EMIT rebuilt();
}

void NativeTranscriptTextView::appendLines(QTextDocument &document, qsizetype end)
{
    end = std::min(end, m_layout.spans.size());
    if (m_builtLines >= end || !m_renderedSnapshot)
        return;
    const std::optional<int> activeId = m_renderedSnapshot->activeSegmentID;
    LineFormats formats(*this);
    QTextCursor cursor(&document);
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    for (qsizetype i = m_builtLines; i < end; ++i) {
        const NativeTranscriptDocument::Span &span = m_layout.spans[i];
        // Read without copying: the rows are shared with the pane.
        const NativeTranscriptViewSnapshot::Row &row = m_renderedSnapshot->rows.at(i);
        const bool active = activeId == span.id;
        if (i == 0)
            cursor.setBlockFormat(formats.block(active));
        else
            cursor.insertBlock(formats.block(active));
        cursor.insertText(m_layout.string.mid(span.gutterRange.location, span.gutterRange.length), formats.gutter(active));
        if (span.cueRange.length > 0)
            cursor.insertText(m_layout.string.mid(span.cueRange.location, span.cueRange.length), formats.cue(row.speakerIdentity));
        if (span.bodyRange.length > 0)
            cursor.insertText(blockText(row.text), formats.body(active));
    }
    cursor.endEditBlock();
    m_builtLines = end;
}

void NativeTranscriptTextView::buildLinesThrough(qsizetype index)
{
    if (index < m_builtLines)
        return;
    appendLines(*document(), index + 1);
    if (m_builtLines >= m_layout.spans.size())
        m_buildAhead->stop();
    // The view's own layout ahead goes on into the new lines.
    if (!m_layOutAhead->isActive())
        m_layOutAhead->start();
}

void NativeTranscriptTextView::buildWholeText()
{
    buildLinesThrough(m_layout.spans.size() - 1);
}

void NativeTranscriptTextView::buildNextLines()
{
    if (AssistiveTechnology::isActive()) {
        buildWholeText();
        return;
    }
    // Lines put into the shown text lay out every line before them that is not yet: the view's
    // own layout ahead catches up first, so that no turn does both.
    if (m_layOutAhead->isActive() && m_laidOutLines < m_builtLines)
        return;
    buildLinesThrough(m_builtLines + kLinesPerTurn - 1);
}

void NativeTranscriptTextView::restyleAllLines()
{
    LineFormats formats(*this);
    QTextCursor cursor(document());
    cursor.beginEditBlock();
    // Lines not built yet take the new styles when they are.
    for (qsizetype i = 0; i < m_builtLines; ++i) {
        const NativeTranscriptDocument::Span &span = m_layout.spans[i];
        const bool active = m_renderedSnapshot->activeSegmentID == span.id;
        cursor.setPosition(int(span.range.location));
        cursor.setBlockFormat(formats.block(active));
        const auto style = [&cursor](NativeTranscriptDocument::TextRange range, const QTextCharFormat &format) {
            if (range.length <= 0)
                return;
            cursor.setPosition(int(range.location));
            cursor.setPosition(int(range.end()), QTextCursor::KeepAnchor);
            cursor.setCharFormat(format);
        };
        style(span.gutterRange, formats.gutter(active));
        if (const auto row = m_rowsById.constFind(span.id); row != m_rowsById.constEnd())
            style(span.cueRange, formats.cue(row->speakerIdentity));
        style(span.bodyRange, formats.body(active));
    }
    cursor.endEditBlock();
}

void NativeTranscriptTextView::applyActiveStyle(int segmentId, bool active)
{
    const qsizetype index = m_layout.indexOfSegment(segmentId);
    if (index < 0 || index >= m_builtLines)
        return; // a line not built yet is built in its style
    const NativeTranscriptDocument::Span &span = m_layout.spans[index];
    QTextCursor cursor(document());
    cursor.setPosition(int(span.range.location));
    cursor.setBlockFormat(blockFormat(active));
    cursor.setPosition(int(span.gutterRange.end()), QTextCursor::KeepAnchor);
    cursor.mergeCharFormat(gutterFormat(active));
    if (span.bodyRange.length > 0) {
        cursor.setPosition(int(span.bodyRange.location));
        cursor.setPosition(int(span.bodyRange.end()), QTextCursor::KeepAnchor);
        QTextCharFormat colour;
        colour.setForeground(bodyFormat(active).foreground());
        cursor.mergeCharFormat(colour);
    }
}

// ---- Width -----------------------------------------------------------------------------------

void NativeTranscriptTextView::updateWrapWidth()
{
    const WrapGeometry geometry = wrapGeometry(viewport()->width());
    if (geometry == m_geometry)
        return;
    const bool insetChanged = geometry.inset != m_geometry.inset;
    m_geometry = geometry;
    if (insetChanged)
        applyInset(*document());
    setLineWrapColumnOrWidth(int(std::lround(geometry.textWidth + 2 * (geometry.inset + kLinePadding))));
    layOutAhead();
}

void NativeTranscriptTextView::applyInset(QTextDocument &document) const
{
    const double inset = m_geometry.inset < 0 ? wrapGeometry(viewport()->width()).inset : m_geometry.inset;
    QTextFrameFormat frame = document.rootFrame()->frameFormat();
    if (frame.leftMargin() == inset + kLinePadding && frame.topMargin() == kVerticalInset)
        return;
    frame.setLeftMargin(inset + kLinePadding);
    frame.setRightMargin(inset + kLinePadding);
    frame.setTopMargin(kVerticalInset);
    frame.setBottomMargin(kVerticalInset);
    document.rootFrame()->setFrameFormat(frame);
}

bool NativeTranscriptTextView::holdScrollBarFor(const QTextDocument &text)
{
    if (verticalScrollBarPolicy() != Qt::ScrollBarAsNeeded || !isVisible() || viewport()->height() <= 0)
        return false;
    // Every line is at least one line of the smaller of its fonts high, whatever it wraps to.
    LineFormats formats(*this);
    const double lineHeight = std::min(QFontMetricsF(formats.gutter(false).font()).lineSpacing(),
                                       QFontMetricsF(formats.body(false).font()).lineSpacing());
    const double leastHeight = double(text.blockCount()) * (lineHeight + kParagraphSpacing) + 2 * kVerticalInset;
    if (leastHeight <= viewport()->height())
        return false;
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    return true;
}

// Qt lays a new text out lazily: as far as the view shows, then in steps that double in size
// on a timer or whenever a paint reaches past the laid-out part, so a long transcript would
// stall a scroll frame for tens of milliseconds. The view lays every line out itself instead,
// a few at each turn of the event loop, starting from the top whenever the text or its width
// changes; lines already laid out cost nothing. While it does, Qt's own layout timer is held
// back (see eventFilter): each of its steps would double the next one, and after a tenth of a
// second a single step lays out most of a three-hour transcript within one turn.
void NativeTranscriptTextView::layOutAhead()
{
    m_laidOutLines = 0;
    m_layOutAhead->start();
}

void NativeTranscriptTextView::layOutNextLines()
{
    // A few milliseconds of layout at a time.
    constexpr int kLinesPerTurn = 100;
    const int count = document()->blockCount();
    m_laidOutLines = std::min(count, m_laidOutLines + kLinesPerTurn);
    // Asking where a line lies lays out the text up to it.
    document()->documentLayout()->blockBoundingRect(document()->findBlockByNumber(m_laidOutLines - 1));
    if (m_laidOutLines >= count)
        m_layOutAhead->stop(); // restarted by the lines built later
}

bool NativeTranscriptTextView::eventFilter(QObject *watched, QEvent *event)
{
    // The text layout's only timer with an interval is its lazy layout step; the one that
    // reports the text's new size runs at once (interval 0) and is always let through.
    if (event->type() == QEvent::Timer && m_layOutAhead->isActive() && watched == document()->documentLayout()) {
        const int id = static_cast<QTimerEvent *>(event)->timerId();
        if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance(thread())) {
            const QList<QAbstractEventDispatcher::TimerInfo> timers = dispatcher->registeredTimers(watched);
            const bool layoutStep = std::any_of(timers.cbegin(), timers.cend(), [id](const auto &timer) {
                return timer.timerId == id && timer.interval > 0;
            });
            if (layoutStep)
                return true;
        }
    }
    return QTextEdit::eventFilter(watched, event);
}

void NativeTranscriptTextView::resizeEvent(QResizeEvent *event)
{
    QTextEdit::resizeEvent(event);
    if (m_attachingText)
        return; // the rebuild sets the width and follows the playhead once the text is in
    updateWrapWidth();
    m_lastAutoScrollId.reset();
    scrollToActiveIfNeeded(false);
}

// ---- Following -------------------------------------------------------------------------------

void NativeTranscriptTextView::scrollToActiveIfNeeded(bool animated)
{
    if (!m_renderedSnapshot || viewport()->width() <= 0 || viewport()->height() <= 0)
        return;
    if (!m_renderedSnapshot->autoScrollEnabled) {
        m_wasAutoScrollEnabled = false;
        return;
    }
    const std::optional<int> active = m_renderedSnapshot->activeSegmentID;
    if (!active) {
        m_wasAutoScrollEnabled = true;
        return;
    }
    const bool allowBackward = !m_wasAutoScrollEnabled;
    if (m_wasAutoScrollEnabled && m_lastAutoScrollId == active)
        return;
    m_wasAutoScrollEnabled = true;
    // The playhead's line and a view's height below it (kFirstLines from it on, as a rebuild
    // puts in at once) are built before following it. A line more would be added to the shown
    // text, which lays out every line before it: at opening, before the first frame.
    if (const qsizetype index = m_layout.indexOfSegment(*active); index >= 0)
        buildLinesThrough(index + kFirstLines - 1);
    const std::optional<double> top = lineTop(*active);
    if (!top)
        return; // hidden by the search
    m_lastAutoScrollId = active;
    m_isProgrammaticScroll = true;
    follow(*top, animated, allowBackward);
    m_isProgrammaticScroll = false;
}

void NativeTranscriptTextView::follow(double top, bool animated, bool allowBackward)
{
    QScrollBar *bar = verticalScrollBar();
    // A follow that is still animating aims where it is going.
    const double visibleTop = isFollowAnimating() ? m_followAnimation->endValue().toDouble() : double(bar->value());
    const std::optional<double> target = followTarget(top, visibleTop, viewport()->height(), bar->maximum(), allowBackward);
    if (!target)
        return;
    m_followAnimation->stop();
    const int value = int(std::lround(*target));
    if (!animated || m_renderedSnapshot->reduceMotion) {
        bar->setValue(value);
        return;
    }
    m_followAnimation->setStartValue(bar->value());
    m_followAnimation->setEndValue(value);
    m_followAnimation->start();
}

void NativeTranscriptTextView::userScrolled()
{
    if (m_isProgrammaticScroll)
        return;
    buildWholeText();
    m_followAnimation->stop();
    // Following is off from here: when it is resumed, the next follow may go back.
    m_wasAutoScrollEnabled = false;
    if (m_model && m_model->autoScrollEnabled())
        m_model->setAutoScrollEnabled(false);
}

void NativeTranscriptTextView::wheelEvent(QWheelEvent *event)
{
    userScrolled();
    QTextEdit::wheelEvent(event);
}

// ---- Focus -----------------------------------------------------------------------------------

void NativeTranscriptTextView::focusInEvent(QFocusEvent *event)
{
    QTextEdit::focusInEvent(event);
    reportFocusLater();
}

void NativeTranscriptTextView::focusOutEvent(QFocusEvent *event)
{
    QTextEdit::focusOutEvent(event);
    reportFocusLater();
}

// ---- Speaker markers -------------------------------------------------------------------------

void NativeTranscriptTextView::paintEvent(QPaintEvent *event)
{
    QTextEdit::paintEvent(event);
    if (!m_renderedSnapshot || m_layout.spans.isEmpty())
        return;
    QPainter painter(viewport());
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(-horizontalScrollBar()->value(), -verticalScrollBar()->value());
    paintSpeakerMarkers(painter);
}

void NativeTranscriptTextView::paintSpeakerMarkers(QPainter &painter)
{
    const std::optional<core::SpeakerTimelineIdentity> selectedSpeaker =
        m_model ? m_model->selectedTimelineSpeaker() : std::nullopt;
    const QSet<int> &speaking = m_renderedSnapshot->speakingSegmentIDs;
    if (!selectedSpeaker && speaking.isEmpty())
        return;
    const double inset = m_geometry.inset < 0 ? 8 : m_geometry.inset;
    const double barX = std::clamp(inset - 5, 2.0, 8.0);
    const bool roomForDot = inset + kLinePadding >= 28;
    const int visibleTop = verticalScrollBar()->value();
    const int visibleBottom = visibleTop + viewport()->height();
    // Only the lines in view cost glyph geometry. Qt lays a new text out lazily, from the top:
    // a line it has not laid out yet lies below what is painted, and asking the text for its
    // bounds would lay out a large part of the rest of the text within this paint. So would a
    // line further down that still holds the lines of an earlier layout (before the text grew
    // or its width changed). The first line in view is found by halving among the lines, by
    // the place each was last laid out at, which costs no layout; those not laid out count as
    // below. Only the lines in view, which the paint has just laid out, are asked for bounds.
    QAbstractTextDocumentLayout *layout = document()->documentLayout();
    const auto laidOut = [](const QTextBlock &block) { return block.layout()->lineCount() > 0; };
    const auto lastBottom = [](const QTextBlock &block) {
        const QTextLayout *lines = block.layout();
        return lines->position().y() + lines->boundingRect().height();
    };
    int first = 0;
    for (int last = int(std::min<qsizetype>(document()->blockCount(), m_layout.spans.size())); first < last;) {
        const int middle = (first + last) / 2;
        const QTextBlock candidate = document()->findBlockByNumber(middle);
        if (laidOut(candidate) && lastBottom(candidate) < visibleTop)
            first = middle + 1;
        else
            last = middle;
    }
    QTextBlock block = document()->findBlockByNumber(first);
    for (qsizetype i = first; block.isValid() && laidOut(block) && i < m_layout.spans.size(); block = block.next(), ++i) {
        const QRectF bounds = layout->blockBoundingRect(block);
        if (bounds.top() > visibleBottom)
            break;
        const NativeTranscriptDocument::Span &span = m_layout.spans[i];
        const auto row = m_rowsById.constFind(span.id);
        if (row == m_rowsById.constEnd() || span.range.length == 0)
            continue;
        const bool marked = selectedSpeaker && *selectedSpeaker == row->speakerIdentity;
        const bool isSpeaking = speaking.contains(span.id);
        if (!marked && !isSpeaking)
            continue;
        const QRectF bar(barX, bounds.top(), 3, std::max(0.0, bounds.height() - kParagraphSpacing));
        const QColor color = speakerColor(row->speakerIdentity);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        if (marked)
            painter.drawRoundedRect(bar, 1, 1);
        if (isSpeaking) {
            if (roomForDot)
                painter.drawEllipse(QRectF(20, bar.top() + 5, 6, 6));
            else if (!marked)
                painter.drawRoundedRect(bar, 1, 1);
        }
    }
}

} // namespace orvella
