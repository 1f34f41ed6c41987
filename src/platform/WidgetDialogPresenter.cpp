#include "platform/WidgetDialogPresenter.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <coroutine>
#include <memory>

namespace orvella {

namespace {

// Suspends until `dialog` finishes or is destroyed (with its parent, say), whichever comes
// first. Both paths resume from the event loop, never from inside the dialog's own call
// stack, so the coroutine may delete the dialog once it runs again.
struct DialogFinished
{
    QDialog *dialog;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        auto resumed = std::make_shared<bool>(false);
        auto resumeOnce = [resumed, handle] {
            if (*resumed)
                return;
            *resumed = true;
            handle.resume();
        };
        QObject::connect(dialog, &QDialog::finished, dialog, resumeOnce, Qt::QueuedConnection);
        QObject::connect(dialog, &QObject::destroyed, [resumeOnce] { QTimer::singleShot(0, resumeOnce); });
    }
    void await_resume() const noexcept {}
};

// A file panel's name field completes from a listing of the folder that arrives from another
// thread: results that come after the panel closed (a path typed and Return pressed quickly)
// would open the completion list of a hidden panel. That list holds the application in popup
// mode, which ignores the activation of the window under the panel: no widget gets the focus,
// the menus find no command, and File › Import stays disabled until a key closes the list. The
// list closes with the panel and no later result reopens it.
void closeCompletionsWithPanel(QDialog *dialog)
{
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog] {
        for (QCompleter *completer : dialog->findChildren<QCompleter *>()) {
            if (QAbstractItemView *list = completer->popup())
                list->hide();
            // Inline completion shows no list (and lets the hidden one go).
            completer->setCompletionMode(QCompleter::InlineCompletion);
        }
    });
}

// Qt's own panel, whose layout takes `message` as a line under the file fields; a desktop's
// panel would have no place for it.
void addMessageLine(QFileDialog *dialog, const QString &message, const QString &objectName)
{
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setAccessibleDescription(message);
    if (auto *grid = qobject_cast<QGridLayout *>(dialog->layout())) {
        auto *label = new QLabel(message, dialog);
        label->setObjectName(objectName);
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        grid->addWidget(label, grid->rowCount(), 0, 1, grid->columnCount());
    }
}

void presentModal(QDialog *dialog, QWidget *parent)
{
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    if (qobject_cast<QFileDialog *>(dialog))
        closeCompletionsWithPanel(dialog);
    if (parent) {
        dialog->open();
        return;
    }
    // QDialog::open() makes every dialog window-modal, which without a parent blocks nothing:
    // the windows behind would go on taking clicks and shortcuts.
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->setResult(0);
    // Nothing gives the focus back to the window the panel covered when it closes (no window
    // manager does for a window the panel is not transient for, and without one nobody does):
    // that window would stay inactive, and every command that follows the focus (File › Import)
    // disabled, until the user clicked into it.
    QPointer<QWidget> covered = QApplication::activeWindow();
    QObject::connect(dialog, &QDialog::finished, dialog, [covered, panel = QPointer<QDialog>(dialog)] {
        QWidget *active = QApplication::activeWindow();
        if (covered && covered != panel && covered->isVisible() && (!active || active == panel))
            covered->activateWindow();
    });
    dialog->show();
}

// Shows the configured panel and answers what it chose, in its order; empty when cancelled.
QCoro::Task<QStringList> chosenFiles(QPointer<QFileDialog> dialog, QWidget *parent)
{
    presentModal(dialog, parent);
    co_await DialogFinished{dialog};
    if (!dialog)
        co_return QStringList();
    QStringList chosen;
    if (dialog->result() == QDialog::Accepted)
        chosen = dialog->selectedFiles();
    dialog->deleteLater();
    co_return chosen;
}

} // namespace

