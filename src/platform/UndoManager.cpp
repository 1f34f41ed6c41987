/*
 * Records handlers as undo steps, replays the top group on request and turns what those handlers
 * register into the opposite group. registerUndo() asks groupForRegistration() where a step
 * belongs, while run() takes a group off one stack, collects new registrations in m_runGroup and
 * pushes that onto the other stack. Work that answers after run() has ended files its opposite
 * through fileUndoStep() or fileRedoStep() instead. Changes to the stacks, names or busy targets
 * end in update(), which brings both actions in line with the stacks and emits changed().
 */
#include "platform/UndoManager.h"

#include <QAction>
#include <QKeySequence>

namespace orvella {

UndoManager::UndoManager(QObject *parent)
    : QObject(parent)
    , m_undoAction(new QAction(this))
    , m_redoAction(new QAction(this))
{
    m_undoAction->setObjectName(QStringLiteral("undoAction"));
    m_undoAction->setShortcut(QKeySequence::Undo);
    m_redoAction->setObjectName(QStringLiteral("redoAction"));
    m_redoAction->setShortcut(QKeySequence::Redo);
    connect(m_undoAction, &QAction::triggered, this, [this] { undo(); });
    connect(m_redoAction, &QAction::triggered, this, [this] { redo(); });
    update();
}

UndoManager::~UndoManager() = default;

// Picks the group by precedence: the running undo or redo, then the explicit group, then the open
// event group, then a new one. The pointer leads into a member or a list element, so use it before
// either stack changes.
UndoManager::Group *UndoManager::groupForRegistration()
{
    if (m_runGroup)
        return &*m_runGroup;
    if (m_explicitGroup)
        return &*m_explicitGroup;
    if (m_groupsByEvent && m_eventGroupOpen && !m_undoStack.isEmpty())
        return &m_undoStack.last();
    clearRedoStack();
    m_undoStack.append(Group{});
    if (m_groupsByEvent) {
        m_eventGroupOpen = true;
        const quint64 serial = ++m_eventSerial;
        // The queued call closes the group once control is back in the event loop. The serial
        // keeps an outdated call from closing a later group: if a group opens with serial 5,
        // undo() closes it (6) and a new registration opens another (7), the call holding 5 does
        // nothing.
        QMetaObject::invokeMethod(
            this,
            [this, serial] {
                if (serial == m_eventSerial)
                    closeEventGroup();
            },
            Qt::QueuedConnection);
    }
    return &m_undoStack.last();
}

void UndoManager::registerUndo(QObject *target, Handler handler)
{
    if (!isUndoRegistrationEnabled() || !target || !handler)
        return;
    watch(target);
    Group *group = groupForRegistration();
    group->steps.append(Step{target, std::move(handler)});
    update();
}

// During a run this renames the opposite step being collected, otherwise the explicit group or the
// top undo group, even one already closed. With none of these the name is dropped.
void UndoManager::setActionName(const QString &name)
{
    if (m_runGroup)
        m_runGroup->actionName = name;
    else if (m_explicitGroup)
        m_explicitGroup->actionName = name;
    else if (!m_undoStack.isEmpty())
        m_undoStack.last().actionName = name;
    update();
}

void UndoManager::fileRedoStep(QObject *target, const QString &actionName, Handler handler)
{
    if (!isUndoRegistrationEnabled() || !target || !handler)
        return;
    watch(target);
    m_redoStack.append(Group{{Step{target, std::move(handler)}}, actionName});
    update();
}

void UndoManager::fileUndoStep(QObject *target, const QString &actionName, Handler handler)
{
    if (!isUndoRegistrationEnabled() || !target || !handler)
        return;
    watch(target);
    // Without this, later registrations of the same event would join the filed step, because an
    // open event group is taken to be the last one on the undo stack.
    closeEventGroup();
    m_undoStack.append(Group{{Step{target, std::move(handler)}}, actionName});
    update();
}

bool UndoManager::canUndo() const { return !m_isUndoing && !m_isRedoing && isRunnable(m_undoStack); }
bool UndoManager::canRedo() const { return !m_isUndoing && !m_isRedoing && isRunnable(m_redoStack); }

QString UndoManager::undoActionName() const { return m_undoStack.isEmpty() ? QString() : m_undoStack.last().actionName; }
QString UndoManager::redoActionName() const { return m_redoStack.isEmpty() ? QString() : m_redoStack.last().actionName; }

QString UndoManager::undoMenuItemTitle() const
{
    const QString name = undoActionName();
    //: Edit menu item; %1 is the name of the step to undo
    return name.isEmpty() ? tr("Undo") : tr("Undo %1").arg(name);
}

QString UndoManager::redoMenuItemTitle() const
{
    const QString name = redoActionName();
    //: Edit menu item; %1 is the name of the step to redo
    return name.isEmpty() ? tr("Redo") : tr("Redo %1").arg(name);
}

void UndoManager::disableUndoRegistration() { ++m_disabledCount; }

void UndoManager::enableUndoRegistration()
{
    // A surplus enable is ignored; a negative count would read as disabled.
    if (m_disabledCount > 0)
        --m_disabledCount;
}

void UndoManager::setGroupsByEvent(bool value)
{
    m_groupsByEvent = value;
    if (!value)
        closeEventGroup();
}

void UndoManager::beginUndoGrouping()
{
    // Only the outermost begin opens a group. During a run none is opened, since registrations go
    // to m_runGroup, but the level still counts so that the matching end balances.
    if (m_groupingLevel++ == 0 && !m_runGroup) {
        closeEventGroup();
        m_explicitGroup = Group{};
    }
}

void UndoManager::endUndoGrouping()
{
    if (m_groupingLevel == 0)
        return;
    if (--m_groupingLevel > 0 || !m_explicitGroup)
        return;
    Group group = std::move(*m_explicitGroup);
    m_explicitGroup.reset();
    // An empty group leaves no step and keeps the redo stack.
    if (group.steps.isEmpty())
        return;
    clearRedoStack();
    m_undoStack.append(std::move(group));
    update();
}

void UndoManager::closeEventGroup()
{
    m_eventGroupOpen = false;
    // Makes the close call still queued for this group stale.
    ++m_eventSerial;
}

void UndoManager::clearRedoStack()
{
    if (!m_isRedoing)
        m_redoStack.clear();
}

// One busy target blocks its whole group, and groups further down are not tried instead.
bool UndoManager::isRunnable(const QList<Group> &stack) const
{
    if (stack.isEmpty())
        return false;
    for (const Step &step : stack.last().steps) {
        if (m_busyTargets.contains(step.target.data()))
            return false;
    }
    return true;
}

void UndoManager::undo() { run(true); }
void UndoManager::redo() { run(false); }

void UndoManager::run(bool undoing)
{
    closeEventGroup();
    if (m_isUndoing || m_isRedoing || m_explicitGroup)
        return;
    QList<Group> &from = undoing ? m_undoStack : m_redoStack;
    if (!isRunnable(from))
        return;
    // Taken off before any handler runs, since handlers may file steps on the same stack; the loop
    // walks this separate copy.
    const Group group = from.takeLast();
    // The opposite inherits the name, so undoing "Remove" offers redoing "Remove" unless a handler
    // renames it.
    m_runGroup = Group{{}, group.actionName};
    (undoing ? m_isUndoing : m_isRedoing) = true;
    update();
    for (auto step = group.steps.crbegin(); step != group.steps.crend(); ++step) {
        // Checked just before each call, as an earlier handler may have destroyed this target.
        if (step->target)
            step->handler();
    }
    (undoing ? m_isUndoing : m_isRedoing) = false;
    Group opposite = std::move(*m_runGroup);
    m_runGroup.reset();
    // Stays empty when the handlers registered nothing, for instance because their work is still
    // under way; no blank step is pushed then.
    if (!opposite.steps.isEmpty())
        (undoing ? m_redoStack : m_undoStack).append(std::move(opposite));
    update();
}

void UndoManager::removeAllActions()
{
    m_undoStack.clear();
    m_redoStack.clear();
    closeEventGroup();
    update();
}

void UndoManager::removeAllActions(QObject *target)
{
    const auto strip = [target](QList<Group> &stack) {
        // A target being destroyed has already cleared its QPointer when destroyed() arrives, so
        // forget() relies on the null test to find its steps.
        for (Group &group : stack)
            group.steps.removeIf([target](const Step &step) { return step.target.isNull() || step.target == target; });
        stack.removeIf([](const Group &group) { return group.steps.isEmpty(); });
    };
    strip(m_undoStack);
    strip(m_redoStack);
    update();
}

// Busy is a flag, not a count: one call with false ends it however often true was set.
void UndoManager::setTargetBusy(QObject *target, bool busy)
{
    if (!target)
        return;
    if (busy) {
        // Even a target without steps is watched, so its address leaves the busy set when it is
        // destroyed.
        watch(target);
        m_busyTargets.insert(target);
    } else {
        m_busyTargets.remove(target);
    }
    update();
}

bool UndoManager::isTargetBusy(QObject *target) const { return m_busyTargets.contains(target); }

void UndoManager::watch(QObject *target)
{
    if (m_watchedTargets.contains(target))
        return;
    m_watchedTargets.insert(target);
    connect(target, &QObject::destroyed, this, [this, target] { forget(target); });
}

void UndoManager::forget(QObject *target)
{
    // The address may be reused by a new object, which must then be watched afresh and not start
    // out busy.
    m_watchedTargets.remove(target);
    m_busyTargets.remove(target);
    removeAllActions(target);
}

void UndoManager::update()
{
    m_undoAction->setText(undoMenuItemTitle());
    m_undoAction->setEnabled(canUndo());
    m_redoAction->setText(redoMenuItemTitle());
    m_redoAction->setEnabled(canRedo());
    emit changed();
}

} // namespace orvella
