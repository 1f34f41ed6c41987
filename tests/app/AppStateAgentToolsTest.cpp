// The agent tools that name speakers, move segments and remove, forget or delete, run by the
// application state over a real library in a temporary folder: the grouping of segments, the
// placeholder voice, the naming's refusals and its all-or-nothing rule, and the destructive
// requests' consent, audit and refusals.
#include "AgentServerLibraryFixture.h"
#include "support/ScriptedDialogPresenter.h"
#include "support/IndexStatements.h"
#include "support/TestSession.h"

#include "app/AgentConsent.h"
#include "core/keys/BiometricSecurityManager.h"
#include "core/library/AuditStore.h"
#include "core/library/SessionIndex.h"
#include "core/library/SessionService.h"
#include "core/library/SpeakerMemoryService.h"
#include "core/mcp/MCPServiceError.h"
#include "core/speakers/SpeakerEmbeddingExtractor.h"
#include "core/speakers/SpeakerMatchingService.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <QFile>

#include <cmath>

using namespace orvella;
using orvella::test::awaitTask;

namespace {

// Builds a finished transcript entry whose id is also its offset in seconds from nine o'clock, so
// a higher segment number always means a later timestamp. Speaker may be empty, as in `entry(1,
// {})`, which stands for a segment nobody has labelled.
core::TranscriptEntry entry(int segment, std::optional<QString> speaker, core::AudioSource source = core::AudioSource::systemAudio,
                            double duration = 2.0)
{
    core::TranscriptEntry e;
    e.id = segment;
    e.timestamp = QDateTime(QDate(2025, 1, 1), QTime(9, 0)).addSecs(segment);
    e.source = source;
    e.duration = duration;
    e.speaker = std::move(speaker);
    e.phase = core::TranscriptEntryPhase::final;
    e.text = QStringLiteral("words");
    return e;
}

// Runs a tool's task to its end and turns its refusal into the text a client would read. An empty
// result means that the task completed. Only OrvellaError is caught, so an exception of another
// type leaves this helper and fails the test by itself.
template<typename T> QString failureOf(QCoro::Task<T> task)
{
    try {
        awaitTask(std::move(task));
    } catch (const OrvellaError &error) {
        return error.localizedDescription();
    }
    return QString();
}

// The client id and name stay the same and only the access level varies. "Helper" is the name the
// consent dialog titles and the audit rows are expected to show.
core::MCPCaller caller(core::MCPClientAccessLevel level)
{
    return core::MCPCaller{QStringLiteral("client-1"), QStringLiteral("Helper"), level};
}

// Covers both ways of dividing segments. With at least as many distinct labels as names, each name
// takes one label in order of first appearance. With fewer labels, the labels are ignored and all
// segments are sorted by id and cut into runs.
TEST(AppStateAgentToolsGroupsTest, SegmentsAreGroupedByLabelWhenThereAreEnoughVoicesElseEvenly)
{
    const auto s = [](const char *text) { return std::optional<QString>(QString::fromUtf8(text)); };
    struct Case
    {
        // Printed with a failing comparison, so the entry of the table that broke can be told from
        // the others.
        const char *name;
        QList<core::TranscriptEntry> entries;
        int count;
        QList<QList<int>> groups;
    };
    // Labels compare trimmed and without case: "B" and " b " are one voice, and it comes before
    // "a" because segment 1 has it. A blank or absent label is no voice, yet its segment still
    // counts in the even split. The expected runs match cuts at i * segments / names, rounded
    // down: seven segments for three names cut at 0, 2, 4 and 7, giving 2, 2 and 3 segments; two
    // segments for three names cut at 0, 0, 1 and 2, which leaves the first group empty.
    const QList<Case> cases{
        {"no names", {entry(1, s("a"))}, 0, {}},
        {"no entries", {}, 2, {{}, {}}},
        {"two labels, two names: first label first", {entry(1, s("B")), entry(2, s("a")), entry(3, s(" b ")), entry(4, s("A"))}, 2, {{1, 3}, {2, 4}}},
        {"three labels, two names: the third is not used", {entry(1, s("x")), entry(2, s("y")), entry(3, s("z")), entry(4, s("x"))}, 2, {{1, 4}, {2}}},
        {"one label, two names: halves of all segments", {entry(1, s("x")), entry(2, std::nullopt), entry(3, s("x")), entry(4, s(" "))}, 2, {{1, 2}, {3, 4}}},
        {"seven segments, three names", {entry(7, {}), entry(1, {}), entry(2, {}), entry(3, {}), entry(4, {}), entry(5, {}), entry(6, {})}, 3, {{1, 2}, {3, 4}, {5, 6, 7}}},
        {"two segments, three names", {entry(1, {}), entry(2, {})}, 3, {{}, {1}, {2}}},
        {"a segment's entries count once", {entry(1, s("a")), entry(1, s("a")), entry(2, s("b"))}, 2, {{1}, {2}}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AppState::speakerSegmentGroups(c.entries, c.count), c.groups) << c.name;
}

TEST(AppStateAgentToolsGroupsTest, APlaceholderVoiceIsTheSameUnitVectorForTheSameName)
{
    // The size is asserted before the rest, since the later checks compare and sum the whole
    // vector. Repeating the call must give the same floats exactly, while dropping one letter of
    // the name must give another vector.
    const QList<float> first = AppState::deterministicSpeakerEmbedding(QStringLiteral("Dana"), 192);
    ASSERT_EQ(first.size(), 192);
    EXPECT_EQ(AppState::deterministicSpeakerEmbedding(QStringLiteral("Dana"), 192), first);
    EXPECT_NE(AppState::deterministicSpeakerEmbedding(QStringLiteral("Dan"), 192), first);
    // The squares are added in double, so that rounding over 192 additions stays well below the
    // tolerance of 1e-5. What remains is the rounding of the float components themselves.
    double sum = 0;
    for (const float component : first) {
        EXPECT_GE(component, -1.0f);
        EXPECT_LE(component, 1.0f);
        sum += double(component) * component;
    }
    EXPECT_NEAR(sum, 1.0, 1e-5);
    // Edge cases of the arguments: a requested size of 0 still yields one component, and an empty
    // name yields a full vector of its own that differs from the one for "a".
    EXPECT_EQ(AppState::deterministicSpeakerEmbedding(QStringLiteral("Dana"), 0).size(), 1);
    EXPECT_EQ(AppState::deterministicSpeakerEmbedding(QString(), 4).size(), 4);
    EXPECT_NE(AppState::deterministicSpeakerEmbedding(QString(), 4), AppState::deterministicSpeakerEmbedding(QStringLiteral("a"), 4));
}

// Gives each test an opened library, the application state over it, and a second session service
// on the same index. The tests call the tools on `state` and then read the outcome through
// `store`, so they check what was stored and not only what the tool reported.
class AppStateAgentToolsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A failed assertion here makes GoogleTest skip the test body, so the tests can use
        // `state` without checking it again.
        server.open();
        ASSERT_TRUE(server.opened);
        state = server.state.get();
        // Built from the application's own index and security manager, so this service reads and
        // writes the same library with the same keys.
        store = std::make_shared<core::SessionService>(state->sessionIndex(), state->speakerServices()->securityManager());
        // From here on the consent questions go to the scripted presenter, and a test has to queue
        // an answer before any request that is meant to ask.
        state->agentConsent()->setDialogPresenter(&dialogs);
    }

