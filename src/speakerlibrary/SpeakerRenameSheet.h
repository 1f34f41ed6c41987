#pragma once

#include "core/library/StoredSpeaker.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace orvella {

namespace core {
class LibraryViewModel;
} // namespace core

// The sheet that gives one stored speaker a new name. The field starts with the stored name;
// "Rename" (Return) sends the trimmed name when it is not blank and not the stored name; a
// success closes the sheet, a failure is shown in red under the field and the sheet stays.
// "Cancel" (Escape) closes it at any time.
class SpeakerRenameSheet : public QWidget
{
    Q_OBJECT
public:
    SpeakerRenameSheet(core::LibraryViewModel *model, core::StoredSpeaker speaker, std::function<void()> dismiss,
                       QWidget *parent = nullptr);

    bool canRename() const;
    bool isRenaming() const { return m_isRenaming; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    void rename();

protected:
    void showEvent(QShowEvent *event) override;

private:
    QCoro::Task<> runRename(QString name);
    void refresh();

    QPointer<core::LibraryViewModel> m_model;
    core::StoredSpeaker m_speaker;
    std::function<void()> m_dismiss;
    bool m_isRenaming = false;
    std::optional<QString> m_errorMessage;
    QLineEdit *m_field = nullptr;
    QLabel *m_error = nullptr;
    QPushButton *m_renameButton = nullptr;
};

} // namespace orvella
