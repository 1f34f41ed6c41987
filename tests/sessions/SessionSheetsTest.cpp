// The comment editor and the delete confirmation as the library window presents them, over a
// real encrypted library.
#include "SessionViewsFixture.h"

#include "sessions/SessionCommentEditorSheet.h"
#include "sessions/SessionDeleteConfirmation.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace orvella;
using namespace orvella::test;

namespace {

class SessionSheetsTest : public SessionViewsFixture
{
protected:
    SessionCommentEditorSheet *commentSheet() const { return view->findChild<SessionCommentEditorSheet *>(); }
    SessionDeleteConfirmation *deleteSheet() const { return view->findChild<SessionDeleteConfirmation *>(); }

    SessionCommentEditorSheet *openCommentEditor(const QString &sessionId)
    {
        for (const core::LibrarySession &session : viewModel->sessions())
            if (session.id == sessionId)
                viewModel->setCommentEditorSession(session);
        settle();
        return commentSheet();
    }

    void setDraft(SessionCommentEditorSheet *sheet, const QString &text)
    {
        sheet->field()->setText(text);
        settle();
    }
};

} // namespace

TEST_F(SessionSheetsTest, CommentEditorTitlesCounterAndWhatIsSaved)
{
    const auto bare = addSession(at(1), QStringLiteral("Bare"));
    const auto blank = addSession(at(2), QStringLiteral("Blank"));
    awaitTask(service->setSessionComment(blank.id, QStringLiteral("   ")));
    const auto noted = addSession(at(3), QStringLiteral("Noted"));
    awaitTask(service->setSessionComment(noted.id, QStringLiteral("Call back")));
    open();

    // No comment: "Add Comment", an empty field with the focus, 0/120, Save off.
    SessionCommentEditorSheet *sheet = openCommentEditor(bare.id);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->findChild<QLabel *>(QStringLiteral("session-comment-title"))->text(), QStringLiteral("Add Comment"));
    EXPECT_TRUE(sheet->field()->text().isEmpty());
    EXPECT_TRUE(sheet->field()->hasFocus());
    EXPECT_EQ(sheet->counter()->text(), QStringLiteral("0/120"));
    EXPECT_FALSE(sheet->saveButton()->isEnabled());
    // Return with nothing to save leaves it open.
    QTest::keyClick(sheet->field(), Qt::Key_Return);
    settle();
    ASSERT_EQ(commentSheet(), sheet);

    // A pasted CR LF between two words is stored as one space; the sheet closes on success.
    setDraft(sheet, QStringLiteral("one\r\ntwo"));
    EXPECT_EQ(sheet->counter()->text(), QStringLiteral("7/120"));
    EXPECT_TRUE(sheet->saveButton()->isEnabled());
    QTest::keyClick(sheet->field(), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return commentSheet() == nullptr; }));
    EXPECT_EQ(awaitTask(service->loadSession(bare.id))->comment, QStringLiteral("one two"));
    EXPECT_FALSE(viewModel->commentEditorSession());

    // A blank stored comment: "Add Comment" with those spaces, Save off until there is text.
    sheet = openCommentEditor(blank.id);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->findChild<QLabel *>(QStringLiteral("session-comment-title"))->text(), QStringLiteral("Add Comment"));
    EXPECT_EQ(sheet->field()->text(), QStringLiteral("   "));
    EXPECT_FALSE(sheet->saveButton()->isEnabled());
    // Two line feeds stay two spaces.
    setDraft(sheet, QStringLiteral("a\n\nb"));
    QTest::mouseClick(sheet->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return commentSheet() == nullptr; }));
    EXPECT_EQ(awaitTask(service->loadSession(blank.id))->comment, QStringLiteral("a  b"));

    // A stored comment: the title follows the stored text, clearing enables Save and removes it.
    sheet = openCommentEditor(noted.id);
    ASSERT_NE(sheet, nullptr);
    setDraft(sheet, QStringLiteral("  Call back "));
    EXPECT_FALSE(sheet->saveButton()->isEnabled()) << "only outer spaces differ";
    setDraft(sheet, QString());
    EXPECT_EQ(sheet->findChild<QLabel *>(QStringLiteral("session-comment-title"))->text(), QStringLiteral("Edit Comment"));
    EXPECT_TRUE(sheet->saveButton()->isEnabled());

    // 121 characters: the counter turns red and Save is off; 120 is fine.
    setDraft(sheet, QStringLiteral("\U0001F44B\U0001F3FD").repeated(121));
    EXPECT_EQ(sheet->counter()->text(), QStringLiteral("121/120"));
    EXPECT_TRUE(sheet->counter()->property("overLimit").toBool());
    EXPECT_FALSE(sheet->saveButton()->isEnabled());
    setDraft(sheet, QStringLiteral("\U0001F44B\U0001F3FD").repeated(120));
    EXPECT_FALSE(sheet->counter()->property("overLimit").toBool());
    EXPECT_TRUE(sheet->saveButton()->isEnabled());

    setDraft(sheet, QString());
    QTest::mouseClick(sheet->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return commentSheet() == nullptr; }));
    EXPECT_FALSE(awaitTask(service->loadSession(noted.id))->comment);

    // Cancel closes without saving.
    sheet = openCommentEditor(noted.id);
    setDraft(sheet, QStringLiteral("not kept"));
    QTest::mouseClick(sheet->findChild<QPushButton *>(QStringLiteral("session-comment-cancel")), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return commentSheet() == nullptr; }));
    EXPECT_FALSE(awaitTask(service->loadSession(noted.id))->comment);
    EXPECT_FALSE(viewModel->commentEditorSession());
}

