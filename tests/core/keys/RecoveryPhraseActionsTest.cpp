/*
 * Checks how a recovery phrase reaches a file. The writer is tested against real files in a
 * temporary folder: permissions, links at the destination and failed writes. RecoveryPhraseActions
 * is tested without touching the disk, with lambdas that answer the question for a path and record
 * what would be written.
 */
#include "core/keys/RecoveryPhraseActions.h"
#include "core/keys/RecoveryPhraseFileWriter.h"
#include "platform/OrvellaError.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace orvella;
using namespace orvella::core;

namespace {

// Uses lstat so that a link is reported as a link and not as its target. For a missing path the
// zeroed struct gives mode 0, which fails the checks below.
mode_t fileModeOf(const QString &path)
{
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info.st_mode;
}

} // namespace

TEST(RecoveryPhraseFileWriterTest, WritesAnOwnerOnlyFileAndReplacesALinkInsteadOfFollowingIt)
{
    QTemporaryDir folder;
    const QString path = QDir(folder.path()).filePath(QStringLiteral("Orvella Recovery Key.txt"));
    // With no mask the file shows the mode the writer itself asked for; a mask of 077 would turn
    // even 0666 into 0600. The mask belongs to the whole process, so it is put back afterwards.
    const mode_t previous = ::umask(0);
    RecoveryPhraseFileWriter::write(QStringLiteral("1. abandon\n"), path);
    ::umask(previous);
    EXPECT_EQ(fileModeOf(path) & 0777, mode_t(0600));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "1. abandon\n");

    // A link planted at the destination is replaced; its target is untouched.
    const QString target = QDir(folder.path()).filePath(QStringLiteral("elsewhere.txt"));
    QFile victim(target);
    ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
    victim.write("keep");
    victim.close();
    const QString link = QDir(folder.path()).filePath(QStringLiteral("link.txt"));
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
    RecoveryPhraseFileWriter::write(QStringLiteral("words"), link);
    EXPECT_TRUE(S_ISREG(fileModeOf(link)));
    QFile kept(target);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "keep");

    EXPECT_THROW(RecoveryPhraseFileWriter::write(QStringLiteral("x"), QDir(folder.path()).filePath(QStringLiteral("no/such/file.txt"))),
                 OrvellaError);
    // The three are the recovery file, elsewhere.txt and link.txt, now a regular file. Hidden
    // files are listed too, so a temporary file with a leading dot would be counted.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).size(), 3) << "a temporary file was left behind";
}

TEST(RecoveryPhraseActionsTest, SaveAsksForTheProposedNameAndWritesWithOwnerOnlyMode)
{
    QString proposed;
    int mode = 0;
    QString written;
    // The lambdas write to these locals by reference, so the locals are declared before the
    // actions object and outlive it.
    RecoveryPhraseActions actions(
        {QStringLiteral("alpha"), QStringLiteral("beta")}, QStringLiteral("Key.txt"), nullptr,
        [&](QString name) -> QCoro::Task<std::optional<QString>> {
            proposed = name;
            co_return QStringLiteral("/chosen.txt");
        },
        [&](const QString &text, const QString &, int fileMode) {
            written = text;
            mode = fileMode;
        },
        nullptr);
    EXPECT_EQ(QCoro::waitFor(actions.save()), RecoveryPhraseActions::SaveOutcome::completed);
    EXPECT_EQ(proposed, QStringLiteral("Key.txt"));
    // Words are numbered from 1, and the last line ends in a newline too.
    EXPECT_EQ(written, QStringLiteral("1. alpha\n2. beta\n"));
    EXPECT_EQ(mode, 0600);
    EXPECT_EQ(actions.feedback(), RecoveryPhraseActions::Feedback::saved);

    // No clipboard at all is a failed copy, not a crash.
    actions.copy();
    EXPECT_EQ(actions.feedback(), RecoveryPhraseActions::Feedback::copyFailed);
}
