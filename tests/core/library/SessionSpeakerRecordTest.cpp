// The session store's speaker record over a real encrypted library: the user's saved
// attribution, the skip, the filing of confident matches and the re-analysed save, what each
// refuses (with nothing written), and that writes from separate stores racing on one session
// never lose the saved attribution.
#include "LibraryTestFixture.h"

#include "core/library/EnvelopeCrypto.h"
#include "core/library/LibraryErrors.h"
#include "core/library/SessionSpeakerRecord.h"

#include <QFileInfo>

#include <functional>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;
using orvella::test::LibraryFixture;

namespace {

// Alice and Bob are enrolled anew for each test, and the sessions come from addPendingSession().
// Expected values are rebuilt by calling analysis() and attribution() again, so both must return
// equal values on every call within a test; a random identifier or the current time inside them
// would break the comparisons.
class SessionSpeakerRecordTest : public LibraryFixture
{
protected:
    void SetUp() override
    {
        // The base fixture comes first, because the enrolments below go through its `memory`.
        LibraryFixture::SetUp();
        // The two voices are orthogonal unit vectors, so they have nothing in common. The vector
        // that detected() gives, {0.6, 0.8}, lies between them: its dot product is 0.6 with Alice
        // and 0.8 with Bob.
        alice = awaitTask(memory->enrollSpeaker(QStringLiteral("Alice"), {1.0f, 0.0f}, QStringLiteral("test-v1"), 20));
        bob = awaitTask(memory->enrollSpeaker(QStringLiteral("Bob"), {0.0f, 1.0f}, QStringLiteral("test-v1"), 20));
    }

    // A version 5 UUID is a hash of its name, so the same label and start give the same identifier
    // on every call: segmentId("S1", 1) hashes "S1@1". The end is not part of it, so a test that
    // moves only a segment's end keeps the segment's identity.
    static QUuid segmentId(const QString &label, double from)
    {
        return QUuid::createUuidV5(QUuid(), QStringLiteral("%1@%2").arg(label).arg(from));
    }

    // One segment holds all of the speaker's speech, so the total is simply its length: S1 from 1
    // to 9 s has 8 s. Every detected speaker gets the same embedding; the label, times and text
    // are what tell them apart.
    static SpeakerSessionData detected(const QString &label, double from, double to, const QString &text)
    {
        SpeakerSessionData data;
        data.speakerId = label;
        data.embedding = {0.6f, 0.8f};
        data.totalSpeechDuration = to - from;
        data.segments = {{segmentId(label, from), from, to, text}};
        return data;
    }

    // A finished session (started a day from now, so that its date is every speaker's latest)
    // whose analysis found "S1" and "S2" and that waits for the user's identification.
    QString addPendingSession()
    {
        const QDateTime start = QDateTime::currentDateTime().addDays(1);
        const QString id = awaitTask(service->createSession(start));
        LibrarySession session;
        session.id = id;
        session.startedAt = start;
        session.duration = 30;
        // The analysed speech is the call's (system audio): microphone speech would also name the
        // local user among the session's speakers.
        awaitTask(service->saveSession(session, {entry(1, QStringLiteral("quarterly roadmap"), QStringLiteral("S1"), AudioSource::systemAudio),
                                                 entry(2, QStringLiteral("budget review"), QStringLiteral("S2"), AudioSource::systemAudio)}));
        // The same bundle is stored first as the detected analysis and then as the one waiting for
        // confirmation. The two writes count as one analysis: the first test finds the revision
        // counter at 1 after them.
        const SessionSpeakerBundle bundle = analysis(id);
        EXPECT_TRUE(awaitTask(service->persistDetectedSpeakerBundle(bundle)));
        EXPECT_TRUE(awaitTask(service->persistSpeakerConfirmation(bundle)));
        return id;
    }

