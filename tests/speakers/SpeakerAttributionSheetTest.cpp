// The "Identify Speakers" sheet driven for real under the offscreen platform: made by the
// production factory for a real library window, over a real encrypted library and speaker
// memory, with the application state's double and scripted alerts.
#include "library/LibraryViewFixture.h"

#include "core/library/LibraryErrors.h"
#include "core/speakers/SpeakerMatchingService.h"
#include "core/timeline/SpeakerResolver.h"
#include "core/ui/DateText.h"
#include "platform/WidgetDialogPresenter.h"
#include "speakers/SpeakerAttributionView.h"
#include "speakers/SpeakerAttributionViewModel.h"
#include "speakers/SpeakerAttributionViewWrapper.h"
#include "speakers/SpeakerCardView.h"
#include "speakers/SpeakerTimelineView.h"
#include "support/FakeAudioPreviewPlayer.h"

#include "support/TestSession.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QToolButton>
#include <QVariantAnimation>

namespace orvella::test {
namespace {

// These tests drive the speaker naming sheet through its widgets and then check the model, the
// stores, the application state and the scripted alerts. A test calls prepare() to store a session
// and its detected voices, may alter the fixture's bundle, then calls present() to raise the
// sheet, because the sheet shows the bundle as it stands at that moment. Mouse clicks, typed keys
// and triggered menu entries reach the view model, and settle() and spinUntil() let the
// asynchronous saves finish before anything is asserted. Gates and planted failures in the store
// hold or break a save at a chosen point. Derived fixtures reuse the same path for analysis
// previews, shortcuts, bar animation and screenshots.
constexpr char kSheet[] = "library-speaker-attribution-sheet";

// Builds one detected voice whose speech is cut into segments of two seconds that all carry the
// same words. With from 10 and seconds 10 it makes five segments: 10–12, 12–14, 14–16, 16–18 and
// 18–20. With seconds 0 it makes none, which lets a test append its own segments afterwards.
core::SpeakerSessionData voice(const QString &label, QList<float> embedding, double from, double seconds, const QString &words)
{
    core::SpeakerSessionData data;
    data.speakerId = label;
    data.embedding = std::move(embedding);
    data.embeddingModelIdentifier = QStringLiteral("extractor-v1");
    data.totalSpeechDuration = seconds;
    // The end is capped at the voice's total, so an odd length ends in a shorter segment: 5
    // seconds give 0–2, 2–4 and 4–5 relative to from.
    for (double t = 0; t < seconds; t += 2)
        data.segments.append({QUuid::createUuid(), from + t, from + std::min(t + 2, seconds), words});
    return data;
}

class SpeakerAttributionSheetTest : public LibraryViewFixture
{
protected:
    void SetUp() override
    {
        // The base SetUp has to run first, since the lines below use the state, memory and
        // factories that the fixture inherits.
        LibraryViewFixture::SetUp();
        state.identificationAvailable = true;
        state.matching = std::make_shared<core::SpeakerMatchingService>(memory);
        // Registers the production sheet with the test's own preview players, so that clicking a
        // sample plays through the fake. This has to happen before the window presents a sheet,
        // because the window gets its sheet from these factories.
        installSpeakerAttributionSheet(factories, players.factory());
        // The number of identified sessions is taken at the moment of the notification. That is
        // how a test can tell whether the library was told before or after the session was marked
        // identified.
        notifications.addObserver(NotificationNames::sessionDataDidChange(), nullptr, [this](const Notification &n) {
            posted.append({n.object.toString(), int(state.identifiedSessions.size())});
        });
    }

    // Three detected speakers (the first sounds like a stored "Ana") and speech nobody owns.
    core::SessionSpeakerBundle fixtureBundle(const QString &sessionId) const
    {
        // The embeddings decide who is recognised. S1 has exactly the {1, 0} stored for Ana, S2 is
        // at a right angle to it (similarity 0), and S3 has unit length with a similarity of 0.6
        // to Ana. Tests count on S1 being the one confident match.
        core::SessionSpeakerBundle bundle;
        bundle.sessionId = sessionId;
        bundle.speakerData = {voice(QStringLiteral("S1"), {1, 0}, 0, 10, QStringLiteral("good morning everyone")),
                              voice(QStringLiteral("S2"), {0, 1}, 10, 10, QStringLiteral("thanks for joining")),
                              voice(QStringLiteral("S3"), {0.6f, -0.8f}, 20, 10, QStringLiteral("let us begin"))};
        // This interval has no speaker id and belongs to none of the voices above, which end at 30
        // seconds. It is what fills the sheet's section for unassigned speech.
        bundle.activityIntervals = {{40, 45, core::SpeakerActivityKind::unassigned, QString(), std::nullopt}};
        return bundle;
    }

    // A stored session waiting for identification, a stored "Ana", and the window shown.
    QString prepare(bool withAudio = false)
    {
        ana = addSpeaker(QStringLiteral("Ana"), {1, 0});
        const QString id = addSession(QDateTime(QDate(2025, 3, 14), QTime(9, 0)), QStringLiteral("Planning"), 60).id;
        bundle = fixtureBundle(id);
        EXPECT_TRUE(awaitTask(service->persistSpeakerConfirmation(bundle)));
        EXPECT_TRUE(awaitTask(service->persistDetectedSpeakerBundle(bundle)));
        if (withAudio) {
            // One float per sample and 16000 samples per second give 16000 × 60 × 4 = 3,840,000
            // bytes. Zero bytes read as the float 0.0, hence the silence.
            const QByteArray pcm(16000 * 60 * int(sizeof(float)), '\0'); // a minute of silence
            awaitTask(service->writeRetainedAudio(id, pcm));
        }
        // The pending list has to be set before the window is made and loaded, because tests
        // expect the session to be listed as pending straight away.
        state.needingIdentification = {id};
        makeView();
        showAndLoad();
        return id;
    }

    // The application state asks the window for the sheet (a new request).
    void present(std::optional<core::SpeakerAnalysisRevision> replacement = std::nullopt)
    {
        // The revision rises with each request, so a host built for a lower number can tell that
        // it is out of date.
        ++state.requestRevision;
        core::SpeakerAttributionPresentation presentation;
        presentation.sessionID = bundle.sessionId;
        presentation = presentation.presenting(bundle, replacement);
        state.presentation = presentation;
        state.changed();
        ASSERT_TRUE(spinUntil([&] { return sheet() && host() && host()->viewModel() && host()->view(); }));
        // Known speakers arrive asynchronously, and recognition depends on them. The wait ends
        // when the list is not empty, so a test that calls present() needs at least one stored
        // speaker; prepare() provides Ana.
        ASSERT_TRUE(spinUntil([&] { return !model()->knownSpeakers().isEmpty(); }));
        settle();
    }

    // Looks the dialog up afresh on each call instead of caching it, so null is the test's sign
    // that the sheet has closed. It is also null before the window is made.
    QDialog *sheet() const { return view ? view->findChild<QDialog *>(QLatin1String(kSheet)) : nullptr; }
    SpeakerAttributionViewWrapper *host() const { return sheet() ? sheet()->findChild<SpeakerAttributionViewWrapper *>() : nullptr; }
    // Needs a presented sheet, because host() is null once the sheet has closed. Tests that wait
    // for closing therefore ask sheet() and not the model.
    SpeakerAttributionViewModel *model() const { return host()->viewModel(); }
    // Records a failure when the widget is missing but still returns null, so a caller that goes
    // on to use the pointer should assert it first. Hidden widgets are found too, which is why
    // tests check visibility separately.
    template<typename T> T *find(const char *name) const
    {
        T *found = sheet() ? sheet()->findChild<T *>(QLatin1String(name)) : nullptr;
        EXPECT_TRUE(found) << name;
        return found;
    }

    // The card of a speaker, scrolled into view (cards are built as they come into view).
    SpeakerCardView *card(const QString &id)
    {
        const QString name = QStringLiteral("speaker-card-") + id;
        auto *scroll = find<QScrollArea>("speaker-attribution-scroll");
        for (int step = 0; step <= 20; ++step) {
            if (auto *found = sheet()->findChild<SpeakerCardView *>(name))
                return found;
            QScrollBar *bar = scroll->verticalScrollBar();
            bar->setValue(std::min(bar->maximum(), bar->value() + bar->pageStep()));
            // The card for the new position is built while events are processed, so looking again
            // without settling could miss it.
            settle();
        }
        ADD_FAILURE() << "no card for " << id.toStdString();
        return nullptr;
    }

    // Sends real key events, one for each character, so the text is added to whatever the field
    // holds. Each key becomes an undo step of its own: typing "Bo" and undoing once leaves "B".
    void typeName(const QString &speakerId, const QString &name)
    {
        QLineEdit *field = card(speakerId)->nameField();
        field->setFocus();
        QTest::keyClicks(field, name);
        settle();
    }

