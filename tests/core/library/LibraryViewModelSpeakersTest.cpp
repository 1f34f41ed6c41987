#include "LibraryViewModelFixture.h"

#include "core/library/LibraryErrors.h"

#include <QSignalSpy>

using namespace orvella;
using namespace orvella::core;
using namespace orvella::test;

using LibraryViewModelSpeakersTest = LibraryViewModelFixture;

namespace {

QStringList names(const QList<StoredSpeaker> &speakers)
{
    QStringList out;
    for (const auto &s : speakers)
        out.append(s.displayName());
    return out;
}

// The result of an analysis that recognised nobody: neither entry is tied to a stored speaker. The
// session id is left unset, while the test that uses this expects the bundle handed on to carry
// the id of the edited session.
SessionSpeakerBundle twoSpeakers()
{
    SessionSpeakerBundle bundle;
    bundle.speakerData = {SpeakerSessionData{QStringLiteral("S1"), {1, 0}, 12, std::nullopt, std::nullopt},
                          SpeakerSessionData{QStringLiteral("S2"), {0, 1}, 8, std::nullopt, std::nullopt}};
    return bundle;
}

// An analysis nobody awaits that says when it has ended.
QCoro::Task<> editAndMark(LibraryViewModel *model, LibrarySession session, bool *done)
{
    // The session is a parameter taken by value, so the coroutine keeps its own copy while it is
    // suspended. The flag is set after the edit has returned and must outlive the task. An
    // exception would leave it false.
    co_await model->editSpeakers(std::move(session));
    *done = true;
}

} // namespace

// Covers the speaker list, its counts and filters, and the names that session labels are turned
// into.
TEST_F(LibraryViewModelSpeakersTest, SpeakersAreListedFilteredAndNamedInSessions)
{
    const auto bob = addSpeaker(QStringLiteral("bob"));
    const auto anna = addSpeaker(QStringLiteral("Anna"));
    const auto gone = addSpeaker(QStringLiteral("Withdrawn"));
    // Storing the changed copy under the same id replaces the entry, so this speaker exists in the
    // index but is marked as withdrawn.
    StoredSpeaker withdrawn = gone;
    withdrawn.isWithdrawn = true;
    stores.sessionIndex->upsertSpeaker(withdrawn);
    const auto team = addFolder(QStringLiteral("Team"), std::nullopt, LibraryFolderDomain::speakers);
    awaitTask(memory->assignSpeakers({bob.id}, team.id));
    // One session with four forms of label: the helper's label for Anna, Bob's bare id, a "name:"
    // label for someone without a profile, and a "uuid:" label whose id belongs to no stored
    // speaker. The last one is what shows up as "Unknown Speaker" below.
    addSession(at(1), QStringLiteral("s"), 60,
               {uuidLabel(anna), bob.id.toString(QUuid::WithoutBraces), QStringLiteral("name:Guest"), QStringLiteral("uuid:") + QUuid::createUuid().toString(QUuid::WithoutBraces)});
    load();

    EXPECT_EQ(names(model->speakers()), (QStringList{"Anna", "bob"})) << "by name; a forgotten speaker is never listed";
    // Anna alone: Bob is filed in Team, and the withdrawn speaker isn't counted although no folder
    // holds it.
    EXPECT_EQ(model->smartViewCount(LibrarySection::speakers, LibrarySmartViewKind::unfiled), 1);
    EXPECT_EQ(model->folderCount(LibraryFolderDomain::speakers, team.id), 1);
    // "Me": the fixture's speech was heard on the microphone.
    EXPECT_EQ(model->availableSpeakers(), (QStringList{"Anna", "bob", "Guest", "Me", "Unknown Speaker"}));

    struct Case
    {
        LibrarySidebarItem scope;
        QString search;
        QStringList expected;
    };
    // The search narrows the chosen scope and ignores case. "an" finds Anna among all speakers but
    // nobody in Team, where Bob is the one member.
    const Case cases[] = {
        {LibrarySidebarItem::smartView(LibrarySection::speakers, LibrarySmartViewKind::all), {}, {"Anna", "bob"}},
        {LibrarySidebarItem::smartView(LibrarySection::speakers, LibrarySmartViewKind::unfiled), {}, {"Anna"}},
        {LibrarySidebarItem::folder(LibraryFolderDomain::speakers, team.id), {}, {"bob"}},
        {LibrarySidebarItem::smartView(LibrarySection::speakers, LibrarySmartViewKind::all), QStringLiteral("AN"), {"Anna"}},
        {LibrarySidebarItem::folder(LibraryFolderDomain::speakers, team.id), QStringLiteral("an"), {}},
    };
    for (const auto &c : cases) {
        // Scope and search text both stay in the model from one row to the next, so each row sets
        // the two of them, an empty search included.
        model->setSelectedSidebarItem(c.scope);
        model->setSpeakerSearchText(c.search);
        EXPECT_EQ(names(model->filteredSpeakers()), c.expected) << c.scope.identifier().toStdString();
    }
    model->setSelectedSpeakerIds({anna.id});
    EXPECT_EQ(model->selectedSpeaker()->id, anna.id);
    model->setSelectedSpeakerIds({anna.id, bob.id});
    // With two speakers selected there is no single one to show, so the result is empty and not
    // the first of them.
    EXPECT_FALSE(model->selectedSpeaker());
}

