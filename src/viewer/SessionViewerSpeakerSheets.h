#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>

class QWidget;

namespace orvella {

class DialogPresenter;
class NewSpeakerSheet;
class SessionViewerViewModel;
class SpeakerPickerSheet;

// Presents the viewer's speaker sheets and the "Merge with Me?" confirmation from the model's
// flags: the picker while `showSpeakerPicker` (its close asks the model for a merge it held
// back), the new-speaker sheet while `showNewSpeakerSheet`, and the confirmation while
// `showLocalUserMergeConfirmation`. Closing a sheet clears its flag; clearing a flag closes its
// sheet. Both sheets are window-modal over the viewer's window. Main thread.
class SessionViewerSpeakerSheets : public QObject
{
    Q_OBJECT
public:
    SessionViewerSpeakerSheets(SessionViewerViewModel *model, DialogPresenter *dialogs, QWidget *host);
    ~SessionViewerSpeakerSheets() override;

    SpeakerPickerSheet *picker() const;
    NewSpeakerSheet *newSpeakerSheet() const;
    bool isMergeConfirmationShowing() const { return m_mergeShowing; }

private:
    void refresh();
    QCoro::Task<> runMergeConfirmation();

    QPointer<SessionViewerViewModel> m_model;
    DialogPresenter *m_dialogs = nullptr;
    QPointer<QWidget> m_host;
    QPointer<SpeakerPickerSheet> m_picker;
    QPointer<NewSpeakerSheet> m_newSpeaker;
    bool m_mergeShowing = false;
};

} // namespace orvella
