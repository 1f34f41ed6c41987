/*
 * Drives the real widget dialogs and a scripted presenter through the same requests. Small
 * detached coroutines start a request and store its result in an Answer; with the widget presenter
 * they stay suspended until the dialog closes, with the scripted one they finish at once. A widget
 * test therefore starts a request, waits for the dialog to show, queues the user's action with a
 * zero timer and spins the event loop until the Answer is done. A scripted test queues its answers
 * first and afterwards reads the recorded calls.
 */
#include "platform/WidgetDialogPresenter.h"
#include "support/ScriptedDialogPresenter.h"

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <functional>
#include <vector>

#include <QDir>
#include <QFile>
#include <QApplication>
#include <QAbstractItemView>
#include <QCompleter>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>

using namespace orvella;

namespace {

// Where a detached coroutine leaves its result. The flag is set after the value, so a test that
// sees it may read the value, and an untouched default is not mistaken for an answer. It must
// outlive the coroutine, which writes through a pointer.
template<typename T> struct Answer
{
    bool done = false;
    T value{};
};

// Callers drop the returned task and the coroutine goes on by itself. The strings are taken by
// value because a reference to a caller's temporary would dangle after the first suspension.
QCoro::Task<> alertInto(DialogPresenter *presenter, QWidget *parent, QStringList buttons, Answer<int> *answer,
                        QString text = QStringLiteral("The recording will be lost."))
{
    // A named local lives in the coroutine frame, so it stays valid during the whole await even
    // where the presenter takes it by reference.
    const QString title = QStringLiteral("Discard recording?");
    answer->value = co_await presenter->alert(parent, title, text, buttons);
    answer->done = true;
}

QCoro::Task<> openInto(DialogPresenter *presenter, QWidget *parent, QString directory, Answer<std::optional<QString>> *answer)
{
    const QString title = QStringLiteral("Import Audio");
    const QStringList filters{QStringLiteral("Audio (*.wav)")};
    answer->value = co_await presenter->openFile(parent, title, directory, filters);
    answer->done = true;
}

// The message is optional: left empty, the panel gets no message line at all, which one of the
// tests below checks.
QCoro::Task<> saveInto(DialogPresenter *presenter, QWidget *parent, QString suggested, Answer<std::optional<QString>> *answer,
                       QString message = {})
{
    const QString title = QStringLiteral("Export");
    answer->value = co_await presenter->saveFile(parent, title, suggested, QStringList(), message);
    answer->done = true;
}

QCoro::Task<> openFilesInto(DialogPresenter *presenter, QWidget *parent, QString directory, Answer<QStringList> *answer)
{
    const QString title = QStringLiteral("Import Audio Files");
    const QString message = QStringLiteral("Choose audio or video files to import into the Library.");
    const QStringList filters{QStringLiteral("Audio (*.wav *.flac)")};
    answer->value = co_await presenter->openFiles(parent, title, message, directory, filters);
    answer->done = true;
}

QCoro::Task<> chooseInto(DialogPresenter *presenter, QWidget *parent, QString directory, Answer<std::optional<QString>> *answer)
{
    const QString message = QStringLiteral("Choose a destination folder for the export.");
    const QString prompt = QStringLiteral("Export");
    answer->value = co_await presenter->chooseDirectory(parent, message, prompt, directory);
    answer->done = true;
}

// Gives each test a visible window to act as the dialogs' parent, and the presenter under test.
class WidgetDialogPresenterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        window.resize(400, 300);
        window.show();
    }
    // Searches the children of the fixture's window, so a dialog opened without that parent is not
    // found. A closed dialog that awaits deletion may be found first; being hidden, it keeps the
    // wait going until it is gone. After 5 s the result is whatever the last search gave, so
    // callers check for null.
    template<typename D> D *openDialog()
    {
        D *found = nullptr;
        (void)QTest::qWaitFor([&] { return (found = window.findChild<D *>()) && found->isVisible(); }, 5000);
        return found;
    }

    // Members are destroyed in reverse order, so the window, with any dialog it still owns, goes
    // before the presenter.
    WidgetDialogPresenter presenter;
    QWidget window;
};

} // namespace

