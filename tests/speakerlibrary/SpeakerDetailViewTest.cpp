// The speaker page in the library window over a real encrypted library: identity, quality and
// dates, the history with its pages, Remove and Forget from "More", and the data export.
#include "SpeakerLibraryFixture.h"

#include "core/timeline/SpeakerTimelineColorToken.h"
#include "core/timeline/SpeakerTimelineIdentity.h"
#include "core/library/SessionSpeakerBundle.h"
#include "core/ui/DateText.h"
#include "library/LibraryActivityPublisher.h"
#include "platform/NotificationCenter.h"
#include "speakerlibrary/SpeakerActionRuns.h"
#include "speakerlibrary/SpeakerLibraryTexts.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTranslator>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>

#include <sys/stat.h>

using namespace orvella;
using namespace orvella::core;
using namespace orvella::test;

namespace {

// Checks the speaker page by reading its labels, rows and buttons through their object names.
// Nearly every test takes the same path: store speakers and sessions, call open(), choose a
// speaker with select(), then act and wait with spinUntil() for the result. Confirmations and file
// panels are answered by the scripted `pages`, and failed forgets and exports are read back
// through libraryErrors(). Answers have to be queued before the action that asks for them. One
// test builds a page of its own over a second, unloaded model.
class SpeakerDetailViewTest : public SpeakerLibraryFixture
{
protected:
    // Selects through the view model, not by a click, and lets the window react before returning.
    // Call detail() afresh afterwards, as the detail slot follows the selection.
    void select(const StoredSpeaker &speaker)
    {
        viewModel->setSelectedSpeakerIds({speaker.id});
        settle();
    }

    QString text(const char *objectName) const
    {
        auto *label = detail()->findChild<QLabel *>(QLatin1String(objectName));
        return label ? label->text() : QStringLiteral("<none>");
    }

    // isVisibleTo() asks whether a row would show if the page did, so rows hidden inside the page
    // are left out whatever the state of the window around it.
    QList<QPushButton *> historyRows() const
    {
        QList<QPushButton *> rows;
        for (QPushButton *row : detail()->findChildren<QPushButton *>(QStringLiteral("speaker-history-row")))
            if (row->isVisibleTo(detail()))
                rows.append(row);
        return rows;
    }

    // Null when the page has no such button, which the history test uses to prove that "Load More"
    // is gone.
    QPushButton *button(const char *objectName) const { return detail()->findChild<QPushButton *>(QLatin1String(objectName)); }

    // Looks at what the window reports, not at the page. The first history activity decides, and
    // its label is compared with the English source text.
    bool historyActivityShown() const
    {
        for (const LibraryActivity &activity : view->libraryActivities())
            if (activity.kind == LibraryActivity::Kind::history)
                return activity.label == QStringLiteral("Loading session history");
        return false;
    }
};

} // namespace

