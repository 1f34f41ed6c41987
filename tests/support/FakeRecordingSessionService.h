#pragma once

#include "platform/AppStateRecordingSessionService.h"

#include <QObject>

#include <deque>
#include <memory>
#include <vector>

namespace orvella::test {

// A recording engine that records nothing: starts and stops follow a script, and a test can
// hold a start or a stop open to overlap it with other requests. State changes are reported
// through the callbacks the way the real engine reports them.
class FakeRecordingSessionService final : public QObject, public AppStateRecordingSessionService
{
    Q_OBJECT
public:
    ~FakeRecordingSessionService() override;

    // The outcome of the next start; a start without a scripted outcome succeeds.
    void failNextStart(std::exception_ptr error) { m_startOutcomes.push_back(std::move(error)); }
    // Starts and stops wait for `release...()` while held.
    void holdStarts(bool hold) { m_holdStarts = hold; }
    void holdStops(bool hold) { m_holdStops = hold; }
    void releaseStarts() { emit startsReleased(); }
    void releaseStops() { emit stopsReleased(); }
    // Every stop until cleared fails to save: the session stays pending.
    void setSaveFails(bool fails) { m_saveFails = fails; }
    // The error the failed saves report.
    void setSaveError(std::shared_ptr<const OrvellaError> error) { m_saveError = std::move(error); }
    void setTerminalStopFailure(std::shared_ptr<const OrvellaError> error) { m_terminal = std::move(error); }
    void setUnsavedTranscript(bool unsaved) { m_unsaved = unsaved; }
    // The engine ends its recording by itself (a device failure, say).
    void endByItself(const core::ServiceState &state);

    int startCalls() const { return m_startCalls; }
    int stopCalls() const { return m_stopCalls; }
    // Of those, the stops for a quit.
    int quitStopCalls() const { return m_quitStopCalls; }
    int heldStarts() const { return m_heldStarts; }
    int heldStops() const { return m_heldStops; }
    QStringList stopReasons() const { return m_stopReasons; }
    const std::optional<core::OrvellaConfiguration> &lastConfiguration() const { return m_configuration; }
    // A capture warning that `captureWarning()` reports from now on.
    void setCaptureWarning(std::optional<core::AudioCaptureError> warning) { m_warning = std::move(warning); }

    bool hasActiveOrPendingSession() const override { return m_active; }
    bool hasUnsavedTranscript() const override { return m_unsaved; }
    std::shared_ptr<const OrvellaError> sessionSaveFailure() const override { return m_saveFailure; }
    std::shared_ptr<const OrvellaError> terminalStopFailure() const override { return m_terminal; }
    void updateConfiguration(const core::OrvellaConfiguration &configuration) override { m_configuration = configuration; }
    QCoro::Task<> start(std::function<bool()> authorizeCapture) override;
    QCoro::Task<> stop() override;
    QCoro::Task<> stopForQuit() override;
    QCoro::Task<> stopDueToError(QString reason) override;
    std::optional<core::AudioCaptureError> captureWarning() const override { return m_warning; }
    QCoro::Task<> preloadModelIfNeeded() override;
    // Preloads wait until released while held (a model that takes long to load).
    // Held preloads end when the engine goes, as the real engine's do.
    void holdPreloads(bool hold) { m_holdPreloads = hold; }
    void releasePreloads();
    int preloadCalls() const { return m_preloadCalls; }
    core::ServiceState state() const override { return m_state; }
    std::optional<QString> currentSessionId() const override { return m_sessionId; }
    void setLiveEntryPublisher(core::LiveEntryPublisher publisher) override { liveEntryPublisher = std::move(publisher); }
    core::LiveEntryPublisher liveEntryPublisher;
    void updateSessionIndex(std::shared_ptr<core::SessionIndex>) override {}
    void setSpeakerServices(std::shared_ptr<core::SpeakerMatchingService> matchingService,
                            std::shared_ptr<core::SpeakerMemoryService> memoryService) override
    {
        this->matchingService = std::move(matchingService);
        this->memoryService = std::move(memoryService);
    }
    std::shared_ptr<core::SpeakerMatchingService> matchingService;
    std::shared_ptr<core::SpeakerMemoryService> memoryService;

    // The session the engine reports as being written; none unless a test sets one.
    void setSessionId(std::optional<QString> id) { m_sessionId = std::move(id); }

Q_SIGNALS:
    void startsReleased();
    void stopsReleased();

private:
    void report(const core::ServiceState &state);

    std::deque<std::exception_ptr> m_startOutcomes;
    bool m_holdStarts = false;
    bool m_holdStops = false;
    bool m_holdPreloads = false;
    int m_preloadCalls = 0;
    struct HeldPreload;
    std::vector<std::shared_ptr<HeldPreload>> m_heldPreloads;
    bool m_saveFails = false;
    bool m_active = false;
    bool m_unsaved = false;
    int m_startCalls = 0;
    int m_stopCalls = 0;
    int m_quitStopCalls = 0;
    int m_heldStarts = 0;
    int m_heldStops = 0;
    QStringList m_stopReasons;
    std::shared_ptr<const OrvellaError> m_saveFailure;
    std::shared_ptr<const OrvellaError> m_saveError;
    std::shared_ptr<const OrvellaError> m_terminal;
    std::optional<core::OrvellaConfiguration> m_configuration;
    std::optional<core::AudioCaptureError> m_warning;
    core::ServiceState m_state;
    std::optional<QString> m_sessionId;
};

} // namespace orvella::test
