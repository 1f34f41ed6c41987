#pragma once

#include "app/MeetingAssertionMonitor.h"
#include "app/MeetingAutomationLifecycle.h"
#include "app/MeetingRecordingOwner.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace orvella {

class AppState;
class Clock;
class PowerAssertionSnapshotReading;
class ProcessCodeIdentityReading;

namespace core {
class ConfigurationManager;
}

// The application state's meeting detection: the one assertion monitor and the one
// automation lifecycle, armed and disarmed by the configuration. It reaches the application
// state only through `Host`, whose functions hold the state weakly. Main thread.
class AppStateMeetingDetection : public QObject
{
    Q_OBJECT
public:
    static constexpr double confirmationDelay = 2.0;
    static constexpr double signalLossGrace = 3.0;

    // What the lifecycle needs of the application state's recording control.
    struct Host
    {
        std::function<MeetingRecordingOwner()> currentMeetingRecordingOwner;
        std::function<QCoro::Task<bool>(core::MeetingContext context)> startSessionForMeetingDetector;
        std::function<QCoro::Task<>(core::MeetingContext context)> stopSessionForMeetingDetector;
        // Tells the application state which lifecycle hears of explicit stops and of the end
        // of the detector's own recording.
        std::function<void(MeetingAutomationLifecycle *lifecycle)> lifecycleDidChange;
    };

    // `configurationManager` must outlive this object. `clock` drives sampling (the system
    // clock when null). `defaultReadContexts` is the read used when configuration passes none
    // (the configured-applications reader over the platform in production).
    AppStateMeetingDetection(Host host, core::ConfigurationManager &configurationManager,
                             MeetingAssertionMonitor::ReadContexts defaultReadContexts, Clock *clock = nullptr,
                             QObject *parent = nullptr);
    ~AppStateMeetingDetection() override;

    // Attaches meeting detection to the application state: a child of it, configured at once,
    // re-evaluated after every configuration change. Reads the platform's inhibitors unless
    // another read is given.
    static AppStateMeetingDetection *attach(AppState &appState, core::ConfigurationManager &configurationManager,
                                            Clock *clock = nullptr,
                                            std::optional<MeetingAssertionMonitor::ReadContexts> readContexts = std::nullopt);

    // The reader of the applications chosen in the configuration, read afresh at each call
    // off the main thread.
    static MeetingAssertionMonitor::ReadContexts configuredApplicationsReader(
        core::ConfigurationManager &configurationManager, std::shared_ptr<PowerAssertionSnapshotReading> snapshots,
        std::shared_ptr<ProcessCodeIdentityReading> identities);

    void configurePassiveMeetingDetection(std::optional<MeetingAssertionMonitor::ReadContexts> readContexts = std::nullopt);
    MeetingAutomationLifecycle *configureMeetingAutomation(double confirmationDelay, double signalLossGrace);
    void refreshMeetingDetectionObservation();
    QCoro::Task<> applyMeetingDetectionEligibility();
    void shutdownMeetingDetection();

    MeetingAutomationLifecycle *meetingAutomationLifecycle() const { return m_meetingAutomationLifecycle.get(); }
    MeetingAssertionMonitor *meetingAssertionMonitor() const { return m_meetingAssertionMonitor.get(); }

private:
    bool isArmed() const;

    Host m_host;
    core::ConfigurationManager &m_configurationManager;
    MeetingAssertionMonitor::ReadContexts m_defaultReadContexts;
    Clock *m_clock;
    std::unique_ptr<MeetingAutomationLifecycle> m_meetingAutomationLifecycle;
    std::unique_ptr<MeetingAssertionMonitor> m_meetingAssertionMonitor;
};

} // namespace orvella
