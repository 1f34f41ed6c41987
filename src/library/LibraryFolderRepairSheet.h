#pragma once

#include "core/library/FolderRepair.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace orvella {

// The content of the folder repair sheet: it asks for the previews of the folder domains that
// need repair, explains the shown one, repairs one domain per confirmation and reports the
// outcome. It never touches the library itself: `prepare` and `repair` do (they also refresh
// the application's repair availability and reload the library). While a repair runs the sheet
// cannot be closed.
class LibraryFolderRepairSheet : public QWidget
{
    Q_OBJECT
public:
    using Prepare = std::function<QCoro::Task<QList<core::FolderRepairPreview>>()>;
    using Repair = std::function<QCoro::Task<>(core::FolderRepairPreview)>;

    LibraryFolderRepairSheet(Prepare prepare, Repair repair, std::function<void()> dismiss, QWidget *parent = nullptr);
    ~LibraryFolderRepairSheet() override;

    enum class State { loading, nothingToRepair, preview, repairing, done, failed };
    State state() const;
    bool isRepairing() const { return m_isRepairing; }
    std::optional<core::FolderRepairPreview> shownPreview() const;
    core::LibraryFolderDomain selectedDomain() const { return m_selectedDomain; }
    void setSelectedDomain(core::LibraryFolderDomain domain);

    // Runs `prepare` again (nothing while a repair runs). Returns when it has answered.
    QCoro::Task<> loadPreview();
    // Repairs `expected` when it is still the preview shown and no repair runs.
    QCoro::Task<> performRepair(core::FolderRepairPreview expected);

    static QString domainTitle(core::LibraryFolderDomain domain);

Q_SIGNALS:
    void stateChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void refresh();

    Prepare m_prepare;
    Repair m_repair;
    std::function<void()> m_dismiss;
    QList<core::FolderRepairPreview> m_previews;
    core::LibraryFolderDomain m_selectedDomain = core::LibraryFolderDomain::sessions;
    bool m_isLoading = true;
    bool m_isRepairing = false;
    std::optional<QString> m_errorMessage;
    std::optional<core::FolderRepairPreview> m_completed;
    quint64 m_loadGeneration = 0;
    bool m_watchingWindow = false;

    QLabel *m_status = nullptr;
    QLabel *m_secondary = nullptr;
    QLabel *m_headline = nullptr;
    QLabel *m_domainPickerLabel = nullptr;
    QComboBox *m_domainPicker = nullptr;
    QLabel *m_unmatched = nullptr;
    QProgressBar *m_progress = nullptr;
    QLabel *m_progressLabel = nullptr;
    QPushButton *m_done = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_reviewAgain = nullptr;
    QPushButton *m_confirm = nullptr;
};

} // namespace orvella
