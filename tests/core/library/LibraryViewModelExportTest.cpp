/*
 * Tests exports from the library model down to the files they leave on disk. A scripted presenter
 * stands in for the file panels: a test queues the answer, runs the export to its end, then looks
 * at the recorded panel calls, the model's error message and the destination directory. Sessions
 * come from the real store, so damaged files, missing audio and failed writes take the same path
 * as they would in use.
 */
#include "LibraryViewModelFixture.h"

#include "BuildConfig.h"

#include "core/exporting/TranscriptBundle.h"
#include "support/ScriptedDialogPresenter.h"

#include <QTemporaryDir>

#include <csignal>
#include <sys/resource.h>

using namespace orvella;
using namespace orvella::test;
using core::ExportFormat;
using Kind = ScriptedDialogPresenter::Kind;

namespace {

// A file that cannot be opened reads as empty, so checks that use this compare against content
// that is not empty.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// QDirIterator promises no order, hence the sort. Hidden files are included so that a leftover
// temporary file would be noticed, but empty directories are not listed.
QStringList filesBelow(const QString &root)
{
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out.append(QDir(root).relativeFilePath(it.next()));
    out.sort();
    return out;
}

} // namespace

class LibraryViewModelExportTest : public LibraryViewModelFixture
{
protected:
    // The base goes first because it makes the model that receives the presenter here.
    void SetUp() override
    {
        LibraryViewModelFixture::SetUp();
        ASSERT_TRUE(destination.isValid());
        model->setDialogPresenter(&dialogs);
        // The application version is global to the process, so the old value is kept for TearDown
        // and does not leak into other tests.
        previousVersion = QCoreApplication::applicationVersion();
        QCoreApplication::setApplicationVersion(QStringLiteral("3.1.4"));
    }

    void TearDown() override
    {
        QCoreApplication::setApplicationVersion(previousVersion);
        // An answer still in the queue means that a panel the test expected did not open.
        EXPECT_FALSE(dialogs.hasUnusedAnswers());
        LibraryViewModelFixture::TearDown();
    }

    // A session at 09:07 whose transcript holds one segment twice (its live and its final entry).
    core::LibrarySession sessionWithARepeatedEntry()
    {
        // Local time, because the suggested file name is checked for 0907 and must not shift with
        // the machine's time zone.
        const QDateTime start(QDate(2025, 3, 3), QTime(9, 7), Qt::LocalTime);
        const QString id = awaitTask(service->createSession(start));
        core::LibrarySession session;
        session.id = id;
        session.title = QStringLiteral("Stand-up");
        session.startedAt = start;
        session.duration = 30;
        auto live = entry(1, QStringLiteral("good morning"));
        live.phase = core::TranscriptEntryPhase::live;
        // Three entries are saved, but the first two share id 1. The exports are expected to hold
        // two: the final text of entry 1, and entry 2.
        awaitTask(service->saveSession(session, {live, entry(1, QStringLiteral("good morning all")), entry(2, QStringLiteral("let us start"))}));
        return *awaitTask(service->loadSession(id));
    }

    QString chosen(const QString &name) const { return destination.filePath(name); }

    ScriptedDialogPresenter dialogs;
    QTemporaryDir destination;
    QString previousVersion;
};

TEST_F(LibraryViewModelExportTest, ASessionIsRenderedThenSavedWhereTheUserSays)
{
    const auto session = sessionWithARepeatedEntry();
    // The answer has to be queued first, as the panel opens and is answered while awaitTask runs.
    dialogs.answerFile(chosen(QStringLiteral("standup.jsonl")));

    awaitTask(model->exportSession(session, ExportFormat::jsonl));

    EXPECT_EQ(model->errorMessage(), std::nullopt);
    ASSERT_EQ(dialogs.calls().size(), 1);
    const auto &panel = dialogs.calls().first();
    EXPECT_EQ(panel.kind, Kind::saveFile);
    EXPECT_EQ(panel.parent, nullptr) << "the panel stands on its own";
    // The suggested name comes from the start time and not from the title "Stand-up": 3 March 2025
    // at 09:07 gives 2025-03-03-0907.
    EXPECT_EQ(QFileInfo(panel.text).fileName(), QStringLiteral("Session-2025-03-03-0907.jsonl"));
    EXPECT_EQ(panel.choices, QStringList{"JSONL (*.jsonl)"});

    const QByteArray written = readFile(chosen(QStringLiteral("standup.jsonl")));
    // Rendering again with the version set in SetUp must give the same bytes, which also shows
    // that the export passes on the application's version.
    EXPECT_EQ(written, awaitTask(model->renderSessionExport(session.id, ExportFormat::jsonl, QStringLiteral("3.1.4"))));
    EXPECT_EQ(written.count('\n'), 2) << "the repeated segment is exported once";
    EXPECT_TRUE(written.contains("good morning all"));
    // The quotes matter: the live text is the beginning of the final one, so a search without the
    // closing quote would match "good morning all" as well.
    EXPECT_FALSE(written.contains("\"good morning\""));
}

