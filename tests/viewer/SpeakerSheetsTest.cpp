// The viewer's speaker picker, new-speaker sheet and "Merge with Me?" driven for real under the
// offscreen platform (keys, pointer, buttons), over the real store of an encrypted library whose
// correction calls are recorded and can be held, and an embedding extractor double.
#include "CorrectionsDoubles.h"
#include "ViewerFixture.h"
#include "support/FakeSpeakerEmbeddingExtractor.h"
#include "support/ScriptedDialogPresenter.h"

#include "core/timeline/SegmentSelection.h"
#include "platform/NotificationCenter.h"
#include "viewer/NewSpeakerSheet.h"
#include "viewer/SessionViewerSpeakerSheets.h"
#include "viewer/SessionViewerWindow.h"
#include "viewer/SpeakerPickerSheet.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;
using orvella::test::CorrectionsStore;

namespace {

// Opens the session viewer on a small stored conversation and drives its speaker sheets with real
// key and mouse events, then checks the widgets, the model's state and the calls that reached the
// store. The fixture's open() builds the model and the viewer and empties the call record, so it
// has to run before openPicker() or openNewSpeakerSheet(). These two bring up a sheet by changing
// the model and waiting for the widget to appear. Tests that need to look at an unfinished action
// put a closed gate in the store, check what the sheet does meanwhile, and then open the gate.
class SpeakerSheetsTest : public test::ViewerFixture
{
protected:
    // The base fixture goes first because it supplies the stores, keys and memory used here. Two
    // of the names differ only in letter case, which the list order and alices() have to cope
    // with.
    void SetUp() override
    {
        ViewerFixture::SetUp();
        store = std::make_shared<CorrectionsStore>(stores.sessionIndex, keys);
        bob = enroll(QStringLiteral("bob"));
        upperAlice = enroll(QStringLiteral("Alice"));
        lowerAlice = enroll(QStringLiteral("alice"));
    }
    // The viewer holds a plain pointer to the model and so goes first. Widgets waiting in
    // deleteLater() are then deleted explicitly, before the base fixture takes down what they may
    // still use.
    void TearDown() override
    {
        viewer.reset();
        model.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ViewerFixture::TearDown();
    }

    // Every speaker gets the same embedding, so stored speakers differ only by name and id.
    StoredSpeaker enroll(const QString &name)
    {
        return awaitTask(memory->enrollSpeaker(name, {1, 0, 0}, QStringLiteral("test-voice-features-v1"), 30));
    }
    // The form in which a stored speaker's id is written as a segment's speaker label; "S1" in the
    // conversation below is a plain voice label instead.
    static QString label(const QUuid &id) { return id.toString(QUuid::WithoutBraces); }

    // 1 and 2: system audio (2 is bob's); 3: the microphone. Twenty seconds of audio.
    QString addConversation()
    {
        return addSession({spoken(1, 1, 2, QStringLiteral("hello everyone"), QStringLiteral("S1")),
                           spoken(2, 4, 2, QStringLiteral("thanks for coming"), label(bob.id)),
                           spoken(3, 7, 2, QStringLiteral("good"), std::nullopt, AudioSource::microphone)},
                          20, tone(20));
    }

    // Returns once the session is on screen, its audio is ready if asked for, and the window is
    // active. A failed assertion in here ends only this helper, not the calling test.
    void open(const QString &id, bool withAudio = true)
    {
        // Without audio the model gets a null audio source, which the failed creation test depends
        // on.
        model = std::make_unique<SessionViewerViewModel>(store, nullptr, nullptr, nullptr, withAudio ? storedAudio() : nullptr,
                                                         memory, extractor);
        // Prepares the audio directly inside the coroutine, with no hand-over to other code for
        // the work.
        model->setAudioMaterializer([](QByteArray pcm, SessionExclusionRanges exclusions,
                                       CancellationToken token) -> QCoro::Task<SessionViewerViewModel::MaterializedAudio> {
            co_return SessionViewerViewModel::materializeAudio(std::move(pcm), exclusions, token);
        });
        viewer = std::make_unique<SessionViewerContent>(model.get(), id, SessionViewerContent::Environment{&dialogs, &center});
        viewer->resize(900, 700);
        viewer->show();
        ASSERT_TRUE(spinUntil([&] { return viewer->currentLayout() == SessionViewerContent::Layout::session; }));
        if (withAudio)
            ASSERT_TRUE(spinUntil([&] { return model->audioState().isReady(); }));
        // QApplication::focusWidget() is null unless a window of the application is active, and
        // several tests check the focus.
        viewer->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(viewer.get()));
        // Drops whatever loading recorded, so that a test counts only the calls caused by its own
        // actions.
        store->calls.clear();
        store->reassigned.clear();
    }

