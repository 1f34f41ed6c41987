#pragma once

#include "viewer/NativeTranscriptDocument.h"
#include "viewer/TranscriptSearch.h"

#include <QHash>
#include <QPointer>
#include <QTextEdit>

#include <optional>

class QPropertyAnimation;

namespace orvella {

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

Q_SIGNALS:
    void focusChanged(bool focused);
    // The text was built anew (the session or the rows changed).
    void rebuilt();

protected:
    void paintEvent(QPaintEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void rebuild(const NativeTranscriptViewSnapshot &snapshot);
    void restyleAllLines();
    void applyActiveStyle(int segmentId, bool active);
    void updateWrapWidth();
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
    QPropertyAnimation *m_followAnimation = nullptr;
};

} // namespace orvella