// Names are trimmed before they are judged, and a refusal reaches the caller as an exception
// rather than through errorMessage().
TEST_F(LibraryViewModelSpeakersTest, RenamingRefusesEmptyAndTakenNames)
{
    const auto anna = addSpeaker(QStringLiteral("Anna"));
    addSpeaker(QStringLiteral("Bob"));
    load();
    // Trimming leaves nothing of the first name and turns the second into "bob", which Bob already
    // has apart from the case. An unknown id gives a different exception type, so a caller can
    // tell the two situations apart.
    EXPECT_THROW(awaitTask(model->renameSpeaker(anna.id, QStringLiteral(" \n "))), SessionServiceError);
    EXPECT_THROW(awaitTask(model->renameSpeaker(anna.id, QStringLiteral(" bob "))), SessionServiceError);
    EXPECT_THROW(awaitTask(model->renameSpeaker(QUuid::createUuid(), QStringLiteral("Zed"))), SpeakerNotFoundError);
    awaitTask(model->renameSpeaker(anna.id, QStringLiteral("  Anna Berg ")));
    // Stored without the outer spaces; the one inside the name stays.
    EXPECT_EQ(names(model->speakers()), (QStringList{"Anna Berg", "Bob"}));
    awaitTask(model->renameSpeaker(anna.id, QStringLiteral("anna berg"))) ; // a change of case of its own name is fine
    EXPECT_EQ(model->speakers().first().name, QStringLiteral("anna berg"));
}