    // No speaker here is bound or matched to a stored one, so any binding a test later reads back
    // was made by the call under test. Tests that need a variant change their own copy. The
    // unassigned stretch from 20 to 22 s is the one attribution() gives to Bob.
    static SessionSpeakerBundle analysis(const QString &id)
    {
        return {id,
                {detected(QStringLiteral("S1"), 1, 9, QStringLiteral("quarterly roadmap")),
                 detected(QStringLiteral("S2"), 10, 18, QStringLiteral("budget review"))},
                {{1, 9, SpeakerActivityKind::speaker, QStringLiteral("S1"), std::nullopt},
                 {10, 18, SpeakerActivityKind::speaker, QStringLiteral("S2"), std::nullopt},
                 {20, 22, SpeakerActivityKind::unassigned, QString(), std::nullopt}}};
    }

    // "S1" is Alice, "S2" a new name without a stored speaker, and the unassigned speech Bob's.
    QList<AttributedSpeaker> attribution() const
    {
        AttributedSpeaker s1{QStringLiteral("S1"), QStringLiteral("Alice"), true, alice.id, {}, false, {}, false};
        AttributedSpeaker s2{QStringLiteral("S2"), QStringLiteral("Dana"), false, std::nullopt, {}, false, {}, false};
        // Only this speaker carries a segment of its own, since no label of the analysis leads to
        // its speech. The segment's identifier is made from an empty label and 20, matching the
        // start of the unassigned interval.
        AttributedSpeaker manual{AttributedSpeaker::manualAssignmentId(), QStringLiteral("Bob"), false, bob.id,
                                 {{segmentId(QString(), 20), 20, 22, QString()}}, false, {}, true};
        return {s1, s2, manual};
    }

    // A session's speaker labels are stored as references: "uuid:" with the bare identifier for a
    // stored speaker, and "name:" with the plain name for one like Dana who has none.
    static QString reference(const QUuid &id) { return QStringLiteral("uuid:") + id.toString(QUuid::WithoutBraces); }
    static QString reference(const char *name) { return QStringLiteral("name:") + QLatin1String(name); }
    // The references `attribution()` gives the session, in its order.
    QStringList attributedReferences() const { return {reference(alice.id), reference("Dana"), reference(bob.id)}; }

    // An empty result covers three cases: no stored analysis, no speaker with that label, or a
    // speaker bound to nobody. A test that must tell them apart has to load the bundle itself.
    std::optional<QUuid> boundSpeaker(const QString &id, const QString &label)
    {
        const auto bundle = awaitTask(service->loadSpeakerBundle(id));
        // value_or() returns a bundle by value, and the loop binds directly to its member, which
        // keeps that temporary alive until the loop ends. Passing it through a function that
        // returns a reference would lose this in language modes before C++23.
        for (const auto &data : bundle.value_or(SessionSpeakerBundle()).speakerData) {
            if (data.speakerId == label)
                return data.knownSpeakerId;
        }
        return std::nullopt;
    }

    // The store lists the pending sessions of the whole library, so membership is tested rather
    // than equality; a test may hold more than one session.
    bool isPending(const QString &id)
    {
        return awaitTask(service->sessionIdsWithPendingSpeakerConfirmation()).contains(id);
    }

    // A store of its own, as every caller of the identification flow makes one per call.
    std::shared_ptr<SessionService> separateStore() const
    {
        // The index, the keys and the notifications are shared with the fixture's store, but
        // nothing kept inside a SessionService object is. Writes made through two such stores can
        // therefore only be ordered by something outside the objects. The cast is needed because
        // this method is const and the constructor takes a mutable pointer.
        return std::make_shared<SessionService>(stores.sessionIndex, keys, nullptr, SessionServiceLocations{},
                                                const_cast<NotificationCenter *>(&notifications));
    }

