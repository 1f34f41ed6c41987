#pragma once

#include "viewer/TranscriptSearch.h"

#include <QCoroTask>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <optional>

class QToolButton;

namespace orvella {

class DialogPresenter;
class NativeTranscriptTextView;
class SessionViewerViewModel;

// The transcript pane of the viewer: the session's segments narrowed by the search, shown by
// the transcript text view, with "Resume Follow" over its top right corner while following of
// playback is suspended, and the saving of a selection's audio range. Main thread.
class TranscriptScrollView : public QWidget
{
    Q_OBJECT
public:
    explicit TranscriptScrollView(SessionViewerViewModel *model, QWidget *parent = nullptr);
    ~TranscriptScrollView() override;

    void setSearchText(const QString &text);
    const QString &searchText() const { return m_searchText; }
    void setDensity(core::LibraryDensity density);
    void setReduceMotion(bool reduce);
    // Where the save panel and the save's failure are shown; without it nothing is saved.
    void setDialogPresenter(DialogPresenter *dialogs) { m_dialogs = dialogs; }

    // Saves the audio the segments span, from the earliest to the latest with the gaps, where the
    // user chooses (suggested "Orvella Audio Range.wav"; the panel says what the file holds); a
    // cancelled panel saves nothing and says nothing, a failure is an alert. Without audio or a
    // loaded segment among them nothing is asked.
    QCoro::Task<> saveSnippetAudio(QSet<int> segmentIds);
    // A share the desktop would not take: an alert that says why.
    QCoro::Task<> reportShareRefusal(QString reason);

    // What the text view is handed now.
    NativeTranscriptViewSnapshot transcriptSnapshot() const;
    NativeTranscriptSelectionSnapshot selectionSnapshot() const;
    NativeTranscriptTextView *textView() const { return m_textView; }
    // Hands the text view the current snapshot now instead of from the event loop.
    void flushUpdate();

Q_SIGNALS:
    void focusChanged(bool focused);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void rowsChanged();
    void scheduleUpdate();
    void placeResumeButton();

    QPointer<SessionViewerViewModel> m_model;
    NativeTranscriptTextView *m_textView = nullptr;
    QToolButton *m_resumeFollow = nullptr;
    QString m_searchText;
    core::LibraryDensity m_density = core::LibraryDensity::standard;
    bool m_reduceMotion = false;
    // The rows of the search over the segments, kept until either changes.
    QList<NativeTranscriptViewSnapshot::Row> m_rows;
    bool m_updatePending = false;
    DialogPresenter *m_dialogs = nullptr;
};

} // namespace orvella
