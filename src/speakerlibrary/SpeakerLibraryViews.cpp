/*
 * Fills four entries of a factory table with functions that build the speaker list, the speaker
 * page, its placeholder and the merge sheet. Each runs when it is called with a window and returns
 * a new widget without a parent; model, runs and sheets come from that window, dialogs and clock
 * from the environment.
 */
#include "speakerlibrary/SpeakerLibraryViews.h"

#include "library/LibraryAppState.h"
#include "library/LibraryView.h"
#include "library/LibraryViewFactories.h"
#include "speakerlibrary/SpeakerActionRuns.h"
#include "speakerlibrary/SpeakerDetailView.h"
#include "speakerlibrary/SpeakerListView.h"
#include "speakerlibrary/SpeakerMergeSheet.h"

#include <QPointer>

namespace orvella {

void installSpeakerLibraryViews(LibraryViewFactories &factories, SpeakerLibraryEnvironment environment)
{
    // The environment is copied, but its pointers are not owned, so both objects must outlive
    // these functions.
    factories.speakerList = [environment](LibraryView &window) -> QWidget * {
        return new SpeakerListView({&window, environment.dialogs, environment.clock});
    };
    factories.speakerDetail = [environment](LibraryView &window, const core::StoredSpeaker &speaker) -> QWidget * {
        QPointer<LibraryView> shown(&window);
        SpeakerDetailView::Inputs inputs;
        inputs.model = window.model();
        inputs.runs = SpeakerActionRuns::of(window);
        inputs.dialogs = environment.dialogs;
        // Without application state the service stays empty.
        if (LibraryAppState *state = window.appState())
            inputs.gdprService = state->gdprService();
        // The page keeps these callbacks, so they check that the window still exists.
        inputs.openSession = [shown, speaker](const QString &sessionId) {
            if (shown)
                shown->openSpeakerHistorySession(sessionId, speaker);
        };
        inputs.presentSheet = [shown](QWidget *content, const QString &objectName) -> QDialog * {
            if (!shown) {
                // The caller has given the content away, so without a window it is freed here.
                delete content;
                return nullptr;
            }
            return shown->presentSheet(content, objectName);
        };
        return new SpeakerDetailView(speaker, std::move(inputs));
    };
    factories.noSpeakerSelected = [](LibraryView &) -> QWidget * { return new NoSpeakerSelectedView; };
    factories.speakerMergeSheet = [](LibraryView &window, std::function<void()> dismiss) -> QWidget * {
        return new SpeakerMergeSheet(window.model(), std::move(dismiss));
    };
}

} // namespace orvella
