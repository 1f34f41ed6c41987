#pragma once

#include <QString>
#include <QStringList>

namespace orvella {

// The per-user service-manager job under which the application is kept running (restarted
// after a failure). The job never starts the application at login by itself: what starts at
// login is the login item's alone, which starts the program through the job. The job is
// defined only while the login item asks for it. Every operation
// drives the service manager's control tool and returns once it has exited; each throws an
// OrvellaError when the tool cannot be run.
class LaunchServiceControlling
{
public:
    virtual ~LaunchServiceControlling() = default;

    // True when the service manager knows the job as this program defines it now.
    virtual bool isLoaded() = 0;
    // Installs (or brings up to date) the job's definition and has the service manager read
    // it; never arranges for it to start at login. True when the tool reported success.
    virtual bool load() = 0;
    // Removes the job's definition, when there is one, and has the service manager read the
    // change; a job running now goes on until it ends. True when a definition was removed.
    virtual bool remove() = 0;
    // Stops the job when it is what runs this process, so that the service manager does not
    // start the application again; a process started otherwise leaves the job alone. Answers
    // whether the job was asked to stop.
    virtual bool unload() = 0;
    // The command line that starts the program under the job.
    virtual QStringList startCommand() const = 0;
};

} // namespace orvella
