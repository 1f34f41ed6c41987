#pragma once

#include "core/library/LibrarySidebarItem.h"
#include "core/library/LibraryWorkspaceLayout.h"
#include "core/library/LibraryWorkspaceRoute.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QUuid>

#include <optional>
#include <vector>

namespace orvella::core {

// One row of the library window's content list: a session (by identifier) in the sessions
// section, or a stored speaker (by UUID) in the speakers section.
class LibraryWorkspaceSelection
{
public:
    enum class Kind { session, speaker };

    static LibraryWorkspaceSelection session(QString sessionId);
    static LibraryWorkspaceSelection speaker(QUuid speakerId);

    Kind kind() const { return m_kind; }
    bool isSession() const { return m_kind == Kind::session; }
    bool isSpeaker() const { return m_kind == Kind::speaker; }
    // The session identifier; empty for a speaker.
    const QString &sessionId() const { return m_sessionId; }
    // The speaker's UUID; null for a session.
    const QUuid &speakerId() const { return m_speakerId; }

    friend bool operator==(const LibraryWorkspaceSelection &a, const LibraryWorkspaceSelection &b)
    {
        return a.m_kind == b.m_kind && a.m_sessionId == b.m_sessionId && a.m_speakerId == b.m_speakerId;
    }
    friend bool operator!=(const LibraryWorkspaceSelection &a, const LibraryWorkspaceSelection &b) { return !(a == b); }
    friend size_t qHash(const LibraryWorkspaceSelection &selection, size_t seed = 0)
    {
        return selection.isSession() ? qHash(selection.m_sessionId, seed) : qHash(selection.m_speakerId, seed ^ 0x5bd1e995u);
    }

private:
    LibraryWorkspaceSelection() = default;
    Kind m_kind = Kind::session;
    QString m_sessionId;
    QUuid m_speakerId;
};

// The part of a navigation that persists across launches, stored by the library window as
// its JSON encoding. It holds neither search text: what the user searched for would otherwise
// lie in the clear in the window's settings beside the encrypted library.
struct LibraryWorkspaceRestorationSnapshot
{
    LibrarySidebarItem sidebarItem;
    LibrarySidebarItem lastLibraryItem;
    std::optional<LibraryWorkspaceSelection> primarySelection;
    QSet<LibraryWorkspaceSelection> selectedItems;
    std::optional<LibraryWorkspaceSelection> anchorSelection;
    bool showsInspector = true;
    LibraryColumnVisibility visibleColumns;
    bool transcriptFocused = false;

    // Compact JSON, selections in a stable order.
    QByteArray encoded() const;
    // Reads `encoded()` back. None for data that is not such a snapshot; entries that cannot be
    // what they claim (an invalid session identifier, a malformed UUID, an unknown sidebar item)
    // are dropped on their own.
    static std::optional<LibraryWorkspaceRestorationSnapshot> decode(const QByteArray &data);

    bool operator==(const LibraryWorkspaceRestorationSnapshot &) const = default;
};

// Where the user is in the library window: the selected sidebar item, the last library item
// before the settings, the selected rows, the inspector, the visible columns, the transcript
// focus and both search texts, and a short back history (opening a session from a speaker's
// history records the speaker to go back to). A value type: every operation returns a new
// navigation.
class LibraryWorkspaceNavigation
{
public:
    // How many earlier states the back history keeps.
    static constexpr int maximumHistoryDepth = 16;

    LibrarySidebarItem sidebarItem;
    LibrarySidebarItem lastLibraryItem;
    std::optional<LibraryWorkspaceSelection> primarySelection;
    QSet<LibraryWorkspaceSelection> selectedItems;
    std::optional<LibraryWorkspaceSelection> anchorSelection;
    bool showsInspector = true;
    LibraryColumnVisibility visibleColumns;
    bool transcriptFocused = false;
    QString searchQuery;
    QString transcriptQuery;

    // An empty navigation: all sessions, nothing selected, no history.
    LibraryWorkspaceNavigation() = default;

    // The navigation with the route applied. A sessions route shows those sessions under the
    // sessions section's "all" view (the first one primary, all of them selected), clears the
    // library search text so that they are listed, and drops the back history; an empty list
    // only switches to that view. The settings route enters the settings and keeps everything
    // else for the way back.
    LibraryWorkspaceNavigation applying(const LibraryWorkspaceRoute &route) const;

    // The navigation with `selection` as its only and primary row, recording the current state
    // as the step to go back to. A session moves the sidebar to the sessions section's "all"
    // view unless a sessions item is already selected; a speaker keeps a speakers item (folder
    // included) and otherwise moves to the speakers section's "all" view.
    LibraryWorkspaceNavigation selectingPrimary(const LibraryWorkspaceSelection &selection) const;

    // Leaves the settings: `sidebarItem` becomes `lastLibraryItem`; the library fields stay.
    // Unchanged outside the settings.
    LibraryWorkspaceNavigation exitingSettings() const;

    // The previous state of the back history (with the rest of the history), or this
    // navigation unchanged when there is none.
    LibraryWorkspaceNavigation goingBack() const;
    bool canGoBack() const { return !m_history.empty(); }

    LibraryWorkspaceRestorationSnapshot restorationSnapshot() const;

    // The navigation stored in `data` (the JSON of a restoration snapshot), with `route`
    // applied on top when given. Never fails: empty or unreadable data gives a fresh navigation.
    static LibraryWorkspaceNavigation restored(const QByteArray &data, const std::optional<LibraryWorkspaceRoute> &route);

    friend bool operator==(const LibraryWorkspaceNavigation &a, const LibraryWorkspaceNavigation &b);
    friend bool operator!=(const LibraryWorkspaceNavigation &a, const LibraryWorkspaceNavigation &b) { return !(a == b); }

private:
    // The stored fields of `other`, without its history.
    void assignFields(const LibraryWorkspaceNavigation &other);
    std::vector<LibraryWorkspaceNavigation> m_history; // oldest first
};

} // namespace orvella::core
