#include "core/ui/WindowRole.h"

namespace orvella::core {

namespace {
constexpr quint32 kOwnedBits = CollectionBehavior::Managed | CollectionBehavior::Transient
                               | CollectionBehavior::FullScreenPrimary | CollectionBehavior::FullScreenNone;
}

WindowRole WindowRole::role(const QString &windowID)
{
    return windowID == QLatin1String("library") ? WindowRole(Library) : WindowRole(Auxiliary);
}

WindowRolePolicy WindowRole::policy() const
{
    switch (m_value) {
    case Library:
        return {CollectionBehavior::Managed | CollectionBehavior::FullScreenPrimary, kOwnedBits, false};
    case Auxiliary:
        // Windows opened from the tray must still be reachable from the task bar and the
        // window switcher, or they get lost behind other applications' windows.
        return {CollectionBehavior::Managed | CollectionBehavior::FullScreenNone, kOwnedBits, true};
    }
    return {};
}

} // namespace orvella::core
