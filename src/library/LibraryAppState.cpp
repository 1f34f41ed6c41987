/*
 * Turns the speaker attribution and refinement state into footer activities, building the list
 * anew from the virtual getters on each call and keeping nothing between calls.
 */
#include "library/LibraryAppState.h"

#include "library/LibraryActivityModel.h"

namespace orvella {

QList<core::LibraryActivity> LibraryAppState::libraryActivities() const
{
    using Kind = core::LibraryActivity::Kind;
    QList<core::LibraryActivity> activities;
    if (!hasSpeakerIdentification())
        return activities;
    if (isPreparingSpeakerAttribution())
        activities.append({Kind::analysis, libraryActivityLabel(Kind::analysis), speakerAttributionProgress(), std::nullopt});
    const core::SpeakerRefinementProgress refinement = speakerRefinement();
    if (refinement.state == core::SpeakerRefinementProgress::State::running) {
        // A running refinement without a label adds nothing, as the entry would have no text.
        if (const std::optional<QString> label = speakerRefinementLabel())
            activities.append({Kind::refinement, *label, refinement.fraction, std::nullopt});
    }
    return activities;
}

} // namespace orvella
