/*
 * Checks how the export model turns panel answers, progress reports, cancellation and results into
 * a state, a message and a folder to reveal. The fixture tests run the real archive on temporary
 * folders, with panels that answer from fixture fields. The progress tests replace the exporter
 * with a scripted one that suspends until finish() is called, so a test can inspect or cancel a
 * running export. The order there is startExport, then progress or cancel, then setting the report
 * or error, then finish(), and last waiting on the returned task, which runs the event loop until
 * the outcome is recorded.
 */
#include "protection/LegacyArchiveExportModel.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <thread>

#include <QCoroSignal>

using namespace orvella;
using State = LegacyArchiveExportModel::State;
using Report = core::LegacyHistoryArchive::Report;
using ArchiveError = core::LegacyHistoryArchive::ArchiveError;

// An export the test steers: it hands out its progress callback, waits until finished, then
// answers the report or throws the error the test chose.
class ScriptedExport : public QObject
{
    Q_OBJECT
public:
    // The returned coroutine takes its arguments by value, so they survive the suspension. It
    // reaches this object through the lambda's capture, so both the lambda and this object must
    // live until the coroutine ends.
    LegacyArchiveExportModel::Exporter exporter()
    {
        return [this](QStringList, QString, std::function<void(double)> progress, CancellationToken token) -> QCoro::Task<Report> {
            // Recorded before the first suspension, so a test can use the callback and the token
            // as soon as startExport returns.
            ++runs;
            progressCallbacks.append(progress);
            tokens.append(token);
            // The report and the error are read after this point, so a test may set them while the
            // export is running, but must do so before finish(). A signal emitted before the
            // coroutine waits here would be missed.
            co_await qCoro(this, &ScriptedExport::finished);
            // An error takes precedence over whatever the report holds.
            if (error)
                std::rethrow_exception(error);
            // Returns a copy, which leaves the script's report in place for a later run.
            co_return Report(report);
        };
    }
    void finish() { emit finished(); }

    int runs = 0;
    QList<std::function<void(double)>> progressCallbacks;
    QList<CancellationToken> tokens;
    Report report;
    std::exception_ptr error;

signals:
    void finished();
};

namespace {

// The real archive over folders in a temporary directory; the panels answer what the test
// sets, and record how they were configured.
class LegacyArchiveExportModelTest : public ::testing::Test
{
protected:
    // Creates a source folder with one small history file, but only computes the destination path:
    // an existing destination is refused, so creating it here would make the successful export
    // fail.
    LegacyArchiveExportModelTest()
    {
        source = QDir(root.path()).filePath(QStringLiteral("Orvella"));
        QDir().mkpath(source);
        QFile file(QDir(source).filePath(QStringLiteral("20230101-090000.json")));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("{}");
        file.close();
        destination = QDir(root.path()).filePath(QStringLiteral("Orvella-archive"));
        // Each panel stores the configuration it was given and answers at once from a field, so a
        // test sets the answers before calling the model and inspects the configurations
        // afterwards.
        model = std::make_unique<LegacyArchiveExportModel>(
            core::LegacyHistoryArchive(),
            [this](LegacyArchiveExportModel::OpenPanelConfiguration panel) -> QCoro::Task<std::optional<QStringList>> {
                openPanel = panel;
                co_return chosenSources;
            },
            [this](LegacyArchiveExportModel::SavePanelConfiguration panel) -> QCoro::Task<std::optional<QString>> {
                savePanel = panel;
                co_return chosenDestination;
            },
            [this](const QString &path) { revealed.append(path); });
    }

    void waitIdle()
    {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !model->isBusy(); }, 10000));
    }

    // Declared before the model, so the temporary folders are removed after the model has been
    // destroyed.
    QTemporaryDir root;
    QString source, destination;
    std::unique_ptr<LegacyArchiveExportModel> model;
    // Empty by default, which stands for a panel the user dismissed; the same holds for the
    // destination.
    std::optional<QStringList> chosenSources;
    std::optional<QString> chosenDestination;
    LegacyArchiveExportModel::OpenPanelConfiguration openPanel;
    LegacyArchiveExportModel::SavePanelConfiguration savePanel;
    QStringList revealed;
};

} // namespace

