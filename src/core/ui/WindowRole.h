#pragma once

#include <QString>
#include <QtGlobal>

namespace orvella::core {

// How the desktop treats a window, as bits. Each bit maps to a window-manager trait on Linux
// (see the window-role accessor that writes them to a window).
namespace CollectionBehavior {
// A normal top-level window: listed in the task bar and the window switcher.
inline constexpr quint32 Managed = 1u << 0;
// A helper window kept out of the task bar and the window switcher.
inline constexpr quint32 Transient = 1u << 1;
// The window may be maximised or made full screen.
inline constexpr quint32 FullScreenPrimary = 1u << 2;
// The window is never maximised or made full screen.
inline constexpr quint32 FullScreenNone = 1u << 3;
} // namespace CollectionBehavior

// What a window role demands of its window.
struct WindowRolePolicy
{
    quint32 collectionBehaviorToSet = 0;
    quint32 ownedCollectionBehaviorMask = 0; // the bits the role decides; others are left alone
    bool notRestorable = false;              // never reopened or repositioned from a saved state

    // The behaviour a window must have: the role's bits, plus the current bits the role
    // does not own.
    quint32 applied(quint32 current) const
    {
        return collectionBehaviorToSet | (current & ~ownedCollectionBehaviorMask);
    }

    friend bool operator==(const WindowRolePolicy &, const WindowRolePolicy &) = default;
};

// The role of a window, chosen by its window identifier.
class WindowRole
{
public:
    enum Case {
        Library,   // the library window: the application's main, restorable window
        Auxiliary, // every other window: small, single-purpose, never restored
    };

    constexpr WindowRole(Case value = Library)
        : m_value(value)
    {
    }

    // "library" is the library role; every other identifier, also an unknown one, is
    // auxiliary.
    static WindowRole role(const QString &windowID);

    Case value() const { return m_value; }
    WindowRolePolicy policy() const;

    friend bool operator==(WindowRole a, WindowRole b) { return a.m_value == b.m_value; }

private:
    Case m_value;
};

} // namespace orvella::core