TEST_F(SpeakerDetailViewTest, ThePageShowsQualityDurationAndDates)
{
    struct Case { const char *name; double seconds; const char *quality; double fill; const char *duration; };
    // The values sit on both sides of the limits: 29.9 is Minimal, 30 and 59.9 are Good, 60 is
    // Excellent. Durations are cut, not rounded: 59.9 gives "59 s", 125 gives "2 min", and 3725 =
    // 3600 + 2 * 60 + 5 gives "1 h 2 min".
    const Case cases[] = {{"Ann", 29.9, "Minimal", 0.35, "29 s"}, {"Ben", 30, "Good", 0.75, "30 s"}, {"Cid", 59.9, "Good", 0.75, "59 s"},
                          {"Dee", 60, "Excellent", 1.0, "1 min"}, {"Eve", 45.9, "Good", 0.75, "45 s"},
                          {"Fay", 125, "Excellent", 1.0, "2 min"}, {"Gus", 3725, "Excellent", 1.0, "1 h 2 min"}};
    QList<StoredSpeaker> speakers;
    // The running index makes each voice vector different, from {0, 1} for Ann to {6, 1} for Gus.
    for (const Case &c : cases)
        speakers.append(addSpeaker(QString::fromUtf8(c.name), {float(speakers.size()), 1}, c.seconds));
    open();
    for (qsizetype i = 0; i < speakers.size(); ++i) {
        const Case &c = cases[i];
        select(speakers[i]);
        ASSERT_NE(detail(), nullptr);
        EXPECT_EQ(text("speaker-detail-name"), QString::fromUtf8(c.name));
        EXPECT_EQ(text("speaker-detail-quality-text"), QLatin1String(c.quality)) << c.name;
        QWidget *bar = detail()->findChild<QWidget *>(QStringLiteral("speaker-detail-quality-bar"));
        EXPECT_DOUBLE_EQ(bar->property("fill").toDouble(), c.fill) << c.name;
        EXPECT_EQ(bar->accessibleName(), QStringLiteral("Recognition quality: ") + QLatin1String(c.quality));
        // The colour is explained: what the quality means for recognition, on the bar and the word.
        const QString explanation = detail()->findChild<QWidget *>(QStringLiteral("speaker-detail-quality-text"))->toolTip();
        // Below 60 seconds the text names the 30 seconds, and below 30 it also warns about
        // recognition. Eve with 45.9 gets the first without the second, Fay with 125 gets neither.
        EXPECT_EQ(explanation.contains(QStringLiteral("30 seconds")), c.seconds < 60) << c.name;
        EXPECT_EQ(explanation.contains(QStringLiteral("may not recognize")), c.seconds < 30) << c.name;
        EXPECT_EQ(bar->toolTip(), explanation) << c.name;
        EXPECT_EQ(bar->accessibleDescription(), explanation) << c.name;
        EXPECT_EQ(text("speaker-detail-enrolled"), QLatin1String(c.duration)) << c.name;
    }
    // The loop ended on this speaker, so the page still shows Gus and needs no new selection.
    const StoredSpeaker &last = speakers.last();
    // "Created" in the long style without a time, "Last Seen" with the short time.
    // Dates in the one style of the neighbouring screens, as in the history rows below.
    EXPECT_EQ(text("speaker-detail-created"), mediumDateText(last.createdAt));
    EXPECT_EQ(text("speaker-detail-last-seen"), mediumDateShortTimeText(last.lastSeenAt));
    // The expected colour comes from the timeline's own token for a stored speaker, which ties the
    // avatar to the colour used there.
    EXPECT_EQ(detail()->findChild<QWidget *>(QStringLiteral("speaker-detail-avatar"))->property("color").toString(),
              SpeakerTimelineColorToken::token(SpeakerTimelineIdentity::storedSpeaker(last.id)).color().name());

    // Nothing selected: the placeholder.
    viewModel->setSelectedSpeakerIds({});
    settle();
    EXPECT_EQ(slotViewName("library-detail"), QStringLiteral("no-speaker-selected"));
    auto *placeholder = slotView("library-detail");
    EXPECT_EQ(placeholder->findChild<QLabel *>(QStringLiteral("no-speaker-selected-view-title"))->text(), QStringLiteral("No Speaker Selected"));
    EXPECT_EQ(placeholder->findChild<QLabel *>(QStringLiteral("no-speaker-selected-view-description"))->text(),
              QStringLiteral("Select a speaker to view their details."));
}

