#pragma once

#include "library/LibraryCommandActions.h"
#include "viewer/SessionViewerTimelineActions.h"

#include <QList>
#include <QObject>
#include <QPointer>

class QAction;
class QKeyEvent;
class QMenu;

namespace orvella {

class FocusedValues;

// The open session's timeline edits (a group of the Edit menu) and the "Go" menu of numbered
// jumps to the first sessions (Ctrl+1...9) and sidebar items (Ctrl+Shift+1...9). The timeline
// items read the viewer's published `SessionViewerTimelineActions`; the Go menu is rebuilt from
// the window's `LibraryJumpAction` whenever it changes, and its items call the jump value the
// menu was built from.
//
// While installed on a window, a filter keeps two things right that shortcuts alone do not:
// the digit jumps fire on the digit key whatever the keyboard layout prints there (with Shift
// or without), and the bare keys of the timeline items (Backspace, I, O) never take typing
// from a focused text entry.
class SessionViewerCommands : public QObject
{
    Q_OBJECT
public:
    // `window` is the window whose keys the filter looks at (none: no filter); the registry is
    // the shared one when null.
    explicit SessionViewerCommands(QWidget *window, FocusedValues *values = nullptr, QObject *parent = nullptr);
    ~SessionViewerCommands() override;

    void addTimelineItems(QMenu *editMenu);
    // Fills `goMenu` (titled by the caller) with the jump items.
    void addGoItems(QMenu *goMenu);

    void refresh();

    QAction *splitAtPlayheadAction() const { return m_split; }
    QAction *keepBeforePlayheadAction() const { return m_keepBefore; }
    QAction *keepAfterPlayheadAction() const { return m_keepAfter; }
    QAction *removeSelectionAction() const { return m_removeSelection; }
    QAction *trimToSelectionAction() const { return m_trimToSelection; }
    QAction *setSelectionStartAction() const { return m_selectionStart; }
    QAction *setSelectionEndAction() const { return m_selectionEnd; }
    // The nine session jumps and the nine sidebar jumps; an unused one is hidden (and so has
    // no shortcut).
    const QList<QAction *> &sessionJumpActions() const { return m_sessionJumps; }
    const QList<QAction *> &sidebarJumpActions() const { return m_sidebarJumps; }
    QAction *goSeparator() const { return m_goSeparator; }

    // The digit 1...9 of a jump key press (Ctrl, or Ctrl+Shift, and a digit key, whatever the
    // layout prints on it), or 0.
    static int jumpDigit(const QKeyEvent *event);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The Go menu holds the jumps in use, in order.
    void fillGoMenu();
    QAction *makeTimelineAction(const QString &title, const char *name, void (*run)(const SessionViewerTimelineActions &));

    QPointer<QWidget> m_window;
    FocusedValues *m_values;
    QAction *m_split = nullptr;
    QAction *m_keepBefore = nullptr;
    QAction *m_keepAfter = nullptr;
    QAction *m_removeSelection = nullptr;
    QAction *m_trimToSelection = nullptr;
    QAction *m_selectionStart = nullptr;
    QAction *m_selectionEnd = nullptr;
    QList<QAction *> m_sessionJumps;
    QList<QAction *> m_sidebarJumps;
    QAction *m_goSeparator = nullptr;
    QPointer<QMenu> m_goMenu;
    // The jump value the Go menu shows; its items call its functions.
    std::optional<LibraryJumpAction> m_jump;
};

} // namespace orvella