// Removing a speaker drops the profile and keeps the sessions, while forgetting takes the
// speaker's sessions along. The calls for one speaker throw on failure; the call for a set
// collects failures in errorMessage() and returns how many succeeded.
TEST_F(LibraryViewModelSpeakersTest, RemovingAndForgettingGoThroughTheDataRightsService)
{
    const auto anna = addSpeaker(QStringLiteral("Anna"));
    const auto bob = addSpeaker(QStringLiteral("Bob"));
    const auto carla = addSpeaker(QStringLiteral("Carla"));
    const auto withAnna = addSession(at(1), QStringLiteral("with anna"), 60, {uuidLabel(anna)});
    const auto withBob = addSession(at(2), QStringLiteral("with bob"), 60, {uuidLabel(bob)});
    load();

    awaitTask(model->removeSpeaker(anna.id));
    EXPECT_EQ(names(model->speakers()), (QStringList{"Bob", "Carla"}));
    EXPECT_EQ(model->sessions().size(), 2) << "removing keeps the sessions";
    // The session still holds Anna's label, but there is no profile left to give it a name.
    EXPECT_EQ(model->displayName(uuidLabel(anna)), QStringLiteral("Unknown Speaker"));

    rights->failing = {carla.id};
    EXPECT_THROW(awaitTask(model->removeSpeaker(carla.id)), OrvellaError);
    EXPECT_THROW(awaitTask(model->forgetSpeaker(carla.id)), OrvellaError);

    // The set form forgets what it can and reports the rest.
    EXPECT_EQ(awaitTask(model->forgetSpeakers({bob.id, carla.id})), 1);
    EXPECT_TRUE(model->errorMessage());
    EXPECT_EQ(names(model->speakers()), QStringList{"Carla"});
    ASSERT_EQ(model->sessions().size(), 1) << "forgetting deletes the speaker's sessions";
    // The session with Bob is the one that went. The one with Anna outlives her removal and this
    // call as well.
    EXPECT_EQ(model->sessions().first().id, withAnna.id);
    EXPECT_EQ(rights->forgets.last().second, ForgetOption::deleteSessions);
    Q_UNUSED(withBob);

    // Without a data-rights service nothing is removed, and the caller is told.
    LibraryViewModel bare(service, keys, keys, stores.sessionIndex, memory, nullptr, nullptr, nullptr, nullptr, &clock);
    EXPECT_THROW(awaitTask(bare.removeSpeaker(carla.id)), SessionServiceError);
    EXPECT_EQ(awaitTask(bare.forgetSpeakers({carla.id})), 0);
    EXPECT_TRUE(bare.errorMessage());
}

// Merges "Anna (phone)" into Anna and checks that labels, transcript lines, stored bundles and
// speech totals follow. The sessions cover a speaker pair in one session, the absorbed speaker
// alone, and neither of the two.
TEST_F(LibraryViewModelSpeakersTest, MergingRewritesTheSessionsThenTheProfiles)
{
    const auto anna = addSpeaker(QStringLiteral("Anna"), {1, 0}, 30);
    const auto annaToo = addSpeaker(QStringLiteral("Anna (phone)"), {0, 1}, 10);
    const auto bob = addSpeaker(QStringLiteral("Bob"));
    const auto both = addSession(at(1), QStringLiteral("both"), 60, {uuidLabel(anna), uuidLabel(annaToo), uuidLabel(bob)});
    const auto second = addSession(at(2), QStringLiteral("second"), 60, {annaToo.id.toString(QUuid::WithoutBraces)});
    const auto untouched = addSession(at(3), QStringLiteral("untouched"), 60, {uuidLabel(bob)});
    // Gives the second session a stored analysis that points at the speaker about to disappear, so
    // the merge has a reference to rewrite outside the labels too.
    SessionSpeakerBundle bundle;
    bundle.sessionId = second.id;
    bundle.speakerData = {SpeakerSessionData{QStringLiteral("S1"), {0, 1}, 10, annaToo.id, 0.9}};
    ASSERT_TRUE(awaitTask(service->persistDetectedSpeakerBundle(bundle)));
    load();

    model->initiateMerge({anna.id});
    EXPECT_FALSE(model->showMergeSheet()) << "one speaker is no merge";
    model->setErrorMessage(std::nullopt);
    // The unknown id is dropped, which still leaves two speakers to merge. They are listed by name
    // and not in the order given here.
    model->initiateMerge({annaToo.id, anna.id, QUuid::createUuid()});
    ASSERT_TRUE(model->showMergeSheet());
    EXPECT_EQ(names(model->speakersToMerge()), (QStringList{"Anna", "Anna (phone)"}));

    // Bob exists but isn't part of this merge. The refusal goes to mergeError() and the sheet
    // stays open, so another primary can be picked.
    awaitTask(model->executeMerge(bob.id));
    EXPECT_TRUE(model->mergeError()) << "the primary must be one of the merged speakers";
    EXPECT_TRUE(model->showMergeSheet());

    // Connected after the refused attempt, so what is recorded belongs to the merge that runs.
    QSignalSpy progress(model.get(), &LibraryViewModel::mergeProgressChanged);
    QList<double> seen;
    QObject::connect(model.get(), &LibraryViewModel::mergeProgressChanged, model.get(), [&] { seen.append(model->mergeProgress()); });
    awaitTask(model->executeMerge(anna.id));
    EXPECT_FALSE(model->mergeError());
    EXPECT_FALSE(model->isMerging());
    EXPECT_FALSE(model->showMergeSheet());
    EXPECT_TRUE(model->speakersToMerge().isEmpty());
    // The selection moves to the kept speaker, so it doesn't point at a profile that no longer
    // exists.
    EXPECT_EQ(model->selectedSpeakerIds(), QSet<QUuid>{anna.id});
    EXPECT_EQ(names(model->speakers()), (QStringList{"Anna", "Bob"}));
    // The last recorded value is the reset after the merge and would break the rising order, so
    // the range stops one short of the end.
    EXPECT_TRUE(std::is_sorted(seen.cbegin(), seen.cend() - 1)) << "progress never goes back before the reset";
    EXPECT_GE(progress.count(), 3);

    // Every reference now names the kept speaker, in the form it had (the microphone's person,
    // whose speech the fixture's sessions hold, stays, first: the others are heard nowhere).
    const QString me = QStringLiteral("name:Me");
    // This session named both Annas. After the rewrite the two labels would be equal, so they
    // become one.
    EXPECT_EQ(awaitTask(service->loadSession(both.id))->speakerLabels, (QStringList{me, uuidLabel(anna), uuidLabel(bob)}));
    // The bare id stays a bare id; it isn't turned into the longer label on the way.
    EXPECT_EQ(awaitTask(service->loadSession(second.id))->speakerLabels, (QStringList{me, anna.id.toString(QUuid::WithoutBraces)}));
    EXPECT_EQ(awaitTask(service->loadTranscriptEntries(both.id)).first().speaker, uuidLabel(anna));
    EXPECT_EQ(awaitTask(service->loadSpeakerBundle(second.id))->speakerData.first().knownSpeakerId, anna.id);
    EXPECT_EQ(awaitTask(service->loadSession(untouched.id))->speakerLabels, (QStringList{me, uuidLabel(bob)}));
    // The kept profile takes over the speech of the absorbed one: 30 + 10 = 40 seconds.
    EXPECT_DOUBLE_EQ(model->speakers().first().totalSpeechSeconds, 40);
    const auto history = awaitTask(model->speakerSessionHistory(anna.id, 50, 0));
    // Two sessions, with the one that had named both profiles counted once.
    EXPECT_EQ(history.totalCount, 2);
}

