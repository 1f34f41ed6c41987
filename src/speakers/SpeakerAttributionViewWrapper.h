#pragma once

#include "core/library/AttributedSpeaker.h"
#include "core/library/SpeakerAnalysisRevision.h"
#include "library/LibraryViewFactories.h"
#include "platform/AudioPreviewPlaying.h"

#include <QCoroTask>
#include <QLocale>
#include <QPointer>
#include <QWidget>

#include <optional>

namespace orvella {

class DialogPresenter;
class LibraryAppState;
class NotificationCenter;
class SpeakerAttributionView;
class SpeakerAttributionViewModel;

// The content of the library window's "Identify Speakers" sheet for one identification
// request. When it comes on screen it builds the review model for the presented bundle (or
// dismisses a request that is no longer current, showing "Loading…" until the sheet
// closes), shows the review sheet over it, and turns the review's result into stored data:
// the attribution or the skip through the window's session store, the session taken off the
// pending list, the library told of the change.
//
// A saved review keeps the sheet open, its controls disabled, until the store answers: a
// failure leaves every name on screen with the reason in the error row, and Save Names
// stores the same result again. A skip closes at once; its failure is an alert. Voices that
// could not be remembered are named in an alert once the names are stored.
class SpeakerAttributionViewWrapper : public QWidget
{
    Q_OBJECT
public:
    struct Inputs
    {
        LibrarySpeakerAttributionSheetInputs sheet;
        LibraryAppState *appState = nullptr;
        NotificationCenter *notificationCenter = nullptr;
        DialogPresenter *dialogs = nullptr;
        // The library window: parent of the alerts that come after the sheet has closed.
        QPointer<QWidget> window;
        QLocale locale;
        // Makes each preview's player; none: the application's audio output.
        AudioPreviewPlayerFactory previewPlayers;
        // The session's recorded length as its record gives it, so the sheet's header gives the
        // length the viewer gives; 0 when the record cannot be read.
        double sessionDuration = 0;
    };

    explicit SpeakerAttributionViewWrapper(Inputs inputs, QWidget *parent = nullptr);
    ~SpeakerAttributionViewWrapper() override;

    // Absent until the content came on screen and the request was still current.
    SpeakerAttributionViewModel *viewModel() const { return m_model; }
    SpeakerAttributionView *view() const { return m_view; }

    // Builds the model and the sheet over the session as its viewer shows it (who said which
    // line, the stored names, the colours), or dismisses a request that is no longer shown.
    QCoro::Task<> setupViewModel();

protected:
    void showEvent(QShowEvent *event) override;

private:
    // What the store and skip tasks keep of the host: they outlive it.
    struct Context
    {
        QString sessionId;
        core::SessionSpeakerBundle bundle;
        std::optional<core::SpeakerAnalysisRevision> replacement;
        QPointer<LibraryAppState> appState;
        QPointer<NotificationCenter> notificationCenter;
        DialogPresenter *dialogs = nullptr;
        QPointer<QWidget> window;
        std::function<void()> dismiss;
    };

    void fitSheet();
    void complete(const core::SpeakerAttributionResult &result);
    void startStore();
    static QCoro::Task<> store(Context context, QList<core::AttributedSpeaker> speakers, QStringList unremembered,
                               QPointer<SpeakerAttributionViewWrapper> host);
    static QCoro::Task<> recordSkip(Context context);
    static QCoro::Task<> presentSaveErrorAlert(Context context, QString description);
    Context context() const;

    Inputs m_inputs;
    std::optional<core::SpeakerAnalysisRevision> m_replacement;
    QWidget *m_placeholder = nullptr;
    SpeakerAttributionViewModel *m_model = nullptr;
    SpeakerAttributionView *m_view = nullptr;
    bool m_setUpStarted = false;
    // The saved review waiting to be stored (again, after a failure).
    std::optional<QList<core::AttributedSpeaker>> m_result;
    QStringList m_unremembered;
};

// Sets the library window's `speakerAttributionSheet` factory.
// Alerts go through the window's presenter, stores through its application state's window
// store, notices to its notification centre.
void installSpeakerAttributionSheet(LibraryViewFactories &factories, AudioPreviewPlayerFactory previewPlayers = {});

} // namespace orvella