    // The checks for existence and for being enabled keep a click on a dead button from passing
    // unnoticed. A failed assertion leaves only this helper; the calling test runs on and is
    // reported as failed.
    void click(const char *name)
    {
        auto *button = find<QAbstractButton>(name);
        ASSERT_TRUE(button);
        ASSERT_TRUE(button->isEnabled()) << name;
        QTest::mouseClick(button, Qt::LeftButton);
        settle();
    }

    // A check box takes a click only on its box and its text, not on the rest of its row.
    static void toggle(QCheckBox *box)
    {
        ASSERT_TRUE(box);
        QStyleOptionButton option;
        // initFrom() copies the widget's state and rectangle but not its label. Text and icon are
        // filled in by hand because the style works out the clickable area from them.
        option.initFrom(box);
        option.text = box->text();
        option.icon = box->icon();
        option.iconSize = box->iconSize();
        const QRect area = box->style()->subElementRect(QStyle::SE_CheckBoxClickRect, &option, box);
        const bool before = box->isChecked();
        QTest::mouseClick(box, Qt::LeftButton, {}, area.center());
        settle();
        // Comparing with the state from before catches a click that landed outside the box, which
        // would otherwise show up much later as a puzzling stored result.
        EXPECT_NE(box->isChecked(), before) << box->objectName().toStdString();
    }

    // Finds an action by object name because the visible text can change with the speakers' names.
    // It returns null when the menu has no such entry, and callers assert on that.
    static QAction *entry(QMenu *menu, const QString &objectName)
    {
        for (QAction *action : menu->actions()) {
            if (action->objectName() == objectName)
                return action;
        }
        return nullptr;
    }

    // An absent row and a hidden row both read as an empty string, so "no error shown" is a single
    // check. The sheet itself has to be open.
    QString errorRowText() const
    {
        auto *row = sheet()->findChild<QWidget *>(QStringLiteral("speaker-attribution-error-row"));
        return row && row->isVisible() ? sheet()->findChild<QLabel *>(QStringLiteral("speaker-attribution-error"))->text() : QString();
    }

    // Reads the attributions back from the service and not from the sheet, so it proves what was
    // stored. A session without attributions gives an empty list. Segments assigned by hand are
    // marked with a suffix, which tells Bo's own voice apart from speech that was given to him.
    QStringList storedNames(const QString &id)
    {
        QStringList names;
        for (const auto &speaker : awaitTask(service->loadSpeakerAttributions(id)).value_or(QList<core::AttributedSpeaker>()))
            names.append(speaker.name + (speaker.isManualAssignment ? QStringLiteral(" (assigned)") : QString()));
        return names;
    }

    FakeAudioPreviewPlayers players;
    core::StoredSpeaker ana;
    core::SessionSpeakerBundle bundle;
    // Each sessionDataDidChange: its object, and how many sessions were marked identified then.
    QList<std::pair<QString, int>> posted;
};

TEST_F(SpeakerAttributionSheetTest, AReviewWalkedToItsEndIsStoredAndLeavesThePendingList)
{
    const QString id = prepare();
    ASSERT_EQ(view->pendingSessions().size(), 1);
    // Covers the whole path: apply the recognised match, type the other names, choose a voice to
    // remember, assign loose speech, save, and check each store afterwards.
    present();

    EXPECT_EQ(find<QLabel>("speaker-attribution-speaker-count")->text(), QStringLiteral("3 speakers"));
    // The session's recorded minute, as the viewer gives it; the speech found ends at 45 s.
    EXPECT_EQ(find<QLabel>("speaker-attribution-duration")->text(), QStringLiteral("1 min"));
    auto *apply = find<QPushButton>("speaker-attribution-apply-matches");
    ASSERT_TRUE(apply->isVisible());
    EXPECT_EQ(apply->text(), QStringLiteral("Name 1 Recognized Speaker"));
    click("speaker-attribution-apply-matches");
    EXPECT_EQ(card(QStringLiteral("S1"))->nameField()->text(), QStringLiteral("Ana"));
    EXPECT_FALSE(apply->isVisible()) << "no confident match left";

    typeName(QStringLiteral("S2"), QStringLiteral("Bo"));
    typeName(QStringLiteral("S3"), QStringLiteral("Cy"));
    // The box is ticked for S2 and left alone for S3. The last checks of this test rely on that
    // difference: one voice sample is stored and the other is not.
    toggle(card(QStringLiteral("S2"))->findChild<QCheckBox *>(QStringLiteral("speaker-card-remember")));
    EXPECT_TRUE(model()->session().speakers.at(1).rememberVoice);

    // The unassigned speech goes to Bo.
    auto *section = find<QWidget>("speaker-attribution-unassigned");
    ASSERT_TRUE(section);
    auto *assign = find<QToolButton>("speaker-attribution-assign-unassigned");
    EXPECT_FALSE(assign->isVisible()) << "collapsed at first";
    click("speaker-attribution-unassigned-toggle");
    ASSERT_TRUE(assign->isVisible());
    EXPECT_FALSE(assign->isEnabled()) << "nothing selected";
    // The row's check box is named after the segment id without braces. If there were no
    // unassigned segment, value(0) would give a default one and the lookup below would find no
    // such row.
    const QString segment = model()->unassignedSegments().value(0).id.toString(QUuid::WithoutBraces);
    auto *check = sheet()->findChild<QCheckBox *>(QStringLiteral("unassigned-row-check-") + segment);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->text(), QStringLiteral("Unknown"));
    toggle(check);
    ASSERT_TRUE(assign->isEnabled());
    QAction *bo = nullptr;
    // Without this signal the menu would still be empty, as the test never really opens it.
    Q_EMIT assign->menu()->aboutToShow(); // filled as it opens
    for (QAction *action : assign->menu()->actions()) {
        if (action->text() == QLatin1String("Bo"))
            bo = action;
    }
    ASSERT_TRUE(bo);
    bo->trigger();
    settle();
    EXPECT_EQ(check->text(), QStringLiteral("Bo"));

    // Drops what was recorded while the session was being prepared, so the list compared below
    // holds the save's own notifications.
    posted.clear();
    click("speaker-attribution-save");
    // The sheet closes and the session is marked in separate steps, so both are awaited before the
    // stores are read.
    ASSERT_TRUE(spinUntil([&] { return !sheet() && state.identifiedSessions.contains(id); }));
    settle();

