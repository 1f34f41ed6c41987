// The owner rules of the one recording, as a table of owner states and requests.
#include "app/MeetingRecordingOwner.h"

#include <gtest/gtest.h>

using namespace orvella;

namespace {
const core::MeetingContext kMeetingA{QStringLiteral("us.zoom.xos:A")};
const core::MeetingContext kMeetingB{QStringLiteral("us.zoom.xos:B")};

// Takes a free ownership through both steps, reserve and then complete, so the returned value has
// an owner and no reservation left. A refused reserve is reported as a test failure here but does
// not stop the helper.
MeetingRecordingOwnership owned(const MeetingRecordingOwner &owner)
{
    MeetingRecordingOwnership ownership;
    EXPECT_TRUE(ownership.reserve(owner, false));
    ownership.complete(owner);
    return ownership;
}

// Stops halfway on purpose: the request was granted but not completed, so owner() is still none
// and only reservation() is filled. The tables need this state apart from the owned one.
MeetingRecordingOwnership reserved(const MeetingRecordingOwner &owner)
{
    MeetingRecordingOwnership ownership;
    EXPECT_TRUE(ownership.reserve(owner, false));
    return ownership;
}
} // namespace

TEST(MeetingRecordingOwnerTest, DetectorOwnersAreEqualOnlyForTheSameMeeting)
{
    // The second detector owner is built from a fresh context with the same identifier, so
    // equality has to come from the value and not from sharing one context object.
    EXPECT_EQ(MeetingRecordingOwner::detector(kMeetingA), MeetingRecordingOwner::detector({kMeetingA.identifier}));
    EXPECT_FALSE(MeetingRecordingOwner::detector(kMeetingA) == MeetingRecordingOwner::detector(kMeetingB));
    EXPECT_FALSE(MeetingRecordingOwner::manual() == MeetingRecordingOwner::mcp());
    EXPECT_EQ(MeetingRecordingOwner::none(), MeetingRecordingOwner());
}

TEST(MeetingRecordingOwnerTest, ReservationTable)
{
    const auto manual = MeetingRecordingOwner::manual();
    const auto mcp = MeetingRecordingOwner::mcp();
    const auto detectorA = MeetingRecordingOwner::detector(kMeetingA);
    struct Case
    {
        const char *name;
        MeetingRecordingOwnership state;
        // Handed to both reserve() and current(). With nothing owned or reserved, true still
        // refuses a request, and current() then answers manual, as the second row shows.
        bool outstanding;
        MeetingRecordingOwner requester;
        bool granted;
        MeetingRecordingOwner current; // as seen after the request
    };
    const Case cases[] = {
        {"free grants", MeetingRecordingOwnership(), false, detectorA, true, detectorA},
        {"free with unowned activity refuses", MeetingRecordingOwnership(), true, mcp, false, manual},
        {"user owns: detector refused", owned(manual), false, detectorA, false, manual},
        {"agent owns: detector refused", owned(mcp), false, detectorA, false, mcp},
        {"detector owns: user refused", owned(detectorA), false, manual, false, detectorA},
        {"user reserved: agent refused", reserved(manual), false, mcp, false, manual},
        {"user reserved: second user start refused", reserved(manual), false, manual, false, manual},
        {"detector reserved: user refused", reserved(detectorA), true, manual, false, detectorA},
    };
    // Each row is copied because reserve() changes the ownership and the table is const.
    for (auto c : cases) {
        EXPECT_EQ(c.state.reserve(c.requester, c.outstanding), c.granted) << c.name;
        // Read after the request, so a refused row also proves that the holder was not replaced: a
        // detector asking while manual owns leaves manual.
        EXPECT_EQ(c.state.current(c.outstanding), c.current) << c.name;
    }
}

TEST(MeetingRecordingOwnerTest, CompletionOnlyForTheReservedOwner)
{
    auto ownership = reserved(MeetingRecordingOwner::detector(kMeetingA));
    // Meeting B is a detector too, so this call shows that the kind alone is not enough; the
    // meeting must match the reservation. A mismatch is ignored and the reservation survives, or
    // the matching call below could not succeed.
    ownership.complete(MeetingRecordingOwner::detector(kMeetingB));
    EXPECT_TRUE(ownership.owner().isNone());
    ownership.complete(MeetingRecordingOwner::manual());
    EXPECT_TRUE(ownership.owner().isNone());
    ownership.complete(MeetingRecordingOwner::detector(kMeetingA));
    EXPECT_EQ(ownership.owner(), MeetingRecordingOwner::detector(kMeetingA));
    EXPECT_FALSE(ownership.reservation().has_value());

    ownership.dropReservation(MeetingRecordingOwner::detector(kMeetingA)); // nothing reserved
    EXPECT_EQ(ownership.owner(), MeetingRecordingOwner::detector(kMeetingA));
}

TEST(MeetingRecordingOwnerTest, FinishingNamesTheStoppedOwnerAndFreesEverything)
{
    struct Case
    {
        const char *name;
        MeetingRecordingOwnership state;
        // When set, it decides the reported owner even over a recorded one: manual owns, kMeetingB
        // is passed, and finish() returns the detector of B.
        std::optional<core::MeetingContext> explicitContext;
        MeetingRecordingOwner stopped;
    };
    const Case cases[] = {
        {"owner", owned(MeetingRecordingOwner::mcp()), std::nullopt, MeetingRecordingOwner::mcp()},
        {"reservation", reserved(MeetingRecordingOwner::manual()), std::nullopt, MeetingRecordingOwner::manual()},
        {"explicit detector stop wins", owned(MeetingRecordingOwner::manual()), kMeetingB, MeetingRecordingOwner::detector(kMeetingB)},
        {"nothing", MeetingRecordingOwnership(), std::nullopt, MeetingRecordingOwner::none()},
    };
    for (auto c : cases) {
        EXPECT_EQ(c.state.finish(c.explicitContext), c.stopped) << c.name;
        EXPECT_TRUE(c.state.owner().isNone()) << c.name;
        EXPECT_FALSE(c.state.reservation().has_value()) << c.name;
        // A new reservation is the practical proof that finish() left nothing behind, whichever
        // state the row began in.
        EXPECT_TRUE(c.state.reserve(MeetingRecordingOwner::manual(), false)) << c.name;
    }
}
