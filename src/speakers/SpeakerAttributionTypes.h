#pragma once

#include "core/library/SessionSpeakerAttribution.h"
#include "platform/OrvellaError.h"

#include <QHash>
#include <QString>
#include <QUuid>

#include <functional>

namespace orvella {

// The target of hand-assigned speech in the speaker review: a stored speaker (`known`, by its
// identifier), a detected speaker of this session (`session`, by its `UnidentifiedSpeaker::id`)
// or a new speaker the save creates (`named`, by the name typed). Equal when the case and the
// payload are equal.
class SpeechAssignment
{
public:
    enum class Kind : quint8 { known = 0, session = 1, named = 2 };

    SpeechAssignment() = default;
    static SpeechAssignment known(const QUuid &speakerId) { return SpeechAssignment(Kind::known, speakerId, {}); }
    static SpeechAssignment session(const QString &speakerId) { return SpeechAssignment(Kind::session, {}, speakerId); }
    static SpeechAssignment named(const QString &name) { return SpeechAssignment(Kind::named, {}, name); }

    Kind kind() const { return m_kind; }
    bool isKnown() const { return m_kind == Kind::known; }
    bool isSession() const { return m_kind == Kind::session; }
    bool isNamed() const { return m_kind == Kind::named; }
    // The stored speaker of a `known` target (null otherwise).
    const QUuid &knownSpeakerId() const { return m_known; }
    // The session speaker's identifier of a `session` target, the name of a `named` one.
    const QString &text() const { return m_text; }

    bool operator==(const SpeechAssignment &other) const
    {
        return m_kind == other.m_kind && (m_kind == Kind::known ? m_known == other.m_known : m_text == other.m_text);
    }

private:
    SpeechAssignment(Kind kind, QUuid known, QString text)
        : m_kind(kind)
        , m_known(known)
        , m_text(std::move(text))
    {
    }

    Kind m_kind = Kind::named;
    QUuid m_known;
    QString m_text;
};

inline size_t qHash(const SpeechAssignment &assignment, size_t seed = 0)
{
    const size_t payload = assignment.isKnown() ? qHash(assignment.knownSpeakerId(), seed) : qHash(assignment.text(), seed);
    return qHashMulti(seed, quint8(assignment.kind()), payload);
}

// Hand-assigned targets by unassigned segment (`SpeakerSegment::id`).
using SpeechAssignments = QHash<QUuid, SpeechAssignment>;

// A stored speaker offered for a detected speaker, with the voice similarity that ranks it.
struct KnownSpeakerCandidate
{
    static constexpr float candidateFloor = 0.4f;
    static constexpr float uncertainThreshold = 0.6f;
    static constexpr float confidentThreshold = 0.85f;

    QUuid id;
    QString name;
    float similarityScore = 0;

    // A stored speaker scoring this is offered at all. No test passes a score that is not a number.
    static bool isCandidateScore(float score) { return score >= candidateFloor; }
    bool isConfidentMatch() const { return similarityScore >= confidentThreshold; }
    bool isUncertainMatch() const { return similarityScore >= uncertainThreshold && similarityScore < confidentThreshold; }

    bool operator==(const KnownSpeakerCandidate &) const = default;
};

// A detected speaker and its best candidate, confident enough to apply in one step.
struct ConfidentSpeakerMatch
{
    core::UnidentifiedSpeaker speaker;
    KnownSpeakerCandidate candidate;

    bool operator==(const ConfidentSpeakerMatch &) const = default;
};

// A target offered for unassigned speech, with the label shown for it.
struct SpeechAssignmentCandidate
{
    SpeechAssignment id;
    QString name;

    bool operator==(const SpeechAssignmentCandidate &) const = default;
};

// The part of the review that undo and redo restore.
struct EditSnapshot
{
    core::SessionSpeakerAttribution session;
    SpeechAssignments assignments;

    bool operator==(const EditSnapshot &) const = default;
};

// Why the speaker review could not be saved.
class SpeakerAttributionError : public OrvellaError
{
public:
    enum class Kind {
        duplicateNames,              // two speakers share a name (`name`)
        memoryServiceUnavailable,    // speech handed to a new name without a speaker memory
        multipleLocalUsers,          // more than one speaker marked as the user
        assignmentTargetUnavailable, // a session speaker that received speech cannot be stored
        knownSpeakerUnavailable,     // a stored speaker (`name`) was removed, merged or forgotten meanwhile
    };

    static SpeakerAttributionError duplicateNames(const QString &name) { return {Kind::duplicateNames, name}; }
    static SpeakerAttributionError memoryServiceUnavailable() { return {Kind::memoryServiceUnavailable, {}}; }
    static SpeakerAttributionError multipleLocalUsers() { return {Kind::multipleLocalUsers, {}}; }
    static SpeakerAttributionError assignmentTargetUnavailable() { return {Kind::assignmentTargetUnavailable, {}}; }
    static SpeakerAttributionError knownSpeakerUnavailable(const QString &name) { return {Kind::knownSpeakerUnavailable, name}; }

    Kind kind() const { return m_kind; }
    const QString &name() const { return m_name; }
    QString localizedDescription() const override;

private:
    SpeakerAttributionError(Kind kind, QString name)
        : m_kind(kind)
        , m_name(std::move(name))
    {
    }

    Kind m_kind;
    QString m_name;
};

} // namespace orvella

template<> struct std::hash<orvella::SpeechAssignment>
{
    size_t operator()(const orvella::SpeechAssignment &assignment) const noexcept { return orvella::qHash(assignment); }
};