    // The three voices come first in the order of the cards, followed by the unassigned segment
    // that was given to Bo by hand.
    EXPECT_EQ(storedNames(id), (QStringList{QStringLiteral("Ana"), QStringLiteral("Bo"), QStringLiteral("Cy"), QStringLiteral("Bo (assigned)")}));
    EXPECT_TRUE(view->pendingSessions().isEmpty());
    EXPECT_FALSE(stores.sessionIndex->sessionIdsWithPendingSpeakerConfirmation().contains(id));
    // The library heard of the session before it left the pending list.
    EXPECT_EQ(posted, (QList<std::pair<QString, int>>{{id, 0}}));
    // Bo's voice is remembered; Cy is known by name only.
    QHash<QString, core::StoredSpeaker> stored;
    for (const auto &speaker : awaitTask(memory->listSpeakers()))
        stored.insert(speaker.name, speaker);
    ASSERT_TRUE(stored.contains(QStringLiteral("Bo")) && stored.contains(QStringLiteral("Cy")));
    // The stored sample is S2's own embedding, so the voice was taken from the right card.
    EXPECT_EQ(stored.value(QStringLiteral("Bo")).embedding, (QList<float>{0, 1}));
    EXPECT_TRUE(stored.value(QStringLiteral("Cy")).embedding.isEmpty());
}

TEST_F(SpeakerAttributionSheetTest, AFailedStoreKeepsTheSheetAndItsNamesUntilSaveNamesStoresThemAgain)
{
    const QString id = prepare();
    present();
    typeName(QStringLiteral("S2"), QStringLiteral("Bo"));

    // A closed gate holds the save inside the store, which gives the test time to look at the
    // sheet in the middle of it. The planted failure comes out once the gate is opened.
    store->attributionGate = std::make_shared<TestGate>(false);
    store->attributionFailure = std::make_exception_ptr(core::SessionServiceError(QStringLiteral("The disk is full.")));
    posted.clear();
    click("speaker-attribution-save");
    // Waiting for the arrival proves that the save has reached the store. Checking the buttons
    // earlier could catch the sheet before it is locked.
    ASSERT_TRUE(spinUntil([&] { return store->attributionGate->arrivals == 1; }));
    // While the store has not answered, nothing can be changed.
    EXPECT_TRUE(sheet()->isVisible());
    EXPECT_FALSE(find<QPushButton>("speaker-attribution-save")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("speaker-attribution-skip")->isEnabled());
    EXPECT_TRUE(card(QStringLiteral("S2"))->nameField()->isReadOnly());
    store->attributionGate->open();

    ASSERT_TRUE(spinUntil([&] { return !errorRowText().isEmpty(); }));
    EXPECT_EQ(errorRowText(), QStringLiteral("Couldn’t finish saving speaker attribution. The disk is full."));
    ASSERT_TRUE(sheet());
    EXPECT_EQ(card(QStringLiteral("S2"))->nameField()->text(), QStringLiteral("Bo"));
    // A failed store must leave no trace: the session is not marked identified, no names can be
    // read back, and what was typed is still in the card so that the user can try again.
    EXPECT_TRUE(state.identifiedSessions.isEmpty());
    EXPECT_TRUE(storedNames(id).isEmpty());
    // The empty object stands for a change that is not tied to one session. The successful save in
    // the test above posts the session's id instead.
    EXPECT_EQ(posted, (QList<std::pair<QString, int>>{{QString(), 0}})) << "a change of all sessions";
    EXPECT_TRUE(dialogs.calls().isEmpty()) << "the reason is on the sheet, not in an alert";

    // The failure is never reset here, so the second attempt relies on the store double having
    // spent it on the first. The gate is still open and does not hold this save.
    click("speaker-attribution-save");
    ASSERT_TRUE(spinUntil([&] { return !sheet() && state.identifiedSessions == QStringList{id}; }));
    // Voices left unnamed are stored under their default names, numbered by position. That is why
    // S3 becomes "Speaker 3" even though S2 has a real name.
    EXPECT_EQ(storedNames(id), (QStringList{QStringLiteral("Speaker 1"), QStringLiteral("Bo"), QStringLiteral("Speaker 3")}));
}

TEST_F(SpeakerAttributionSheetTest, SkippingClosesAtOnceAndStoresTheSkip)
{
    const QString id = prepare();
    present();
    EXPECT_EQ(find<QPushButton>("speaker-attribution-skip")->text(), QStringLiteral("Skip All"));
    // With the gate closed the store cannot have finished, so a sheet that disappears now did not
    // wait for it.
    store->attributionGate = std::make_shared<TestGate>(false);
    click("speaker-attribution-skip");
    ASSERT_TRUE(spinUntil([&] { return !sheet(); })) << "closes before the store answers";
    // The session is marked identified after the skip is stored and not when the sheet closes, so
    // a skip that fails can leave it pending.
    EXPECT_TRUE(state.identifiedSessions.isEmpty());
    store->attributionGate->open();
    ASSERT_TRUE(spinUntil([&] { return state.identifiedSessions == QStringList{id}; }));
    EXPECT_FALSE(stores.sessionIndex->sessionIdsWithPendingSpeakerConfirmation().contains(id));
    EXPECT_TRUE(storedNames(id).isEmpty()) << "a skip names nobody";
    EXPECT_TRUE(view->pendingSessions().isEmpty());
}

TEST_F(SpeakerAttributionSheetTest, AFailedSkipIsAnAlertAndLeavesTheSessionPending)
{
    const QString id = prepare();
    present();
    store->attributionFailure = std::make_exception_ptr(core::SessionServiceError(QStringLiteral("The disk is full.")));
    // The answer is queued before the click because the alert comes up while the skip is being
    // handled. Index 0 is the alert's one choice, "OK".
    dialogs.answerAlert(0);
    click("speaker-attribution-skip");
    // The sheet is already gone when the store reports its failure, so the error row has no place
    // to appear and an alert carries the reason. A failed save, by contrast, keeps the sheet open
    // and uses the row.
    ASSERT_TRUE(spinUntil([&] { return !sheet() && !dialogs.calls().isEmpty(); }));
    EXPECT_EQ(dialogs.calls().constLast().title, QStringLiteral("Couldn’t finish saving speaker attribution."));
    EXPECT_EQ(dialogs.calls().constLast().text, QStringLiteral("The disk is full."));
    EXPECT_EQ(dialogs.calls().constLast().choices, QStringList{QStringLiteral("OK")});
    settle();
    EXPECT_TRUE(state.identifiedSessions.isEmpty());
    // The stored index and the window's list are checked separately, because the session has to
    // stay pending in both.
    EXPECT_TRUE(stores.sessionIndex->sessionIdsWithPendingSpeakerConfirmation().contains(id));
    EXPECT_EQ(view->pendingSessions().size(), 1);
}

class SpeakerAttributionPreviewSheetTest : public SpeakerAttributionSheetTest
{
protected:
    // Walks a preview from opening to a confirmed save. The flag marks the new analysis as made
    // from compressed audio, which changes the wording of the confirmation and nothing else that
    // is checked here.
    void savePreview(bool compressedPreview, const QString &message)
    {
        const QString id = prepare();
        // The revision is read before presenting. It goes in as the analysis to be replaced, and
        // at the end it serves to prove that the stored analysis really changed.
        const core::SpeakerAnalysisRevision stored = awaitTask(service->currentSpeakerAnalysisRevision(id));
        // Set after prepare() has stored the bundle, so it affects the previewed analysis and not
        // the stored one.
        bundle.analyzedCompressedAudio = compressedPreview;
        present(stored);
        auto *skip = find<QPushButton>("speaker-attribution-skip");
        // In a preview the same button abandons the new analysis, so it reads "Cancel" where the
        // ordinary sheet says "Skip All".
        EXPECT_EQ(skip->text(), QStringLiteral("Cancel"));
        EXPECT_TRUE(skip->toolTip().contains(QStringLiteral("Keep default speaker names (Speaker 1, Speaker 2, etc.)")));
        EXPECT_FALSE(find<QToolButton>("speaker-attribution-more")->isVisible()) << "no re-run during a preview";
        typeName(QStringLiteral("S2"), QStringLiteral("Bo"));
        // Index 0 is "Save Analysis", the first of the choices checked below. The answer has to be
        // ready before Save is clicked.
        dialogs.answerAlert(0);
        click("speaker-attribution-save");
        ASSERT_TRUE(spinUntil([&] { return !sheet(); }));
        // Exactly one alert is expected, so a second question or an error shown after the
        // confirmation would fail here.
        ASSERT_EQ(dialogs.calls().size(), 1);
        EXPECT_EQ(dialogs.calls().constFirst().title, QStringLiteral("Save New Speaker Analysis?"));
        EXPECT_EQ(dialogs.calls().constFirst().text, message);
        EXPECT_EQ(dialogs.calls().constFirst().choices, (QStringList{QStringLiteral("Save Analysis"), QStringLiteral("Cancel")}));
        ASSERT_TRUE(spinUntil([&] { return state.identifiedSessions == QStringList{id}; }));
        EXPECT_TRUE(storedNames(id).contains(QStringLiteral("Bo")));
        EXPECT_NE(awaitTask(service->currentSpeakerAnalysisRevision(id)), stored) << "the preview replaced the analysis";
    }
};

TEST_F(SpeakerAttributionPreviewSheetTest, APreviewOfFullQualityAudioKeepsThePreviousAnalysisUntilSaved)
{
    savePreview(false, QStringLiteral("Save this analysis and your speaker assignments? Your previous analysis is kept until you "
                                      "save. Your transcript and recording stay unchanged."));
}

TEST_F(SpeakerAttributionPreviewSheetTest, APreviewOfCompressedAudioWarnsThatTheFullQualityAnalysisIsLost)
{
    savePreview(true, QStringLiteral("This replaces the original full-quality speaker analysis with analysis of the available "
                                     "recording, which may be compressed. The original analysis cannot be restored. Your "
                                     "transcript and recording stay unchanged."));
}

TEST_F(SpeakerAttributionSheetTest, APreviewOfAnAnalysisThatChangedMeanwhileStoresNothing)
{
    const QString id = prepare();
    const core::SpeakerAnalysisRevision stored = awaitTask(service->currentSpeakerAnalysisRevision(id));
    present(stored);
    // Another analysis of the session is stored while the preview is open.
    core::SessionSpeakerBundle other = bundle;
    other.speakerData.removeLast();
    ASSERT_TRUE(awaitTask(service->persistDetectedSpeakerBundle(other)));
    typeName(QStringLiteral("S2"), QStringLiteral("Bo"));
    // The user confirms the save, and the save is refused afterwards. The confirmation alone does
    // not protect an analysis stored in the meantime; the revision does.
    dialogs.answerAlert(0);
    click("speaker-attribution-save");
    ASSERT_TRUE(spinUntil([&] { return !errorRowText().isEmpty(); }));
    EXPECT_EQ(errorRowText(), QStringLiteral("Speaker analysis changed. Reopen speaker identification."));
    EXPECT_TRUE(sheet());
    EXPECT_TRUE(storedNames(id).isEmpty());
    EXPECT_TRUE(state.identifiedSessions.isEmpty());

    // Cancelling the preview stores nothing either.
    click("speaker-attribution-skip");
    ASSERT_TRUE(spinUntil([&] { return !sheet(); }));
    settle();
    EXPECT_TRUE(storedNames(id).isEmpty());
    EXPECT_TRUE(state.identifiedSessions.isEmpty());
    EXPECT_TRUE(stores.sessionIndex->sessionIdsWithPendingSpeakerConfirmation().contains(id));
}

TEST_F(SpeakerAttributionSheetTest, AHostOfAnOlderRequestDismissesItselfAndShowsLoading)
{
    prepare();
    present();
    const QString shownSession = bundle.sessionId;
    // A host built for another session's bundle, as an older request left it.
    LibrarySpeakerAttributionSheetInputs inputs;
    inputs.bundle = fixtureBundle(QStringLiteral("20250101-080000"));
    // One less than the current revision makes this host out of date from the start, although its
    // bundle is complete.
    inputs.requestRevision = state.requestRevision - 1;
    int dismissals = 0;
    // Counts the dismissals instead of closing anything, so the test sees the request itself. The
    // counter is declared before the host and therefore outlives it.
    inputs.dismiss = [&] { ++dismissals; };
    // The factory is called directly and the test owns the widget, so this host exists beside the
    // sheet that the window is presenting.
    std::unique_ptr<QWidget> older(factories.speakerAttributionSheet(*view, inputs));
    older->show();
    ASSERT_TRUE(spinUntil([&] { return dismissals == 1; }));
    settle();
    auto *wrapper = qobject_cast<SpeakerAttributionViewWrapper *>(older.get());
    ASSERT_TRUE(wrapper);
    // No view model means that the stale bundle was never turned into an editable sheet. The host
    // shows its loading label instead.
    EXPECT_FALSE(wrapper->viewModel());
    auto *loading = wrapper->findChild<QLabel *>(QStringLiteral("speaker-attribution-loading-label"));
    ASSERT_TRUE(loading);
    EXPECT_TRUE(loading->isVisible());
    EXPECT_EQ(loading->text(), QStringLiteral("Loading…"));
    // The presented sheet of the newer request stays.
    EXPECT_TRUE(sheet());
    // Dismissing the old host must not touch the presentation that replaced it, so both the flag
    // and the session id are compared with the newer request.
    EXPECT_TRUE(state.presentation.isPresented);
    EXPECT_EQ(state.presentation.sessionID, shownSession);
}

class SpeakerAttributionShortcutTest : public SpeakerAttributionSheetTest
{
protected:
    // Names S1 (Apply) and S2 (typed), puts the focus on `focus` and presses Ctrl+Z.
    void pressUndoWithFocusOn(const QString &focus, bool reviewUndone)
    {
        prepare();
        present();
        sheet()->activateWindow();
        // Focus and shortcuts work only in the active window. Without this wait the key could be
        // lost and the false case would pass for the wrong reason.
        ASSERT_TRUE(QTest::qWaitForWindowActive(sheet()));
        click("speaker-attribution-apply-matches");
        typeName(QStringLiteral("S2"), QStringLiteral("Bo"));
        // Opens the unassigned section so that its name field is shown and can take the focus in
        // the case that needs it.
        click("speaker-attribution-unassigned-toggle");
        // The name field is fetched through S2's card because several cards have one. Other
        // targets are looked up by their object name in the whole sheet.
        QWidget *target = focus == QLatin1String("speaker-card-name") ? card(QStringLiteral("S2"))->nameField()
                                                                      : sheet()->findChild<QWidget *>(focus);
        ASSERT_TRUE(target);
        target->setFocus();
        settle();
        ASSERT_EQ(QApplication::focusWidget(), target);
        auto *undo = find<QPushButton>("speaker-attribution-undo");
        // The shortcut is empty exactly when a name field has the focus. While Undo held Ctrl+Z,
        // the button would take the key before the field could undo its own typing.
        EXPECT_EQ(undo->shortcut().isEmpty(), !reviewUndone) << "Undo carries Ctrl+Z only while no name field has the focus";
        const auto anaBefore = model()->session().speakers.at(0).name;
        QTest::keyClick(target, Qt::Key_Z, Qt::ControlModifier);
        if (reviewUndone) {
            EXPECT_TRUE(undo->isDown()) << "the key went to Undo";
            // A button's shortcut clicks it once its press has been shown (a tenth of a second).
            ASSERT_TRUE(spinUntil([&] { return model()->canRedo(); }));
            // S2's name was typed as two keys, so one undo step leads from "Bo" back to "B". Ana's
            // name, applied earlier, is untouched by that step.
            EXPECT_EQ(model()->session().speakers.at(1).name, std::optional<QString>(QStringLiteral("B"))) << "the last keystroke undone";
            auto *redo = find<QPushButton>("speaker-attribution-redo");
            EXPECT_EQ(redo->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
            QTest::keyClick(target, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
            ASSERT_TRUE(spinUntil([&] { return model()->session().speakers.at(1).name == std::optional<QString>(QStringLiteral("Bo")); }))
                << "and redone";
        } else {
            // Undo taking the key would show it pressed at once (its click follows).
            settle();
            EXPECT_FALSE(undo->isDown());
            EXPECT_FALSE(model()->canRedo());
            // S1 was named before S2, so its name would change only if several steps had been
            // undone. Together with canRedo() this shows that the model's history was not used.
            EXPECT_EQ(model()->session().speakers.at(0).name, anaBefore) << "the review's steps stay";
        }
    }
};

TEST_F(SpeakerAttributionShortcutTest, CtrlZInACardsNameFieldUndoesTheTyping)
{
    pressUndoWithFocusOn(QStringLiteral("speaker-card-name"), false);
}

TEST_F(SpeakerAttributionShortcutTest, CtrlZInTheNewNameFieldIsTheFieldsOwn)
{
    pressUndoWithFocusOn(QStringLiteral("speaker-attribution-unassigned-name"), false);
}

TEST_F(SpeakerAttributionShortcutTest, CtrlZElsewhereUndoesTheReviewAndCtrlShiftZRedoesIt)
{
    pressUndoWithFocusOn(QStringLiteral("speaker-attribution-save"), true);
}

// Return or Enter in a name field adds nothing and saves nothing: the user typing the first of
// several names keeps the sheet and the others still to type. (Two cards named alike would
// also have asked about duplicates, an alert nobody answers here.)
TEST_F(SpeakerAttributionSheetTest, ReturnInANameFieldNeitherSavesNorClosesTheSheet)
{
    const QString id = prepare();
    present();
    sheet()->activateWindow();
    struct Case { const char *what; QString speaker; };
    // The first and last cards and the separate field for unassigned speech are tried in turn,
    // with an empty speaker id standing for that last field. The sheet stays open between the
    // cases, so a sheet closed by one would stop the test there.
    for (const Case &c : {Case{"first card", QStringLiteral("S1")}, Case{"last card", QStringLiteral("S3")},
                          Case{"new name for unassigned speech", QString()}}) {
        SCOPED_TRACE(c.what);
        QLineEdit *field = nullptr;
        if (c.speaker.isEmpty()) {
            click("speaker-attribution-unassigned-toggle");
            field = find<QLineEdit>("speaker-attribution-unassigned-name");
        } else {
            field = card(c.speaker)->nameField();
        }
        ASSERT_TRUE(field);
        field->setFocus();
        QTest::keyClicks(field, QStringLiteral("Dana"));
        // Return and the keypad's Enter are different key codes, and a dialog's default button
        // answers to both, so each is sent on its own.
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
            QTest::keyClick(field, key);
            settle();
            ASSERT_TRUE(sheet() && sheet()->isVisible()) << "the sheet stays open";
            EXPECT_FALSE(model()->isSaving());
            EXPECT_FALSE(model()->hasCompleted());
        }
        EXPECT_EQ(field->text(), QStringLiteral("Dana"));
    }
    // Checked after the loop as well, because a save that started late would show up in the store
    // and not in the model's flags.
    EXPECT_TRUE(storedNames(id).isEmpty());
    EXPECT_TRUE(state.identifiedSessions.isEmpty());
    EXPECT_TRUE(dialogs.calls().isEmpty());
    // The name reached the model while it was being typed, so Return is not needed to commit it.
    EXPECT_EQ(model()->session().speakers.at(0).name, std::optional<QString>(QStringLiteral("Dana")));
}

// The header writes the session's date in the medium style with the short time, as the speaker
// history's rows do.
TEST_F(SpeakerAttributionSheetTest, TheHeaderDateIsTheMediumDateWithTheShortTime)
{
    prepare();
    present();
    auto *date = find<QLabel>("speaker-attribution-date");
    ASSERT_TRUE(date);
    EXPECT_EQ(date->text(), core::mediumDateShortTimeText(QDateTime(QDate(2025, 3, 14), QTime(9, 0)), state.locale()));
    // The line above compares against the shared helper and would still pass if the helper itself
    // changed its style. The literal start pins the format; the time is left out of it.
    EXPECT_TRUE(date->text().startsWith(QStringLiteral("Mar 14, 2025, "))) << date->text().toStdString();
    EXPECT_EQ(date->accessibleName(), date->text());
}

TEST_F(SpeakerAttributionSheetTest, ControlsFollowTheReviewsState)
{
    prepare(/*withAudio=*/true);
    present();
    auto *more = find<QToolButton>("speaker-attribution-more");
    ASSERT_TRUE(more->isVisible()) << "retained audio offers the re-run";
    // The actions are fetched once and kept. The checks below therefore also require the sheet to
    // update the existing entries rather than replace them.
    QAction *rerun = entry(more->menu(), QStringLiteral("speaker-attribution-rerun"));
    QAction *note = entry(more->menu(), QStringLiteral("speaker-attribution-rerun-note"));
    ASSERT_TRUE(rerun && note);
    EXPECT_TRUE(rerun->isEnabled());
    EXPECT_FALSE(note->isVisible());
    EXPECT_FALSE(find<QPushButton>("speaker-attribution-undo")->isEnabled());

    typeName(QStringLiteral("S2"), QStringLiteral("Bo"));
    EXPECT_FALSE(rerun->isEnabled()) << "unsaved edits";
    EXPECT_TRUE(note->isVisible());
    rerun->trigger(); // refused, even from a menu opened before
    settle();
    EXPECT_TRUE(sheet());
    // Each typed key is its own step, so "Bo" needs two clicks. The loop runs until Undo is
    // disabled instead of relying on that number.
    while (find<QPushButton>("speaker-attribution-undo")->isEnabled())
        click("speaker-attribution-undo");
    EXPECT_TRUE(rerun->isEnabled());
    EXPECT_FALSE(note->isVisible());
    EXPECT_TRUE(find<QPushButton>("speaker-attribution-redo")->isEnabled());

    // During the save: Undo, Redo, Save Names and the re-run are off; Skip and Apply stay.
    store->revisionGate = std::make_shared<TestGate>(false);
    // Replaces the check that runs before saving with one that waits at a closed gate. The save is
    // then held before anything goes to the store, a stage at which Skip is still allowed; once
    // the store itself is working, Skip is disabled too.
    model()->setValidateBeforeSaving([this]() -> QCoro::Task<> { co_await store->revisionGate->pass(); });
    // Redoes one of the two typed keys, which leaves one step to undo and one to redo. Undo and
    // Redo being disabled below is then due to the save and not to an empty history.
    click("speaker-attribution-redo");
    click("speaker-attribution-save");
    ASSERT_TRUE(spinUntil([&] { return model()->isSaving(); }));
    EXPECT_FALSE(find<QPushButton>("speaker-attribution-undo")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("speaker-attribution-redo")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("speaker-attribution-save")->isEnabled());
    EXPECT_FALSE(rerun->isEnabled());
    EXPECT_TRUE(find<QPushButton>("speaker-attribution-skip")->isEnabled());
    EXPECT_TRUE(find<QPushButton>("speaker-attribution-apply-matches")->isEnabled());
    store->revisionGate->open();
    ASSERT_TRUE(spinUntil([&] { return !sheet(); }));
}

TEST_F(SpeakerAttributionSheetTest, TheRerunClosesTheSheetAndAsksForAFreshAnalysis)
{
    const QString id = prepare(/*withAudio=*/true);
    present();
    // The entry is enabled here because nothing has been edited; unsaved names would disable it.
    QAction *rerun = entry(find<QToolButton>("speaker-attribution-more")->menu(), QStringLiteral("speaker-attribution-rerun"));
    ASSERT_TRUE(rerun);
    rerun->trigger();
    ASSERT_TRUE(spinUntil([&] { return !sheet() && !state.attributionRequests.isEmpty(); }));
    EXPECT_EQ(state.attributionRequests.constLast().sessionId, id);
    // The flag is what tells a new analysis apart from a plain request to show the sheet for the
    // same session.
    EXPECT_TRUE(state.attributionRequests.constLast().rerun);
    EXPECT_TRUE(storedNames(id).isEmpty());
}

TEST_F(SpeakerAttributionSheetTest, TheSpeakerMarkedAsMeIsTheSessionsLocalUser)
{
    const QString id = prepare();
    present();
    // S1 has to be tied to the stored Ana before it is marked as the user. The last check expects
    // the session to be bound to exactly her id.
    click("speaker-attribution-apply-matches"); // S1 is Ana
    SpeakerCardView *first = card(QStringLiteral("S1"));
    QAction *me = entry(first->identifyMenu(), QStringLiteral("speaker-card-this-is-me"));
    ASSERT_TRUE(me);
    me->trigger();
    settle();
    // The card is looked up again after the change, so the checks do not depend on the earlier
    // card object still being the one shown.
    first = card(QStringLiteral("S1"));
    auto *title = first->findChild<QLabel *>(QStringLiteral("speaker-card-title"));
    auto *local = first->findChild<QLabel *>(QStringLiteral("speaker-card-local-user"));
    EXPECT_EQ(title->text(), core::SpeakerResolver::microphoneDisplayName());
    EXPECT_TRUE(local->isVisible());
    // The name row and the remember box make no sense for the local user, so both have to be
    // hidden and not merely disabled.
    EXPECT_FALSE(first->findChild<QWidget *>(QStringLiteral("speaker-card-name-row"))->isVisible());
    EXPECT_FALSE(first->findChild<QWidget *>(QStringLiteral("speaker-card-remember"))->isVisible());

    click("speaker-attribution-save");
    ASSERT_TRUE(spinUntil([&] { return state.identifiedSessions == QStringList{id}; }));
    const auto snapshot = awaitTask(service->fetchSpeakerPresentationSnapshot(id));
    EXPECT_EQ(snapshot.localUserBinding.boundSpeakerId(), std::optional<QUuid>(ana.id));
}

TEST_F(SpeakerAttributionSheetTest, VoicesThatCouldNotBeRememberedAreNamedOnceTheNamesAreStored)
{
    const QString id = prepare();
    // A voice the speaker memory refuses: its sample is silent.
    bundle.speakerData[2].embedding = {0, 0};
    present();
    typeName(QStringLiteral("S3"), QStringLiteral("Cy"));
    toggle(card(QStringLiteral("S3"))->findChild<QCheckBox *>(QStringLiteral("speaker-card-remember")));
    dialogs.answerAlert(0);
    click("speaker-attribution-save");
    ASSERT_TRUE(spinUntil([&] { return !sheet() && !dialogs.calls().isEmpty(); }));
    // The refused voice does not undo the save: the session is identified and the name is stored.
    // The alert merely lists the names whose voices were left out.
    EXPECT_EQ(state.identifiedSessions, QStringList{id});
    EXPECT_TRUE(storedNames(id).contains(QStringLiteral("Cy")));
    EXPECT_EQ(dialogs.calls().constLast().title, QStringLiteral("Some voices weren’t remembered"));
    EXPECT_TRUE(dialogs.calls().constLast().text.endsWith(QStringLiteral(": Cy"))) << dialogs.calls().constLast().text.toStdString();
}

// A screen reader toggles the box without clicking it: the review hears it all the same.
TEST_F(SpeakerAttributionSheetTest, TheRememberToggleAnswersAssistiveTechnologies)
{
    prepare();
    present();
    typeName(QStringLiteral("S2"), QStringLiteral("Bo"));
    auto *box = card(QStringLiteral("S2"))->findChild<QCheckBox *>(QStringLiteral("speaker-card-remember"));
    ASSERT_TRUE(box);
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(box);
    ASSERT_TRUE(accessible && accessible->actionInterface());
    for (const bool expected : {true, false}) {
        // The toggle action changes the check state without emitting clicked(). A handler
        // connected to clicks alone would leave rememberVoice unchanged, and the first round would
        // fail. The second round checks the way back to false.
        accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        settle();
        EXPECT_EQ(model()->session().speakers.at(1).rememberVoice, expected);
        EXPECT_EQ(box->isChecked(), expected);
    }
}

TEST_F(SpeakerAttributionSheetTest, NamesAreShownAsTyped)
{
    prepare();
    present();
    // The name has both markup and an ampersand, because labels, buttons, menus and tooltips each
    // treat one or the other specially.
    const QString name = QStringLiteral("<b>Bo</b> & Co");
    typeName(QStringLiteral("S2"), name);
    SpeakerCardView *bo = card(QStringLiteral("S2"));
    auto *title = bo->findChild<QLabel *>(QStringLiteral("speaker-card-title"));
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    EXPECT_EQ(title->text(), name);
    auto *remember = bo->findChild<QCheckBox *>(QStringLiteral("speaker-card-remember"));
    // Buttons read a single & as the mark of a keyboard mnemonic, so the visible text doubles it.
    // The accessible name is read out as it is and keeps one.
    EXPECT_EQ(remember->text(), QStringLiteral("Remember <b>Bo</b> && Co's voice"));
    EXPECT_EQ(remember->accessibleName(), QStringLiteral("Remember <b>Bo</b> & Co's voice"));
    QAction *merge = entry(card(QStringLiteral("S1"))->identifyMenu(), QStringLiteral("speaker-card-merge-S2"));
    ASSERT_TRUE(merge);
    // Menu entries follow the same rule for the ampersand. The 10 seconds are S2's total speech
    // from the fixture.
    EXPECT_EQ(merge->text(), QStringLiteral("<b>Bo</b> && Co (10 s)"));
    // A tooltip is shown as rich text when it looks like markup, so the typed tag must not appear
    // there in raw form.
    EXPECT_FALSE(title->toolTip().contains(QStringLiteral("<b>Bo")));
}

TEST_F(SpeakerAttributionSheetTest, TheTimelineDrawsEverySegmentAndPreviewsTheOneClicked)
{
    prepare(/*withAudio=*/true);
    present();
    SpeakerTimelineView *timeline = host()->view()->timeline();
    // Turns off the brightening, so the opacities read after the click are final values and not
    // frames of an animation.
    timeline->setReduceMotion(true);
    EXPECT_EQ(timeline->accessibleName(), QStringLiteral("Speaker timeline"));
    EXPECT_EQ(timeline->accessibleDescription(), QStringLiteral("Shows when each speaker was talking during the session"));
    const auto bars = timeline->bars();
    // Three voices with five segments of two seconds each make 15 bars. The unassigned interval
    // gets none.
    ASSERT_EQ(bars.size(), 15);
    for (const auto &bar : bars) {
        EXPECT_GE(bar.rect.width(), 2);
        EXPECT_DOUBLE_EQ(bar.opacity, 0.7);
    }
    // Indexes 0–4 belong to S1 and 5–9 to S2, so index 6 is the segment from 12 to 14 seconds. The
    // bar is copied because the list is asked for again after the click.
    const auto target = bars.at(6); // S2's second segment
    QTest::mouseClick(timeline, Qt::LeftButton, {}, target.rect.center().toPoint());
    ASSERT_TRUE(spinUntil([&] { return model()->playingSegmentId() == target.segment.id; }));
    settle();
    for (const auto &bar : timeline->bars())
        EXPECT_DOUBLE_EQ(bar.opacity, bar.segment.id == target.segment.id ? 1.0 : 0.7);
}

// What the timeline paints: a segment too short to see still shows 2 points wide at its place
// (such bars are filled as whole pixels, the quick way for thousands of segments), a long one
// as long as it lasts, and the bar being played opaque.
TEST(SpeakerTimelinePaintTest, ShortAndLongBarsShowWhereTheSpeakerTalks)
{
    core::UnidentifiedSpeaker speaker;
    speaker.id = QStringLiteral("S1");
    speaker.color = core::SpeakerColor::palette(0);
    const core::SpeakerSegment longer{QUuid::createUuid(), 0, 600, QStringLiteral("words")};
    const core::SpeakerSegment brief{QUuid::createUuid(), 1800, 1800.5, QStringLiteral("words")};
    speaker.segments = {longer, brief};
    core::SessionSpeakerAttribution session;
    // 3600 seconds on a width of 600 make 6 seconds per point. The long segment then covers 0 to
    // 100, and the brief one starts at 300 and would be less than a tenth of a point wide.
    session.duration = 3600;
    session.speakers = {speaker};
    SpeakerTimelineView timeline;
    timeline.setReduceMotion(true);
    timeline.resize(600, 40);
    timeline.setSession(session);
    // Renders the widget and reads the colours along its middle row, so a test can ask what is
    // painted at a given x. It is called again after each change to get a new picture.
    const auto row = [&] {
        const QImage image = timeline.grab().toImage();
        QList<QRgb> pixels;
        for (int x = 0; x < image.width(); ++x)
            pixels.append(image.pixel(x, image.height() / 2));
        return pixels;
    };
    const QList<QRgb> resting = row();
    // Point 450 stands for 2700 seconds, where nobody speaks, so it gives the background colour
    // that the other points are compared with.
    const QRgb track = resting.at(450);
    EXPECT_NE(resting.at(50), track) << "the first ten minutes";
    // Points 99 and 110 stand for 594 and 660 seconds, just before and just after the end of the
    // long segment at 600.
    EXPECT_NE(resting.at(99), track);
    EXPECT_EQ(resting.at(110), track);
    EXPECT_NE(resting.at(300), track) << "half a second, half-way: 2 points wide";
    EXPECT_NE(resting.at(301), track);
    // Points 298 and 303 show that the widened bar does not spread. The direct neighbours, 299 and
    // 302, are left unchecked.
    EXPECT_EQ(resting.at(298), track);
    EXPECT_EQ(resting.at(303), track);
    EXPECT_NE(resting.at(300), speaker.color.color().rgb()) << "at 70 %";

    timeline.setPlayingSegmentId(brief.id);
    const QList<QRgb> playing = row();
    EXPECT_EQ(playing.at(300), speaker.color.color().rgb()) << "opaque while played";
    // The other bar keeps its resting colour, so only the played segment lights up.
    EXPECT_EQ(playing.at(50), resting.at(50));
}

// The bar of the sample being played brightens over a fifth of a second; at once when the
// desktop asks for reduced motion (the application's general effects turned off).
class SpeakerAttributionMotionTest : public SpeakerAttributionSheetTest
{
protected:
    void TearDown() override
    {
        // The setting belongs to the whole application and would leak into later tests. It is put
        // back after the base class has taken the window down.
        SpeakerAttributionSheetTest::TearDown();
        QApplication::setEffectEnabled(Qt::UI_General, effects);
    }

