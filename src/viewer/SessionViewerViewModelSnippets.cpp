// Segment snippets: the text of selected segments, and the audio they span as a WAV file.
// Snippet files hold decrypted audio: they are written only when the user shares or saves one,
// into private folders that go at the next timeline change, at clean-up and when the model is
// destroyed (and, should the program stop first, at its next start).
#include "viewer/SessionViewerViewModel.h"

#include "core/exporting/SecureTemporaryDirectory.h"
#include "core/exporting/SnippetShareBuilder.h"
#include "core/timeline/ActiveTimeline.h"
#include "platform/Logger.h"

#include <QDir>
#include <QFileInfo>

namespace orvella {

namespace {

const Logger &log()
{
    static const Logger logger{QStringLiteral("SessionViewer")};
    return logger;
}

} // namespace

// The result follows the order of m_segments, not that of the set. Ids without a segment are
// skipped, so the list can be empty even when ids is not.
QList<core::SnippetShareBuilder::Segment> SessionViewerViewModel::snippetSegments(const QSet<int> &ids) const
{
    QList<core::SnippetShareBuilder::Segment> selected;
    for (const auto &segment : std::as_const(m_segments)) {
        if (ids.contains(segment.id))
            selected.append({segment.relativeTime, segment.duration, segment.speakerName, segment.text});
    }
    return selected;
}

std::optional<QString> SessionViewerViewModel::snippetText(const QSet<int> &ids) const
{
    const QList<core::SnippetShareBuilder::Segment> selected = snippetSegments(ids);
    if (selected.isEmpty())
        return std::nullopt;
    return core::SnippetShareBuilder::shareText(selected);
}

// True does not promise a file: the builder may still find no audio in the selected segments, and
// snippetAudioFileURL then returns nullopt.
bool SessionViewerViewModel::canShareSnippetAudio(const QSet<int> &ids) const
{
    return m_hasAudio && !snippetSegments(ids).isEmpty();
}

// Returns nullopt both when there is nothing to write and when writing fails; only the failure is
// logged.
std::optional<QUrl> SessionViewerViewModel::snippetAudioFileURL(const QSet<int> &ids)
{
    if (!m_hasAudio)
        return std::nullopt;
    // Only the latest selection is remembered. Asking for A, B and then A again writes three
    // files, and each folder is recorded for removal.
    if (m_materializedSnippet && m_materializedSnippet->ids == ids)
        return m_materializedSnippet->url;
    std::optional<QString> path;
    try {
        path = core::SnippetShareBuilder::wavFileURL(m_pcmSamples, snippetSegments(ids), QStringLiteral("Orvella Snippet.wav"),
                                                     core::SecureTemporaryDirectory::defaultRoot());
    } catch (...) {
        log().warning(QStringLiteral("A snippet could not be written: ") + errorDescription(std::current_exception()));
        return std::nullopt;
    }
    if (!path)
        return std::nullopt;
    const QUrl url = QUrl::fromLocalFile(*path);
    m_snippetAudioDirectories.append(QUrl::fromLocalFile(QFileInfo(*path).absolutePath()));
    m_materializedSnippet = MaterializedSnippet{ids, url};
    return url;
}

// Writes to a path the caller chose, so it is not recorded for clean-up and
// clearMaterializedSnippets leaves it alone. Unlike the sharing methods, it reports each failure
// by throwing a message meant for the user.
void SessionViewerViewModel::saveSnippetAudio(const QSet<int> &ids, const QString &path)
{
    if (!m_hasAudio)
        throw OrvellaError(tr("The session’s audio is no longer loaded, so nothing was written. Play the session and save "
                              "the range again.",
                              "Why saving an audio range failed: the audio was unloaded meanwhile"));
    // The whole WAV is built in memory first, so a selection without audio fails before the target
    // path is touched.
    const std::optional<QByteArray> wav =
        core::SnippetShareBuilder::wavData(m_pcmSamples, snippetSegments(ids), core::ActiveTimeline::kSampleRate);
    if (!wav)
        throw OrvellaError(tr("The selected lines hold no audio, so nothing was written.",
                              "Why saving an audio range failed: nothing to save"));
    try {
        core::SecureTemporaryDirectory::writePrivateFile(path, *wav);
    } catch (...) {
        // The reason is read while the original exception is still being handled, then both logged
        // and added as a second line of the new message.
        const QString reason = errorDescription(std::current_exception());
        log().warning(QStringLiteral("A snippet could not be saved: ") + reason);
        throw OrvellaError(tr("The audio range could not be written to %1.", "Why saving an audio range failed")
                               .arg(QDir::toNativeSeparators(path))
                           + QLatin1Char('\n') + reason);
    }
}

// Also removes the folders made by snippetTextFile, which share this list.
void SessionViewerViewModel::clearMaterializedSnippets()
{
    const QString root = core::SecureTemporaryDirectory::defaultRoot();
    for (const QUrl &directory : std::as_const(m_snippetAudioDirectories)) {
        if (directory.isLocalFile())
            core::SecureTemporaryDirectory::cleanup(directory.toLocalFile(), root);
    }
    m_snippetAudioDirectories.clear();
    // Has to be reset together with the folders; otherwise the next request for the same ids would
    // get the URL of a deleted file.
    m_materializedSnippet.reset();
}

} // namespace orvella
