#pragma once

#include <QCoroTask>
#include <QString>

#include <variant>

namespace orvella {

// The user notifications the application posts. The texts shown are the service's own.
namespace NotificationEvent {
struct NewSession { QString sessionId; };
struct ListeningStarted {};
struct ListeningStopped {};
// The recording needs the user's attention (it failed, or a source is missing).
struct RecordingAttention {};
// A recording could not start because the keyring is locked.
struct LockedKeychain {};
struct UnknownSpeakers { int count = 0; QString sessionId; };
} // namespace NotificationEvent

using NotificationEventValue = std::variant<NotificationEvent::NewSession, NotificationEvent::ListeningStarted,
                                            NotificationEvent::ListeningStopped, NotificationEvent::RecordingAttention,
                                            NotificationEvent::LockedKeychain, NotificationEvent::UnknownSpeakers>;

// Posts user notifications. Main thread. A post never fails towards its caller: problems of
// the desktop's notification server are the service's to log.
class NotificationServiceProtocol
{
public:
    virtual ~NotificationServiceProtocol() = default;
    virtual QCoro::Task<> post(NotificationEventValue event) = 0;
};

} // namespace orvella
