#pragma once

#include "core/library/LibraryFolderEditing.h"

#include <QDialog>

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace orvella {

// The first `maximum` user-perceived characters (grapheme clusters) of `text`.
QString firstGraphemes(const QString &text, int maximum);

// The sheet in which a folder is named: a new folder, or the new name of a folder. It edits,
// limits (40 visible characters), trims and validates the name, and hands it to `onSave`; it
// never closes itself after a save: the presenter closes it when the model has dealt with the
// request. "Cancel" rejects the dialog.
class LibraryFolderEditorSheet : public QDialog
{
    Q_OBJECT
public:
    static constexpr int maximumNameLength = 40;

    LibraryFolderEditorSheet(core::LibraryFolderEditorRequest request, std::function<void(QString)> onSave,
                             QWidget *parent = nullptr);

    const core::LibraryFolderEditorRequest &request() const { return m_request; }
    QString name() const;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void nameEdited(const QString &text);
    void submit();
    void updateConfirm();

    core::LibraryFolderEditorRequest m_request;
    std::function<void(QString)> m_onSave;
    QLineEdit *m_nameField = nullptr;
    QPushButton *m_confirmButton = nullptr;
};

} // namespace orvella