    // Looked up anew at each call; the viewer must already be open.
    SessionViewerSpeakerSheets *sheets() const { return viewer->findChild<SessionViewerSpeakerSheets *>(); }
    // Returns null when the model refuses the selection or the sheet does not become visible in
    // time, so callers assert the result before using it.
    SpeakerPickerSheet *openPicker(const QSet<int> &selection)
    {
        model->selectTranscriptSegments(selection);
        if (!model->openSpeakerPickerIfValid())
            return nullptr;
        if (!spinUntil([&] { return sheets()->picker() && sheets()->picker()->isVisible(); }))
            return nullptr;
        return sheets()->picker();
    }
    // Goes straight to the sheet without the picker. The segments and the empty name are set
    // before the flag that shows the sheet, so it finds them ready.
    NewSpeakerSheet *openNewSpeakerSheet(const QList<int> &ids)
    {
        QList<ViewerSegment> pending;
        // The pending segments follow transcript order, whatever the order of the given ids.
        for (const ViewerSegment &segment : model->segments()) {
            if (ids.contains(segment.id))
                pending.append(segment);
        }
        model->setPendingNewSpeakerSegments(pending);
        model->setNewSpeakerName(QString());
        model->setShowNewSpeakerSheet(true);
        if (!spinUntil([&] { return sheets()->newSpeakerSheet() && sheets()->newSpeakerSheet()->isVisible(); }))
            return nullptr;
        return sheets()->newSpeakerSheet();
    }
    static QStringList ids(const QList<SpeakerPickerSheet::Item> &items)
    {
        QStringList found;
        for (const auto &item : items)
            found << item.id();
        return found;
    }
    // The picker's items carry the ids in capitals, unlike the segment labels.
    static QString upper(const StoredSpeaker &speaker) { return label(speaker.id).toUpper(); }
    // Alice and alice in the order the speaker memory lists them (equal names keep it).
    QStringList alices() const
    {
        // Whichever of the two is met first decides the order of both. If the model knows neither,
        // the result is empty.
        for (const StoredSpeaker &speaker : model->knownSpeakers()) {
            if (speaker.id == upperAlice.id)
                return {upper(upperAlice), upper(lowerAlice)};
            if (speaker.id == lowerAlice.id)
                return {upper(lowerAlice), upper(upperAlice)};
        }
        return {};
    }
    // Also delivers the events queued by the key press, so the next check sees their effect.
    void key(QWidget *target, Qt::Key key)
    {
        QTest::keyClick(target, key);
        QCoreApplication::processEvents();
    }

    std::shared_ptr<CorrectionsStore> store;
    std::shared_ptr<test::FakeSpeakerEmbeddingExtractor> extractor = std::make_shared<test::FakeSpeakerEmbeddingExtractor>();
    // The viewer is given pointers to the dialogs and the notification center, so both must
    // outlive it.
    ScriptedDialogPresenter dialogs;
    NotificationCenter center;
    StoredSpeaker bob, upperAlice, lowerAlice;
    // Declared before the viewer, so that the model is also destroyed after it.
    std::unique_ptr<SessionViewerViewModel> model;
    std::unique_ptr<SessionViewerContent> viewer;
};

} // namespace

