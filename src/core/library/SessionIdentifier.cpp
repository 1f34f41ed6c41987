/*
 * Turns a session's start time into its identifier and back by fixed character positions: eight
 * digits of date, a hyphen, six digits of time. `isValid` is the gate for the other readers:
 * `startTime` and `validate` both ask it before they go on. `nextFree` formats a start and moves
 * on by seconds until its caller reports a free identifier.
 */
#include "core/library/SessionIdentifier.h"

#include "core/library/LibraryErrors.h"

#include <QTimeZone>

namespace orvella::core {

namespace {

bool allAsciiDigits(const QString &text, int from, int count)
{
    for (int i = from; i < from + count; ++i) {
        const QChar c = text.at(i);
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

// Expects a range already checked by `allAsciiDigits`; "0215" gives 0, 2, 21, 215.
int number(const QString &text, int from, int count)
{
    int value = 0;
    for (int i = from; i < from + count; ++i)
        value = value * 10 + (text.at(i).unicode() - '0');
    return value;
}

} // namespace

QString SessionIdentifier::format(const QDateTime &start)
{
    const QDateTime local = start.toLocalTime();
    const QDate d = local.date();
    const QTime t = local.time();
    // Built from numbers, not from a locale-aware formatter, so the digits stay ASCII and the
    // calendar Gregorian in every locale.
    return QString::asprintf("%04d%02d%02d-%02d%02d%02d", d.year(), d.month(), d.day(), t.hour(), t.minute(),
                             t.second());
}

bool SessionIdentifier::isValid(const QString &identifier)
{
    // The length comes first, so that the fixed positions read below all exist.
    if (identifier.size() != 15 || identifier.at(8) != QLatin1Char('-'))
        return false;
    if (!allAsciiDigits(identifier, 0, 8) || !allAsciiDigits(identifier, 9, 6))
        return false;
    const QDate date(number(identifier, 0, 4), number(identifier, 4, 2), number(identifier, 6, 2));
    const QTime time(number(identifier, 9, 2), number(identifier, 11, 2), number(identifier, 13, 2));
    return number(identifier, 0, 4) >= 1 && date.isValid() && time.isValid();
}

void SessionIdentifier::validate(const QString &identifier)
{
    if (!isValid(identifier))
        throw InvalidSessionIdentifierError(identifier);
}

std::optional<QDateTime> SessionIdentifier::startTime(const QString &identifier)
{
    if (!isValid(identifier))
        return std::nullopt;
    const QDate date(number(identifier, 0, 4), number(identifier, 4, 2), number(identifier, 6, 2));
    const QTime time(number(identifier, 9, 2), number(identifier, 11, 2), number(identifier, 13, 2));
    return QDateTime(date, time, Qt::LocalTime);
}

QString SessionIdentifier::nextFree(const QDateTime &start, const std::function<bool(const QString &)> &isTaken)
{
    QDateTime candidate = start.toLocalTime();
    // Drops the milliseconds, which the identifier cannot hold, so that each added second gives
    // the next whole second.
    candidate.setTime(QTime(candidate.time().hour(), candidate.time().minute(), candidate.time().second()));
    QString identifier = format(candidate);
    // Bounded so a store that answers "taken" forever cannot hang the caller.
    for (int attempt = 0; attempt < 86400; ++attempt) {
        if (!isTaken(identifier))
            return identifier;
        // Stepping the time rather than the text carries over correctly: 20240131-235959 is
        // followed by 20240201-000000.
        candidate = candidate.addSecs(1);
        identifier = format(candidate);
    }
    throw SessionServiceError(QStringLiteral("No free session identifier was found near %1.").arg(format(start)));
}

} // namespace orvella::core