TEST_F(LibraryViewModelExportTest, CancellingThePanelWritesAndReportsNothing)
{
    const auto session = sessionWithARepeatedEntry();
    // A nullopt answer plays the user who cancels the panel.
    dialogs.answerFile(std::nullopt);
    awaitTask(model->exportSession(session, ExportFormat::pdf));
    EXPECT_EQ(dialogs.calls().size(), 1);
    EXPECT_EQ(model->errorMessage(), std::nullopt);
    EXPECT_TRUE(filesBelow(destination.path()).isEmpty());
}

TEST_F(LibraryViewModelExportTest, ASessionThatCannotBeRenderedNeverOpensThePanel)
{
    const auto damaged = sessionWithARepeatedEntry();
    // One changed byte in the sealed transcript is enough to make rendering fail. No answer is
    // queued, since no panel may open.
    flipByte(sessionFile(damaged.id, core::SessionService::transcriptFileName()), 40);
    awaitTask(model->exportSession(damaged, ExportFormat::markdown));
    ASSERT_TRUE(model->errorMessage().has_value());
    EXPECT_FALSE(model->errorMessage()->isEmpty());
    EXPECT_FALSE(model->errorMessage()->startsWith(QLatin1String("Export"))) << "the bare description, no prefix";

    // Cleared so that the next check sees the message of the second export and not this one.
    model->setErrorMessage(std::nullopt);
    // addSession stores a transcript but no audio, which leaves an audio export with nothing to
    // write.
    const auto silent = addSession(QDateTime(QDate(2025, 3, 4), QTime(10, 0), Qt::LocalTime), QStringLiteral("No audio"));
    awaitTask(model->exportSession(silent, ExportFormat::audio));
    EXPECT_EQ(model->errorMessage(), std::optional<QString>(QStringLiteral("This session keeps no audio to export.")));
    // Holds for both attempts above, the damaged transcript and the missing audio.
    EXPECT_TRUE(dialogs.calls().isEmpty());
}

TEST_F(LibraryViewModelExportTest, AFailedWriteIsReportedAndKeepsTheFileThatWasThere)
{
    const auto session = sessionWithARepeatedEntry();
    const QString path = chosen(QStringLiteral("keep.md"));
    {
        // The inner scope closes the file, so its buffered bytes are on disk before the size limit
        // applies.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("an earlier export");
    }
    dialogs.answerFile(path);

    // Reading the library writes nothing; the export's write then runs into the size limit.
    struct rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    // Going past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write returns an error that the export can report.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = previous;
    // Only the soft limit is lowered, so an ordinary process may raise it again. The 17 bytes
    // already in the file fit within 32, while the rendered document is expected not to.
    limited.rlim_cur = 32;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    awaitTask(model->exportSession(session, ExportFormat::markdown));
    // Restored before the checks, because the limit holds for the whole process and could cut off
    // other output. The limit goes before the handler, so no write can meet the limit with the
    // default action back in place.
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_TRUE(model->errorMessage().has_value());
    EXPECT_EQ(readFile(path), QByteArray("an earlier export"));
    // The list also shows that the failed export left no partial or temporary file beside the old
    // one.
    EXPECT_EQ(filesBelow(destination.path()), QStringList{"keep.md"});
}

TEST_F(LibraryViewModelExportTest, WithoutAnApplicationVersionTheExportSays000)
{
    const auto session = sessionWithARepeatedEntry();
    // Overrides the version from SetUp; TearDown puts back the one from before the test.
    QCoreApplication::setApplicationVersion(QString());
    dialogs.answerFile(chosen(QStringLiteral("bundle.json")));
    awaitTask(model->exportSession(session, ExportFormat::transcriptBundle));
    const auto bundle = core::TranscriptBundle::fromJson(readFile(chosen(QStringLiteral("bundle.json"))));
    EXPECT_EQ(bundle.appVersion, QStringLiteral("0.0.0"));
    // Three entries were saved, and the repeated one counts once in a bundle too.
    EXPECT_EQ(bundle.entries.size(), 2);
}

TEST_F(LibraryViewModelExportTest, WithoutPanelsAnExportSaysSoInsteadOfDoingNothing)
{
    const auto session = sessionWithARepeatedEntry();
    model->setDialogPresenter(nullptr);
    awaitTask(model->exportSession(session, ExportFormat::markdown));
    ASSERT_TRUE(model->errorMessage().has_value());
    // Cleared so that the folder export has to report its own error.
    model->setErrorMessage(std::nullopt);
    awaitTask(model->exportFolder(std::nullopt, ExportFormat::markdown));
    EXPECT_TRUE(model->errorMessage().has_value());
    EXPECT_TRUE(filesBelow(destination.path()).isEmpty());
}

