/*
 * Builds the filter tokens of the session list and decides which sessions pass them. Each factory
 * sets a token's kind and the one value that belongs to it; id(), title() and matches() then
 * switch on that kind and read only that value. The range functions supply the translated title,
 * the fixed word used in identifiers and the membership test. matchesSessionFilterTokens()
 * combines the tokens: one passing token per kind is enough, but every kind present must pass.
 */
#include "core/library/SessionFilterToken.h"

#include <QCoreApplication>

#include <algorithm>

namespace orvella::core {

namespace {

// The stored speaker a session's speaker reference names ("uuid:…" or a bare UUID); a name is
// never read as one.
std::optional<QUuid> filterSpeakerReference(const QString &label)
{
    QString text = label.trimmed();
    if (text.startsWith(QLatin1String("uuid:"), Qt::CaseInsensitive))
        text = text.mid(5).trimmed();
    // A UUID is 36 characters long bare and 38 in braces. Other lengths are turned away before
    // parsing, so ordinary names are not taken for references.
    if (text.size() != 36 && text.size() != 38)
        return std::nullopt;
    const QUuid id = QUuid::fromString(text);
    if (id.isNull())
        return std::nullopt;
    return id;
}

} // namespace

QString dateRangeTitle(DateRange range)
{
    switch (range) {
    case DateRange::today: return QCoreApplication::translate("DateRange", "Today", "Session filter: date range");
    case DateRange::yesterday: return QCoreApplication::translate("DateRange", "Yesterday", "Session filter: date range");
    case DateRange::lastSevenDays: return QCoreApplication::translate("DateRange", "Last 7 Days", "Session filter: date range");
    case DateRange::lastThirtyDays: return QCoreApplication::translate("DateRange", "Last 30 Days", "Session filter: date range");
    case DateRange::thisYear: break;
    }
    return QCoreApplication::translate("DateRange", "This Year", "Session filter: date range");
}

// These words are not translated because they become part of id(), which has to stay the same in
// every language.
QString dateRangeWord(DateRange range)
{
    switch (range) {
    case DateRange::today: return QStringLiteral("today");
    case DateRange::yesterday: return QStringLiteral("yesterday");
    case DateRange::lastSevenDays: return QStringLiteral("last7");
    case DateRange::lastThirtyDays: return QStringLiteral("last30");
    case DateRange::thisYear: break;
    }
    return QStringLiteral("year");
}

bool dateRangeContains(DateRange range, const QDateTime &startedAt, const QDateTime &now)
{
    if (!startedAt.isValid() || !now.isValid())
        return false;
    // Calendar days in local time are compared, not elapsed hours. At 00:30, a session started at
    // 23:50 the evening before counts as yesterday, though only 40 minutes have passed.
    const QDate day = startedAt.toLocalTime().date();
    const QDate today = now.toLocalTime().date();
    switch (range) {
    case DateRange::today: return day == today;
    case DateRange::yesterday: return day == today.addDays(-1);
    // Today is one of the seven days, hence six days back: on 10 March the range runs from 4 to 10
    // March. The 30-day range subtracts 29 for the same reason. Sessions dated after today fall
    // outside both.
    case DateRange::lastSevenDays: return day >= today.addDays(-6) && day <= today;
    case DateRange::lastThirtyDays: return day >= today.addDays(-29) && day <= today;
    case DateRange::thisYear: break;
    }
    return day.year() == today.year() && day <= today;
}

QString durationRangeTitle(DurationRange range)
{
    switch (range) {
    case DurationRange::underFiveMinutes:
        return QCoreApplication::translate("DurationRange", "Under 5 Minutes", "Session filter: duration range");
    case DurationRange::fiveToThirtyMinutes:
        return QCoreApplication::translate("DurationRange", "5 to 30 Minutes", "Session filter: duration range");
    case DurationRange::overThirtyMinutes: break;
    }
    return QCoreApplication::translate("DurationRange", "Over 30 Minutes", "Session filter: duration range");
}

QString durationRangeWord(DurationRange range)
{
    switch (range) {
    case DurationRange::underFiveMinutes: return QStringLiteral("short");
    case DurationRange::fiveToThirtyMinutes: return QStringLiteral("medium");
    case DurationRange::overThirtyMinutes: break;
    }
    return QStringLiteral("long");
}

bool durationRangeContains(DurationRange range, double seconds)
{
    if (!(seconds >= 0)) // NaN and negative lengths belong to no range
        return false;
    switch (range) {
    case DurationRange::underFiveMinutes: return seconds < 5 * 60;
    // Both ends belong to this range, so the three ranges neither overlap nor leave a gap: 299.9
    // seconds is short, 300 and 1800 are medium, 1800.5 is long.
    case DurationRange::fiveToThirtyMinutes: return seconds >= 5 * 60 && seconds <= 30 * 60;
    case DurationRange::overThirtyMinutes: break;
    }
    return seconds > 30 * 60;
}

SessionFilterToken SessionFilterToken::speaker(QString name)
{
    SessionFilterToken token;
    token.m_kind = Kind::speaker;
    token.m_speakerName = name.trimmed();
    return token;
}

SessionFilterToken SessionFilterToken::storedSpeaker(const QUuid &id, QString name)
{
    // Reuses speaker() for the kind and the trimmed name. Once the UUID is set, id() and matches()
    // go by it alone, and the name serves only as the title.
    SessionFilterToken token = speaker(std::move(name));
    token.m_speakerId = id;
    return token;
}

SessionFilterToken SessionFilterToken::dateRange(DateRange range)
{
    SessionFilterToken token;
    token.m_kind = Kind::dateRange;
    token.m_dateRange = range;
    return token;
}

SessionFilterToken SessionFilterToken::duration(DurationRange range)
{
    SessionFilterToken token;
    token.m_kind = Kind::duration;
    token.m_durationRange = range;
    return token;
}

SessionFilterToken SessionFilterToken::audio(bool hasAudio)
{
    SessionFilterToken token;
    token.m_kind = Kind::audio;
    token.m_hasAudio = hasAudio;
    return token;
}

QString SessionFilterToken::id() const
{
    switch (m_kind) {
    case Kind::speaker:
        // A stored speaker is identified by UUID, so a new name leaves the identifier unchanged. A
        // speaker known only by name is case-folded, so "Anna" and "ANNA" share one identifier, in
        // line with the case-insensitive comparison in matches().
        if (m_speakerId)
            return QStringLiteral("speaker:uuid:") + m_speakerId->toString(QUuid::WithoutBraces);
        return QStringLiteral("speaker:") + m_speakerName.toCaseFolded();
    case Kind::dateRange: return QStringLiteral("date:") + dateRangeWord(m_dateRange);
    case Kind::duration: return QStringLiteral("duration:") + durationRangeWord(m_durationRange);
    case Kind::audio: break;
    }
    return m_hasAudio ? QStringLiteral("audio:yes") : QStringLiteral("audio:no");
}

QString SessionFilterToken::title() const
{
    switch (m_kind) {
    case Kind::speaker: return m_speakerName;
    case Kind::dateRange: return dateRangeTitle(m_dateRange);
    case Kind::duration: return durationRangeTitle(m_durationRange);
    case Kind::audio: break;
    }
    return m_hasAudio ? QCoreApplication::translate("SessionFilterToken", "Has Audio")
                      : QCoreApplication::translate("SessionFilterToken", "No Audio");
}

bool SessionFilterToken::matches(const LibrarySession &session, const QStringList &speakerNames, const QDateTime &now) const
{
    switch (m_kind) {
    case Kind::speaker:
        // A label that is not a UUID reference gives an empty optional, which never equals the set
        // m_speakerId. A session that carries the speaker's name only as text therefore does not
        // match a stored speaker.
        if (m_speakerId)
            return std::any_of(session.speakerLabels.cbegin(), session.speakerLabels.cend(),
                               [this](const QString &label) { return filterSpeakerReference(label) == m_speakerId; });
        // The whole name has to match, ignoring case; part of a name is not enough. The names come
        // from the caller, not from the session's labels.
        return speakerNames.contains(m_speakerName, Qt::CaseInsensitive);
    case Kind::dateRange: return dateRangeContains(m_dateRange, session.startedAt, now);
    case Kind::duration: return durationRangeContains(m_durationRange, session.duration);
    case Kind::audio: break;
    }
    return session.hasAudio() == m_hasAudio;
}

bool matchesSessionFilterTokens(const QList<SessionFilterToken> &tokens, const LibrarySession &session,
                                const QStringList &speakerNames, const QDateTime &now)
{
    // Per kind: whether the kind occurs, and whether one of its tokens passed.
    std::array<bool, 4> present{};
    // Tokens for today, yesterday and has audio let through sessions with audio from either day.
    // With no tokens, no kind is present and every session passes.
    std::array<bool, 4> passed{};
    for (const auto &token : tokens) {
        // The kind indexes both arrays, so its values must stay below four; a further kind needs
        // larger arrays.
        const auto kind = size_t(token.kind());
        present[kind] = true;
        // Once a kind has passed, its remaining tokens are not evaluated, as they cannot change
        // the result.
        if (!passed[kind] && token.matches(session, speakerNames, now))
            passed[kind] = true;
    }
    for (size_t kind = 0; kind < present.size(); ++kind)
        if (present[kind] && !passed[kind])
            return false;
    return true;
}

} // namespace orvella::core
