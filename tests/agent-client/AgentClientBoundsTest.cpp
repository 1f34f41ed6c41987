// What an agent may ask of the server through the shim with the official client
// (agent-bounds.mjs): every tool's hints, pages that end, searches whose cost is bounded
// (refused with the reason beyond the bounds) and one form of a speaker's identifier, over a
// real library in a temporary folder.
#include "agent-client/AgentClientFolders.h"
#include "app/AgentServerLibraryFixture.h"
#include "support/TestSession.h"

#include "core/library/SessionIndex.h"
#include "core/mcp/MCPClientIdentity.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <iostream>

using namespace orvella;
using orvella::test::agentClientFolder;
using orvella::test::awaitTask;

namespace {

// The checks themselves run in the Node script. This side builds the library, starts the server,
// writes what the script should expect into a JSON file and judges the run by its exit code and
// output.
TEST(AgentClientBoundsTest, HintsPagesSearchesAndSpeakerIdentifiersAsTheOfficialClientMeetsThem)
{
    const test::AgentClientSetUp setUp = test::agentClientSetUp();
    if (!setUp.missing.isEmpty())
        ORVELLA_MISSING_SERVICE() << setUp.missing.toStdString();
    ASSERT_TRUE(QFile::exists(setUp.shim)) << setUp.shim.toStdString();

    test::AgentServerLibrary server;
    core::MCPService::Options options;
    options.shimPath = setUp.shim;
    server.open(options);
    ASSERT_TRUE(server.opened);
    AppState &state = *server.state;

    // Five sessions that speak of the budget, and one whose voices nobody has named yet.
    const QDateTime start(QDate(2025, 5, 5), QTime(9, 0));
    // Each of these five texts contains "budget", which is what commonWordSessions below counts;
    // changing the loop means changing that number and sessionCount too.
    for (int i = 0; i < 5; ++i)
        server.addSession(start.addDays(i), QStringLiteral("Review %1").arg(i + 1), 600, {},
                          {QStringLiteral("The budget for item %1 is settled").arg(i + 1)});
    // Three utterances by two voices, spk_0 speaking twice. None contains "budget", so this
    // session raises the total to six but leaves the common word's count at five.
    const core::LibrarySession spoken = server.addSpokenSession(start.addDays(10), QStringLiteral("Standup"),
                                                                {{QStringLiteral("spk_0"), QStringLiteral("Morning all")},
                                                                 {QStringLiteral("spk_1"), QStringLiteral("Morning")},
                                                                 {QStringLiteral("spk_0"), QStringLiteral("Let us start")}});
    const core::StoredSpeaker stored = server.addSpeaker(QStringLiteral("Sam Stored"));

    ASSERT_TRUE(server.startServer());
    const core::MCPIssuedClientToken issued = awaitTask(state.mcpService()->issueClientToken(QStringLiteral("Bounds client")));

    // The hints expected of each tool, keyed by tool name in the object passed to the script. The
    // read-only tools are all idempotent and not destructive; identify_speakers is the one row
    // that is not idempotent.
    struct Hints
    {
        const char *tool;
        bool readOnly;
        bool destructive;
        bool idempotent;
    };
    QJsonObject annotations;
    for (const Hints &hints : {Hints{"get_recording_status", true, false, true}, Hints{"list_sessions", true, false, true},
                               Hints{"search_sessions", true, false, true}, Hints{"get_transcript", true, false, true},
                               Hints{"list_speakers", true, false, true}, Hints{"start_recording", false, false, true},
                               Hints{"stop_recording", false, false, true}, Hints{"identify_speakers", false, true, false},
                               Hints{"reassign_segment_speaker", false, true, true}, Hints{"remove_speaker", false, true, true},
                               Hints{"forget_speaker", false, true, true}, Hints{"delete_session", false, true, true}})
        annotations.insert(QString::fromLatin1(hints.tool),
                           QJsonObject{{"readOnly", hints.readOnly}, {"destructive", hints.destructive}, {"idempotent", hints.idempotent}});

    // Holds the configuration, including the issued token, and is deleted with its contents when
    // the test ends, so it has to outlive the client process.
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    QFile configurationFile(scratch.filePath(QStringLiteral("agent-bounds.json")));
    ASSERT_TRUE(configurationFile.open(QIODevice::WriteOnly));
    // The counts restate the library built above, five sessions plus the spoken one. The search
    // bounds come from the core constants, so the script follows when those change.
    configurationFile.write(QJsonDocument(QJsonObject{{"shim", setUp.shim},
                                                      {"runtimeFolder", server.runtimeFolder()},
                                                      {"token", issued.token},
                                                      {"annotations", annotations},
                                                      {"sessionCount", 6},
                                                      {"commonWord", "budget"},
                                                      {"commonWordSessions", 5},
                                                      {"spokenSessionId", spoken.id},
                                                      {"storedSpeakerId", stored.id.toString(QUuid::WithoutBraces).toLower()},
                                                      {"maximumWords", core::SessionSearchBounds::maximumWords},
                                                      {"minimumPrefixLength", core::SessionSearchBounds::minimumPrefixLength}})
                                .toJson());
    // Writes out buffered data before the client starts; otherwise the script could read an
    // incomplete file.
    configurationFile.close();

    QProcess client;
    client.setWorkingDirectory(agentClientFolder());
    // Puts the script's error output into the same stream, so the single readAll below captures
    // both.
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start(setUp.node, {agentClientFolder() + QStringLiteral("/agent-bounds.mjs"), configurationFile.fileName()});
    ASSERT_TRUE(client.waitForStarted(10000));
    // Waits up to four minutes while processing events, so work queued to this thread goes on
    // while the client runs; a blocking waitForFinished would stall it.
    const bool finished = QTest::qWaitFor([&] { return client.state() == QProcess::NotRunning; }, 240000);
    // Read before a possible kill, so a run that timed out still shows how far the script got.
    const QString output = QString::fromUtf8(client.readAll());
    if (!finished)
        client.kill();
    std::cout << output.toStdString() << std::flush;
    ASSERT_TRUE(finished) << output.toStdString();
    // Both signs are required: a script that ends early with code 0 still fails for lack of its
    // closing line. These are EXPECTs, so a failure here still reaches server.close().
    EXPECT_EQ(client.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("all checks passed"))) << output.toStdString();
    server.close();
}

} // namespace
