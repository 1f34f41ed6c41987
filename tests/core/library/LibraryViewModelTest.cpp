/*
 * Drives a LibraryViewModel through the tasks of a library window: loading, filtering, sorting,
 * selecting, renaming, commenting, deleting and preloading audio. Test data enters through the
 * fixture's service or index, behind the model's back, so the model learns of it at the next load;
 * edits made through the model are then read back from the service to compare both sides. Where
 * timing or failure matters, a GatedSessionStore wraps the same service and can hold a page or
 * search at a TestGate, or fail a page with a chosen exception. Asynchronous work needs the event
 * loop, so tests either await a task or spin until a condition holds before they check anything.
 */
#include "LibraryViewModelFixture.h"

#include "core/library/LibraryErrors.h"
#include "core/library/SessionIdentifier.h"

#include <QSignalSpy>

using namespace orvella;
using namespace orvella::core;
using namespace orvella::test;

using LibraryViewModelTest = LibraryViewModelFixture;

namespace {

// A load nobody awaits that says when it has ended (the values live in the test's frame).
QCoro::Task<> loadAndMark(LibraryViewModel *model, bool *done)
{
    // The flag is set after loadData has completed, so it stays false if the load throws. Both
    // pointers must outlive the suspended coroutine, because they are used again when it resumes.
    co_await model->loadData();
    *done = true;
}

} // namespace

TEST_F(LibraryViewModelTest, LoadingKeepsEveryRecordTheTotalsAndTheUnreadableOnes)
{
    const auto older = addSession(at(1), QStringLiteral("older"));
    const auto newer = addSession(at(2), QStringLiteral("newer"));
    // 16000 * 4 = 64000 bytes for one session and none for the other, so the total audio size
    // checked below must be exactly this number.
    awaitTask(service->writeRetainedAudio(newer.id, QByteArray(16000 * 4, '\0')));
    // A record the index cannot read (as damage would leave it).
    LibrarySession damaged = older;
    // The copy keeps the other fields of the older session and changes just the identifier, so it
    // lands beside that session's row instead of replacing it: two sessions stay readable and one
    // is reported as unreadable.
    damaged.id = QStringLiteral("not-a-session");
    stores.sessionIndex->upsertSession(damaged, QByteArray(1, '\0'));

    // The spy has to exist before the load starts, or the change to true would be missed and the
    // count would be 1.
    QSignalSpy loading(model.get(), &LibraryViewModel::isLoadingChanged);
    load();
    EXPECT_EQ(loading.count(), 2) << "true while loading, then false";
    EXPECT_FALSE(model->isLoading());
    ASSERT_EQ(model->sessions().size(), 2);
    EXPECT_EQ(model->sessions().at(0).id, newer.id) << "newest first";
    EXPECT_EQ(model->unreadableSessionIds(), QStringList{"not-a-session"});
    EXPECT_TRUE(model->showsUnavailableSessionWarning());
    EXPECT_EQ(model->totalAudioSize(), 16000 * 4);
    // The newer session is read back from the service, since the copy in hand was taken before its
    // audio was written.
    EXPECT_EQ(model->totalTranscriptSize(), older.transcriptSize + awaitTask(service->loadSession(newer.id))->transcriptSize);
    EXPECT_FALSE(model->sessionLoadError());

    // Loading again without change announces nothing.
    QSignalSpy sessions(model.get(), &LibraryViewModel::sessionsChanged);
    // The sessions spy was attached after the first load, so a count of 0 speaks for this second
    // load alone.
    load();
    EXPECT_EQ(sessions.count(), 0);
}

