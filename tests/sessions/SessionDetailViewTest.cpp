// The session inspector and its placeholders in the real library window over a real encrypted
// library: the detail rows, the actions by session and analysis state, the export menu under the
// button, and playback stopped when another session takes the inspector's place.
#include "SessionViewsFixture.h"

#include "core/ui/DateText.h"
#include "sessions/SessionDetailTexts.h"
#include "sessions/SessionDetailView.h"
#include "sessions/SessionFilterMenu.h"
#include "support/SymbolShapes.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>

using namespace orvella;
using namespace orvella::test;

namespace {

class SessionDetailViewTest : public SessionViewsFixture
{
protected:
    SessionDetailView *inspector() const { return qobject_cast<SessionDetailView *>(slotView("library-inspector")); }

    QStringList buttons() const
    {
        QStringList names;
        for (QPushButton *button : inspector()->findChildren<QPushButton *>())
            if (!button->isHidden())
                names.append(button->text() + (button->isEnabled() ? QString() : QStringLiteral(" (off)")));
        return names;
    }
};

} // namespace

TEST_F(SessionDetailViewTest, RowsOfASessionWithAudioCommentAndWarnings)
{
    auto session = addSession(at(3, 9), QStringLiteral("Review"), 3725);
    awaitTask(service->setSessionComment(session.id, QStringLiteral("  follow up <i>Friday</i> \n")));
    awaitTask(service->writeRetainedAudio(session.id, QByteArray(16000 * 4, '\0')));
    open();
    viewModel->selectSessions({session.id});
    settle();
    SessionDetailView *shown = inspector();
    ASSERT_NE(shown, nullptr);
    const core::LibrarySession stored = *viewModel->selectedSession();
    const QLocale locale;

    EXPECT_EQ(shown->detailValue(QStringLiteral("session-detail-duration")), QStringLiteral("1 h 2 min"));
    EXPECT_EQ(shown->detailValue(QStringLiteral("session-detail-speakers")), QStringLiteral("\u2014"));
    EXPECT_EQ(shown->detailValue(QStringLiteral("session-detail-comment")), QStringLiteral("follow up <i>Friday</i>"));
    EXPECT_EQ(shown->detailValue(QStringLiteral("session-detail-transcript")), fileByteCount(stored.transcriptSize, locale));
    EXPECT_EQ(shown->detailValue(QStringLiteral("session-detail-audio")), fileByteCount(16000 * 4, locale));
    EXPECT_TRUE(shown->detailValue(QStringLiteral("session-detail-date")).contains(QString::number(stored.startedAt.toLocalTime().date().year())));
    // The date in the one style of the neighbouring screens (the viewer's header, the sheets,
    // the delete confirmation, the speaker page).
    EXPECT_EQ(shown->detailValue(QStringLiteral("session-detail-date")), core::mediumDateShortTimeText(stored.startedAt));
    // Texts are plain: markup in a comment is shown as typed.
    for (QLabel *label : shown->findChildren<QLabel *>())
        if (!label->text().isEmpty())
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    // No capture or transcription warnings for a complete session, no expiry without a limit.
    EXPECT_TRUE(shown->detailValue(QStringLiteral("session-detail-capture")).isEmpty());
    EXPECT_EQ(shown->findChild<QLabel *>(QStringLiteral("session-detail-audio-expiry")), nullptr);
    EXPECT_EQ(buttons(), (QStringList{QStringLiteral("Edit Comment…"), QStringLiteral("Clear Comment"), QStringLiteral("Edit Speakers"),
                                      QStringLiteral("Export")}));

    // Clear Comment clears it; the inspector shows the dash and "Add Comment…".
    QTest::mouseClick(shown->findChild<QPushButton *>(QStringLiteral("session-detail-clear-comment")), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return inspector() && inspector()->detailValue(QStringLiteral("session-detail-comment")) == QStringLiteral("\u2014"); }));
    EXPECT_EQ(buttons(), (QStringList{QStringLiteral("Add Comment…"), QStringLiteral("Edit Speakers"), QStringLiteral("Export")}));
    EXPECT_FALSE(awaitTask(service->loadSession(session.id))->comment);

    // The comment button asks the window for the editor of this session.
    QTest::mouseClick(inspector()->findChild<QPushButton *>(QStringLiteral("session-detail-comment-button")), Qt::LeftButton);
    settle();
    ASSERT_TRUE(viewModel->commentEditorSession());
    EXPECT_EQ(viewModel->commentEditorSession()->id, session.id);
}

