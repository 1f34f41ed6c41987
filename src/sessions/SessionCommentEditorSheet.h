#pragma once

#include "core/library/LibrarySession.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace orvella {

namespace core {
class LibraryViewModel;
} // namespace core

// The sheet that adds, edits or empties a session's one-line comment of at most 120 characters
// (user-perceived characters). Line breaks become spaces and outer whitespace goes; Save is
// offered only for a draft within the limit that differs from the stored comment, and runs one
// save at a time; the sheet closes when the model stores it and stays open with the draft when
// it does not.
class SessionCommentEditorSheet : public QWidget
{
    Q_OBJECT
public:
    SessionCommentEditorSheet(core::LibraryViewModel *model, core::LibrarySession session, std::function<void()> dismiss,
                              QWidget *parent = nullptr);

    QString sheetTitle() const;
    bool canSave() const;
    // Stores the normalised draft when it may be saved (Save and Return).
    void save();

    QLineEdit *field() const { return m_field; }
    QLabel *counter() const { return m_counter; }
    QPushButton *saveButton() const { return m_save; }
    bool isSaving() const { return m_isSaving; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refresh();
    void saveFinished(bool stored);

    QPointer<core::LibraryViewModel> m_model;
    core::LibrarySession m_session;
    std::function<void()> m_dismiss;
    bool m_isSaving = false;
    QLabel *m_title = nullptr;
    QLineEdit *m_field = nullptr;
    QLabel *m_counter = nullptr;
    QPushButton *m_save = nullptr;
};

} // namespace orvella