TEST_F(LibraryViewModelTest, LoadingPagesThroughALargeLibrary)
{
    // More records than one page of the index holds, and a damaged one among them.
    QList<LibrarySession> records;
    // Identifiers are formed from the start time, so records one second apart get distinct ones.
    // Times rise with the index: records.last() is the newest and must come first in the model,
    // records.first() the oldest and must come last.
    const QDateTime start = at(1, 0);
    for (int i = 0; i < SessionQuery::maximumLimit + 25; ++i) {
        LibrarySession record;
        record.id = SessionIdentifier::format(start.addSecs(i));
        record.startedAt = start.addSecs(i);
        record.duration = 1;
        records.append(record);
    }
    // The rows are written with the key derived from the index's own context, because the model
    // reads them back through stores.sessionIndex. This fills the index without creating a full
    // session for each record.
    insertRecords(dir.path(), keys->deriveKey(SessionIndex::keyContext()), records);
    LibrarySession damaged = records.at(10);
    damaged.id = QStringLiteral("not-a-session");
    stores.sessionIndex->upsertSession(damaged, QByteArray(1, '\0'));

    // The service reads every page in one job; a store that answers only page by page is
    // asked for each in turn. Both give the whole library, newest first, found by identifier.
    struct Case
    {
        const char *name;
        std::shared_ptr<SessionServiceProtocol> store;
    };
    // The gated store wraps the same service, so both cases read the same rows and differ just in
    // how the pages are fetched.
    const Case cases[] = {
        {"the service", service},
        {"a store answering page by page", std::make_shared<GatedSessionStore>(service)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a model of its own; a shared one would still hold the first case's
        // sessions and could pass without paging at all.
        LibraryViewModel loaded(c.store, keys, keys, stores.sessionIndex, memory, nullptr, nullptr, nullptr, nullptr, &clock);
        awaitTask(loaded.loadData());
        // The count leaves out the damaged record, which is listed apart by its identifier and
        // does not end the load.
        ASSERT_EQ(loaded.sessions().size(), SessionQuery::maximumLimit + 25);
        EXPECT_EQ(loaded.sessions().first().id, records.last().id);
        EXPECT_EQ(loaded.sessions().last().id, records.first().id);
        EXPECT_EQ(loaded.unreadableSessionIds(), QStringList{"not-a-session"});
        EXPECT_EQ(loaded.smartViewCount(LibrarySection::sessions, LibrarySmartViewKind::all), SessionQuery::maximumLimit + 25);
        // One session on each page, looked up by its identifier.
        for (const qsizetype i : {qsizetype(0), qsizetype(records.size() - 1)}) {
            // Index 0 is the oldest record and so falls among the last 25 or so, past the first
            // full page; the last index is the newest and opens the first page. A lookup covering
            // a single page would fail for one of them.
            loaded.selectSessions({records.at(i).id});
            ASSERT_TRUE(loaded.selectedSession());
            EXPECT_EQ(loaded.selectedSession()->startedAt, records.at(i).startedAt);
        }
    }
}

TEST_F(LibraryViewModelTest, AFailedLoadKeepsWhatWasShownAndSaysWhetherTheKeyIsNeeded)
{
    auto gated = std::make_shared<GatedSessionStore>(service);
    LibraryViewModel failing(gated, keys, keys, stores.sessionIndex, memory, nullptr, nullptr, nullptr, nullptr, &clock);
    // One good load must come first: without a session on show, an empty list after a failure
    // would prove nothing.
    addSession(at(1), QStringLiteral("kept"));
    awaitTask(failing.loadData());
    ASSERT_EQ(failing.sessions().size(), 1);

    // The key flag separates failures that a key can cure from those it cannot: a mismatched or
    // missing key sets it, a damaged index does not.
    struct Case
    {
        std::exception_ptr failure;
        bool needsKey;
    };
    const Case cases[] = {
        {std::make_exception_ptr(LibraryKeyMismatchError()), true},
        {std::make_exception_ptr(MasterKeyMissingError(QStringLiteral("No key."))), true},
        {std::make_exception_ptr(LibraryIndexDamagedError(QStringLiteral("The library index is damaged."))), false},
    };
    for (const auto &c : cases) {
        gated->pageFailure = c.failure;
        awaitTask(failing.loadData());
        EXPECT_EQ(failing.sessions().size(), 1) << "what was shown stays";
        EXPECT_EQ(failing.sessionLoadError(), errorDescription(c.failure));
        EXPECT_EQ(failing.sessionLoadNeedsKeyRecovery(), c.needsKey);
        // A load that ends in an exception has to reset the loading flag as well, or the window
        // would look busy for good.
        EXPECT_FALSE(failing.isLoading());
    }
    // Not open yet is no failure; the window loads again once it is.
    gated->pageFailure = std::make_exception_ptr(LibraryNotOpenError());
    // The expected text is that of cases[2], the last failure the loop left behind. A case
    // appended to the array would make this index wrong.
    awaitTask(failing.loadData());
    EXPECT_EQ(failing.sessionLoadError(), errorDescription(cases[2].failure)) << "unchanged";
    gated->pageFailure = nullptr;
    // A load that succeeds clears the stored error without any separate reset call.
    awaitTask(failing.loadData());
    EXPECT_FALSE(failing.sessionLoadError());
    EXPECT_FALSE(failing.sessionLoadNeedsKeyRecovery());
}

TEST_F(LibraryViewModelTest, FiltersCombineScopeTextTokensAndSpeakers)
{
    // Carla exists as a stored speaker and is attached to a session by her identifier, not her
    // name. Searching for "carla" therefore has to resolve the label to the name before it can
    // find Retro.
    const auto carla = addSpeaker(QStringLiteral("Carla"));
    const auto work = addFolder(QStringLiteral("Work"));
    const auto sub = addFolder(QStringLiteral("Sub"), work.id);
    const auto a = addSession(at(14, 9), QStringLiteral("Budget review"), 120, {QStringLiteral("Anna")});
    // Anna appears here as "name:Anna" and as plain "Anna" in the session above. Filters and the
    // speaker list must treat both forms as the same person.
    const auto b = addSession(at(13), QStringLiteral("Design sync"), 1200, {QStringLiteral("Bob"), QStringLiteral("name:Anna")},
                              QStringLiteral("hello pixels"));
    const auto c = addSession(at(1), QStringLiteral("Retro"), 2700, {uuidLabel(carla)});
    const auto d = addSession(at(10), QStringLiteral("Budget planning"), 600, {QStringLiteral("Bob")});
    // Audio goes to a and c alone, which splits the four sessions evenly between the two audio
    // tokens: a and c have it, b and d do not.
    awaitTask(service->writeRetainedAudio(a.id, QByteArray(64, '\0')));
    awaitTask(service->writeRetainedAudio(c.id, QByteArray(64, '\0')));
    // Work receives a and d, its subfolder receives c, and b stays unfiled. The Work case expects
    // two titles without Retro, so a folder's scope does not take in the sessions of its
    // subfolders.
    awaitTask(service->assignSessions({a.id, d.id}, work.id));
    awaitTask(service->assignSessions({c.id}, sub.id));
    load();

    const auto all = LibrarySidebarItem::smartView(LibrarySection::sessions, LibrarySmartViewKind::all);
    const auto unfiled = LibrarySidebarItem::smartView(LibrarySection::sessions, LibrarySmartViewKind::unfiled);
    const auto workItem = LibrarySidebarItem::folder(LibraryFolderDomain::sessions, work.id);
    const auto subItem = LibrarySidebarItem::folder(LibraryFolderDomain::sessions, sub.id);
    const auto today = SessionFilterToken::dateRange(DateRange::today);
    const auto yesterday = SessionFilterToken::dateRange(DateRange::yesterday);
    // One row is a full set of filters. The expected titles stand in list order, newest first: the
    // 14th, 13th, 10th and 1st.
    struct Case
    {
        LibrarySidebarItem scope;
        QString text;
        QList<SessionFilterToken> tokens;
        QStringList speakerFilter;
        QStringList expected;
    };
    // Different kinds of filter narrow each other, while values of one kind widen. "budget"
    // matches a and d and audio(false) matches b and d, which leaves d; today with yesterday gives
    // both a and b. In the last row Work holds a and d, today leaves a, and a has Anna but not
    // Bob, so nothing remains. Text made only of a question mark and spaces does not filter.
    const Case cases[] = {
        {all, {}, {}, {}, {"Budget review", "Design sync", "Budget planning", "Retro"}},
        {unfiled, {}, {}, {}, {"Design sync"}},
        {workItem, {}, {}, {}, {"Budget review", "Budget planning"}},
        {subItem, {}, {}, {}, {"Retro"}},
        {all, QStringLiteral("budget"), {}, {}, {"Budget review", "Budget planning"}},
        {all, QStringLiteral("BUDG"), {}, {}, {"Budget review", "Budget planning"}},
        {all, QStringLiteral("pixels"), {}, {}, {"Design sync"}},
        {all, QStringLiteral("carla"), {}, {}, {"Retro"}},
        {all, QStringLiteral("hello"), {}, {}, {"Budget review", "Design sync", "Budget planning", "Retro"}},
        {all, QStringLiteral("nothing matches"), {}, {}, {}},
        {all, QStringLiteral(" ? "), {}, {}, {"Budget review", "Design sync", "Budget planning", "Retro"}},
        {all, {}, {today}, {}, {"Budget review"}},
        {all, {}, {today, yesterday}, {}, {"Budget review", "Design sync"}},
        {all, {}, {SessionFilterToken::audio(true)}, {}, {"Budget review", "Retro"}},
        {all, {}, {SessionFilterToken::audio(true), SessionFilterToken::audio(false)}, {}, {"Budget review", "Design sync", "Budget planning", "Retro"}},
        {all, {}, {SessionFilterToken::speaker(QStringLiteral("bob"))}, {}, {"Design sync", "Budget planning"}},
        {all, {}, {SessionFilterToken::duration(DurationRange::overThirtyMinutes)}, {}, {"Retro"}},
        {all, {}, {}, {QStringLiteral("Anna")}, {"Budget review", "Design sync"}},
        {all, {}, {}, {QStringLiteral("Carla"), QStringLiteral("Bob")}, {"Design sync", "Budget planning", "Retro"}},
        {all, QStringLiteral("budget"), {SessionFilterToken::audio(false)}, {}, {"Budget planning"}},
        {workItem, QStringLiteral("budget"), {SessionFilterToken::speaker(QStringLiteral("Anna"))}, {}, {"Budget review"}},
        {unfiled, QStringLiteral("budget"), {}, {}, {}},
        {workItem, {}, {today}, {QStringLiteral("Bob")}, {}},
    };
    for (const auto &c : cases) {
        // Clearing comes first because speaker filters are toggled: Anna from one row would
        // otherwise still be active in the next, and toggling a name that is already active would
        // switch it off.
        model->clearAllFilters();
        model->setSelectedSidebarItem(c.scope);
        model->setSessionSearchText(c.text);
        // Changing the text starts a search that ends later. The rows are compared once it has
        // settled; the tokens and speaker filters set afterwards take effect without another wait.
        ASSERT_TRUE(spinUntil([&] { return !model->isSearchingSessions(); }));
        model->setSessionSearchTokens(c.tokens);
        for (const QString &name : c.speakerFilter)
            model->toggleSpeakerFilter(name);
        EXPECT_EQ(filteredTitles(), c.expected) << c.scope.identifier().toStdString() << " '" << c.text.toStdString() << "'";
        EXPECT_TRUE(model->sessionQueryAllowsActions());
    }
    // "Me": the fixture's speech is heard on the microphone.
    EXPECT_EQ(model->availableSpeakers(), (QStringList{"Anna", "Bob", "Carla", "Me"}));
    // This relies on the last row of the table having toggled Bob; a new last row without him
    // would break it.
    EXPECT_TRUE(model->isSpeakerFilterActive(QStringLiteral("bob"))) << "names compare without case";

    model->clearAllFilters();
    EXPECT_FALSE(model->isSpeakerFilterActive());
    EXPECT_TRUE(model->sessionSearchTokens().isEmpty());
    EXPECT_TRUE(model->sessionSearchText().isEmpty());
    // In the speakers section the sessions of the last sessions item stay filtered.
    model->setSelectedSidebarItem(LibrarySidebarItem::smartView(LibrarySection::speakers, LibrarySmartViewKind::all));
    // clearAllFilters emptied text, tokens and speakers but left the sidebar scope alone, so Work
    // still limits the list to its two sessions.
    EXPECT_EQ(filteredTitles(), (QStringList{"Budget review", "Budget planning"})) << "Work was the last sessions item";
    Q_UNUSED(b);
}

TEST_F(LibraryViewModelTest, SuggestedTokensFollowTheTypedText)
{
    // "ann" begins Annika but sits inside Hanna, so finding both shows that names match anywhere
    // and without regard to case.
    addSession(at(1), QStringLiteral("one"), 60, {QStringLiteral("Annika"), QStringLiteral("Hanna")});
    load();
    EXPECT_TRUE(model->suggestedTokens().isEmpty());
    model->setSessionSearchText(QStringLiteral("ann"));
    EXPECT_EQ(model->suggestedTokens(), (QList<SessionFilterToken>{SessionFilterToken::speaker(QStringLiteral("Annika")),
                                                                  SessionFilterToken::speaker(QStringLiteral("Hanna"))}));
    // The typed text is still "ann" here; the suggestions change just because the token list does.
    model->setSessionSearchTokens({SessionFilterToken::speaker(QStringLiteral("Hanna"))});
    EXPECT_EQ(model->suggestedTokens(), QList<SessionFilterToken>{SessionFilterToken::speaker(QStringLiteral("Annika"))})
        << "a chosen token is not offered again";
    model->setSessionSearchText(QStringLiteral("aud"));
    EXPECT_EQ(model->suggestedTokens(), (QList<SessionFilterToken>{SessionFilterToken::audio(true), SessionFilterToken::audio(false)}));
    model->setSessionSearchText(QStringLiteral("last"));
    EXPECT_EQ(model->suggestedTokens().size(), 2);
}

TEST_F(LibraryViewModelTest, TheSixSortOrders)
{
    // Durations are 300, 100, 300 and 200, and the speakers given number 1, 3, 0 and 2. Only a and
    // c tie on duration, and c is the newer of the two.
    addSession(at(1), QStringLiteral("a"), 300, {QStringLiteral("x")});
    addSession(at(2), QStringLiteral("b"), 100, {QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("z")});
    addSession(at(3), QStringLiteral("c"), 300, {});
    addSession(at(4), QStringLiteral("d"), 200, {QStringLiteral("x"), QStringLiteral("y")});
    load();
    struct Case
    {
        SessionSortOrder order;
        QStringList expected;
    };
    // Equal keys keep the newest first.
    const Case cases[] = {
        {SessionSortOrder::dateDescending, {"d", "c", "b", "a"}},
        {SessionSortOrder::dateAscending, {"a", "b", "c", "d"}},
        {SessionSortOrder::durationDescending, {"c", "a", "d", "b"}},
        {SessionSortOrder::durationAscending, {"b", "d", "c", "a"}},
        {SessionSortOrder::speakersDescending, {"b", "d", "a", "c"}},
        {SessionSortOrder::speakersAscending, {"c", "a", "d", "b"}},
    };
    for (const auto &c : cases) {
        // No load happens between the cases, so a new order has to rearrange the sessions the
        // model already holds.
        model->setSessionSortOrder(c.order);
        EXPECT_EQ(filteredTitles(), c.expected) << sessionSortOrderRawValue(c.order).toStdString();
    }
}

TEST_F(LibraryViewModelTest, SelectionRules)
{
    const auto a = addSession(at(1), QStringLiteral("a"));
    const auto b = addSession(at(2), QStringLiteral("b"));
    const auto c = addSession(at(3), QStringLiteral("c"));
    load();
    // The steps run on one model, each starting from the selection the previous one left, so their
    // order matters. The ids are the whole new selection, not the change: adding b to a is written
    // as {a, b}.
    struct Step
    {
        QSet<QString> ids;
        bool command;
        std::optional<QString> primary;
        QSet<QString> selection;
    };
    // With Command, the primary session survives as long as it is still selected; once a is taken
    // out, b and c stay selected without a primary. A selection of one makes that session the
    // primary. The malformed identifier "../x" is dropped before this is decided, so {"../x", c}
    // counts as c alone.
    const Step steps[] = {
        {{a.id}, false, a.id, {a.id}},
        {{a.id, b.id}, true, a.id, {a.id, b.id}},             // Command adds; the open session stays
        {{a.id, b.id, c.id}, true, a.id, {a.id, b.id, c.id}},
        {{b.id, c.id}, true, std::nullopt, {b.id, c.id}},      // the open session was taken out
        {{b.id}, true, b.id, {b.id}},
        {{a.id, b.id, c.id}, false, std::nullopt, {a.id, b.id, c.id}}, // a range: no primary
        {{QStringLiteral("../x"), c.id}, false, c.id, {c.id}},
        {{}, false, std::nullopt, {}},
    };
    for (const auto &step : steps) {
        model->applySessionListSelection(step.ids, step.command);
        EXPECT_EQ(model->primarySessionId(), step.primary);
        EXPECT_EQ(model->selectedSessionIds(), step.selection);
    }

    // Here the order counts, unlike in the sets above: the first identifier becomes the primary
    // session and the others are selected beside it.
    model->selectSessions({c.id, a.id});
    EXPECT_EQ(model->primarySessionId(), c.id);
    EXPECT_EQ(model->selectedSessionIds(), (QSet<QString>{a.id, c.id}));
    EXPECT_EQ(model->selectedSession()->id, c.id);
    // A command target needs exactly one known session, so two identifiers give none, and neither
    // does a well-formed identifier that no session has.
    EXPECT_FALSE(model->sessionCommandTarget({a.id, c.id}));
    EXPECT_EQ(model->sessionCommandTarget({a.id})->session.id, a.id);
    EXPECT_FALSE(model->sessionCommandTarget({a.id})->isDiarizing);
    EXPECT_FALSE(model->sessionCommandTarget({QStringLiteral("20200101-000000")}));

    // Sessions that are gone leave the selection after the next load.
    awaitTask(service->deleteSessions({c.id}));
    // The primary c was deleted through the service, so the model notices at this load. The
    // remaining a stays selected but is not promoted to primary, so no other session opens
    // unasked.
    load();
    EXPECT_EQ(model->primarySessionId(), std::nullopt);
    EXPECT_EQ(model->selectedSessionIds(), QSet<QString>{a.id});

    // The selected section follows the sidebar item and stays through the settings.
    QSignalSpy section(model.get(), &LibraryViewModel::selectedSectionChanged);
    model->setSelectedSidebarItem(LibrarySidebarItem::smartView(LibrarySection::speakers, LibrarySmartViewKind::unfiled));
    model->setSelectedSidebarItem(LibrarySidebarItem::settings());
    EXPECT_EQ(model->selectedSection(), LibrarySection::speakers);
    // One signal for two sidebar changes: moving to speakers changes the section, moving to the
    // settings does not.
    EXPECT_EQ(section.count(), 1);
}

TEST_F(LibraryViewModelTest, AnOlderLoadFinishingAfterANewerOneChangesNothing)
{
    auto gated = std::make_shared<GatedSessionStore>(service);
    LibraryViewModel gatedModel(gated, keys, keys, stores.sessionIndex, memory, nullptr, nullptr, nullptr, nullptr, &clock);
    addSession(at(1), QStringLiteral("first"));
    auto held = std::make_shared<TestGate>(false);
    // One closed gate is queued, so the first page request waits there while later requests pass
    // freely.
    gated->pageGates.append(held);
    bool olderDone = false;
    // The load is started without being awaited: awaiting it here would never return, since the
    // gate opens further down. The flag is declared first because the coroutine writes to it when
    // it resumes.
    auto older = loadAndMark(&gatedModel, &olderDone);
    ASSERT_TRUE(spinUntil([&] { return held->arrivals == 1; })) << "the older load read the library and waits";

    // Added after the held load has read the library, so the two answers can be told apart: the
    // older has one session, the newer two.
    addSession(at(2), QStringLiteral("second"));
    awaitTask(gatedModel.loadData());
    ASSERT_EQ(gatedModel.sessions().size(), 2);
    // The newest load alone decides the loading flag; it is false although the older load is still
    // waiting at its gate.
    EXPECT_FALSE(gatedModel.isLoading());

    QSignalSpy sessions(&gatedModel, &LibraryViewModel::sessionsChanged);
    QSignalSpy loading(&gatedModel, &LibraryViewModel::isLoadingChanged);
    held->open();
    // Without waiting for the older load to end, the checks below would pass simply because its
    // answer had not arrived yet.
    ASSERT_TRUE(spinUntil([&] { return olderDone; }));
    EXPECT_EQ(gatedModel.sessions().size(), 2) << "the older answer, with one session, is dropped";
    EXPECT_EQ(sessions.count(), 0);
    EXPECT_EQ(loading.count(), 0);
}

TEST_F(LibraryViewModelTest, AnOlderSearchFinishingAfterANewerOneChangesNothing)
{
    auto gated = std::make_shared<GatedSessionStore>(service);
    LibraryViewModel gatedModel(gated, keys, keys, stores.sessionIndex, memory, nullptr, nullptr, nullptr, nullptr, &clock);
    addSession(at(1), QStringLiteral("alpha notes"));
    addSession(at(2), QStringLiteral("beta notes"));
    awaitTask(gatedModel.loadData());

    auto held = std::make_shared<TestGate>(false);
    // The gate is queued after the load and before the text is set, so the search for alpha is the
    // one that stops at it.
    gated->searchGates.append(held);
    gatedModel.setSessionSearchText(QStringLiteral("alpha"));
    ASSERT_TRUE(spinUntil([&] { return held->arrivals == 1; }));
    EXPECT_TRUE(gatedModel.isSearchingSessions());
    EXPECT_FALSE(gatedModel.sessionQueryAllowsActions()) << "no bulk action on rows the search has not settled";

    // The second search finds no gate and finishes, which ends the searching state even though the
    // first one is still held.
    gatedModel.setSessionSearchText(QStringLiteral("beta"));
    ASSERT_TRUE(spinUntil([&] { return !gatedModel.isSearchingSessions(); }));
    ASSERT_EQ(gatedModel.filteredSessions().size(), 1);
    EXPECT_EQ(gatedModel.filteredSessions().first().title, QStringLiteral("beta notes"));

    QSignalSpy filtered(&gatedModel, &LibraryViewModel::filteredSessionsChanged);
    held->open();
    // A dropped search gives no sign that it has ended, so there is nothing to wait for. The event
    // loop is given 20 turns of at most 10 ms, in which a late answer could still do harm.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(held->arrivals, 1);
    EXPECT_EQ(filtered.count(), 0) << "the older search for alpha is dropped";
    EXPECT_EQ(gatedModel.filteredSessions().first().title, QStringLiteral("beta notes"));
    EXPECT_TRUE(gatedModel.sessionQueryAllowsActions());
}

TEST_F(LibraryViewModelTest, RenameAndCommentRefuseTheSessionBeingRecorded)
{
    const auto finished = addSession(at(1), QStringLiteral("Standup"));
    const QString activeId = awaitTask(service->createSession(at(2)));
    load();
    // A snapshot of the session as stored while recording. The refusals below depend on its active
    // state, so the test stops at once if that does not hold.
    const LibrarySession active = *awaitTask(service->loadSession(activeId));
    ASSERT_TRUE(active.isActive);

    model->requestSessionRename({activeId});
    EXPECT_FALSE(model->renamingSessionId());
    model->requestSessionRename({finished.id, activeId});
    EXPECT_FALSE(model->renamingSessionId()) << "only one session is renamed at a time";
    model->requestSessionRename({finished.id});
    EXPECT_EQ(model->renamingSessionId(), finished.id);
    model->clearSessionRenameRequest(finished.id);
    EXPECT_FALSE(model->renamingSessionId());

    // Called directly, the edit of the active session is refused all the same.
    const auto refused = awaitTask(model->resolveSessionTitleEdit(active, {QStringLiteral("New"), false}, SessionTitleEditTrigger::submit));
    // A refusal comes back as a resolution marked as reverted, which tells the title field to
    // restore its text. An empty result would mean that there was nothing to change.
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->isReverted());
    EXPECT_EQ(awaitTask(service->loadSession(activeId))->title, std::nullopt);
    EXPECT_TRUE(model->errorMessage());
    // The message left by the refused title is cleared before the comment is tried, so it does not
    // carry over into the next refusal.
    model->setErrorMessage(std::nullopt);
    EXPECT_FALSE(awaitTask(model->upsertSessionComment(active, QStringLiteral("note"))));
    EXPECT_EQ(awaitTask(service->loadSession(activeId))->comment, std::nullopt);
    // The setter itself turns the active session away, so the editor never opens for it; a caller
    // has to read the value back to know whether it did.
    model->setCommentEditorSession(active);
    EXPECT_FALSE(model->commentEditorSession());
    model->confirmDeleteSessions({activeId});
    EXPECT_FALSE(model->showDeleteConfirmation()) << "the recording's files are not pulled from under it";
}