    void playWith(bool reduceMotion)
    {
        // Set before the sheet is built, so that the timeline finds the chosen setting when it is
        // made.
        QApplication::setEffectEnabled(Qt::UI_General, !reduceMotion);
        prepare(/*withAudio=*/true);
        present();
        SpeakerTimelineView *timeline = host()->view()->timeline();
        ASSERT_TRUE(timeline->isVisible());
        EXPECT_EQ(timeline->reduceMotion(), reduceMotion) << "read from the desktop's setting";
        auto *animation = timeline->findChild<QVariantAnimation *>();
        ASSERT_TRUE(animation);
        const auto target = timeline->bars().at(6);
        // The timeline hears of the new sample first; what it shows then is its first frame.
        std::optional<double> first;
        bool animating = false;
        QObject::connect(model(), &SpeakerAttributionViewModel::playingSegmentIdChanged, timeline, [&] {
            for (const auto &bar : timeline->bars()) {
                // Only the first signal for the clicked bar is recorded. Later ones, such as the
                // one at the end of playback, must not overwrite the opacity and the animation
                // state captured here.
                if (bar.segment.id == target.segment.id && !first) {
                    first = bar.opacity;
                    animating = animation->state() == QAbstractAnimation::Running;
                }
            }
        });
        QTest::mouseClick(timeline, Qt::LeftButton, {}, target.rect.center().toPoint());
        ASSERT_TRUE(spinUntil([&] { return first.has_value(); }));
        if (reduceMotion) {
            EXPECT_DOUBLE_EQ(*first, 1.0) << "lit at once";
            EXPECT_FALSE(animating);
        } else {
            EXPECT_DOUBLE_EQ(*first, 0.7) << "brightens from the resting opacity";
            EXPECT_TRUE(animating);
        }
        // An animation that never started also counts as stopped, so this wait serves both cases.
        // Both have to end in the same picture.
        ASSERT_TRUE(spinUntil([&] { return animation->state() == QAbstractAnimation::Stopped; }));
        for (const auto &bar : timeline->bars())
            EXPECT_DOUBLE_EQ(bar.opacity, bar.segment.id == target.segment.id ? 1.0 : 0.7);
    }