TEST_F(WidgetDialogPresenterTest, AlertIsWindowModalAndAnswersTheClickedButton)
{
    Answer<int> answer;
    alertInto(&presenter, &window, {QStringLiteral("Discard"), QStringLiteral("Keep"), QStringLiteral("Cancel")}, &answer);
    EXPECT_FALSE(answer.done); // open() does not block

    QMessageBox *box = openDialog<QMessageBox>();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->text(), QStringLiteral("Discard recording?"));
    EXPECT_EQ(box->informativeText(), QStringLiteral("The recording will be lost."));
    // The object name carries the button's position in the request, and the answer is that same
    // position: "Keep" is the second of three, so its click must give 1.
    auto *keep = box->findChild<QPushButton *>(QStringLiteral("alertButton1"));
    ASSERT_NE(keep, nullptr);
    EXPECT_EQ(keep->text(), QStringLiteral("Keep"));
    EXPECT_EQ(box->defaultButton()->text(), QStringLiteral("Discard"));
    // Queued so that the click arrives while the wait below spins the event loop, as a user's
    // would. The button is the context object, so nothing runs if it is destroyed first.
    QTimer::singleShot(0, keep, [keep] { QTest::mouseClick(keep, Qt::LeftButton); });

    EXPECT_TRUE(QTest::qWaitFor([&] { return answer.done; }, 5000));
    EXPECT_EQ(answer.value, 1);
    // The box has to be deleted, not just hidden, or closed dialogs would pile up as children of
    // the window.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.findChild<QMessageBox *>() == nullptr; }, 5000));
}

TEST_F(WidgetDialogPresenterTest, EscapeChoosesCancelAndMarkupStaysText)
{
    Answer<int> answer;
    alertInto(&presenter, &window, {QStringLiteral("Delete"), QStringLiteral("Cancel")}, &answer,
              QStringLiteral("<b>Team</b> sync"));
    QMessageBox *box = openDialog<QMessageBox>();
    ASSERT_NE(box, nullptr);
    // This is the name Qt itself gives to the label of the informative text, for which QMessageBox
    // has no accessor. As plain text, "<b>Team</b>" is shown as written instead of in bold.
    const auto *informative = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_NE(informative, nullptr);
    EXPECT_EQ(informative->textFormat(), Qt::PlainText);
    QTimer::singleShot(0, box, [box] { QTest::keyClick(box, Qt::Key_Escape); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return answer.done; }, 5000));
    // Escape gives the position of "Cancel", just as a click on it would, and not the -1 of an
    // alert that went away unanswered.
    EXPECT_EQ(answer.value, 1);
}

// A destructive confirmation answers Return with its safe choice; an ordinary alert with its first button.
TEST_F(WidgetDialogPresenterTest, ReturnAnswersADestructiveConfirmationWithItsSafeChoice)
{
    // Both rounds ask with the same buttons, "Delete" at 0 and "Cancel" at 1, so the differing
    // answers come from the kind of alert alone.
    struct Case { bool destructive; int answer; };
    for (const Case c : {Case{true, 1}, Case{false, 0}}) {
        SCOPED_TRACE(c.destructive);
        Answer<int> answer;
        const QStringList buttons{QStringLiteral("Delete"), QStringLiteral("Cancel")};
        // The coroutine reads its captures through the closure object, so the lambda is kept in a
        // named variable that lives until the answer is in. Called as a temporary, it would be
        // gone at the first suspension.
        const auto asking = [&]() -> QCoro::Task<> {
            answer.value = c.destructive
                ? co_await presenter.destructiveAlert(&window, QStringLiteral("Delete?"), QStringLiteral("It cannot be undone."), buttons)
                : co_await presenter.alert(&window, QStringLiteral("Delete?"), QStringLiteral("It cannot be undone."), buttons);
            answer.done = true;
        };
        asking();
        QMessageBox *box = openDialog<QMessageBox>();
        ASSERT_NE(box, nullptr);
        QTimer::singleShot(0, box, [box] { QTest::keyClick(box, Qt::Key_Return); });
        ASSERT_TRUE(QTest::qWaitFor([&] { return answer.done; }, 5000));
        EXPECT_EQ(answer.value, c.answer);
        // Waits for the deletion so that the next round cannot pick up this round's box.
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.findChild<QMessageBox *>() == nullptr; }, 5000));
    }
}

