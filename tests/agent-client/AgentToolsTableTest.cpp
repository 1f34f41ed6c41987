// The tools that change the recording and the library, through the shim with the official
// client (agent-tools.mjs), at every access level and, at Enabled, with the user's consent
// given, refused and left unanswered. Every call acts on its own session or speaker, so the
// library afterwards shows what each call did. The user's answers come from a scripted dialog
// presenter in the order the calls ask; an unanswered question is closed by the consent's own
// minute on the application state's virtual clock.
#include "agent-client/AgentClientFolders.h"
#include "app/AgentServerLibraryFixture.h"
#include "support/ScriptedDialogPresenter.h"
#include "support/TestSession.h"

#include "app/AgentConsent.h"
#include "core/library/AuditStore.h"
#include "core/library/SessionService.h"
#include "core/mcp/MCPClientIdentity.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <iostream>

using namespace orvella;
using orvella::test::agentClientFolder;
using orvella::test::awaitTask;

namespace {

// Local to the test: the setup maps each value to the product's own access level, and levelName()
// turns it into the key that joins tokens, cases and target names.
enum class Level { disabled, enabled, trusted };
// How the user answers the question a call is expected to raise. none means that no question is
// expected, so no answer is queued for the presenter.
enum class Consent { none, allow, decline, noAnswer };
// What the client should see. A refusal and a question without an answer both end as userDeclined;
// accessRefused stands for calls turned down for their level, with no question.
enum class Expect { done, accessRefused, userDeclined };

// One call and its outcome. The same row is used three times: to set up its session or speaker, to
// write the client's case, and to check the library afterwards, so a new tool needs a branch in
// each place.
struct Case
{
    QString tool;
    Level level;
    Consent consent;
    Expect expect;
    // Must be unique among the rows that have one, since it keys both maps and a repeated key
    // would replace the earlier entry. It is empty for the recording tools, which act on no stored
    // object.
    QString target; // the key of the session or speaker the call acts on
};

// The text ends up in token names, in target keys and in the JSON given to the client, so changing
// it here also changes the agent name expected in the question titles.
QString levelName(Level level)
{
    switch (level) {
    case Level::disabled: return QStringLiteral("disabled");
    case Level::enabled: return QStringLiteral("enabled");
    case Level::trusted: return QStringLiteral("trusted");
    }
    // Reached just for a value outside the enumerators. Leaving out a default case lets the
    // compiler warn when a new level is not handled.
    return {};
}

QString consentName(Consent consent)
{
    switch (consent) {
    // The empty text does not reach the client: the case object gets a consent key just for rows
    // that expect a question.
    case Consent::none: return {};
    case Consent::allow: return QStringLiteral("allowed");
    case Consent::decline: return QStringLiteral("declined");
    case Consent::noAnswer: return QStringLiteral("unanswered");
    }
    return {};
}

QString expectName(Expect expect)
{
    switch (expect) {
    case Expect::done: return QStringLiteral("done");
    case Expect::accessRefused: return QStringLiteral("access refused");
    case Expect::userDeclined: return QStringLiteral("user declined");
    }
    return {};
}

// The destructive tools' rows: one target each.
QList<Case> destructiveRows(const QString &tool, const QString &prefix)
{
    // Three of the five rows raise a question, all at Enabled; Disabled is refused before one and
    // Trusted goes ahead without one. With the prefix "remove" the targets run from
    // "remove-disabled" to "remove-trusted".
    return {{tool, Level::disabled, Consent::none, Expect::accessRefused, prefix + QStringLiteral("-disabled")},
            {tool, Level::enabled, Consent::allow, Expect::done, prefix + QStringLiteral("-allowed")},
            {tool, Level::enabled, Consent::decline, Expect::userDeclined, prefix + QStringLiteral("-declined")},
            {tool, Level::enabled, Consent::noAnswer, Expect::userDeclined, prefix + QStringLiteral("-unanswered")},
            {tool, Level::trusted, Consent::none, Expect::done, prefix + QStringLiteral("-trusted")}};
}

// Returns nothing both when no entry has this segment id and when the entry has no speaker; the
// caller treats the two alike, as not moved.
std::optional<QString> entrySpeaker(const QList<core::TranscriptEntry> &entries, int segment)
{
    for (const core::TranscriptEntry &entry : entries)
        if (entry.id == segment)
            return entry.speaker;
    return std::nullopt;
}

// One list of rows drives the whole test. It fills the library, then becomes the client's cases
// and the presenter's queue of answers, and is walked once more when the client has ended. The
// order of the rows therefore matters, while each library row keeps its own target so that one
// call's effect cannot hide another's.
TEST(AgentToolsTableTest, EveryChangingToolAtEveryAccessLevelAndConsent)
{
    const test::AgentClientSetUp setUp = test::agentClientSetUp();
    if (!setUp.missing.isEmpty())
        ORVELLA_MISSING_SERVICE() << setUp.missing.toStdString();
    const QString &node = setUp.node;
    const QString &shim = setUp.shim;
    // A missing client goes through the macro above, but the shim is part of this build, so its
    // absence fails the test.
    ASSERT_TRUE(QFile::exists(shim)) << shim.toStdString();

    test::AgentServerLibrary server;
    server.startRecordingsWithoutChecks();
    core::MCPService::Options options;
    options.shimPath = shim;
    server.open(options);
    ASSERT_TRUE(server.opened);
    AppState &state = *server.state;
    ScriptedDialogPresenter dialogs;
    state.agentConsent()->setDialogPresenter(&dialogs);

    // The recording: the user's first, which an Enabled agent stops only with consent; then
    // the agents' own, which they stop without asking.
    const QList<Case> recordingRows{
        {QStringLiteral("stop_recording"), Level::disabled, Consent::none, Expect::accessRefused, {}},
        {QStringLiteral("stop_recording"), Level::enabled, Consent::decline, Expect::userDeclined, {}},
        {QStringLiteral("stop_recording"), Level::enabled, Consent::noAnswer, Expect::userDeclined, {}},
        {QStringLiteral("stop_recording"), Level::enabled, Consent::allow, Expect::done, {}},
        {QStringLiteral("start_recording"), Level::disabled, Consent::none, Expect::accessRefused, {}},
        {QStringLiteral("start_recording"), Level::enabled, Consent::none, Expect::done, {}},
        {QStringLiteral("stop_recording"), Level::enabled, Consent::none, Expect::done, {}},
        {QStringLiteral("start_recording"), Level::trusted, Consent::none, Expect::done, {}},
        {QStringLiteral("stop_recording"), Level::trusted, Consent::none, Expect::done, {}},
    };
    // These rows depend on each other and must stay in this order. The first three leave the
    // user's recording running so that the fourth has one to stop, the refused start changes
    // nothing, and each later stop ends the recording started just before it.
    QList<Case> rows = recordingRows;
    for (const Level level : {Level::disabled, Level::enabled, Level::trusted}) {
        // Naming speakers and moving a segment destroy nothing, so Enabled is expected to succeed
        // without a question, just like Trusted.
        const Expect expect = level == Level::disabled ? Expect::accessRefused : Expect::done;
        rows.append({QStringLiteral("identify_speakers"), level, Consent::none, expect, QStringLiteral("naming-") + levelName(level)});
        rows.append({QStringLiteral("reassign_segment_speaker"), level, Consent::none, expect, QStringLiteral("move-") + levelName(level)});
    }
    rows += destructiveRows(QStringLiteral("remove_speaker"), QStringLiteral("remove"));
    rows += destructiveRows(QStringLiteral("forget_speaker"), QStringLiteral("forget"));
    rows += destructiveRows(QStringLiteral("delete_session"), QStringLiteral("delete"));

    // The library: a session and a speaker for every row that needs one.
    const QDateTime start(QDate(2025, 6, 2), QTime(9, 0));
    QHash<QString, core::LibrarySession> sessions;
    QHash<QString, core::StoredSpeaker> speakers;
    // The speaker that segments are reassigned to. It is shared by all three "move-" rows and is
    // no row's target, so no call removes or forgets it.
    const core::StoredSpeaker mover = server.addSpeaker(QStringLiteral("Mover"));
    int minute = 0;
    for (const Case &row : rows) {
        if (row.target.isEmpty())
            continue;
        // Each target gets its own minute, so no two sessions start at the same time. Fifteen
        // destructive rows and six others make 21 targets, from 09:01 to 09:21.
        const QDateTime at = start.addSecs(60 * ++minute);
        if (row.tool == QLatin1String("identify_speakers") || row.tool == QLatin1String("reassign_segment_speaker")
            || row.tool == QLatin1String("delete_session")) {
            // Two distinct speaker labels give identify_speakers two voices to name, and the three
            // lines provide the segment 2 that reassign_segment_speaker moves.
            sessions.insert(row.target, server.addSpokenSession(at, row.target, {{QStringLiteral("spk_0"), QStringLiteral("Hello")},
                                                                                  {QStringLiteral("spk_1"), QStringLiteral("Hi there")},
                                                                                  {QStringLiteral("spk_0"), QStringLiteral("Shall we")}}));
        } else {
            const core::StoredSpeaker speaker = server.addSpeaker(row.target);
            speakers.insert(row.target, speaker);
            // Forgetting a speaker also deletes the sessions they took part in, so this row needs
            // one that lists the speaker by id. It is stored under the same key as the speaker and
            // accounts for the "sessionsDeleted" of 1 expected below.
            if (row.tool == QLatin1String("forget_speaker"))
                sessions.insert(row.target, server.addSpokenSession(at, row.target, {{QString(), QStringLiteral("Only words")}},
                                                                    {speaker.id.toString(QUuid::WithoutBraces)}));
        }
    }

    ASSERT_TRUE(server.startServer());
    core::MCPService &service = *state.mcpService();
    QJsonObject tokens;
    for (const Level level : {Level::disabled, Level::enabled, Level::trusted}) {
        // The name given here, such as "Agent enabled", is the one the consent question shows to
        // the user.
        const core::MCPIssuedClientToken issued = awaitTask(service.issueClientToken(QStringLiteral("Agent ") + levelName(level)));
        const auto identity = core::MCPClientIdentity::token(issued.clientID, issued.name);
        ASSERT_TRUE(identity.has_value());
        state.mcpPermissionManager()->setAccessLevel(level == Level::disabled  ? core::MCPClientAccessLevel::disabled
                                                     : level == Level::enabled ? core::MCPClientAccessLevel::enabled
                                                                               : core::MCPClientAccessLevel::trusted,
                                                     *identity);
        tokens.insert(levelName(level), issued.token);
    }

    QJsonArray cases;
    for (const Case &row : rows) {
        QJsonObject arguments;
        QJsonObject result;
        if (row.tool == QLatin1String("identify_speakers")) {
            // The blank name must be passed over without using up a voice: the session has two,
            // and the check at the end expects exactly the names ending in A and B.
            arguments = {{"sessionId", sessions[row.target].id}, {"names", QJsonArray{" ", row.target + " A", row.target + " B"}}};
            result = {{"sessionId", sessions[row.target].id}};
        } else if (row.tool == QLatin1String("reassign_segment_speaker")) {
            // The id is sent in upper case and expected back in lower case, which shows that the
            // tool accepts either form and answers in one.
            arguments = {{"sessionId", sessions[row.target].id}, {"segmentId", 2},
                         {"speakerId", mover.id.toString(QUuid::WithoutBraces).toUpper()}};
            result = {{"segmentId", 2}, {"speakerId", mover.id.toString(QUuid::WithoutBraces).toLower()}};
        } else if (row.tool == QLatin1String("delete_session")) {
            arguments = {{"sessionId", sessions[row.target].id}};
            result = {{"deleted", true}};
        } else if (row.tool == QLatin1String("remove_speaker") || row.tool == QLatin1String("forget_speaker")) {
            arguments = {{"speakerId", speakers[row.target].id.toString(QUuid::WithoutBraces)}};
            if (row.tool == QLatin1String("forget_speaker"))
                result = {{"forgotten", true}, {"sessionsDeleted", 1}};
        }
        QJsonObject object{{"tool", row.tool}, {"level", levelName(row.level)}, {"expect", expectName(row.expect)},
                           {"arguments", arguments}};
        if (row.consent != Consent::none)
            object.insert(QStringLiteral("consent"), consentName(row.consent));
        // Rows that are refused or declined carry no expected result, and neither do the recording
        // tools and remove_speaker, for which none is set above.
        if (!result.isEmpty() && row.expect == Expect::done)
            object.insert(QStringLiteral("result"), result);
        cases.append(object);
        // The questions come in the order of the calls.
        switch (row.consent) {
        case Consent::none: break;
        // Answers are indexes into the question's choices, checked below as "Don't Allow" at 0 and
        // "Allow" at 1.
        case Consent::allow: dialogs.answerAlert(1); break;
        case Consent::decline: dialogs.answerAlert(0); break;
        case Consent::noAnswer: dialogs.answerAlert(ScriptedDialogPresenter::kUnanswered); break;
        }
    }

    // The user's own recording, running when the agents come.
    state.startSession(false);
    // The client must not start earlier: its first calls are to stop this recording, and they
    // would find nothing to stop if it were not yet running under the user's name.
    ASSERT_TRUE(QTest::qWaitFor([&] { return state.meetingRecordingOwner() == MeetingRecordingOwner::manual(); }, 10000));

    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    QFile configurationFile(scratch.filePath(QStringLiteral("agent-tools.json")));
    ASSERT_TRUE(configurationFile.open(QIODevice::WriteOnly));
    configurationFile.write(QJsonDocument(QJsonObject{{"shim", shim},
                                                      {"runtimeFolder", server.runtimeFolder()},
                                                      {"tokens", tokens},
                                                      {"cases", cases}})
                                .toJson());
    // Closing flushes the text to disk before the client process opens the file.
    configurationFile.close();

    QProcess client;
    client.setWorkingDirectory(agentClientFolder());
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start(node, {agentClientFolder() + QStringLiteral("/agent-tools.mjs"), configurationFile.fileName()});
    ASSERT_TRUE(client.waitForStarted(10000));
    int unanswered = 0;
    // The wait also runs this thread's event loop, which the server needs to answer the client; a
    // blocking wait on the process would leave both sides stuck.
    const bool finished = QTest::qWaitFor([&] {
        // A question left open: the user does not answer, and its minute passes.
        if (dialogs.openAlerts() > 0) {
            // Counts the polls that find a question open. Advancing the clock by the whole timeout
            // has to close it before the next poll, or the same question would be counted twice.
            ++unanswered;
            server.clock.advance(AgentConsentPrompt::kTimeout);
        }
        return client.state() == QProcess::NotRunning;
    }, 240000);
    const QString output = QString::fromUtf8(client.readAll());
    if (!finished)
        client.kill();
    std::cout << output.toStdString() << std::flush;
    ASSERT_TRUE(finished) << output.toStdString();
    EXPECT_EQ(client.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("all checks passed"))) << output.toStdString();
    EXPECT_FALSE(dialogs.hasUnusedAnswers()) << "every consent row asked the user";
    // One each for stop_recording, remove_speaker, forget_speaker and delete_session.
    EXPECT_EQ(unanswered, 4);