    // Initialised when the fixture is constructed, before any test code changes the setting, so it
    // holds the value that TearDown() restores.
    const bool effects = QApplication::isEffectEnabled(Qt::UI_General);
};

TEST_F(SpeakerAttributionMotionTest, ThePlayingBarIsLitAtOnceUnderReducedMotion)
{
    playWith(/*reduceMotion=*/true);
}

TEST_F(SpeakerAttributionMotionTest, ThePlayingBarBrightensOtherwise)
{
    playWith(/*reduceMotion=*/false);
}

// One line of system audio, `seconds` long from `start`.
core::TranscriptEntry line(int id, double start, const QString &words)
{
    core::TranscriptEntry e;
    e.id = id;
    // The wall-clock time follows the offset in the session, from a fixed base: a line at 12
    // seconds is stamped 12000 ms after it.
    e.timestamp = QDateTime::fromMSecsSinceEpoch(1700000000000 + qint64(start * 1000));
    e.source = core::AudioSource::systemAudio;
    e.phase = core::TranscriptEntryPhase::final;
    e.start = start;
    // The two seconds match the segments built for these lines in the test below, which run from
    // the line's start to start + 2.
    e.duration = 2;
    e.text = words;
    return e;
}

TEST_F(SpeakerAttributionSheetTest, EditSpeakersShowsThePeopleNamesAndColoursTheViewerShows)
{
    // Three voices, two of them named Ana and Bo; then, in the viewer, Bo's second line was
    // given to Cleo. The viewer shows Ana, Bo, Cleo and the third voice.
    ana = addSpeaker(QStringLiteral("Ana"), {1, 0});
    const core::StoredSpeaker bo = addSpeaker(QStringLiteral("Bo"), {0, 1});
    const core::StoredSpeaker cleo = addSpeaker(QStringLiteral("Cleo"), {-1, 0});
    core::LibrarySession session = addSession(QDateTime(QDate(2025, 3, 14), QTime(9, 0)), QStringLiteral("Planning"), 60);
    const QList<core::TranscriptEntry> lines{line(1, 0, QStringLiteral("good morning everyone")),
                                             line(2, 10, QStringLiteral("thanks for joining")),
                                             line(3, 12, QStringLiteral("the budget was approved")),
                                             line(4, 20, QStringLiteral("let us begin"))};
    awaitTask(service->saveSession(session, lines));
    // Runs parallel to the lines above: entry i names the voice that spoke line i. The second and
    // third lines share speaker-2, and the later reassignment splits them.
    const QStringList voices{QStringLiteral("speaker-1"), QStringLiteral("speaker-2"), QStringLiteral("speaker-2"),
                             QStringLiteral("speaker-3")};
    bundle = core::SessionSpeakerBundle();
    bundle.sessionId = session.id;
    for (const auto &[label, embedding] : {std::pair{QStringLiteral("speaker-1"), QList<float>{1, 0}},
                                           std::pair{QStringLiteral("speaker-2"), QList<float>{0, 1}},
                                           std::pair{QStringLiteral("speaker-3"), QList<float>{0.6f, -0.8f}}}) {
        // Created with no speech at all. The loop below fills in segments and duration from the
        // transcript, so the analysis and the lines agree.
        core::SpeakerSessionData data = voice(label, embedding, 0, 0, QString());
        data.source = core::AudioSource::systemAudio;
        bundle.speakerData.append(data);
    }
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const core::TranscriptEntry &spoken = lines.at(i);
        const int index = voices.at(i) == QLatin1String("speaker-1") ? 0 : voices.at(i) == QLatin1String("speaker-2") ? 1 : 2;
        bundle.speakerData[index].segments.append({QUuid::createUuid(), spoken.start, spoken.start + 2, spoken.text});
        bundle.speakerData[index].totalSpeechDuration += 2;
        // Each line is recorded both as a segment of its voice and as an activity interval. Both
        // use the same times and source, so the spoken text can be matched to the voice.
        bundle.activityIntervals.append(
            {spoken.start, spoken.start + 2, core::SpeakerActivityKind::speaker, voices.at(i), core::AudioSource::systemAudio});
    }
    ASSERT_TRUE(awaitTask(service->persistDetectedSpeakerBundle(bundle)));
    const auto named = [&](const QString &voiceId, const core::StoredSpeaker &speaker) {
        core::AttributedSpeaker attributed;
        attributed.sessionSpeakerId = voiceId;
        attributed.name = speaker.name;
        attributed.knownSpeakerId = speaker.id;
        return attributed;
    };
    // speaker-3 is left out on purpose: its card has to appear without a name and with an ordinary
    // palette colour.
    ASSERT_TRUE(awaitTask(service->saveSpeakerAttributions(session.id, {named(QStringLiteral("speaker-1"), ana),
                                                                         named(QStringLiteral("speaker-2"), bo)})));
    awaitTask(service->reassignSegmentSpeakers(session.id, {3}, cleo.id));
    // "Edit Speakers…" presents the stored analysis.
    bundle = *awaitTask(service->loadSpeakerBundle(session.id));
    makeView();
    showAndLoad();
    present();

