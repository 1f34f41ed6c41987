// The speaker data export and forget model over the library's real data-rights service in a
// temporary library: the files it writes, the panel it asks, its states, messages and log.
#include "core/library/LibraryViewModelFixture.h"

#include "core/library/AuditStore.h"
#include "core/library/GDPRComplianceService.h"
#include "core/library/SessionSpeakerCorrections.h"
#include "platform/Logger.h"
#include "speakerlibrary/GDPRViewModel.h"
#include "support/ScriptedDialogPresenter.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <functional>

#include <sys/stat.h>

using namespace orvella;
using namespace orvella::core;
using namespace orvella::test;

namespace {

// Each test builds its own view model on the stack over realRights and dialogs, so the model is
// gone before the fixture members it points to. Files go to folder, which is removed with the
// fixture.
class GDPRViewModelTest : public LibraryViewModelFixture
{
protected:
    void SetUp() override
    {
        // The base set-up comes first because the service below is built from the base fixture's
        // stores and memory.
        LibraryViewModelFixture::SetUp();
        ASSERT_TRUE(folder.isValid());
        // The session service is handed over as a function, so it is looked up when asked for and
        // not fixed here. The function holds this, so it must not be called after the fixture is
        // gone.
        realRights = std::make_shared<GDPRComplianceService>(stores.sessionIndex, memory, std::make_shared<AuditStore>(stores.sessionIndex),
                                                             [this] { return service; });
        // The recorder is shared by the whole process. Without clearing it, lines from an earlier
        // test could satisfy or break the log checks, such as the one that expects exactly one
        // write failure.
        DiagnosticsRecorder::shared().clear();
    }