// The second argument of speakerSessionHistory() is the page size and the third the number of
// sessions to skip.
TEST_F(LibraryViewModelSpeakersTest, HistoryPagesListTheSpeakersSessionsNewestFirst)
{
    const auto anna = addSpeaker(QStringLiteral("Anna"));
    QStringList ids;
    // Odd days get Anna and even days get Bob, so days 1, 3 and 5 are hers. Together with day 6
    // below that makes four sessions.
    for (int day = 1; day <= 5; ++day)
        ids.prepend(addSession(at(day), QStringLiteral("day %1").arg(day), 60, {day % 2 ? uuidLabel(anna) : QStringLiteral("Bob")}).id);
    // An upper-case bare id must count as Anna as well. This is also the newest session and the
    // one with audio, so it has to open the first page.
    const auto withAudio = addSession(at(6), QStringLiteral("latest"), 60, {anna.id.toString(QUuid::WithoutBraces).toUpper()});
    awaitTask(service->writeRetainedAudio(withAudio.id, QByteArray(64, '\0')));
    EXPECT_THROW(awaitTask(model->speakerSessionHistory(anna.id, 2, 0)), LibraryNotOpenError) << "before the library is loaded";
    load();

    // Takes day 6 and day 5 out of four, so two remain and hasMore is true.
    const auto first = awaitTask(model->speakerSessionHistory(anna.id, 2, 0));
    EXPECT_EQ(first.totalCount, 4);
    EXPECT_TRUE(first.hasMore);
    ASSERT_EQ(first.items.size(), 2);
    EXPECT_EQ(first.items.at(0).sessionId, withAudio.id);
    EXPECT_TRUE(first.items.at(0).hasAudio);
    EXPECT_EQ(first.items.at(1).title, QStringLiteral("day 5"));
    EXPECT_FALSE(first.items.at(1).hasAudio);
    // Skips those two and gets day 3 and day 1. With 2 + 2 = 4 the end is reached and hasMore is
    // false.
    const auto last = awaitTask(model->speakerSessionHistory(anna.id, 2, 2));
    EXPECT_FALSE(last.hasMore);
    EXPECT_EQ(last.items.size(), 2);
    EXPECT_EQ(last.items.at(1).title, QStringLiteral("day 1"));
    // Skipping past the end gives an empty page and no error; the same holds for a speaker nobody
    // knows, whose total is 0.
    EXPECT_TRUE(awaitTask(model->speakerSessionHistory(anna.id, 2, 10)).items.isEmpty());
    EXPECT_EQ(awaitTask(model->speakerSessionHistory(QUuid::createUuid(), 50, 0)).totalCount, 0);
}

