/*
 * Runs a real agent server on a temporary socket with everything behind it replaced by small fixed
 * data, and supplies the broken and mutated frames the tests send to it. A test calls
 * startService, issues a token, and connects a client; requests then pass through the server to
 * the callbacks built in dependencies(), which log what they were asked. The limiter's clock, the
 * library's readiness and the two holds are switches a test flips to steer the server. Anything
 * swapped in SetUp's objects, such as the limiter, must be swapped before startService, which
 * hands copies of the pointers to the server.
 */
#pragma once

#include "support/AwaitTask.h"
#include "support/InMemoryKeychainStorage.h"
#include "support/MCPTestClient.h"

#include "core/mcp/MCPPermissionManager.h"
#include "core/mcp/MCPProtocol.h"
#include "core/mcp/MCPRateLimiter.h"
#include "core/mcp/MCPService.h"
#include "core/mcp/MCPServiceError.h"
#include "core/mcp/MCPTokenStore.h"
#include "platform/AppRuntimeIdentity.h"
#include "platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <QCoroFuture>
#include <QMutex>
#include <QPromise>
#include <QTemporaryDir>
#include <QTimeZone>

#include <atomic>

namespace orvella::test {

// A frame an agent may send by mistake or in malice, and the error code it must get.
struct MalformedFrame
{
    const char *name;
    QByteArray bytes; // without the closing newline
    int code;
};

// Most of these fail before a method is looked up; the last is a sound request for a method the
// server does not offer, so it tests dispatch instead. The 2 MiB line never becomes a parsed
// message, yet it still has to be answered with invalidRequest. Callers add the newline
// themselves.
inline QList<MalformedFrame> malformedFrames()
{
    namespace MCPErrorCode = core::MCPErrorCode;
    return {
        {"2 MiB line", QByteArray(2 * 1024 * 1024, 'x'), MCPErrorCode::invalidRequest},
        {"bad UTF-8", QByteArray("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\xff\"}"), MCPErrorCode::parseError},
        {"not JSON", QByteArray("{\"jsonrpc\":"), MCPErrorCode::parseError},
        {"object id", QByteArray(R"({"jsonrpc":"2.0","id":{},"method":"ping"})"), MCPErrorCode::invalidRequest},
        {"boolean id", QByteArray(R"({"jsonrpc":"2.0","id":false,"method":"ping"})"), MCPErrorCode::invalidRequest},
        {"null id", QByteArray(R"({"jsonrpc":"2.0","id":null,"method":"ping"})"), MCPErrorCode::invalidRequest},
        {"fractional id", QByteArray(R"({"jsonrpc":"2.0","id":0.25,"method":"ping"})"), MCPErrorCode::invalidRequest},
        {"batch", QByteArray(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])"), MCPErrorCode::invalidRequest},
        {"scalar", QByteArray("17"), MCPErrorCode::invalidRequest},
        {"wrong params type", QByteArray(R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":"x"})"), MCPErrorCode::invalidRequest},
        {"unknown method", QByteArray(R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})"), MCPErrorCode::methodNotFound},
    };
}

// Valid frames, and a seeded mutation of one of them (bytes changed, dropped, inserted or
// repeated), on one line.
inline QList<QByteArray> validFrames()
{
    // The mix matters for the mutations: numeric and string ids, several tools with their
    // arguments, and a notification, which has no id and gets no answer.
    return {
        R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
        R"({"jsonrpc":"2.0","id":"two","method":"tools/call","params":{"name":"list_sessions","arguments":{"limit":5}}})",
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_transcript","arguments":{"sessionId":"20240305-093000"}}})",
        R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"search_sessions","arguments":{"query":"standup"}}})",
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":4}})",
        R"({"jsonrpc":"2.0","id":5,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
    };
}

template<typename Random> QByteArray mutatedFrame(Random &random)
{
    const QList<QByteArray> valid = validFrames();
    QByteArray frame = valid[int(random() % valid.size())];
    // One to four changes. A removal can empty the frame, and the loop then stops, since the
    // remainder by a size of zero below would be undefined.
    const int mutations = 1 + int(random() % 4);
    for (int m = 0; m < mutations && !frame.isEmpty(); ++m) {
        const qsizetype at = qsizetype(random() % frame.size());
        switch (random() % 4) {
        case 0: frame[at] = char(random() % 256); break;
        // Takes out one to eight bytes; QByteArray stops at the end of the data when fewer are
        // left.
        case 1: frame.remove(at, 1 + qsizetype(random() % 8)); break;
        case 2: frame.insert(at, char(random() % 256)); break;
        // Repeats up to 16 bytes in place, which can double a key, a brace or part of a string.
        // mid() copies them first, so the insertion does not read from the array it is changing.
        case 3: frame.insert(at, frame.mid(at, 16)); break;
        }
    }
    // A newline would split the frame in two, and a test could no longer tell which input an
    // answer belongs to.
    frame.replace('\n', ' ');
    return frame;
}