TEST_F(LibraryViewModelTest, TitleEditsResolve)
{
    const auto session = addSession(at(1), QStringLiteral("Standup"));
    load();
    using Trigger = SessionTitleEditTrigger;
    // The rows act on one stored session in turn, so each expected title also depends on the rows
    // before it: Standup holds for three rows, then becomes Weekly sync, then Retro, and is
    // finally removed.
    struct Case
    {
        QString text;
        bool allowsEmpty;
        Trigger trigger;
        const char *outcome; // "reverted", "none" or the stored title
        std::optional<QString> stored;
    };
    // Text is trimmed before it is compared, so " Standup " equals the present title and gives no
    // result. Blank text reverts when empty titles are not allowed; when they are, it removes the
    // title, stored as no value rather than as an empty string. Losing focus saves a changed title
    // just as submitting does.
    const Case cases[] = {
        {QStringLiteral("Weekly"), false, Trigger::cancel, "reverted", QStringLiteral("Standup")},
        {QStringLiteral(" Standup "), false, Trigger::submit, "none", QStringLiteral("Standup")},
        {QStringLiteral("   "), false, Trigger::focusLoss, "reverted", QStringLiteral("Standup")},
        {QStringLiteral("  Weekly sync "), false, Trigger::submit, "Weekly sync", QStringLiteral("Weekly sync")},
        {QStringLiteral("Retro"), false, Trigger::focusLoss, "Retro", QStringLiteral("Retro")},
        {QString(), true, Trigger::submit, "", std::nullopt},
    };
    for (const auto &c : cases) {
        // Read afresh in each round, because an earlier row may have changed the title the edit is
        // compared with.
        const auto current = *awaitTask(service->loadSession(session.id));
        const auto resolution = awaitTask(model->resolveSessionTitleEdit(current, {c.text, c.allowsEmpty}, c.trigger));
        const QString outcome = QString::fromLatin1(c.outcome);
        if (outcome == QLatin1String("none")) {
            EXPECT_FALSE(resolution) << c.text.toStdString();
        } else if (outcome == QLatin1String("reverted")) {
            ASSERT_TRUE(resolution);
            EXPECT_TRUE(resolution->isReverted());
        } else {
            ASSERT_TRUE(resolution);
            EXPECT_FALSE(resolution->isReverted());
            // A removed title has no value, so it is mapped to an empty string to match the ""
            // outcome of the last row.
            EXPECT_EQ(resolution->title().value_or(QString()), outcome);
        }
        EXPECT_EQ(awaitTask(service->loadSession(session.id))->title, c.stored) << c.text.toStdString();
        // There is no load in between: the model has to bring its own list up to date after the
        // edit.
        EXPECT_EQ(model->sessions().first().title, c.stored) << "the model shows the stored title";
    }
}

