#pragma once

namespace orvella {

class Clock;
class DialogPresenter;
struct LibraryViewFactories;

// What the speaker pages need of the application.
struct SpeakerLibraryEnvironment
{
    // The Remove and Forget confirmations, the export's save panel and its outcome.
    DialogPresenter *dialogs = nullptr;
    // "Now" of the relative "last seen" dates (the system clock when null).
    Clock *clock = nullptr;
};

// Sets the library window's factories of the Speakers pane: the speaker list, the speaker page
// and its placeholder, and the merge sheet.
void installSpeakerLibraryViews(LibraryViewFactories &factories, SpeakerLibraryEnvironment environment);

} // namespace orvella