    void TearDown() override
    {
        // An answer left over means that a question the test expected was not asked. Checking it
        // here covers each test, including those that never look at the list of calls.
        EXPECT_FALSE(dialogs.hasUnusedAnswers());
        server.close();
    }

    // A session of `entries` as they are given (system audio unless they say otherwise).
    QString addSession(const QList<core::TranscriptEntry> &entries, int minute = 0)
    {
        // `minute` shifts the start time, so a test that makes several sessions can give each its
        // own start.
        const QDateTime at = QDateTime(QDate(2025, 2, 3), QTime(10, 0)).addSecs(60 * minute);
        const QString id = awaitTask(store->createSession(at));
        // The optional is dereferenced directly because the session was created one line above.
        // Loading it first keeps whatever createSession filled in; only the fields below are
        // replaced.
        core::LibrarySession session = *awaitTask(store->loadSession(id));
        // The title reappears in the consent dialog for deleting such a session, which is expected
        // to name “Weekly”.
        session.title = QStringLiteral("Weekly");
        session.isActive = false;
        session.duration = 60;
        awaitTask(store->saveSession(session, entries));
        return id;
    }

    // Withdrawn speakers are listed too, so the counts in these tests include them. A test that
    // adds a withdrawn speaker therefore expects one more than the active ones.
    QList<core::StoredSpeaker> speakers() { return awaitTask(state->speakerServices()->memoryService()->listSpeakers()); }

