#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace orvella::core {

// One voice vector of an exported speaker, with the speech it came from.
struct ExportedEmbedding
{
    QString modelVersion;      // the extractor that made the vector
    QList<float> vector;
    double speechSeconds = 0;
    QDateTime contributedAt;
    // False for a vector made from the speaker's name rather than from speech: it describes
    // no voice.
    bool isVoice = true;

    bool operator==(const ExportedEmbedding &) const = default;
};

struct ExportedSpeaker
{
    QUuid id;
    QString name;
    QDateTime createdAt;
    QDateTime lastSeenAt;
    double totalSpeechSeconds = 0;
    bool isWithdrawn = false;
    QList<ExportedEmbedding> embeddings;

    bool operator==(const ExportedSpeaker &) const = default;
};

// A session the speaker appeared in: which and when, nothing of what was said.
struct ExportedSession
{
    QString sessionId;
    QDateTime date;

    bool operator==(const ExportedSession &) const = default;
};

// What the library holds about one stored speaker: no audio and no transcript text.
struct SpeakerExportPackage
{
    static QString currentVersion() { return QStringLiteral("1.0"); }

    QString version = currentVersion();
    QDateTime exportDate;
    ExportedSpeaker speaker;
    QList<ExportedSession> sessions; // oldest first

    bool operator==(const SpeakerExportPackage &) const = default;

    // The package as a JSON document: sorted keys, dates as ISO 8601 texts in UTC.
    QByteArray toJson() const;
};

} // namespace orvella::core
