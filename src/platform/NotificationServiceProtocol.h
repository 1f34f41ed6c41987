#pragma once

#include <functional>
#include <optional>

#include <QCoroTask>
#include <QString>
#include <QStringList>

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
// The configuration file held values that could not be used and was repaired; the notice says
// which settings changed, named as the Settings window names them.
struct SettingsReset { QString title; QString text; };
// The recording could not be saved; `reason` says why and what to do, in the user's words.
struct RecordingNotSaved { QString reason; };
} // namespace NotificationEvent

using NotificationEventValue = std::variant<NotificationEvent::NewSession, NotificationEvent::ListeningStarted,
                                            NotificationEvent::ListeningStopped, NotificationEvent::RecordingAttention,
                                            NotificationEvent::LockedKeychain, NotificationEvent::UnknownSpeakers,
                                            NotificationEvent::SettingsReset, NotificationEvent::RecordingNotSaved>;

// Posts user notifications. Main thread. A post never fails towards its caller: problems of
// the desktop's notification server are the service's to log.
class NotificationServiceProtocol
{
public:
    virtual ~NotificationServiceProtocol() = default;
    virtual QCoro::Task<> post(NotificationEventValue event) = 0;

    // Called on the main thread when the user opens an unknown-speakers notification or
    // chooses its "IDENTIFY_SPEAKERS" action; the argument is the session it was posted for,
    // if the service still knows it.
    std::function<void(const std::optional<QString> &sessionId)> onIdentifySpeakers;
};

} // namespace orvella