TEST_F(SessionSheetsTest, AFailedCommentSaveKeepsTheSheetAndTheDraft)
{
    const auto session = addSession(at(1), QStringLiteral("Soon recorded"));
    open();
    SessionCommentEditorSheet *sheet = openCommentEditor(session.id);
    ASSERT_NE(sheet, nullptr);
    setDraft(sheet, QStringLiteral("kept draft"));
    // The store refuses: the session's files are gone. The window shows the library's error.
    awaitTask(service->deleteSessions({session.id}));
    dialogs.answerAlert(0);
    QTest::mouseClick(sheet->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !sheet->isSaving(); }));
    settle();
    EXPECT_EQ(commentSheet(), sheet);
    EXPECT_EQ(sheet->field()->text(), QStringLiteral("kept draft"));
    EXPECT_TRUE(sheet->saveButton()->isEnabled());
    EXPECT_FALSE(dialogs.calls().isEmpty()) << "the failure reached the user";
}

// Return and Enter answer the delete confirmation with its safe choice: Cancel is the default
// button, and the session stays.
TEST_F(SessionSheetsTest, ReturnInTheDeleteConfirmationKeepsTheSession)
{
    const auto kept = addSession(at(1), QStringLiteral("Kept"));
    open();
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        viewModel->confirmDeleteSessions({kept.id});
        settle();
        SessionDeleteConfirmation *sheet = deleteSheet();
        ASSERT_NE(sheet, nullptr);
        auto *cancel = sheet->findChild<QPushButton *>(QStringLiteral("session-delete-cancel"));
        ASSERT_NE(cancel, nullptr);
        EXPECT_TRUE(cancel->isDefault());
        EXPECT_FALSE(sheet->deleteButton()->isDefault());
        QTest::keyClick(sheet->window(), key);
        ASSERT_TRUE(spinUntil([&] { return deleteSheet() == nullptr; })) << key;
        EXPECT_TRUE(viewModel->sessionsPendingDeletion().isEmpty());
        EXPECT_TRUE(awaitTask(service->loadSession(kept.id))) << key;
    }
}