TEST_F(LibraryViewModelTest, CommentsAreStoredTrimmedAndCleared)
{
    const auto session = addSession(at(1), QStringLiteral("Standup"));
    load();
    EXPECT_TRUE(awaitTask(model->upsertSessionComment(session, QStringLiteral("  follow up  "))));
    EXPECT_EQ(awaitTask(service->loadSession(session.id))->comment, QStringLiteral("follow up"));
    EXPECT_EQ(model->sessions().first().comment, QStringLiteral("follow up"));
    // The session passed in is the copy from before the comment was stored, so clearing must not
    // depend on the comment in that copy.
    EXPECT_TRUE(awaitTask(model->clearSessionComment(session)));
    EXPECT_EQ(awaitTask(service->loadSession(session.id))->comment, std::nullopt);
}

TEST_F(LibraryViewModelTest, DeletionAsksWithSizesThenShredsTheSessions)
{
    const auto withAudio = addSession(at(1), QStringLiteral("with audio"));
    const auto plain = addSession(at(2), QStringLiteral("plain"));
    const auto kept = addSession(at(3), QStringLiteral("kept"));
    awaitTask(service->writeRetainedAudio(withAudio.id, QByteArray(4000, '\0')));
    load();
    // withAudio is named first and so becomes the open session, which decides the playback signal
    // further down.
    model->selectSessions({withAudio.id, plain.id});
    model->confirmDeleteSelectedSessions();
    ASSERT_TRUE(model->showDeleteConfirmation());
    EXPECT_EQ(model->sessionsPendingDeletion().size(), 2);
    // The sizes cover what is pending and not the whole library: the transcripts of two sessions
    // out of three, and the 4000 bytes that withAudio alone contributes.
    EXPECT_EQ(model->pendingDeletionTranscriptSize(), withAudio.transcriptSize + plain.transcriptSize);
    EXPECT_EQ(model->pendingDeletionAudioSize(), 4000);
    EXPECT_TRUE(model->pendingDeletionHasAudio());

    model->cancelDelete();
    EXPECT_FALSE(model->showDeleteConfirmation());
    EXPECT_TRUE(model->sessionsPendingDeletion().isEmpty());

    // A new request replaces the pending list, and the sizes follow it: plain has no audio, so the
    // total falls from 4000 to 0.
    model->confirmDeleteSessions({plain.id});
    EXPECT_FALSE(model->pendingDeletionHasAudio());
    EXPECT_EQ(model->pendingDeletionAudioSize(), 0);

    // Both sessions are named again because the request above left just one pending. The selection
    // made earlier has survived the cancel, so withAudio is still open when it is deleted.
    model->confirmDeleteSessions({withAudio.id, plain.id});
    QSignalSpy stop(model.get(), &LibraryViewModel::playbackStopRequested);
    awaitTask(model->executeDeletePendingSessions());
    EXPECT_FALSE(model->showDeleteConfirmation());
    EXPECT_EQ(model->sessions().size(), 1);
    EXPECT_EQ(model->sessions().first().id, kept.id);
    EXPECT_FALSE(awaitTask(service->loadSession(plain.id)));
    EXPECT_TRUE(model->selectedSessionIds().isEmpty());
    // Two sessions are deleted but one stop is requested, since playback belongs to the open
    // session.
    EXPECT_EQ(stop.count(), 1) << "the open session was deleted";
    EXPECT_FALSE(model->errorMessage());
}

