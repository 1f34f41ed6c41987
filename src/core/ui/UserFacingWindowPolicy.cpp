#include "core/ui/UserFacingWindowPolicy.h"

#include <algorithm>
#include <array>

namespace orvella::core {

namespace {
// Top-level windows that the toolkit makes by itself. The tray icon's embedding window on X11
// is visible and at normal level, so the level alone does not rule it out.
constexpr std::array<const char *, 3> kToolkitWindowClasses{"QSystemTrayIconSys", "QMenu", "QTipLabel"};
} // namespace

bool UserFacingWindowPolicy::isUserFacing(const UserFacingWindowFacts &window)
{
    if (!window.isVisible || !window.isNormalLevel)
        return false;
    return std::none_of(kToolkitWindowClasses.begin(), kToolkitWindowClasses.end(),
                        [&](const char *name) { return window.className == QLatin1String(name); });
}

bool UserFacingWindowPolicy::shouldCloseOnTerminateCancel(const UserFacingWindowFacts &window)
{
    return isUserFacing(window);
}

bool UserFacingWindowPolicy::shouldDemoteToAccessory(const QList<UserFacingWindowFacts> &windows)
{
    return std::none_of(windows.begin(), windows.end(), isUserFacing);
}

} // namespace orvella::core