// The page follows its speaker: a voice recognised in a newer session moves "Last Seen" and
// lists the session, speech enrolled later or merged in shows in "Enrolled Speech".
TEST_F(SpeakerDetailViewTest, ThePageFollowsRecognitionEnrolmentAndMerges)
{
    const auto anna = addSpeaker(QStringLiteral("Anna"), {1, 0}, 30);
    const auto annB = addSpeaker(QStringLiteral("Ann B"), {0, 1}, 20);
    open();
    select(anna);
    ASSERT_NE(detail(), nullptr);
    EXPECT_EQ(text("speaker-detail-enrolled"), QStringLiteral("30 s"));
    EXPECT_TRUE(historyRows().isEmpty());

    // Going through whole seconds drops the milliseconds. The session and the expected label both
    // use this one value.
    const QDateTime later = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch()).addDays(2);
    struct Case
    {
        const char *what;
        std::function<void()> act;
        std::function<bool()> shown;
    };
    // The cases build on each other and must stay in this order. Enrolled speech starts at 30 s,
    // 15 more make 45 s, and Ann B's 20 bring it to 65 s, which the page shows as "1 min".
    const Case cases[] = {
        {"recognised in a newer session",
         [&] {
             const LibrarySession session = addSession(later, QStringLiteral("Next call"));
             SessionSpeakerBundle bundle;
             // The bundle links the session's own label "speaker-1" to the stored Anna through
             // knownSpeakerId; that link is what should move "Last Seen" and add the history row.
             bundle.sessionId = session.id;
             SpeakerSessionData voice;
             voice.speakerId = QStringLiteral("speaker-1");
             voice.knownSpeakerId = anna.id;
             bundle.speakerData = {voice};
             // A failed ASSERT leaves only this lambda, not the test; the loop below still waits
             // for the page and reports the case.
             ASSERT_TRUE(awaitTask(service->autoPersistConfidentSpeakerMappings(bundle)));
             // The write went to the service directly, past the view model, so the test posts the
             // change itself. The merge case runs through the view model and posts nothing.
             notifications.post(NotificationNames::sessionDataDidChange());
         },
         [&] { return text("speaker-detail-last-seen") == mediumDateShortTimeText(later) && historyRows().size() == 1; }},
        {"more speech enrolled",
         [&] {
             awaitTask(memory->accumulateSpeech(anna.id, {1, 0}, QStringLiteral("extractor-v1"), 15));
             notifications.post(NotificationNames::sessionDataDidChange());
         },
         [&] { return text("speaker-detail-enrolled") == QStringLiteral("45 s"); }},
        {"another speaker merged in",
         [&] {
             viewModel->initiateMerge({anna.id, annB.id});
             awaitTask(viewModel->executeMerge(anna.id));
         },
         [&] { return text("speaker-detail-enrolled") == QStringLiteral("1 min"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        // The page is looked up again on each poll and may be missing for a moment, hence the null
        // check before the condition.
        EXPECT_TRUE(spinUntil([&] { return detail() && c.shown(); }))
            << text("speaker-detail-last-seen").toStdString() << " / " << text("speaker-detail-enrolled").toStdString();
    }
}

// The footer's "Loading session history" is the translated text.
TEST_F(SpeakerDetailViewTest, TheHistoryActivityIsTranslated)
{
    class Translator : public QTranslator
    {
    public:
        // A QTranslator without a loaded file counts as empty. This one answers from code, so it
        // has to say that it is not.
        bool isEmpty() const override { return false; }
        QString translate(const char *, const char *source, const char *, int) const override
        {
            // A null string means "no translation here", and Qt goes on to the source text. All
            // other labels therefore stay English.
            return qstrcmp(source, "Loading session history") == 0 ? QStringLiteral("Sitzungsverlauf wird geladen") : QString();
        }
    } german;
    QCoreApplication::installTranslator(&german);
    const auto anna = addSpeaker(QStringLiteral("Anna"));
    // One session more than a page of 50, so that a further page is left to load and its activity
    // can be observed.
    insertHistory(anna, 51);
    open();
    select(anna);
    ASSERT_TRUE(spinUntil([&] { return historyRows().size() == 50; }));
    auto *publisher = detail()->findChild<LibraryActivityPublisher *>();
    ASSERT_NE(publisher, nullptr);
    QStringList labels;
    // The activity may be over before a poll could see it, so every label is collected from the
    // signal. Connecting after the first 50 rows are there leaves the further page as the load
    // being watched.
    QObject::connect(publisher, &LibraryActivityPublisher::activitiesChanged, publisher, [&] {
        for (const LibraryActivity &activity : publisher->activities())
            labels.append(activity.label);
    });
    QTest::mouseClick(button("speaker-history-load-more"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return historyRows().size() == 51; }));
    QCoreApplication::removeTranslator(&german);
    EXPECT_FALSE(labels.isEmpty()) << "the page reported its loading";
    // The same label may be reported several times. Reduced to distinct labels, the list still
    // fails the comparison if an untranslated one was among them.
    labels.removeDuplicates();
    EXPECT_EQ(labels, QStringList{QStringLiteral("Sitzungsverlauf wird geladen")});
}

TEST_F(SpeakerDetailViewTest, HistoryPagesOfFiftyOpenTheirSessions)
{
    const auto anna = addSpeaker(QStringLiteral("Anna"));
    const auto bob = addSpeaker(QStringLiteral("Bob"), {0, 1});
    // The records start one minute apart in rising order, so records.last() is the newest,
    // "Meeting 51", and records.first() the oldest.
    const QList<LibrarySession> records = insertHistory(anna, 51);
    open();
    select(anna);
    ASSERT_TRUE(spinUntil([&] { return historyRows().size() == 50; }));
    EXPECT_FALSE(historyActivityShown());
    // Newest first; the row's label and icon.
    const QList<QPushButton *> rows = historyRows();
    EXPECT_EQ(rows.first()->property("sessionId").toString(), records.last().id);
    EXPECT_EQ(rows.first()->accessibleName(), speakerHistoryAccessibleLabel(QStringLiteral("Meeting 51"), records.last().startedAt));
    // The row's date in the medium style, as the review sheet's header shows a session's date.
    EXPECT_EQ(rows.first()->findChild<QLabel *>(QStringLiteral("speaker-history-date"))->text(),
              mediumDateShortTimeText(records.last().startedAt));
    // insertHistory() gives an audio size to records with an even index. The first row is
    // records[50], with audio; the second is records[49], without, and gets the text icon.
    EXPECT_EQ(rows.first()->findChild<QLabel *>(QStringLiteral("speaker-history-icon"))->property("symbol").toString(),
              QStringLiteral("waveform"));
    EXPECT_EQ(rows[1]->findChild<QLabel *>(QStringLiteral("speaker-history-icon"))->property("symbol").toString(),
              QStringLiteral("text.alignleft"));
    // Dividers stand between rows, so 50 rows have 49.
    EXPECT_EQ(detail()->findChildren<QFrame *>(QStringLiteral("speaker-history-divider")).size(), 49) << "no divider below the last row";

    QPushButton *more = button("speaker-history-load-more");
    ASSERT_NE(more, nullptr);
    EXPECT_EQ(more->text(), QStringLiteral("Load More"));
    QTest::mouseClick(more, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return historyRows().size() == 51; }));
    settle();
    EXPECT_EQ(button("speaker-history-load-more"), nullptr) << "no further page";
    // With both pages shown the oldest session has to be at the very end, which proves that the
    // further page was appended.
    EXPECT_EQ(historyRows().last()->property("sessionId").toString(), records.first().id);

    // A row opens its session; the way back leads to the speaker.
    QTest::mouseClick(historyRows()[2], Qt::LeftButton);
    settle();
    EXPECT_EQ(view->pane(), LibraryWorkspacePane::sessions);
    // Row 0 is records[50], so row 2 is records[48].
    EXPECT_EQ(viewModel->primarySessionId(), records[48].id);
    view->goBackToSpeaker();
    settle();
    EXPECT_EQ(view->pane(), LibraryWorkspacePane::speakers);
    ASSERT_NE(detail(), nullptr);
    EXPECT_EQ(detail()->speaker().id, anna.id);

    // Another speaker never shows Anna's rows.
    select(bob);
    // Waits for the empty state itself, because a missing row could also mean that Bob's history
    // is still loading.
    ASSERT_TRUE(spinUntil([&] { return detail()->findChild<QWidget *>(QStringLiteral("speaker-history-empty")) != nullptr; }));
    EXPECT_TRUE(historyRows().isEmpty());
    EXPECT_EQ(detail()->findChild<QLabel *>(QStringLiteral("speaker-history-empty-title"))->text(), QStringLiteral("No Session History"));
    EXPECT_EQ(detail()->findChild<QLabel *>(QStringLiteral("speaker-history-empty-description"))->text(),
              QStringLiteral("Sessions where this speaker is recognized will appear here."));
    EXPECT_FALSE(historyActivityShown());
}