// The open session deleted by someone else (an agent, another part of the application): the
// reload closes it and says why; the model's own deletion, or another session's, says nothing.
TEST_F(LibraryViewModelTest, TheOpenSessionDeletedElsewhereClosesWithANotice)
{
    const auto standup = addSession(at(1), QStringLiteral("Standup"));
    const auto review = addSession(at(2), QStringLiteral("Review"));
    const auto planning = addSession(at(3), QStringLiteral("Planning"));
    const auto retro = addSession(at(4), QStringLiteral("Retro"));
    load();
    QSignalSpy noticeChanges(model.get(), &LibraryViewModel::closedSessionNoticeChanged);

    // Another session than the open one goes: nothing to tell.
    model->selectSessions({standup.id});
    // Deleting through the service bypasses the model and so plays the part of someone else. The
    // assertion stops the test if the deletion fails, which would otherwise look like a notice
    // wrongly absent or present.
    ASSERT_FALSE(awaitTask(service->deleteSessions({retro.id})).value(0).error);
    load();
    EXPECT_EQ(model->primarySessionId(), standup.id);
    EXPECT_FALSE(model->closedSessionNotice());

    // The open one goes elsewhere: closed, with its title in the notice.
    ASSERT_FALSE(awaitTask(service->deleteSessions({standup.id})).value(0).error);
    load();
    EXPECT_FALSE(model->primarySessionId());
    EXPECT_EQ(model->closedSessionNotice(), QStringLiteral("The session “Standup” you had open was deleted elsewhere."));
    // The spy has been counting since before the first deletion, so 1 also confirms that removing
    // Retro announced nothing.
    EXPECT_EQ(noticeChanges.count(), 1);
    // A later reload keeps it; opening another session clears it.
    load();
    EXPECT_TRUE(model->closedSessionNotice());
    // This clears the notice and also makes Review the open session, which the next deletion needs
    // in order to raise a new one.
    model->selectSessions({review.id});
    EXPECT_FALSE(model->closedSessionNotice());

    // Dismissed by the user.
    ASSERT_FALSE(awaitTask(service->deleteSessions({review.id})).value(0).error);
    load();
    ASSERT_TRUE(model->closedSessionNotice());
    model->dismissClosedSessionNotice();
    EXPECT_FALSE(model->closedSessionNotice());

    // Deleted by the model itself: the user asked for it, no notice.
    model->selectSessions({planning.id});
    model->confirmDeleteSelectedSessions();
    // The open session disappears here just as before; what differs is that the model carried out
    // the deletion and so can tell it apart from one made elsewhere.
    awaitTask(model->executeDeletePendingSessions());
    EXPECT_TRUE(model->sessions().isEmpty());
    EXPECT_FALSE(model->primarySessionId());
    EXPECT_FALSE(model->closedSessionNotice());
}

