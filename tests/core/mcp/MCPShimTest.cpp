/*
 * Runs the real shim executable as a child process and checks what it writes, when it ends and
 * with which exit code, mostly against an MCP service living inside the test process. The two
 * sides meet at a Unix socket whose place follows from XDG_RUNTIME_DIR, so a test gives the child
 * the folder its service uses, or one where no service listens. Requests go out as single JSON
 * lines through the Shim helper, which reads answers back line by line and pairs them by id. A
 * test that needs a working session has to start the service, start the shim and initialize, in
 * that order. Later tests change the process environment or the socket folder itself, and restore
 * or remove what they changed.
 */
#include "MCPServiceFixture.h"
#include "support/FixedProcessIdentityReader.h"

#include "core/mcp/MCPPeerVerifier.h"
#include "core/mcp/MCPProtocol.h"
#include "core/mcp/MCPRateLimiter.h"
#include "platform/AppRuntimeIdentity.h"
#include "platform/PowerAssertions.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>

#include <random>

#include <sys/stat.h>
#include <unistd.h>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;

namespace {

// ORVELLA_BINARY_DIR has to name the directory whose src folder holds the shim. Unset, it reads as
// empty, the path begins at /src/, and the start expectation in the Shim constructor fails.
QString shimPath()
{
    return qEnvironmentVariable("ORVELLA_BINARY_DIR") + QStringLiteral("/src/") + AppRuntimeIdentity::current().mcpShimIdentifier;
}

// The shim as an agent application runs it: protocol lines on its standard input and output.
class Shim
{
public:
    // An empty token means the variable is absent from the child, not present and empty. It is
    // removed first so that a token in the developer's own environment cannot slip into a test
    // about running without one.
    Shim(const QString &runtimeDirectory, const QString &token, const QStringList &arguments = {})
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDirectory);
        environment.remove(QStringLiteral("ORVELLA_MCP_TOKEN"));
        if (!token.isEmpty())
            environment.insert(QStringLiteral("ORVELLA_MCP_TOKEN"), token);
        process.setProcessEnvironment(environment);
        process.start(shimPath(), arguments);
        // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return from the
        // function and cannot be used in a constructor.
        EXPECT_TRUE(process.waitForStarted(5000));
    }
    // Closing the input is the normal way to end the shim; one that ignores it for five seconds is
    // killed. The last wait collects the killed process, so that QProcess is not destroyed while
    // its child still runs.
    ~Shim()
    {
        process.closeWriteChannel();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished(5000);
    }
    // The newline ends the message, so a line passed here must not contain one of its own unless
    // several messages are meant.
    void send(const QByteArray &line)
    {
        process.write(line + '\n');
    }
    // Reads until an answer carries the same id and drops the others on the way, so an answer a
    // test wants to inspect must be read with next() beforehand. An empty object comes back when
    // next() gives up; callers then fail on the missing field.
    QJsonObject request(const QJsonValue &id, const QString &method, const QJsonObject &params = {})
    {
        QJsonObject message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
        if (!params.isEmpty())
            message.insert("params", params);
        // Compact form is required: indented JSON would spread one message over several lines.
        send(QJsonDocument(message).toJson(QJsonDocument::Compact));
        while (auto answer = next())
            if (answer->value("id") == id)
                return *answer;
        return {};
    }
    // Gives one line of output, or nothing once the time runs out or the process has ended without
    // a complete line left. The timeout counts for each line, not for a whole request() call.
    std::optional<QJsonObject> next(int timeoutMs = 10000)
    {
        // qWaitFor keeps the event loop turning while it waits. The second canReadLine check
        // matters because the wait also succeeds when the process ends: a full line written just
        // before the exit is still returned.
        if (!QTest::qWaitFor([&] { return process.canReadLine() || process.state() == QProcess::NotRunning; }, timeoutMs)
            || !process.canReadLine())
            return std::nullopt;
        const QByteArray line = process.readLine();
        QJsonParseError error;
        const QJsonObject message = QJsonDocument::fromJson(line, &error).object();
        EXPECT_EQ(error.error, QJsonParseError::NoError) << "standard output carries only protocol lines: " << line.toStdString();
        return message;
    }
    // The notification has no id and so gets no answer; only the answer to the request is
    // returned. The text id keeps it apart from the numeric ids the tests use.
    QJsonObject initialize()
    {
        const QJsonObject answer = request(QStringLiteral("init"), QStringLiteral("initialize"),
                                           {{"protocolVersion", "2025-11-25"}, {"capabilities", QJsonObject{}},
                                            {"clientInfo", QJsonObject{{"name", "shim-test"}, {"version", "1"}}}});
        send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
        return answer;
    }

    // Public, so that tests can close the input, write unfinished lines and read exit codes
    // directly.
    QProcess process;
};