TEST_F(SpeakerDetailViewTest, AnUnavailableHistoryOffersTryAgain)
{
    const auto anna = addSpeaker(QStringLiteral("Anna"));
    // The title is only blanks; the row has to show "Untitled Session" for it at the end of the
    // test.
    addSessionWith(3, QStringLiteral("  "), {anna});
    open();
    // A library model that has not loaded yet cannot answer.
    LibraryViewModel fresh(service, keys, keys, stores.sessionIndex, memory, rights, diarization, audio, importer, &clock);
    // The page gets its own runs object over the same unloaded model, so nothing here goes through
    // the window's model.
    SpeakerActionRuns runs(&fresh);
    SpeakerDetailView::Inputs inputs;
    inputs.model = &fresh;
    inputs.runs = &runs;
    SpeakerDetailView page(anna, inputs);
    // Checked before the event loop runs again, so this is the state the constructor leaves
    // behind.
    EXPECT_TRUE(page.findChild<QLabel *>(QStringLiteral("speaker-history-loading")) != nullptr) << "loading before the first answer";
    page.show();
    ASSERT_TRUE(spinUntil([&] { return page.findChild<QWidget *>(QStringLiteral("speaker-history-error")) != nullptr; }));
    EXPECT_EQ(page.findChild<QLabel *>(QStringLiteral("speaker-history-error-title"))->text(), QStringLiteral("History Unavailable"));
    EXPECT_EQ(page.findChild<QLabel *>(QStringLiteral("speaker-history-error-description"))->text(),
              QStringLiteral("Speaker history couldn't be loaded."));

    // Loading the model removes the cause of the error, but the page only asks again when "Try
    // Again" is clicked.
    awaitTask(fresh.loadData());
    QTest::mouseClick(page.findChild<QPushButton *>(QStringLiteral("speaker-history-retry")), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return page.findChild<QPushButton *>(QStringLiteral("speaker-history-row")) != nullptr; }));
    settle();
    EXPECT_EQ(page.findChild<QWidget *>(QStringLiteral("speaker-history-error")), nullptr);
    EXPECT_EQ(page.findChild<QLabel *>(QStringLiteral("speaker-history-title"))->text(), QStringLiteral("Untitled Session"));
}