TEST_F(LegacyArchiveExportModelTest, ChoosingAndExportingEndsCompleteAndRevealsTheArchive)
{
    chosenSources = QStringList{source};
    chosenDestination = destination;
    // Covers both panels and the export itself, so state and files can be checked as soon as it
    // returns.
    QCoro::waitFor(model->chooseAndExport());
    EXPECT_EQ(openPanel.title, QStringLiteral("Export Older Library"));
    EXPECT_TRUE(openPanel.canChooseDirectories && openPanel.allowsMultipleSelection && !openPanel.canChooseFiles
                && !openPanel.canCreateDirectories);
    // The panel opens one level above the legacy data, in the folder that contains History;
    // cleanPath evens out separators before the comparison.
    EXPECT_EQ(QDir::cleanPath(openPanel.directory + QStringLiteral("/History")), core::LegacyHistoryArchive::legacyData());
    EXPECT_EQ(savePanel.nameFieldStringValue, QStringLiteral("Orvella-archive"));
    EXPECT_TRUE(savePanel.canCreateDirectories);

    EXPECT_EQ(model->state(), State::complete);
    EXPECT_EQ(model->progress(), 1.0);
    EXPECT_EQ(model->resultURL(), destination);
    EXPECT_EQ(model->message(), QStringLiteral("Archive saved. It covers the files present in the selected folders. "
                                               "Review REPORT.txt; the archive does not import older history into Library."));
    EXPECT_TRUE(QFile::exists(QDir(destination).filePath(QStringLiteral("REPORT.txt"))));
    model->revealResult();
    EXPECT_EQ(revealed, QStringList{destination});
}

TEST_F(LegacyArchiveExportModelTest, DismissedPanelsReturnToIdleKeepingTheLastOutcome)
{
    chosenSources = QStringList{source};
    chosenDestination = destination;
    QCoro::waitFor(model->chooseAndExport());
    const QString message = model->message();

    // Sources are still chosen, so this run gets as far as the save panel and is dismissed there.
    // The state becomes idle, but the message and folder of the finished export must survive.
    chosenDestination.reset();
    QCoro::waitFor(model->chooseAndExport());
    EXPECT_EQ(model->state(), State::idle);
    EXPECT_EQ(model->message(), message);
    EXPECT_EQ(model->resultURL(), destination);

    // An empty selection is treated like a dismissed panel, even though the optional holds a
    // value.
    chosenSources = QStringList{};
    QCoro::waitFor(model->chooseAndExport());
    EXPECT_EQ(model->state(), State::idle);
    EXPECT_EQ(model->message(), message);
}

TEST_F(LegacyArchiveExportModelTest, RefusalsMapToFixedMessagesWithoutAFolderToReveal)
{
    struct Case
    {
        QString destination;
        QString message;
    };
    // This folder must exist for the second case to be refused as an existing destination.
    QDir().mkpath(QDir(root.path()).filePath(QStringLiteral("taken")));
    // The three destinations are one inside the source, one that already exists and one whose
    // parent folders are missing. Each passes through the real archive and must come back as its
    // own fixed text.
    const Case cases[] = {
        {QDir(source).filePath(QStringLiteral("inside")), QStringLiteral("Save the archive outside the source folders.")},
        {QDir(root.path()).filePath(QStringLiteral("taken")), QStringLiteral("That destination already exists. Choose a new folder name.")},
        {QDir(root.path()).filePath(QStringLiteral("no/such/folder")),
         QStringLiteral("The selected folders could not be opened safely. Choose the original folders and a writable "
                        "destination, then try again.")},
    };
    for (const Case &c : cases) {
        // Starts without the panels. The same model is used for each case, so a failed export must
        // not block the next one.
        QCoro::waitFor(model->startExport({source}, c.destination)->wait());
        EXPECT_EQ(model->state(), State::failed) << c.destination.toStdString();
        EXPECT_EQ(model->message(), c.message);
        EXPECT_FALSE(model->resultURL());
        // With no result folder this must do nothing; the empty list after the loop confirms it
        // for the three cases together.
        model->revealResult();
    }
    EXPECT_TRUE(revealed.isEmpty());
}

