#pragma once

#include "core/library/SpeakerHistoryLoadState.h"
#include "core/library/StoredSpeaker.h"
#include "platform/TaskHandle.h"

#include <QCoroTask>
#include <QPointer>
#include <QScrollArea>

#include <functional>
#include <memory>

class QDialog;
class QLabel;
class QMenu;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace orvella {

class DialogPresenter;
class GDPRComplianceServiceProtocol;
class LibraryActivityPublisher;
class SpeakerActionRuns;

namespace core {
class LibraryViewModel;
} // namespace core

// The page of one stored speaker in the library window's detail column: who it is, how well
// the voice is known, how much speech is enrolled, when it was created and last seen; Rename,
// and in "More" Remove, Forget and "Export Speaker Data…"; and the sessions in which the
// speaker was recognised, fifty at a time, each opening the session. The window makes a new
// page for another speaker; removals and forgets outlast the page in the window's runs, and
// "More" stays disabled while one started from a page is running.
class SpeakerDetailView : public QScrollArea
{
    Q_OBJECT
public:
    static constexpr int historyPageSize = 50;

    struct Inputs
    {
        core::LibraryViewModel *model = nullptr;
        SpeakerActionRuns *runs = nullptr;
        // Confirmations, the export's save panel and its outcome.
        DialogPresenter *dialogs = nullptr;
        // The data-rights service the export uses (none: the export is not offered).
        std::shared_ptr<GDPRComplianceServiceProtocol> gdprService;
        // Opens a session of the history.
        std::function<void(const QString &sessionId)> openSession;
        // Presents a sheet over the window; returns the sheet's dialog.
        std::function<QDialog *(QWidget *content, const QString &objectName)> presentSheet;
    };

    SpeakerDetailView(core::StoredSpeaker speaker, Inputs inputs, QWidget *parent = nullptr);
    ~SpeakerDetailView() override;

    const core::StoredSpeaker &speaker() const { return m_speaker; }
    const core::SpeakerHistoryLoadState &historyState() const { return m_historyState; }
    QMenu *moreMenu() const { return m_moreMenu; }

    // Loads the first page again (reset) or the next page.
    QCoro::Task<> loadHistory(bool reset, CancellationToken token = CancellationToken::none());

protected:
    void showEvent(QShowEvent *event) override;

private:
    void buildHeader(QVBoxLayout *into);
    void buildDetails(QVBoxLayout *into);
    void buildActions(QVBoxLayout *into);
    void refreshActions();
    void refreshHistory();
    void showRenameSheet();
    QCoro::Task<> confirmAndRun(bool remove);
    QCoro::Task<> exportSpeakerData();

    core::StoredSpeaker m_speaker;
    Inputs m_inputs;
    QPointer<SpeakerActionRuns> m_runs;
    core::SpeakerHistoryLoadState m_historyState;
    TaskHandle m_historyTask;
    bool m_historyStarted = false;
    bool m_isExporting = false;
    QWidget *m_content = nullptr;
    QToolButton *m_moreButton = nullptr;
    QMenu *m_moreMenu = nullptr;
    QWidget *m_historyBody = nullptr;
    QVBoxLayout *m_historyLayout = nullptr;
    LibraryActivityPublisher *m_publisher = nullptr;
};

// The detail column's placeholder while no speaker is selected.
class NoSpeakerSelectedView : public QWidget
{
    Q_OBJECT
public:
    explicit NoSpeakerSelectedView(QWidget *parent = nullptr);
};

} // namespace orvella
