#pragma once

#include <QUuid>

#include <optional>

namespace orvella::core {

// How a session's local user (the person at the microphone) is bound: to a stored speaker, or
// not at all.
class LocalUserBinding
{
public:
    // Unbound.
    LocalUserBinding() = default;

    static LocalUserBinding unbound() { return {}; }
    static LocalUserBinding boundSpeaker(const QUuid &speakerId)
    {
        LocalUserBinding binding;
        binding.m_speakerId = speakerId;
        return binding;
    }

    bool isBound() const { return m_speakerId.has_value(); }
    // The bound stored speaker, none while unbound.
    const std::optional<QUuid> &boundSpeakerId() const { return m_speakerId; }

    bool operator==(const LocalUserBinding &) const = default;

private:
    std::optional<QUuid> m_speakerId;
};

} // namespace orvella::core
