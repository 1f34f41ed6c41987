#pragma once

#include <QString>

#include <optional>

namespace orvella {

class LibraryAppState;

// The rules of the speaker-identification sheet over the library window. Every comparison
// reads the application state's current request revision at the moment of the test, so an
// action captured for an older request does nothing.
namespace LibrarySpeakerAttributionCoordinator {

// The request whose sheet took the keyboard focus from the columns.
struct FocusReturn
{
    QString sessionID;
    quint64 requestRevision = 0;
    bool operator==(const FocusReturn &) const = default;
};

// A re-run of the analysis asked for inside the sheet, started once the sheet is gone.
struct DeferredReanalysis
{
    QString sessionID;
    quint64 requestRevision = 0;
    bool operator==(const DeferredReanalysis &) const = default;
};

// Whether the sheet's review may be set up for the session: audio is retained and the
// presentation is that session's with a bundle of that session. Otherwise dismisses that
// session's presentation and answers false.
bool shouldSetUpSheet(const QString &sessionID, LibraryAppState &appState);

// After the sheet closed: runs the deferred re-analysis unless a newer request came, the
// presentation belongs to another session, or a sheet is presented again. Always clears it.
void finishDismissal(std::optional<DeferredReanalysis> &deferred, LibraryAppState &appState);

// The sheet's re-run: closes the sheet and returns the re-analysis to start afterwards, or
// none when the request is stale or the sheet is not that session's.
std::optional<DeferredReanalysis> deferReanalysis(const QString &sessionID, quint64 requestRevision, LibraryAppState &appState);

} // namespace LibrarySpeakerAttributionCoordinator

} // namespace orvella
