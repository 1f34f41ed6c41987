#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace orvella {

namespace core {
class LibraryViewModel;
} // namespace core

// The sheet in which the user picks which of the speakers of the pending merge survives; the
// library model merges the others into it. The speaker with the most enrolled speech is
// chosen when the sheet opens (the first of equals); a click anywhere on a row chooses that
// one. "Merge" (Return) starts the merge; the model closes the sheet when it succeeds and
// reports a failure, shown in red, after which the merge can be tried again. "Cancel"
// (Escape) closes the sheet; a merge already started goes on.
class SpeakerMergeSheet : public QWidget
{
    Q_OBJECT
public:
    SpeakerMergeSheet(core::LibraryViewModel *model, std::function<void()> dismiss, QWidget *parent = nullptr);

    const std::optional<QUuid> &selectedPrimaryId() const { return m_selectedPrimaryId; }
    void setSelectedPrimaryId(const QUuid &id);
    void merge();

private:
    QCoro::Task<> runMerge(QUuid primaryId);
    void rebuildRows();
    void refresh();

    QPointer<core::LibraryViewModel> m_model;
    std::function<void()> m_dismiss;
    std::optional<QUuid> m_selectedPrimaryId;
    QVBoxLayout *m_rows = nullptr;
    QLabel *m_progress = nullptr;
    QLabel *m_error = nullptr;
    QPushButton *m_mergeButton = nullptr;
};

} // namespace orvella