    StoredSpeaker alice, bob;
};

// The same checks run right after the save and again after the library was closed and opened, so
// the second pass cannot be answered from what the first store object remembered.
TEST_F(SessionSpeakerRecordTest, ASavedAttributionNamesTheSessionInOneWriteAndSurvivesAReopen)
{
    const QString id = addPendingSession();
    const SpeakerAnalysisRevision before = awaitTask(service->currentSpeakerAnalysisRevision(id));
    ASSERT_EQ(before.counter, 1u);
    ASSERT_TRUE(isPending(id));

    EXPECT_TRUE(awaitTask(service->saveSpeakerAttributions(id, attribution())));

    // The lambda reaches `service` through the fixture each time it runs, so the call after
    // openLibrary() uses the store the fixture holds by then.
    const auto check = [&] {
        EXPECT_EQ(awaitTask(service->loadSession(id))->speakerLabels,
                  attributedReferences());
        EXPECT_EQ(boundSpeaker(id, QStringLiteral("S1")), alice.id) << "the analysis' speaker is the one the user named";
        // Dana has a name but no stored speaker, so there is nothing to bind S2 to; her name lives
        // in the attribution and in the session's labels.
        EXPECT_EQ(boundSpeaker(id, QStringLiteral("S2")), std::nullopt);
        EXPECT_EQ(awaitTask(service->loadSpeakerAttributions(id)), attribution());
        // The labels hold identifiers for Alice and Bob, yet a search for their names must still
        // find the session.
        for (const QString &name : {QStringLiteral("Alice"), QStringLiteral("Dana"), QStringLiteral("Bob")})
            EXPECT_TRUE(awaitTask(service->matchingSessionIds(name)).contains(id)) << name.toStdString();
        EXPECT_TRUE(awaitTask(service->matchingSessionIds(QStringLiteral("roadmap"))).contains(id))
            << "the transcript stays searchable";
        EXPECT_FALSE(isPending(id));
    };
    check();
    EXPECT_FALSE(QFileInfo::exists(sessionFile(id, SessionService::confirmationFileName())));
    EXPECT_NE(awaitTask(service->currentSpeakerAnalysisRevision(id)), before)
        << "the stored analysis now carries the user's names";
    // Enrolment happened today and the session starts tomorrow, so the dates agree only if the
    // save moved lastSeenAt forward. Bob is checked as well because he is known only through the
    // manual assignment, not through a speaker of the analysis.
    const QDate sessionDay = awaitTask(service->loadSession(id))->startedAt.date();
    EXPECT_EQ(stores.sessionIndex->speaker(alice.id)->lastSeenAt.date(), sessionDay);
    EXPECT_EQ(stores.sessionIndex->speaker(bob.id)->lastSeenAt.date(), sessionDay);

    // Sealed with the session's key: no name or identifier in the clear.
    const QByteArray sealed = snapshotFiles().value(sessionFile(id, SessionService::speakersFileName()));
    // A path absent from the snapshot gives an empty array, in which no name would be found
    // either; without this the two checks below could pass on nothing.
    ASSERT_FALSE(sealed.isEmpty());
    EXPECT_FALSE(sealed.contains("Dana"));
    EXPECT_FALSE(sealed.contains(alice.id.toString(QUuid::WithoutBraces).toUtf8()));

    closeLibrary();
    openLibrary();
    check();
}

// Each refusal is compared against a snapshot of the files taken just before it, so a write that
// fails halfway shows up even if the session still loads.
TEST_F(SessionSpeakerRecordTest, RefusedWritesChangeNothing)
{
    const QString id = addPendingSession();
    const SpeakerAnalysisRevision current = awaitTask(service->currentSpeakerAnalysisRevision(id));
    // Only the counter is changed, from 1 to 0, while the digest still matches the stored
    // analysis. A comparison of digests alone would accept this revision.
    SpeakerAnalysisRevision stale = current;
    stale.counter -= 1;
    QList<AttributedSpeaker> dangling = attribution();
    // The bad identifier sits on the second speaker, between two valid ones, so a save that wrote
    // speakers one by one before checking them would leave Alice behind.
    dangling[1].knownSpeakerId = QUuid::createUuid();
    SessionSpeakerBundle fresh = analysis(id);
    fresh.speakerData.removeLast();

    struct Case
    {
        const char *what;
        std::function<void()> write;
        std::function<bool(const std::exception_ptr &)> isExpected;
    };
    // The argument only carries a type: the null pointer is never dereferenced. Rethrowing the
    // stored exception and catching it by const reference accepts the named type and anything
    // derived from it.
    const auto is = [](auto *type) {
        return [](const std::exception_ptr &error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::remove_pointer_t<decltype(type)> &) {
                return true;
            } catch (...) {
                return false;
            }
        };
    };
    // Every case names its own error type, so one refusal cannot stand in for another. The last
    // two differ only by the "../" prefix: the bare identifier is well formed but unknown, the
    // prefixed one is not an identifier at all.
    const Case cases[] = {
        {"a stored speaker that does not exist", [&] { awaitTask(service->saveSpeakerAttributions(id, dangling)); },
         is(static_cast<SpeakerNotFoundError *>(nullptr))},
        {"a re-analysis of an analysis no longer stored",
         [&] { awaitTask(service->saveReanalyzedSpeakerAttributions(fresh, stale, attribution())); },
         is(static_cast<SpeakerAnalysisChangedError *>(nullptr))},
        {"a session that does not exist",
         [&] { awaitTask(service->saveSpeakerAttributions(QStringLiteral("20990101-000000"), attribution())); },
         is(static_cast<SessionNotFoundError *>(nullptr))},
        {"an identifier that is not a session's",
         [&] { awaitTask(service->skipSpeakerAttribution(QStringLiteral("../20990101-000000"))); },
         is(static_cast<InvalidSessionIdentifierError *>(nullptr))},
    };
    for (const Case &c : cases) {
        const auto files = snapshotFiles();
        std::exception_ptr error;
        try {
            c.write();
        } catch (...) {
            error = std::current_exception();
        }
        // This has to stop the test: isExpected() rethrows the pointer, and rethrowing a null
        // exception_ptr is undefined behaviour.
        ASSERT_TRUE(error) << c.what;
        EXPECT_TRUE(c.isExpected(error)) << c.what;
        EXPECT_EQ(snapshotFiles(), files) << c.what;
        EXPECT_TRUE(awaitTask(service->loadSession(id))->speakerLabels.isEmpty()) << c.what;
        EXPECT_TRUE(isPending(id)) << c.what;
    }
    EXPECT_EQ(awaitTask(service->currentSpeakerAnalysisRevision(id)), current);
    // A plain try block is used instead of EXPECT_THROW because the message, which tells the user
    // what to do next, is checked too.
    try {
        awaitTask(service->speakerAnalysisPreview(fresh, stale));
        ADD_FAILURE() << "a preview against an analysis no longer stored";
    } catch (const SpeakerAnalysisChangedError &error) {
        EXPECT_EQ(error.localizedDescription(), QStringLiteral("Speaker analysis changed. Reopen speaker identification."));
    }
}