class MCPShimTest : public orvella::test::MCPServiceFixture
{
};

TEST_F(MCPShimTest, RefusesATokenOnTheCommandLine)
{
    // Both spellings are tried, as two arguments and as one joined by an equals sign. The message
    // must point to the variable to use instead, and on standard error, since standard output is
    // kept for protocol lines.
    for (const QStringList &arguments : {QStringList{"--token", "orvmcp_x"}, QStringList{"--token=orvmcp_x"}}) {
        Shim shim(dir.path(), QString(), arguments);
        ASSERT_TRUE(shim.process.waitForFinished(5000));
        EXPECT_EQ(shim.process.exitCode(), 2);
        EXPECT_TRUE(shim.process.readAllStandardError().contains("ORVELLA_MCP_TOKEN"));
        EXPECT_TRUE(shim.process.readAllStandardOutput().isEmpty());
    }
}

TEST_F(MCPShimTest, WithoutAServerEveryRequestLearnsWhy)
{
    Shim shim(dir.path(), QStringLiteral("orvmcp_whatever"));
    const QJsonObject first = shim.request(1, QStringLiteral("initialize"), {{"protocolVersion", "2025-11-25"}});
    EXPECT_EQ(first.value("error").toObject().value("code").toInt(), MCPErrorCode::serverBusy);
    EXPECT_TRUE(first.value("error").toObject().value("message").toString().contains(QStringLiteral("not running")));
    // The failed initialize does not end the shim: a later request, here with a text id, still
    // gets its own error.
    const QJsonObject second = shim.request(QStringLiteral("b"), QStringLiteral("tools/list"));
    EXPECT_TRUE(second.contains("error"));
}

// Whatever the client sent, the shim ends once its input ends and every answer it can match
// has gone out: a request whose id the server cannot echo (an object, a fraction, a number too
// large to keep exactly) is answered with a null id and must not keep the shim waiting.
TEST_F(MCPShimTest, EndsWhenItsInputEndsWhateverItWasSent)
{
    startService();
    const QString token = issue();
    const QList<QByteArray> lastLines{
        R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
        R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":1e300,"method":"tools/list"})",
        R"({"jsonrpc":"2.0","id":[1],"method":"ping"})",
        R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
        R"({"jsonrpc":"1.0","id":7,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":8,"method":"ping","params":3})",
        R"({"jsonrpc":"2.0","id":9,"result":{}})",
        "{not json",
    };
    for (const QByteArray &line : lastLines) {
        SCOPED_TRACE(line.toStdString());
        // A new shim for each line, because closing the input ends it for good.
        Shim shim(dir.path(), token);
        shim.initialize();
        shim.send(line);
        // Closed without reading the answer first, so the input can end while the shim still has a
        // request outstanding.
        shim.process.closeWriteChannel();
        EXPECT_TRUE(shim.process.waitForFinished(20000)) << "the shim still runs after its input ended";
        // The exit code means something only after a normal exit, so a crash is ruled out first.
        EXPECT_EQ(shim.process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(shim.process.exitCode(), 0);
    }

    // A request the client cancelled gets no answer: the shim does not wait for one.
    hold = std::make_shared<QPromise<void>>();
    hold->start();
    {
        Shim shim(dir.path(), token);
        shim.initialize();
        shim.send(R"({"jsonrpc":"2.0","id":20,"method":"tools/call","params":{"name":"list_sessions","arguments":{}}})");
        // Waits until the call has reached the service, so that the cancellation meets a request
        // already in progress.
        ASSERT_TRUE(QTest::qWaitFor([&] { return recordedCalls().contains(QStringLiteral("list 50 0")); }, 20000));
        shim.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":20}})");
        shim.process.closeWriteChannel();
        EXPECT_TRUE(shim.process.waitForFinished(20000)) << "the shim waits for the answer to a cancelled request";
        EXPECT_EQ(shim.process.exitCode(), 0);
    }
    hold->finish();
}

