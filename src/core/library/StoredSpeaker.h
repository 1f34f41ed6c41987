#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace orvella::core {

// A known speaker of the speaker memory with its voice profile.
struct StoredSpeaker
{
    QUuid id;
    QString name;
    QDateTime createdAt;
    QDateTime lastSeenAt;
    bool isWithdrawn = false;          // withdrawn speakers are never matched or listed to agents
    QList<float> embedding;            // voice profile; empty when none is stored
    QString modelIdentifier;           // extractor that produced the embedding
    double totalSpeechSeconds = 0;     // enrolled speech
    std::optional<QString> folderId;   // the speaker folder it is filed in; none: in no folder

    QString displayName() const { return name.trimmed().isEmpty() ? QStringLiteral("Unnamed speaker") : name; }

    bool operator==(const StoredSpeaker &) const = default;
};

} // namespace orvella::core