TEST_F(WidgetDialogPresenterTest, AlertWhoseWindowGoesAwayAnswersNoChoice)
{
    // On the heap so that it can be deleted while the alert is open; the box is its child and is
    // destroyed with it.
    auto *transient = new QWidget;
    transient->show();
    Answer<int> answer;
    alertInto(&presenter, transient, {QStringLiteral("OK")}, &answer);
    ASSERT_NE(transient->findChild<QMessageBox *>(), nullptr);
    delete transient;
    EXPECT_TRUE(QTest::qWaitFor([&] { return answer.done; }, 5000));
    // -1 is no button position, so a caller can tell a lost window from a choice. The coroutine
    // must still be resumed, or whoever awaits the alert would hang.
    EXPECT_EQ(answer.value, -1);
}

TEST_F(WidgetDialogPresenterTest, FilePanelsAnswerTheChosenPathOrNothing)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString existing = folder.filePath(QStringLiteral("meeting.wav"));
    {
        // A panel in ExistingFile mode accepts only a file that is there. The inner scope closes
        // it before the panel opens.
        QFile file(existing);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    Answer<std::optional<QString>> opened;
    openInto(&presenter, &window, folder.path(), &opened);
    QFileDialog *openPanel = openDialog<QFileDialog>();
    ASSERT_NE(openPanel, nullptr);
    EXPECT_EQ(openPanel->windowModality(), Qt::WindowModal);
    EXPECT_EQ(openPanel->fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(openPanel->nameFilters(), QStringList{"Audio (*.wav)"});
    QTimer::singleShot(0, openPanel, [openPanel, existing] {
        openPanel->selectFile(existing);
        // QFileDialog makes accept() protected, while QDialog declares it public. The call is
        // virtual, so the cast only gets past the access check and the file dialog's own accept()
        // still runs.
        static_cast<QDialog *>(openPanel)->accept();
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return opened.done; }, 5000));
    EXPECT_EQ(opened.value, std::optional<QString>(existing));
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.findChild<QFileDialog *>() == nullptr; }, 5000));

    Answer<std::optional<QString>> saved;
    const QString target = folder.filePath(QStringLiteral("export.md"));
    saveInto(&presenter, &window, target, &saved);
    QFileDialog *savePanel = openDialog<QFileDialog>();
    ASSERT_NE(savePanel, nullptr);
    EXPECT_EQ(savePanel->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(savePanel->findChild<QLabel *>(QStringLiteral("saveFilePanelMessage")), nullptr) << "no message, no line";
    // Nothing exists at the target path yet, so the panel has no overwrite question to ask.
    QTimer::singleShot(0, savePanel, [savePanel] { static_cast<QDialog *>(savePanel)->accept(); }); // the suggestion as is
    EXPECT_TRUE(QTest::qWaitFor([&] { return saved.done; }, 5000));
    EXPECT_EQ(saved.value, std::optional<QString>(target));

    // A panel with a message shows it as plain text, and says it to screen readers.
    Answer<std::optional<QString>> cancelled;
    const QString message = QStringLiteral("This <b>WAV</b> holds the whole range.");
    saveInto(&presenter, &window, target, &cancelled, message);
    QFileDialog *cancelPanel = openDialog<QFileDialog>();
    ASSERT_NE(cancelPanel, nullptr);
    auto *line = cancelPanel->findChild<QLabel *>(QStringLiteral("saveFilePanelMessage"));
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text(), message);
    EXPECT_EQ(line->textFormat(), Qt::PlainText);
    EXPECT_TRUE(line->isVisible());
    EXPECT_EQ(cancelPanel->accessibleDescription(), message);
    QTimer::singleShot(0, cancelPanel, [cancelPanel] { cancelPanel->reject(); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return cancelled.done; }, 5000));
    // The value starts out as nullopt too, so it is the flag checked above that shows the
    // cancelled request was really answered.
    EXPECT_EQ(cancelled.value, std::nullopt);
}

