#pragma once

#include "core/meetings/MeetingContext.h"

#include <QString>

#include <optional>
#include <ostream>

namespace orvella {

// Who a recording belongs to: nobody, the user, an AI agent or the meeting detector (with the
// meeting it records). Two detector owners are the same owner only for the same meeting.
class MeetingRecordingOwner
{
public:
    enum class Kind { none, manual, mcp, detector };

    MeetingRecordingOwner() = default;
    static MeetingRecordingOwner none() { return {}; }
    static MeetingRecordingOwner manual() { return MeetingRecordingOwner(Kind::manual); }
    static MeetingRecordingOwner mcp() { return MeetingRecordingOwner(Kind::mcp); }
    static MeetingRecordingOwner detector(core::MeetingContext context);

    Kind kind() const { return m_kind; }
    bool isNone() const { return m_kind == Kind::none; }
    // The meeting of a detector owner; absent for every other owner.
    const std::optional<core::MeetingContext> &context() const { return m_context; }

    // "none", "manual", "mcp" or "detector(<meeting>)", for log lines.
    QString debugDescription() const;

    friend bool operator==(const MeetingRecordingOwner &a, const MeetingRecordingOwner &b)
    {
        return a.m_kind == b.m_kind && (a.m_kind != Kind::detector || a.m_context == b.m_context);
    }

    // Test output and log lines.
    friend void PrintTo(const MeetingRecordingOwner &owner, std::ostream *out) { *out << owner.debugDescription().toStdString(); }

private:
    explicit MeetingRecordingOwner(Kind kind)
        : m_kind(kind)
    {
    }

    Kind m_kind = Kind::none;
    std::optional<core::MeetingContext> m_context;
};

// The owner rules of the one recording: who owns it and who reserved a start that has not
// finished. `activityOutstanding` is whether a start, a locked-keychain recovery or a session
// of the recording service is still under way; it is asked, not stored.
class MeetingRecordingOwnership
{
public:
    const MeetingRecordingOwner &owner() const { return m_owner; }
    const std::optional<MeetingRecordingOwner> &reservation() const { return m_reservation; }

    // The owner as the rest of the system sees it: an unowned recording or start that is
    // still under way counts as the user's.
    MeetingRecordingOwner current(bool activityOutstanding) const;

    // Reserves the next start for `owner`; refused while anyone owns or reserves, and while
    // unowned activity is still under way.
    bool reserve(const MeetingRecordingOwner &owner, bool activityOutstanding);
    // Turns a reservation of `owner` into ownership; any other reservation stays as it is.
    void complete(const MeetingRecordingOwner &owner);
    // Drops the reservation when it is `owner`'s.
    void dropReservation(const MeetingRecordingOwner &owner);

    // Ends ownership and answers the owner that was stopped: the meeting of an explicit stop
    // of a detector recording when given, else the owner, else the reservation, else none.
    MeetingRecordingOwner finish(const std::optional<core::MeetingContext> &explicitStopDetectorContext);

private:
    MeetingRecordingOwner m_owner;
    std::optional<MeetingRecordingOwner> m_reservation;
};

} // namespace orvella
