/*
 * Drives an UndoManager through small counters whose every change registers the step that reverses
 * it. A step that runs during undo registers its opposite for redo, and the other way round, so
 * one method serves both directions. Most tests switch off grouping by event, which makes each
 * registration a step of its own without an event loop pass. The rest covers grouping, disabled
 * registration, steps filed late, busy targets and the removal of a target's steps.
 */
#include "platform/UndoManager.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>

#include <memory>

using namespace orvella;

namespace {

// A counter edited through undoable steps, as a model does: each step sets the value and
// registers the step that sets it back.
class Counter : public QObject
{
public:
    // The manager is borrowed and must be alive whenever set() is called.
    explicit Counter(UndoManager *undo)
        : m_undo(undo)
    {
    }

    void set(int value, const QString &name)
    {
        const int previous = m_value;
        m_value = value;
        // The handler captures the old value and calls set() again, which registers the reverse in
        // turn. After set(1) and set(2) the top step holds 1; undoing it sets 1 and registers a
        // step holding 2 for redo.
        m_undo->registerUndo(this, [this, previous, name] { set(previous, name); });
        m_undo->setActionName(name);
    }

    int value() const { return m_value; }

private:
    UndoManager *m_undo;
    int m_value = 0;
};

} // namespace

TEST(UndoManagerTest, UndoAndRedoFollowTheFilingRuleAndTitleTheMenuItems)
{
    UndoManager undo;
    undo.setGroupsByEvent(false);
    Counter counter(&undo);
    EXPECT_FALSE(undo.undoAction()->isEnabled());
    EXPECT_EQ(undo.undoAction()->text(), QStringLiteral("Undo"));

    counter.set(1, QStringLiteral("One"));
    counter.set(2, QStringLiteral("Two"));
    EXPECT_EQ(undo.undoAction()->text(), QStringLiteral("Undo Two"));
    EXPECT_TRUE(undo.undoAction()->isEnabled());
    EXPECT_FALSE(undo.redoAction()->isEnabled());

    undo.undo();
    EXPECT_EQ(counter.value(), 1);
    EXPECT_EQ(undo.redoAction()->text(), QStringLiteral("Redo Two"));
    EXPECT_EQ(undo.undoAction()->text(), QStringLiteral("Undo One"));

    // Goes through the menu action, which has to do the same as calling redo() directly.
    undo.redoAction()->trigger();
    EXPECT_EQ(counter.value(), 2);
    // A redo files its opposite on the undo stack and keeps the rest of the redo stack.
    undo.undo();
    // Both steps are now undone, with "One" on top of "Two" on the redo stack. The redo below
    // takes "One" and sets 1, leaving "Two" as the single step to redo.
    undo.undo();
    EXPECT_EQ(counter.value(), 0);
    undo.redo();
    EXPECT_EQ(counter.value(), 1);
    EXPECT_EQ(undo.redoCount(), 1);
    EXPECT_EQ(undo.redoActionName(), QStringLiteral("Two"));

    // A new step clears the redo stack.
    counter.set(5, QStringLiteral("Five"));
    EXPECT_FALSE(undo.canRedo());
    // The undo stack holds "One" and "Five"; "Two" went with the redo stack.
    EXPECT_EQ(undo.undoCount(), 2);
}

TEST(UndoManagerTest, RegistrationsOfOneEventFormOneGroupUnlessGroupedExplicitly)
{
    UndoManager undo;
    Counter a(&undo);
    Counter b(&undo);
    a.set(1, QStringLiteral("A"));
    b.set(1, QStringLiteral("Both"));
    // The event pass closes the group holding the changes of both counters. Without it, the next
    // change would join that group and the count would be 1.
    QCoreApplication::processEvents();
    a.set(2, QStringLiteral("A again"));
    QCoreApplication::processEvents();
    ASSERT_EQ(undo.undoCount(), 2);

    undo.undo();
    EXPECT_EQ(a.value(), 1);
    // Reverts the first group: b's handler runs before a's, so "A" is the last name set and
    // replaces "Both".
    undo.undo();
    EXPECT_EQ(a.value(), 0);
    EXPECT_EQ(b.value(), 0);
    // Handlers run last registered first; the last one to name its opposite names the redo group.
    EXPECT_EQ(undo.redoActionName(), QStringLiteral("A"));

    // An explicit group, then undo() at once: the group runs even without an event pass.
    undo.removeAllActions();
    // From here groups are opened and closed by hand. Clearing the stacks left the counters as
    // they were, both at 0, which is the value the group must restore.
    undo.setGroupsByEvent(false);
    undo.beginUndoGrouping();
    undo.beginUndoGrouping();
    a.set(7, QStringLiteral("Nested"));
    undo.endUndoGrouping();
    b.set(7, QStringLiteral("Outer"));
    undo.undo(); // ignored while the group is open
    EXPECT_EQ(a.value(), 7);
    // Closes the outer level. The inner end left the group open, so both changes belong to one
    // step and a single undo reverts them.
    undo.endUndoGrouping();
    undo.undo();
    EXPECT_EQ(a.value(), 0);
    EXPECT_EQ(b.value(), 0);
}