// assignSpeakers() takes ids as text, the form a drag payload carries, and checks the whole list
// before it files anyone.
TEST_F(LibraryViewModelSpeakersTest, FilingSpeakersTakesLowerCaseIdentifiersAndRefusesUnknownOnes)
{
    const auto anna = addSpeaker(QStringLiteral("Anna"));
    const auto bob = addSpeaker(QStringLiteral("Bob"));
    const auto team = addFolder(QStringLiteral("Team"), std::nullopt, LibraryFolderDomain::speakers);
    load();
    const QString annaText = anna.id.toString(QUuid::WithoutBraces).toLower();
    EXPECT_FALSE(awaitTask(model->assignSpeakers({annaText, QUuid::createUuid().toString(QUuid::WithoutBraces)}, team.id)));
    // "bob" is the name of a stored speaker but no identifier, and names aren't looked up here.
    EXPECT_FALSE(awaitTask(model->assignSpeakers({annaText, QStringLiteral("bob")}, team.id)));
    EXPECT_EQ(model->folderCount(LibraryFolderDomain::speakers, team.id), 0) << "nothing is filed half";
    EXPECT_TRUE(awaitTask(model->assignSpeakers({annaText, bob.id.toString(QUuid::WithoutBraces).toLower()}, team.id)));
    EXPECT_EQ(model->folderCount(LibraryFolderDomain::speakers, team.id), 2);
    // The first destination stands for no folder. It can be chosen because Anna is in Team by now.
    EXPECT_EQ(model->speakerAssignmentDestinations({anna.id}).first().isSelectable, true);
    EXPECT_TRUE(awaitTask(model->assignSpeakers({annaText}, std::nullopt)));
    // Anna was taken out of the folder and Bob is still in it, hence 1.
    EXPECT_EQ(model->smartViewCount(LibrarySection::speakers, LibrarySmartViewKind::unfiled), 1);
}

