#pragma once

#include <QList>
#include <QString>

namespace orvella::core {

// What is known about one top-level window of the application when deciding whether the
// application should go back to the tray only.
struct UserFacingWindowFacts
{
    bool isVisible = false;
    QString title;
    bool isNormalLevel = true;          // not a pop-up, tool tip, splash or always-on-top window
    QString className;                  // the window's class name
    QString windowControllerClassName;  // class of the object that manages it; empty for none
};

// Which windows count as the user's own, open windows.
class UserFacingWindowPolicy
{
public:
    // A visible window at normal level that is not one of the toolkit's own helper windows
    // (the tray icon's embedding window, menus, tool tips).
    static bool isUserFacing(const UserFacingWindowFacts &window);

    // Whether an ordinary quit, which leaves the application in the tray, closes this window:
    // every user-facing one does.
    static bool shouldCloseOnTerminateCancel(const UserFacingWindowFacts &window);

    // True when none of the windows is user-facing.
    static bool shouldDemoteToAccessory(const QList<UserFacingWindowFacts> &windows);
};

} // namespace orvella::core