    // A snapshot of who speaks in which segment, read back from the store. Comparing two of them
    // shows at once that no segment moved. If several entries share an id, the last one loaded
    // decides the value.
    QHash<int, std::optional<QString>> speakerBySegment(const QString &sessionId)
    {
        QHash<int, std::optional<QString>> result;
        for (const core::TranscriptEntry &e : awaitTask(store->loadTranscriptEntries(sessionId)))
            result.insert(e.id, e.speaker);
        return result;
    }

    // For requests that should succeed: an error is not caught and fails the test. Text that is
    // not a JSON object parses to an empty one, so the callers' checks on the size or the fields
    // fail instead of passing by accident.
    QJsonObject identify(const QString &sessionId, const QStringList &names)
    {
        const QString text = awaitTask(state->identifySpeakersViaMCP(sessionId, names, store));
        return QJsonDocument::fromJson(text.toUtf8()).object();
    }

    test::AgentServerLibrary server;
    // Borrowed from `server`, which owns the state; not to be used once the server has been
    // closed.
    AppState *state = nullptr;
    std::shared_ptr<core::SessionService> store;
    ScriptedDialogPresenter dialogs;
};

// Follows one request through filtering, grouping and reuse. The blank name is dropped, leaving
// Ann and bea. The system audio has three labels, so grouping goes by label: Ann gets spk_0 with
// segments 1 and 3, and bea gets spk_1 with segment 2. The third label has no name left for it.
TEST_F(AppStateAgentToolsTest, NamingGivesEachNameItsVoicesSegmentsAndReusesAKnownSpeaker)
{
    const core::StoredSpeaker known = server.addSpeaker(QStringLiteral("Bea"));
    const QString id = addSession({entry(1, QStringLiteral("spk_0")), entry(2, QStringLiteral("spk_1")), entry(3, QStringLiteral("spk_0")),
                                   entry(4, QStringLiteral("spk_2")),
                                   entry(5, QStringLiteral("spk_1"), core::AudioSource::microphone)});
    // " Ann " must be trimmed before it is stored, and "bea" must find the stored "Bea" despite
    // its case. The blank entry must not use up the first voice.
    const QJsonObject result = identify(id, {QStringLiteral("  "), QStringLiteral(" Ann "), QStringLiteral("bea")});

    EXPECT_EQ(result.value(QStringLiteral("sessionId")).toString(), id);
    const QJsonArray assignments = result.value(QStringLiteral("assignments")).toArray();
    ASSERT_EQ(assignments.size(), 2);
    const QJsonObject ann = assignments[0].toObject();
    const QJsonObject bea = assignments[1].toObject();
    EXPECT_EQ(ann.value(QStringLiteral("name")).toString(), QStringLiteral("Ann"));
    EXPECT_TRUE(ann.value(QStringLiteral("created")).toBool());
    // Segment numbers are returned as JSON numbers in ascending order, and array equality checks
    // both the order and the content.
    EXPECT_EQ(ann.value(QStringLiteral("segments")).toArray(), (QJsonArray{1, 3}));
    EXPECT_EQ(bea.value(QStringLiteral("name")).toString(), QStringLiteral("Bea")) << "the stored name, not the one asked for";
    EXPECT_FALSE(bea.value(QStringLiteral("created")).toBool());
    EXPECT_EQ(bea.value(QStringLiteral("speakerId")).toString(), known.id.toString(QUuid::WithoutBraces).toLower());
    // Segment 5 carries the same label, spk_1, but comes from the microphone, so it is missing
    // from Bea's list.
    EXPECT_EQ(bea.value(QStringLiteral("segments")).toArray(), (QJsonArray{2}));

    const QString annId = ann.value(QStringLiteral("speakerId")).toString();
    // The answer gives the id in lower case, whether the speaker was just created or already
    // known.
    EXPECT_EQ(annId, annId.toLower());
    const auto bySegment = speakerBySegment(id);
    // Compared as UUIDs and not as text, so the check does not depend on the case or the braces
    // with which the store writes an id into an entry.
    EXPECT_EQ(QUuid::fromString(*bySegment[1]), QUuid::fromString(annId));
    EXPECT_EQ(QUuid::fromString(*bySegment[3]), QUuid::fromString(annId));
    EXPECT_EQ(QUuid::fromString(*bySegment[2]), known.id);
    EXPECT_EQ(bySegment[4], QStringLiteral("spk_2")) << "the third voice is not named";
    EXPECT_EQ(bySegment[5], QStringLiteral("spk_1")) << "the microphone is never moved";
}

