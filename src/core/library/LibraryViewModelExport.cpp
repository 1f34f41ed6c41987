/*
 * Exports sessions to files, either one session to a path picked in a save panel or a whole folder
 * plan into a chosen directory. Both ways meet in renderSessionExport, which gathers the stored
 * data through exportSources and turns it into bytes in the wanted format. The work runs as
 * coroutines on the view model, which may be destroyed while one is suspended, so the entry points
 * hold a QPointer to the model and test it before they touch members again. Failures from
 * rendering, panels and writing end in those entry points, where they are logged and, if the model
 * still exists, shown.
 */
#include "core/library/LibraryViewModel.h"

#include "core/exporting/FolderExporter.h"
#include "core/exporting/SessionExport.h"
#include "core/library/SpeakerMemoryService.h"
#include "platform/DialogPresenter.h"
#include "platform/Logger.h"
#include "platform/SessionServiceProtocol.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QStandardPaths>

namespace orvella::core {

namespace {

QString tr(const char *text, const char *comment)
{
    return QCoreApplication::translate("LibraryViewModel", text, comment);
}

const Logger &log()
{
    static const Logger logger{QStringLiteral("LibraryModel")};
    return logger;
}

// Returns the error instead of throwing it, so the throw stays visible at the two places that open
// a panel.
ExportError noPanels()
{
    return ExportError(tr("The export cannot ask where to save it: no file panel is available.",
                          "Export error when the program cannot show a file panel"));
}

// Where the panels start: the user's documents folder when there is one.
QString startingDirectory()
{
    // The platform can name a documents folder that does not exist on disk, so the path is tested
    // before use and the home folder takes its place.
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return !documents.isEmpty() && QDir(documents).exists() ? documents : QDir::homePath();
}

} // namespace

QCoro::Task<SessionExportSources> LibraryViewModel::exportSources(QString sessionId)
{
    // Held here so that a store replaced meanwhile (the library reopened) lives until the read ends.
    const std::shared_ptr<SessionServiceProtocol> sessions = m_sessionService;
    // May be null: the raw pointer goes on as it is, and the local shared pointer keeps the
    // service alive while the read is suspended.
    const std::shared_ptr<SpeakerMemoryService> speakers = m_speakerMemoryService;
    co_return co_await loadSessionExportSources(*sessions, speakers.get(), std::move(sessionId));
}

// The core:: prefix in the body is needed, because inside this method the plain name finds the
// method itself and not the free function. The audio provider is copied before the first
// suspension, so no member is read after it.
QCoro::Task<QByteArray> LibraryViewModel::renderSessionExport(QString sessionId, ExportFormat format, QString appVersion)
{
    const std::shared_ptr<const AudioPlaybackProviding> audio = m_audioProvider;
    SessionExportSources sources = co_await exportSources(std::move(sessionId));
    co_return co_await core::renderSessionExport(std::move(sources), format, std::move(appVersion), audio);
}

QCoro::Task<> LibraryViewModel::exportSession(LibrarySession session, ExportFormat format)
{
    // Becomes null when the model is destroyed, while the raw this would dangle; hence the test
    // after both awaits that are followed by more work.
    QPointer<LibraryViewModel> self(this);
    QByteArray bytes;
    std::optional<QString> path;
    try {
        // Rendered before the panel opens: a session that cannot be rendered never asks for a file.
        bytes = co_await renderSessionExport(session.id, format, exportApplicationVersion());
        if (!self)
            co_return;
        path = co_await presentExportSavePanel(session, format);
        // An empty path ends the export without a message; only exceptions reach the error text.
        if (!self || !path)
            co_return;
        co_await writeExportFile(*path, std::move(bytes));
    } catch (...) {
        // Made outside the test for the model, so a failure still reaches the log when there is no
        // model left to show it.
        const QString description = errorDescription(std::current_exception());
        log().error(QStringLiteral("A session could not be exported: ") + description);
        if (self)
            setErrorMessage(description);
    }
}

QCoro::Task<std::optional<QString>> LibraryViewModel::presentExportSavePanel(const LibrarySession &session,
                                                                             ExportFormat format)
{
    DialogPresenter *dialogs = m_dialogPresenter;
    if (!dialogs)
        throw noPanels();
    // Arguments are made before the await: GCC 12 mishandles string literals inside it.
    const QString title = tr("Export Session", "Title of the save panel of a session export");
    // The panel gets a full path, starting folder and file name in one.
    const QString suggested = QDir(startingDirectory()).filePath(exportFileName(session.startedAt, format));
    const QStringList filters{nameFilter(format)};
    co_return co_await dialogs->saveFile(nullptr, title, suggested, filters);
}

QCoro::Task<std::optional<QString>> LibraryViewModel::presentFolderExportOpenPanel()
{
    DialogPresenter *dialogs = m_dialogPresenter;
    if (!dialogs)
        throw noPanels();
    const QString message = tr("Choose a destination folder for the export.", "Folder export open-panel message");
    const QString prompt = tr("Export", "Folder export open-panel confirm button");
    co_return co_await dialogs->chooseDirectory(nullptr, message, prompt, startingDirectory());
}

QCoro::Task<> LibraryViewModel::exportFolder(std::optional<QString> folderId, ExportFormat format)
{
    QPointer<LibraryViewModel> self(this);
    // The library as it is now, all of it: what the list shows (search, tokens, filters) does
    // not narrow an export.
    QList<FolderExportSession> sessions;
    sessions.reserve(m_sessions.size());
    for (const auto &session : std::as_const(m_sessions))
        sessions.append(FolderExportSession{session.id, session.folderId, session.title, session.startedAt});
    // The plan is fixed before the panel opens, so sessions added or moved while the user picks a
    // folder do not change what is exported.
    const FolderExportPlan plan = FolderExportPlanner::plan(m_sessionFolderTree, sessions, folderId, format);

    try {
        const std::optional<QString> destination = co_await presentFolderExportOpenPanel();
        if (!self || !destination)
            co_return;
        const QString version = exportApplicationVersion();
        // Called with a session id when that session's bytes are wanted, so rendering happens
        // during the export and not up front. The captures are copies, since the model may go away
        // between two calls; the next call then throws and no member is read.
        FolderExportPayload payload = [self, format, version](QString sessionId) -> QCoro::Task<QByteArray> {
            if (!self) {
                const QString closed = tr("The library was closed during the export.", "Folder export error");
                throw ExportError(closed);
            }
            co_return co_await self->renderSessionExport(std::move(sessionId), format, version);
        };
        const FolderExportReport report = co_await FolderExporter::exportPlan(plan, *destination, std::move(payload));
        // Uses only locals, so the model needs no test after this last await.
        log().info(QStringLiteral("Exported %1 sessions as %2").arg(report.writtenFiles.size()).arg(rawValue(format)));
    } catch (...) {
        const QString description = errorDescription(std::current_exception());
        log().error(QStringLiteral("A folder export failed: ") + description);
        if (self)
            setErrorMessage(description);
    }
}

} // namespace orvella::core
