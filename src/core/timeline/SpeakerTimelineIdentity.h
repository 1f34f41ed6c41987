#pragma once

#include <QHashFunctions>
#include <QString>
#include <QUuid>

namespace orvella::core {

// Who spoke, as the speaker timeline, the transcript and the session speaker registry tell
// speakers apart: a stored speaker of the speaker memory, a speaker label of this session only,
// nobody (unassigned speech) or the person at this computer's microphone (the local user).
class SpeakerTimelineIdentity
{
public:
    enum class Kind : quint8 { storedSpeaker, sessionLabel, unassigned, localUser };

    // Unassigned.
    SpeakerTimelineIdentity() = default;

    static SpeakerTimelineIdentity storedSpeaker(const QUuid &id) { return {Kind::storedSpeaker, id, {}}; }
    static SpeakerTimelineIdentity sessionLabel(const QString &label) { return {Kind::sessionLabel, {}, label}; }
    static SpeakerTimelineIdentity unassigned() { return {}; }
    static SpeakerTimelineIdentity localUser() { return {Kind::localUser, {}, {}}; }

    Kind kind() const { return m_kind; }
    bool isStoredSpeaker() const { return m_kind == Kind::storedSpeaker; }
    bool isSessionLabel() const { return m_kind == Kind::sessionLabel; }
    bool isUnassigned() const { return m_kind == Kind::unassigned; }
    bool isLocalUser() const { return m_kind == Kind::localUser; }
    // The stored speaker's identifier (null for the other kinds).
    const QUuid &speakerId() const { return m_speakerId; }
    // The session label (empty for the other kinds).
    const QString &label() const { return m_label; }

    bool operator==(const SpeakerTimelineIdentity &) const = default;
    // A hidden friend: found for identities only, so it shadows no other qHash in this namespace.
    friend size_t qHash(const SpeakerTimelineIdentity &identity, size_t seed = 0)
    {
        return qHashMulti(seed, quint8(identity.m_kind), identity.m_speakerId, identity.m_label);
    }

private:
    SpeakerTimelineIdentity(Kind kind, QUuid id, QString label)
        : m_kind(kind)
        , m_speakerId(id)
        , m_label(std::move(label))
    {
    }

    Kind m_kind = Kind::unassigned;
    QUuid m_speakerId;
    QString m_label;
};

} // namespace orvella::core