TEST_F(SpeakerSheetsTest, ThePickersListPutsTheSessionsSpeakersFirstEachGroupByName)
{
    const QString none = addSession({spoken(1, 1, 2, QStringLiteral("hello"), QStringLiteral("S1"))}, 20);
    const QString withBob = addConversation();
    struct Case
    {
        const char *what;
        QString session;
        bool withMemory;
        // A function rather than a list, because alices() reads the model, which is created only
        // inside the loop.
        std::function<QStringList()> expected;
    };
    const Case cases[] = {
        {"no stored speakers", none, false, [] { return QStringList{"this-is-me", "unassigned", "divider-speakers-new", "new-speaker"}; }},
        {"only other speakers", none, true,
         [&] {
             return QStringList{"this-is-me", "unassigned", "divider-this-is-me"} + alices()
                    + QStringList{upper(bob), "divider-speakers-new", "new-speaker"};
         }},
        {"bob speaks in the session", withBob, true,
         [&] {
             return QStringList{"this-is-me", "unassigned", "divider-this-is-me", upper(bob), "divider-session-other"} + alices()
                    + QStringList{"divider-speakers-new", "new-speaker"};
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // No window is needed: the items are worked out from the loaded model alone. Without a
        // speaker memory there are no stored speakers to list, and their divider goes too.
        model = std::make_unique<SessionViewerViewModel>(store, nullptr, nullptr, nullptr, nullptr, c.withMemory ? memory : nullptr,
                                                         nullptr);
        awaitTask(model->loadSessionById(c.session));
        const QList<SpeakerPickerSheet::Item> items = SpeakerPickerSheet::pickerItems(*model);
        // Sorting ignores letter case: both Alices come before bob when none of them speaks in the
        // session, but bob moves ahead once he does.
        EXPECT_EQ(ids(items), c.expected());
        QList<int> dividers;
        for (int i = 0; i < items.size(); ++i) {
            if (items[i].kind == SpeakerPickerSheet::Item::Kind::divider)
                dividers.append(i);
        }
        // Keyboard and pointer must not be able to land on a divider.
        for (int index : SpeakerPickerSheet::selectableIndices(items))
            EXPECT_FALSE(dividers.contains(index));
        // Ends the model's work before the next case replaces it.
        model->cleanup();
    }
}

TEST_F(SpeakerSheetsTest, ThePickerMovesItsHighlightByKeysAndPointerAndEscapeTouchesNothing)
{
    open(addConversation());
    SpeakerPickerSheet *picker = openPicker({1, 2});
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->size(), QSize(320, 400));
    EXPECT_EQ(picker->parentWidget(), viewer->window());
    EXPECT_EQ(picker->windowModality(), Qt::WindowModal);
    EXPECT_EQ(picker->findChild<QToolButton *>(QStringLiteral("speaker-picker-close"))->accessibleName(), QStringLiteral("Close"));
    QListView *list = picker->listView();
    EXPECT_EQ(QApplication::focusWidget(), list);
    const int count = int(picker->items().size());
    // Rows 0 and 1 are the fixed choices, 3 is bob, 5 and 6 are the two Alices and 8 is "New
    // Speaker…"; 2, 4 and 7 are dividers. The row numbers below rest on this.
    ASSERT_EQ(count, 9);
    QStringList rows;
    for (int i = 0; i < count; ++i)
        rows << list->model()->index(i, 0).data().toString();
    EXPECT_EQ(rows.mid(0, 4), (QStringList{"This is me", "Mark as unassigned", "", "bob"}));
    EXPECT_EQ(rows.last(), QStringLiteral("New Speaker…"));
    // Nobody is bound as the microphone user in this session, so "This is me" has no check mark.
    EXPECT_FALSE(list->model()->index(0, 0).data(SpeakerPickerSheet::kMicrophoneUserBoundRole).toBool());

    // Down through the whole list and round: every row but the dividers, then the top again.
    EXPECT_EQ(picker->highlightedIndex(), 0);
    QList<int> visited;
    // Seven steps from row 0 pass the five other selectable rows, return to 0 and end on 1, so the
    // two Up keys below go to 0 and then to 8.
    for (int i = 0; i < 7; ++i) {
        key(list, Qt::Key_Down);
        visited << picker->highlightedIndex();
    }
    EXPECT_EQ(visited, (QList<int>{1, 3, 5, 6, 8, 0, 1}));
    key(list, Qt::Key_Up);
    key(list, Qt::Key_Up);
    EXPECT_EQ(picker->highlightedIndex(), 8) << "up from the top wraps to \"New Speaker…\"";

    // The pointer highlights the row it enters; a divider keeps the highlight where it was.
    const QPoint divider = list->visualRect(list->model()->index(4, 0)).center();
    const QPoint alice = list->visualRect(list->model()->index(5, 0)).center();
    // Through the window system, as a pointer moves.
    const auto hover = [&](QPoint point) { QTest::mouseMove(picker->windowHandle(), list->viewport()->mapTo(picker, point)); };
    // Row 5 comes first, so that the highlight has a known place when the pointer moves on to the
    // divider.
    hover(alice);
    QCoreApplication::processEvents();
    EXPECT_EQ(picker->highlightedIndex(), 5);
    hover(divider);
    QCoreApplication::processEvents();
    EXPECT_EQ(picker->highlightedIndex(), 5);

    key(list, Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return !sheets()->picker(); }));
    EXPECT_FALSE(model->showSpeakerPicker());
    EXPECT_TRUE(store->calls.isEmpty()) << "Escape closes without asking the model for anything";
    EXPECT_FALSE(model->showLocalUserMergeConfirmation());
}

