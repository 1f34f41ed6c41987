#pragma once

#include "core/timeline/SpeakerTimelineColorToken.h"
#include "core/timeline/SpeakerTimelineIdentity.h"

#include <QHash>
#include <QList>
#include <QString>

namespace orvella::core {

// The speakers of the session open in the viewer with their names and colours, one per lane of
// its speaker timeline. The session's row and the inspector use it (after matching `sessionID`
// against their own session) to show the names the viewer shows.
struct SessionSpeakerRegistry
{
    struct Person
    {
        SpeakerTimelineIdentity id;
        QString name;
        SpeakerTimelineColorToken color;

        bool operator==(const Person &) const = default;
    };

    QString sessionID;
    QList<Person> people;
    QHash<SpeakerTimelineIdentity, SpeakerTimelineColorToken> colors;

    // The people without unassigned speech and without the session label "unknown" (exactly
    // that spelling); empty when nobody in the session is identified.
    QList<Person> identifiedPeople() const
    {
        QList<Person> identified;
        for (const auto &person : people) {
            if (person.id.isUnassigned() || (person.id.isSessionLabel() && person.id.label() == QLatin1String("unknown")))
                continue;
            identified.append(person);
        }
        return identified;
    }

    bool operator==(const SessionSpeakerRegistry &) const = default;
};

} // namespace orvella::core
