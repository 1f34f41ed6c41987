#pragma once

#include "core/timeline/LocalUserBinding.h"
#include "core/timeline/SpeakerTimelineIdentity.h"

#include <QHash>
#include <QString>
#include <QUuid>

namespace orvella::core {

// Display names of speaker identities: the stored speakers' names and the microphone user's.
struct SpeakerNameDirectory
{
    QHash<QUuid, QString> storedSpeakerNames;
    QString microphoneDisplayName;

    // The name shown for `identity`: a stored speaker's name ("Unknown Speaker" when it is not
    // in the directory), a session label as `SpeakerResolver::sessionLabelDisplayName` reads it, "Unassigned", and for the local user the
    // name of the stored speaker bound to it, else the microphone's display name.
    QString name(const SpeakerTimelineIdentity &identity, const LocalUserBinding &bound) const;
    // The stored speaker's name when the directory has it.
    std::optional<QString> storedName(const QUuid &speakerId) const;

    bool operator==(const SpeakerNameDirectory &) const = default;
};

} // namespace orvella::core