TEST_F(SpeakerSheetsTest, ThePickerCarriesOutOneChoiceAtATimeThenCloses)
{
    open(addConversation());
    // The gate starts closed and the store gets only its address, so it has to live until the held
    // call has finished.
    test::TestGate gate(false);
    store->gate = &gate;
    SpeakerPickerSheet *picker = openPicker({1, 2, 3});
    ASSERT_TRUE(picker);
    QListView *list = picker->listView();
    // The first Down reaches "Mark as unassigned"; the second skips the divider and reaches bob.
    key(list, Qt::Key_Down);
    key(list, Qt::Key_Down); // bob
    key(list, Qt::Key_Return);
    // The call is recorded before the gate holds it, which makes the unfinished state visible.
    ASSERT_TRUE(spinUntil([&] { return store->calls.size() == 1; }));
    EXPECT_TRUE(picker->isActing());

    // While the store holds the first choice, another is ignored and the sheet stays up.
    key(list, Qt::Key_Down);
    // Tries a second choice by key and then by mouse, on row 1, "Mark as unassigned".
    key(list, Qt::Key_Return);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(1, 0)).center());
    QCoreApplication::processEvents();
    EXPECT_EQ(store->calls.size(), 1);
    EXPECT_TRUE(picker->isVisible());

    gate.open();
    ASSERT_TRUE(spinUntil([&] { return !sheets()->picker(); }));
    EXPECT_EQ(store->reassigned, (QList<QList<int>>{{1, 2}})) << "the system audio of the selection, to bob";
    EXPECT_EQ(model->segments().at(0).speakerIdentity, SpeakerTimelineIdentity::storedSpeaker(bob.id));
    EXPECT_FALSE(model->showSpeakerPicker());
}

TEST_F(SpeakerSheetsTest, NewSpeakerInThePickerHandsTheSystemAudioToTheNewSpeakerSheet)
{
    open(addConversation());
    SpeakerPickerSheet *picker = openPicker({1, 3});
    ASSERT_TRUE(picker);
    // A name from an earlier attempt, which must not turn up in the new sheet.
    model->setNewSpeakerName(QStringLiteral("left over"));
    // Up from the first row wraps round to "New Speaker…", the last one.
    key(picker->listView(), Qt::Key_Up);
    key(picker->listView(), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return sheets()->newSpeakerSheet() && sheets()->newSpeakerSheet()->isVisible(); }));
    EXPECT_FALSE(sheets()->picker());
    EXPECT_FALSE(model->showSpeakerPicker());
    ASSERT_EQ(model->pendingNewSpeakerSegments().size(), 1);
    EXPECT_EQ(model->pendingNewSpeakerSegments().first().id, 1);
    EXPECT_EQ(sheets()->newSpeakerSheet()->findChild<QLineEdit *>(QStringLiteral("new-speaker-name"))->text(), QString());
    // Moving from one sheet to the other changes nothing in the store.
    EXPECT_TRUE(store->calls.isEmpty());
}