TEST(LegacyArchiveExportProgressTest, ProgressNeverMovesBackNorPastOneAndIgnoresStaleReports)
{
    ScriptedExport run;
    LegacyArchiveExportModel model({}, {}, {}, [](const QString &) {}, run.exporter());
    auto first = model.startExport({QStringLiteral("/a")}, QStringLiteral("/b"));
    ASSERT_EQ(run.runs, 1);
    // Kept beyond the first export so that it can later play the part of a report from an outdated
    // attempt.
    auto report = run.progressCallbacks.last();
    struct Step
    {
        double reported;
        double shown;
    };
    // Reports of 0.2 and 0.5 are shown as they are. 0.4 would move back and NaN can't be ordered,
    // so both leave 0.5 in place, and 1.7 is cut to 1.0.
    for (const Step step : {Step{0.2, 0.2}, Step{0.5, 0.5}, Step{0.4, 0.5}, Step{std::nan(""), 0.5}, Step{1.7, 1.0}}) {
        // Reports come from the worker thread.
        std::thread([&] { report(step.reported); }).join();
        // The report is handed over from the worker thread to this one as an event, so the shown
        // value changes only once events are processed.
        QCoreApplication::processEvents();
        EXPECT_EQ(model.progress(), step.shown) << step.reported;
    }

    run.report.archiveURL = QStringLiteral("/b");
    run.finish();
    QCoro::waitFor(first->wait());
    EXPECT_EQ(model.state(), State::complete);
    // A report after the outcome is dropped; so is one from an earlier attempt.
    auto second = model.startExport({QStringLiteral("/a")}, QStringLiteral("/c"));
    // The second export has started at 0.0 and the old callback still works, but its 0.9 belongs
    // to the first attempt and must not show.
    report(0.9);
    QCoreApplication::processEvents();
    EXPECT_EQ(model.progress(), 0.0);
    run.progressCallbacks.last()(0.3);
    QCoreApplication::processEvents();
    EXPECT_EQ(model.progress(), 0.3);
    run.finish();
    QCoro::waitFor(second->wait());
    // The second export is over, so 0.8 is dropped. Completion doesn't raise the value by itself
    // either: the last accepted 0.3 remains.
    run.progressCallbacks.last()(0.8);
    QCoreApplication::processEvents();
    EXPECT_EQ(model.progress(), 0.3);
}

TEST(LegacyArchiveExportProgressTest, OutcomeTablesDecideStateMessageAndFolder)
{
    using Status = core::LegacyHistoryArchive::Status;
    // One row is one scripted ending and what the model must make of it. A row has either a
    // manifest or an error; an empty folder means there is nothing to reveal.
    struct Case
    {
        const char *name;
        bool cancelFirst;
        std::optional<core::LegacyHistoryArchive::Manifest> manifest;
        std::exception_ptr error;
        State state;
        std::optional<QString> folder;
        QString messageStart;
    };
    // The manifest decides, not the request: a cancel that came too late still ends complete when
    // the manifest says so. An unconfirmed completion is a failure, yet it keeps the folder named
    // in the error, /partial, rather than the requested /out.
    const Case cases[] = {
        {"cancelled and incomplete", true, core::LegacyHistoryArchive::Manifest{true, Status::incomplete, 1, {}}, nullptr,
         State::cancelled, QStringLiteral("/out"), QStringLiteral("Export cancelled. A partial archive was saved.")},
        {"partial", false, core::LegacyHistoryArchive::Manifest{false, Status::incomplete, 1, {}}, nullptr, State::partial,
         QStringLiteral("/out"), QStringLiteral("Some files could not be recovered.")},
        {"cancelled but finished", true, core::LegacyHistoryArchive::Manifest{false, Status::complete, 2, {}}, nullptr,
         State::complete, QStringLiteral("/out"), QStringLiteral("Archive saved.")},
        {"unconfirmed", false, std::nullopt,
         std::make_exception_ptr(ArchiveError(ArchiveError::Case::completionUnconfirmed, QStringLiteral("x"), QStringLiteral("/partial"))),
         State::failed, QStringLiteral("/partial"), QStringLiteral("The archive’s completion could not be confirmed.")},
        {"unexpected", false, std::nullopt, std::make_exception_ptr(OrvellaError(QStringLiteral("secret detail"))), State::failed,
         std::nullopt, QStringLiteral("The archive could not be completed. Keep the originals and try again.")},
    };
    for (const Case &c : cases) {
        ScriptedExport run;
        QStringList revealed;
        LegacyArchiveExportModel model({}, {}, {}, [&](const QString &path) { revealed.append(path); }, run.exporter());
        auto task = model.startExport({QStringLiteral("/a")}, QStringLiteral("/out"));
        // Cancelling has to follow startExport, because the token belongs to the running export.
        // The scripted exporter doesn't react to it, so the row's own result still decides the
        // ending.
        if (c.cancelFirst) {
            model.cancel();
            EXPECT_TRUE(run.tokens.last().isCancelled()) << c.name;
        }
        if (c.manifest)
            run.report = Report{QStringLiteral("/out"), *c.manifest};
        run.error = c.error;
        run.finish();
        QCoro::waitFor(task->wait());
        EXPECT_EQ(model.state(), c.state) << c.name;
        EXPECT_EQ(model.resultURL(), c.folder) << c.name;
        EXPECT_TRUE(model.message().startsWith(c.messageStart)) << c.name << ": " << model.message().toStdString();
        // The text of an unexpected error must stay out of the message, which is shown to the
        // user.
        EXPECT_FALSE(model.message().contains(QStringLiteral("secret detail")));
        model.revealResult();
        EXPECT_EQ(revealed, c.folder ? QStringList{*c.folder} : QStringList{}) << c.name;
    }
}