// Two voices and two spellings of one name. The second spelling has to find the speaker created
// moments earlier by the same request; a lookup made only against the speakers known beforehand
// would store Cleo twice. Both voices end up with one id, and `created` is true just for the
// first.
TEST_F(AppStateAgentToolsTest, ARepeatedNameInAnotherCaseReusesTheSpeakerTheRequestCreated)
{
    const QString id = addSession({entry(1, QStringLiteral("a")), entry(2, QStringLiteral("b"))});
    const QJsonArray assignments = identify(id, {QStringLiteral("Cleo"), QStringLiteral("CLEO")}).value(QStringLiteral("assignments")).toArray();
    ASSERT_EQ(assignments.size(), 2);
    EXPECT_TRUE(assignments[0].toObject().value(QStringLiteral("created")).toBool());
    EXPECT_FALSE(assignments[1].toObject().value(QStringLiteral("created")).toBool());
    EXPECT_EQ(assignments[1].toObject().value(QStringLiteral("name")).toString(), QStringLiteral("Cleo"));
    EXPECT_EQ(assignments[0].toObject().value(QStringLiteral("speakerId")), assignments[1].toObject().value(QStringLiteral("speakerId")));
    EXPECT_EQ(speakers().size(), 1);
}

TEST_F(AppStateAgentToolsTest, NamingRefusalsChangeNothing)
{
    // The two sessions get different minutes so that their start times differ.
    const QString microphoneOnly = addSession({entry(1, QStringLiteral("me"), core::AudioSource::microphone)}, 1);
    const QString twoSegments = addSession({entry(1, {}), entry(2, {})}, 2);
    struct Case
    {
        const char *name;
        QString sessionId;
        QStringList names;
        QString message;
    };
    // The messages are compared in full, since they are what the agent is told. Three names over
    // two segments is the case from the grouping test in which one group stays empty: here it must
    // refuse the whole request and not name only some of the voices.
    const QList<Case> cases{
        {"only blank names", twoSegments, {QStringLiteral(" "), QString()}, QStringLiteral("At least one non-empty speaker name is required")},
        {"no system audio", microphoneOnly, {QStringLiteral("Ann")}, QStringLiteral("Session has no system-audio transcript segments")},
        {"more names than segments", twoSegments, {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")},
         QStringLiteral("Not enough transcript segments to identify all requested speakers")},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(failureOf(state->identifySpeakersViaMCP(c.sessionId, c.names, store)), c.message) << c.name;
        // Checked after each refusal, not once at the end, so a speaker left behind is reported
        // with the case that created it.
        EXPECT_TRUE(speakers().isEmpty()) << c.name;
    }
    // A session that does not exist is refused as well, but the wording is left open here.
    EXPECT_FALSE(failureOf(state->identifySpeakersViaMCP(QStringLiteral("20990101-000000"), {QStringLiteral("Ann")}, store)).isEmpty());
}

TEST_F(AppStateAgentToolsTest, AFailedNamingLeavesTheSessionAndTheSpeakersAsTheyWere)
{
    // The second name belongs to a withdrawn speaker, whom the store never gives new speech:
    // the speaker made for the first name goes again and no segment moves.
    server.addSpeaker(QStringLiteral("Gone"), true);
    // Label "a" covers segments 1 and 3 and goes to Newcomer, while "b" covers segment 2 and goes
    // to the withdrawn speaker. The valid name comes first, so the failure arrives with a name
    // that could have been honoured already in the request.
    const QString id = addSession({entry(1, QStringLiteral("a")), entry(2, QStringLiteral("b")), entry(3, QStringLiteral("a"))});
    const auto before = speakerBySegment(id);
    // "gone" matches the stored "Gone" without regard to case, so the request meets the withdrawn
    // speaker instead of making a new one.
    const QString failure = failureOf(state->identifySpeakersViaMCP(id, {QStringLiteral("Newcomer"), QStringLiteral("gone")}, store));
    EXPECT_FALSE(failure.isEmpty());
    EXPECT_EQ(speakerBySegment(id), before);
    // The one speaker left is the withdrawn one from the start. A Newcomer without segments would
    // show up here as a second entry.
    const QList<core::StoredSpeaker> after = speakers();
    ASSERT_EQ(after.size(), 1);
    EXPECT_EQ(after[0].name, QStringLiteral("Gone"));

    // A failing write: the session is being recorded. Nothing is created for it.
    server.recording->setSessionId(id);
    EXPECT_EQ(failureOf(state->identifySpeakersViaMCP(id, {QStringLiteral("Newcomer")}, store)),
              core::SessionBeingRecordedError(id).localizedDescription());
    EXPECT_EQ(speakers().size(), 1);
}

TEST_F(AppStateAgentToolsTest, APlaceholderSpeakerIsNeverMatchedByAnyVoice)
{
    // Neither segment has a label, so the single name receives both through the even split.
    const QString id = addSession({entry(1, {}), entry(2, {})});
    const QJsonArray assignments = identify(id, {QStringLiteral("Dana")}).value(QStringLiteral("assignments")).toArray();
    const QUuid dana = QUuid::fromString(assignments[0].toObject().value(QStringLiteral("speakerId")).toString());

    std::shared_ptr<core::SpeakerMemoryService> memory = state->speakerServices()->memoryService();
    const QList<core::VoiceContribution> contributions = awaitTask(memory->contributions(dana));
    // Naming stores one voice contribution for the new speaker. It is marked with the placeholder
    // model, which must differ from the real extractor's identifier, because the vector is
    // computed from the name and says nothing about how anyone sounds.
    ASSERT_EQ(contributions.size(), 1);
    EXPECT_EQ(contributions[0].modelIdentifier, core::SpeakerMemoryService::placeholderModelIdentifier());
    EXPECT_NE(contributions[0].modelIdentifier, core::SpeakerEmbeddingExtractor::identifier());
    EXPECT_EQ(contributions[0].embedding, AppState::deterministicSpeakerEmbedding(QStringLiteral("Dana"), 192));

    // Whatever voice says "Dana" later, even one whose vector equals the name's: no match.
    const core::SpeakerMatchingService matching(memory, 0.85f, 0.60f, 0.72f, 30.0, core::SpeakerEmbeddingExtractor::identifier());
    // Matching is set up for the real extractor's identifier, while Dana's only contribution
    // carries the placeholder's.
    const QList<core::StoredSpeaker> profiles = matching.profilesBlocking();
    // The first voice is the stored vector itself, so no voice could be closer to it. If even that
    // finds no match, the vector's likeness is not what keeps Dana out. The second is an unrelated
    // vector.
    for (const QList<float> &voice : {contributions[0].embedding, AppState::deterministicSpeakerEmbedding(QStringLiteral("other voice"), 192)})
        EXPECT_FALSE(matching.bestMatch(voice, profiles).has_value());
}

TEST_F(AppStateAgentToolsTest, ASingleMoveGoesOnlyToAStoredActiveSpeakerAndASegmentOfTheSession)
{
    const core::StoredSpeaker eve = server.addSpeaker(QStringLiteral("Eve"));
    const core::StoredSpeaker withdrawn = server.addSpeaker(QStringLiteral("Walt"), true);
    const QString id = addSession({entry(1, QStringLiteral("a")), entry(2, QStringLiteral("b"))});

    // Sent in upper case to show that the id is parsed and not compared as text; the answer
    // repeats it in lower case.
    const QString upper = eve.id.toString(QUuid::WithoutBraces).toUpper();
    const QJsonObject moved = QJsonDocument::fromJson(awaitTask(state->reassignSegmentSpeakerViaMCP(id, 2, upper, store)).toUtf8()).object();
    EXPECT_EQ(moved, (QJsonObject{{"sessionId", id}, {"segmentId", 2}, {"speakerId", upper.toLower()}}));
    EXPECT_EQ(QUuid::fromString(*speakerBySegment(id)[2]), eve.id);

    // Taken after the successful move, so the refusals below are measured against a session in
    // which segment 2 already belongs to Eve.
    const auto before = speakerBySegment(id);
    struct Case
    {
        const char *name;
        int segment;
        QString speaker;
    };
    // Each case breaks one condition and keeps the other valid: the first three name segment 1,
    // which exists, and the last names Eve, who may receive speech, with a segment the session
    // lacks.
    for (const Case &c : {Case{"not a UUID", 1, QStringLiteral("eve")},
                          Case{"an unknown speaker", 1, QUuid::createUuid().toString(QUuid::WithoutBraces)},
                          Case{"a withdrawn speaker", 1, withdrawn.id.toString(QUuid::WithoutBraces)},
                          Case{"a segment not in the session", 9, eve.id.toString(QUuid::WithoutBraces)}}) {
        EXPECT_FALSE(failureOf(state->reassignSegmentSpeakerViaMCP(id, c.segment, c.speaker, store)).isEmpty()) << c.name;
        EXPECT_EQ(speakerBySegment(id), before) << c.name;
    }
    EXPECT_EQ(failureOf(state->reassignSegmentSpeakerViaMCP(id, 1, QStringLiteral("eve"), store)),
              QStringLiteral("Invalid speaker ID format"));

    // Removing and forgetting: the data-rights service first (absent while the library was
    // not open when the server was built), then the identifier's form.
    const auto gdpr = state->speakerServices()->gdprService();
    const auto enabled = caller(core::MCPClientAccessLevel::enabled);
    // The order of the checks shows in the messages: "eve" is refused for its form when the
    // service is there, but the same text with a null service reports the missing service.
    EXPECT_EQ(failureOf(state->forgetSpeakerViaMCP(QStringLiteral("eve"), enabled, gdpr, store)), QStringLiteral("Invalid speaker ID format"));
    EXPECT_EQ(failureOf(state->removeSpeakerViaMCP(QStringLiteral("eve"), enabled, gdpr)), QStringLiteral("Invalid speaker ID format"));
    EXPECT_EQ(failureOf(state->forgetSpeakerViaMCP(QStringLiteral("eve"), enabled, nullptr, store)), QStringLiteral("GDPR service unavailable"));
    EXPECT_EQ(failureOf(state->removeSpeakerViaMCP(upper, enabled, nullptr)), QStringLiteral("GDPR service unavailable"));
    // For removal, a withdrawn speaker counts as not found, although the speaker list still
    // contains it.
    EXPECT_EQ(failureOf(state->removeSpeakerViaMCP(withdrawn.id.toString(QUuid::WithoutBraces), enabled, gdpr)), QStringLiteral("Speaker not found"));
    // Each of these refusals came before the consent question, so the user was not disturbed by a
    // request that could not succeed.
    EXPECT_TRUE(dialogs.calls().isEmpty());
}

// A session that is being recorded cannot be deleted, and a speaker heard in it cannot be
// forgotten. The refusal has to come before the consent step, and a trusted client gets no
// exception.
TEST_F(AppStateAgentToolsTest, DestructiveRequestsRefuseWhatTheRecordingWritesBeforeAsking)
{
    const core::StoredSpeaker speaker = server.addSpeaker(QStringLiteral("Ivy"));
    const QString recorded = server.addSpokenSession(QDateTime(QDate(2025, 3, 1), QTime(8, 0)), QStringLiteral("Live"),
                                                     {{QString(), QStringLiteral("hello")}},
                                                     {speaker.id.toString(QUuid::WithoutBraces)})
                                 .id;
    server.recording->setSessionId(recorded);
    auto gdpr = state->speakerServices()->gdprService();
    // A null service would bring a different refusal, and the loop below would then test the wrong
    // thing.
    ASSERT_TRUE(gdpr);
    // Both levels can use the same session and speaker, since a refused request leaves them in
    // place for the next round.
    for (const auto level : {core::MCPClientAccessLevel::enabled, core::MCPClientAccessLevel::trusted}) {
        EXPECT_EQ(failureOf(state->deleteSessionViaMCP(recorded, caller(level), store)),
                  core::SessionBeingRecordedError(recorded).localizedDescription());
        EXPECT_TRUE(failureOf(state->forgetSpeakerViaMCP(speaker.id.toString(QUuid::WithoutBraces), caller(level), gdpr, store))
                        .contains(QStringLiteral("being recorded")));
    }
    EXPECT_TRUE(dialogs.calls().isEmpty()) << "nobody is asked about what cannot go";
    EXPECT_TRUE(awaitTask(store->loadSession(recorded)).has_value());
    // The speaker must not have been marked as withdrawn on the way to the refusal.
    EXPECT_FALSE(speakers().constFirst().isWithdrawn);
}

// Walks through a declined request, an allowed one and a deletion, then reads the decisions back
// from the audit log. The order matters: the decline comes first and must change nothing, or the
// allowed request could not still find both of Ivy's sessions.
TEST_F(AppStateAgentToolsTest, TheConsentNamesTheAgentAndWhatGoesAndTheDecisionIsAuditedFirst)
{
    const core::StoredSpeaker speaker = server.addSpeaker(QStringLiteral("Ivy"));
    for (int i = 0; i < 2; ++i)
        server.addSpokenSession(QDateTime(QDate(2025, 3, 1), QTime(8, i)), QStringLiteral("Ivy's"), {{QString(), QStringLiteral("hello")}},
                                {speaker.id.toString(QUuid::WithoutBraces)});
    // A session without Ivy, which must survive the forgetting and is then used for the deletion.
    const QString other = addSession({entry(1, {})}, 30);
    auto gdpr = state->speakerServices()->gdprService();

    // Answer 0 declines and answer 1 allows, as the results of the two requests show.
    dialogs.answerAlert(0);
    EXPECT_EQ(failureOf(state->forgetSpeakerViaMCP(speaker.id.toString(QUuid::WithoutBraces), caller(core::MCPClientAccessLevel::enabled), gdpr, store)),
              QStringLiteral("The user declined this request. Nothing was changed."));
    dialogs.answerAlert(1);
    // The result is the number of sessions affected, here the two made in the loop.
    EXPECT_EQ(awaitTask(state->forgetSpeakerViaMCP(speaker.id.toString(QUuid::WithoutBraces), caller(core::MCPClientAccessLevel::enabled), gdpr, store)), 2);
    ASSERT_EQ(dialogs.calls().size(), 2);
    EXPECT_EQ(dialogs.calls()[1].title, QStringLiteral("“Helper” wants to forget “Ivy”."));
    // Only the number and the start of the word are pinned, so “2 session” also accepts a plural
    // ending.
    EXPECT_TRUE(dialogs.calls()[1].text.contains(QStringLiteral("2 session"))) << dialogs.calls()[1].text.toStdString();
    EXPECT_TRUE(awaitTask(store->loadSession(other)).has_value());

    dialogs.answerAlert(1);
    awaitTask(state->deleteSessionViaMCP(other, caller(core::MCPClientAccessLevel::enabled), store));
    EXPECT_EQ(dialogs.calls()[2].title, QStringLiteral("“Helper” wants to delete “Weekly”."));
    EXPECT_FALSE(awaitTask(store->loadSession(other)).has_value());

    const QList<core::MCPAuditEvent> events = awaitTask(state->auditStore()->events(100));
    QStringList consents;
    // Just the consent rows are of interest. Each is joined into one string, so action, outcome,
    // detail and client are checked together.
    for (const core::MCPAuditEvent &event : events)
        if (event.action.startsWith(QStringLiteral("consent:")))
            consents.append(event.action + QLatin1Char('/') + event.outcome + QLatin1Char('/') + event.detail + QLatin1Char('/')
                            + event.clientName);
    // Sorted so that the comparison does not depend on the order in which the log returns its
    // rows.
    consents.sort();
    EXPECT_EQ(consents, (QStringList{QStringLiteral("consent:delete_session/allowed/user allowed/Helper"),
                                     QStringLiteral("consent:forget_speaker/allowed/user allowed/Helper"),
                                     QStringLiteral("consent:forget_speaker/declined/user declined/Helper")}));
}

// The decision has to be written to the audit log before anything is deleted. With the order
// reversed, the session would be gone by the time the insert failed. The trigger belongs to the
// database and not to the connection that created it, so it also aborts the application's own
// inserts.
TEST_F(AppStateAgentToolsTest, NothingIsDeletedWhenTheDecisionCannotBeAudited)
{
    const core::StoredSpeaker speaker = server.addSpeaker(QStringLiteral("Kim"));
    const QString id = addSession({entry(1, {})});
    // The audit log refuses every new row (as a full disk would), written into the index over
    // a connection of its own.
    test::executeOnIndex(state->sessionIndex()->dataDirectory(),
                         state->speakerServices()->securityManager()->deriveKey(core::SessionIndex::keyContext()),
                         "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_events BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    // Both tools must answer with this same sentence, and its promise that nothing was changed is
    // checked below by loading the session and counting the speakers.
    const QString refusal = QStringLiteral("The request could not be recorded in the audit log, so nothing was changed.");
    EXPECT_EQ(failureOf(state->deleteSessionViaMCP(id, caller(core::MCPClientAccessLevel::trusted), store)), refusal);
    EXPECT_EQ(failureOf(state->removeSpeakerViaMCP(speaker.id.toString(QUuid::WithoutBraces), caller(core::MCPClientAccessLevel::trusted),
                                                   state->speakerServices()->gdprService())),
              refusal);
    EXPECT_TRUE(awaitTask(store->loadSession(id)).has_value());
    EXPECT_EQ(speakers().size(), 1);
}

} // namespace
