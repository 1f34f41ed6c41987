#pragma once

#include <QString>
#include <QUuid>

namespace orvella {

// What the library window asks of the player of the session shown in the viewer: play or
// pause, or skip by a number of seconds.
struct SessionViewerPlaybackCommand
{
    enum class Kind : quint8 { toggle, skip };

    Kind kind = Kind::toggle;
    double seconds = 0; // skip only; negative goes back

    static SessionViewerPlaybackCommand toggle() { return {Kind::toggle, 0}; }
    static SessionViewerPlaybackCommand skip(double seconds) { return {Kind::skip, seconds}; }

    bool operator==(const SessionViewerPlaybackCommand &) const = default;
};

// One request to the viewer of `sessionID`. Every request has its own identifier, so two equal
// commands in a row are two requests.
struct SessionViewerPlaybackRequest
{
    QUuid id;
    QString sessionID;
    SessionViewerPlaybackCommand command;

    bool operator==(const SessionViewerPlaybackRequest &) const = default;
};

} // namespace orvella
