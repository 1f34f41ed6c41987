/*
 * Takes Escape and space bar presses away from the focused widget when the library window has a
 * use for them. update() derives two flags from the window's state and keeps a single filter on
 * the application while either is set. For a candidate press, eventFilter() gathers the focus,
 * modal and popup facts into a LibraryKeyFacts and hands them to two predicates that read only the
 * event and those facts. A press that is acted on is consumed; the others go on to their widget.
 */
#include "library/LibraryKeyCatchers.h"

#include "core/library/LibraryViewModel.h"
#include "library/LibraryView.h"
#include "library/LibraryWorkspaceRules.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QKeyEvent>
#include <QKeySequenceEdit>
#include <QWindow>

namespace orvella {

namespace {

// Walks from the focus widget up through its parents, so focus on a child inside a combo box or
// button counts as focus on the control itself.
bool focusBlocksSpace(const QWidget *focus)
{
    if (libraryIsEditingText(focus))
        return true;
    for (const QWidget *widget = focus; widget; widget = widget->parentWidget()) {
        if (qobject_cast<const QAbstractButton *>(widget) || qobject_cast<const QAbstractSlider *>(widget)
            || qobject_cast<const QComboBox *>(widget))
            return true;
        // The window itself has been tested by now. A dialog's parent is a widget of another
        // window, so going on would judge controls the focus is not in.
        if (widget->isWindow())
            break;
    }
    return false;
}

bool focusRecordsShortcut(const QWidget *focus)
{
    for (const QWidget *widget = focus; widget; widget = widget->parentWidget()) {
        if (qobject_cast<const QKeySequenceEdit *>(widget))
            return true;
        if (widget->isWindow())
            break;
    }
    return false;
}

} // namespace

bool librarySettingsEscapeTakesKey(const QKeyEvent &event, const LibraryKeyFacts &facts)
{
    // Unlike the space rule, this one does not ask for windowIsActive.
    return event.key() == Qt::Key_Escape && facts.eventInWindow && !facts.sheetOrModal && !facts.popupOpen
           && !facts.focusRecordsShortcut;
}

bool librarySpaceTogglesPlayback(const QKeyEvent &event, const LibraryKeyFacts &facts)
{
    // A held key sends auto-repeat presses, which would flip playback on and off until it is
    // released.
    if (event.key() != Qt::Key_Space || event.text() != QStringLiteral(" ") || event.isAutoRepeat())
        return false;
    // Keypad alone is masked away and passes; Shift with Keypad still leaves Shift and is refused.
    const Qt::KeyboardModifiers modifiers = event.modifiers() & ~Qt::KeypadModifier;
    if (modifiers != Qt::NoModifier)
        return false;
    return facts.windowIsActive && facts.eventInWindow && !facts.sheetOrModal && !facts.popupOpen && !facts.focusBlocksSpace;
}

LibraryKeyFacts libraryKeyFacts(const QWidget *window, const QObject *receiver)
{
    // The facts start out false, so with a null window eventInWindow and windowIsActive stay false
    // and both rules refuse the key.
    LibraryKeyFacts facts;
    const QWidget *top = window ? window->window() : nullptr;
    const QWidget *target = qobject_cast<const QWidget *>(receiver);
    if (!target) {
        // Key events reach the window's QWindow before its widgets.
        if (const auto *handle = qobject_cast<const QWindow *>(receiver))
            facts.eventInWindow = top && top->windowHandle() == handle;
    } else {
        // A dialog owned by the library window is a window of its own, so presses inside it do not
        // count as the library's.
        facts.eventInWindow = top && target->window() == top;
    }
    facts.windowIsActive = top && QApplication::activeWindow() == top;
    const QWidget *modal = QApplication::activeModalWidget();
    const auto *activeDialog = qobject_cast<const QDialog *>(QApplication::activeWindow());
    // An active dialog blocks the keys even when it is not modal. The top window is excepted, or a
    // library shown inside a dialog would block itself.
    facts.sheetOrModal = modal != nullptr || (activeDialog && activeDialog != top);
    facts.popupOpen = QApplication::activePopupWidget() != nullptr;
    const QWidget *focus = QApplication::focusWidget();
    facts.focusBlocksSpace = focusBlocksSpace(focus);
    facts.focusRecordsShortcut = focusRecordsShortcut(focus);
    return facts;
}

LibraryKeyCatchers::LibraryKeyCatchers(LibraryView &window)
    : QObject(&window)
    , m_window(window)
{
    connect(&m_window, &LibraryView::paneChanged, this, &LibraryKeyCatchers::update);
    connect(&m_window, &LibraryView::libraryReadyChanged, this, &LibraryKeyCatchers::update);
    connect(m_window.model(), &core::LibraryViewModel::primarySessionIdChanged, this, &LibraryKeyCatchers::update);
    update();
}

LibraryKeyCatchers::~LibraryKeyCatchers()
{
    // qApp is null once the application object is gone, and then there is nothing to remove the
    // filter from.
    if (m_filterInstalled && qApp)
        qApp->removeEventFilter(this);
}

void LibraryKeyCatchers::update()
{
    m_escapeInstalled = m_window.pane() == core::LibraryWorkspacePane::settings;
    // The space bar belongs to the player only where the player is: the sessions pane of an
    // open library. A session left open behind the speakers or the settings keeps no claim.
    m_spaceInstalled = m_window.isLibraryReady() && m_window.pane() == core::LibraryWorkspacePane::sessions
                       && m_window.playbackActions().has_value();
    const bool wanted = m_escapeInstalled || m_spaceInstalled;
    // Going from the settings straight to a session with playback changes both flags but leaves
    // wanted true, so the filter stays installed untouched.
    if (wanted == m_filterInstalled)
        return;
    m_filterInstalled = wanted;
    if (wanted)
        qApp->installEventFilter(this);
    else
        qApp->removeEventFilter(this);
}

bool LibraryKeyCatchers::eventFilter(QObject *watched, QEvent *event)
{
    // Only presses meant for a widget: the press reaches the QWindow first and then the focus
    // widget; it is examined once, at the widget.
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType())
        return QObject::eventFilter(watched, event);
    const auto *key = static_cast<const QKeyEvent *>(event);
    if (key->key() != Qt::Key_Escape && key->key() != Qt::Key_Space)
        return QObject::eventFilter(watched, event);
    const LibraryKeyFacts facts = libraryKeyFacts(&m_window, watched);
    // The pane is read again here, so Escape depends on what is shown at the press and not only on
    // the flag from the last update().
    if (m_escapeInstalled && m_window.pane() == core::LibraryWorkspacePane::settings && librarySettingsEscapeTakesKey(*key, facts)) {
        m_window.exitSettings();
        return true;
    }
    if (m_spaceInstalled && librarySpaceTogglesPlayback(*key, facts)) {
        // The actions are fetched at the press. If there are none by now, the space goes on to the
        // focus widget instead of being swallowed.
        if (const std::optional<SessionViewerPlaybackActions> playback = m_window.playbackActions()) {
            playback->toggle();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace orvella