TEST_F(SessionSpeakerRecordTest, AReanalysedSaveReplacesTheAnalysisItWasMadeAgainstOnlyOnce)
{
    const QString id = addPendingSession();
    const SpeakerAnalysisRevision original = awaitTask(service->currentSpeakerAnalysisRevision(id));
    SessionSpeakerBundle fresh = analysis(id);
    // One speaker from 1 to 18 s takes the place of S1 and S2. The new label T1 makes it plain
    // afterwards which of the two analyses is stored.
    fresh.speakerData = {detected(QStringLiteral("T1"), 1, 18, QStringLiteral("quarterly roadmap budget review"))};
    fresh.analyzedCompressedAudio = true;
    EXPECT_EQ(awaitTask(service->speakerAnalysisPreview(fresh, original)), fresh);

    QList<AttributedSpeaker> named{{QStringLiteral("T1"), QStringLiteral("Bob"), false, bob.id, {}, false, {}, false}};
    EXPECT_TRUE(awaitTask(service->saveReanalyzedSpeakerAttributions(fresh, original, named)));
    const auto stored = awaitTask(service->loadSpeakerBundle(id));
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->speakerData.size(), 1);
    EXPECT_EQ(stored->speakerData.at(0).speakerId, QStringLiteral("T1"));
    EXPECT_EQ(stored->speakerData.at(0).knownSpeakerId, bob.id);
    const SpeakerAnalysisRevision replaced = awaitTask(service->currentSpeakerAnalysisRevision(id));
    // Only growth is required, not a step of exactly one, so the store may count the replacement
    // and the binding of names separately.
    EXPECT_GT(replaced.counter, original.counter);
    EXPECT_TRUE(replaced.analyzedCompressedAudio);
    EXPECT_EQ(awaitTask(service->loadSession(id))->speakerLabels, QStringList{reference(bob.id)});

    // A second review of the same preview (another sheet, a retried task) is too late.
    EXPECT_THROW(awaitTask(service->saveReanalyzedSpeakerAttributions(fresh, original, attribution())),
                 SpeakerAnalysisChangedError);
    // The late call passed attribution(), which names Alice, Dana and Bob; finding `named` here
    // shows that it left no part of that behind.
    EXPECT_EQ(awaitTask(service->loadSpeakerAttributions(id)), named);
}

