#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

class QAction;

namespace orvella {

// The undo and redo stacks of one window. Unlike QUndoStack, a step is a handler that may
// start asynchronous work and file its opposite step later, when that work has answered.
//
// Steps are filed in groups; one undo() or redo() runs every handler of the top group, last
// registered first. Filing rule: a registration while undoing goes to the redo stack, while
// redoing to the undo stack, and any other registration to the undo stack, clearing the redo
// stack. Registrations outside an explicit group join one group per pass of the event loop
// while `groupsByEvent()` is true.
//
// A handler holds its target weakly: it runs only while the target lives, and the target's
// steps leave both stacks when it is destroyed. A target that marks itself busy keeps Undo
// and Redo disabled while its step is on top, and its step stays on its stack.
class UndoManager : public QObject
{
    Q_OBJECT

public:
    using Handler = std::function<void()>;

    explicit UndoManager(QObject *parent = nullptr);
    ~UndoManager() override;

    void registerUndo(QObject *target, Handler handler);
    void setActionName(const QString &name);

    // Files one step straight onto the redo stack, or onto the undo stack without clearing the
    // redo stack: for the opposite step of an undo or redo whose work answered later.
    void fileRedoStep(QObject *target, const QString &actionName, Handler handler);
    void fileUndoStep(QObject *target, const QString &actionName, Handler handler);

    bool canUndo() const;
    bool canRedo() const;
    QString undoActionName() const;
    QString redoActionName() const;
    // "Undo Remove Selection", or "Undo" without a name.
    QString undoMenuItemTitle() const;
    QString redoMenuItemTitle() const;
    int undoCount() const { return int(m_undoStack.size()); }
    int redoCount() const { return int(m_redoStack.size()); }

    bool isUndoing() const { return m_isUndoing; }
    bool isRedoing() const { return m_isRedoing; }

    // Registration off and on; nests (registration is enabled again after as many enables as
    // disables).
    bool isUndoRegistrationEnabled() const { return m_disabledCount == 0; }
    void disableUndoRegistration();
    void enableUndoRegistration();

    bool groupsByEvent() const { return m_groupsByEvent; }
    void setGroupsByEvent(bool value);
    void beginUndoGrouping();
    void endUndoGrouping();
    int groupingLevel() const { return m_groupingLevel; }

    // Both close an open event group first. An explicit group still open is ignored.
    void undo();
    void redo();

    void removeAllActions();
    void removeAllActions(QObject *target);

    // While busy, a step of `target` on top of a stack neither runs nor leaves it.
    void setTargetBusy(QObject *target, bool busy);
    bool isTargetBusy(QObject *target) const;

    // For the window's Edit menu: titled by the top step, enabled while it can run.
    QAction *undoAction() const { return m_undoAction; }
    QAction *redoAction() const { return m_redoAction; }

signals:
    void changed();

private:
    struct Step
    {
        QPointer<QObject> target;
        Handler handler;
    };
    struct Group
    {
        QList<Step> steps;
        QString actionName;
    };

    Group *groupForRegistration();
    void closeEventGroup();
    void clearRedoStack();
    bool isRunnable(const QList<Group> &stack) const;
    void run(bool undoing);
    void watch(QObject *target);
    void forget(QObject *target);
    void update();

    QList<Group> m_undoStack; // top last
    QList<Group> m_redoStack;
    bool m_eventGroupOpen = false; // the top undo group still collects this event's registrations
    quint64 m_eventSerial = 0;
    std::optional<Group> m_explicitGroup; // between beginUndoGrouping() and the matching end
    std::optional<Group> m_runGroup;      // the opposites filed by a running undo or redo
    int m_groupingLevel = 0;
    int m_disabledCount = 0;
    bool m_groupsByEvent = true;
    bool m_isUndoing = false;
    bool m_isRedoing = false;
    QSet<QObject *> m_busyTargets;
    QSet<QObject *> m_watchedTargets;
    QAction *m_undoAction = nullptr;
    QAction *m_redoAction = nullptr;
};

} // namespace orvella
