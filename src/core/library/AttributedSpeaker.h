#pragma once

#include "core/library/SessionSpeakerBundle.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QUuid>

#include <optional>
#include <variant>

namespace orvella::core {

// One entry of a session's stored speaker attribution: a detected speaker of the session as the
// user named it, or (`isManualAssignment`) speech nobody owned that the user handed to a stored
// speaker.
struct AttributedSpeaker
{
    // Session speakers' identifier of hand-assigned speech.
    static QString manualAssignmentId() { return QStringLiteral("manual-audio"); }

    QString sessionSpeakerId;
    QString name;
    bool rememberVoice = false;
    std::optional<QUuid> knownSpeakerId;
    QList<SpeakerSegment> segments;
    bool isLocalUser = false;
    QSet<QString> mergedSpeakerIds;
    bool isManualAssignment = false;

    bool operator==(const AttributedSpeaker &) const = default;
};

// How a speaker review ended: saved with its attribution, skipped (the speakers stay as they
// are), or cancelled (nothing happens).
class SpeakerAttributionResult
{
public:
    struct Completed
    {
        QList<AttributedSpeaker> speakers;
        bool operator==(const Completed &) const = default;
    };
    struct Skipped
    {
        bool operator==(const Skipped &) const = default;
    };
    struct Cancelled
    {
        bool operator==(const Cancelled &) const = default;
    };

    static SpeakerAttributionResult completed(QList<AttributedSpeaker> speakers) { return {Completed{std::move(speakers)}}; }
    static SpeakerAttributionResult skipped() { return {Skipped{}}; }
    static SpeakerAttributionResult cancelled() { return {Cancelled{}}; }

    bool isCompleted() const { return std::holds_alternative<Completed>(m_value); }
    bool isSkipped() const { return std::holds_alternative<Skipped>(m_value); }
    bool isCancelled() const { return std::holds_alternative<Cancelled>(m_value); }
    // The saved attribution; empty unless completed.
    QList<AttributedSpeaker> speakers() const
    {
        const auto *completed = std::get_if<Completed>(&m_value);
        return completed ? completed->speakers : QList<AttributedSpeaker>();
    }

    bool operator==(const SpeakerAttributionResult &) const = default;

private:
    using Value = std::variant<Completed, Skipped, Cancelled>;
    SpeakerAttributionResult(Value value)
        : m_value(std::move(value))
    {
    }
    Value m_value;
};

} // namespace orvella::core
