/*
 * Turns three flags of the viewer's model into dialogs and writes the user's answers back. Each
 * flag change queues a refresh, which compares the flags with the sheets now open and opens or
 * closes whatever differs, so a repeated refresh changes nothing. Closing the picker clears its
 * flag and then lets the model raise a merge it held back; that flag change leads to another
 * refresh, which asks for confirmation. Sheets, model and host are held through weak pointers,
 * since each can be destroyed on its own.
 */
#include "viewer/SessionViewerSpeakerSheets.h"

#include "platform/DialogPresenter.h"
#include "viewer/NewSpeakerSheet.h"
#include "viewer/SessionViewerViewModel.h"
#include "viewer/SpeakerPickerSheet.h"

#include <QWidget>

namespace orvella {

SessionViewerSpeakerSheets::SessionViewerSpeakerSheets(SessionViewerViewModel *model, DialogPresenter *dialogs, QWidget *host)
    : QObject(host)
    , m_model(model)
    , m_dialogs(dialogs)
    , m_host(host)
{
    // The connections are queued, so a sheet is opened or closed after the model's setter has
    // returned and not from within its signal.
    if (m_model) {
        SessionViewerViewModel *m = m_model;
        for (auto signal : {&SessionViewerViewModel::showSpeakerPickerChanged, &SessionViewerViewModel::showNewSpeakerSheetChanged,
                            &SessionViewerViewModel::showLocalUserMergeConfirmationChanged})
            connect(m, signal, this, &SessionViewerSpeakerSheets::refresh, Qt::QueuedConnection);
    }
    // Picks up flags that were set before the connections existed. It runs from the event loop,
    // when the constructor has finished.
    QMetaObject::invokeMethod(this, &SessionViewerSpeakerSheets::refresh, Qt::QueuedConnection);
}

SessionViewerSpeakerSheets::~SessionViewerSpeakerSheets()
{
    // The sheets belong to the viewer's window, not to the viewer: they go with it.
    delete m_picker.data();
    delete m_newSpeaker.data();
}

SpeakerPickerSheet *SessionViewerSpeakerSheets::picker() const
{
    return m_picker;
}

NewSpeakerSheet *SessionViewerSpeakerSheets::newSpeakerSheet() const
{
    return m_newSpeaker;
}

void SessionViewerSpeakerSheets::refresh()
{
    if (!m_model || !m_host)
        return;
    QWidget *window = m_host->window();

    // The sheet pointer tells whether the picker is already up, so a refresh caused by another
    // flag does not open a second one.
    if (m_model->showSpeakerPicker() && !m_picker) {
        auto *picker = new SpeakerPickerSheet(m_model, window);
        picker->setAttribute(Qt::WA_DeleteOnClose);
        m_picker = picker;
        connect(picker, &QDialog::finished, this, [this, picker] {
            // Cleared here because WA_DeleteOnClose deletes the sheet later; until then the
            // pointer would still count as an open picker and hold back the merge confirmation.
            // The comparison spares a newer picker.
            if (m_picker == picker)
                m_picker = nullptr;
            if (!m_model)
                return;
            // Still set when the user closed the picker, already false when refresh() rejected it.
            if (m_model->showSpeakerPicker())
                m_model->setShowSpeakerPicker(false);
            // A "This is me" merge waits until the picker is gone.
            m_model->presentPendingLocalUserMerge();
        });
        picker->open();
    } else if (!m_model->showSpeakerPicker() && m_picker) {
        m_picker->reject();
    }

    if (m_model->showNewSpeakerSheet() && !m_newSpeaker) {
        auto *sheet = new NewSpeakerSheet(m_model, m_dialogs, window);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        m_newSpeaker = sheet;
        connect(sheet, &QDialog::finished, this, [this, sheet] {
            if (m_newSpeaker == sheet)
                m_newSpeaker = nullptr;
            if (m_model && m_model->showNewSpeakerSheet())
                m_model->setShowNewSpeakerSheet(false);
        });
        sheet->open();
    } else if (!m_model->showNewSpeakerSheet() && m_newSpeaker) {
        // Closed by the model: nothing of the pending creation is cleared.
        m_newSpeaker->done(QDialog::Rejected);
    }

    // `m_mergeShowing` keeps a second refresh from stacking another alert while the first one
    // waits for its answer.
    if (m_model->showLocalUserMergeConfirmation() && !m_mergeShowing && !m_picker && m_dialogs)
        runMergeConfirmation();
}

QCoro::Task<> SessionViewerSpeakerSheets::runMergeConfirmation()
{
    // Both pointers live in the coroutine's frame. This object or the model may be gone when the
    // alert is answered, and `model` can be read even after this object is destroyed.
    QPointer<SessionViewerSpeakerSheets> self(this);
    QPointer<SessionViewerViewModel> model = m_model;
    m_mergeShowing = true;
    auto asking = m_dialogs->alert(m_host ? m_host->window() : nullptr, tr("Merge with Me?", "Title of the local user merge confirmation"),
                                   tr("This speaker’s speech will join yours in this session. Saved speakers in other sessions "
                                      "will stay separate.",
                                      "Message of the local user merge confirmation"),
                                   {tr("Merge", "Confirm merging a speaker into the local user"), tr("Cancel", "Cancel button")});
    const int choice = co_await std::move(asking);
    if (self)
        m_mergeShowing = false;
    if (!model)
        co_return;
    // The answer is the index in the button list: 0 is Merge, and any other value counts as
    // Cancel.
    if (choice == 0) {
        auto merging = model->confirmLocalUserMerge();
        co_await std::move(merging);
    } else {
        model->cancelLocalUserMerge();
    }
}

} // namespace orvella
