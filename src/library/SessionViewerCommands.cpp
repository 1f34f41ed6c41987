/*
 * Creates the actions for editing the timeline and for jumping to numbered sessions and sidebar
 * entries, and keeps them in step with what FocusedValues publishes. Each change there runs
 * refresh, which sets enabled states, visibility and titles and then refills the Go menu. A
 * timeline action looks up the focused value again when it is triggered, while the jumps use the
 * copy that refresh stored in m_jump. An event filter on the application, installed when there is
 * a window, adds what the shortcuts cannot do alone: it leaves bare keys to text entries and
 * recognises digit keys by position.
 */
#include "library/SessionViewerCommands.h"

#include <algorithm>

#include "library/LibraryWorkspaceRules.h"
#include "platform/FocusedValues.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QWidget>

namespace orvella {

namespace {

QString tr(const char *text, const char *comment) { return QCoreApplication::translate("SessionViewerCommands", text, comment); }

// X keycodes (also those of Wayland's keymaps) of the digit row's 1...9 keys: the physical key,
// whatever the layout prints on it.
constexpr quint32 firstDigitKeycode = 10;
constexpr quint32 lastDigitKeycode = 18;

// The bare keys of the timeline items.
bool isBareTimelineKey(const QKeyEvent *event)
{
    // The keypad flag says where a key sits, not what it means, so it is dropped before the
    // comparison.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    // Backspace counts both plain and with Alt because both are timeline shortcuts. Other
    // combinations, such as Ctrl+Backspace, are not claimed here.
    if (event->key() == Qt::Key_Backspace)
        return modifiers == Qt::NoModifier || modifiers == Qt::AltModifier;
    return (event->key() == Qt::Key_I || event->key() == Qt::Key_O) && modifiers == Qt::NoModifier;
}

} // namespace

SessionViewerCommands::SessionViewerCommands(QWidget *window, FocusedValues *values, QObject *parent)
    : QObject(parent)
    , m_window(window)
    , m_values(values ? values : &FocusedValues::shared())
{
    // The lambdas capture nothing, which lets them convert to the plain function pointer that
    // makeTimelineAction takes.
    m_split = makeTimelineAction(tr("Split at Playhead", "Edit menu: split session at playhead"), "timeline-command-split",
                                 [](const SessionViewerTimelineActions &value) { value.splitAtPlayhead(); });
    m_split->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_B));
    m_keepBefore = makeTimelineAction(tr("Remove After Playhead", "Edit menu: drop everything after the playhead"),
                                      "timeline-command-remove-after",
                                      [](const SessionViewerTimelineActions &value) { value.keepBeforePlayhead(); });
    m_keepAfter = makeTimelineAction(tr("Remove Before Playhead", "Edit menu: drop everything before the playhead"),
                                     "timeline-command-remove-before",
                                     [](const SessionViewerTimelineActions &value) { value.keepAfterPlayhead(); });
    m_removeSelection = makeTimelineAction(tr("Remove Selection", "Edit menu: remove selected timeline range"),
                                           "timeline-command-remove-selection",
                                           [](const SessionViewerTimelineActions &value) { value.removeSelection(); });
    m_removeSelection->setShortcut(QKeySequence(Qt::Key_Backspace));
    m_trimToSelection = makeTimelineAction(tr("Trim to Selection", "Edit menu: keep selected timeline range"),
                                           "timeline-command-trim", [](const SessionViewerTimelineActions &value) { value.trimToSelection(); });
    m_trimToSelection->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Backspace));
    m_selectionStart = makeTimelineAction(tr("Set Selection Start", "Edit menu: set timeline selection in point"),
                                          "timeline-command-selection-start",
                                          [](const SessionViewerTimelineActions &value) { value.setSelectionStart(); });
    m_selectionStart->setShortcut(QKeySequence(Qt::Key_I));
    m_selectionEnd = makeTimelineAction(tr("Set Selection End", "Edit menu: set timeline selection out point"),
                                        "timeline-command-selection-end",
                                        [](const SessionViewerTimelineActions &value) { value.setSelectionEnd(); });
    m_selectionEnd->setShortcut(QKeySequence(Qt::Key_O));

    // The actions are appended in digit order, so digit n sits at index n - 1. Both refresh and
    // eventFilter rely on that.
    for (int digit = 1; digit <= 9; ++digit) {
        auto *session = new QAction(this);
        session->setObjectName(QStringLiteral("go-session-%1").arg(digit));
        // Qt's digit key codes are consecutive, so Key_0 + 3 is Key_3.
        session->setShortcut(QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_0 + digit)));
        session->setShortcutContext(Qt::WindowShortcut);
        // Stays hidden until refresh finds a published entry for this digit.
        session->setVisible(false);
        connect(session, &QAction::triggered, this, [this, digit] {
            // The digit is captured by value, but m_jump is read at the time of the press, so the
            // jump goes to the latest published callback.
            if (m_jump && m_jump->selectSession)
                m_jump->selectSession(digit);
        });
        m_sessionJumps.append(session);

        auto *sidebar = new QAction(this);
        sidebar->setObjectName(QStringLiteral("go-sidebar-%1").arg(digit));
        sidebar->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key(Qt::Key_0 + digit)));
        sidebar->setShortcutContext(Qt::WindowShortcut);
        sidebar->setVisible(false);
        connect(sidebar, &QAction::triggered, this, [this, digit] {
            if (m_jump && m_jump->selectSidebar)
                m_jump->selectSidebar(digit);
        });
        m_sidebarJumps.append(sidebar);
    }
    // An action of its own rather than one made by the menu, so that it survives each refill and
    // its visibility can be switched like that of the jumps.
    m_goSeparator = new QAction(this);
    m_goSeparator->setSeparator(true);
    m_goSeparator->setVisible(false);

    connect(m_values, &FocusedValues::changed, this, &SessionViewerCommands::refresh);
    // A filter on the application sees the events of every object in its thread, which is why
    // eventFilter first narrows them down to this window.
    if (m_window)
        qApp->installEventFilter(this);
    // Has to come after all actions exist, since refresh uses each of them without a null check.
    // It also picks up values published before the connection was made.
    refresh();
}

