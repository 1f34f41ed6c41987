/*
 * Turns dropped or pasted content into importable sources and tells whether a drag can be
 * accepted. Local files are filtered by extension and used where they lie, while audio that
 * arrives as plain data is written to a file below managedTemporaryDropDirectory and marked as
 * managed, so that the import deletes it. For mixed content files come first: the data is looked
 * at only when no URL leads to an importable file. The extension lists and audioDataTypes are the
 * shared tables behind both the acceptance test and the resolving, so they have to stay in step.
 */
#include "core/importing/MediaImportSourceResolver.h"

#include "platform/Logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QSet>
#include <QStandardPaths>
#include <QUuid>

namespace orvella::core {

namespace {

Logger &log()
{
    static Logger logger{QStringLiteral("AudioImport")};
    return logger;
}

// An unknown type gives an empty string, which resolveSource takes as a refusal. A type added to
// audioDataTypes therefore needs an entry here as well, with an extension that
// hasImportableExtension accepts.
QString extensionForType(const QString &type)
{
    static const QHash<QString, QString> extensions{
        {QStringLiteral("audio/wav"), QStringLiteral("wav")},   {QStringLiteral("audio/x-wav"), QStringLiteral("wav")},
        {QStringLiteral("audio/wave"), QStringLiteral("wav")},  {QStringLiteral("audio/mpeg"), QStringLiteral("mp3")},
        {QStringLiteral("audio/mp4"), QStringLiteral("m4a")},   {QStringLiteral("audio/x-m4a"), QStringLiteral("m4a")},
        {QStringLiteral("audio/aac"), QStringLiteral("aac")},   {QStringLiteral("audio/flac"), QStringLiteral("flac")},
        {QStringLiteral("audio/x-flac"), QStringLiteral("flac")}, {QStringLiteral("audio/ogg"), QStringLiteral("ogg")},
        {QStringLiteral("audio/opus"), QStringLiteral("opus")}, {QStringLiteral("audio/webm"), QStringLiteral("webm")},
        {QStringLiteral("audio/aiff"), QStringLiteral("aiff")}, {QStringLiteral("audio/x-aiff"), QStringLiteral("aiff")},
    };
    return extensions.value(type.toLower());
}

} // namespace

// Entries must be lower case and without a dot, because hasImportableExtension compares them with
// a lower-cased suffix.
const QStringList &MediaImportSourceResolver::audioFileExtensions()
{
    static const QStringList extensions{
        QStringLiteral("wav"), QStringLiteral("wave"), QStringLiteral("mp3"), QStringLiteral("m4a"),
        QStringLiteral("aac"), QStringLiteral("flac"), QStringLiteral("ogg"), QStringLiteral("oga"),
        QStringLiteral("opus"), QStringLiteral("aif"), QStringLiteral("aiff"), QStringLiteral("caf"),
        QStringLiteral("wma"), QStringLiteral("amr"), QStringLiteral("weba"),
    };
    return extensions;
}

// Holds webm, which is also the extension given to audio/webm data; without it here, such a drop
// would be written and then refused by the import.
const QStringList &MediaImportSourceResolver::videoFileExtensions()
{
    static const QStringList extensions{
        QStringLiteral("mp4"), QStringLiteral("m4v"), QStringLiteral("mov"), QStringLiteral("mkv"),
        QStringLiteral("webm"), QStringLiteral("avi"), QStringLiteral("wmv"), QStringLiteral("mpg"),
        QStringLiteral("mpeg"), QStringLiteral("3gp"), QStringLiteral("ts"),
    };
    return extensions;
}

// The order is a preference: pasteboardAudioPayload takes the first type that has data, so audio
// offered as both audio/mpeg and audio/wav is read as WAV.
const QStringList &MediaImportSourceResolver::audioDataTypes()
{
    static const QStringList types{
        QStringLiteral("audio/wav"),  QStringLiteral("audio/x-wav"), QStringLiteral("audio/wave"),
        QStringLiteral("audio/flac"), QStringLiteral("audio/x-flac"), QStringLiteral("audio/mpeg"),
        QStringLiteral("audio/mp4"),  QStringLiteral("audio/x-m4a"), QStringLiteral("audio/aac"),
        QStringLiteral("audio/ogg"),  QStringLiteral("audio/opus"),  QStringLiteral("audio/webm"),
        QStringLiteral("audio/aiff"), QStringLiteral("audio/x-aiff"),
    };
    return types;
}

bool MediaImportSourceResolver::hasImportableExtension(const QString &fileName)
{
    // Only the part after the last dot counts: "Talk.final.MP3" gives mp3 and passes, while a name
    // without a dot gives an empty suffix and fails. The content is not looked at.
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    return !suffix.isEmpty() && (audioFileExtensions().contains(suffix) || videoFileExtensions().contains(suffix));
}

bool MediaImportSourceResolver::canImportConcreteFileURL(const QUrl &url)
{
    if (!url.isLocalFile())
        return false;
    const QFileInfo file(url.toLocalFile());
    // isFile turns away a folder whose name ends like a media file, such as "clip.mov".
    return file.exists() && file.isFile() && hasImportableExtension(file.fileName());
}

// Keeps the order of the URLs and silently leaves out whatever cannot be imported, so an empty
// list means that nothing was usable.
QList<MediaImportSource> MediaImportSourceResolver::resolveSources(const QList<QUrl> &urls)
{
    QList<MediaImportSource> sources;
    QSet<QString> seen;
    for (const QUrl &url : urls) {
        if (!url.isLocalFile())
            continue;
        const QFileInfo file(url.toLocalFile());
        if (!file.isFile() || !hasImportableExtension(file.fileName()))
            continue;
        // Duplicates are found by absolute path with links unresolved, so a file and a symbolic
        // link to it count as two sources.
        const QString path = file.absoluteFilePath();
        if (seen.contains(path))
            continue;
        seen.insert(path);
        sources.append({QUrl::fromLocalFile(path), false});
    }
    return sources;
}

QList<MediaImportSource> MediaImportSourceResolver::resolveSources(const QMimeData *data)
{
    if (!data)
        return {};
    // URLs that yield nothing, such as a web address, do not end the search, because the same drag
    // may also carry the audio itself.
    if (data->hasUrls()) {
        const QList<MediaImportSource> files = resolveSources(data->urls());
        if (!files.isEmpty())
            return files;
    }
    QHash<QString, QByteArray> typeData;
    for (const QString &format : data->formats()) {
        const QByteArray bytes = data->data(format);
        if (!bytes.isEmpty())
            typeData.insert(format, bytes);
    }
    // No name is known here, so the copy, and with it the session's title, becomes "Dropped
    // Audio".
    const auto payload = pasteboardAudioPayload(typeData, std::nullopt);
    if (!payload)
        return {};
    const auto source = resolveSource(*payload);
    return source ? QList<MediaImportSource>{*source} : QList<MediaImportSource>{};
}

std::optional<PasteboardAudioPayload>
MediaImportSourceResolver::pasteboardAudioPayload(const QHash<QString, QByteArray> &typeData,
                                                  const std::optional<QString> &suggestedName)
{
    for (const QString &type : audioDataTypes()) {
        const auto found = typeData.constFind(type);
        // An empty entry is passed over, so a later type that does hold data can still be chosen.
        if (found != typeData.constEnd() && !found->isEmpty())
            return PasteboardAudioPayload{*found, type, suggestedName};
    }
    return std::nullopt;
}

// Makes a suggested name usable as a single file name: "a/Talk: part 1.wav" loses its folder and
// extension, then the colon, and becomes "Talk part 1".
QString MediaImportSourceResolver::sanitizedFileName(const QString &name)
{
    QString base = QFileInfo(name).completeBaseName();
    QString cleaned;
    for (const QChar c : base) {
        if (c.isPrint() && c != QLatin1Char('/') && c != QLatin1Char('\\') && c != QLatin1Char(':'))
            cleaned.append(c);
    }
    cleaned = cleaned.trimmed();
    // Leading dots would make the file hidden on Unix systems.
    while (cleaned.startsWith(QLatin1Char('.')))
        cleaned.remove(0, 1);
    // 80 UTF-16 units take at most 240 bytes in UTF-8, which with the extension stays below the
    // usual limit of 255 bytes for a file name.
    cleaned.truncate(80);
    if (cleaned.isEmpty())
        cleaned = QStringLiteral("Dropped Audio");
    return cleaned;
}

// Writes the data to a file of its own folder directly below the managed root. The import's
// clean-up depends on exactly this depth and deletes the whole folder, so nothing else may be put
// there.
std::optional<MediaImportSource> MediaImportSourceResolver::resolveSource(const PasteboardAudioPayload &payload)
{
    const QString extension = extensionForType(payload.typeIdentifier);
    if (payload.data.isEmpty() || extension.isEmpty())
        return std::nullopt;
    const QString folder = managedTemporaryDropDirectory();
    if (folder.isEmpty())
        return std::nullopt;
    // The session takes its title from the file name; a unique sub-folder keeps the name as
    // the user knows it while two drops of the same name never collide.
    const QString holder = QDir(folder).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces));
    if (!QDir().mkpath(holder))
        return std::nullopt;
    QFile::setPermissions(holder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString path = QDir(holder).filePath(sanitizedFileName(payload.suggestedName.value_or(QString())) + QLatin1Char('.') + extension);
    QFile file(path);
    // NewOnly makes opening fail if the file already exists, instead of overwriting it.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        log().error(QStringLiteral("Could not keep dropped audio for import: %1").arg(file.errorString()));
        return std::nullopt;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // write may only fill a buffer, so the flush is needed to notice a full disk. A partial copy
    // is closed and removed with its folder rather than imported as shortened audio.
    if (file.write(payload.data) != payload.data.size() || !file.flush()) {
        log().error(QStringLiteral("Could not keep dropped audio for import: %1").arg(file.errorString()));
        file.close();
        QDir(holder).removeRecursively();
        return std::nullopt;
    }
    file.close();
    return MediaImportSource{QUrl::fromLocalFile(path), true};
}