TEST_F(SpeakerDetailViewTest, RemoveFromThePageKeepsMoreDisabledUntilItEnds)
{
    auto bob = addSpeaker(QStringLiteral("Bob"));
    const auto cleo = addSpeaker(QStringLiteral("Cleo"), {0, 1});
    open();
    select(bob);
    auto *more = detail()->findChild<QToolButton *>(QStringLiteral("speaker-detail-more"));
    // entries() marks disabled items with " (off)", so this comparison also shows that all three
    // actions are enabled at the start.
    EXPECT_EQ(entries(detail()->moreMenu()), (QStringList{QStringLiteral("Remove Speaker…"), QStringLiteral("Forget Speaker…"),
                                                          QStringLiteral("-"), QStringLiteral("Export Speaker Data…")}));

    // Cancel: nothing.
    pages.answerAlert(1);
    action(detail()->moreMenu(), QStringLiteral("speaker-detail-forget"))->trigger();
    settle();
    EXPECT_EQ(pages.calls().last().title, QStringLiteral("Forget Bob?"));
    EXPECT_EQ(pages.calls().last().kind, ScriptedDialogPresenter::Kind::destructiveAlert);
    // Scripted answers are positions in this list: 1 picked "Cancel" above, and 0 picks the
    // destructive choice below.
    EXPECT_EQ(pages.calls().last().choices, (QStringList{QStringLiteral("Forget Speaker"), QStringLiteral("Cancel")}));
    EXPECT_TRUE(rights->forgets.isEmpty());

    // The closed gate holds the removal inside the double, so the page can be examined while it
    // runs. One arrival at the gate shows that the request got there.
    rights->gate->close();
    pages.answerAlert(0);
    action(detail()->moreMenu(), QStringLiteral("speaker-detail-remove"))->trigger();
    ASSERT_TRUE(spinUntil([&] { return rights->gate->arrivals == 1; }));
    EXPECT_EQ(pages.calls().last().title, QStringLiteral("Remove Bob?"));
    EXPECT_EQ(pages.calls().last().kind, ScriptedDialogPresenter::Kind::destructiveAlert);
    EXPECT_EQ(pages.calls().last().choices.first(), QStringLiteral("Remove Speaker"));
    EXPECT_FALSE(more->isEnabled());
    EXPECT_TRUE(button("speaker-detail-rename")->isEnabled());
    // Another speaker's page while the removal runs: "More" stays disabled.
    select(cleo);
    EXPECT_EQ(detail()->speaker().id, cleo.id);
    EXPECT_FALSE(detail()->findChild<QToolButton *>(QStringLiteral("speaker-detail-more"))->isEnabled());
    rights->gate->open();
    // Asks for the page and its button again on each poll, since the change to the speaker list
    // may replace them.
    ASSERT_TRUE(spinUntil([&] { return detail() && detail()->findChild<QToolButton *>(QStringLiteral("speaker-detail-more"))->isEnabled(); }));
    // The page had moved on to Cleo, yet the removal must still concern Bob, for whom it was
    // confirmed.
    EXPECT_EQ(rights->removals, QList<QUuid>{bob.id});
    EXPECT_EQ(viewModel->speakers().size(), 1);
}