TEST_F(WidgetDialogPresenterTest, SeveralFilesAndAFolderCanBeChosen)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QStringList files;
    for (const char *name : {"a.wav", "b.flac"}) {
        // Full paths, in the order in which the names are entered below; the answer is compared
        // with this list, order included.
        files << folder.filePath(QString::fromLatin1(name));
        QFile file(files.last());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    Answer<QStringList> opened;
    openFilesInto(&presenter, &window, folder.path(), &opened);
    QFileDialog *openPanel = openDialog<QFileDialog>();
    ASSERT_NE(openPanel, nullptr);
    EXPECT_EQ(openPanel->windowModality(), Qt::WindowModal);
    EXPECT_EQ(openPanel->fileMode(), QFileDialog::ExistingFiles);
    EXPECT_EQ(openPanel->windowTitle(), QStringLiteral("Import Audio Files"));
    EXPECT_EQ(openPanel->accessibleDescription(), QStringLiteral("Choose audio or video files to import into the Library."));
    QTimer::singleShot(0, openPanel, [openPanel] {
        // Several names go into the name field in quotes with spaces between them, the form
        // QFileDialog splits into separate files. They are relative to the folder the panel shows.
        openPanel->selectFile(QStringLiteral("\"a.wav\" \"b.flac\""));
        static_cast<QDialog *>(openPanel)->accept();
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return opened.done; }, 5000));
    EXPECT_EQ(opened.value, files);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.findChild<QFileDialog *>() == nullptr; }, 5000));

    Answer<QStringList> cancelledFiles;
    openFilesInto(&presenter, &window, folder.path(), &cancelledFiles);
    QFileDialog *cancelPanel = openDialog<QFileDialog>();
    ASSERT_NE(cancelPanel, nullptr);
    QTimer::singleShot(0, cancelPanel, [cancelPanel] { cancelPanel->reject(); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return cancelledFiles.done; }, 5000));
    // Cancelling several files gives an empty list, since this request has no optional to leave
    // empty.
    EXPECT_TRUE(cancelledFiles.value.isEmpty());
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.findChild<QFileDialog *>() == nullptr; }, 5000));

    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("exports")));
    Answer<std::optional<QString>> chosen;
    chooseInto(&presenter, &window, folder.path(), &chosen);
    QFileDialog *folderPanel = openDialog<QFileDialog>();
    ASSERT_NE(folderPanel, nullptr);
    EXPECT_EQ(folderPanel->fileMode(), QFileDialog::Directory);
    // The folder request has no title of its own: the prompt becomes the label of the accept
    // button and the message becomes the window title.
    EXPECT_EQ(folderPanel->labelText(QFileDialog::Accept), QStringLiteral("Export"));
    EXPECT_EQ(folderPanel->windowTitle(), QStringLiteral("Choose a destination folder for the export."));
    QTimer::singleShot(0, folderPanel, [folderPanel, &folder] {
        folderPanel->selectFile(folder.filePath(QStringLiteral("exports")));
        static_cast<QDialog *>(folderPanel)->accept();
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return chosen.done; }, 5000));
    EXPECT_EQ(chosen.value, std::optional<QString>(folder.filePath(QStringLiteral("exports"))));
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.findChild<QFileDialog *>() == nullptr; }, 5000));

    // A name typed without an extension gets the suggested one.
    Answer<std::optional<QString>> saved;
    saveInto(&presenter, &window, folder.filePath(QStringLiteral("Session-2025-03-03-0907.md")), &saved);
    QFileDialog *savePanel = openDialog<QFileDialog>();
    ASSERT_NE(savePanel, nullptr);
    QTimer::singleShot(0, savePanel, [savePanel] {
        savePanel->selectFile(QStringLiteral("notes"));
        static_cast<QDialog *>(savePanel)->accept();
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return saved.done; }, 5000));
    // "notes" takes the ".md" of the suggested "Session-2025-03-03-0907.md" and stays in the
    // suggested folder.
    EXPECT_EQ(saved.value, std::optional<QString>(folder.filePath(QStringLiteral("notes.md"))));
}