    static QByteArray read(const QString &path)
    {
        QFile file(path);
        // A file that cannot be opened reads as empty, so a missing export shows up as a failed
        // expectation in the test.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    static void write(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        // A failed assertion here leaves only this helper; the calling test carries on and fails
        // at its own checks.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QStringList logLines() const
    {
        QStringList lines;
        for (const DiagnosticsEntry &entry : DiagnosticsRecorder::shared().entries(QStringLiteral("GDPR")))
            lines.append(entry.message);
        return lines;
    }

    // The file's mode: read and write for the user alone.
    static bool isPrivate(const QString &path)
    {
        struct stat info {};
        // The mask drops the file type bits and keeps the permissions, so 0600 passes and 0644
        // does not. A missing file also gives false, because stat fails.
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 && (info.st_mode & 0777) == 0600;
    }

    QTemporaryDir folder;
    ScriptedDialogPresenter dialogs;
    std::shared_ptr<GDPRComplianceService> realRights;
};

} // namespace

TEST_F(GDPRViewModelTest, ExportWritesTheDocumentAndItsReadmePrivately)
{
    // The leading dot and the slash are there for the proposed file name: ".Anna/Lee" has to
    // become "Anna-Lee-export.json", while the readme keeps the name as typed.
    const auto anna = addSpeaker(QStringLiteral(".Anna/Lee"), {1, 0}, 30);
    const QString label = SessionSpeakerCorrections::speakerLabel(anna.id);
    // The session carries the speaker's own label, which ties it to her and makes the readme's
    // last line count 1.
    addSession(at(3), QStringLiteral("With Anna"), 60, {label});
    GDPRViewModel viewModel(SpeakerInfo(anna), realRights, &dialogs);
    EXPECT_EQ(viewModel.speaker().name, QStringLiteral(".Anna/Lee"));
    EXPECT_EQ(viewModel.speaker().lastSeenAt, anna.lastSeenAt);
    const QString path = folder.filePath(QStringLiteral("export.json"));
    // The answer is set before the export starts, since the panel is asked while the task runs.
    // The chosen name differs from the proposed one, so the readme's name can be seen to follow
    // the choice.
    dialogs.answerFile(path);
    // Attached before the call so that the change to loading is counted too.
    QSignalSpy states(&viewModel, &GDPRViewModel::exportStateChanged);
    awaitTask(viewModel.exportSpeakerData());

    EXPECT_EQ(viewModel.exportState(), GDPRViewModel::OperationState::success(QStringLiteral("Data exported successfully")));
    EXPECT_EQ(states.count(), 2) << "loading, then success";
    ASSERT_EQ(dialogs.calls().size(), 1);
    EXPECT_EQ(dialogs.calls()[0].kind, ScriptedDialogPresenter::Kind::saveFile);
    EXPECT_EQ(dialogs.calls()[0].title, QStringLiteral("Export Speaker Data"));
    EXPECT_EQ(QFileInfo(dialogs.calls()[0].text).fileName(), QStringLiteral("Anna-Lee-export.json")) << "a safe proposed name";
    EXPECT_EQ(dialogs.calls()[0].choices, QStringList{QStringLiteral("JSON (*.json)")});
    // Polled instead of compared once, so the check also holds if the progress reaches 1.0 after
    // the awaited task has finished.
    ASSERT_TRUE(spinUntil([&] { return viewModel.exportProgress() == 1.0; }));

    // The document: keys in order, dates as ISO 8601.
    const QByteArray json = read(path);
    const QJsonObject document = QJsonDocument::fromJson(json).object();
    ASSERT_FALSE(document.isEmpty());
    // Starting at -1 lets any found position pass and makes a missing key fail, because indexOf
    // then returns -1, which is not greater.
    qsizetype previous = -1;
    for (const QString &key : document.keys()) {
        // A line break, exactly four spaces and a quote match only the outermost keys of the
        // indented text; nested keys sit deeper. QJsonObject lists its keys sorted, so rising
        // positions mean the file is sorted as well.
        const qsizetype at = json.indexOf(QByteArray("\n    \"") + key.toUtf8() + "\":");
        EXPECT_GT(at, previous) << key.toStdString();
        previous = at;
    }
    // Every date, at every depth, an ISO 8601 text in UTC; every object's keys sorted.
    QStringList dates;
    // A std::function, because the lambda has to call itself by name for nested values. The key is
    // passed along since it decides whether a text is a date.
    std::function<void(const QJsonValue &, const QString &)> walk = [&](const QJsonValue &value, const QString &key) {
        if (value.isObject()) {
            const QJsonObject object = value.toObject();
            const QStringList keys = object.keys();
            qsizetype previousKey = -1;
            for (const QString &name : std::as_const(keys)) {
                // A negative start would count from the end of the bytes, so the first search of
                // each object begins at 0 instead of -1.
                const qsizetype at = json.indexOf(QByteArray("\"") + name.toUtf8() + "\":", std::max<qsizetype>(previousKey, 0));
                EXPECT_GT(at, previousKey) << key.toStdString() << "." << name.toStdString();
                // A key that was not found leaves the position where it was, so one failure does
                // not send the next search backwards.
                previousKey = std::max(previousKey, at);
                walk(object.value(name), name);
            }
        } else if (value.isArray()) {
            // Items of an array inherit the array's key, as they have none of their own.
            for (const QJsonValue &item : value.toArray())
                walk(item, key);
        } else if (key.endsWith(QStringLiteral("At")) || key == QStringLiteral("date") || key == QStringLiteral("exportDate")) {
            // A null or numeric value reads as an empty text here and so fails the check for the
            // closing Z.
            const QString text = value.toString();
            dates.append(key);
            EXPECT_TRUE(text.endsWith(QLatin1Char('Z'))) << key.toStdString() << " " << text.toStdString();
            EXPECT_TRUE(QDateTime::fromString(text, Qt::ISODateWithMs).isValid()) << key.toStdString() << " " << text.toStdString();
        }
    };
    walk(document, QString());
    dates.sort();
    dates.removeDuplicates();
    // Without duplicates, the list shows which date keys were met at least once. It guards the
    // walk itself: had it skipped the embeddings or the sessions, their keys would be absent here.
    EXPECT_EQ(dates, (QStringList{QStringLiteral("contributedAt"), QStringLiteral("createdAt"), QStringLiteral("date"),
                                  QStringLiteral("exportDate"), QStringLiteral("lastSeenAt")}));

    // The readme beside it, named after it.
    const QString readme = folder.filePath(QStringLiteral("export-README.txt"));
    const QStringList lines = QString::fromUtf8(read(readme)).split(QLatin1Char('\n'));
    // The count relies on the text having no closing line break, which would add an empty 28th
    // element to the split.
    ASSERT_EQ(lines.size(), 27);
    EXPECT_EQ(lines[0], QStringLiteral("Orvella Speaker Data Export"));
    EXPECT_EQ(lines[1], QString(32, QLatin1Char('=')));
    EXPECT_EQ(lines[3], QStringLiteral("Speaker: .Anna/Lee"));
    EXPECT_TRUE(lines[4].startsWith(QStringLiteral("Exported: ")));
    EXPECT_EQ(lines[5], QStringLiteral("Export Version: 1.0"));
    EXPECT_EQ(lines[24], QStringLiteral("The embedding model version used: extractor-v1"));
    EXPECT_EQ(lines[26], QStringLiteral("Sessions Appeared In: 1"));
    EXPECT_FALSE(read(readme).endsWith('\n'));
    for (const QString &file : {path, readme})
        EXPECT_TRUE(isPrivate(file)) << file.toStdString();

    // The log names neither the speaker nor the files.
    const QString log = logLines().join(QLatin1Char('\n'));
    EXPECT_TRUE(log.contains(QStringLiteral("Starting export for speaker: ")));
    EXPECT_TRUE(log.contains(QStringLiteral("Export completed successfully to: ")));
    EXPECT_FALSE(log.contains(QStringLiteral("Anna")));
    EXPECT_FALSE(log.contains(folder.path()));
}

TEST_F(GDPRViewModelTest, TheReadmeNeverReplacesAnotherFile)
{
    const auto anna = addSpeaker(QStringLiteral("Anna"));
    // Two names are taken beforehand: the plain README.txt, and the name derived from the chosen
    // file, Anna-export.json.
    write(folder.filePath(QStringLiteral("README.txt")), "somebody's notes");
    write(folder.filePath(QStringLiteral("Anna-export-README.txt")), "an earlier export's readme");
    GDPRViewModel viewModel(SpeakerInfo(anna), realRights, &dialogs);
    dialogs.answerFile(folder.filePath(QStringLiteral("Anna-export.json")));
    awaitTask(viewModel.exportSpeakerData());
    EXPECT_EQ(viewModel.exportState().kind, GDPRViewModel::OperationState::Kind::success);
    EXPECT_EQ(read(folder.filePath(QStringLiteral("README.txt"))), QByteArray("somebody's notes"));
    EXPECT_EQ(read(folder.filePath(QStringLiteral("Anna-export-README.txt"))), QByteArray("an earlier export's readme"));
    // With Anna-export-README.txt taken, the new readme gets " 2" before its extension, and the
    // export still counts as a success.
    EXPECT_TRUE(read(folder.filePath(QStringLiteral("Anna-export-README 2.txt"))).startsWith("Orvella Speaker Data Export\n"));
}

TEST_F(GDPRViewModelTest, CancellingThePanelLeavesTheExportIdle)
{
    const auto anna = addSpeaker(QStringLiteral("Anna"));
    GDPRViewModel viewModel(SpeakerInfo(anna), realRights, &dialogs);
    // No file stands for a panel closed without a choice. The export then returns to idle, not to
    // an error, and writes neither the document nor the readme.
    dialogs.answerFile(std::nullopt);
    awaitTask(viewModel.exportSpeakerData());
    EXPECT_EQ(viewModel.exportState(), GDPRViewModel::OperationState::idle());
    EXPECT_TRUE(QDir(folder.path()).entryList(QDir::Files).isEmpty());
    EXPECT_TRUE(logLines().contains(QStringLiteral("Export cancelled by user")));
}

TEST_F(GDPRViewModelTest, FailuresBecomeTheirMessages)
{
    // The speaker is gone before the export.
    const auto anna = addSpeaker(QStringLiteral("Anna"));
    // A fresh random id that was not added to the library, so the lookup of the speaker fails
    // before there is anything to save.
    GDPRViewModel gone(SpeakerInfo(QUuid::createUuid(), QStringLiteral("Nobody"), QDateTime::currentDateTimeUtc(), std::nullopt),
                       realRights, &dialogs);
    awaitTask(gone.exportSpeakerData());
    EXPECT_EQ(gone.exportState(), GDPRViewModel::OperationState::error(QStringLiteral("Speaker not found. They may have already been removed.")));
    EXPECT_TRUE(dialogs.calls().isEmpty()) << "no panel without a package";
    // The log says why (a reason is not private), never whose data or where it went.
    EXPECT_TRUE(logLines().contains(QStringLiteral("Export failed: ") + GDPRError::speakerNotFound().localizedDescription()))
        << logLines().join(u'\n').toStdString();

    // A destination that cannot be written (a folder that is not there; the tests may run as
    // root, whom a read-only folder does not stop).
    GDPRViewModel viewModel(SpeakerInfo(anna), realRights, &dialogs);
    // The parent folder "missing" is not created, so opening the file fails for any user. The
    // first model did not reach the panel, so this is the first answer the presenter gives.
    dialogs.answerFile(folder.filePath(QStringLiteral("missing/Anna-export.json")));
    awaitTask(viewModel.exportSpeakerData());
    EXPECT_EQ(viewModel.exportState().kind, GDPRViewModel::OperationState::Kind::error);
    EXPECT_FALSE(viewModel.exportState().message.isEmpty());
    const QString unexpected = QStringLiteral("Export failed with unexpected error: ");
    const QStringList writeFailures = logLines().filter(unexpected);
    // Only the write failure matches. The unknown speaker above was logged as "Export failed: "
    // and its reason, without the words "with unexpected error".
    ASSERT_EQ(writeFailures.size(), 1) << logLines().join(u'\n').toStdString();
    const QString writeReason = writeFailures.first().mid(unexpected.size());
    EXPECT_FALSE(writeReason.isEmpty());
    // The reason has to be readable in the log and not masked, yet free of the path and of "Anna",
    // which occurs in both the speaker's name and the file's.
    EXPECT_NE(writeReason, QStringLiteral("<private>"));
    EXPECT_FALSE(writeReason.contains(folder.path())) << writeReason.toStdString();
    EXPECT_FALSE(writeReason.contains(QStringLiteral("Anna"))) << writeReason.toStdString();
    // The failed write leaves no document behind, and no readme without one.
    EXPECT_TRUE(QDir(folder.path()).entryList(QDir::Files).isEmpty());

    struct Case { GDPRError error; const char *message; };
    // The "%1 busy" case shows that a reason is inserted as it stands: a later placeholder
    // substitution would change the "%1" in it.
    for (const Case &c : {Case{GDPRError::speakerNotFound(), "Speaker not found. They may have already been removed."},
                          Case{GDPRError::exportFailed(QStringLiteral("disk full")), "Export failed: disk full"},
                          Case{GDPRError::deletionFailed(QStringLiteral("%1 busy")), "Deletion failed: %1 busy"},
                          Case{GDPRError::auditLogFailed(), "Failed to record action in audit log."}})
        EXPECT_EQ(GDPRViewModel::userFacingMessage(c.error), QLatin1String(c.message));
}

TEST_F(GDPRViewModelTest, TheReadmeLinesAreExact)
{
    // Every line but the export date, which follows the locale and time zone (checked below).
    const auto expected = [](const QString &speaker, const QString &version, const QString &model, const QString &sessions) {
        // Gives 27 lines counted from 0. Index 4 holds a marker in place of the date, index 24 the
        // model version and index 26 the session count.
        return QStringList{QStringLiteral("Orvella Speaker Data Export"),
                           QStringLiteral("================================"),
                           QString(),
                           QStringLiteral("Speaker: ") + speaker,
                           QStringLiteral("<date>"),
                           QStringLiteral("Export Version: ") + version,
                           QString(),
                           QStringLiteral("Contents"),
                           QStringLiteral("--------"),
                           QStringLiteral("This export contains:"),
                           QStringLiteral("- Speaker name and metadata"),
                           QStringLiteral("- Voice embeddings (mathematical voice representation)"),
                           QStringLiteral("- List of sessions where this speaker appeared"),
                           QString(),
                           QStringLiteral("This export does NOT contain:"),
                           QStringLiteral("- Actual audio recordings"),
                           QStringLiteral("- Transcript text"),
                           QString(),
                           QStringLiteral("Technical Notes"),
                           QStringLiteral("---------------"),
                           QStringLiteral("Voice embeddings are model-specific mathematical representations of voice"),
                           QStringLiteral("characteristics. They cannot be used to reconstruct audio or be imported"),
                           QStringLiteral("into other applications."),
                           QString(),
                           QStringLiteral("The embedding model version used: ") + model,
                           QString(),
                           QStringLiteral("Sessions Appeared In: ") + sessions};
    };
    // The first embedding has v2 and the second v1, so a readme that named the last embedding or
    // the lowest version would not match.
    ExportedEmbedding first;
    first.modelVersion = QStringLiteral("extractor-v2");
    ExportedEmbedding second;
    second.modelVersion = QStringLiteral("extractor-v1");
    struct Case { const char *what; QString name; QString version; QList<ExportedEmbedding> embeddings; int sessions; QStringList lines; };
    // The first case has no embeddings and no sessions, which must give "unknown" and "0". In the
    // second, the "%1" and the tags in the name would expose any substitution or escaping.
    const QList<Case> cases{
        {"nothing held", QStringLiteral("Bob"), QStringLiteral("1.0"), {}, 0,
         expected(QStringLiteral("Bob"), QStringLiteral("1.0"), QStringLiteral("unknown"), QStringLiteral("0"))},
        // The first embedding's model; values inserted as they are.
        {"two embeddings, twelve sessions", QStringLiteral("%1 <b>Ann</b>"), QStringLiteral("2.3-beta"), {first, second}, 12,
         expected(QStringLiteral("%1 <b>Ann</b>"), QStringLiteral("2.3-beta"), QStringLiteral("extractor-v2"), QStringLiteral("12"))},
    };
    for (const Case &c : cases) {
        SpeakerExportPackage package;
        package.version = c.version;
        package.speaker.name = c.name;
        package.speaker.embeddings = c.embeddings;
        // Only the number of sessions reaches the readme, so the entries carry just an index and a
        // null date.
        for (int i = 0; i < c.sessions; ++i)
            package.sessions.append({QString::number(i), QDateTime()});
        package.exportDate = QDateTime(QDate(2025, 3, 14), QTime(9, 5, 7), Qt::UTC);
        // The locale is passed in, so the date's format does not depend on the machine that runs
        // the test.
        const QString text = GDPRViewModel::generateReadmeContent(package, QLocale(QLocale::English, QLocale::UnitedStates));
        EXPECT_FALSE(text.endsWith(QLatin1Char('\n'))) << c.what;
        QStringList lines = text.split(QLatin1Char('\n'));
        ASSERT_EQ(lines.size(), 27) << c.what;
        const QString date = lines[4];
        EXPECT_TRUE(date.startsWith(QStringLiteral("Exported: ")) && date.contains(QStringLiteral("2025"))) << date.toStdString();
        EXPECT_TRUE(date.contains(QStringLiteral(":07"))) << "the time with seconds: " << date.toStdString();
        // With the date swapped for the marker, the whole list can be compared at once.
        lines[4] = QStringLiteral("<date>");
        EXPECT_EQ(lines, c.lines) << c.what;
    }
}

TEST_F(GDPRViewModelTest, ForgetReportsItsOutcomeAndCallsBack)
{
    const auto anna = addSpeaker(QStringLiteral("Anna"));
    GDPRViewModel viewModel(SpeakerInfo(anna), realRights, &dialogs);
    int forgotten = 0;
    QSignalSpy callbacks(&viewModel, &GDPRViewModel::onSpeakerForgottenChanged);
    viewModel.setOnSpeakerForgotten([&] { ++forgotten; });
    // The second callback takes the place of the first: one forget then raises the counter to 1,
    // where keeping both would give 2.
    viewModel.setOnSpeakerForgotten([&] { ++forgotten; });
    EXPECT_EQ(callbacks.count(), 2) << "every write of the callback is announced";
    // Chosen before the call, because forgetSpeaker works with the option selected at that time;
    // the log line below names it.
    viewModel.setSelectedForgetOption(ForgetOption::removeSegments);
    awaitTask(viewModel.forgetSpeaker());
    EXPECT_EQ(viewModel.forgetState(), GDPRViewModel::OperationState::success(QStringLiteral("Speaker data deleted")));
    EXPECT_EQ(forgotten, 1);
    // The speaker is masked in the log while the option stays readable.
    EXPECT_TRUE(logLines().contains(QStringLiteral("Starting forget for speaker: <private> with option: removeSegments")));
    EXPECT_TRUE(logLines().contains(QStringLiteral("Forget completed successfully")));

    // Unknown speaker: an error, no callback.
    GDPRViewModel gone(SpeakerInfo(QUuid::createUuid(), QStringLiteral("Nobody"), QDateTime(), std::nullopt), realRights, &dialogs);
    // It raises the same counter as the callback above, so a count still at 1 after the failure
    // shows that it did not run.
    gone.setOnSpeakerForgotten([&] { ++forgotten; });
    // An option other than voiceOnly, so that the reset below has something to undo.
    gone.setSelectedForgetOption(ForgetOption::deleteSessions);
    awaitTask(gone.forgetSpeaker());
    EXPECT_EQ(gone.forgetState(), GDPRViewModel::OperationState::error(QStringLiteral("Speaker not found. They may have already been removed.")));
    EXPECT_TRUE(logLines().contains(QStringLiteral("Forget failed: ") + GDPRError::speakerNotFound().localizedDescription()))
        << logLines().join(u'\n').toStdString();
    EXPECT_EQ(forgotten, 1);
    // The reset covers the selection as well as the state: the error becomes idle and
    // deleteSessions goes back to voiceOnly.
    gone.resetForgetState();
    EXPECT_EQ(gone.forgetState(), GDPRViewModel::OperationState::idle());
    EXPECT_EQ(gone.selectedForgetOption(), ForgetOption::voiceOnly);
}
