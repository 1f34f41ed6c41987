/*
 * Runs whole exports on a real library and a real directory tree: sessions are saved through the
 * fixture, the planner lays them out, and the exporter writes the bytes that a payload coroutine
 * returns for a session id. Each test has its own sandbox holding the destination and, beside it,
 * a folder where nothing may be written by an export. A complete export returns a report. If
 * sessions are left out, the report arrives inside FolderExportIncompleteError; a destination or
 * plan that cannot be used gives an ExportError.
 */
#include "core/library/LibraryTestFixture.h"

#include "core/exporting/FolderExporter.h"
#include "core/exporting/SessionExport.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>

using namespace orvella;
using namespace orvella::test;
using core::ExportFormat;

namespace {

// A file that cannot be opened reads as empty, so the non-empty checks below also catch a missing
// file.
QByteArray readWrittenFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The assertion leaves only this helper; the calling test continues with the failure recorded.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

// Every entry below `root` (links listed, never followed), relative to it.
QStringList treeOf(const QString &root)
{
    QStringList out;
    // Hidden and system entries are included so that a leftover partial file or a broken link
    // would show up in the comparisons.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        // The "@" marks a link, so a folder swapped for a link of the same name does not compare
        // equal.
        out.append(QDir(root).relativeFilePath(it.filePath()) + (it.fileInfo().isSymLink() ? QStringLiteral("@") : QString()));
    }
    // The iterator promises no order, and the tests compare whole lists.
    out.sort();
    return out;
}

} // namespace

class FolderExporterTest : public LibraryFixture
{
protected:
    // The two paths are built only once the sandbox is known to be valid; without it they would
    // not lie in a temporary folder.
    void SetUp() override
    {
        LibraryFixture::SetUp();
        ASSERT_TRUE(sandbox.isValid());
        destination = sandbox.filePath(QStringLiteral("exports"));
        outside = sandbox.filePath(QStringLiteral("outside"));
        ASSERT_TRUE(QDir().mkpath(destination));
        ASSERT_TRUE(QDir().mkpath(outside));
    }

    // The minute sets the stamp in the file name: 1 gives 2025-05-06-1001, so sessions with
    // different minutes do not clash. It must stay within 0 to 59 for a valid time. The folder id
    // goes only into the returned record, not to the library, which is why tests can use folder
    // ids the library has never seen.
    core::FolderExportSession addSession(int minute, std::optional<QString> title, std::optional<QString> folderId)
    {
        const QDateTime start(QDate(2025, 5, 6), QTime(10, minute), Qt::LocalTime);
        const auto stored = saveSession(start, title, QStringLiteral("spoken at minute %1").arg(minute));
        return core::FolderExportSession{stored.id, std::move(folderId), stored.title, stored.startedAt};
    }

    // The real per-session rendering, as the library model hands it to the exporter.
    core::FolderExportPayload payload(ExportFormat format)
    {
        // The coroutine reads this and format from the closure, not from its own frame, so the
        // function object must live until the task has finished. The session id is taken by value
        // and has no such limit.
        return [this, format](QString sessionId) -> QCoro::Task<QByteArray> {
            auto sources = co_await core::loadSessionExportSources(*service, memory.get(), sessionId);
            // No audio provider is passed; the tests in this file export text formats only.
            co_return co_await core::renderSessionExport(std::move(sources), format, QStringLiteral("1.0"), nullptr);
        };
    }

    QByteArray single(const QString &sessionId, ExportFormat format)
    {
        // The temporary function object lasts to the end of this full expression, and awaitTask
        // waits within it, so the captures stay valid.
        return awaitTask(payload(format)(sessionId));
    }

    core::FolderExportReport exportPlan(const core::FolderExportPlan &plan, core::FolderExportPayload work)
    {
        return awaitTask(core::FolderExporter::exportPlan(plan, destination, std::move(work)));
    }

    // Removed with its contents when the test object is destroyed, so no export carries over to
    // the next test.
    QTemporaryDir sandbox;
    QString destination;
    QString outside;
};

