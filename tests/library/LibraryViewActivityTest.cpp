// The library window's running work and what it asks: the footer's phases on the virtual clock,
// the status text, imports cancelled from the strip, the "Library Error" alert, speaker removals,
// and the reloads after the library's sessions changed.
#include "LibraryViewFixture.h"

#include "library/LibraryActivityModel.h"
#include "library/LibraryWorkspaceRules.h"

#include <QAbstractButton>
#include <QLabel>
#include <QStackedWidget>
#include <QTest>

using namespace orvella;
using namespace orvella::test;
using core::LibraryActivity;
using orvella::LibraryActivityFooterPhase;

namespace {

using namespace std::chrono_literals;

class LibraryViewActivityTest : public LibraryViewFixture
{
protected:
    // Starts an import of one file through the window's model; returns its batch.
    QUuid startImport()
    {
        importDone = false;
        importing.emplace([](core::LibraryViewModel *m, bool *done) -> QCoro::Task<> {
            QList<core::MediaImportSource> sources{{QUrl::fromLocalFile(QStringLiteral("/tmp/talk.wav")), false}};
            co_await m->importAudioFiles(std::move(sources), std::nullopt);
            *done = true;
        }(viewModel, &importDone));
        EXPECT_TRUE(spinUntil([&] { return viewModel->isImporting(); }));
        return importer->batches.last().id;
    }

    // Shows the window, waits for the load and for the flash of its end to pass.
    void showLoadedAndSettled()
    {
        showAndLoad();
        clock.advance(std::chrono::milliseconds(libraryCompletionFlashMilliseconds));
        settle();
    }

    QString footerText() const { return view->findChild<QLabel *>(QStringLiteral("library-status-text"))->text(); }

    bool importDone = false;
    std::optional<QCoro::Task<>> importing;
};

} // namespace

TEST_F(LibraryViewActivityTest, TheFooterFlashesACompletionForItsTimeUnlessCancelled)
{
    addSession(at(1), QStringLiteral("Talk"));
    makeView();
    showLoadedAndSettled();
    EXPECT_TRUE(view->footerPhase().isHidden());

    // Work runs: the dock shows the import with its cancel.
    QUuid batch = startImport();
    importer->progress(batch, 0, 0.5);
    ASSERT_TRUE(spinUntil([&] { return view->footerPhase().isRunning() && viewModel->importProgressValue() > 0; }));
    EXPECT_EQ(view->footerPhase().snapshot().title, QStringLiteral("Importing Audio"));
    EXPECT_EQ(view->footerPhase().snapshot().cancel, LibraryActivityCancelSlot::importBatch);
    auto *dock = view->findChild<QWidget *>(QStringLiteral("library-activity-dock"));
    ASSERT_TRUE(dock->isVisible());
    EXPECT_TRUE(dock->findChild<QAbstractButton *>(QStringLiteral("library-activity-cancel"))->isVisible());
    settle();
    auto *rows = dock->findChild<QStackedWidget *>();
    ASSERT_NE(rows, nullptr);
    EXPECT_GE(rows->currentWidget()->height(), rows->currentWidget()->sizeHint().height()) << "the running row is not cut off";

    // It ends: "Importing Audio" stays 1.2 s on the clock, then goes.
    importer->finish(batch, {}, {});
    ASSERT_TRUE(spinUntil([&] { return importDone; }));
    settle();
    ASSERT_EQ(view->footerPhase(), LibraryActivityFooterPhase::completed(QStringLiteral("Importing Audio")));
    EXPECT_EQ(dock->findChild<QLabel *>(QStringLiteral("library-activity-completed"))->text(), QStringLiteral("Importing Audio"));
    clock.advance(1199ms);
    settle();
    EXPECT_TRUE(view->footerPhase().isCompleted());
    clock.advance(1ms);
    settle();
    EXPECT_TRUE(view->footerPhase().isHidden());

    // A newer title restarts the wait: the viewer's work ends 0.6 s into the import's flash.
    batch = startImport();
    importer->finish(batch, {}, {});
    ASSERT_TRUE(spinUntil([&] { return importDone; }));
    settle();
    ASSERT_TRUE(view->footerPhase().isCompleted());
    clock.advance(600ms);
    viewModel->selectSessions({viewModel->sessions().first().id});
    settle();
    ASSERT_TRUE(viewerPublisher);
    viewerPublisher->setActivities({{LibraryActivity::Kind::audio, QStringLiteral("Loading audio…"), std::nullopt, std::nullopt}});
    settle();
    ASSERT_TRUE(view->footerPhase().isRunning());
    viewerPublisher->setActivities({});
    settle();
    ASSERT_EQ(view->footerPhase(), LibraryActivityFooterPhase::completed(QStringLiteral("Loading audio…")));
    clock.advance(1000ms);
    settle();
    EXPECT_TRUE(view->footerPhase().isCompleted()) << "the first title's wait was given up";
    clock.advance(200ms);
    settle();
    EXPECT_TRUE(view->footerPhase().isHidden());

    // A cancel from the strip skips the flash.
    batch = startImport();
    settle();
    ASSERT_TRUE(view->footerPhase().isRunning());
    dock->findChild<QAbstractButton *>(QStringLiteral("library-activity-cancel"))->click();
    ASSERT_TRUE(spinUntil([&] { return importDone; }));
    settle();
    EXPECT_EQ(importer->cancellations, 1);
    EXPECT_TRUE(view->footerPhase().isHidden());
    EXPECT_FALSE(dialogs.hasUnusedAnswers());
}

