#pragma once

#include "core/library/LibrarySession.h"

#include <QDateTime>
#include <QHashFunctions>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <array>
#include <optional>

namespace orvella::core {

// The date ranges the session filter offers, measured in local calendar days from now.
enum class DateRange { today, yesterday, lastSevenDays, lastThirtyDays, thisYear };
inline constexpr std::array<DateRange, 5> allDateRanges{DateRange::today, DateRange::yesterday, DateRange::lastSevenDays,
                                                        DateRange::lastThirtyDays, DateRange::thisYear};
QString dateRangeTitle(DateRange range); // "Today", "Last 7 Days", ... (localized)
QString dateRangeWord(DateRange range);  // "today", "yesterday", "last7", "last30", "year"
// Whether a session that started at `startedAt` falls in the range, seen at `now` (local time).
bool dateRangeContains(DateRange range, const QDateTime &startedAt, const QDateTime &now);

// The duration ranges of the session filter (a session's recorded length).
enum class DurationRange { underFiveMinutes, fiveToThirtyMinutes, overThirtyMinutes };
inline constexpr std::array<DurationRange, 3> allDurationRanges{DurationRange::underFiveMinutes,
                                                                DurationRange::fiveToThirtyMinutes,
                                                                DurationRange::overThirtyMinutes};
QString durationRangeTitle(DurationRange range); // "Under 5 Minutes", ... (localized)
QString durationRangeWord(DurationRange range);  // "short", "medium", "long"
bool durationRangeContains(DurationRange range, double seconds);

// One filter of the session list, shown as a token in the search field and as a chip above the
// list: a speaker (by name), a date range, a duration range, or whether the session keeps audio.
class SessionFilterToken
{
public:
    enum class Kind { speaker, dateRange, duration, audio };

    static SessionFilterToken speaker(QString name);
    // A stored speaker: passes the sessions that name that speaker by identifier, so that
    // someone else who bears the same name is not taken for them. Shows the name.
    static SessionFilterToken storedSpeaker(const QUuid &id, QString name);
    static SessionFilterToken dateRange(DateRange range);
    static SessionFilterToken duration(DurationRange range);
    // true keeps the sessions that keep audio, false those that do not.
    static SessionFilterToken audio(bool hasAudio);

    Kind kind() const { return m_kind; }
    const QString &speakerName() const { return m_speakerName; }
    // The stored speaker of a token made by `storedSpeaker`.
    const std::optional<QUuid> &speakerId() const { return m_speakerId; }
    DateRange dateRangeValue() const { return m_dateRange; }
    DurationRange durationRange() const { return m_durationRange; }
    bool hasAudio() const { return m_hasAudio; }

    // The token's identity: "speaker:<name>" ("speaker:uuid:<identifier>" for a stored speaker), "date:<word>", "duration:<word>", "audio:yes"/"audio:no".
    QString id() const;
    // The token's text: the speaker's name as given, or the range's or audio filter's title.
    QString title() const;

    // Whether one session passes this token. `speakerNames` are the session's speakers as the
    // list shows them (display names); speaker names compare without regard to case.
    bool matches(const LibrarySession &session, const QStringList &speakerNames, const QDateTime &now) const;

    friend bool operator==(const SessionFilterToken &a, const SessionFilterToken &b) { return a.id() == b.id(); }
    friend bool operator!=(const SessionFilterToken &a, const SessionFilterToken &b) { return !(a == b); }
    friend size_t qHash(const SessionFilterToken &token, size_t seed = 0) { return qHash(token.id(), seed); }

private:
    SessionFilterToken() = default;
    Kind m_kind = Kind::audio;
    QString m_speakerName;
    std::optional<QUuid> m_speakerId;
    DateRange m_dateRange = DateRange::today;
    DurationRange m_durationRange = DurationRange::underFiveMinutes;
    bool m_hasAudio = true;
};

// Whether a session passes a list of tokens: tokens of one kind are alternatives (two date
// ranges let either through), tokens of different kinds must all pass. An empty list passes
// every session.
bool matchesSessionFilterTokens(const QList<SessionFilterToken> &tokens, const LibrarySession &session,
                                const QStringList &speakerNames, const QDateTime &now);

} // namespace orvella::core
