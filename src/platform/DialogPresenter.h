#pragma once

#include <QCoroTask>
#include <QFuture>
#include <QString>
#include <QStringList>

#include <optional>

class QWidget;

namespace orvella {

// Open and save panels and modal alerts, awaited as one call each. Models and views ask
// through this seam so that tests answer with a scripted presenter instead of a dialog that
// would block them.
class DialogPresenter
{
public:
    virtual ~DialogPresenter() = default;

    // The chosen existing file, or none when the panel was cancelled. `nameFilters` take
    // Qt's form ("Audio (*.wav *.m4a)").
    virtual QCoro::Task<std::optional<QString>> openFile(QWidget *parent, QString title, QString directory,
                                                         QStringList nameFilters) = 0;

    // The chosen destination, or none when the panel was cancelled. `suggestedPath` names the
    // folder and file name the panel starts with; its extension is added to a name typed
    // without one. `message`, when given, is shown in the panel: what the file will hold.
    virtual QCoro::Task<std::optional<QString>> saveFile(QWidget *parent, QString title, QString suggestedPath,
                                                         QStringList nameFilters, QString message = {}) = 0;

    // The chosen existing files in the panel's order, or none (an empty list) when the panel
    // was cancelled. `message` tells what the files are for.
    virtual QCoro::Task<QStringList> openFiles(QWidget *parent, QString title, QString message, QString directory,
                                               QStringList nameFilters) = 0;

    // The chosen existing folders, several at once, in the panel's order, or none (an empty
    // list) when the panel was cancelled. The panel makes no new folders: it is for picking
    // what is already there. `message` tells what the folders are for.
    virtual QCoro::Task<QStringList> openFolders(QWidget *parent, QString title, QString message, QString directory) = 0;

    // The chosen existing folder, or none when the panel was cancelled. The panel can make new
    // folders; `message` tells what the folder is for and `prompt` names the confirm button.
    virtual QCoro::Task<std::optional<QString>> chooseDirectory(QWidget *parent, QString message, QString prompt,
                                                                QString directory) = 0;

    // Shows `title` as the alert's message and `text` as its explanation, with `buttons` in
    // order (the first is the default; one named "Cancel" also answers Escape). Returns the
    // index of the chosen button, or -1 when the alert closed without a choice.
    virtual QCoro::Task<int> alert(QWidget *parent, QString title, QString text, QStringList buttons) = 0;

    // A confirmation of something that cannot be undone (delete, forget, remove, clear, revoke):
    // `buttons` as for alert, the first confirms, but the last is the safe choice ("Cancel") and
    // answers both Return and Escape, so Return never confirms it.
    virtual QCoro::Task<int> destructiveAlert(QWidget *parent, QString title, QString text, QStringList buttons) = 0;

    // The same alert, closed without a choice (-1) once `dismissed` finishes: a question that
    // stops waiting for its answer. A presenter that cannot close its alerts leaves it open.
    virtual QCoro::Task<int> dismissibleAlert(QWidget *parent, QString title, QString text, QStringList buttons,
                                              QFuture<void> dismissed)
    {
        Q_UNUSED(dismissed);
        auto asking = alert(parent, std::move(title), std::move(text), std::move(buttons));
        co_return co_await std::move(asking);
    }
};

} // namespace orvella