TEST_F(SessionSheetsTest, DeleteConfirmationTextsCancelAndOneDeletionPerPress)
{
    const auto first = addSession(at(1), QStringLiteral("First"));
    const auto second = addSession(at(2), QStringLiteral("Second"));
    awaitTask(service->writeRetainedAudio(second.id, QByteArray(32000, '\0')));
    const auto third = addSession(at(3), QStringLiteral("Third"));
    open();

    // One session without audio.
    viewModel->confirmDeleteSessions({first.id});
    settle();
    SessionDeleteConfirmation *sheet = deleteSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->findChild<QLabel *>(QStringLiteral("session-delete-title"))->text(), QStringLiteral("Delete Session?"));
    // It says which session goes, on the sheet and to a screen reader.
    auto *subject = sheet->findChild<QLabel *>(QStringLiteral("session-delete-subject"));
    ASSERT_NE(subject, nullptr);
    EXPECT_TRUE(subject->isVisible());
    EXPECT_TRUE(subject->text().startsWith(QStringLiteral("First ("))) << subject->text().toStdString();
    EXPECT_EQ(subject->textFormat(), Qt::PlainText);
    EXPECT_EQ(sheet->accessibleDescription(), subject->text());
    EXPECT_TRUE(sheet->findChild<QLabel *>(QStringLiteral("session-delete-transcript"))->text().startsWith(QStringLiteral("Transcript file (")));
    EXPECT_FALSE(sheet->findChild<QLabel *>(QStringLiteral("session-delete-audio"))->isVisible());
    // Escape gives the deletion up.
    QTest::keyClick(sheet, Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return deleteSheet() == nullptr; }));
    EXPECT_FALSE(viewModel->showDeleteConfirmation());
    EXPECT_TRUE(viewModel->sessionsPendingDeletion().isEmpty());
    EXPECT_TRUE(awaitTask(service->loadSession(first.id)));

    // Three sessions, one with audio.
    viewModel->confirmDeleteSessions({first.id, second.id, third.id});
    settle();
    sheet = deleteSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->findChild<QLabel *>(QStringLiteral("session-delete-title"))->text(), QStringLiteral("Delete 3 Sessions?"));
    // The sheet's window carries the question, for the window list and screen readers.
    EXPECT_EQ(sheet->window()->windowTitle(), QStringLiteral("Delete 3 Sessions?"));
    EXPECT_EQ(sheet->window()->accessibleName(), QStringLiteral("Delete 3 Sessions?"));
    QStringList named = sheet->findChild<QLabel *>(QStringLiteral("session-delete-subject"))->text().split(u'\n');
    named.sort();
    ASSERT_EQ(named.size(), 3);
    EXPECT_TRUE(named.at(0).startsWith(QStringLiteral("First (")) && named.at(1).startsWith(QStringLiteral("Second ("))
                && named.at(2).startsWith(QStringLiteral("Third (")))
        << named.join(u'|').toStdString();
    EXPECT_TRUE(sheet->findChild<QLabel *>(QStringLiteral("session-delete-transcript"))->text().startsWith(QStringLiteral("3 transcript files (")));
    EXPECT_TRUE(sheet->findChild<QLabel *>(QStringLiteral("session-delete-audio"))->isVisible());
    EXPECT_EQ(sheet->findChild<QLabel *>(QStringLiteral("session-delete-audio"))->text(), QStringLiteral("Stored audio (32.0 kB)"));

    // A second press while the deletion runs starts nothing more; the sheet closes once it returns.
    QPushButton *remove = sheet->deleteButton();
    QTest::mouseClick(remove, Qt::LeftButton);
    EXPECT_FALSE(remove->isEnabled());
    QTest::mouseClick(remove, Qt::LeftButton);
    remove->click();
    ASSERT_TRUE(spinUntil([&] { return deleteSheet() == nullptr; }));
    EXPECT_FALSE(viewModel->errorMessage()) << viewModel->errorMessage().value_or(QString()).toStdString();
    for (const QString &id : {first.id, second.id, third.id})
        EXPECT_FALSE(awaitTask(service->loadSession(id))) << id.toStdString();
    ASSERT_TRUE(spinUntil([&] { return viewModel->sessions().isEmpty(); }));
}
