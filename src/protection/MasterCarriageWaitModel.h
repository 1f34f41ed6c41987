#pragma once

#include "platform/Clock.h"
#include "platform/EnvelopeMigrationServicing.h"
#include "platform/TaskHandle.h"
#include "platform/ModelLifetime.h"

#include <QObject>

#include <chrono>
#include <functional>

namespace orvella {

// State of the key-wait window: asks every 3 seconds whether the library's master key has
// reached this computer and, the first time it has, reports it once.
class MasterCarriageWaitModel : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kPollInterval{3000};

    MasterCarriageWaitModel(EnvelopeMigrationServicing *migrationService, std::function<void()> onMasterAvailable,
                            Clock &clock = Clock::system(), QObject *parent = nullptr);

    bool masterArrived() const { return m_masterArrived; }
    bool isPolling() const { return m_polling; }

    // Starts the polling loop (the window appeared); does nothing while it runs or after the
    // key has arrived.
    void start();
    // Ends the loop at its next step (the window disappeared).
    void stop();
    // The window is going away: ends the loop and deletes the model once it has returned.
    void windowClosed();

signals:
    void changed();

private:
    QCoro::Task<> pollForMaster(CancellationToken token);

    EnvelopeMigrationServicing *m_migrationService;
    std::function<void()> m_onMasterAvailable;
    Clock &m_clock;
    ModelLifetime m_lifetime{this};
    TaskHandle m_task;
    bool m_masterArrived = false;
    bool m_polling = false;
};

} // namespace orvella