TEST_F(LibraryViewActivityTest, EscapeCancelsTheImportAndAFailedImportShowsTheLibraryError)
{
    makeView();
    showLoadedAndSettled();
    startImport();
    QTest::keyClick(view->findChild<QWidget *>(QStringLiteral("library-content-column")), Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return importDone; }));
    EXPECT_EQ(importer->cancellations, 1);
    settle();
    EXPECT_TRUE(view->footerPhase().isHidden()) << int(view->footerPhase().kind()) << view->footerPhase().text().toStdString();

    // Files that fail: no flash, an alert that names what could not be imported and why; "OK"
    // clears it. An error of the library itself keeps the general title.
    const core::AudioImportFailure talk{QUrl::fromLocalFile(QStringLiteral("/tmp/talk.wav")),
                                        QStringLiteral("The file holds no audio.")};
    const core::AudioImportFailure notes{QUrl::fromLocalFile(QStringLiteral("/tmp/notes.txt")),
                                         QStringLiteral("This kind of file cannot be imported.")};
    struct Case
    {
        QList<core::AudioImportFailure> failures;
        QString title;
        QString message;
    };
    const Case cases[] = {
        {{talk}, QStringLiteral("Could Not Import talk.wav"), QStringLiteral("The file holds no audio.")},
        {{talk, notes}, QStringLiteral("Could Not Import 2 Files"),
         QStringLiteral("talk.wav: The file holds no audio.\nnotes.txt: This kind of file cannot be imported.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        dialogs.answerAlert(0);
        const qsizetype before = dialogs.calls().size();
        const QUuid batch = startImport();
        importer->finish(batch, {}, c.failures);
        ASSERT_TRUE(spinUntil([&] { return importDone && dialogs.calls().size() == before + 1; }));
        settle();
        EXPECT_TRUE(view->footerPhase().isHidden()) << int(view->footerPhase().kind()) << view->footerPhase().text().toStdString();
        const ScriptedDialogPresenter::Call &alert = dialogs.calls().last();
        EXPECT_EQ(alert.title, c.title);
        EXPECT_EQ(alert.text, c.message);
        EXPECT_EQ(alert.choices, QStringList{QStringLiteral("OK")});
        ASSERT_TRUE(spinUntil([&] { return !viewModel->errorMessage(); }));
    }
    dialogs.answerAlert(0);
    viewModel->setErrorMessage(QStringLiteral("The library could not be read."));
    ASSERT_TRUE(spinUntil([&] { return !viewModel->errorMessage(); }));
    EXPECT_EQ(dialogs.calls().last().title, QStringLiteral("Library Error"));
}

TEST_F(LibraryViewActivityTest, TheStatusFooterReadsTheLibrarysCountsAndSizes)
{
    const auto first = addSession(at(1), QStringLiteral("First"));
    const auto second = addSession(at(2), QStringLiteral("Second"));
    addSession(at(3), QStringLiteral("Third"));
    makeView();
    showAndLoad();
    const QLocale locale = view->locale();
    ASSERT_GT(viewModel->totalTranscriptSize(), 0);
    EXPECT_EQ(footerText(), QStringLiteral("3 sessions - %1").arg(libraryByteCount(viewModel->totalTranscriptSize(), locale)));
    EXPECT_EQ(footerText(), view->sessionStatusText());

    viewModel->selectSessions({first.id, second.id});
    settle();
    qint64 selected = 0;
    for (const core::LibrarySession &session : viewModel->sessions())
        if (session.id == first.id || session.id == second.id)
            selected += session.transcriptSize + session.audioSize.value_or(0);
    ASSERT_GT(selected, 0);
    EXPECT_EQ(footerText(), QStringLiteral("2 of 3 selected - %1").arg(libraryByteCount(selected, locale)));
    EXPECT_EQ(slotViewName("library-inspector"), QStringLiteral("stand-in-inspector-First"));

    // A search that shows one of the two selected sessions and one other: the footer counts
    // and sizes what is selected among what it shows.
    viewModel->setSessionSearchText(QStringLiteral("Second"));
    ASSERT_TRUE(spinUntil([&] { return viewModel->filteredSessions().size() == 1; }));
    settle();
    ASSERT_TRUE(viewModel->selectedSessionIds().contains(first.id)) << "the search keeps the selection";
    qint64 shownSelected = 0;
    for (const core::LibrarySession &session : viewModel->filteredSessions())
        shownSelected += session.transcriptSize + session.audioSize.value_or(0);
    EXPECT_EQ(footerText(), QStringLiteral("1 of 1 selected - %1").arg(libraryByteCount(shownSelected, locale)));
    viewModel->setSessionSearchText(QStringLiteral("Third"));
    ASSERT_TRUE(spinUntil([&] { return viewModel->filteredSessions().size() == 1
                                       && viewModel->filteredSessions().first().title == QLatin1String("Third"); }));
    settle();
    EXPECT_FALSE(footerText().contains(QLatin1String("selected"))) << footerText().toStdString();
}

TEST_F(LibraryViewActivityTest, TwoSpeakerRemovalsTheFirstFailingReportItsErrorAndRemoveTheSecond)
{
    const auto anna = addSpeaker(QStringLiteral("Anna"));
    const auto bob = addSpeaker(QStringLiteral("Bob"));
    makeView();
    showAndLoad();
    ASSERT_EQ(viewModel->speakers().size(), 2);
    ASSERT_EQ(viewModel->speakers().first().id, anna.id);
    viewModel->setSelectedSidebarItem(core::LibrarySidebarItem::smartView(core::LibrarySection::speakers, core::LibrarySmartViewKind::all));
    viewModel->setSelectedSpeakerIds({anna.id, bob.id});
    rights->failing = {anna.id};
    dialogs.answerAlert(0); // "Remove 2 Speakers"
    dialogs.answerAlert(0); // "OK" on the error

    view->confirmDeleteForCurrentSection();
    ASSERT_TRUE(spinUntil([&] { return dialogs.calls().size() == 2 && viewModel->speakers().size() == 1; }));
    settle();
    EXPECT_EQ(dialogs.calls().at(0).title, QStringLiteral("Remove 2 Speakers?"));
    EXPECT_EQ(dialogs.calls().at(0).choices.first(), QStringLiteral("Remove 2 Speakers"));
    EXPECT_EQ(dialogs.calls().at(1).title, QStringLiteral("Library Error"));
    EXPECT_EQ(dialogs.calls().at(1).text, QStringLiteral("The voice model could not be deleted."));
    ASSERT_EQ(viewModel->speakers().size(), 1);
    EXPECT_EQ(viewModel->speakers().first().id, anna.id);
    EXPECT_TRUE(view->speakerIdsPendingRemoval().isEmpty());

    // Cancelled: nothing is removed and nothing waits.
    dialogs.answerAlert(1);
    view->confirmDeleteForCurrentSection();
    ASSERT_TRUE(spinUntil([&] { return dialogs.calls().size() == 3; }));
    EXPECT_EQ(dialogs.calls().at(2).title, QStringLiteral("Remove Anna?"));
    settle();
    EXPECT_EQ(viewModel->speakers().size(), 1);
    EXPECT_TRUE(view->speakerIdsPendingRemoval().isEmpty());
}

TEST_F(LibraryViewActivityTest, ChangesPostedDuringAReloadMakeOneMoreReload)
{
    addSession(at(1), QStringLiteral("First"));
    // Without an index the model keeps reading through the window's (gated) store rather than
    // a store of its own over the index.
    state.index = nullptr;
    makeView();
    showAndLoad();
    ASSERT_EQ(viewModel->sessions().size(), 1);
    int reloads = 0;
    QObject::connect(view, &LibraryView::reloadFinished, view, [&] { ++reloads; });

    // The first reload is held at its listing while ten more changes are posted.
    auto held = std::make_shared<TestGate>(false);
    auto next = std::make_shared<TestGate>(true);
    auto extra = std::make_shared<TestGate>(true);
    store->pageGates = {held, next, extra};
    notifications.post(NotificationNames::sessionDataDidChange());
    ASSERT_TRUE(spinUntil([&] { return held->arrivals == 1; }));
    addSession(at(2), QStringLiteral("Second"));
    for (int i = 0; i < 10; ++i)
        notifications.post(NotificationNames::sessionDataDidChange());
    held->open();
    ASSERT_TRUE(spinUntil([&] { return reloads == 1; }));
    settle();
    EXPECT_EQ(next->arrivals, 1) << "one more reload for all the changes posted meanwhile";
    EXPECT_EQ(extra->arrivals, 0);
    EXPECT_EQ(viewModel->sessions().size(), 2);
    EXPECT_EQ(footerText().left(10), QStringLiteral("2 sessions"));

    // While the library is closed a change is not read.
    state.setReady(false);
    notifications.post(NotificationNames::sessionDataDidChange());
    settle();
    EXPECT_EQ(extra->arrivals, 0);
}

// The failure row is drawn only once it is first shown: a window opened without a failure shows
// it later with its symbol, the text and the accessible names, and hides it again on "OK".
TEST_F(LibraryViewActivityTest, AFailureReportedAfterTheWindowOpenedShowsItsSymbolAndText)
{
    addSession(at(1), QStringLiteral("Talk"));
    makeView();
    showLoadedAndSettled();
    // The footer and the dock each make one when they first show it.
    const auto shownRow = [&]() -> QWidget * {
        for (QWidget *candidate : view->findChildren<QWidget *>(QStringLiteral("library-activity-failure")))
            if (candidate->isVisible())
                return candidate;
        return nullptr;
    };
    EXPECT_EQ(shownRow(), nullptr);

    const QString error = QStringLiteral("Speaker analysis failed: Too little speech.");
    viewModel->setDiarizationError(error);
    settle();
    ASSERT_TRUE(spinUntil([&] { return shownRow() != nullptr; }));
    QWidget *row = shownRow();
    QLabel *symbol = nullptr;
    for (QLabel *label : row->findChildren<QLabel *>())
        if (label->accessibleName() == QStringLiteral("Error"))
            symbol = label;
    ASSERT_TRUE(symbol);
    EXPECT_FALSE(symbol->pixmap().isNull());
    EXPECT_EQ(symbol->pixmap().deviceIndependentSize().toSize(), QSize(14, 14));
    auto *text = row->findChild<QLabel *>(QStringLiteral("library-activity-failure-text"));
    EXPECT_EQ(text->text(), error);
    EXPECT_EQ(text->accessibleName(), error);

    row->findChild<QAbstractButton *>(QStringLiteral("library-activity-failure-ok"))->click();
    settle();
    EXPECT_FALSE(viewModel->diarizationError().has_value());
    EXPECT_EQ(shownRow(), nullptr);
}

// The drop banner is made on the first drag over the window: it shows its prompt with its symbol
// at the top of the workspace while files are dragged over the window, and goes when they leave,
// each time again.
TEST_F(LibraryViewActivityTest, TheDropBannerShowsWhileFilesAreDraggedOverTheWindow)
{
    addSession(at(1), QStringLiteral("Talk"));
    makeView();
    showLoadedAndSettled();
    const auto banner = [&] { return view->findChild<QWidget *>(QStringLiteral("library-import-drop-banner")); };
    const auto bannerShown = [&] { return banner() && banner()->isVisible(); };
    EXPECT_FALSE(bannerShown());

    for (int drag = 0; drag < 2; ++drag) {
        viewModel->setIsImportDropTargeted(true);
        settle();
        ASSERT_TRUE(bannerShown()) << "drag " << drag;
        auto *text = banner()->findChild<QLabel *>(QStringLiteral("library-import-drop-text"));
        ASSERT_TRUE(text);
        EXPECT_EQ(text->text(), QStringLiteral("Drop Audio Files to Import"));
        EXPECT_EQ(banner()->accessibleName(), text->text());
        EXPECT_TRUE(text->font().bold());
        bool hasSymbol = false;
        for (QLabel *label : banner()->findChildren<QLabel *>())
            hasSymbol = hasSymbol || !label->pixmap().isNull();
        EXPECT_TRUE(hasSymbol);
        const QWidget *workspace = view->findChild<QWidget *>(QStringLiteral("library-workspace"));
        const QRect area = banner()->geometry();
        EXPECT_EQ(area.top(), 12);
        EXPECT_NEAR(area.center().x(), workspace->width() / 2, 1);
        EXPECT_EQ(area.size(), banner()->sizeHint());

        viewModel->setIsImportDropTargeted(false);
        settle();
        EXPECT_FALSE(bannerShown()) << "drag " << drag;
    }
    EXPECT_EQ(view->findChildren<QWidget *>(QStringLiteral("library-import-drop-banner")).size(), 1);
}