TEST_F(SessionSpeakerRecordTest, ALaterAnalysisNeverReplacesASavedAttribution)
{
    const QString id = addPendingSession();
    ASSERT_TRUE(awaitTask(service->saveSpeakerAttributions(id, attribution())));
    const auto bundle = awaitTask(service->loadSpeakerBundle(id));
    const auto revision = awaitTask(service->currentSpeakerAnalysisRevision(id));

    // A refinement that ends after the user named the speakers, whether it found other speech
    // or the same: nothing is stored and nothing asks again.
    SessionSpeakerBundle refined = analysis(id);
    refined.speakerData[0].segments[0].end = 9.5;
    // The first bundle has other speech times. The second has the same speech but lacks the
    // binding to Alice that the save added, so storing it would silently undo the user's naming.
    for (const SessionSpeakerBundle &late : {refined, analysis(id)}) {
        EXPECT_FALSE(awaitTask(service->persistDetectedSpeakerBundle(late)));
        EXPECT_FALSE(awaitTask(service->persistSpeakerConfirmation(late)));
        EXPECT_EQ(awaitTask(service->loadSpeakerBundle(id)), bundle);
        EXPECT_EQ(awaitTask(service->currentSpeakerAnalysisRevision(id)), revision);
        EXPECT_FALSE(isPending(id));
    }

    // Merging Alice into Bob rebinds the same analysis: that is kept, and the attribution follows.
    SessionSpeakerBundle rebound = *bundle;
    // The speech is untouched and only the bound speaker changes to another stored one. That is
    // what sets this write apart from analysis(id) above, which has the same speech and no
    // binding.
    rebound.speakerData[0].knownSpeakerId = bob.id;
    EXPECT_TRUE(awaitTask(service->persistDetectedSpeakerBundle(rebound)));
    EXPECT_EQ(boundSpeaker(id, QStringLiteral("S1")), bob.id);
    EXPECT_EQ(awaitTask(service->loadSpeakerAttributions(id))->at(0).knownSpeakerId, bob.id);
}

TEST_F(SessionSpeakerRecordTest, ASkipEndsThePendingReviewButNeverUndoesASave)
{
    const QString skipped = addPendingSession();
    awaitTask(service->skipSpeakerAttribution(skipped));
    EXPECT_FALSE(isPending(skipped));
    EXPECT_FALSE(QFileInfo::exists(sessionFile(skipped, SessionService::confirmationFileName())));
    // No attribution at all is the expected answer, not an empty list: a skip must not look like a
    // save that named nobody.
    EXPECT_EQ(awaitTask(service->loadSpeakerAttributions(skipped)), std::nullopt);
    EXPECT_EQ(awaitTask(service->loadSpeakerBundle(skipped)), analysis(skipped)) << "the speakers stay as they are";
    // The user may still name them later.
    EXPECT_TRUE(awaitTask(service->saveSpeakerAttributions(skipped, attribution())));
    EXPECT_EQ(awaitTask(service->loadSpeakerAttributions(skipped)), attribution());

    const QString saved = addPendingSession();
    ASSERT_TRUE(awaitTask(service->saveSpeakerAttributions(saved, attribution())));
    const auto labels = awaitTask(service->loadSession(saved))->speakerLabels;
    // The skip comes from a store that took no part in the save, so it has to learn of the
    // attribution from what is stored.
    awaitTask(separateStore()->skipSpeakerAttribution(saved));
    EXPECT_EQ(awaitTask(service->loadSpeakerAttributions(saved)), attribution());
    EXPECT_EQ(awaitTask(service->loadSession(saved))->speakerLabels, labels);
}

