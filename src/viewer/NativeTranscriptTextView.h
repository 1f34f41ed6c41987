#pragma once

#include "viewer/NativeTranscriptDocument.h"
#include "viewer/TranscriptSearch.h"

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QTextEdit>

#include <memory>
#include <optional>

class QMenu;
class QPropertyAnimation;
class QTimer;

namespace orvella {

class FileSharing;
class SessionViewerViewModel;

// The transcript of the open session as one read-only, selectable text: one block per segment
// (time label, marker, speaker name, text) with a hanging indent, the line under the playhead
// tinted, speaker bars and dots painted in the left margin, a text width that follows the
// pane, and following of playback until the user scrolls.
//
// The text is rebuilt only when the session or the rows change; a playback tick restyles at
// most the two lines whose highlight changes. Main thread.
class NativeTranscriptTextView : public QTextEdit
{
    Q_OBJECT
public:
    // How wide the text is in a pane `contentWidth` wide: the horizontal inset grows from 8 to
    // 36 between 420 and 720, and the text is never narrower than 120 nor wider than 980.
    struct WrapGeometry
    {
        double inset = 8;
        double textWidth = 120;
        bool operator==(const WrapGeometry &) const = default;
    };
    static constexpr double kLinePadding = 5;
    static constexpr double kVerticalInset = 8;
    static WrapGeometry wrapGeometry(double contentWidth);

    // Where following scrolls so that a line whose top is `lineTop` sits in the band between 20 %
    // and 70 % of the visible height: at 35 %, within 0...maximumOrigin, never backward unless
    // allowed. None: the view stays where it is.
    static std::optional<double> followTarget(double lineTop, double visibleTop, double visibleHeight, double maximumOrigin,
                                              bool allowBackward);

    static constexpr int kFollowAnimationMilliseconds = 300;

    explicit NativeTranscriptTextView(SessionViewerViewModel *model, QWidget *parent = nullptr);
    ~NativeTranscriptTextView() override;

    // Brings the text, its styles, the width and the scroll position in step with `snapshot`.
    void render(const NativeTranscriptViewSnapshot &snapshot);

    const NativeTranscriptDocument::Layout &transcriptLayout() const { return m_layout; }
    const std::optional<NativeTranscriptViewSnapshot> &renderedSnapshot() const { return m_renderedSnapshot; }
    // The hanging indent of wrapped lines for a density.
    static double hangingIndent(core::LibraryDensity density);
    // Whether a follow scroll is animating now.
    bool isFollowAnimating() const;
    // The vertical scroll position (pixels from the top of the text).
    int scrollPosition() const;
    // The top of a segment's line in the text, or none when it is not shown.
    std::optional<double> lineTop(int segmentId) const;

    // ---- Selection, pointer and keys (NativeTranscriptTextViewInput.cpp) ----
    //
    // The model owns the selection shared with the timeline and the menus. The view keeps a
    // highlight of its own only while the model still holds exactly what the view last gave it
    // (`LocalSelectionProjection`); any change made elsewhere wins and collapses the highlight.

    // What the view last committed to the shared selection: one segment chosen in the time
    // column, or a text highlight.
    struct LocalSelectionProjection
    {
        std::optional<int> gutterSegmentId; // none: a text highlight
        NativeTranscriptSelectionSnapshot committedSelection;
    };
    const std::optional<LocalSelectionProjection> &localProjection() const { return m_projection; }
    // The model's selection as the view compares it.
    NativeTranscriptSelectionSnapshot modelSelectionSnapshot() const;
    // Drops the view's highlight when the model no longer holds what the view gave it, or the
    // text shows another session than the model's.
    void reconcileSharedSelection();

    // ---- Context menu (NativeTranscriptTextViewMenu.cpp) ----