TEST_F(FolderExporterTest, NestedFoldersBecomeNestedDirectoriesWithEachSessionRendered)
{
    const auto work = awaitTask(service->createFolder(QStringLiteral("Work"), std::nullopt, core::LibraryFolderDomain::sessions));
    const auto q1 = awaitTask(service->createFolder(QStringLiteral("Q1"), work.id, core::LibraryFolderDomain::sessions));
    // A folder without sessions, to check that it still gets a directory.
    const auto empty = awaitTask(service->createFolder(QStringLiteral("Empty"), work.id, core::LibraryFolderDomain::sessions));
    const QList<core::FolderExportSession> sessions{addSession(1, QStringLiteral("Kick-off"), q1.id),
                                                    addSession(2, std::nullopt, work.id),
                                                    addSession(3, QStringLiteral("Loose"), std::nullopt)};
    // Read after the folders are created, since the snapshot has to contain them for the planner
    // to nest them.
    const core::FolderTreeSnapshot tree(awaitTask(service->listFolders()));

    // Limited to the Work folder, so "Loose", which has no folder, is left out and two files
    // remain.
    const auto plan = core::FolderExportPlanner::plan(tree, sessions, work.id, ExportFormat::markdown);
    const auto report = exportPlan(plan, payload(ExportFormat::markdown));

    EXPECT_EQ(report.directory, QDir(destination).filePath(QStringLiteral("Work")));
    EXPECT_EQ(treeOf(destination), (QStringList{"Work", "Work/Empty", "Work/Q1", "Work/Q1/Kick-off 2025-05-06-1001.md",
                                                "Work/Session-2025-05-06-1002.md"}));
    EXPECT_TRUE(report.leftOutSessionIds.isEmpty());
    ASSERT_EQ(report.writtenFiles.size(), 2);
    // Rendering the session again on its own must give the same bytes as the file. Written files
    // are reported in plan order, so index 0 is the first session.
    EXPECT_EQ(readWrittenFile(report.writtenFiles[0]), single(sessions[0].id, ExportFormat::markdown));
    EXPECT_EQ(readWrittenFile(report.writtenFiles[1]), single(sessions[1].id, ExportFormat::markdown));

    // The whole library: the loose session too, and a second export beside the first.
    const auto library = core::FolderExportPlanner::plan(tree, sessions, std::nullopt, ExportFormat::jsonl);
    const auto second = exportPlan(library, payload(ExportFormat::jsonl));
    EXPECT_EQ(second.writtenFiles.size(), 3);
    // The path starts from the reported directory, because the name of a whole-library export is
    // not fixed here.
    EXPECT_TRUE(QFileInfo(QDir(second.directory).filePath(QStringLiteral("Loose 2025-05-06-1003.jsonl"))).isFile());
    EXPECT_TRUE(QFileInfo(QDir(second.directory).filePath(QStringLiteral("Work/Q1/Kick-off 2025-05-06-1001.jsonl"))).isFile());
}