// Creates the folder when needed and limits it to the owner on each call. An empty result means
// that there is no cache location or the folder could not be made, so callers have to test for it.
QString MediaImportSourceResolver::managedTemporaryDropDirectory()
{
    const QString root = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (root.isEmpty())
        return {};
    const QString folder = QDir(root).filePath(QStringLiteral("import-drops"));
    if (!QDir().mkpath(folder))
        return {};
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return folder;
}

QStringList AudioImportDropPayloadResolver::supportedDropTypeIdentifiers()
{
    return QStringList{QStringLiteral("text/uri-list")} + MediaImportSourceResolver::audioDataTypes();
}

bool AudioImportDropPayloadResolver::canAcceptExternalDrop(const QList<QUrl> &fileURLs,
                                                           const QStringList &offeredTypeIdentifiers)
{
    // When URLs are present they decide alone, and one importable file is enough, since
    // resolveSources leaves out the others.
    if (!fileURLs.isEmpty()) {
        for (const QUrl &url : fileURLs) {
            if (MediaImportSourceResolver::canImportConcreteFileURL(url))
                return true;
        }
        return false;
    }
    // Without URLs the offered type names suffice, so the audio data need not be fetched to
    // answer.
    for (const QString &type : offeredTypeIdentifiers) {
        if (MediaImportSourceResolver::audioDataTypes().contains(type.toLower()))
            return true;
    }
    return false;
}

} // namespace orvella::core
