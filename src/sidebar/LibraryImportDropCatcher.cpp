/*
 * Watches drag events on chosen widgets and turns acceptable drops into import sources. Enter and
 * move events are checked against the active state and the core's rules, then accepted and
 * reported as targeted; the drop is checked again, its data captured and resolved, and the result
 * passed to a callback. Events it does not take go on to the widget. modelCallbacks() supplies
 * callbacks that tie this to the library model.
 */
#include "sidebar/LibraryImportDropCatcher.h"

#include "core/importing/MediaImportSourceResolver.h"
#include "core/library/LibraryViewModel.h"
#include "platform/Logger.h"

#include <QCoroTask>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QWidget>

namespace orvella {

using namespace core;

std::optional<PasteboardAudioPayload> LibraryImportPasteboard::capturedAudioPayload(const QMimeData *data)
{
    if (!data)
        return std::nullopt;
    QHash<QString, QByteArray> typeData;
    for (const QString &format : data->formats()) {
        const QByteArray bytes = data->data(format);
        // Types offered without any bytes are skipped, so the resolver sees only types that carry
        // data.
        if (!bytes.isEmpty())
            typeData.insert(format, bytes);
    }
    return MediaImportSourceResolver::pasteboardAudioPayload(typeData, std::nullopt);
}

LibraryImportDropCatcher::LibraryImportDropCatcher(Callbacks callbacks, QObject *parent)
    : QObject(parent)
    , m_callbacks(std::move(callbacks))
{
}

LibraryImportDropCatcher::Callbacks LibraryImportDropCatcher::modelCallbacks(LibraryViewModel *model)
{
    // The callbacks may outlive the model, so each one checks this guarded pointer before using
    // it.
    QPointer<LibraryViewModel> guarded(model);
    Callbacks callbacks;
    callbacks.setTargeted = [guarded](bool targeted) {
        if (guarded)
            guarded->setIsImportDropTargeted(targeted);
    };
    callbacks.importSources = [guarded](QList<MediaImportSource> sources) {
        if (!guarded)
            return;
        // The lambda captures nothing and takes its values as parameters, because parameters are
        // kept in the coroutine's frame while captures would vanish with this temporary lambda at
        // the first suspension. Nobody awaits the task, so exceptions are caught and logged inside
        // it.
        [](QPointer<LibraryViewModel> model, QList<MediaImportSource> sources) -> QCoro::Task<> {
            try {
                co_await model->importAudioFiles(std::move(sources), std::nullopt);
            } catch (...) {
                Logger(QStringLiteral("LibrarySidebar")).error(QStringLiteral("A dropped import failed to start"));
            }
        }(guarded, std::move(sources));
    };
    callbacks.nothingImportable = [guarded] {
        if (guarded)
            guarded->setErrorMessage(tr("None of the dropped items can be imported.", "Error after a drop without importable files"));
    };
    return callbacks;
}

void LibraryImportDropCatcher::watch(QWidget *widget)
{
    if (!widget)
        return;
    widget->setAcceptDrops(true);
    widget->installEventFilter(this);
    m_watched.append(widget);
}

QList<QUrl> LibraryImportDropCatcher::concreteFileURLs(const QMimeData *data)
{
    QList<QUrl> files;
    if (data && data->hasUrls())
        for (const QUrl &url : data->urls())
            if (url.isLocalFile())
                files.append(url);
    return files;
}

bool LibraryImportDropCatcher::canAccept(const QMimeData *data)
{
    if (!data)
        return false;
    return AudioImportDropPayloadResolver::canAcceptExternalDrop(concreteFileURLs(data), data->formats());
}

QList<MediaImportSource> LibraryImportDropCatcher::resolveSources(const QList<QUrl> &fileURLs,
                                                                  const std::optional<PasteboardAudioPayload> &pasteboard)
{
    QList<MediaImportSource> files;
    for (const MediaImportSource &source : MediaImportSourceResolver::resolveSources(fileURLs))
        if (MediaImportSourceResolver::canImportConcreteFileURL(source.fileUrl))
            files.append(source);
    // Files and raw audio are not mixed: two importable files dragged along with audio bytes give
    // two sources, and the bytes are ignored.
    if (!files.isEmpty())
        return files;
    if (pasteboard)
        if (auto source = MediaImportSourceResolver::resolveSource(*pasteboard))
            return {*source};
    return {};
}

void LibraryImportDropCatcher::setTargeted(bool targeted)
{
    if (m_callbacks.setTargeted)
        m_callbacks.setTargeted(targeted);
}

bool LibraryImportDropCatcher::isActive() const
{
    // An unset callback means active. It has to be tested first, since calling an empty
    // std::function throws.
    return !m_callbacks.isActive || m_callbacks.isActive();
}

bool LibraryImportDropCatcher::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        // Valid for both cases, as QDragEnterEvent derives from QDragMoveEvent.
        auto *drag = static_cast<QDragMoveEvent *>(event);
        // Anything else (library drags among them) stays with the columns themselves.
        if (!isActive() || !canAccept(drag->mimeData()))
            return QObject::eventFilter(watched, event);
        setTargeted(true);
        drag->setDropAction(Qt::CopyAction);
        drag->accept();
        return true;
    }
    case QEvent::DragLeave:
        setTargeted(false);
        return QObject::eventFilter(watched, event);
    case QEvent::Drop:
        // A drop ends the drag without a leave event, so the highlight is cleared here, whether or
        // not the drop is then taken.
        setTargeted(false);
        return handleDrop(static_cast<QDropEvent *>(event)) || QObject::eventFilter(watched, event);
    default:
        return QObject::eventFilter(watched, event);
    }
}

bool LibraryImportDropCatcher::handleDrop(QDropEvent *event)
{
    const QMimeData *data = event->mimeData();
    // Checked again at the drop: the pane or the library can change while a drag is held.
    if (!isActive() || !canAccept(data))
        return false;
    // Captured now: the drop's data is gone once this event returns.
    const auto pasteboard = LibraryImportPasteboard::capturedAudioPayload(data);
    const QList<QUrl> files = concreteFileURLs(data);
    // Copy tells the program the drag came from to keep its original; a move could make it delete
    // the data.
    event->setDropAction(Qt::CopyAction);
    event->accept();
    const QList<MediaImportSource> sources = resolveSources(files, pasteboard);
    if (!sources.isEmpty()) {
        if (m_callbacks.importSources)
            m_callbacks.importSources(sources);
    } else if (m_callbacks.nothingImportable) {
        m_callbacks.nothingImportable();
    }
    // True even when nothing could be imported: the drop was accepted and must not be handled a
    // second time by the widget.
    return true;
}

} // namespace orvella