TEST_F(MCPShimTest, RelaysToolsAndFollowsTheServerAcrossARestart)
{
    startService();
    Shim shim(dir.path(), issue());
    EXPECT_EQ(shim.initialize().value("result").toObject().value("protocolVersion").toString(), QStringLiteral("2025-11-25"));
    const QJsonObject tools = shim.request(1, QStringLiteral("tools/list"));
    // The shim relays the server's whole list.
    EXPECT_EQ(tools.value("result").toObject().value("tools").toArray().size(), service->tools().tools().size());

    awaitTask(service->stop());
    // The same shim process outlives the stop: it reports the missing server for this request and
    // must connect again for the next one.
    const QJsonObject whileDown = shim.request(2, QStringLiteral("tools/list"));
    EXPECT_TRUE(whileDown.value("error").toObject().value("message").toString().contains(QStringLiteral("not running")));

    awaitTask(service->start(dir.path()));
    // The client does not initialize again: the shim replays its initialize.
    const QJsonObject status = shim.request(3, QStringLiteral("tools/call"), {{"name", "get_recording_status"}});
    EXPECT_EQ(status.value("result").toObject().value("structuredContent").toObject().value("status").toString(),
              QStringLiteral("recording"));

    // Oversized and malformed lines are answered; the relay goes on.
    shim.send(QByteArray(2 * 1024 * 1024, 'y'));
    auto oversized = shim.next();
    ASSERT_TRUE(oversized.has_value());
    EXPECT_EQ(oversized->value("error").toObject().value("code").toInt(), MCPErrorCode::invalidRequest);
    shim.send("{not json");
    auto malformed = shim.next();
    ASSERT_TRUE(malformed.has_value());
    EXPECT_EQ(malformed->value("error").toObject().value("code").toInt(), MCPErrorCode::parseError);
    EXPECT_TRUE(shim.request(4, QStringLiteral("ping")).contains("result"));
}