TEST_F(LibraryViewModelTest, TheLeadingSessionsAudioIsPreloadedAndDroppedWhenStale)
{
    const auto session = addSession(at(1), QStringLiteral("short"), 2);
    QByteArray pcm(16000 * 4, '\0');
    // The pattern repeats every 251 bytes, out of step with blocks sized in powers of two: byte
    // 256 holds 5, not 0. Blocks swapped or shifted on the way through storage would show up in
    // the comparison.
    for (int i = 0; i < pcm.size(); ++i)
        pcm[i] = char(i % 251);
    awaitTask(service->writeRetainedAudio(session.id, pcm));
    load();
    // Loading the library does not read audio; the cache stays empty until the preload is asked
    // for.
    EXPECT_FALSE(model->cachedSessionAudio(session.id));
    awaitTask(model->preloadLeadingSessionAudio());
    EXPECT_EQ(model->cachedSessionAudio(session.id), pcm);

    // Audio written again makes the cache stale; clearing empties it.
    awaitTask(service->writeRetainedAudio(session.id, pcm.left(8000)));
    // No load or clear comes between the write and this check, so the cache has to notice by
    // itself that the stored audio is no longer what it holds. Playing the old 64000 bytes instead
    // of the new 8000 would be the result otherwise.
    EXPECT_FALSE(model->cachedSessionAudio(session.id));
    awaitTask(model->preloadLeadingSessionAudio());
    EXPECT_EQ(model->cachedSessionAudio(session.id), pcm.left(8000));
    model->clearCachedSessionAudio();
    EXPECT_FALSE(model->cachedSessionAudio(session.id));
}