// The first edit runs an analysis, stores its result and hands it on. The second finds the stored
// speakers and asks for a remap instead.
TEST_F(LibraryViewModelSpeakersTest, EditSpeakersAnalysesAndHandsTheBundleOn)
{
    const auto session = addSession(at(1), QStringLiteral("meeting"), 60, {}, QStringLiteral("we should ship"));
    awaitTask(service->writeRetainedAudio(session.id, QByteArray(16000 * 4, '\0')));
    load();
    diarization->setBundle(twoSpeakers());
    diarization->setProgressSteps({0.25, 0.1, 0.75});
    std::optional<SessionSpeakerBundle> ready;
    model->onSpeakerBundleReady = [&](SessionSpeakerBundle bundle) { ready = std::move(bundle); };
    // The observers are connected before the edit starts, so the recorded lists hold the whole run
    // from its first change to its reset.
    QList<double> progress;
    QObject::connect(model.get(), &LibraryViewModel::diarizationProgressChanged, model.get(), [&] { progress.append(model->diarizationProgress()); });
    QList<bool> diarizing;
    QObject::connect(model.get(), &LibraryViewModel::isDiarizingChanged, model.get(), [&] { diarizing.append(model->isDiarizing()); });

    awaitTask(model->editSpeakers(session));
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->sessionId, session.id);
    EXPECT_EQ(ready->speakerCount(), 2);
    // The analysis is given the transcript lines along with the audio.
    EXPECT_EQ(diarization->lastEntries().first().text, QStringLiteral("we should ship"));
    // The flag changes exactly twice, up at the start and down at the end, without flickering in
    // between.
    EXPECT_EQ(diarizing, (QList<bool>{true, false}));
    EXPECT_FALSE(model->diarizationError());
    EXPECT_EQ(awaitTask(service->loadSpeakerBundle(session.id))->speakerCount(), 2) << "kept for the next time";
    // Progress as applied never went backwards (0.1 after 0.25 is ignored), then reset.
    EXPECT_EQ(progress, (QList<double>{0.25, 0.75, 0.0}));

    // With speakers stored, "Edit Speakers" remaps them without a new analysis.
    std::optional<QString> remapped;
    model->onSpeakerRemapRequested = [&](QString id) { remapped = id; };
    awaitTask(model->editSpeakers(session));
    EXPECT_EQ(remapped, session.id);
    // Still 1 after the second edit, which proves that the stored bundle was used.
    EXPECT_EQ(diarization->callCount(), 1);
}

// Walks through the cases in which editing speakers doesn't lead to an analysis. The four sessions
// differ in state: waiting for confirmation, still recording, without audio, and with compressed
// audio.
TEST_F(LibraryViewModelSpeakersTest, EditSpeakersRoutesPendingCompressedAndRefusedSessions)
{
    const auto pending = addSession(at(1), QStringLiteral("pending"));
    // Created through the service without being finished, so it counts as the session being
    // recorded.
    const auto recording = awaitTask(service->createSession(at(2)));
    const auto silent = addSession(at(3), QStringLiteral("no audio"));
    const auto compressed = addSession(at(4), QStringLiteral("compressed"), 3);
    // Samples are 32-bit floats, so the buffer holds 16000 * 3 = 48,000 of them.
    QByteArray speech(16000 * 4 * 3, '\0');
    // i counts bytes in steps of 4, so sample n sits at i = 4n and its angle is i / 40 = n / 10.
    // That makes a sine with an amplitude of 0.3 and a period of about 63 samples.
    for (qsizetype i = 0; i < speech.size(); i += 4)
        reinterpret_cast<float *>(speech.data())[i / 4] = float(std::sin(double(i) / 40.0) * 0.3);
    awaitTask(service->writeRetainedAudio(compressed.id, speech));
    AudioCompressConditions conditions;
    conditions.fidelityPolicy = AudioFidelityPolicy::compressAfterAnalysis;
    // An empty result means there was no reason against compressing. The test stops here
    // otherwise, as the compressed case below would have nothing to show.
    ASSERT_EQ(awaitTask(service->compressRetainedAudio(compressed.id, conditions)), std::nullopt);
    load();

    QStringList remaps;
    QStringList reanalyses;
    QStringList joined;
    model->onSpeakerRemapRequested = [&](QString id) { remaps.append(id); };
    model->onSpeakerReanalysisRequested = [&](QString id) { reanalyses.append(id); };
    model->isSessionPendingConfirmation = [&](QString id) { return id == pending.id; };
    // The co_return makes this a coroutine although it waits for nothing; the model can await it
    // and goes on at once.
    model->joinBackgroundSpeakerPass = [&](QString id) -> QCoro::Task<> {
        joined.append(id);
        co_return;
    };

    // Waiting for identification: the background pass is joined, then the stored speakers open.
    awaitTask(model->editSpeakers(pending));
    EXPECT_EQ(joined, QStringList{pending.id});
    EXPECT_EQ(remaps, QStringList{pending.id});

    // Compressed audio goes to the application, which asks before analysing it.
    awaitTask(model->editSpeakers(compressed));
    EXPECT_EQ(reanalyses, QStringList{compressed.id});

    // The session being recorded and a session without audio are refused with a reason.
    awaitTask(model->editSpeakers(*awaitTask(service->loadSession(recording))));
    EXPECT_TRUE(model->diarizationError());
    awaitTask(model->editSpeakers(silent));
    ASSERT_TRUE(model->diarizationError());
    EXPECT_TRUE(model->diarizationError()->startsWith(QStringLiteral("Speaker analysis failed: ")));
    // None of the four sessions reached the analysis, whichever way it was routed.
    EXPECT_EQ(diarization->callCount(), 0);
    EXPECT_FALSE(model->isDiarizing());
}