// The name field's completion list is a window of its own: the list that file system results
// bring up while a panel closes (the user typed a path and pressed Return before the folder had
// loaded) must close with the panel. Left open, it keeps the application in popup mode: the
// window under the panel is never made active again, so no widget has the focus and the menus'
// commands stay disabled until a key closes the list.
TEST_F(WidgetDialogPresenterTest, ThePanelsCompletionListClosesWithThePanel)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // Both folder names begin with "ex", the prefix entered below, so that the completion has
    // matches to list.
    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("exports")));
    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("extras")));
    const QString chosenPath = folder.filePath(QStringLiteral("exports"));

    // One request to try: the object name by which its panel is found among the top-level windows,
    // and the call that starts it.
    struct Case
    {
        const char *panel;
        std::function<void(Answer<std::optional<QString>> *)> open;
    };
    // Local copies let the [=] closures below capture plain values; naming the fixture's member
    // there would capture this instead.
    WidgetDialogPresenter *panels = &presenter;
    const QString directory = folder.path();
    // Without a parent, as the library's import and export panels are opened.
    const std::vector<Case> cases{
        {"chooseDirectoryPanel", [=](auto *answer) { chooseInto(panels, nullptr, directory, answer); }},
        {"saveFilePanel", [=](auto *answer) { saveInto(panels, nullptr, directory + QStringLiteral("/notes.md"), answer); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.panel);
        Answer<std::optional<QString>> answer;
        c.open(&answer);
        // Becomes null when the dialog is deleted, which is how the test notices the deletion of a
        // panel that has no parent to search.
        QPointer<QFileDialog> panel;
        ASSERT_TRUE(QTest::qWaitFor([&] {
            // Without a parent the panel is not a child of the fixture's window, so openDialog()
            // cannot find it and the top-level widgets are searched by name.
            for (QWidget *widget : QApplication::topLevelWidgets())
                if (widget->objectName() == QLatin1String(c.panel) && widget->isVisible())
                    panel = qobject_cast<QFileDialog *>(widget);
            return !panel.isNull();
        }, 5000));
        // The name Qt gives to the field in its own file dialog. A native panel would not offer
        // this field or its completer, so the test relies on the Qt dialog being used.
        auto *name = panel->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(name, nullptr);
        ASSERT_NE(name->completer(), nullptr);
        QCompleter *completion = name->completer();
        QWidget *openAfterClose = nullptr;
        // All steps run in one callback without a return to the event loop, so a deferred deletion
        // cannot come between accept() and the second complete(): the completer still exists when
        // the late listing is imitated.
        QTimer::singleShot(0, panel, [panel, completion, chosenPath, &openAfterClose] {
            // The list open while the path is typed...
            completion->setCompletionPrefix(QStringLiteral("ex"));
            completion->complete();
            panel->selectFile(chosenPath);
            static_cast<QDialog *>(panel.data())->accept();
            // ...and opened again by the folder's listing arriving after the panel closed.
            completion->complete();
            // Read at once, while a list that wrongly reopened would still be up. The check after
            // the panel's deletion covers one that lingers.
            openAfterClose = QApplication::activePopupWidget();
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return answer.done; }, 5000));
        EXPECT_TRUE(answer.value.has_value());
        EXPECT_TRUE(QTest::qWaitFor([&] { return panel.isNull(); }, 5000)) << "the panel is not deleted";
        EXPECT_EQ(openAfterClose, nullptr) << "the completion list is open over a closed panel";
        EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    }
}