    EXPECT_EQ(find<QLabel>("speaker-attribution-speaker-count")->text(), QStringLiteral("4 speakers"));
    // A person without a detected voice gets a card named after the stored speaker's id, not after
    // a voice label. The count of four is the three voices plus Cleo.
    const QString cleoCard = QStringLiteral("uuid:") + cleo.id.toString(QUuid::WithoutBraces);
    struct Shown
    {
        QString card;
        QString name;
        QStringList words;
        core::SpeakerColor color;
    };
    const Shown people[] = {
        {QStringLiteral("speaker-1"), QStringLiteral("Ana"), {QStringLiteral("good morning everyone")},
         core::SpeakerColor::token(core::SpeakerTimelineIdentity::storedSpeaker(ana.id))},
        {QStringLiteral("speaker-2"), QStringLiteral("Bo"), {QStringLiteral("thanks for joining")},
         core::SpeakerColor::token(core::SpeakerTimelineIdentity::storedSpeaker(bo.id))},
        {cleoCard, QStringLiteral("Cleo"), {QStringLiteral("the budget was approved")},
         core::SpeakerColor::token(core::SpeakerTimelineIdentity::storedSpeaker(cleo.id))},
        {QStringLiteral("speaker-3"), QString(), {QStringLiteral("let us begin")}, core::SpeakerColor()},
    };
    for (const Shown &person : people) {
        SCOPED_TRACE(person.card.toStdString());
        SpeakerCardView *shown = card(person.card);
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->nameField()->text(), person.name);
        QStringList words;
        core::SpeakerColor color;
        // Collects the words of the matching speaker. If no speaker had the card's id, the list
        // would stay empty and the comparison below would fail.
        for (const auto &speaker : model()->session().speakers) {
            if (speaker.id != person.card)
                continue;
            color = speaker.color;
            for (const auto &segment : speaker.segments)
                words.append(segment.text);
        }
        EXPECT_EQ(words, person.words);
        if (person.color.kind() != core::SpeakerColor::Kind::unallocated)
            EXPECT_EQ(color, person.color);
        else
            EXPECT_EQ(color.kind(), core::SpeakerColor::Kind::palette);
    }
    EXPECT_FALSE(find<QPushButton>("speaker-attribution-apply-matches")->isVisible()) << "nobody is left to recognise";
    // Names that are already stored have to load as the starting state. Otherwise the sheet would
    // count as edited before the user touched it.
    EXPECT_FALSE(model()->hasUnsavedEdits()) << "the names shown are the ones stored";
}