TEST_F(SessionDetailViewTest, RecordingSessionsAnalysisAndTheViewersSpeakers)
{
    const auto finished = addSession(at(1), QStringLiteral("Done"));
    const QString activeId = awaitTask(service->createSession(at(2)));
    open();

    // The recording in progress: no comment buttons, but speakers and export.
    viewModel->selectSessions({activeId});
    settle();
    ASSERT_NE(inspector(), nullptr);
    EXPECT_EQ(buttons(), (QStringList{QStringLiteral("Edit Speakers"), QStringLiteral("Export")}));

    // While an analysis runs Edit Speakers is disabled and comes back without reselecting.
    viewModel->selectSessions({finished.id});
    settle();
    auto pass = std::make_shared<TestGate>(false);
    viewModel->isSessionPendingConfirmation = [](const QString &) { return true; };
    viewModel->joinBackgroundSpeakerPass = [pass](QString) { return pass->pass(); };
    QTest::mouseClick(inspector()->findChild<QPushButton *>(QStringLiteral("session-detail-edit-speakers")), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return viewModel->isDiarizing(); }));
    SessionDetailView *shown = inspector();
    EXPECT_FALSE(shown->findChild<QPushButton *>(QStringLiteral("session-detail-edit-speakers"))->isEnabled());
    EXPECT_TRUE(shown->findChild<QPushButton *>(QStringLiteral("session-detail-export"))->isEnabled());
    pass->open();
    ASSERT_TRUE(spinUntil([&] { return !viewModel->isDiarizing(); }));
    settle();
    EXPECT_EQ(inspector(), shown);
    EXPECT_TRUE(shown->findChild<QPushButton *>(QStringLiteral("session-detail-edit-speakers"))->isEnabled());

    // An analysis error is shown in red under the buttons while the model holds it.
    auto *error = shown->findChild<QLabel *>(QStringLiteral("session-detail-diarization-error"));
    EXPECT_TRUE(error->isHidden());
    viewModel->setDiarizationError(QStringLiteral("No audio to analyse."));
    EXPECT_FALSE(error->isHidden());
    EXPECT_EQ(error->text(), QStringLiteral("No audio to analyse."));
    viewModel->setDiarizationError(std::nullopt);
    EXPECT_TRUE(error->isHidden());

    // The viewer's registry of this session names the speakers; another session's is ignored.
    core::SessionSpeakerRegistry registry;
    registry.sessionID = finished.id;
    registry.people.append({core::SpeakerTimelineIdentity::sessionLabel(QStringLiteral("a")), QStringLiteral("Ada"), {}});
    shown->setSpeakerRegistry(registry);
    EXPECT_EQ(shown->detailValue(QStringLiteral("session-detail-speakers")), QStringLiteral("Ada"));
}

TEST_F(SessionDetailViewTest, ExportMenuOpensUnderTheButtonAndWritesTheFile)
{
    const auto session = addSession(at(1), QStringLiteral("Exported"), 90, {}, QStringLiteral("minutes of the meeting"));
    outputFormat = core::OutputFormat::pdf;
    open();
    viewModel->selectSessions({session.id});
    settle();
    auto *button = inspector()->findChild<QPushButton *>(QStringLiteral("session-detail-export"));
    QTest::mouseClick(button, Qt::LeftButton);
    settle();
    QMenu *menu = inspector()->exportMenu();
    ASSERT_NE(menu, nullptr);
    // The configured PDF is not listed a second time.
    EXPECT_EQ(entries(menu), (QStringList{QStringLiteral("Export PDF…"), QStringLiteral("-"), QStringLiteral("Transcript Bundle…"),
                                          QStringLiteral("Markdown…"), QStringLiteral("Plain Text…")}));
    // It opens at the button's lower-left corner (moved left only where the screen ends).
    EXPECT_EQ(inspector()->findChild<QWidget *>(QStringLiteral("session-detail-export-anchor"))->pos(), QPoint(0, button->height()));
    EXPECT_EQ(menu->pos().y(), button->mapToGlobal(QPoint(0, button->height())).y());
    EXPECT_LE(menu->pos().x(), button->mapToGlobal(QPoint(0, 0)).x());

    const QString target = dir.filePath(QStringLiteral("exported.md"));
    dialogs.answerFile(target);
    action(menu, QStringLiteral("export-markdown"))->trigger();
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(target); }));
    QFile written(target);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_TRUE(written.readAll().contains("minutes of the meeting"));
    ASSERT_FALSE(dialogs.calls().isEmpty());
    EXPECT_TRUE(dialogs.calls().last().text.endsWith(QStringLiteral(".md"))) << dialogs.calls().last().text.toStdString();
}

