/*
 * Declares the form for entering a recovery phrase, with the work left to a model and refresh()
 * copying the model's state into the widgets.
 */
#pragma once

#include "platform/EnvelopeMigrationServicing.h"
#include "protection/RecoveryRestoreModel.h"

#include <QPointer>
#include <QWidget>

class QPlainTextEdit;
class QPushButton;

namespace orvella {

namespace keywindow {
class SymbolLabel;
}

// Content of the "recovery-restore" window.
class RecoveryRestoreView : public QWidget
{
    Q_OBJECT
public:
    RecoveryRestoreView(EnvelopeMigrationServicing *migrationService, std::function<void()> onRestored,
                        QWidget *parent = nullptr);
    // The view also ends its use of a model passed in: the destructor calls windowClosed() on it.
    explicit RecoveryRestoreView(RecoveryRestoreModel *model, QWidget *parent = nullptr);
    ~RecoveryRestoreView() override;

    RecoveryRestoreModel *model() const { return m_model; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refresh();

    // Turns null by itself if the model is deleted before the view.
    QPointer<RecoveryRestoreModel> m_model;
    QPlainTextEdit *m_editor;
    keywindow::SymbolLabel *m_status;
    QPushButton *m_restore;
};

} // namespace orvella