TEST(UndoManagerTest, DisabledRegistrationNestsAndDropsSteps)
{
    UndoManager undo;
    undo.setGroupsByEvent(false);
    Counter counter(&undo);
    undo.disableUndoRegistration();
    undo.disableUndoRegistration();
    // Only the registration is dropped; the counter itself still changes to 1.
    counter.set(1, QStringLiteral("Dropped"));
    // Two disables need two enables, so registration remains off after this one.
    undo.enableUndoRegistration();
    EXPECT_FALSE(undo.isUndoRegistrationEnabled());
    counter.set(2, QStringLiteral("Dropped too"));
    undo.enableUndoRegistration();
    EXPECT_TRUE(undo.isUndoRegistrationEnabled());
    EXPECT_FALSE(undo.canUndo());
    counter.set(3, QStringLiteral("Kept"));
    EXPECT_EQ(undo.undoCount(), 1);
}

TEST(UndoManagerTest, StepsFiledLaterLandOnTheStackTheyAreFiledOn)
{
    // An asynchronous step: it runs now, and its opposite is filed when its work answers.
    UndoManager undo;
    undo.setGroupsByEvent(false);
    QObject target;
    std::function<void()> pending;
    QStringList ran;
    std::function<void(QString)> step = [&](QString name) {
        // Read now and captured below, because by the time the pending work runs the undo or redo
        // is over and the manager can no longer tell which it was.
        const bool undoing = undo.isUndoing();
        EXPECT_TRUE(undoing || undo.isRedoing());
        ran << name;
        // The direction and the name are captured by value, as they are gone once this call
        // returns. The rest is captured by reference and lives as long as the test.
        pending = [&, undoing, name] {
            const QString opposite = name == QStringLiteral("undo") ? QStringLiteral("redo") : QStringLiteral("undo");
            if (undoing)
                undo.fileRedoStep(&target, QStringLiteral("Edit"), [&, opposite] { step(opposite); });
            else
                undo.fileUndoStep(&target, QStringLiteral("Edit"), [&, opposite] { step(opposite); });
        };
    };
    undo.registerUndo(&target, [&] { step(QStringLiteral("undo")); });
    undo.setActionName(QStringLiteral("Edit"));
    QObject other;
    // Placed on the redo stack beforehand, to show that the late filings further down leave it
    // there.
    undo.fileRedoStep(&other, QStringLiteral("Older redo"), [] {});
    EXPECT_EQ(undo.redoCount(), 1) << "a direct filing does not clear the redo stack of ordinary registrations";

    undo.undo();
    EXPECT_FALSE(undo.canUndo());
    // The undo has already ended here, and only now is its opposite filed, on top of "Older redo".
    pending();
    EXPECT_EQ(undo.redoActionName(), QStringLiteral("Edit"));
    undo.redo();
    // The redo ran the step named "redo", so this files an "undo" step on the undo stack, and
    // "Older redo" is next to redo again.
    pending();
    EXPECT_EQ(undo.undoActionName(), QStringLiteral("Edit"));
    EXPECT_EQ(undo.redoActionName(), QStringLiteral("Older redo")) << "a redo's later opposite keeps the redo stack";
    EXPECT_EQ(ran, (QStringList{QStringLiteral("undo"), QStringLiteral("redo")}));
}

TEST(UndoManagerTest, ABusyTargetKeepsItsStepOnTheStackAndTheActionsDisabled)
{
    UndoManager undo;
    undo.setGroupsByEvent(false);
    Counter counter(&undo);
    counter.set(1, QStringLiteral("One"));
    undo.setTargetBusy(&counter, true);
    EXPECT_FALSE(undo.undoAction()->isEnabled());
    undo.undoAction()->trigger();
    // Calls undo() directly too, since a disabled action would hold back the trigger by itself.
    undo.undo();
    EXPECT_EQ(counter.value(), 1);
    EXPECT_EQ(undo.undoCount(), 1);
    undo.setTargetBusy(&counter, false);
    EXPECT_TRUE(undo.undoAction()->isEnabled());
    undo.undo();
    EXPECT_EQ(counter.value(), 0);
}

TEST(UndoManagerTest, ATargetsStepsLeaveBothStacksWhenRemovedOrDestroyed)
{
    UndoManager undo;
    undo.setGroupsByEvent(false);
    Counter kept(&undo);
    auto gone = std::make_unique<Counter>(&undo);
    auto removed = std::make_unique<Counter>(&undo);
    kept.set(1, QStringLiteral("Kept"));
    gone->set(1, QStringLiteral("Gone"));
    removed->set(1, QStringLiteral("Removed"));
    removed->set(2, QStringLiteral("Removed again"));
    undo.undo(); // "Removed again" moves to the redo stack
    ASSERT_EQ(undo.redoCount(), 1);

    // Takes "Removed again" from the redo stack and "Removed" from the undo stack, which brings
    // "Gone" to the top.
    undo.removeAllActions(removed.get());
    EXPECT_EQ(undo.redoCount(), 0);
    EXPECT_EQ(undo.undoActionName(), QStringLiteral("Gone"));
    // Destroying the target drops its step without an explicit call, so no handler is left holding
    // a dangling pointer to it.
    gone.reset();
    EXPECT_EQ(undo.undoCount(), 1);
    EXPECT_EQ(undo.undoActionName(), QStringLiteral("Kept"));
    undo.undo();
    EXPECT_EQ(kept.value(), 0);
    // The earlier undo took this counter from 2 back to 1; the last one reverted "Kept" alone.
    EXPECT_EQ(removed->value(), 1) << "a removed target's steps never run";
}