TEST_F(SessionSpeakerRecordTest, FilingConfidentMatchesNamesTheSessionUntilTheUserHasSaved)
{
    const QString id = addPendingSession();
    const StoredSpeaker carol =
        awaitTask(memory->enrollSpeaker(QStringLiteral("Carol"), {0.8f, 0.6f}, QStringLiteral("test-v1"), 20));
    // Enrolling and then removing Carol yields an identifier that was once valid, which is what an
    // analysis made before the removal would still carry.
    awaitTask(memory->removeSpeaker(carol.id));

    SessionSpeakerBundle matched = analysis(id);
    // Two kinds of match count: S1 is bound outright, while S2 has a match whose last field is
    // true. In suggestionsOnly that field is false, and nothing may be filed from it.
    matched.speakerData[0].knownSpeakerId = bob.id; // bound by the analysis
    matched.speakerData[1].knownSpeakerMatch = KnownSpeakerMatch{alice.id, QStringLiteral("Alice"), 0.91f, true};
    SessionSpeakerBundle suggestionsOnly = analysis(id);
    suggestionsOnly.speakerData[0].knownSpeakerMatch = KnownSpeakerMatch{alice.id, QStringLiteral("Alice"), 0.7f, false};
    SessionSpeakerBundle removedSpeaker = analysis(id);
    removedSpeaker.speakerData[0].knownSpeakerId = carol.id;

    // Both calls that must file nothing run while the labels are still empty, so the one check
    // after them covers both.
    EXPECT_FALSE(awaitTask(service->autoPersistConfidentSpeakerMappings(suggestionsOnly)));
    EXPECT_FALSE(awaitTask(service->autoPersistConfidentSpeakerMappings(removedSpeaker)));
    EXPECT_TRUE(awaitTask(service->loadSession(id))->speakerLabels.isEmpty());

    EXPECT_TRUE(awaitTask(service->autoPersistConfidentSpeakerMappings(matched)));
    EXPECT_EQ(awaitTask(service->loadSession(id))->speakerLabels, QStringList({reference(bob.id), reference(alice.id)}));
    EXPECT_TRUE(awaitTask(service->matchingSessionIds(QStringLiteral("Bob"))).contains(id));
    EXPECT_EQ(stores.sessionIndex->speaker(bob.id)->lastSeenAt.date(), awaitTask(service->loadSession(id))->startedAt.date());
    // Filing the same matches again still reports success, but must not append the two references
    // a second time.
    EXPECT_TRUE(awaitTask(service->autoPersistConfidentSpeakerMappings(matched)));
    EXPECT_EQ(awaitTask(service->loadSession(id))->speakerLabels, QStringList({reference(bob.id), reference(alice.id)})) << "filed once";

    ASSERT_TRUE(awaitTask(service->saveSpeakerAttributions(id, attribution())));
    // The matches say S1 is Bob while the user said Alice, so any filing after the save would
    // change the labels and be noticed.
    EXPECT_FALSE(awaitTask(service->autoPersistConfidentSpeakerMappings(matched)));
    EXPECT_EQ(awaitTask(service->loadSession(id))->speakerLabels, attributedReferences());
}

