// The names an export writes: folder and session names made into path components, and the plan
// of a folder export (a tree of folders with their sessions). The input is read as lines: the
// first byte of the first picks the format, the second the exported folder (0: the whole
// library); each further line is a folder ("F", a parent byte, the name) or a session (a folder
// byte, the title; a title "-" means none). Folder identifiers come from their positions and
// parents may name any folder, later ones and cycles included. Checked:
// - a made component is one safe name: not empty, no separator, not "." or "..", no leading
//   dot, at most its byte bound, and accepted by `isSafePathComponent`;
// - every planned directory and file lies inside the export's directory: each component
//   safe and at most 255 bytes (what a file system takes), the path unchanged when cleaned;
// - sibling names are unique ignoring case, each directory planned before what it holds, and
//   every session of the exported folder planned once.
#include "core/exporting/ExportPathComponent.h"
#include "core/exporting/FolderExportPlanner.h"

#include <QDir>
#include <QSet>

#include <cstdio>
#include <cstdlib>

namespace {

using namespace orvella::core;

[[noreturn]] void fail(const char *what, const QString &name = QString())
{
    std::fprintf(stderr, "export paths: %s: \"%s\"\n", what, name.toUtf8().constData());
    std::abort();
}

void checkComponent(const QString &component, int maxUtf8Bytes)
{
    if (component.isEmpty() || component == QLatin1String(".") || component == QLatin1String("..")
        || component.startsWith(QLatin1Char('.')) || component.contains(QLatin1Char('/'))
        || component.contains(QLatin1Char('\\')) || component.contains(QChar(0)))
        fail("an unsafe component", component);
    if (component.toUtf8().size() > maxUtf8Bytes)
        fail("a component beyond its bound", component);
    if (!isSafePathComponent(component))
        fail("a made component that is not taken as safe", component);
}

QString folderId(int position)
{
    return QStringLiteral("00000000-0000-4000-8000-%1").arg(position, 12, 10, QLatin1Char('0'));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QList<QByteArray> lines = QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)).split('\n');
    if (lines.isEmpty() || lines.first().size() < 2 || lines.size() > 200)
        return 0;
    const QList<ExportFormat> &formats = allExportFormats();
    const ExportFormat format = formats.at(quint8(lines.first().at(0)) % formats.size());

    QList<LibraryFolder> folders;
    QList<FolderExportSession> sessions;
    const QDateTime start(QDate(2024, 3, 5), QTime(9, 30), Qt::UTC);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        if (line.startsWith('F') && line.size() >= 2) {
            LibraryFolder folder;
            folder.id = folderId(int(folders.size()));
            folder.name = QString::fromUtf8(line.mid(2));
            if (const int parent = quint8(line.at(1)); parent > 0)
                folder.parentId = folderId(parent - 1);
            folders.append(folder);
            checkComponent(safePathComponent(folder.name, QStringLiteral("Folder")), 120);
        } else if (!line.isEmpty()) {
            FolderExportSession session;
            session.id = QStringLiteral("20240305-%1").arg(i, 6, 10, QLatin1Char('0'));
            if (const int folder = quint8(line.at(0)); folder > 0)
                session.folderId = folderId(folder - 1);
            const QByteArray title = line.mid(1);
            if (title != "-")
                session.title = QString::fromUtf8(title);
            session.startedAt = start.addSecs(i * 60);
            sessions.append(session);
            checkComponent(FolderExportPlanner::sessionFileBaseName(session), 255);
        }
    }

    const FolderTreeSnapshot tree(folders);
    std::optional<QString> root;
    if (const int chosen = quint8(lines.first().at(1)); chosen > 0)
        root = folderId(chosen - 1);
    const FolderExportPlan plan = FolderExportPlanner::plan(tree, sessions, root, format);
    checkComponent(plan.directoryName, 255);
    if (plan.rootFolderMissing != (root && !tree.contains(*root)))
        fail("a missing folder not reported as missing");

    const QString destination = QStringLiteral("/media/export");
    const QString top = destination + QLatin1Char('/') + plan.directoryName;
    auto inside = [&](const QStringList &directory, const QString &name) {
        for (const QString &component : directory)
            checkComponent(component, 255);
        checkComponent(name, 255);
        const QString path = top + QLatin1Char('/') + (directory + QStringList{name}).join(QLatin1Char('/'));
        if (QDir::cleanPath(path) != path || !path.startsWith(top + QLatin1Char('/')))
            fail("a planned path outside the export's directory", path);
    };

    QSet<QString> siblings; // "<directory>/<name>", case-folded
    QSet<QStringList> planned{QStringList()};
    for (const QStringList &directory : plan.directories) {
        if (directory.isEmpty())
            fail("a directory without a name");
        if (!planned.contains(directory.mid(0, directory.size() - 1)))
            fail("a directory planned before its parent", directory.join(QLatin1Char('/')));
        inside(directory.mid(0, directory.size() - 1), directory.last());
        planned.insert(directory);
        const QString key = directory.join(QLatin1Char('/')).toCaseFolded();
        if (siblings.contains(key))
            fail("two directories of one name", key);
        siblings.insert(key);
    }
    QSet<QString> sessionIds;
    for (const FolderExportPlan::File &file : plan.files) {
        if (!planned.contains(file.directory))
            fail("a file in a directory that is not planned", file.directory.join(QLatin1Char('/')));
        inside(file.directory, file.fileName);
        if (!file.fileName.endsWith(QLatin1Char('.') + fileExtension(format)))
            fail("a file without its format's extension", file.fileName);
        const QString key = (file.directory + QStringList{file.fileName}).join(QLatin1Char('/')).toCaseFolded();
        if (siblings.contains(key))
            fail("two files (or a file and a directory) of one name", key);
        siblings.insert(key);
        if (sessionIds.contains(file.sessionId))
            fail("a session planned twice", file.sessionId);
        sessionIds.insert(file.sessionId);
    }
    // Which sessions are planned: a library export takes every one, a folder's export those
    // filed in the folder or below it.
    QSet<QString> expected;
    if (!plan.rootFolderMissing) {
        const QStringList subtree = root ? tree.subtreeIds(*root) : QStringList();
        for (const FolderExportSession &session : sessions)
            if (!root || (session.folderId && subtree.contains(*session.folderId)))
                expected.insert(session.id);
    }
    if (expected != sessionIds)
        fail("the planned sessions are not those of the exported folder");
    return 0;
}
