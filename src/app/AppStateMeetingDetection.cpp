/*
 * Starts and stops recordings from the meetings that configured applications appear to hold. A
 * monitor reads contexts, each observation goes to a lifecycle object, and that calls back into
 * AppState through the functions in Host. Whether the monitor runs follows the auto-record
 * setting, which is checked again on each configuration change. AppState in turn reaches the
 * current lifecycle through hooks that are published whenever one is created and withdrawn on
 * destruction. The monitor and the lifecycle are owned here, while references between them and the
 * state are weak.
 */
#include "app/AppStateMeetingDetection.h"

#include "app/AppState.h"
#include "core/config/ConfigurationManager.h"
#include "core/meetings/MeetingAssertionMatcher.h"
#include "core/meetings/ProcessPowerAssertionReader.h"
#include "os/meeting/InhibitorSnapshotReader.h"
#include "os/meeting/InstalledProcessIdentityReader.h"
#include "platform/Logger.h"
#include "platform/PowerAssertions.h"

#include <QPointer>

namespace orvella {

namespace {

const Logger &meetingDetectionLog()
{
    static const Logger log(QStringLiteral("AppState"));
    return log;
}

} // namespace

AppStateMeetingDetection::AppStateMeetingDetection(Host host, core::ConfigurationManager &configurationManager,
                                                   MeetingAssertionMonitor::ReadContexts defaultReadContexts, Clock *clock,
                                                   QObject *parent)
    : QObject(parent)
    , m_host(std::move(host))
    , m_configurationManager(configurationManager)
    , m_defaultReadContexts(std::move(defaultReadContexts))
    , m_clock(clock)
{
}

// The monitor is stopped and the published hooks withdrawn while the lifecycle member still
// exists; members are destroyed only after this body.
AppStateMeetingDetection::~AppStateMeetingDetection()
{
    if (m_meetingAssertionMonitor)
        m_meetingAssertionMonitor->stop();
    if (m_host.lifecycleDidChange)
        m_host.lifecycleDidChange(nullptr);
}

MeetingAssertionMonitor::ReadContexts AppStateMeetingDetection::configuredApplicationsReader(
    core::ConfigurationManager &configurationManager, std::shared_ptr<PowerAssertionSnapshotReading> snapshots,
    std::shared_ptr<ProcessCodeIdentityReading> identities)
{
    // Held as a plain pointer, so the manager must outlive the returned reader. The application
    // list is looked up inside the function, so a changed setting takes effect at the next read
    // without building a new reader.
    core::ConfigurationManager *configuration = &configurationManager;
    return MeetingAssertionMonitor::offMainThread([configuration, snapshots, identities](CancellationToken token) {
        const auto matches = core::MeetingAssertionMatcher::matches(configuration->configuration().general.meetingAutoRecordApps);
        return core::ProcessPowerAssertionReader::readContexts(matches, *snapshots, *identities, token);
    });
}

AppStateMeetingDetection *AppStateMeetingDetection::attach(AppState &appState, core::ConfigurationManager &configurationManager,
                                                           Clock *clock,
                                                           std::optional<MeetingAssertionMonitor::ReadContexts> readContexts)
{
    // The detection is a child of AppState and may be destroyed by QObject's destructor, after the
    // state's own members are gone. The weak pointer is null by then, so the final
    // lifecycleDidChange(nullptr) returns without touching them.
    QPointer<AppState> state(&appState);
    Host host;
    host.currentMeetingRecordingOwner = [state] { return state ? state->currentMeetingRecordingOwner() : MeetingRecordingOwner::none(); };
    host.startSessionForMeetingDetector = [state](core::MeetingContext context) -> QCoro::Task<bool> {
        if (!state)
            co_return false;
        auto starting = state->startSessionForMeetingDetector(context);
        const bool started = co_await std::move(starting);
        co_return started;
    };
    host.stopSessionForMeetingDetector = [state](core::MeetingContext context) -> QCoro::Task<> {
        if (!state)
            co_return;
        auto stopping = state->stopSessionForMeetingDetector(context);
        co_await std::move(stopping);
    };
    host.lifecycleDidChange = [state](MeetingAutomationLifecycle *lifecycle) {
        if (!state)
            return;
        if (!lifecycle) {
            state->meetingAutomation.reset();
            return;
        }
        // The hooks can outlive the lifecycle they were made for, so they hold it weakly and do
        // nothing once it is deleted.
        QPointer<MeetingAutomationLifecycle> weak(lifecycle);
        AppState::MeetingAutomationHooks hooks;
        hooks.recordingDidStopExplicitly = [weak](const std::optional<core::MeetingContext> &context) {
            if (weak)
                weak->recordingDidStopExplicitly(context);
        };
        hooks.resetOwnedMeeting = [weak] {
            if (weak)
                weak->resetOwnedMeeting();
        };
        state->meetingAutomation = hooks;
    };

    // A caller's own reader replaces the system-backed one, and then neither system reader is
    // created.
    if (!readContexts) {
        auto identities = std::make_shared<os::InstalledProcessIdentityReader>(
            os::InstalledProcessIdentityReader::Options{core::MeetingAssertionMatcher::installations()});
        auto snapshots = std::make_shared<os::InhibitorSnapshotReader>();
        readContexts = configuredApplicationsReader(configurationManager, snapshots, identities);
    }
    auto *detection = new AppStateMeetingDetection(std::move(host), configurationManager, std::move(*readContexts), clock, &appState);
    // Using the detection as context ends the connection with it. The returned task is not
    // awaited; it runs on by itself and logs its failures.
    connect(&configurationManager, &core::ConfigurationManager::configurationChanged, detection,
            [detection] { detection->applyMeetingDetectionEligibility(); });
    detection->configurePassiveMeetingDetection();
    return detection;
}

bool AppStateMeetingDetection::isArmed() const
{
    return m_configurationManager.configuration().general.isMeetingAutoRecordArmed();
}

void AppStateMeetingDetection::configurePassiveMeetingDetection(std::optional<MeetingAssertionMonitor::ReadContexts> readContexts)
{
    // An override applies to this monitor alone; the default is copied, not moved, so a later call
    // without an argument can still use it.
    auto read = readContexts ? std::move(*readContexts) : m_defaultReadContexts;
    if (m_meetingAssertionMonitor)
        m_meetingAssertionMonitor->stop();
    configureMeetingAutomation(confirmationDelay, signalLossGrace);

    QPointer<AppStateMeetingDetection> self(this);
    // The lifecycle is looked up on each observation, so a replacement made by
    // configureMeetingAutomation() is used from the next one on.
    auto observe = [self](std::optional<core::MeetingContext> context, QDateTime timestamp) -> QCoro::Task<> {
        if (!self || !self->m_meetingAutomationLifecycle)
            co_return;
        // Failures are logged and end here, so one bad observation does not throw into the
        // monitor.
        try {
            auto observing = self->m_meetingAutomationLifecycle->observe(context, timestamp);
            co_await std::move(observing);
        } catch (...) {
            meetingDetectionLog().error(QStringLiteral("Meeting detection lifecycle failed: ") + errorDescription(std::current_exception()));
        }
    };
    m_meetingAssertionMonitor = std::make_unique<MeetingAssertionMonitor>(std::move(read), std::nullopt, std::move(observe), m_clock);
    // The new monitor is not started by its construction; this starts it if the setting is armed.
    refreshMeetingDetectionObservation();
}

MeetingAutomationLifecycle *AppStateMeetingDetection::configureMeetingAutomation(double confirmationDelay, double signalLossGrace)
{
    // The host's functions hold the application state weakly; the lifecycle is owned here.
    auto lifecycle = std::make_unique<MeetingAutomationLifecycle>(
        confirmationDelay, signalLossGrace,
        [owner = m_host.currentMeetingRecordingOwner] { return owner ? owner() : MeetingRecordingOwner::none(); },
        [start = m_host.startSessionForMeetingDetector](core::MeetingContext context) -> QCoro::Task<bool> {
            if (!start)
                co_return false;
            auto starting = start(context);
            const bool started = co_await std::move(starting);
            co_return started;
        },
        [stop = m_host.stopSessionForMeetingDetector](core::MeetingContext context) -> QCoro::Task<> {
            if (!stop)
                co_return;
            auto stopping = stop(context);
            co_await std::move(stopping);
        });
    // A replaced lifecycle may still be inside an observation; it goes once that has ended.
    if (m_meetingAutomationLifecycle)
        m_meetingAutomationLifecycle.release()->deleteLater();
    m_meetingAutomationLifecycle = std::move(lifecycle);
    // Publishing the new lifecycle overwrites the hooks of the replaced one, so AppState stops
    // addressing an object that is about to be deleted.
    if (m_host.lifecycleDidChange)
        m_host.lifecycleDidChange(m_meetingAutomationLifecycle.get());
    return m_meetingAutomationLifecycle.get();
}

void AppStateMeetingDetection::refreshMeetingDetectionObservation()
{
    if (!m_meetingAssertionMonitor)
        return;
    // Runs on each configuration change, not only when the setting flips, so start() has to accept
    // a monitor that is already running and stop() one that is idle.
    if (isArmed())
        m_meetingAssertionMonitor->start();
    else
        m_meetingAssertionMonitor->stop();
}

QCoro::Task<> AppStateMeetingDetection::applyMeetingDetectionEligibility()
{
    if (isArmed()) {
        refreshMeetingDetectionObservation();
        co_return;
    }
    // The source of observations is stopped before the lifecycle is told to end, so the monitor is
    // not left feeding it meanwhile.
    if (m_meetingAssertionMonitor)
        m_meetingAssertionMonitor->stop();
    if (!m_meetingAutomationLifecycle)
        co_return;
    QPointer<MeetingAutomationLifecycle> lifecycle(m_meetingAutomationLifecycle.get());
    try {
        auto stopping = lifecycle->stopObservation();
        co_await std::move(stopping);
    } catch (...) {
        meetingDetectionLog().error(QStringLiteral("Failed to stop meeting detection: ") + errorDescription(std::current_exception()));
    }
}

// Afterwards there is no monitor, so later configuration changes cannot start one and a second
// call returns at once; configurePassiveMeetingDetection() would create a new one. The lifecycle
// stays until the destructor.
void AppStateMeetingDetection::shutdownMeetingDetection()
{
    if (!m_meetingAssertionMonitor)
        return;
    m_meetingAssertionMonitor->stop();
    // A read still in flight ends on its own; the monitor goes once the event loop runs again.
    m_meetingAssertionMonitor.release()->deleteLater();
}

} // namespace orvella