TEST_F(SpeakerSheetsTest, AMergeHeldBackWhileThePickerIsUpIsConfirmedOnceItCloses)
{
    const QString id = addConversation();
    // Links the voice S1 to one Alice and the microphone user to the other, so "This is me" on
    // S1's line brings two different stored speakers together. Both are written before open(), so
    // the model loads them.
    awaitTask(service->persistDetectedSpeakerBundle({id, {{QStringLiteral("S1"), {}, 2, upperAlice.id, 0.92}}, {}}));
    awaitTask(service->bindLocalUser(id, lowerAlice.id));
    open(id);
    SpeakerPickerSheet *picker = openPicker({1});
    ASSERT_TRUE(picker);
    EXPECT_TRUE(picker->listView()->model()->index(0, 0).data(SpeakerPickerSheet::kMicrophoneUserBoundRole).toBool())
        << "\"This is me\" shows its check mark while someone is bound as the microphone user";
    // The answer is queued before the key press, ready for the alert when it comes; it is an index
    // into the choices, where 0 is "Merge" and 1 is "Cancel".
    dialogs.answerAlert(0); // "Merge"
    key(picker->listView(), Qt::Key_Return); // "This is me"
    ASSERT_TRUE(spinUntil([&] { return store->calls.contains(QStringLiteral("merge")); }));
    ASSERT_EQ(dialogs.calls().size(), 1);
    const ScriptedDialogPresenter::Call &alert = dialogs.calls().first();
    EXPECT_EQ(alert.title, QStringLiteral("Merge with Me?"));
    EXPECT_EQ(alert.text, QStringLiteral("This speaker’s speech will join yours in this session. Saved speakers in other "
                                         "sessions will stay separate."));
    EXPECT_EQ(alert.choices, (QStringList{"Merge", "Cancel"}));
    EXPECT_FALSE(sheets()->picker()) << "asked only after the picker closed";
    // The call is recorded before the model has taken in its result, so the new identity is waited
    // for.
    EXPECT_TRUE(spinUntil([&] { return model->segments().at(0).speakerIdentity == SpeakerTimelineIdentity::localUser(); }));
    EXPECT_FALSE(model->pendingLocalUserMerge());
    EXPECT_FALSE(model->showLocalUserMergeConfirmation());
}

TEST_F(SpeakerSheetsTest, TheNewSpeakerSheetSummarisesWhatWasSelected)
{
    // Seconds are cut off, not rounded, and minutes run past 60 without hours: 3725 s is 62 × 60 +
    // 5.
    const std::pair<double, const char *> clocks[] = {{65.9, "1:05"}, {3725, "62:05"}};
    for (const auto &[seconds, text] : clocks)
        EXPECT_EQ(NewSpeakerSheet::formatTime(seconds), QString::fromUtf8(text)) << seconds;
    // The choice of format comes before the rounding: 59.96 is below a minute and so shows tenths,
    // giving "60.0s", while 60 itself becomes "1m 0s".
    const std::pair<double, const char *> durations[] = {{12.34, "12.3s"}, {59.96, "60.0s"}, {60, "1m 0s"}, {125, "2m 5s"}};
    for (const auto &[seconds, text] : durations)
        EXPECT_EQ(NewSpeakerSheet::formatDuration(seconds), QString::fromUtf8(text)) << seconds;

    open(addConversation());
    NewSpeakerSheet *sheet = openNewSpeakerSheet({2});
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->width(), 400);
    EXPECT_EQ(sheet->findChild<QLabel *>(QStringLiteral("new-speaker-summary"))->text(), QStringLiteral("thanks for coming"));
    EXPECT_EQ(sheet->findChild<QLabel *>(QStringLiteral("new-speaker-timing"))->text(), QStringLiteral("0:04 · 2.0s"));
    EXPECT_EQ(QApplication::focusWidget(), sheet->findChild<QLineEdit *>(QStringLiteral("new-speaker-name")));
    EXPECT_FALSE(sheet->findChild<QWidget *>(QStringLiteral("new-speaker-degraded"))->isVisibleTo(sheet));
    model->setPendingNewSpeakerSegments({model->segments().at(1), model->segments().at(0), model->segments().at(2)});
    EXPECT_EQ(sheet->findChild<QLabel *>(QStringLiteral("new-speaker-summary"))->text(), QStringLiteral("3 segments selected"));
    EXPECT_EQ(sheet->findChild<QLabel *>(QStringLiteral("new-speaker-timing"))->text(), QStringLiteral("0:04 · 2.0s"))
        << "the first pending segment's time";
}

