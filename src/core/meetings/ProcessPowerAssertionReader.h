#pragma once

#include "core/meetings/MeetingAssertionMatcher.h"

namespace orvella::core {

// Turns snapshots of power assertions into confirmed meetings. Stateless; runs off the main
// thread and checks `token` before each process, assertion entry and matched assertion.
class ProcessPowerAssertionReader
{
public:
    static constexpr int maximumAssertionCount = 1024;

    using ReadSnapshot = std::function<PowerAssertionSnapshot(CancellationToken token)>;
    using ProcessIdentityForProcess = MeetingAssertionMatcher::ProcessIdentityForProcess;

    // The records of one snapshot, in its order. Entries of the wrong shape are skipped but
    // counted; more than `maximumAssertionCount` entries fail the read.
    static QList<ProcessPowerAssertion> assertions(const PowerAssertionSnapshot &snapshot,
                                                   CancellationToken token = CancellationToken::none());

    // The meetings of one read. A meeting counts only when its assertion is present and
    // unchanged in two snapshots read back to back; the second is read only when the first
    // shows a meeting, and its processes are not identified again.
    static QList<MeetingContext> readContexts(const ReadSnapshot &readSnapshot,
                                              const ProcessIdentityForProcess &processIdentityForProcess,
                                              const QList<MeetingAssertionMatcher::Match> &matches,
                                              CancellationToken token = CancellationToken::none());

    // The same over the platform's snapshot reader and process identity check.
    static QList<MeetingContext> readContexts(const QList<MeetingAssertionMatcher::Match> &matches,
                                              PowerAssertionSnapshotReading &snapshots,
                                              ProcessCodeIdentityReading &identities,
                                              CancellationToken token = CancellationToken::none());
};

} // namespace orvella::core