    // The standard menu of the text with the transcript's items for a secondary click at `point`
    // (viewport coordinates). The caller owns the menu.
    QMenu *buildContextMenu(const QPoint &point);
    // The segments the menu acts on: those a highlight touches; else the line under the
    // pointer; else the shared selection.
    QSet<int> actionSegmentIDs(const QPoint &point) const;
    // How files are shared (the desktop portal unless replaced); whether sharing can be offered
    // is asked again at once, and again each time the menu opens.
    void setFileSharing(std::shared_ptr<FileSharing> sharing);
    bool isSharingAvailable() const { return m_sharingAvailable; }

Q_SIGNALS:
    // "Save Audio Range, Including Gaps…" was chosen for these segments: the pane asks where.
    void saveAudioRequested(const QSet<int> &segmentIds);
    // A share chosen from the menu could not be handed over; `reason` says why.
    void shareRefused(const QString &reason);
    // Whether sharing can be offered was found out anew.
    void sharingAvailabilityChanged(bool available);
    // Reported one event-loop turn after the focus moved: true while this view is its window's
    // focus widget.
    void focusChanged(bool focused);
    // The text was built anew (the session or the rows changed).
    void rebuilt();

protected:
    void paintEvent(QPaintEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    // Asks whether sharing can be offered, unless a question is already out.
    void refreshSharingAvailability();
    // Hands `path` to the sharing service; says why when there is no file or it is refused.
    void shareFile(std::optional<QString> path);
    // Who is changing the text cursor: the user (published) or the view itself (ignored).
    enum class SelectionOrigin { user, view };
    // Marks the view as the one changing the cursor, and puts back what was there before.
    class OriginGuard
    {
    public:
        explicit OriginGuard(NativeTranscriptTextView &view)
            : m_view(view)
            , m_saved(view.m_selectionOrigin)
        {
            view.m_selectionOrigin = SelectionOrigin::view;
        }
        ~OriginGuard() { m_view.m_selectionOrigin = m_saved; }
        OriginGuard(const OriginGuard &) = delete;
        OriginGuard &operator=(const OriginGuard &) = delete;

    private:
        NativeTranscriptTextView &m_view;
        SelectionOrigin m_saved;
    };
    // Selection and input (NativeTranscriptTextViewInput.cpp)
    // Where a published selection came from: a line of the time column, or a text highlight
    // (no segment). A selection published without a source leaves the view no highlight.
    struct SelectionSource
    {
        std::optional<int> gutterSegmentId;
    };
    void publishTranscriptSelection(const QSet<int> &ids, std::optional<SelectionSource> source);
    void textSelectionChanged();
    void restoreSelection(bool sameSession, const std::optional<LocalSelectionProjection> &projection,
                          NativeTranscriptDocument::TextRange selectedRange, const NativeTranscriptDocument::Layout &previous);
    void placeCaret(qsizetype position);
    int countClick(const QMouseEvent &event);
    bool handlePress(const QMouseEvent &event, int clickCount);
    bool claimsKey(const QKeyEvent &event);
    // The line of the caret while nothing is highlighted, when it is system-audio speech.
    std::optional<int> caretSystemAudioSegment();
    // Ctrl+I: the picker for the selected system-audio speech, else for the caret's line; false
    // when neither holds any.
    bool identifySelectedOrCaretSpeech();
    void reportFocusLater();
    std::optional<QString> modelSessionId() const;
    // Context menu (NativeTranscriptTextViewMenu.cpp)
    void appendSnippetItems(QMenu *menu, const QSet<int> &acting);


    class LineFormats;
    void rebuild(const NativeTranscriptViewSnapshot &snapshot);
    // Building a long text: lines up to `end` (exclusive) appended after the built ones; every
    // line through `index`; all of it (before anything the user does reaches the text); the
    // next few, at a turn of the event loop.
    void appendLines(QTextDocument &document, qsizetype end);
    void buildLinesThrough(qsizetype index);
    void buildWholeText();
    void buildNextLines();
    void layOutAhead();
    void layOutNextLines();
    void restyleAllLines();
    void applyActiveStyle(int segmentId, bool active);
    void updateWrapWidth();
    // The root frame's margins for the current inset.
    void applyInset(QTextDocument &document) const;
    // Shows the vertical scroll bar now, whatever the text attached, when `text` is certain to
    // be taller than the view; true when it did (the caller puts the policy back).
    bool holdScrollBarFor(const QTextDocument &text);
    void scrollToActiveIfNeeded(bool animated);
    void follow(double top, bool animated, bool allowBackward);
    void userScrolled();
    void paintSpeakerMarkers(QPainter &painter);
    QTextCharFormat gutterFormat(bool active) const;
    QTextCharFormat cueFormat(const core::SpeakerTimelineIdentity &speaker) const;
    QTextCharFormat bodyFormat(bool active) const;
    QTextBlockFormat blockFormat(bool active) const;
    QColor speakerColor(const core::SpeakerTimelineIdentity &speaker) const;

    QPointer<SessionViewerViewModel> m_model;
    NativeTranscriptDocument::Layout m_layout;
    QHash<int, NativeTranscriptViewSnapshot::Row> m_rowsById;
    std::optional<NativeTranscriptViewSnapshot> m_renderedSnapshot;
    bool m_isProgrammaticScroll = false;
    bool m_wasAutoScrollEnabled = true;
    std::optional<int> m_lastAutoScrollId;
    WrapGeometry m_geometry{-1, -1};
    // A rebuilt text is being attached: m_layout is already the new text's.
    bool m_attachingText = false;
    QPropertyAnimation *m_followAnimation = nullptr;
    // The lines are laid out ahead of scrolling, a few at each turn of the event loop.
    QTimer *m_layOutAhead = nullptr;
    int m_laidOutLines = 0;
    // A text longer than kLinesBuiltAtOnce lines gets its first lines (kFirstLines, and as many
    // past the playhead's) when it is rebuilt, and kLinesPerTurn more at each turn of the event
    // loop until it is whole: lines put into the shown text are laid out at once, a few
    // milliseconds for these. The first m_builtLines lines of m_layout are in the document.
    static constexpr qsizetype kLinesBuiltAtOnce = 2500;
    static constexpr qsizetype kFirstLines = 200;
    static constexpr qsizetype kLinesPerTurn = 60;
    QTimer *m_buildAhead = nullptr;
    qsizetype m_builtLines = 0;

    // Selection and input
    std::optional<LocalSelectionProjection> m_projection;
    SelectionOrigin m_selectionOrigin = SelectionOrigin::user;
    // The view's own click counting (the time column and the triple click are the view's).
    int m_clickCount = 0;
    quint64 m_lastClickTime = 0;
    QPointF m_lastClickPosition;
    // A press the view handled itself: the drag that follows selects nothing.
    bool m_pressHandled = false;
    QPoint m_lastMenuPoint;
    // Sharing is offered by what the last check found; a check never blocks the menu.
    std::shared_ptr<FileSharing> m_sharing;
    bool m_sharingAvailable = false;
    bool m_checkingSharing = false;
};

} // namespace orvella
