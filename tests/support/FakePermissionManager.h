#pragma once

#include "platform/PermissionManaging.h"
#include "platform/SystemSessionEvents.h"

#include <optional>
#include <utility>

namespace orvella::test {

// Permissions a test grants and revokes; a check announces a change only when the status
// moved, as the real manager does.
class FakePermissionManager final : public PermissionManaging
{
    Q_OBJECT
public:
    int status() const override { return m_status; }
    QCoro::Task<> checkPermissions() override
    {
        ++checks;
        if (m_next)
            m_status = *std::exchange(m_next, std::nullopt);
        if (m_reported != m_status) {
            m_reported = m_status;
            emit permissionsChanged();
        }
        co_return;
    }
    QCoro::Task<> requestAllPermissions() override
    {
        ++requests;
        co_return;
    }
    QString guidanceText() const override { return guidance; }
    QCoro::Task<bool> requestMicrophonePermission() override
    {
        ++microphoneRequests;
        if (microphoneRequestGrants)
            m_status = (m_status == 1 || m_status == 0) ? 0 : 2;
        co_return microphoneRequestGrants;
    }
    bool requestScreenRecordingPermission() override
    {
        ++screenRecordingRequests;
        return m_status == 0 || m_status == 1;
    }
    void openSystemSettings() override { ++settingsOpenings; }

    // Changes what the next check finds.
    void setStatus(int status) { m_status = status; }
    // Changes what the next check finds while `status()` still says what the last one found,
    // as the real manager does between its checks.
    void changeAtNextCheck(int status) { m_next = status; }

    int checks = 0;
    int requests = 0;
    QString guidance;
    // Whether a microphone request is answered yes (and makes the microphone available).
    bool microphoneRequestGrants = false;
    int microphoneRequests = 0;
    int screenRecordingRequests = 0;
    int settingsOpenings = 0;

private:
    std::optional<int> m_next;
    int m_status = 0;
    int m_reported = 0;
};

// The desktop session's events, raised by the test; counts the power-off delays taken.
class FakeSystemSessionEvents final : public SystemSessionEvents
{
    Q_OBJECT
public:
    struct Delay final : PowerOffDelay
    {
        explicit Delay(int &held)
            : held(held)
        {
            ++held;
        }
        ~Delay() override { --held; }
        int &held;
    };
    std::unique_ptr<PowerOffDelay> delayPowerOff(const QString &) override
    {
        ++delaysTaken;
        return std::make_unique<Delay>(delaysHeld);
    }
    int delaysTaken = 0;
    int delaysHeld = 0;
};

} // namespace orvella::test