TEST_F(SpeakerSheetsTest, AnEmptyNameIsRefusedAndATakenNameOffersTheExistingSpeaker)
{
    // The name holds markup characters, so the alert has to show them as typed. The speaker is
    // enrolled before open(), so that the model knows the name.
    const StoredSpeaker tagged = enroll(QStringLiteral("<b>Bo</b> & Co"));
    open(addConversation());
    NewSpeakerSheet *sheet = openNewSpeakerSheet({1});
    ASSERT_TRUE(sheet);
    auto *name = sheet->findChild<QLineEdit *>(QStringLiteral("new-speaker-name"));
    auto *create = sheet->findChild<QPushButton *>(QStringLiteral("new-speaker-create"));
    auto *error = sheet->findChild<QWidget *>(QStringLiteral("new-speaker-error"));
    auto *errorText = sheet->findChild<QLabel *>(QStringLiteral("new-speaker-error-text"));
    EXPECT_EQ(name->accessibleName(), QStringLiteral("Name"));

    // A name of spaces only counts as empty. The button is disabled, but Return still reaches the
    // sheet and brings up the message.
    QTest::keyClicks(name, QStringLiteral("   "));
    EXPECT_EQ(model->newSpeakerName(), QStringLiteral("   ")) << "the field edits the model's name";
    EXPECT_FALSE(create->isEnabled());
    EXPECT_FALSE(error->isVisibleTo(sheet));
    QTest::keyClick(name, Qt::Key_Return);
    EXPECT_TRUE(error->isVisibleTo(sheet));
    EXPECT_EQ(errorText->text(), QStringLiteral("Please enter a name for the speaker."));
    EXPECT_FALSE(model->actionErrorMessage()) << "the sheet's own state, not the model's";
    EXPECT_TRUE(dialogs.calls().isEmpty());

    // A stored speaker's name, in other letter case and with spaces around it.
    name->clear();
    // Trimmed and compared without regard to letter case, this equals the enrolled "<b>Bo</b> &
    // Co".
    QTest::keyClicks(name, QStringLiteral("  <B>bo</B> & co "));
    dialogs.answerAlert(1); // Cancel
    QTest::keyClick(name, Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return dialogs.calls().size() == 1; }));
    const ScriptedDialogPresenter::Call alert = dialogs.calls().first();
    EXPECT_EQ(alert.title, QStringLiteral("Speaker Already Exists"));
    EXPECT_EQ(alert.text, QStringLiteral("A speaker named \"<b>Bo</b> & Co\" already exists. Would you like to reassign this "
                                         "segment to them instead?"));
    EXPECT_EQ(alert.choices, (QStringList{"Reassign", "Cancel"}));
    // The alert belongs to the sheet, not to the viewer behind it.
    EXPECT_EQ(alert.parent, sheet);
    QCoreApplication::processEvents();
    EXPECT_TRUE(sheet->isVisible()) << "Cancel keeps the sheet and the name";
    EXPECT_EQ(name->text(), QStringLiteral("  <B>bo</B> & co "));
    // No embedding was computed, so the name check came before any work on a new speaker.
    EXPECT_EQ(extractor->computeCalls(), 0) << "nothing was created";

    dialogs.answerAlert(0); // Reassign
    // The second attempt uses the button in place of Return, and the name left in the field leads
    // to the same alert.
    create->click();
    ASSERT_TRUE(spinUntil([&] { return !sheets()->newSpeakerSheet(); }));
    EXPECT_EQ(store->reassigned, (QList<QList<int>>{{1}}));
    EXPECT_EQ(model->segments().at(0).speakerIdentity, SpeakerTimelineIdentity::storedSpeaker(tagged.id));
    EXPECT_FALSE(model->showNewSpeakerSheet());
    EXPECT_EQ(extractor->computeCalls(), 0);
}