TEST(LegacyArchiveExportProgressTest, AnExportWhoseModelIsGoneRecordsNothing)
{
    ScriptedExport run;
    // The panels can be null because startExport never asks for a choice here.
    auto model = std::make_unique<LegacyArchiveExportModel>(core::LegacyHistoryArchive(), nullptr, nullptr,
                                                            [](const QString &) {}, run.exporter());
    auto task = model->startExport({QStringLiteral("/a")}, QStringLiteral("/out"));
    auto progress = run.progressCallbacks.last();
    // Destroys the model while the export is suspended. The task and the progress callback are
    // still held by the test, and using either afterwards must not touch the destroyed model.
    model.reset();
    progress(0.5);
    QCoreApplication::processEvents();
    run.report.archiveURL = QStringLiteral("/out");
    run.finish();
    // The export runs to its end without the model, so code waiting on the task is not left
    // hanging.
    QCoro::waitFor(task->wait());
    EXPECT_TRUE(task->isFinished());
}

TEST(LegacyArchiveExportProgressTest, BusyModelStartsNothingAndCancelWorksOnlyWhileExporting)
{
    ScriptedExport run;
    LegacyArchiveExportModel model({}, {}, {}, [](const QString &) {}, run.exporter());
    model.cancel();
    EXPECT_EQ(model.state(), State::idle);
    auto first = model.startExport({QStringLiteral("/a")}, QStringLiteral("/out"));
    EXPECT_EQ(model.state(), State::exporting);
    // While an export runs, a second start returns the task already in progress and ignores the
    // new destination; the run count stays at 1.
    auto second = model.startExport({QStringLiteral("/a")}, QStringLiteral("/second"));
    EXPECT_EQ(first, second);
    EXPECT_EQ(run.runs, 1);
    QCoro::waitFor(model.chooseAndExport());
    EXPECT_EQ(run.runs, 1);

    // Cancelling is a request: the token is set at once, but the state stays cancelling until the
    // exporter answers, and a repeated cancel changes nothing.
    model.cancel();
    EXPECT_EQ(model.state(), State::cancelling);
    EXPECT_TRUE(run.tokens.last().isCancelled());
    model.cancel();
    EXPECT_EQ(model.state(), State::cancelling);
    // The core answers a cancellation before copying with the cancellation error.
    run.error = std::make_exception_ptr(CancellationError());
    run.finish();
    // A cancellation error means nothing was written, so this ending has no folder, unlike a
    // cancelled export that returns a partial manifest.
    QCoro::waitFor(first->wait());
    EXPECT_EQ(model.state(), State::cancelled);
    EXPECT_EQ(model.message(), QStringLiteral("Export cancelled before an archive was created."));
    EXPECT_FALSE(model.resultURL());
}

#include "LegacyArchiveExportModelTest.moc"
