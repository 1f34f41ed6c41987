#pragma once

namespace orvella {

// Whether the desktop starts the application when the user logs in ("Launch at Login").
class LoginItemManaging
{
public:
    virtual ~LoginItemManaging() = default;

    // True while the application is registered to start at login.
    virtual bool isEnabled() = 0;
    // Registers the application to start at login, or removes that registration. Throws an
    // OrvellaError when the registration cannot be changed.
    virtual void setEnabled(bool enabled) = 0;
};

} // namespace orvella
