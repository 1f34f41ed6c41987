#pragma once

#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

namespace orvella::core {

// The one source of truth for session identifiers: the local start time as "yyyyMMdd-HHmmss"
// (Gregorian calendar, ASCII digits, whatever the user's locale). Every identifier that comes
// from outside (a file name, an agent, a drag payload) is checked with `validate()` before it
// is used in a path or a query.
class SessionIdentifier
{
public:
    // The identifier of a session that starts at `start` (converted to local time).
    static QString format(const QDateTime &start);

    // True when `identifier` is exactly 15 characters "yyyyMMdd-HHmmss" naming a real date and
    // time (no 30 February, no hour 24, no leap second).
    static bool isValid(const QString &identifier);

    // Throws InvalidSessionIdentifierError unless `isValid(identifier)`.
    static void validate(const QString &identifier);

    // The local date and time an identifier names, or none when it is invalid.
    static std::optional<QDateTime> startTime(const QString &identifier);

    // The identifier for `start`, moved on second by second while `isTaken` says it is in use.
    static QString nextFree(const QDateTime &start, const std::function<bool(const QString &)> &isTaken);
};

} // namespace orvella::core