TEST_F(LibraryViewModelExportTest, AFolderExportTakesEveryLoadedSessionWhateverTheListShows)
{
    // Builds Work with Q1 inside it. Kickoff goes into Q1, Review directly into Work, and Loose
    // stays without a folder.
    const auto work = addFolder(QStringLiteral("Work"));
    const auto q1 = addFolder(QStringLiteral("Q1"), work.id);
    const auto kickoff = addSession(at(3, 9), QStringLiteral("Kickoff"));
    const auto review = addSession(at(4, 9), QStringLiteral("Review"));
    const auto loose = addSession(at(5, 9), QStringLiteral("Loose"));
    awaitTask(service->assignSessions({kickoff.id}, q1.id));
    awaitTask(service->assignSessions({review.id}, work.id));
    // Loads after the assignments, so that the model knows which folder each session is in.
    load();
    model->setSessionSearchText(QStringLiteral("kickoff"));
    // The search runs asynchronously, and the filtered list is checked once it has finished.
    ASSERT_TRUE(spinUntil([&] { return !model->isSearchingSessions(); }));
    ASSERT_EQ(filteredTitles(), QStringList{"Kickoff"}) << "the search hides two sessions";

    dialogs.answerFile(destination.path());
    awaitTask(model->exportFolder(work.id, ExportFormat::markdown));
    EXPECT_EQ(model->errorMessage(), std::nullopt);
    ASSERT_EQ(dialogs.calls().size(), 1);
    const auto &panel = dialogs.calls().first();
    EXPECT_EQ(panel.kind, Kind::chooseDirectory);
    EXPECT_EQ(panel.prompt, QStringLiteral("Export"));
    EXPECT_EQ(panel.message, QStringLiteral("Choose a destination folder for the export."));
    // Folders become directories, so Q1 inside Work gives Work/Q1. The file name is the title
    // followed by the start time, and Loose is missing because it lies outside Work.
    EXPECT_EQ(filesBelow(destination.path()),
              (QStringList{"Work/Q1/Kickoff 2025-03-03-0900.md", "Work/Review 2025-03-04-0900.md"}));
    EXPECT_EQ(readFile(destination.filePath(QStringLiteral("Work/Review 2025-03-04-0900.md"))),
              awaitTask(model->renderSessionExport(review.id, ExportFormat::markdown, QStringLiteral("3.1.4"))));

    // Without a folder: the whole library, the loose session too.
    dialogs.answerFile(destination.path());
    awaitTask(model->exportFolder(std::nullopt, ExportFormat::csv));
    // A whole-library export gets a directory of its own, named by joining the product name and "
    // Library". Listing below it keeps the Markdown files of the first export out of the
    // comparison.
    const QStringList library = filesBelow(destination.filePath(QStringLiteral(ORVELLA_PRODUCT_NAME " Library")));
    EXPECT_EQ(library, (QStringList{"Loose 2025-03-05-0900.csv", "Work/Q1/Kickoff 2025-03-03-0900.csv",
                                    "Work/Review 2025-03-04-0900.csv"}));
    EXPECT_EQ(model->errorMessage(), std::nullopt);
    (void)loose;
}

TEST_F(LibraryViewModelExportTest, CancellingTheFolderPanelWritesAndReportsNothing)
{
    addSession(at(3), QStringLiteral("One"));
    load();
    dialogs.answerFile(std::nullopt);
    awaitTask(model->exportFolder(std::nullopt, ExportFormat::vtt));
    EXPECT_EQ(model->errorMessage(), std::nullopt);
    // Stricter than filesBelow: QDir::isEmpty also counts directories, so not even an empty export
    // folder may be left.
    EXPECT_TRUE(QDir(destination.path()).isEmpty());
}

TEST_F(LibraryViewModelExportTest, ADamagedSessionLeavesTheRestOfTheFolderWrittenAndOneError)
{
    const auto one = addSession(at(3), QStringLiteral("One"));
    const auto two = addSession(at(4), QStringLiteral("Two"));
    const auto three = addSession(at(5), QStringLiteral("Three"));
    // The damaged session lies between two intact ones by date, so the export has to carry on
    // after the failure.
    flipByte(sessionFile(two.id, core::SessionService::transcriptFileName()), 40);
    load();
    dialogs.answerFile(destination.path());
    awaitTask(model->exportFolder(std::nullopt, ExportFormat::plainText));

    ASSERT_TRUE(model->errorMessage().has_value());
    // Just the beginning is compared, since the reason for the failure follows the colon.
    EXPECT_TRUE(model->errorMessage()->startsWith(QLatin1String("1 session could not be exported and was left out: ")))
        << model->errorMessage()->toStdString();
    const QStringList written = filesBelow(destination.path());
    EXPECT_EQ(written.size(), 2);
    // Matches the end of the path, because the files lie in a directory below the destination. The
    // time 1200 is the default noon of at().
    EXPECT_TRUE(written.join(QLatin1Char('|')).contains(QLatin1String("One 2025-03-03-1200.txt")));
    EXPECT_TRUE(written.join(QLatin1Char('|')).contains(QLatin1String("Three 2025-03-05-1200.txt")));
    (void)one;
    (void)three;
}
