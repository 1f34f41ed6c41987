#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace orvella::core {

// One piece of speech a voice profile was built from: the embedding of that speech, how long
// it was, the extractor that made it and when it was added.
struct VoiceContribution
{
    QList<float> embedding;
    double speechSeconds = 0;
    QString modelIdentifier;
    QDateTime contributedAt;

    bool operator==(const VoiceContribution &) const = default;
};

// A known speaker of the speaker memory with its voice profile.
struct StoredSpeaker
{
    QUuid id;
    QString name;
    QDateTime createdAt;
    QDateTime lastSeenAt;
    bool isWithdrawn = false;          // withdrawn speakers are never matched or listed to agents
    // The voice profile: the speech-weighted centroid of the contributions made
    // by one extractor, the speaker memory's own when it has any; empty when there is none.
    QList<float> embedding;
    QString modelIdentifier;           // extractor that produced the embedding
    double totalSpeechSeconds = 0;     // all enrolled speech
    std::optional<QString> folderId;   // the speaker folder it is filed in; none: in no folder

    QString displayName() const { return name.trimmed().isEmpty() ? QStringLiteral("Unnamed speaker") : name; }

    bool operator==(const StoredSpeaker &) const = default;
};

// The speaker of that name among `speakers`: names compare trimmed and ignoring letter case;
// withdrawn speakers are never found (their voice must not be collected again). None when no
// speaker has the name or the name is blank.
std::optional<StoredSpeaker> speakerNamed(const QList<StoredSpeaker> &speakers, const QString &name);

} // namespace orvella::core
