/*
 * Lets a split or join of session files be finished or dropped after an interruption. The journal
 * names the files of the change, whose new contents wait beside the old ones under the staged
 * suffix. complete renames them over the old files and discard deletes them; both remove the
 * journal last, because it is the only list of what is still waiting. The staged files must exist
 * before complete runs, since it takes a missing one as already in place.
 */
#include "core/library/SessionTimelineSplit.h"

#include "core/library/EnvelopeCrypto.h"
#include "core/library/LibraryErrors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace orvella::core {

namespace SessionTimelineJournal {

QString fileName() { return QStringLiteral("timeline-change.journal"); }
QString stagedSuffix() { return QStringLiteral(".staged"); }

QByteArray encode(const Entry &entry)
{
    const QJsonObject object{{"version", 1},
                             {"change", entry.kind == Entry::Kind::split ? "split" : "join"},
                             {"other", entry.otherSessionId},
                             {"files", QJsonArray::fromStringList(entry.files)}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

Entry decode(const QByteArray &journal)
{
    const QJsonObject object = QJsonDocument::fromJson(journal).object();
    Entry entry;
    // Text that is not a JSON object gives an empty object, so a damaged journal ends up here with
    // an empty change and is refused.
    const QString change = object.value("change").toString();
    if (change != QLatin1String("split") && change != QLatin1String("join"))
        throw SessionServiceError(QStringLiteral("An interrupted timeline change has an unknown form."));
    entry.kind = change == QLatin1String("split") ? Entry::Kind::split : Entry::Kind::join;
    entry.otherSessionId = object.value("other").toString();
    for (const auto &name : object.value("files").toArray()) {
        // Only plain names of the folder's own files.
        const QString fileName = name.toString();
        // complete and discard append these names to the folder's path, so a name such as "../x"
        // would reach outside it. Names that do not pass are left out without an error.
        if (!fileName.isEmpty() && QFileInfo(fileName).fileName() == fileName && !fileName.startsWith(QLatin1Char('.')))
            entry.files.append(fileName);
    }
    return entry;
}

void write(const QString &sessionFolder, const Entry &entry)
{
    EnvelopeCrypto::writeFileAtomically(QDir(sessionFolder).filePath(fileName()), encode(entry));
}

std::optional<Entry> read(const QString &sessionFolder)
{
    QFile file(QDir(sessionFolder).filePath(fileName()));
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        throw LibraryFileError(QStringLiteral("An interrupted timeline change could not be read."));
    return decode(file.readAll());
}

// May be run again after a stop or a failed rename: files already renamed have no staged copy and
// are passed over, and the journal is still there to name the rest.
void complete(const QString &sessionFolder, const Entry &entry)
{
    const QDir folder(sessionFolder);
    for (const QString &name : entry.files) {
        const QString staged = folder.filePath(name + stagedSuffix());
        if (!QFileInfo::exists(staged))
            continue; // put in place before the process stopped
        // rename(2) replaces the old file in one step.
        if (std::rename(QFile::encodeName(staged).constData(), QFile::encodeName(folder.filePath(name)).constData()) != 0)
            throw LibraryFileError(QStringLiteral("A file of a timeline change could not be put in place."));
    }
    QFile::remove(folder.filePath(fileName()));
}

// Deletes staged copies only and brings no replaced file back, so it fits a change of which
// complete has not yet renamed anything.
void discard(const QString &sessionFolder, const Entry &entry)
{
    const QDir folder(sessionFolder);
    for (const QString &name : entry.files)
        QFile::remove(folder.filePath(name + stagedSuffix()));
    QFile::remove(folder.filePath(fileName()));
}

} // namespace SessionTimelineJournal

} // namespace orvella::core