TEST_F(MCPShimTest, MalformedAndMutatedFramesThroughTheShimGetTheirErrorsAndThePingStillAnswers)
{
    // Set before the service starts, and far above the 200 lines the mutation loop sends, so that
    // a rate refusal does not take the place of the error being tested.
    limiter = std::make_shared<MCPRateLimiter>(100000, 100000);
    startService();
    const QString token = issue();
    Shim shim(dir.path(), token);
    ASSERT_TRUE(shim.initialize().contains("result"));
    for (const test::MalformedFrame &c : test::malformedFrames()) {
        shim.send(c.bytes);
        const auto answer = shim.next();
        ASSERT_TRUE(answer.has_value()) << c.name;
        EXPECT_EQ(answer->value("error").toObject().value("code").toInt(), c.code) << c.name;
        EXPECT_TRUE(shim.request(QStringLiteral("still-there"), QStringLiteral("ping")).contains("result")) << c.name;
    }

    // Seeded mutations of valid frames: every line the shim writes is a well-formed response
    // (Shim::next checks that it parses), up to the ping that follows each.
    const QList<int> knownCodes = test::knownErrorCodes();
    // A fixed seed gives the same random sequence on each run, so a failing round can be repeated.
    std::mt19937 random(30);
    for (int round = 0; round < 100; ++round) {
        const QByteArray frame = test::mutatedFrame(random);
        shim.send(frame);
        // A mutated frame may draw an answer with a changed id, or none, so answers are not
        // counted. The ping marks the end instead: in round 7 everything read before the answer to
        // "sync-7" is checked too, and the next round starts with nothing left over. If the ping
        // is never answered, next() runs out and synced stays false.
        const QString sync = QStringLiteral("sync-%1").arg(round);
        shim.send(QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", sync}, {"method", "ping"}}).toJson(QJsonDocument::Compact));
        bool synced = false;
        while (auto answer = shim.next()) {
            EXPECT_EQ(answer->value("jsonrpc").toString(), QStringLiteral("2.0")) << frame.toStdString();
            if (answer->contains("error"))
                EXPECT_TRUE(knownCodes.contains(answer->value("error").toObject().value("code").toInt())) << frame.toStdString();
            else
                EXPECT_TRUE(answer->value("result").isObject()) << frame.toStdString();
            if (answer->value("id") == QJsonValue(sync)) {
                synced = true;
                break;
            }
        }
        ASSERT_TRUE(synced) << "round " << round << ": " << frame.toStdString();
    }

    // A request before initialize, through a shim of its own.
    {
        Shim early(dir.path(), token);
        const QJsonObject refused = early.request(1, QStringLiteral("tools/list"));
        EXPECT_EQ(refused.value("error").toObject().value("code").toInt(), MCPErrorCode::invalidRequest);
        EXPECT_TRUE(early.request(2, QStringLiteral("ping")).contains("result"));
    }

    // A frame cut short by the agent closing the shim's input: the shim ends quietly, and the
    // server goes on for everyone else.
    {
        Shim truncated(dir.path(), token);
        // Written directly, since send() would add the newline and turn the fragment into a
        // complete, malformed line that deserves an answer.
        truncated.process.write(R"({"jsonrpc":"2.0","id":1,"meth)");
        truncated.process.closeWriteChannel();
        ASSERT_TRUE(truncated.process.waitForFinished(10000));
        EXPECT_EQ(truncated.process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(truncated.process.exitCode(), 0);
        EXPECT_TRUE(truncated.process.readAllStandardOutput().isEmpty());
    }
    // The first shim has stayed connected throughout, so this shows that neither of the two
    // short-lived ones disturbed its session.
    EXPECT_TRUE(shim.request(QStringLiteral("after"), QStringLiteral("ping")).contains("result"));
    EXPECT_TRUE(service->isRunning());
}

TEST_F(MCPShimTest, AKnownAgentWithoutATokenIsRecordedAtDisabled)
{
    MCPService::Options options;
    options.shimPath = shimPath();
    // The shim's parent is this test process; it stands for Cursor here.
    options.codeIdentityReader = std::make_shared<test::FixedProcessIdentityReader>(
        qint32(QCoreApplication::applicationPid()), ProcessIdentity{QStringLiteral("com.todesktop.230313mzl4w4u92"), QStringLiteral("Anysphere")});
    startService(options);

    // With no token, the identity has to come from the process that started the shim.
    Shim shim(dir.path(), QString());
    EXPECT_TRUE(shim.initialize().contains("result"));
    const QJsonObject call = shim.request(1, QStringLiteral("tools/call"), {{"name", "list_sessions"}});
    // The refusal is a tool result marked isError, not a protocol error, and initialize succeeded
    // before it. The text tells the user where to grant access.
    EXPECT_TRUE(call.value("result").toObject().value("isError").toBool());
    EXPECT_TRUE(call.value("result").toObject().value("content").toArray().first().toObject().value("text").toString()
                    .contains(QStringLiteral("Settings > AI Apps")));

    const auto identity = *MCPClientIdentity::signingIdentity("com.todesktop.230313mzl4w4u92", "Anysphere", "Cursor");
    const auto record = permissions->permissions(identity);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->accessLevel, MCPClientAccessLevel::disabled);
    EXPECT_EQ(record->storedName, QStringLiteral("Cursor"));

    // Raised by the user, the same app may read.
    permissions->setAccessLevel(MCPClientAccessLevel::enabled, identity);
    // The same shim continues without a new initialize, so the raised level has to apply to a
    // session already open.
    const QJsonObject allowed = shim.request(2, QStringLiteral("tools/call"), {{"name", "list_sessions"}});
    EXPECT_FALSE(allowed.value("result").toObject().value("isError").toBool());

    // Any other program of this user that is not the shim gets no identity.
    test::MCPTestClient direct(socketPath());
    ASSERT_TRUE(direct.connect());
    // Connecting succeeds; the refusal arrives as the answer to initialize.
    EXPECT_EQ(test::MCPTestClient::errorCode(direct.initialize()), MCPErrorCode::accessRefused);
}

} // namespace

namespace {

// A runtime folder whose path is `bytes` long, inside `base`.
QString runtimeFolderOfLength(const QString &base, int bytes)
{
    QString path = base;
    while (path.size() < bytes) {
        const int room = bytes - int(path.size()) - 1;
        path += QLatin1Char('/') + QString(std::min(room, 40), QLatin1Char('r'));
    }
    return path;
}

// Puts XDG_RUNTIME_DIR back when the test ends.
class RuntimeFolderVariable
{
public:
    // The old value is saved by the initializers, before the body overwrites it.
    explicit RuntimeFolderVariable(const QString &folder)
        : m_had(qEnvironmentVariableIsSet("XDG_RUNTIME_DIR"))
        , m_old(qgetenv("XDG_RUNTIME_DIR"))
    {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(folder));
    }
    ~RuntimeFolderVariable()
    {
        if (m_had)
            qputenv("XDG_RUNTIME_DIR", m_old);
        else
            qunsetenv("XDG_RUNTIME_DIR");
    }

private:
    // Needed beside m_old because qgetenv gives an empty array both for an unset variable and for
    // an empty one.
    bool m_had;
    QByteArray m_old;
};

} // namespace