TEST_F(SessionDetailViewTest, PlaceholdersAndPlaybackStoppedOnlyForAnotherSession)
{
    const auto first = addSession(at(1), QStringLiteral("First"));
    const auto second = addSession(at(2), QStringLiteral("Second"));
    awaitTask(service->writeRetainedAudio(second.id, QByteArray(4000, '\0')));
    open();
    QSignalSpy stops(viewModel, &core::LibraryViewModel::playbackStopRequested);

    // Nothing selected: the placeholder once, in the detail; the inspector beside it is empty
    // rather than a second copy of it.
    ASSERT_NE(qobject_cast<NoSessionSelectedView *>(slotView("library-detail")), nullptr);
    EXPECT_EQ(slotView("library-detail")->findChild<QLabel *>(QStringLiteral("no-session-selected-title"))->text(),
              QStringLiteral("No Session Selected"));
    EXPECT_EQ(slotView("library-inspector"), nullptr);
    EXPECT_EQ(view->findChildren<NoSessionSelectedView *>().size(), 1);

    viewModel->selectSessions({first.id});
    settle();
    EXPECT_EQ(stops.size(), 0) << "not when the inspector is first shown";
    // The same session again with changed values: no stop.
    awaitTask(service->setSessionComment(first.id, QStringLiteral("note")));
    awaitTask(viewModel->loadData());
    settle();
    EXPECT_EQ(inspector()->session().comment, QStringLiteral("note"));
    EXPECT_EQ(stops.size(), 0);
    viewModel->selectSessions({second.id});
    settle();
    EXPECT_EQ(stops.size(), 1);

    // A range of two sessions: their count and stored bytes.
    clickRow(first.id);
    clickRow(second.id, Qt::ShiftModifier);
    auto *several = qobject_cast<MultipleSessionsSelectedView *>(slotView("library-inspector"));
    ASSERT_NE(several, nullptr);
    EXPECT_EQ(several->findChild<QLabel *>(QStringLiteral("multiple-sessions-selected-count"))->text(), QStringLiteral("2 Sessions Selected"));
    const qint64 total = first.transcriptSize + awaitTask(service->loadSession(second.id))->transcriptSize + 4000;
    EXPECT_EQ(several->findChild<QLabel *>(QStringLiteral("multiple-sessions-selected-size"))->text(), fileByteCount(total));
}

TEST_F(SessionDetailViewTest, ToolbarInspectorAndDetailRowsShowSymbolsOfTheirOwn)
{
    auto session = addSession(at(3, 9), QStringLiteral("Review"), 3725);
    awaitTask(service->setSessionComment(session.id, QStringLiteral("follow up")));
    open();
    viewModel->selectSessions({session.id});
    settle();
    ASSERT_NE(inspector(), nullptr);

    // Each group's symbols are told apart from one another and from the information symbol a
    // name without an icon shows; none is blank.
    const auto shapeOf = [](QAbstractButton *button) {
        return button ? symbolShape(button->icon(), 16) : QImage();
    };
    const auto labelShape = [&](const QString &row) {
        for (QLabel *label : inspector()->findChild<QWidget *>(row)->findChildren<QLabel *>())
            if (!label->pixmap().isNull())
                return symbolShape(label->pixmap(), label->pixmap().height());
        return QImage();
    };
    struct Group
    {
        const char *what;
        QList<std::pair<QString, QImage>> shapes;
    };
    const auto toolButton = [&](const char *name) { return view->findChild<QToolButton *>(QLatin1String(name)); };
    const auto pushButton = [&](const char *name) { return inspector()->findChild<QPushButton *>(QLatin1String(name)); };
    const Group groups[] = {
        {"toolbar",
         {{QStringLiteral("New Folder"), shapeOf(toolButton("library-new-folder"))},
          {QStringLiteral("Delete"), shapeOf(toolButton("library-delete"))},
          {QStringLiteral("Inspector"), shapeOf(toolButton("library-inspector-toggle"))},
          {QStringLiteral("Identify Speakers"), shapeOf(toolButton("library-identify-speakers"))},
          {QStringLiteral("Filter & Sort"), shapeOf(list()->filterButton())}}},
        {"inspector buttons",
         {{QStringLiteral("Edit Comment"), shapeOf(pushButton("session-detail-comment-button"))},
          {QStringLiteral("Clear Comment"), shapeOf(pushButton("session-detail-clear-comment"))},
          {QStringLiteral("Edit Speakers"), shapeOf(pushButton("session-detail-edit-speakers"))},
          {QStringLiteral("Export"), shapeOf(pushButton("session-detail-export"))}}},
        {"detail rows",
         {{QStringLiteral("Date"), labelShape(QStringLiteral("session-detail-date"))},
          {QStringLiteral("Duration"), labelShape(QStringLiteral("session-detail-duration"))},
          {QStringLiteral("Speakers"), labelShape(QStringLiteral("session-detail-speakers"))},
          {QStringLiteral("Comment"), labelShape(QStringLiteral("session-detail-comment"))},
          {QStringLiteral("Transcript"), labelShape(QStringLiteral("session-detail-transcript"))}}},
    };
    for (const Group &group : groups) {
        for (int i = 0; i < group.shapes.size(); ++i) {
            const auto &[name, shape] = group.shapes.at(i);
            SCOPED_TRACE(std::string(group.what) + ": " + name.toStdString());
            ASSERT_FALSE(shape.isNull()) << "no symbol shown";
            EXPECT_FALSE(isBlankShape(shape));
            EXPECT_NE(shape, informationShape(shape.height()));
            for (int j = 0; j < i; ++j)
                EXPECT_NE(shape, group.shapes.at(j).second) << "looks like " << group.shapes.at(j).first.toStdString();
        }
    }
    // The same symbol means the same thing across the window: Delete and Clear Comment.
    EXPECT_EQ(groups[0].shapes.at(1).second, groups[1].shapes.at(1).second);
}