// Holds an analysis open to check what happens while it runs, cancels it, and then lets another
// one fail.
TEST_F(LibraryViewModelSpeakersTest, AnAnalysisCanBeCancelledAndFailuresAreReported)
{
    const auto session = addSession(at(1), QStringLiteral("meeting"));
    awaitTask(service->writeRetainedAudio(session.id, QByteArray(16000 * 4, '\0')));
    load();
    bool handedOn = false;
    model->onSpeakerBundleReady = [&](SessionSpeakerBundle) { handedOn = true; };

    // The analysis stays unfinished until release(), which gives the test time to look at the
    // model in between.
    diarization->hold();
    bool done = false;
    // Started without awaitTask(), which would wait for an end that can't come while the analysis
    // is held.
    auto running = editAndMark(model.get(), session, &done);
    ASSERT_TRUE(spinUntil([&] { return diarization->isRunning(); }));
    ASSERT_TRUE(spinUntil([&] { return model->isDiarizing(); }));
    EXPECT_TRUE(model->sessionCommandTarget({session.id})->isDiarizing) << "speaker editing is blocked meanwhile";
    // Returns without queueing anything: the call count stays at 1 and the running analysis goes
    // on.
    awaitTask(model->editSpeakers(session));
    EXPECT_EQ(diarization->callCount(), 1) << "one analysis at a time";

    model->cancelActiveDiarization();
    EXPECT_FALSE(model->isDiarizing()) << "false at once";
    // Released after the cancel on purpose: the result arrives late, and the model must drop it
    // instead of handing it on.
    diarization->release();
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_FALSE(handedOn);
    EXPECT_FALSE(model->diarizationError()) << "a cancel is no failure";

    diarization->setError(QStringLiteral("Too little speech."));
    awaitTask(model->editSpeakers(session));
    // The reason given by the analysis is kept and put behind a fixed prefix.
    EXPECT_EQ(model->diarizationError(), QStringLiteral("Speaker analysis failed: Too little speech."));
    EXPECT_FALSE(handedOn);
    EXPECT_FALSE(model->isDiarizing());
}

