#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace orvella::core {

// One session in which a stored speaker was recognised, as the speaker's page lists it.
struct SpeakerSessionHistoryItem
{
    QString sessionId;
    std::optional<QString> title;
    QDateTime date;       // when the session was recorded
    bool hasAudio = false; // the session keeps its audio (the row shows a waveform)

    bool operator==(const SpeakerSessionHistoryItem &) const = default;
};

// One page of a speaker's session history, newest session first.
struct SpeakerSessionHistoryPage
{
    QList<SpeakerSessionHistoryItem> items;
    bool hasMore = false;  // a further page exists
    int totalCount = 0;    // sessions of the speaker in all

    bool operator==(const SpeakerSessionHistoryPage &) const = default;
};

} // namespace orvella::core
