#pragma once

#include <QStringList>

namespace orvella::core {

// A place in the library window that it can be sent to from outside: a list of sessions to
// show, or the settings mode (whose category is chosen separately).
class LibraryWorkspaceRoute
{
public:
    enum class Kind { Sessions, Settings };

    static LibraryWorkspaceRoute sessions(QStringList sessionIds)
    {
        LibraryWorkspaceRoute route(Kind::Sessions);
        route.m_sessionIds = std::move(sessionIds);
        return route;
    }
    // The route to one session: a sessions route of that session alone.
    static LibraryWorkspaceRoute session(QString sessionId) { return sessions(QStringList{std::move(sessionId)}); }
    static LibraryWorkspaceRoute settings() { return LibraryWorkspaceRoute(Kind::Settings); }

    Kind kind() const { return m_kind; }
    // The sessions to show, in order; empty for the settings route.
    const QStringList &sessionIds() const { return m_sessionIds; }

    friend bool operator==(const LibraryWorkspaceRoute &a, const LibraryWorkspaceRoute &b)
    {
        return a.m_kind == b.m_kind && a.m_sessionIds == b.m_sessionIds;
    }
    friend bool operator!=(const LibraryWorkspaceRoute &a, const LibraryWorkspaceRoute &b) { return !(a == b); }

private:
    explicit LibraryWorkspaceRoute(Kind kind)
        : m_kind(kind)
    {
    }

    Kind m_kind;
    QStringList m_sessionIds;
};

} // namespace orvella::core