TEST_F(SpeakerAttributionSheetTest, AssistiveTechnologiesReadPlainTextAndFieldsNamedAfterTheirVoice)
{
    prepare(/*withAudio=*/true);
    present();
    typeName(QStringLiteral("S2"), QStringLiteral("<b>Bo</b>"));
    QLineEdit *field = card(QStringLiteral("S2"))->nameField();
    QAccessibleInterface *accessibleField = QAccessible::queryAccessibleInterface(field);
    ASSERT_TRUE(accessibleField);
    // The field is named after the voice's position, so its name stays put while the user types.
    // What was typed is the field's value.
    EXPECT_EQ(accessibleField->text(QAccessible::Name), QStringLiteral("Name of Speaker 2")) << "not after what was typed";
    EXPECT_EQ(accessibleField->text(QAccessible::Value), QStringLiteral("<b>Bo</b>"));

    int described = 0;
    for (QWidget *widget : host()->findChildren<QWidget *>()) {
        // Tooltips may hold markup, and an accessible description that falls back on them would
        // have the tags read aloud. Each widget with a tooltip is therefore checked for a
        // description in plain words.
        if (widget->toolTip().isEmpty())
            continue;
        ++described;
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(widget);
        ASSERT_TRUE(accessible);
        const QString description = accessible->text(QAccessible::Description);
        EXPECT_FALSE(description.contains(QStringLiteral("<p"))) << widget->objectName().toStdString() << ": "
                                                                 << description.toStdString();
        EXPECT_FALSE(description.isEmpty()) << widget->objectName().toStdString();
    }
    // Guards against an empty pass: with no tooltips in the sheet the loop would check nothing.
    EXPECT_GT(described, 5);
    auto *more = find<QWidget>("speaker-attribution-more");
    ASSERT_TRUE(more);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(more)->text(QAccessible::Description), QStringLiteral("More"));
    auto *title = card(QStringLiteral("S2"))->findChild<QLabel *>(QStringLiteral("speaker-card-title"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(title)->text(QAccessible::Description), QStringLiteral("<b>Bo</b>"));
}

