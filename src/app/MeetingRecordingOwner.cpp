#include "app/MeetingRecordingOwner.h"

namespace orvella {

MeetingRecordingOwner MeetingRecordingOwner::detector(core::MeetingContext context)
{
    MeetingRecordingOwner owner(Kind::detector);
    owner.m_context = std::move(context);
    return owner;
}

QString MeetingRecordingOwner::debugDescription() const
{
    switch (m_kind) {
    case Kind::none:
        return QStringLiteral("none");
    case Kind::manual:
        return QStringLiteral("manual");
    case Kind::mcp:
        return QStringLiteral("mcp");
    case Kind::detector:
        return QStringLiteral("detector(%1)").arg(m_context ? m_context->identifier : QString());
    }
    return {};
}

MeetingRecordingOwner MeetingRecordingOwnership::current(bool activityOutstanding) const
{
    if (!m_owner.isNone())
        return m_owner;
    if (m_reservation)
        return *m_reservation;
    return activityOutstanding ? MeetingRecordingOwner::manual() : MeetingRecordingOwner::none();
}

bool MeetingRecordingOwnership::reserve(const MeetingRecordingOwner &owner, bool activityOutstanding)
{
    if (!m_owner.isNone() || m_reservation || activityOutstanding)
        return false;
    m_reservation = owner;
    return true;
}

void MeetingRecordingOwnership::complete(const MeetingRecordingOwner &owner)
{
    if (!m_reservation || !(*m_reservation == owner))
        return;
    m_reservation.reset();
    m_owner = owner;
}

void MeetingRecordingOwnership::dropReservation(const MeetingRecordingOwner &owner)
{
    if (m_reservation && *m_reservation == owner)
        m_reservation.reset();
}

MeetingRecordingOwner MeetingRecordingOwnership::finish(const std::optional<core::MeetingContext> &explicitStopDetectorContext)
{
    MeetingRecordingOwner stopped;
    if (explicitStopDetectorContext)
        stopped = MeetingRecordingOwner::detector(*explicitStopDetectorContext);
    else if (!m_owner.isNone())
        stopped = m_owner;
    else if (m_reservation)
        stopped = *m_reservation;
    m_owner = MeetingRecordingOwner::none();
    m_reservation.reset();
    return stopped;
}

} // namespace orvella