TEST_F(FolderExporterTest, HostileFolderNamesStayUnderTheChosenFolder)
{
    // Builds folders in memory, so the planner gets these names without the library's folder
    // service handling them first.
    auto folder = [](const char *id, const QString &name, std::optional<const char *> parent) {
        core::LibraryFolder f;
        f.id = QString::fromLatin1(id);
        f.name = name;
        if (parent)
            f.parentId = QString::fromLatin1(*parent);
        return f;
    };
    // The folders a to e form one chain and f stands beside it at the top level. The 300 letters
    // of e take 600 bytes in UTF-8, so that name has to be shortened.
    const core::FolderTreeSnapshot tree({folder("a", QStringLiteral("../x"), std::nullopt), folder("b", QStringLiteral("a/b"), "a"),
                                         folder("c", QStringLiteral("."), "b"), folder("d", QString(), "c"),
                                         folder("e", QString(300, QChar(0x00e9)), "d"), folder("f", QStringLiteral(".."), std::nullopt)});
    const QList<core::FolderExportSession> sessions{addSession(1, QStringLiteral("../../../escape"), QStringLiteral("e")),
                                                    addSession(2, QStringLiteral("/etc/passwd"), QStringLiteral("f"))};

    const auto report = exportPlan(core::FolderExportPlanner::plan(tree, sessions, std::nullopt, ExportFormat::plainText),
                                   payload(ExportFormat::plainText));

    // Nothing beside the chosen folder, everything below it.
    EXPECT_EQ(QDir(sandbox.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              (QStringList{"exports", "outside"}));
    // A write that climbed out of the destination by one level could land here.
    EXPECT_TRUE(treeOf(outside).isEmpty());
    ASSERT_EQ(report.writtenFiles.size(), 2);
    // Canonical paths have links resolved, so the prefix test compares real locations even if the
    // temporary folder is itself reached through a link. The closing slash keeps a sibling such as
    // "exports2" from matching.
    const QString root = QDir(destination).canonicalPath() + QLatin1Char('/');
    for (const auto &path : report.writtenFiles) {
        EXPECT_TRUE(QFileInfo(path).canonicalFilePath().startsWith(root)) << path.toStdString();
        EXPECT_FALSE(readWrittenFile(path).isEmpty());
        // Components are measured in UTF-8 bytes: 143 bytes hold at most 71 of the two-byte
        // letters above.
        for (const auto &component : QDir(root).relativeFilePath(path).split(QLatin1Char('/')))
            EXPECT_LE(component.toUtf8().size(), 143) << component.toStdString();
    }
    EXPECT_EQ(treeOf(destination).size(), 2 + 6 + 1); // two files, six folders, the export's own folder
}

TEST_F(FolderExporterTest, ExistingEntriesInTheDestinationAreNeverFollowedOrReplaced)
{
    const auto work = awaitTask(service->createFolder(QStringLiteral("Work"), std::nullopt, core::LibraryFolderDomain::sessions));
    const auto sessions = QList<core::FolderExportSession>{addSession(1, QStringLiteral("Plan"), work.id)};
    const core::FolderTreeSnapshot tree(awaitTask(service->listFolders()));

    // A link named like the export's folder, pointing elsewhere, and a real folder of the
    // next name holding a file.
    ASSERT_TRUE(QFile::link(outside, QDir(destination).filePath(QStringLiteral("Work"))));
    ASSERT_TRUE(QDir(destination).mkdir(QStringLiteral("Work 2")));
    // Has the very name the export will give its own file, so merging into "Work 2" would put this
    // content at risk.
    writeFile(QDir(destination).filePath(QStringLiteral("Work 2/Plan 2025-05-06-1001.md")), "keep me");

    const auto report = exportPlan(core::FolderExportPlanner::plan(tree, sessions, work.id, ExportFormat::markdown),
                                   payload(ExportFormat::markdown));

    // A link and a real folder both count as taken, so numbering moves on to 3 instead of reusing
    // either.
    EXPECT_EQ(report.directory, QDir(destination).filePath(QStringLiteral("Work 3")));
    EXPECT_TRUE(treeOf(outside).isEmpty());
    EXPECT_EQ(readWrittenFile(QDir(destination).filePath(QStringLiteral("Work 2/Plan 2025-05-06-1001.md"))), QByteArray("keep me"));
    EXPECT_TRUE(QFileInfo(QDir(destination).filePath(QStringLiteral("Work 3/Plan 2025-05-06-1001.md"))).isFile());
}

TEST_F(FolderExporterTest, EntriesPlantedDuringTheExportAreNeitherFollowedNorReplaced)
{
    const auto work = awaitTask(service->createFolder(QStringLiteral("Work"), std::nullopt, core::LibraryFolderDomain::sessions));
    const auto sub = awaitTask(service->createFolder(QStringLiteral("Sub"), work.id, core::LibraryFolderDomain::sessions));
    // The order matters: the first session's rendering plants the entries, and all three files are
    // still to be written at that point.
    const QList<core::FolderExportSession> sessions{addSession(1, QStringLiteral("Linked"), work.id),
                                                    addSession(2, QStringLiteral("Taken"), work.id),
                                                    addSession(3, QStringLiteral("Below"), sub.id)};
    const core::FolderTreeSnapshot tree(awaitTask(service->listFolders()));
    const auto plan = core::FolderExportPlanner::plan(tree, sessions, work.id, ExportFormat::markdown);
    const QString victim = QDir(outside).filePath(QStringLiteral("victim.md"));
    writeFile(victim, "outside");

    // While the first session renders, someone puts a link where its file goes, a file where
    // the second goes, and swaps the sub-folder for a link to the outside.
    const QString exportDir = QDir(destination).filePath(QStringLiteral("Work"));
    auto real = payload(ExportFormat::markdown);
    bool planted = false;
    // Runs in place of the normal payload and plants the entries on its first call only. It relies
    // on the exporter having made Work and Work/Sub before it asks for the first session;
    // otherwise writeFile would record a failure. The real payload is captured by copy, everything
    // else by reference, so the lambda must not outlive this test.
    auto sabotage = [&, real](QString sessionId) -> QCoro::Task<QByteArray> {
        if (!planted) {
            planted = true;
            QFile::link(victim, QDir(exportDir).filePath(QStringLiteral("Linked 2025-05-06-1001.md")));
            writeFile(QDir(exportDir).filePath(QStringLiteral("Taken 2025-05-06-1002.md")), "planted");
            QDir(exportDir).rename(QStringLiteral("Sub"), QStringLiteral("Sub.moved"));
            QFile::link(outside, QDir(exportDir).filePath(QStringLiteral("Sub")));
        }
        co_return co_await real(sessionId);
    };

    try {
        // Must throw: a normal return would mean that the third session was counted as written.
        exportPlan(plan, sabotage);
        FAIL() << "the session below the swapped folder was reported as written";
    } catch (const core::FolderExportIncompleteError &error) {
        // Only the session below the swapped folder is lost. The two whose names were taken are
        // written under the next free number, beside the planted entries.
        EXPECT_EQ(error.report().leftOutSessionIds, QStringList{sessions[2].id});
        EXPECT_EQ(error.report().writtenFiles,
                  (QStringList{QDir(exportDir).filePath(QStringLiteral("Linked 2025-05-06-1001 2.md")),
                               QDir(exportDir).filePath(QStringLiteral("Taken 2025-05-06-1002 2.md"))}));
    }
    // Opening the planted link for writing would have replaced this content.
    EXPECT_EQ(readWrittenFile(victim), QByteArray("outside"));
    // No second entry means that the file meant for Sub did not go through the link either.
    EXPECT_EQ(treeOf(outside), QStringList{"victim.md"});
    EXPECT_EQ(readWrittenFile(QDir(exportDir).filePath(QStringLiteral("Taken 2025-05-06-1002.md"))), QByteArray("planted"));
}

TEST_F(FolderExporterTest, ADamagedSessionLeavesTheOthersWrittenAndOneError)
{
    const QList<core::FolderExportSession> sessions{addSession(1, QStringLiteral("One"), std::nullopt),
                                                    addSession(2, QStringLiteral("Two"), std::nullopt),
                                                    addSession(3, QStringLiteral("Three"), std::nullopt),
                                                    addSession(4, QStringLiteral("Four"), std::nullopt)};
    // The damage is done after saving, so it comes to light only when the payload loads this
    // session during the export.
    flipByte(sessionFile(sessions[1].id, core::SessionService::transcriptFileName()), 40);
    // With an empty tree and no folder ids, the four files belong directly in the export's own
    // folder.
    const auto plan = core::FolderExportPlanner::plan(core::FolderTreeSnapshot(), sessions, std::nullopt, ExportFormat::csv);

    try {
        exportPlan(plan, payload(ExportFormat::csv));
        FAIL() << "a damaged session went unreported";
    } catch (const core::FolderExportIncompleteError &error) {
        EXPECT_EQ(error.report().leftOutSessionIds, QStringList{sessions[1].id});
        // The sessions after the damaged one are still exported: one, three and four.
        EXPECT_EQ(error.report().writtenFiles.size(), 3);
        // Only the start is compared, as the cause that follows may vary. The singular "1 session"
        // is part of the check.
        EXPECT_TRUE(error.localizedDescription().startsWith(
            QLatin1String("1 session could not be exported and was left out: ")))
            << error.localizedDescription().toStdString();
        // The CSV files begin with the UTF-8 byte order mark, before the header row.
        for (const auto &path : error.report().writtenFiles)
            EXPECT_TRUE(readWrittenFile(path).startsWith("\xEF\xBB\xBF" "Start,End")) << path.toStdString();
    }
    EXPECT_EQ(treeOf(destination).size(), 4); // the folder and three files, no partial file
}

TEST_F(FolderExporterTest, ADestinationThatCannotTakeTheExportFailsBeforeAnythingIsRendered)
{
    const QList<core::FolderExportSession> sessions{addSession(1, QStringLiteral("One"), std::nullopt)};
    const auto plan = core::FolderExportPlanner::plan(core::FolderTreeSnapshot(), sessions, std::nullopt, ExportFormat::csv);
    int rendered = 0;
    // Counts its calls and needs no library, so any rendering before the refusal shows in
    // rendered.
    auto counting = [&](QString) -> QCoro::Task<QByteArray> {
        ++rendered;
        co_return QByteArray("x");
    };
    // One destination does not exist and the other is a regular file. The file is written inside
    // the loop, so it is there before either attempt.
    for (const QString &bad : {sandbox.filePath(QStringLiteral("missing")), QDir(outside).filePath(QStringLiteral("file"))}) {
        writeFile(QDir(outside).filePath(QStringLiteral("file")), "not a folder");
        EXPECT_THROW(awaitTask(core::FolderExporter::exportPlan(plan, bad, counting)), core::ExportError) << bad.toStdString();
    }
    auto gone = plan;
    // The destination is usable this time and the plan still lists a session; the flag alone must
    // stop the export.
    gone.rootFolderMissing = true;
    EXPECT_THROW(exportPlan(gone, counting), core::ExportError);
    // Covers the three refused exports together: none of them got as far as asking for a payload.
    EXPECT_EQ(rendered, 0);
    EXPECT_TRUE(treeOf(destination).isEmpty());
}