TEST_F(LibraryViewModelSpeakersTest, ImportsFollowTheirBatchAndReportFailedFiles)
{
    const auto folder = addFolder(QStringLiteral("Imports"));
    const auto speakerFolder = addFolder(QStringLiteral("Team"), std::nullopt, LibraryFolderDomain::speakers);
    load();
    ASSERT_TRUE(model->canImportAudio());
    const QList<MediaImportSource> sources{{QUrl::fromLocalFile(QStringLiteral("/tmp/a.m4a")), false},
                                           {QUrl::fromLocalFile(QStringLiteral("/tmp/b.wav")), false}};
    bool done = false;
    // Everything the coroutine needs is passed as a parameter, because parameters are copied into
    // its frame. Captures would live in the temporary lambda, which is gone at the end of this
    // statement while the import still runs.
    auto importing = [](LibraryViewModel *m, QList<MediaImportSource> s, LibrarySidebarItem item, bool *finished) -> QCoro::Task<> {
        co_await m->importAudioFiles(std::move(s), item);
        *finished = true;
    }(model.get(), sources, LibrarySidebarItem::folder(LibraryFolderDomain::sessions, folder.id), &done);
    ASSERT_TRUE(spinUntil([&] { return model->isImporting(); }));
    ASSERT_EQ(importer->batches.size(), 1);
    const QUuid batch = importer->batches.first().id;
    EXPECT_EQ(importer->batches.first().destinationFolderId, folder.id);

    // File 1, counted from 0, is half done, so one and a half of two files are finished: (1 + 0.5)
    // / 2 = 0.75. The label counts from 1 and shows the file name without its folder.
    importer->progress(batch, 1, 0.5, QStringLiteral("/tmp/b.wav"));
    ASSERT_TRUE(spinUntil([&] { return model->importProgressValue() == 0.75; }));
    EXPECT_EQ(model->importProgressLabel(), QStringLiteral("b.wav (2 of 2)"));

    // The new session appears once the batch ends.
    const auto imported = addSession(at(5), QStringLiteral("imported"));
    // The two lists divide the batch. The failed file supplies the title and text of the error,
    // while the successful one still counts.
    importer->finish(batch, {AudioImportSuccess{sources.first().fileUrl, imported.id, 3}},
                     {AudioImportFailure{sources.last().fileUrl, QStringLiteral("The file holds no audio.")}});
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_FALSE(model->isImporting());
    EXPECT_EQ(model->importProgressValue(), 0);
    EXPECT_EQ(model->sessions().size(), 1);
    ASSERT_TRUE(model->errorMessage());
    EXPECT_EQ(model->errorTitle(), QStringLiteral("Could Not Import b.wav"));
    EXPECT_EQ(*model->errorMessage(), QStringLiteral("The file holds no audio."));

    // A speaker folder is no destination for audio; a cancel ends the import at once.
    model->setErrorMessage(std::nullopt);
    // The flag is still true from the first import and would make the wait below pass at once.
    done = false;
    auto second = [](LibraryViewModel *m, QList<MediaImportSource> s, LibrarySidebarItem item, bool *finished) -> QCoro::Task<> {
        co_await m->importAudioFiles(std::move(s), item);
        *finished = true;
    }(model.get(), {sources.first()}, LibrarySidebarItem::folder(LibraryFolderDomain::speakers, speakerFolder.id), &done);
    ASSERT_TRUE(spinUntil([&] { return model->isImporting(); }));
    // The batch starts all the same, without a folder, so the wrong kind of target doesn't stop
    // the import.
    EXPECT_EQ(importer->batches.last().destinationFolderId, std::nullopt);
    model->cancelActiveImportBatch();
    EXPECT_FALSE(model->isImporting());
    // isImporting() is already false, but the coroutine has yet to end. It writes through a
    // pointer to done, so the test has to wait for it.
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_EQ(importer->cancellations, 1);
    EXPECT_FALSE(model->errorMessage()) << "a cancelled batch is no failure";
}

// Ties three places together: the transcript line that is reassigned, the session's labels, and
// the history page built from them.
TEST_F(LibraryViewModelSpeakersTest, ALineGivenToAStoredSpeakerPutsTheSessionInTheirHistory)
{
    // Cleo speaks in no session until a line of the system audio is given to her in the viewer
    // ("Identify as… › Cleo"); her page then lists the session, as its row and inspector do.
    const auto cleo = addSpeaker(QStringLiteral("Cleo"));
    // The speech comes from the system audio and not the microphone, so no "Me" label joins the
    // session. That is why Cleo's label stands alone at the end.
    const auto session = addSession(at(1), QStringLiteral("design review"), 60, {}, QStringLiteral("the spacing is better"),
                                    AudioSource::systemAudio);
    load();
    // The starting point: without it, the count of 1 below wouldn't show that the reassignment
    // made the difference.
    ASSERT_EQ(awaitTask(model->speakerSessionHistory(cleo.id, 50, 0)).totalCount, 0);

    awaitTask(service->reassignSegmentSpeakers(session.id, {1}, cleo.id));
    load(); // the viewer's change reloads the library
    const auto history = awaitTask(model->speakerSessionHistory(cleo.id, 50, 0));
    EXPECT_EQ(history.totalCount, 1);
    ASSERT_EQ(history.items.size(), 1);
    EXPECT_EQ(history.items.first().sessionId, session.id);
    EXPECT_EQ(awaitTask(service->loadSession(session.id))->speakerLabels, QStringList{uuidLabel(cleo)});
}
