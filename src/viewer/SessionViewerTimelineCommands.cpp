// The viewer's timeline edits: the toolbar items the library window shows while the viewer is
// shown, and the value the Edit menu reads while the focus is inside the viewer.
#include "viewer/SessionViewerWindow.h"

#include "platform/FocusedValues.h"
#include "platform/SymbolImage.h"
#include "viewer/SessionViewerViewModel.h"

#include <QAction>

namespace orvella {

namespace {

using Edit = QCoro::Task<> (SessionViewerViewModel::*)();

// Runs an edit of the model as it is now; the action returns at once. The model files the
// step with its window's undo manager and reports failures in `timelineMutationError`.
QCoro::Task<> runEdit(QPointer<SessionViewerViewModel> model, Edit edit)
{
    // The weak pointer is taken by value into the coroutine. It is null if the model was destroyed
    // before the action was used, and then nothing runs.
    if (!model)
        co_return;
    try {
        // Awaited inside the try block so that a failure after a suspension is caught here too,
        // and not only one thrown at the start.
        co_await (model.data()->*edit)();
    } catch (...) {
        // The model reports its own failures.
    }
}

} // namespace

// Creates the five toolbar actions, publishes the menu's value, connects the model's signals and
// then sets the first state. It has to run before refreshTimelineCommands(), which uses the action
// pointers without a null check.
void SessionViewerContent::buildTimelineCommands()
{
    const QColor ink = palette().color(QPalette::ButtonText);
    // Builds one action owned by this widget and appends it to the toolbar list, so the order of
    // the calls below is the order of that list.
    auto make = [&](const QString &title, const char *identifier, const char *symbol, const QString &help, Edit edit) {
        auto *action = new QAction(symbolIcon(QLatin1String(symbol), ink), title, this);
        action->setObjectName(QLatin1String(identifier));
        action->setToolTip(help);
        // Disabled until refreshTimelineCommands() has asked the model, which happens at the end
        // of this method.
        action->setEnabled(false);
        connect(action, &QAction::triggered, this, [this, edit] {
            // The returned task is dropped; a QCoro task starts at once and runs on without its
            // handle.
            if (edit)
                runEdit(m_model, edit);
        });
        m_timelineToolbarActions.append(action);
        return action;
    };
    m_splitAction = make(tr("Split at Playhead", "Session viewer toolbar command"), "timeline-split-at-playhead", "scissors",
                         tr("Create before and after sessions at the playhead", "Session viewer split toolbar help"),
                         &SessionViewerViewModel::splitAtPlayhead);
    // The identifiers name what is kept, the titles what is removed.
    m_keepBeforeAction = make(tr("Remove After Playhead", "Session viewer toolbar command"), "timeline-keep-before-playhead",
                              "arrow.left.to.line", tr("Drop everything after the playhead", "Session viewer keep-before toolbar help"),
                              &SessionViewerViewModel::keepBeforePlayhead);
    m_keepAfterAction = make(tr("Remove Before Playhead", "Session viewer toolbar command"), "timeline-keep-after-playhead",
                             "arrow.right.to.line", tr("Drop everything before the playhead", "Session viewer keep-after toolbar help"),
                             &SessionViewerViewModel::keepAfterPlayhead);
    m_removeSelectionAction = make(tr("Remove Selection", "Session viewer toolbar command"), "timeline-remove-selection",
                                   "delete.left", QString(), &SessionViewerViewModel::removeSelection);
    m_trimToSelectionAction = make(tr("Trim to Selection", "Session viewer toolbar command"), "timeline-trim-to-selection",
                                   "crop", QString(), &SessionViewerViewModel::trimToSelection);

    // A function is published, not a finished value, so each call of it builds the actions and
    // flags from the state at that moment.
    FocusedValues::shared().publish<SessionViewerTimelineActions>(
        this, [this]() -> std::optional<SessionViewerTimelineActions> { return timelineActions(); });
    // These are the inputs of the enabled states and tooltips. Duration and exclusion ranges are
    // among them because they can change whether a selection still covers the whole timeline. A
    // new condition in refreshTimelineCommands() needs its signal here as well.
    if (m_model) {
        for (auto signal : {&SessionViewerViewModel::isTimelineMutationInProgressChanged, &SessionViewerViewModel::canMutateTimelineChanged,
                            &SessionViewerViewModel::canSplitAtPlayheadChanged, &SessionViewerViewModel::timeSelectionChanged,
                            &SessionViewerViewModel::timelineMutationHelpChanged, &SessionViewerViewModel::sourceDurationChanged,
                            &SessionViewerViewModel::sourceExclusionRangesChanged})
            connect(m_model, signal, this, &SessionViewerContent::refreshTimelineCommands);
    }
    refreshTimelineCommands();
}

// Shared by the toolbar and the published `hasSelection`, so both offer the selection edits under
// the same condition. Without a model it is false.
bool SessionViewerContent::canApplyTimelineCommand() const
{
    return m_model && m_model->canApplyTimelineSelectionMutation();
}

void SessionViewerContent::refreshTimelineCommands()
{
    // One condition serves all three playhead edits: where a split is not possible, removing what
    // lies before or after the playhead is not offered either.
    const bool canSplit = m_model && m_model->canSplitAtPlayhead();
    m_splitAction->setEnabled(canSplit);
    m_keepBeforeAction->setEnabled(canSplit);
    m_keepAfterAction->setEnabled(canSplit);
    const bool selection = canApplyTimelineCommand();
    m_removeSelectionAction->setEnabled(selection);
    m_trimToSelectionAction->setEnabled(selection);
    // Why the timeline cannot be edited, when the model says so, replaces both helps.
    const std::optional<QString> help = m_model ? m_model->timelineMutationHelp() : std::nullopt;
    m_removeSelectionAction->setToolTip(help.value_or(tr("Remove the selected range", "Session viewer toolbar help")));
    m_trimToSelectionAction->setToolTip(help.value_or(tr("Keep only the selected range", "Session viewer toolbar help")));
    // Comes last, so whoever reads the published value again finds it in step with the toolbar.
    FocusedValues::shared().invalidate();
}

// Builds closures that hold the model weakly and do not capture this widget. A copy kept by a menu
// can therefore outlive the widget, and its actions do nothing once the model is gone.
SessionViewerTimelineActions SessionViewerContent::timelineActions() const
{
    SessionViewerTimelineActions actions;
    QPointer<SessionViewerViewModel> model = m_model;
    // Wraps a model method in a closure that starts the edit and returns without waiting for it.
    auto edit = [model](Edit operation) { return [model, operation] { runEdit(model, operation); }; };
    actions.splitAtPlayhead = edit(&SessionViewerViewModel::splitAtPlayhead);
    actions.keepBeforePlayhead = edit(&SessionViewerViewModel::keepBeforePlayhead);
    actions.keepAfterPlayhead = edit(&SessionViewerViewModel::keepAfterPlayhead);
    actions.removeSelection = edit(&SessionViewerViewModel::removeSelection);
    actions.trimToSelection = edit(&SessionViewerViewModel::trimToSelection);
    // The selection marks act at once on the model shown now.
    actions.setSelectionStart = [model] {
        if (model)
            model->setSelectionStartAtPlayhead();
    };
    actions.setSelectionEnd = [model] {
        if (model)
            model->setSelectionEndAtPlayhead();
    };
    // Both conditions are needed: with editing allowed but an edit still running, the result is
    // false until that edit ends.
    actions.canMutate = m_model && m_model->canMutateTimeline() && !m_model->isTimelineMutationInProgress();
    actions.hasSelection = canApplyTimelineCommand();
    actions.canSplit = m_model && m_model->canSplitAtPlayhead();
    return actions;
}

} // namespace orvella