TEST(ScriptedDialogPresenterTest, AnswersInOrderAndRecordsEveryRequest)
{
    ScriptedDialogPresenter scripted;
    QWidget parent;
    scripted.answerAlert(0);
    // Open, save and folder requests all take their answers from answerFile(), in the order in
    // which they are made. A nullopt plays the user cancelling.
    scripted.answerFile(QStringLiteral("/tmp/a.wav"));
    scripted.answerFile(std::nullopt);

    Answer<int> alert;
    Answer<std::optional<QString>> first, second;
    alertInto(&scripted, &parent, {QStringLiteral("Delete"), QStringLiteral("Cancel")}, &alert);
    openInto(&scripted, nullptr, QStringLiteral("/music"), &first);
    saveInto(&scripted, &parent, QStringLiteral("/tmp/out.md"), &second);
    ASSERT_TRUE(alert.done && first.done && second.done); // never suspends
    EXPECT_EQ(alert.value, 0);
    EXPECT_EQ(first.value, std::optional<QString>(QStringLiteral("/tmp/a.wav")));
    EXPECT_EQ(second.value, std::nullopt);
    EXPECT_FALSE(scripted.hasUnusedAnswers());

    // A reference to the presenter's own record, so the three requests made further down show up
    // in it as well, at positions 3 to 5.
    const auto &calls = scripted.calls();
    ASSERT_EQ(calls.size(), 3);
    EXPECT_EQ(calls[0].kind, ScriptedDialogPresenter::Kind::alert);
    EXPECT_EQ(calls[0].parent, &parent);
    EXPECT_EQ(calls[0].choices, (QStringList{"Delete", "Cancel"}));
    EXPECT_EQ(calls[1].kind, ScriptedDialogPresenter::Kind::openFile);
    // For an open request the text is the starting folder and the choices are the name filters;
    // for the alert above, the choices are its buttons.
    EXPECT_EQ(calls[1].text, QStringLiteral("/music"));
    EXPECT_EQ(calls[1].choices, QStringList{"Audio (*.wav)"});
    EXPECT_EQ(calls[2].kind, ScriptedDialogPresenter::Kind::saveFile);
    EXPECT_EQ(calls[2].title, QStringLiteral("Export"));

    // Several files in one answer, a folder, and a cancelled multi-file panel.
    scripted.answerFiles({QStringLiteral("/m/a.wav"), QStringLiteral("/m/b.wav")});
    scripted.answerFile(QStringLiteral("/exports"));
    // An empty list is an answer in its own right, a cancelled panel. It is not the same as having
    // no answer queued, which makes a request fail the test.
    scripted.answerFiles({});
    Answer<QStringList> files, none;
    Answer<std::optional<QString>> directory;
    openFilesInto(&scripted, &parent, QStringLiteral("/m"), &files);
    chooseInto(&scripted, nullptr, QString(), &directory);
    openFilesInto(&scripted, &parent, QStringLiteral("/m"), &none);
    EXPECT_EQ(files.value, (QStringList{"/m/a.wav", "/m/b.wav"}));
    EXPECT_EQ(directory.value, std::optional<QString>(QStringLiteral("/exports")));
    EXPECT_TRUE(none.done && none.value.isEmpty());
    ASSERT_EQ(calls.size(), 6);
    EXPECT_EQ(calls[3].kind, ScriptedDialogPresenter::Kind::openFiles);
    EXPECT_EQ(calls[3].message, QStringLiteral("Choose audio or video files to import into the Library."));
    EXPECT_EQ(calls[3].choices, QStringList{"Audio (*.wav *.flac)"});
    EXPECT_EQ(calls[4].kind, ScriptedDialogPresenter::Kind::chooseDirectory);
    EXPECT_EQ(calls[4].prompt, QStringLiteral("Export"));
    EXPECT_EQ(calls[4].message, QStringLiteral("Choose a destination folder for the export."));
    EXPECT_FALSE(scripted.hasUnusedAnswers());
}

TEST(ScriptedDialogPresenterTest, UnexpectedRequestFailsTheTest)
{
    ScriptedDialogPresenter scripted;
    Answer<int> alert;
    // The macro swallows the failure the presenter reports and itself fails if none with this text
    // appears. The request still gets an answer, -1, so the code that asked does not stay
    // suspended.
    EXPECT_NONFATAL_FAILURE(alertInto(&scripted, nullptr, {QStringLiteral("OK")}, &alert), "unexpected alert");
    EXPECT_TRUE(alert.done);
    EXPECT_EQ(alert.value, -1);
    // With a single button the only valid position is 0, so a scripted 3 is reported as a mistake
    // in the test's script.
    scripted.answerAlert(3);
    EXPECT_NONFATAL_FAILURE(alertInto(&scripted, nullptr, {QStringLiteral("OK")}, &alert), "is not a button");
}
