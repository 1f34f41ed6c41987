// Transcript text handed to another application: written to a private file in a snippet folder
// of its own, removed with the other snippet folders.
#include "viewer/SessionViewerViewModel.h"

#include "core/exporting/SecureTemporaryDirectory.h"
#include "platform/Logger.h"

#include <QDir>

namespace orvella {

std::optional<QString> SessionViewerViewModel::snippetTextFile(const QString &text)
{
    try {
        const QString directory = core::SecureTemporaryDirectory::create(core::SecureTemporaryDirectory::defaultRoot());
        m_snippetAudioDirectories.append(QUrl::fromLocalFile(directory));
        const QString path = QDir(directory).filePath(QStringLiteral("Orvella Snippet.txt"));
        core::SecureTemporaryDirectory::writePrivateFile(path, text.toUtf8());
        return path;
    } catch (...) {
        Logger(QStringLiteral("SessionViewer"))
            .warning(QStringLiteral("Shared text could not be written: ") + errorDescription(std::current_exception()));
        return std::nullopt;
    }
}

} // namespace orvella
