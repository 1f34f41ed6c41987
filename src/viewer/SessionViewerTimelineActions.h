#pragma once

#include <functional>

namespace orvella {

// The timeline edits of the open session, published (through `FocusedValues`) by the session
// viewer while the focus is inside it, and read by the Edit menu's timeline items.
struct SessionViewerTimelineActions
{
    std::function<void()> splitAtPlayhead;
    // Keeps what lies before the playhead.
    std::function<void()> keepBeforePlayhead;
    // Keeps what lies after the playhead.
    std::function<void()> keepAfterPlayhead;
    std::function<void()> removeSelection;
    std::function<void()> trimToSelection;
    std::function<void()> setSelectionStart;
    std::function<void()> setSelectionEnd;
    // The timeline can be edited now (edits allowed, none running).
    bool canMutate = false;
    // No edit is running and a time selection that does not cover the whole timeline exists.
    bool hasSelection = false;
    // A split at the playhead is possible.
    bool canSplit = false;
};

} // namespace orvella
