/*
 * Checks that older library folders are copied into a new, private archive folder, and that a
 * request which cannot be met is refused before anything is created. The fixture builds two source
 * trees and some symbolic links in one temporary folder and names a destination in another. Tests
 * run the export through its asynchronous or its blocking form, then compare the files on disk
 * with the manifest in the returned report. Cancellation has two outcomes, depending on whether
 * copying has begun.
 */
#include "core/library/LegacyHistoryArchive.h"

#include <gtest/gtest.h>

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace orvella;
using namespace orvella::core;
using ArchiveError = LegacyHistoryArchive::ArchiveError;

namespace {

// Creates the parent folders first, because opening a QFile for writing does not make them. The
// file is flushed and closed when it goes out of scope. A failed open ends this helper and marks
// the test as failed, but the caller carries on.
void writeLegacyFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// A missing or unreadable file gives an empty array, so comparing it with the expected content
// fails instead of stopping the test.
QByteArray readArchivedFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type and keeps the permission bits. If lstat fails, the zeroed struct gives 0, which equals
// neither of the modes the tests expect.
mode_t modeOf(const QString &path)
{
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info.st_mode & 07777;
}

// Returns the reason for a refusal, or nothing if the export went through. Exceptions of other
// types pass on to the caller.
std::optional<ArchiveError::Case> refusal(const LegacyHistoryArchive &archive, const QStringList &roots,
                                          const QString &destination)
{
    try {
        archive.exportBlocking(roots, destination, {}, CancellationToken::none());
    } catch (const ArchiveError &error) {
        return error.errorCase();
    }
    return std::nullopt;
}

// Two older library folders with nested files, and a secret beside them that a link points to.
class LegacyHistoryArchiveTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Both source folders end in the same name, so the archive has to tell them apart. It
        // numbers them by their position in the list: 1-Orvella and 2-Orvella.
        first = QDir(root.path()).filePath(QStringLiteral("Orvella"));
        second = QDir(root.path()).filePath(QStringLiteral("Other/Orvella"));
        writeLegacyFile(first + QStringLiteral("/transcripts/20230101-090000.json"), "{\"title\":\"Standup\"}");
        writeLegacyFile(first + QStringLiteral("/audio/20230101-090000.wav"), QByteArray(200000, 'a'));
        writeLegacyFile(second + QStringLiteral("/speakers.json"), "[]");
        writeLegacyFile(QDir(root.path()).filePath(QStringLiteral("outside/secret.txt")), "content outside the chosen folders");
        // One link leads to a file and the next to a folder, because a walk through the tree could
        // follow either: the first by copying it, the second by descending into it.
        ASSERT_EQ(::symlink(QFile::encodeName(QDir(root.path()).filePath(QStringLiteral("outside/secret.txt"))).constData(),
                            QFile::encodeName(first + QStringLiteral("/linked.txt")).constData()),
                  0);
        ASSERT_EQ(::symlink(QFile::encodeName(QDir(root.path()).filePath(QStringLiteral("outside"))).constData(),
                            QFile::encodeName(first + QStringLiteral("/linked-folder")).constData()),
                  0);
        // The path is only named here. The export has to create the folder itself and refuses one
        // that exists.
        destination = QDir(target.path()).filePath(QStringLiteral("Orvella-archive"));
    }

    QTemporaryDir root;
    QTemporaryDir target;
    QString first, second, destination;
    LegacyHistoryArchive archive;
};

} // namespace