    // Every question named the agent and what goes; "Don't Allow" is the default.
    for (const ScriptedDialogPresenter::Call &call : dialogs.calls()) {
        // All rows with a question are at Enabled, so a title naming another agent would mean that
        // Disabled or Trusted had asked.
        EXPECT_TRUE(call.title.startsWith(QStringLiteral("“Agent enabled” wants to "))) << call.title.toStdString();
        EXPECT_EQ(call.choices, (QStringList{QStringLiteral("Don't Allow"), QStringLiteral("Allow")}));
    }

    // The library afterwards.
    core::SessionService store(state.sessionIndex(), state.speakerServices()->securityManager());
    // Read once, after the client has ended, so all rows are compared with the same final state.
    const QList<core::StoredSpeaker> stored = awaitTask(state.speakerServices()->memoryService()->listSpeakers());
    auto storedSpeaker = [&](const QUuid &id) -> std::optional<core::StoredSpeaker> {
        for (const core::StoredSpeaker &speaker : stored)
            if (speaker.id == id)
                return speaker;
        return std::nullopt;
    };
    for (const Case &row : rows) {
        const bool done = row.expect == Expect::done;
        SCOPED_TRACE((row.tool + QLatin1Char(' ') + row.target).toStdString());
        if (row.tool == QLatin1String("identify_speakers")) {
            const QList<core::TranscriptEntry> entries = awaitTask(store.loadTranscriptEntries(sessions[row.target].id));
            QSet<QString> names;
            for (const core::TranscriptEntry &entry : entries)
                for (const core::StoredSpeaker &speaker : stored)
                    if (entry.speaker && QUuid::fromString(*entry.speaker) == speaker.id)
                        names.insert(speaker.name);
            const QSet<QString> expected = done ? QSet<QString>{row.target + " A", row.target + " B"} : QSet<QString>();
            EXPECT_EQ(names, expected);
        } else if (row.tool == QLatin1String("reassign_segment_speaker")) {
            const QList<core::TranscriptEntry> entries = awaitTask(store.loadTranscriptEntries(sessions[row.target].id));
            const std::optional<QString> speaker = entrySpeaker(entries, 2);
            // Compares with done instead of expecting true, so the Disabled row also proves that
            // its segment was not moved.
            EXPECT_EQ(speaker && QUuid::fromString(*speaker) == mover.id, done);
        } else if (row.tool == QLatin1String("delete_session")) {
            EXPECT_EQ(awaitTask(store.loadSession(sessions[row.target].id)).has_value(), !done);
        } else if (row.tool == QLatin1String("remove_speaker")) {
            // Removal takes the speaker's record away altogether, unlike forgetting, which keeps
            // it and marks it withdrawn.
            EXPECT_EQ(storedSpeaker(speakers[row.target].id).has_value(), !done);
        } else if (row.tool == QLatin1String("forget_speaker")) {
            const auto speaker = storedSpeaker(speakers[row.target].id);
            ASSERT_TRUE(speaker.has_value()) << "a forgotten speaker stays withdrawn, so their voice is never collected again";
            EXPECT_EQ(speaker->isWithdrawn, done);
            EXPECT_EQ(awaitTask(store.loadSession(sessions[row.target].id)).has_value(), !done);
        }
    }
    // The recording: stopped with the user's consent, then started and stopped twice by agents.
    EXPECT_EQ(server.recording->stopCalls(), 3);
    // The user's own start is the first of the three; the Enabled and the Trusted agent add one
    // each.
    EXPECT_EQ(server.recording->startCalls(), 3);
    EXPECT_TRUE(state.currentMeetingRecordingOwner().isNone());

