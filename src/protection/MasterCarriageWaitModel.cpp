#include "protection/MasterCarriageWaitModel.h"

namespace orvella {

MasterCarriageWaitModel::MasterCarriageWaitModel(EnvelopeMigrationServicing *migrationService,
                                                 std::function<void()> onMasterAvailable, Clock &clock,
                                                 QObject *parent)
    : QObject(parent)
    , m_migrationService(migrationService)
    , m_onMasterAvailable(std::move(onMasterAvailable))
    , m_clock(clock)
{
}

void MasterCarriageWaitModel::start()
{
    // A loop that was stopped but has not yet noticed it is replaced by a fresh one.
    if ((m_polling && !m_task.isCancelled()) || m_masterArrived || m_lifetime.isReleased())
        return;
    m_polling = true;
    pollForMaster(m_task.reset());
}

void MasterCarriageWaitModel::stop() { m_task.cancel(); }

void MasterCarriageWaitModel::windowClosed()
{
    stop();
    m_lifetime.releaseWhenIdle();
}

QCoro::Task<> MasterCarriageWaitModel::pollForMaster(CancellationToken token)
{
    const auto work = m_lifetime.begin();
    while (!token.isCancelled()) {
        if (m_migrationService->hasMasterKey()) {
            m_masterArrived = true;
            m_polling = false;
            m_task.cancel();
            emit changed();
            if (m_onMasterAvailable)
                m_onMasterAvailable();
            co_return;
        }
        try {
            // The call is made outside the co_await expression: GCC 12 destroys the arguments
            // of an awaited call twice when it throws.
            QCoro::Task<> sleeping = m_clock.sleep(kPollInterval, token);
            co_await std::move(sleeping);
        } catch (const CancellationError &) {
            // A sleep cut short by the window going away is no error; the loop ends above.
        }
    }
    if (token.isCancelled() && m_task.isCancelled())
        m_polling = false;
}

} // namespace orvella