TEST_F(LegacyHistoryArchiveTest, CopiesEveryFileIntoAPrivateNewFolderWithoutFollowingLinks)
{
    QList<double> fractions;
    const auto report = QCoro::waitFor(archive.exportArchive({first, second}, destination,
                                                             [&](double f) { fractions.append(f); }));
    EXPECT_EQ(report.archiveURL, destination);
    // The folder is open to its owner alone, and the copied file checked below can be read and
    // written by its owner alone.
    EXPECT_EQ(modeOf(destination), mode_t(0700));
    EXPECT_EQ(readArchivedFile(destination + QStringLiteral("/1-Orvella/transcripts/20230101-090000.json")), "{\"title\":\"Standup\"}");
    EXPECT_EQ(readArchivedFile(destination + QStringLiteral("/1-Orvella/audio/20230101-090000.wav")), QByteArray(200000, 'a'));
    EXPECT_EQ(readArchivedFile(destination + QStringLiteral("/2-Orvella/speakers.json")), "[]");
    EXPECT_EQ(modeOf(destination + QStringLiteral("/2-Orvella/speakers.json")), mode_t(0600));

    // Links stay outside: neither the file nor the folder behind them is copied.
    EXPECT_FALSE(QFileInfo::exists(destination + QStringLiteral("/1-Orvella/linked.txt")));
    EXPECT_FALSE(QFileInfo::exists(destination + QStringLiteral("/1-Orvella/linked-folder")));
    // Two files from the first folder and one from the second; the links do not count as copied.
    EXPECT_EQ(report.manifest.copiedFiles, 3);
    // Nothing failed, but the two skipped links are enough to make the archive incomplete. The
    // linked folder counts as one unresolved entry, without its contents.
    EXPECT_EQ(report.manifest.status, LegacyHistoryArchive::Status::incomplete);
    EXPECT_FALSE(report.manifest.wasCancelled);
    ASSERT_EQ(report.manifest.unresolvedFiles.size(), 2);

    const QString text = QString::fromUtf8(readArchivedFile(destination + QStringLiteral("/REPORT.txt")));
    EXPECT_TRUE(text.contains(QStringLiteral("1-Orvella/linked.txt: symbolic link, not followed"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Files copied: 3")));
    EXPECT_FALSE(text.contains(QStringLiteral("content outside the chosen folders")));
    ASSERT_FALSE(fractions.isEmpty());
    EXPECT_DOUBLE_EQ(fractions.last(), 1.0);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
}

// Counterpart of the test above: the second folder holds no links, so nothing stays unresolved. It
// also shows that the progress handler may be left empty.
TEST_F(LegacyHistoryArchiveTest, AFolderWithoutLinksIsComplete)
{
    const auto report = archive.exportBlocking({second}, destination, {}, CancellationToken::none());
    EXPECT_EQ(report.manifest.status, LegacyHistoryArchive::Status::complete);
    EXPECT_TRUE(report.manifest.unresolvedFiles.isEmpty());
}

TEST_F(LegacyHistoryArchiveTest, RefusesUnsafeDestinationsAndMissingSources)
{
    QDir().mkpath(QDir(target.path()).filePath(QStringLiteral("taken")));
    // QFileInfo::exists follows links and answers false for one whose target is gone, so a check
    // built on it alone would take this path as free. The export has to notice the link itself.
    ASSERT_EQ(::symlink("/nonexistent", QFile::encodeName(QDir(target.path()).filePath(QStringLiteral("dangling"))).constData()), 0);
    struct Case
    {
        const char *name;
        QStringList roots;
        QString destination;
        ArchiveError::Case expected;
    };
    // The second row fits two refusals, since the source folder also exists already; being inside
    // a source is the one to be reported. The rows for a missing source and for no source use the
    // fixture's destination, which is valid, so the sources must be what is refused.
    const Case cases[] = {
        {"inside a source", {first, second}, first + QStringLiteral("/archive"), ArchiveError::Case::destinationInsideSource},
        {"the source itself", {first}, first, ArchiveError::Case::destinationInsideSource},
        {"existing folder", {first}, QDir(target.path()).filePath(QStringLiteral("taken")), ArchiveError::Case::destinationExists},
        {"dangling link", {first}, QDir(target.path()).filePath(QStringLiteral("dangling")), ArchiveError::Case::destinationExists},
        {"missing source", {QDir(root.path()).filePath(QStringLiteral("gone"))}, destination, ArchiveError::Case::sourceUnavailable},
        {"no source", {}, destination, ArchiveError::Case::sourceUnavailable},
        {"missing parent", {first}, QDir(target.path()).filePath(QStringLiteral("no/such/place")), ArchiveError::Case::destinationUnavailable},
    };
    for (const Case &c : cases)
        EXPECT_EQ(refusal(archive, c.roots, c.destination), c.expected) << c.name;
    // The refusals that named this destination must not have created it, and the folder that was
    // already there is left in place.
    EXPECT_FALSE(QFileInfo::exists(destination));
    EXPECT_TRUE(QFileInfo(QDir(target.path()).filePath(QStringLiteral("taken"))).isDir());
}

TEST_F(LegacyHistoryArchiveTest, CancellationBeforeCopyingWritesNothingAndLaterKeepsAPartialArchive)
{
    // The token is cancelled before the call, so the export throws and creates no folder.
    TaskHandle early;
    early.cancel();
    EXPECT_THROW(archive.exportBlocking({first}, destination, {}, early.token()), CancellationError);
    EXPECT_FALSE(QFileInfo::exists(destination));

    TaskHandle late;
    // Cancelling from the progress handler takes effect once copying is under way. The export then
    // returns a report instead of throwing: one of the three files is copied, the status is
    // incomplete, and the report file is still written beside the partial copy.
    const auto report = archive.exportBlocking(
        {first, second}, destination, [&](double) { late.cancel(); }, late.token());
    EXPECT_TRUE(report.manifest.wasCancelled);
    EXPECT_EQ(report.manifest.status, LegacyHistoryArchive::Status::incomplete);
    EXPECT_EQ(report.manifest.copiedFiles, 1);
    EXPECT_TRUE(QFileInfo::exists(destination + QStringLiteral("/REPORT.txt")));
}