SessionViewerCommands::~SessionViewerCommands()
{
    // The application object may already be gone when this runs during shutdown.
    if (qApp)
        qApp->removeEventFilter(this);
}

QAction *SessionViewerCommands::makeTimelineAction(const QString &title, const char *name,
                                                   void (*run)(const SessionViewerTimelineActions &))
{
    auto *action = new QAction(title, this);
    action->setObjectName(QLatin1String(name));
    action->setShortcutContext(Qt::WindowShortcut);
    // The value is looked up at the moment of the trigger, so the command reaches the timeline
    // focused then, and does nothing if there is none.
    connect(action, &QAction::triggered, this, [this, run] {
        if (const auto timeline = m_values->focused<SessionViewerTimelineActions>())
            run(*timeline);
    });
    return action;
}

void SessionViewerCommands::addTimelineItems(QMenu *editMenu)
{
    // The menu does not take ownership: the actions stay children of this object, and the enabled
    // states set by refresh show in the menu directly.
    editMenu->addAction(m_split);
    editMenu->addAction(m_keepBefore);
    editMenu->addAction(m_keepAfter);
    editMenu->addSeparator();
    editMenu->addAction(m_removeSelection);
    editMenu->addAction(m_trimToSelection);
    editMenu->addSeparator();
    editMenu->addAction(m_selectionStart);
    editMenu->addAction(m_selectionEnd);
}

void SessionViewerCommands::addGoItems(QMenu *goMenu)
{
    // Remembered so that later refreshes can refill it. Before this call fillGoMenu returns early.
    m_goMenu = goMenu;
    fillGoMenu();
}

void SessionViewerCommands::fillGoMenu()
{
    if (!m_goMenu)
        return;
    // Only the jumps in use are in the menu: a screen reader lists hidden items too, as blank
    // ones. A jump out of the menu takes no key, as a hidden one did not.
    QList<QAction *> shown;
    for (const QList<QAction *> *jumps : {&m_sessionJumps, &m_sidebarJumps}) {
        for (QAction *action : *jumps) {
            if (action->isVisible())
                shown.append(action);
        }
        // Added after the sessions and before the sidebar entries. Two sessions and one sidebar
        // entry give four items, the third being the separator.
        if (jumps == &m_sessionJumps && m_goSeparator->isVisible())
            shown.append(m_goSeparator);
    }
    // Compared element by element: Qt's list comparison hands null to memcmp for empty lists.
    const QList<QAction *> current = m_goMenu->actions();
    // Titles and enabled states reach the menu through the actions themselves, so a refill is
    // needed just when the set of items or their order changes. The size test must come first,
    // because std::equal reads as many elements from the second list as the first one has.
    if (current.size() == shown.size() && std::equal(current.cbegin(), current.cend(), shown.cbegin()))
        return;
    // actions() returns a copy, so removing while looping is fine. Everything in the menu is taken
    // out, including items added from elsewhere, but removal does not delete the actions.
    for (QAction *action : m_goMenu->actions())
        m_goMenu->removeAction(action);
    m_goMenu->addActions(shown);
}

