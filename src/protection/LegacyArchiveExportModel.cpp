/*
 * Runs the export of older library folders from the first dialog to a final state and message.
 * chooseAndExport() awaits the two panels and hands the paths to startExport(), which resets the
 * published values and launches runExport(). Progress comes back through applyProgress(), failures
 * through applyError(), and the setters emit changed() when a value really differs. m_state
 * decides whether a new run may start, and m_attemptID ties progress reports to their run.
 */
#include "protection/LegacyArchiveExportModel.h"

#include "os/FileManagerReveal.h"

#include <QAbstractItemView>
#include <QCoroSignal>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>

#include <cmath>

namespace orvella {

using ArchiveError = core::LegacyHistoryArchive::ArchiveError;

namespace {

// Qt's own file dialog has no message line; one is added under its controls.
void addMessage(QFileDialog *dialog, const QString &text)
{
    // A dialog without a grid layout goes without the message.
    auto *grid = qobject_cast<QGridLayout *>(dialog->layout());
    if (!grid || text.isEmpty())
        return;
    auto *message = new QLabel(dialog);
    message->setTextFormat(Qt::PlainText);
    message->setText(text);
    message->setWordWrap(true);
    // rowCount() is one past the last row: with rows 0 to 3 the text goes into row 4, across all
    // columns.
    grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
}

} // namespace

QCoro::Task<> LegacyArchiveExportTask::wait()
{
    // Keeps the run alive while waiting, whoever else lets go of it.
    const QPointer<LegacyArchiveExportTask> self(this);
    // An ended task must not be awaited, as finished() is emitted once and the wait would not
    // resume. The pointer is tested first because the task may be gone after a resume.
    while (self && !m_finished)
        co_await qCoro(this, &LegacyArchiveExportTask::finished);
}

void LegacyArchiveExportTask::finish()
{
    if (m_finished)
        return;
    // Set before the signal, so that a waiter resumed by it finds the loop condition already
    // false.
    m_finished = true;
    emit finished();
}

LegacyArchiveExportModel::LegacyArchiveExportModel(core::LegacyHistoryArchive archive, ChooseSources chooseSources,
                                                   ChooseDestination chooseDestination, RevealInFileManager reveal,
                                                   Exporter exporter, QObject *parent)
    : QObject(parent)
    , m_archive(archive)
    , m_chooseSources(chooseSources ? std::move(chooseSources) : ChooseSources(&chooseSourcesWithPanel))
    , m_chooseDestination(chooseDestination ? std::move(chooseDestination)
                                            : ChooseDestination(&chooseDestinationWithPanel))
    , m_reveal(reveal ? std::move(reveal) : RevealInFileManager(&os::revealInFileManager))
    , m_exporter(std::move(exporter))
{
    if (!m_exporter) {
        // Each export works on its own copy of the archive value.
        m_exporter = [archive = m_archive](QStringList roots, QString destination, std::function<void(double)> progress,
                                           CancellationToken token) {
            return archive.exportArchive(std::move(roots), std::move(destination), std::move(progress), std::move(token));
        };
    }
}

// A running export is not cancelled: it ends in the core, and its outcome finds no model.
LegacyArchiveExportModel::~LegacyArchiveExportModel() = default;

bool LegacyArchiveExportModel::isBusy() const
{
    return m_state == State::choosing || m_state == State::exporting || m_state == State::cancelling;
}

QCoro::Task<> LegacyArchiveExportModel::chooseAndExport()
{
    if (isBusy())
        co_return;
    // The model may be destroyed while a panel is open, so `self` is tested after each panel
    // before a member is touched.
    const QPointer<LegacyArchiveExportModel> self(this);
    setState(State::choosing);

    OpenPanelConfiguration open;
    open.title = tr("Export Older Library", "Choose pre-0.4 source folders for a portable archive");
    open.message = tr("Choose the older Orvella folders to export. Every file in those folders will be copied. "
                      "Recovered transcripts, speaker details, audio, and voice profiles will be unencrypted.",
                      "Source selection explains the plaintext archive before export");
    // absolutePath() drops the last component: for a data folder /a/b the panel opens in /a, where
    // the folder itself can be picked.
    open.directory = QFileInfo(core::LegacyHistoryArchive::legacyData()).absolutePath();
    QCoro::Task<std::optional<QStringList>> choosingSources = m_chooseSources(open);
    const std::optional<QStringList> roots = co_await std::move(choosingSources);
    if (!self)
        co_return;
    if (!roots || roots->isEmpty()) {
        setState(State::idle);
        co_return;
    }

    SavePanelConfiguration save;
    save.title = tr("Save Older Library Archive", "Save panel chooses a new private archive folder");
    save.message = tr("Choose a new folder name. Existing folders will not be replaced.",
                      "Archive destination must not already exist");
    save.nameFieldStringValue = QStringLiteral("Orvella-archive");
    QCoro::Task<std::optional<QString>> choosingDestination = m_chooseDestination(save);
    const std::optional<QString> destination = co_await std::move(choosingDestination);
    if (!self)
        co_return;
    if (!destination) {
        setState(State::idle);
        co_return;
    }
    // Needed because startExport() refuses while busy: left in choosing, it would hand back an
    // already ended task and export nothing.
    setState(State::idle);
    const std::shared_ptr<LegacyArchiveExportTask> task = startExport(*roots, *destination);
    // The local shared pointer keeps the task alive during the wait, even after runExport() has
    // dropped the model's reference.
    co_await task->wait();
}

std::shared_ptr<LegacyArchiveExportTask> LegacyArchiveExportModel::startExport(QStringList roots, QString destination)
{
    if (isBusy()) {
        if (m_task)
            return m_task;
        // Busy without a task means the panels are still being answered. The ended task lets the
        // caller's wait() return at once.
        auto idle = std::make_shared<LegacyArchiveExportTask>();
        idle->finish();
        return idle;
    }
    const QUuid attempt = QUuid::createUuid();
    // A fresh id makes progress still queued from an earlier run fail the comparison in
    // applyProgress().
    m_attemptID = attempt;
    setState(State::exporting);
    setProgress(0);
    setResultURL(std::nullopt);
    setMessage(QString());
    m_task = std::make_shared<LegacyArchiveExportTask>();
    runExport(QPointer<LegacyArchiveExportModel>(this), m_exporter, std::move(roots), std::move(destination), attempt,
              m_task);
    return m_task;
}

// Static, with its own copies of the exporter and paths, so that destroying the model does not
// pull them from under a running export. The weak pointer is tested once the exporter has ended,
// and the task is finished either way.
QCoro::Task<> LegacyArchiveExportModel::runExport(QPointer<LegacyArchiveExportModel> model, Exporter exporter,
                                                  QStringList roots,
                                                  QString destination, QUuid attempt,
                                                  std::shared_ptr<LegacyArchiveExportTask> task)
{
    // Each report travels to the main thread on its own; the task object stays alive as long
    // as the worker may still call.
    std::function<void(double)> progress = [model, attempt, task](double fraction) {
        // The task is the context object, so the closure runs on the thread the task belongs to,
        // and the weak model pointer is read there, not on the worker.
        QMetaObject::invokeMethod(
            task.get(),
            [model, attempt, fraction] {
                if (model)
                    model->applyProgress(attempt, fraction);
            },
            Qt::QueuedConnection);
    };
    std::optional<core::LegacyHistoryArchive::Report> report;
    std::exception_ptr failure;
    try {
        // The call is made outside the co_await expression: GCC 12 destroys the arguments of
        // an awaited call twice when it throws.
        QCoro::Task<core::LegacyHistoryArchive::Report> exporting
            = exporter(roots, destination, std::move(progress), task->m_handle.token());
        report = co_await std::move(exporting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (model) {
        if (report) {
            // Set before the state, so a listener told of a final state already finds the folder.
            model->setResultURL(report->archiveURL);
            // Tested before the status, so a cancelled run gets its own text even when the
            // manifest also says incomplete.
            if (report->manifest.wasCancelled) {
                model->setState(State::cancelled);
                model->setMessage(tr("Export cancelled. A partial archive was saved. Read REPORT.txt for unresolved "
                                     "files and keep the originals and the original computer.",
                                     "Cancelled archive retained useful output and a report"));
            } else if (report->manifest.status == core::LegacyHistoryArchive::Status::incomplete) {
                model->setState(State::partial);
                model->setMessage(tr("Some files could not be recovered. Read REPORT.txt in the partial archive and "
                                     "keep the originals and the original computer.",
                                     "Partial archive must not be mistaken for full recovery"));
            } else {
                model->setState(State::complete);
                model->setMessage(tr("Archive saved. It covers the files present in the selected folders. Review "
                                     "REPORT.txt; the archive does not import older history into Library.",
                                     "Successful portable export with its exact scope"));
            }
        } else {
            model->applyError(failure);
        }
        // The run is over for the model, while the `task` parameter keeps the object alive for
        // finish() below.
        if (model && model->m_task)
            model->m_task.reset();
    }
    // Comes last, so that whoever awaits the task sees the outcome already applied.
    task->finish();
}

// Rethrows the stored exception to sort it by type, so `error` must not be null; runExport() calls
// this when no report came back.
void LegacyArchiveExportModel::applyError(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError &) {
        setState(State::cancelled);
        setMessage(tr("Export cancelled before an archive was created.", "Cancellation before copying began"));
    } catch (const ArchiveError &failure) {
        setState(State::failed);
        switch (failure.errorCase()) {
        case ArchiveError::Case::destinationInsideSource:
            setMessage(tr("Save the archive outside the source folders.", "Avoid an archive becoming part of its own source"));
            break;
        case ArchiveError::Case::destinationExists:
            setMessage(tr("That destination already exists. Choose a new folder name.",
                          "Refuses replacement of an existing archive or directory"));
            break;
        case ArchiveError::Case::completionUnconfirmed:
            // Publishes the folder carried by the error, so that revealResult() can open it
            // although the run failed.
            setResultURL(failure.exportFolder());
            setMessage(tr("The archive’s completion could not be confirmed. Any files already written remain in the "
                          "export folder. Keep the originals and try a new destination.",
                          "Output acknowledgement failed; preserve files for inspection"));
            break;
        default:
            setMessage(tr("The selected folders could not be opened safely. Choose the original folders and a "
                          "writable destination, then try again.",
                          "Unsafe or unavailable selected archive paths"));
            break;
        }
    } catch (...) {
        setState(State::failed);
        setMessage(tr("The archive could not be completed. Keep the originals and try again.",
                      "Unexpected archive failure without exposing key material or internal errors"));
    }
}

void LegacyArchiveExportModel::applyProgress(const QUuid &attempt, double fraction)
{
    if (m_attemptID != attempt)
        return;
    // The id still matches after a run has ended, so the state check drops reports that arrive
    // late.
    if (m_state != State::exporting && m_state != State::cancelling)
        return;
    // Comparisons with NaN are false, so it would pass through both std::max and std::min below.
    if (std::isnan(fraction))
        return;
    // Keeps the value from falling and caps it at 1: after 0.4, a report of 0.3 leaves 0.4 and one
    // of 1.2 gives 1.0.
    setProgress(std::min(std::max(fraction, m_progress), 1.0));
}

// Requests a stop and leaves the final state to runExport(); that can still be complete if the
// export ended before it noticed.
void LegacyArchiveExportModel::cancel()
{
    if (m_state != State::exporting)
        return;
    // Set before the token is cancelled, so that it cannot overwrite a final state reached during
    // that call.
    setState(State::cancelling);
    if (m_task)
        m_task->m_handle.cancel();
}

void LegacyArchiveExportModel::revealResult()
{
    if (m_resultURL && m_reveal)
        m_reveal(*m_resultURL);
}

// As in the other setters, an equal value returns early and causes no needless refresh.
void LegacyArchiveExportModel::setState(State state)
{
    if (m_state == state)
        return;
    m_state = state;
    emit changed();
}

void LegacyArchiveExportModel::setProgress(double progress)
{
    if (m_progress == progress)
        return;
    m_progress = progress;
    emit changed();
}

void LegacyArchiveExportModel::setResultURL(std::optional<QString> url)
{
    if (m_resultURL == url)
        return;
    m_resultURL = std::move(url);
    emit changed();
}

void LegacyArchiveExportModel::setMessage(QString message)
{
    if (m_message == message)
        return;
    m_message = std::move(message);
    emit changed();
}

QCoro::Task<std::optional<QStringList>> LegacyArchiveExportModel::chooseSourcesWithPanel(OpenPanelConfiguration configuration)
{
    // The dialog deletes itself when closed, so the weak pointer tells whether it is still there
    // after the wait.
    QPointer<QFileDialog> dialog = new QFileDialog(nullptr, configuration.title, configuration.directory);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The desktop's own folder chooser takes one folder; Qt's own takes several.
    dialog->setOption(QFileDialog::DontUseNativeDialog, configuration.allowsMultipleSelection);
    dialog->setFileMode(configuration.canChooseFiles ? QFileDialog::ExistingFiles : QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, !configuration.canChooseFiles);
    dialog->setOption(QFileDialog::ReadOnly, !configuration.canCreateDirectories);
    if (configuration.allowsMultipleSelection) {
        // Directory mode selects a single entry, so the views are widened by hand. This has to
        // follow setFileMode(), which sets the selection mode itself.
        for (auto *view : dialog->findChildren<QAbstractItemView *>())
            view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    }
    addMessage(dialog, configuration.message);
    dialog->open();
    const int result = co_await qCoro(dialog.data(), &QDialog::finished);
    if (!dialog || result != QDialog::Accepted)
        co_return std::nullopt;
    co_return dialog->selectedFiles();
}

QCoro::Task<std::optional<QString>> LegacyArchiveExportModel::chooseDestinationWithPanel(SavePanelConfiguration configuration)
{
    QPointer<QFileDialog> dialog = new QFileDialog(nullptr, configuration.title);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setOption(QFileDialog::ReadOnly, !configuration.canCreateDirectories);
    // The archive folder is created by the export; the panel must not ask to replace a file.
    dialog->setOption(QFileDialog::DontConfirmOverwrite, true);
    dialog->selectFile(configuration.nameFieldStringValue);
    // Must come before addMessage(), which needs the layout of Qt's own dialog.
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    addMessage(dialog, configuration.message);
    dialog->open();
    const int result = co_await qCoro(dialog.data(), &QDialog::finished);
    // The empty check guards constFirst(). An existing name can be returned from here;
    // applyError() has a message for that case.
    if (!dialog || result != QDialog::Accepted || dialog->selectedFiles().isEmpty())
        co_return std::nullopt;
    co_return dialog->selectedFiles().constFirst();
}

} // namespace orvella
