/*
 * Declares the widget-based answers to the file, folder and alert questions of DialogPresenter,
 * each returned as a coroutine task to be awaited.
 */
#pragma once

#include "platform/DialogPresenter.h"

namespace orvella {

// QFileDialog and QMessageBox, window-modal to `parent` (application-modal without one),
// opened without a nested event loop. A dialog whose parent goes away answers "cancelled".
class WidgetDialogPresenter final : public DialogPresenter
{
public:
    // Strings are taken by value here and below because a coroutine copies its parameters into its
    // frame; a reference could dangle once the caller's temporaries are gone.
    QCoro::Task<std::optional<QString>> openFile(QWidget *parent, QString title, QString directory,
                                                 QStringList nameFilters) override;
    QCoro::Task<std::optional<QString>> saveFile(QWidget *parent, QString title, QString suggestedPath,
                                                 QStringList nameFilters, QString message = {}) override;
    // A plain list has no separate value for "cancelled", unlike the optional results of the
    // single-path questions.
    QCoro::Task<QStringList> openFolders(QWidget *parent, QString title, QString message, QString directory) override;
    QCoro::Task<QStringList> openFiles(QWidget *parent, QString title, QString message, QString directory,
                                       QStringList nameFilters) override;
    QCoro::Task<std::optional<QString>> chooseDirectory(QWidget *parent, QString message, QString prompt,
                                                        QString directory) override;
    QCoro::Task<int> alert(QWidget *parent, QString title, QString text, QStringList buttons) override;
    QCoro::Task<int> destructiveAlert(QWidget *parent, QString title, QString text, QStringList buttons) override;
    QCoro::Task<int> dismissibleAlert(QWidget *parent, QString title, QString text, QStringList buttons,
                                      QFuture<void> dismissed) override;

private:
    // Static, so its frame holds no `this` and a suspended alert cannot reach into the presenter.
    // `dismissed` is optional because just one of the three public alerts has such a future to
    // hand over.
    static QCoro::Task<int> showAlert(QWidget *parent, QString title, QString text, QStringList buttons,
                                      std::optional<QFuture<void>> dismissed, bool destructive = false);
};

} // namespace orvella