TEST_F(SpeakerDetailViewTest, AFailedForgetFromThePageIsReported)
{
    const auto bob = addSpeaker(QStringLiteral("Bob"));
    // Makes the double fail for Bob's id, so it has to be set before the action is triggered.
    rights->failing = {bob.id};
    open();
    select(bob);
    // Two presenters are involved: `pages` confirms the forget, `dialogs` dismisses the "Library
    // Error" alert that follows.
    pages.answerAlert(0);
    dialogs.answerAlert(0);
    action(detail()->moreMenu(), QStringLiteral("speaker-detail-forget"))->trigger();
    ASSERT_TRUE(spinUntil([&] { return libraryErrors() == QStringList{QStringLiteral("The speaker's sessions could not be deleted.")}; }));
    // The double records the attempt even though it fails, and a single entry shows that nothing
    // was retried.
    EXPECT_EQ(rights->forgets.size(), 1);
    EXPECT_TRUE(detail()->findChild<QToolButton *>(QStringLiteral("speaker-detail-more"))->isEnabled());
}

TEST_F(SpeakerDetailViewTest, ExportSpeakerDataWritesPrivateFilesOrReportsTheFailure)
{
    const auto anna = addSpeaker(QStringLiteral("Anna/Smith"));
    addSessionWith(3, QStringLiteral("With Anna"), {anna});
    // The default double cannot export. The real service has to be in place before open() builds
    // the window.
    state.rights = realRights();
    open();
    select(anna);
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("chosen.json"));
    pages.answerFile(path);
    pages.answerAlert(0);
    action(detail()->moreMenu(), QStringLiteral("speaker-detail-export"))->trigger();
    // The two calls are the save panel and, after the writing, the success notice.
    ASSERT_TRUE(spinUntil([&] { return pages.calls().size() == 2; }));
    EXPECT_EQ(pages.calls()[0].kind, ScriptedDialogPresenter::Kind::saveFile);
    EXPECT_EQ(pages.calls()[0].title, QStringLiteral("Export Speaker Data"));
    // The slash in "Anna/Smith" would split the path, so the proposed name carries a hyphen
    // instead.
    EXPECT_TRUE(pages.calls()[0].text.endsWith(QStringLiteral("/Anna-Smith-export.json"))) << pages.calls()[0].text.toStdString();
    EXPECT_EQ(pages.calls()[1].title, QStringLiteral("Data exported successfully"));
    // The readme takes its name from the file chosen in the panel, not from the proposed one:
    // "chosen.json" brings "chosen-README.txt".
    for (const QString &file : {path, folder.filePath(QStringLiteral("chosen-README.txt"))}) {
        ASSERT_TRUE(QFileInfo::exists(file)) << file.toStdString();
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &info), 0);
        // The mask drops the file type and keeps the permission bits; 0600 lets only the owner
        // read and write.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << file.toStdString();
    }
    EXPECT_FALSE(viewModel->errorMessage().has_value());
}

TEST_F(SpeakerDetailViewTest, AnExportTheServiceRefusesGoesToTheLibraryError)
{
    const auto anna = addSpeaker(QStringLiteral("Anna"));
    open();
    select(anna);
    // Only the window's own alert gets an answer. Nothing is queued for `pages`, because the
    // refusal has to come before a file panel is opened.
    dialogs.answerAlert(0);
    action(detail()->moreMenu(), QStringLiteral("speaker-detail-export"))->trigger();
    ASSERT_TRUE(spinUntil([&] { return !libraryErrors().isEmpty(); }));
    EXPECT_EQ(libraryErrors(), QStringList{QStringLiteral("Export failed: This service cannot export speaker data.")});
    EXPECT_TRUE(pages.calls().isEmpty()) << "no panel opens for a refused export";
}