TEST_F(MCPShimTest, ARuntimeFolderTooLongForASocketStillStartsAndTheShimFindsTheServer)
{
    const QString runtime = runtimeFolderOfLength(dir.path(), 120);
    ASSERT_EQ(QFile::encodeName(runtime).size(), 120);
    ASSERT_TRUE(QDir().mkpath(runtime));
    // Must stand before the service is built, which reads the variable to choose its socket. Being
    // scoped, it restores the old value even when an ASSERT leaves the test early.
    const RuntimeFolderVariable variable(runtime);

    // The server's own choice, from the environment, as in production.
    service = std::make_unique<core::MCPService>(dependencies(), core::MCPService::Options{});
    const QString socket = service->socketPath();
    const QString shortFolder = QFileInfo(socket).absolutePath();
    ASSERT_LE(QFile::encodeName(socket).size(), AppRuntimeIdentity::kMaximumSocketPathBytes);
    ASSERT_FALSE(socket.startsWith(runtime));
    // Clears what an earlier run may have left, so the owner and mode checked below belong to a
    // folder this start created.
    QDir(shortFolder).removeRecursively();
    awaitTask(service->start(dir.path()));
    ASSERT_TRUE(service->isRunning()) << service->lastStartFailure().value_or(QString()).toStdString();

    // The short folder is this user's own and closed to others.
    struct stat info = {};
    // lstat does not follow links, so a symbolic link in the folder's place would fail the
    // directory check.
    ASSERT_EQ(::lstat(QFile::encodeName(shortFolder).constData(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, ::getuid());
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // The shim, started with the same runtime folder, reaches the server by the same rule.
    {
        Shim shim(runtime, issue());
        EXPECT_EQ(shim.initialize().value("result").toObject().value("protocolVersion").toString(),
                  QStringLiteral("2025-11-25"));
    }
    awaitTask(service->stop());
    service.reset();
    // Outside the test's temporary directory, so it has to be removed by hand, after the service
    // has stopped using it.
    QDir(shortFolder).removeRecursively();
}

TEST_F(MCPShimTest, TheShimRefusesASocketFolderOthersCanWriteTo)
{
    // Someone else's folder at the socket's place would receive the token.
    const QString runtime = dir.filePath(QStringLiteral("shared"));
    ASSERT_TRUE(QDir().mkpath(runtime));
    // Mode 0707, set explicitly because the umask limits what mkpath creates. The folder still
    // belongs to this user, so write access for others is the only reason to refuse it.
    ASSERT_TRUE(QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                   | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther));
    Shim shim(runtime, QStringLiteral("orvmcp_secret"));
    // No input is sent or closed: the shim has to end by itself.
    ASSERT_TRUE(shim.process.waitForFinished(10000));
    EXPECT_EQ(shim.process.exitCode(), 2);
    EXPECT_TRUE(shim.process.readAllStandardError().contains("open to other users"));
}

TEST_F(MCPShimTest, ASocketPathThatCannotFitAnywhereFailsTheStartNamingTheLimit)
{
    core::MCPService::Options options;
    // A file name of 120 characters is legal on common file systems, so it is the socket address
    // that cannot hold it: on Linux that has 108 bytes, leaving 107 for the path and one for the
    // closing null. The path is given explicitly, and the start must fail rather than move to a
    // shorter folder.
    options.socketPath = dir.filePath(QString(120, QLatin1Char('s')));
    service = std::make_unique<core::MCPService>(dependencies(), options);
    EXPECT_THROW(awaitTask(service->start(dir.path())), core::MCPServiceError);
    EXPECT_FALSE(service->isRunning());
    const QString failure = service->lastStartFailure().value_or(QString());
    EXPECT_TRUE(failure.contains(QStringLiteral("at most 107"))) << failure.toStdString();
}