    // Every decision is in the audit log, and the refused calls as declined.
    QHash<QString, int> outcomes;
    const bool audited = QTest::qWaitFor([&] {
        // Each poll reads the log from the start again, so counts kept from the previous poll
        // would be added twice.
        outcomes.clear();
        for (const core::MCPAuditEvent &event : awaitTask(state.auditStore()->events(1000)))
            ++outcomes[event.action + QLatin1Char('/') + event.outcome + QLatin1Char('/') + event.detail];
        return outcomes.value(QStringLiteral("delete_session/declined/The user declined this request. Nothing was changed.")) == 1;
    }, 20000);
    EXPECT_TRUE(audited);
    for (const QString &tool : {QStringLiteral("remove_speaker"), QStringLiteral("forget_speaker"), QStringLiteral("delete_session")}) {
        EXPECT_EQ(outcomes.value(QStringLiteral("consent:") + tool + QStringLiteral("/allowed/user allowed")), 1) << tool.toStdString();
        EXPECT_EQ(outcomes.value(QStringLiteral("consent:") + tool + QStringLiteral("/declined/user declined")), 1) << tool.toStdString();
        EXPECT_EQ(outcomes.value(QStringLiteral("consent:") + tool + QStringLiteral("/declined/no answer")), 1) << tool.toStdString();
        // A trusted client's call raises no question, yet the decision to let it through is logged
        // under the same consent action.
        EXPECT_EQ(outcomes.value(QStringLiteral("consent:") + tool + QStringLiteral("/allowed/trusted client")), 1) << tool.toStdString();
    }
    EXPECT_EQ(outcomes.value(QStringLiteral("consent:stop_recording/allowed/user allowed")), 1);
    server.close();
}

} // namespace
