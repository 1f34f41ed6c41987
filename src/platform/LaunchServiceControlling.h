#pragma once

#include <QString>

namespace orvella {

// The per-user service-manager job that starts the application at login and restarts it
// after a failure. Every operation drives the service manager's control tool and returns
// once it has exited; each throws an OrvellaError when the tool cannot be run.
class LaunchServiceControlling
{
public:
    virtual ~LaunchServiceControlling() = default;

    // True when the service manager knows the job and will start it.
    virtual bool isLoaded() = 0;
    // Installs the job's definition and enables it. True when the tool reported success.
    virtual bool load() = 0;
    // Disables the job so that the service manager does not start the application again.
    virtual void unload() = 0;
};

} // namespace orvella
