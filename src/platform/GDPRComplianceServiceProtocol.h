#pragma once

#include <QCoroTask>
#include <QUuid>

namespace orvella {

// How far forgetting a speaker goes: only the voice, also their segments, or also the sessions
// they spoke in. Raw values "voiceOnly", "removeSegments", "deleteSessions".
enum class ForgetOption { voiceOnly, removeSegments, deleteSessions };

// The library's data-rights service: removing and forgetting stored speakers.
class GDPRComplianceServiceProtocol
{
public:
    virtual ~GDPRComplianceServiceProtocol() = default;
    virtual QCoro::Task<> removeSpeaker(QUuid speakerId) = 0;
    virtual QCoro::Task<> forgetSpeaker(QUuid speakerId, ForgetOption option) = 0;
};

} // namespace orvella