TEST_F(SpeakerAttributionSheetTest, EveryControlOfTheSheetHasANameForAssistiveTechnologies)
{
    prepare(/*withAudio=*/true);
    present();
    // Cards are built as they are scrolled to. Without visiting all three, the search below could
    // miss the controls of those further down.
    for (const QString &id : {QStringLiteral("S1"), QStringLiteral("S2"), QStringLiteral("S3")})
        ASSERT_TRUE(card(id));
    click("speaker-attribution-unassigned-toggle");
    int controls = 0;
    for (QWidget *widget : host()->findChildren<QWidget *>()) {
        // The kinds of widget a user can operate, menus and the timeline included. Plain labels
        // and containers are passed over.
        const bool control = qobject_cast<QAbstractButton *>(widget) || qobject_cast<QLineEdit *>(widget)
            || qobject_cast<QMenu *>(widget) || qobject_cast<SpeakerTimelineView *>(widget) || qobject_cast<QScrollArea *>(widget);
        if (!control)
            continue;
        ++controls;
        // The object name is needed as well, because it is what identifies the control in the
        // message of the next check.
        EXPECT_FALSE(widget->objectName().isEmpty()) << widget->metaObject()->className();
        EXPECT_FALSE(widget->accessibleName().isEmpty()) << widget->objectName().toStdString();
    }
    EXPECT_GT(controls, 20);
    for (QMenu *menu : host()->findChildren<QMenu *>()) {
        for (QAction *action : menu->actions())
            EXPECT_TRUE(action->isSeparator() || !action->text().isEmpty()) << menu->objectName().toStdString();
    }
}

} // namespace
} // namespace orvella::test

namespace orvella::test {
namespace {

// Pictures of the sheet for review, into ORVELLA_SCREENSHOT_DIR (skipped without it).
class SpeakerAttributionScreenshotTest : public SpeakerAttributionSheetTest
{
protected:
    void SetUp() override
    {
        folder = qEnvironmentVariable("ORVELLA_SCREENSHOT_DIR");
        // Tested before the base SetUp, so the library and the window are not prepared when no
        // pictures are wanted.
        if (folder.isEmpty())
            ORVELLA_SKIP_NOT_APPLICABLE() << "ORVELLA_SCREENSHOT_DIR is not set";
        ASSERT_TRUE(QDir().mkpath(folder));
        SpeakerAttributionSheetTest::SetUp();
    }

    void shoot(QWidget *widget, const QString &name)
    {
        // Lets pending layout and painting finish, since some callers change the sheet right
        // before calling.
        settle();
        const QString path = QDir(folder).filePath(QStringLiteral("speaker-attribution-") + name + QStringLiteral(".png"));
        ASSERT_TRUE(widget->grab().save(path)) << path.toStdString();
    }

    QString folder;
};

TEST_F(SpeakerAttributionScreenshotTest, SheetStates)
{
    // The pictures build on one another: each step starts from the sheet as the previous one left
    // it, so their order matters.
    prepare(/*withAudio=*/true);
    present();
    sheet()->resize(720, 860);
    shoot(sheet(), QStringLiteral("1-cards-timeline-apply"));

    QMenu *menu = card(QStringLiteral("S3"))->identifyMenu();
    menu->popup(QPoint(0, 0));
    ASSERT_TRUE(spinUntil([&] { return menu->isVisible(); }));
    shoot(menu, QStringLiteral("2-identify-menu"));
    menu->hide();

    click("speaker-attribution-unassigned-toggle");
    const QString segment = model()->unassignedSegments().value(0).id.toString(QUuid::WithoutBraces);
    toggle(sheet()->findChild<QCheckBox *>(QStringLiteral("unassigned-row-check-") + segment));
    auto *scroll = find<QScrollArea>("speaker-attribution-scroll");
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    shoot(sheet(), QStringLiteral("3-unassigned-selection"));

    click("speaker-attribution-apply-matches");
    QAction *me = entry(card(QStringLiteral("S1"))->identifyMenu(), QStringLiteral("speaker-card-this-is-me"));
    ASSERT_TRUE(me);
    me->trigger();
    scroll->verticalScrollBar()->setValue(0);
    shoot(sheet(), QStringLiteral("4-local-user-card"));

    // A failing store keeps the sheet open and makes the error row appear, which is the state
    // pictured last.
    store->attributionFailure = std::make_exception_ptr(core::SessionServiceError(QStringLiteral("The disk is full.")));
    click("speaker-attribution-save");
    ASSERT_TRUE(spinUntil([&] { return !errorRowText().isEmpty(); }));
    shoot(sheet(), QStringLiteral("5-error-row-after-failed-store"));
}

// The sheet's alerts as the application shows them: real message boxes over the sheet.
class SpeakerAttributionAlertScreenshotTest : public SpeakerAttributionScreenshotTest
{
protected:
    void SetUp() override
    {
        SpeakerAttributionScreenshotTest::SetUp();
        // Skipping in the base SetUp returns from that function alone. This check keeps the rest
        // of this one from running for a skipped test.
        if (IsSkipped())
            return;
        // Replaces the factory installed by the base fixture before any window is made. The one
        // intended difference is the dialogs: real message boxes in place of the scripted double,
        // which would show nothing to picture. The caller receives the new widget.
        factories.speakerAttributionSheet = [this](LibraryView &window, const LibrarySpeakerAttributionSheetInputs &sheet) -> QWidget * {
            SpeakerAttributionViewWrapper::Inputs inputs;
            inputs.sheet = sheet;
            inputs.appState = window.appState();
            inputs.notificationCenter = window.notificationCenter();
            inputs.dialogs = &messageBoxes;
            inputs.window = &window;
            inputs.previewPlayers = players.factory();
            return new SpeakerAttributionViewWrapper(std::move(inputs));
        };
    }

    // Pictures the open alert titled `title`, then dismisses it.
    void shootAlert(const QString &title, const QString &name)
    {
        QMessageBox *box = nullptr;
        ASSERT_TRUE(spinUntil([&] {
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                auto *candidate = qobject_cast<QMessageBox *>(widget);
                if (!candidate)
                    candidate = widget->findChild<QMessageBox *>(QStringLiteral("alert"));
                if (candidate && candidate->isVisible() && candidate->text() == title)
                    box = candidate;
            }
            return box != nullptr;
        })) << title.toStdString();
        shoot(box, name);
        // Rejecting answers the question with no, so a test can go on with the same sheet after
        // its alert has been pictured.
        box->reject();
        ASSERT_TRUE(spinUntil([&] { return !box->isVisible(); }));
        settle();
    }

    WidgetDialogPresenter messageBoxes;
};

TEST_F(SpeakerAttributionAlertScreenshotTest, DuplicateNamesAndMergeWithMe)
{
    prepare(/*withAudio=*/true);
    present();
    // S2 and S3 get the same name, which makes Save ask about duplicates. The alert is dismissed,
    // so the sheet is still open for the second half.
    typeName(QStringLiteral("S2"), QStringLiteral("Bo"));
    typeName(QStringLiteral("S3"), QStringLiteral("Bo"));
    click("speaker-attribution-save");
    shootAlert(QStringLiteral("Duplicate Speaker Names"), QStringLiteral("7-duplicate-names-alert"));

    // Marking S1 raises no question. Marking S2 as well, while S1 is already the user, brings up
    // the merge alert.
    for (const QString &id : {QStringLiteral("S1"), QStringLiteral("S2")}) {
        QAction *me = entry(card(id)->identifyMenu(), QStringLiteral("speaker-card-this-is-me"));
        ASSERT_TRUE(me);
        me->trigger();
        settle();
    }
    shootAlert(QStringLiteral("Merge with Me?"), QStringLiteral("8-merge-with-me-alert"));
}

TEST_F(SpeakerAttributionAlertScreenshotTest, SaveNewAnalysis)
{
    const QString id = prepare(/*withAudio=*/true);
    // Passing the current revision opens the sheet as a preview, the mode in which Save asks for
    // confirmation.
    present(awaitTask(service->currentSpeakerAnalysisRevision(id)));
    typeName(QStringLiteral("S2"), QStringLiteral("Bo"));
    click("speaker-attribution-save");
    shootAlert(QStringLiteral("Save New Speaker Analysis?"), QStringLiteral("9-save-new-analysis-alert"));
}

TEST_F(SpeakerAttributionAlertScreenshotTest, VoicesNotRemembered)
{
    prepare();
    bundle.speakerData[2].embedding = {0, 0}; // a voice the speaker memory refuses
    present();
    typeName(QStringLiteral("S3"), QStringLiteral("Cy"));
    toggle(card(QStringLiteral("S3"))->findChild<QCheckBox *>(QStringLiteral("speaker-card-remember")));
    // The names are stored first and the alert follows, so it is the last thing this test waits
    // for.
    click("speaker-attribution-save");
    shootAlert(QStringLiteral("Some voices weren’t remembered"), QStringLiteral("10-voices-not-remembered-alert"));
}

TEST_F(SpeakerAttributionScreenshotTest, AnalysisPreview)
{
    const QString id = prepare(/*withAudio=*/true);
    // Presented with the stored revision, so the picture shows the preview's own controls, such as
    // "Cancel" in place of "Skip All".
    present(awaitTask(service->currentSpeakerAnalysisRevision(id)));
    sheet()->resize(720, 860);
    shoot(sheet(), QStringLiteral("6-analysis-preview"));
}

} // namespace
} // namespace orvella::test