TEST_F(SpeakerSheetsTest, ACreationIsNotRepeatedAndCancelWaitsForIt)
{
    open(addConversation());
    test::TestGate gate(false);
    store->gate = &gate; // the creation's reassignment is held
    NewSpeakerSheet *sheet = openNewSpeakerSheet({1, 2});
    ASSERT_TRUE(sheet);
    auto *name = sheet->findChild<QLineEdit *>(QStringLiteral("new-speaker-name"));
    QTest::keyClicks(name, QStringLiteral("  Dana  "));
    QTest::keyClick(name, Qt::Key_Return);
    // By now the embedding has been computed and the creation waits in the store at its
    // reassignment.
    ASSERT_TRUE(spinUntil([&] { return store->calls.size() == 1; }));
    EXPECT_TRUE(sheet->isCreating());
    EXPECT_FALSE(sheet->findChild<QPushButton *>(QStringLiteral("new-speaker-create"))->isEnabled());

    // Neither key may act at once: Return must not start a second creation, and Escape must not
    // close the sheet under the one that is running.
    QTest::keyClick(name, Qt::Key_Return);
    QTest::keyClick(name, Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_EQ(extractor->computeCalls(), 1) << "Return during the creation starts no second one";
    EXPECT_TRUE(sheet->isVisible()) << "Escape waits for the creation";

    // Once the held creation ends, the earlier Escape takes effect and the sheet closes.
    gate.open();
    ASSERT_TRUE(spinUntil([&] { return !sheets()->newSpeakerSheet(); }));
    QStringList dana;
    for (const StoredSpeaker &speaker : awaitTask(memory->listSpeakers())) {
        // Matches part of the name, so that a second or an untrimmed "Dana" would also be
        // collected and fail the comparison.
        if (speaker.name.contains(QStringLiteral("Dana")))
            dana << speaker.name;
    }
    EXPECT_EQ(dana, QStringList{"Dana"}) << "one speaker, its name trimmed";
    EXPECT_TRUE(model->pendingNewSpeakerSegments().isEmpty()) << "the cancel ran once the creation was done";
    EXPECT_TRUE(model->newSpeakerName().isEmpty());
    EXPECT_FALSE(model->showNewSpeakerSheet());
}

TEST_F(SpeakerSheetsTest, AFailedCreationIsShownUnderTheNameAndCancelClearsIt)
{
    // With no audio there is nothing to compute a voice embedding from, so the creation has to
    // fail.
    open(addConversation(), false);
    NewSpeakerSheet *sheet = openNewSpeakerSheet({1});
    ASSERT_TRUE(sheet);
    auto *name = sheet->findChild<QLineEdit *>(QStringLiteral("new-speaker-name"));
    QTest::keyClicks(name, QStringLiteral("Eve"));
    sheet->findChild<QPushButton *>(QStringLiteral("new-speaker-create"))->click();
    ASSERT_TRUE(spinUntil([&] { return !sheet->isCreating(); }));
    ASSERT_TRUE(model->actionErrorMessage());
    EXPECT_TRUE(sheet->findChild<QWidget *>(QStringLiteral("new-speaker-error"))->isVisibleTo(sheet));
    // Here the text comes from the model, unlike the message for an empty name, which the sheet
    // keeps to itself.
    EXPECT_EQ(sheet->findChild<QLabel *>(QStringLiteral("new-speaker-error-text"))->text(), *model->actionErrorMessage());
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialogs.calls().isEmpty()) << "no alert over the sheet";
    // The failure must not switch the viewer away from the session.
    EXPECT_EQ(viewer->currentLayout(), SessionViewerContent::Layout::session);
    EXPECT_TRUE(sheet->isVisible());
    // The typed name survives the failure, so the user can try again.
    EXPECT_EQ(model->newSpeakerName(), QStringLiteral("Eve"));

    // Cancelling also clears the model's error; left in place, it could still appear as an alert
    // once the sheet is gone.
    sheet->findChild<QPushButton *>(QStringLiteral("new-speaker-cancel"))->click();
    ASSERT_TRUE(spinUntil([&] { return !sheets()->newSpeakerSheet(); }));
    EXPECT_FALSE(model->actionErrorMessage());
    EXPECT_TRUE(model->pendingNewSpeakerSegments().isEmpty());
    EXPECT_TRUE(model->newSpeakerName().isEmpty());
    EXPECT_FALSE(model->showNewSpeakerSheet());
    // Gives an alert that was merely queued the chance to appear before the last check.
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialogs.calls().isEmpty());
}