TEST_F(SessionSpeakerRecordTest, AnAnalysisStoredInTheEarlierFormIsItsFirstRevision)
{
    const QString id = addPendingSession();
    const SessionSpeakerBundle earlier = analysis(id);
    // The speakers file is overwritten with the bare encoded bundle, without revision or
    // attribution around it. The key and the associated data, here "speakers" and the session's
    // identifier, must be those the store uses, or the file would fail authentication instead of
    // being read as the earlier form.
    EnvelopeCrypto::writeSealedFile(sessionFile(id, SessionService::speakersFileName()), encodeSpeakerBundle(earlier),
                                    sessionKey(id), EnvelopeCrypto::associatedData(QStringLiteral("speakers"), id));

    EXPECT_EQ(awaitTask(service->loadSpeakerBundle(id)), earlier);
    const SpeakerAnalysisRevision revision = awaitTask(service->currentSpeakerAnalysisRevision(id));
    EXPECT_EQ(revision.counter, 1u);
    EXPECT_EQ(revision.digest, SessionSpeakerRecord::digest(earlier));
    EXPECT_TRUE(awaitTask(service->saveSpeakerAttributions(id, attribution())));
    EXPECT_EQ(boundSpeaker(id, QStringLiteral("S1")), alice.id);
}

// Save, skip, filing, a late refinement and a correction start together on one session, each
// from a store of its own, the way the identification flow makes one per call. Whatever order
// the writes take, the saved attribution is what the session keeps.
TEST_F(SessionSpeakerRecordTest, RacingWritesFromSeparateStoresKeepTheSavedAttribution)
{
    // One run exercises only the order the scheduler happens to choose; repeating it on a new
    // session each time gives other orders a chance.
    constexpr int runs = 40;
    for (int run = 0; run < runs; ++run) {
        const QString id = addPendingSession();
        SessionSpeakerBundle matched = analysis(id);
        // Each rival write disagrees with the saved attribution: this one makes S2 Bob where the
        // user said Dana, and the refinement below ends S2's speech at 17 s instead of 18.
        // Whichever wins by mistake would be visible.
        matched.speakerData[1].knownSpeakerId = bob.id;
        SessionSpeakerBundle refined = analysis(id);
        refined.speakerData[1].segments[0].end = 17;

        // All five tasks are created before the first is awaited. The pointer to each separate
        // store is gone at the end of its statement, so a task may not rely on the caller to keep
        // its store alive.
        auto saving = separateStore()->saveSpeakerAttributions(id, attribution());
        auto skipping = separateStore()->skipSpeakerAttribution(id);
        auto filing = separateStore()->autoPersistConfidentSpeakerMappings(matched);
        auto refining = separateStore()->persistDetectedSpeakerBundle(refined);
        auto correcting = separateStore()->reassignSegmentSpeakers(id, {2}, bob.id);
        // Only the save has a fixed answer. What filing and refining return depends on whether
        // they came before or after it, so their results are awaited but not checked.
        EXPECT_TRUE(awaitTask(std::move(saving)));
        awaitTask(std::move(skipping));
        awaitTask(std::move(filing));
        awaitTask(std::move(refining));
        awaitTask(std::move(correcting));

        EXPECT_EQ(awaitTask(service->loadSpeakerAttributions(id)), attribution()) << "run " << run;
        EXPECT_EQ(awaitTask(service->loadSession(id))->speakerLabels,
                  attributedReferences())
            << "run " << run;
        EXPECT_EQ(boundSpeaker(id, QStringLiteral("S1")), alice.id) << "run " << run;
        EXPECT_FALSE(isPending(id)) << "run " << run;
        const auto snapshot = awaitTask(service->fetchSpeakerPresentationSnapshot(id));
        ASSERT_EQ(snapshot.entries.size(), 2) << "run " << run;
        // Segment 2 is the second entry. The correction gives that line to Bob although the
        // attribution names S2 Dana, so both must survive: the correction decides the line, the
        // attribution the session's labels.
        EXPECT_EQ(snapshot.entries.at(1).speaker, bob.id.toString(QUuid::WithoutBraces))
            << "the correction is kept too, run " << run;
        awaitTask(service->deleteSessions({id}));
    }
}

} // namespace