// The error codes an answer to any frame may carry.
inline QList<int> knownErrorCodes()
{
    namespace MCPErrorCode = core::MCPErrorCode;
    return {MCPErrorCode::parseError, MCPErrorCode::invalidRequest, MCPErrorCode::methodNotFound,
            MCPErrorCode::invalidParams, MCPErrorCode::serverBusy, MCPErrorCode::accessRefused};
}

// An agent server on a socket in a temporary folder, with its token store in memory, its
// permissions in a temporary settings file, a rate limiter on a virtual clock, and callbacks
// that answer from small fixed data and record what they were asked.
class MCPServiceFixture : public ::testing::Test
{
protected:
    // The one stored session the callbacks know. Status, listing and transcript all use it, so
    // tests can compare answers across tools.
    static constexpr const char *kSessionId = "20240305-093000";

    // Prepares the parts but does not start the server, which leaves a test room to swap the
    // limiter or choose service options first.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        defaults = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("defaults.ini")));
        core::MCPPermissionManager::Options options;
        // A plain pointer: the settings must outlive the permission manager. The member order sees
        // to that, since `defaults` is declared first and so destroyed later.
        options.defaults = defaults.get();
        permissions = std::make_shared<core::MCPPermissionManager>(options);
        tokens = std::make_shared<core::MCPTokenStore>(keychain);
        // Three calls at once, then one more for each second of `clockMs`. The real clock plays no
        // part, so a slow machine cannot refill the bucket behind a test's back.
        limiter = std::make_shared<core::MCPRateLimiter>(3, 1, [this] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clockMs.load()));
        });
    }

    // Stops the server while the mutex and the logs its callbacks use still exist: they are
    // declared after `service`, so they would be destroyed before it. A test may already have
    // stopped it, so a second stop has to be harmless.
    void TearDown() override
    {
        if (service)
            awaitTask(service->stop());
    }

    // Where the shim looks when the runtime folder is `dir`.
    QString socketPath() const { return dir.filePath(AppRuntimeIdentity::current().mcpSocketName); }

    // Takes the shared pointers as they are at the moment of the call. The callbacks capture the
    // fixture, so a service built from them must not outlive it; a test may build a second service
    // from the same parts.
    core::MCPService::Dependencies dependencies()
    {
        core::MCPService::Dependencies d;
        d.permissionManager = permissions;
        d.tokenStore = tokens;
        d.rateLimiter = limiter;
        d.statusCallback = []() -> QCoro::Task<core::MCPStatusSnapshot> {
            co_return core::MCPStatusSnapshot{core::MCPStatusSnapshot::Status::recording, QString::fromLatin1(kSessionId),
                                              std::nullopt, std::nullopt};
        };
        // Stands in for a locked library: the exception is what turns a tool call away.
        d.requireLibraryReady = [this]() -> QCoro::Task<> {
            if (!libraryReady)
                throw OrvellaError(QStringLiteral("The library is locked."));
            co_return;
        };
        d.listSessionsCallback = [this](int limit, int offset) -> QCoro::Task<core::MCPSessionQueryResult> {
            // Logged before any waiting, so a test that sees the entry knows the request has
            // reached the callback.
            record(QStringLiteral("list %1 %2").arg(limit).arg(offset));
            QFuture<void> held;
            {
                // The lock covers only the copy of the future. Held across the co_await, it would
                // block the test from reading the log while the listing is suspended.
                QMutexLocker lock(&mutex);
                if (hold)
                    held = hold->future();
            }
            if (held.isValid() && !held.isFinished())
                co_await held;
            co_return page();
        };
        d.searchSessionsCallback = [this](QString text, int limit, int offset) -> QCoro::Task<core::MCPSessionQueryResult> {
            // The brackets make leading and trailing spaces of the query visible. Searches do not
            // wait for `hold`.
            record(QStringLiteral("search [%1] %2 %3").arg(text).arg(limit).arg(offset));
            co_return page();
        };
        d.readTranscriptCallback = [](QString sessionId) -> QCoro::Task<QList<core::TranscriptEntry>> {
            // The message travels on to the agent as the text of a tool error, so tests compare it
            // word for word.
            if (sessionId != QLatin1String(kSessionId))
                throw core::MCPServiceError(QStringLiteral("Session not found"));
            QList<core::TranscriptEntry> entries;
            // Each entry's text carries its index, so a test can tell which slice of the three a
            // page returned.
            for (int i = 0; i < 3; ++i) {
                core::TranscriptEntry entry;
                entry.id = i;
                entry.timestamp = QDateTime(QDate(2024, 3, 5), QTime(9, 30, i), QTimeZone::utc());
                entry.start = i;
                entry.duration = 0.5;
                entry.text = QStringLiteral("line %1").arg(i);
                entry.source = core::AudioSource::microphone;
                entry.speaker = QStringLiteral("Alice");
                entries.append(entry);
            }
            co_return entries;
        };
        d.listSpeakersCallback = []() -> QCoro::Task<QString> {
            co_return QStringLiteral("[{\"speakerId\":\"6F9619FF-8B86-D011-B42D-00C04FC964FF\",\"name\":\"Alice\","
                                     "\"lastSeenAt\":\"2026-01-31T09:15:00Z\"}]");
        };
        d.auditSink = [this](core::MCPAuditEvent event) -> QCoro::Task<> {
            QFuture<void> held;
            {
                QMutexLocker lock(&mutex);
                if (auditHold)
                    held = auditHold->future();
            }
            if (held.isValid() && !held.isFinished())
                co_await held;
            // Taken only after the wait. Until then the event is not in the log, which is how a
            // test sees a slow audit write.
            QMutexLocker lock(&mutex);
            audit.append(event);
        };
        return d;
    }

    // The same single row whatever limit and offset were asked; tests check those through the
    // recorded call. The end lies 90 seconds after the start, so 09:30:00 becomes 09:31:30.
    static core::MCPSessionQueryResult page()
    {
        core::MCPSessionQueryResult result;
        core::MCPSessionQueryResult::Row row;
        row.sessionId = QString::fromLatin1(kSessionId);
        row.startedAt = QDateTime(QDate(2024, 3, 5), QTime(9, 30), QTimeZone::utc());
        row.endedAt = row.startedAt.addSecs(90);
        row.duration = 90;
        row.title = QStringLiteral("Standup");
        row.speakerNames = {QStringLiteral("Alice"), QStringLiteral("Bob")};
        row.hasAudio = true;
        result.rows = {row};
        result.totalCount = 1;
        return result;
    }

    // Overwrites any socket path in `options`, but keeps the rest. A failed ASSERT leaves only
    // this helper, not the test that called it.
    void startService(core::MCPService::Options options = {})
    {
        options.socketPath = socketPath();
        service = std::make_unique<core::MCPService>(dependencies(), options);
        awaitTask(service->start(dir.path()));
        ASSERT_TRUE(service->isRunning());
    }

    // Goes through the same token store the server holds, so a token issued after the start is
    // accepted without a restart.
    QString issue(const QString &name = QStringLiteral("Test Agent"))
    {
        return awaitTask(tokens->issueClientToken(name)).token;
    }

    // A connected client that has presented `token` and initialized.
    std::unique_ptr<MCPTestClient> connectedClient(const QString &token)
    {
        auto client = std::make_unique<MCPTestClient>(socketPath());
        // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function with a
        // result. Authentication comes before initialize, which is refused to a client without a
        // valid token.
        EXPECT_TRUE(client->connect());
        EXPECT_TRUE(client->authenticate(token).contains(QStringLiteral("result")));
        EXPECT_TRUE(client->initialize().contains(QStringLiteral("result")));
        return client;
    }

    void record(const QString &call)
    {
        QMutexLocker lock(&mutex);
        calls.append(call);
    }
    QStringList recordedCalls()
    {
        QMutexLocker lock(&mutex);
        return calls;
    }
    QList<core::MCPAuditEvent> auditEvents()
    {
        QMutexLocker lock(&mutex);
        return audit;
    }

    // Declared first and so destroyed last, after the service and the settings that use files in
    // it.
    QTemporaryDir dir;
    std::shared_ptr<InMemoryKeychainStorage> keychain = std::make_shared<InMemoryKeychainStorage>();
    std::unique_ptr<UserDefaults> defaults;
    std::shared_ptr<core::MCPPermissionManager> permissions;
    std::shared_ptr<core::MCPTokenStore> tokens;
    // The limiter's time in milliseconds; it stands still until a test adds to it.
    std::atomic<qint64> clockMs{1'000'000};
    std::shared_ptr<core::MCPRateLimiter> limiter;
    std::atomic<bool> libraryReady{true};
    std::unique_ptr<core::MCPService> service;
    // While set and unfinished, session listings wait for it; and audit rows for `auditHold`.
    std::shared_ptr<QPromise<void>> hold;
    std::shared_ptr<QPromise<void>> auditHold;
    // Guards `hold`, `auditHold`, `calls` and `audit`, which the test and the callbacks share.
    QMutex mutex;
    QStringList calls;
    QList<core::MCPAuditEvent> audit;
};

} // namespace orvella::test