void SessionViewerCommands::refresh()
{
    const std::optional<SessionViewerTimelineActions> timeline = m_values->focused<SessionViewerTimelineActions>();
    // Both flags are false without a focused timeline. The conditions below test them before
    // reading through timeline, and the short-circuit keeps an empty optional from being
    // dereferenced.
    const bool canSplit = timeline && timeline->canSplit;
    const bool canMutate = timeline && timeline->canMutate;
    // A viewer that offers no split leaves the item off.
    m_split->setEnabled(canSplit && bool(timeline->splitAtPlayhead));
    m_keepBefore->setEnabled(canSplit);
    m_keepAfter->setEnabled(canSplit);
    // The two range commands need a selection to work on; setting its start or end does not, since
    // that is how one comes about.
    m_removeSelection->setEnabled(canMutate && timeline->hasSelection);
    m_trimToSelection->setEnabled(canMutate && timeline->hasSelection);
    m_selectionStart->setEnabled(canMutate);
    m_selectionEnd->setEnabled(canMutate);

    // Stored before the actions are updated, so the visible items and the callbacks they run come
    // from the same published value.
    m_jump = m_values->focused<LibraryJumpAction>();
    const QList<LibraryJumpItem> sessions = m_jump ? m_jump->sessions : QList<LibraryJumpItem>();
    const QList<LibraryJumpItem> sidebars = m_jump ? m_jump->sidebars : QList<LibraryJumpItem>();
    auto show = [](const QList<QAction *> &actions, const QList<LibraryJumpItem> &items) {
        for (qsizetype i = 0; i < actions.size(); ++i) {
            QAction *action = actions.at(i);
            // The publisher numbers its entries 1...9 in order; an entry's id is its digit.
            const auto item = std::find_if(items.begin(), items.end(), [i](const LibraryJumpItem &entry) { return entry.id == i + 1; });
            // An action without an entry is hidden, disabled and loses its title, so nothing of an
            // earlier entry stays behind.
            action->setVisible(item != items.end());
            action->setEnabled(item != items.end());
            // A title with "&" is shown as it is, not as a mnemonic.
            action->setText(item != items.end() ? QString(item->title).replace(QLatin1Char('&'), QStringLiteral("&&")) : QString());
        }
    };
    show(m_sessionJumps, sessions);
    show(m_sidebarJumps, sidebars);
    // The line is needed just when there is something on both sides of it.
    m_goSeparator->setVisible(!sessions.isEmpty() && !sidebars.isEmpty());
    // Must come last, because the menu is filled from the visibility set above.
    fillGoMenu();
}

int SessionViewerCommands::jumpDigit(const QKeyEvent *event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    // The match is exact: Ctrl+Alt+1 gives 0, which stands for no jump.
    if (modifiers != Qt::ControlModifier && modifiers != (Qt::ControlModifier | Qt::ShiftModifier))
        return 0;
    if (event->key() >= Qt::Key_1 && event->key() <= Qt::Key_9)
        return event->key() - Qt::Key_0;
    const quint32 keycode = event->nativeScanCode();
    // Falls back to the key's position when the layout yields no digit: keycode 10 gives 1, 12
    // gives 3 and 18 gives 9.
    if (keycode >= firstDigitKeycode && keycode <= lastDigitKeycode)
        return int(keycode - firstDigitKeycode) + 1;
    return 0;
}

bool SessionViewerCommands::eventFilter(QObject *watched, QEvent *event)
{
    // Both of these types arrive as QKeyEvent, which the cast below depends on.
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)
        return QObject::eventFilter(watched, event);
    auto *widget = qobject_cast<QWidget *>(watched);
    // Non-widget objects, such as the QWindow that receives the key first, are passed over, so the
    // press is not acted on there and again at the widget. Dialogs have a window of their own and
    // are left alone too.
    if (!widget || !m_window || widget->window() != m_window->window())
        return QObject::eventFilter(watched, event);
    auto *key = static_cast<QKeyEvent *>(event);

    if (event->type() == QEvent::ShortcutOverride) {
        // Typing in a text entry keeps its Backspace, I and O.
        if (isBareTimelineKey(key) && libraryIsEditingText(QApplication::focusWidget())) {
            // Qt sends ShortcutOverride before it looks for a matching shortcut. Accepting it
            // makes the key arrive as an ordinary press, so the entry gets the character and the
            // timeline command does not run.
            key->accept();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

    // A digit jump that no shortcut took: the layout printed something else on the digit key
    // (Ctrl+Shift+1 arrives as Ctrl+Shift+! on many layouts, Ctrl+1 as Ctrl+& on some).
    if (key->isAutoRepeat())
        return QObject::eventFilter(watched, event);
    const int digit = jumpDigit(key);
    // A key that arrives as a digit belongs to the actions' own shortcuts; just those recognised
    // by position go on from here.
    if (digit == 0 || (key->key() >= Qt::Key_1 && key->key() <= Qt::Key_9))
        return QObject::eventFilter(watched, event);
    const bool shift = key->modifiers() & Qt::ShiftModifier;
    // jumpDigit has let through only Ctrl or Ctrl+Shift, so Shift alone decides the list. A digit
    // from 1 to 9 gives an index from 0 to 8, within the nine actions made in the constructor.
    QAction *action = (shift ? m_sidebarJumps : m_sessionJumps).at(digit - 1);
    // Triggering a disabled action does nothing, yet returning true would still swallow the key,
    // so an unused digit is passed on instead.
    if (!action->isVisible() || !action->isEnabled())
        return QObject::eventFilter(watched, event);
    action->trigger();
    return true;
}

} // namespace orvella