QCoro::Task<std::optional<QString>> WidgetDialogPresenter::openFile(QWidget *parent, QString title, QString directory,
                                                                     QStringList nameFilters)
{
    QPointer<QFileDialog> dialog = new QFileDialog(parent, title, directory);
    dialog->setObjectName(QStringLiteral("openFilePanel"));
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    if (!nameFilters.isEmpty())
        dialog->setNameFilters(nameFilters);
    presentModal(dialog, parent);
    co_await DialogFinished{dialog};
    if (!dialog)
        co_return std::nullopt;
    std::optional<QString> chosen;
    if (dialog->result() == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
        chosen = dialog->selectedFiles().constFirst();
    dialog->deleteLater();
    co_return chosen;
}

QCoro::Task<std::optional<QString>> WidgetDialogPresenter::saveFile(QWidget *parent, QString title, QString suggestedPath,
                                                                     QStringList nameFilters, QString message)
{
    QPointer<QFileDialog> dialog = new QFileDialog(parent, title);
    dialog->setObjectName(QStringLiteral("saveFilePanel"));
    if (!message.isEmpty())
        addMessageLine(dialog, message, QStringLiteral("saveFilePanelMessage"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    if (!nameFilters.isEmpty())
        dialog->setNameFilters(nameFilters);
    if (!suggestedPath.isEmpty()) {
        dialog->selectFile(suggestedPath);
        const QString suffix = QFileInfo(suggestedPath).suffix();
        if (!suffix.isEmpty())
            dialog->setDefaultSuffix(suffix);
    }
    presentModal(dialog, parent);
    co_await DialogFinished{dialog};
    if (!dialog)
        co_return std::nullopt;
    std::optional<QString> chosen;
    if (dialog->result() == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
        chosen = dialog->selectedFiles().constFirst();
    dialog->deleteLater();
    co_return chosen;
}

QCoro::Task<QStringList> WidgetDialogPresenter::openFiles(QWidget *parent, QString title, QString message,
                                                          QString directory, QStringList nameFilters)
{
    QPointer<QFileDialog> dialog = new QFileDialog(parent, title, directory);
    dialog->setObjectName(QStringLiteral("openFilesPanel"));
    // The file dialog has no message line: the message describes the panel to screen readers.
    dialog->setAccessibleName(title);
    dialog->setAccessibleDescription(message);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    if (!nameFilters.isEmpty())
        dialog->setNameFilters(nameFilters);
    auto choosing = chosenFiles(dialog, parent);
    co_return co_await std::move(choosing);
}

QCoro::Task<QStringList> WidgetDialogPresenter::openFolders(QWidget *parent, QString title, QString message,
                                                            QString directory)
{
    QPointer<QFileDialog> dialog = new QFileDialog(parent, title, directory);
    dialog->setObjectName(QStringLiteral("openFoldersPanel"));
    dialog->setAccessibleName(title);
    // Qt's own panel: the desktop's folder choosers take one folder and have no message line.
    addMessageLine(dialog, message, QStringLiteral("openFoldersPanelMessage"));
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    // Read-only: no "New Folder", no rename or delete from the panel.
    dialog->setOption(QFileDialog::ReadOnly, true);
    // Set after the file mode, which resets the views to a single selection.
    for (auto *view : dialog->findChildren<QAbstractItemView *>())
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    auto choosing = chosenFiles(dialog, parent);
    co_return co_await std::move(choosing);
}

QCoro::Task<std::optional<QString>> WidgetDialogPresenter::chooseDirectory(QWidget *parent, QString message,
                                                                            QString prompt, QString directory)
{
    // Without a title of its own the panel's title bar carries the message.
    QPointer<QFileDialog> dialog = new QFileDialog(parent, message, directory);
    dialog->setObjectName(QStringLiteral("chooseDirectoryPanel"));
    dialog->setAccessibleName(message);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    if (!prompt.isEmpty())
        dialog->setLabelText(QFileDialog::Accept, prompt);
    presentModal(dialog, parent);
    co_await DialogFinished{dialog};
    if (!dialog)
        co_return std::nullopt;
    std::optional<QString> chosen;
    if (dialog->result() == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
        chosen = dialog->selectedFiles().constFirst();
    dialog->deleteLater();
    co_return chosen;
}

QCoro::Task<int> WidgetDialogPresenter::alert(QWidget *parent, QString title, QString text, QStringList buttons)
{
    auto showing = showAlert(parent, std::move(title), std::move(text), std::move(buttons), std::nullopt);
    co_return co_await std::move(showing);
}

QCoro::Task<int> WidgetDialogPresenter::destructiveAlert(QWidget *parent, QString title, QString text, QStringList buttons)
{
    auto showing = showAlert(parent, std::move(title), std::move(text), std::move(buttons), std::nullopt, true);
    co_return co_await std::move(showing);
}

QCoro::Task<int> WidgetDialogPresenter::dismissibleAlert(QWidget *parent, QString title, QString text, QStringList buttons,
                                                         QFuture<void> dismissed)
{
    auto showing = showAlert(parent, std::move(title), std::move(text), std::move(buttons), std::move(dismissed));
    co_return co_await std::move(showing);
}

QCoro::Task<int> WidgetDialogPresenter::showAlert(QWidget *parent, QString title, QString text, QStringList buttons,
                                                  std::optional<QFuture<void>> dismissed, bool destructive)
{
    QPointer<QMessageBox> box = new QMessageBox(parent);
    box->setObjectName(QStringLiteral("alert"));
    box->setIcon(QMessageBox::Warning);
    // Alert texts often carry names the user typed: never let them be read as markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(title);
    box->setInformativeText(text);
    if (auto *informative = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
    box->setWindowTitle(title);

    QList<QAbstractButton *> added;
    for (int i = 0; i < buttons.size(); ++i) {
        const bool isCancel = buttons[i] == QMessageBox::tr("Cancel") || buttons[i] == QLatin1String("Cancel");
        const bool isSafeChoice = destructive && i == buttons.size() - 1;
        const QMessageBox::ButtonRole role = destructive && i == 0 ? QMessageBox::DestructiveRole
                                           : i == 0               ? QMessageBox::AcceptRole
                                           : isCancel || isSafeChoice ? QMessageBox::RejectRole
                                                                      : QMessageBox::ActionRole;
        QPushButton *button = box->addButton(buttons[i], role);
        button->setObjectName(QStringLiteral("alertButton%1").arg(i));
        button->setAccessibleName(buttons[i]);
        // A confirmation of something that cannot be undone answers Return with its safe choice.
        if (destructive ? isSafeChoice : i == 0)
            box->setDefaultButton(button);
        if (isCancel || isSafeChoice)
            box->setEscapeButton(button);
        added.append(button);
    }
    presentModal(box, parent);
    if (dismissed) {
        // Closed without a choice: no button counts as clicked.
        QMessageBox *raw = box;
        dismissed->then(raw, [box] {
            if (box && box->isVisible())
                box->done(-1);
        });
    }
    co_await DialogFinished{box};
    if (!box)
        co_return -1;
    const int index = added.indexOf(box->clickedButton());
    box->deleteLater();
    co_return index;
}

} // namespace orvella
