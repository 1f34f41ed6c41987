/*
 * Checks the parts of the agent protocol that work without a socket or a running service: message
 * parsing, line splitting, rate limiting, client row identifiers, and the limit and date helpers.
 * Each test feeds fixed input to one part and compares the exact outcome, including the error code
 * and the request id that a refusal must carry. Time comes from a variable the test moves by hand,
 * so no test sleeps. The line reader and the rate limiter keep state between calls, so the order
 * of steps inside their tests matters.
 */
#include "core/mcp/MCPClientIdentity.h"
#include "core/mcp/MCPProtocol.h"
#include "core/mcp/MCPRateLimiter.h"
#include "core/mcp/MCPReadTools.h"
#include "core/mcp/MCPToolRegistry.h"
#include "platform/AppRuntimeIdentity.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QTimeZone>

using namespace orvella;
using namespace orvella::core;

namespace {

TEST(MCPProtocolTest, ParsesRequestsAndNamesEveryMalformedMessage)
{
    struct Case
    {
        QByteArray line;
        MCPMessage::Kind kind;
        int code;
        // The id a reply would carry. A refused message keeps it when it could be read, as in the
        // wrong version with id 1, and gets null when the text did not parse or the id itself has
        // a forbidden type.
        QJsonValue id;
    };
    const QJsonValue null = QJsonValue::Null;
    // Broken JSON or bad UTF-8 must give parseError, while JSON of the wrong shape gives
    // invalidRequest. Ids may be strings or whole numbers, so 1.5, true, null and an object are
    // refused. The blank line is neither: it has its own kind and code 0, so it calls for no
    // error.
    const QList<Case> cases{
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", MCPMessage::Kind::request, 0, 1},
        {R"({"jsonrpc":"2.0","id":"a","method":"tools/list","params":{}})", MCPMessage::Kind::request, 0, "a"},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", MCPMessage::Kind::notification, 0, null},
        {R"({"jsonrpc":"2.0","id":3,"result":{}})", MCPMessage::Kind::response, 0, 3},
        {"   ", MCPMessage::Kind::empty, 0, null},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping")", MCPMessage::Kind::invalid, MCPErrorCode::parseError, null},
        {"\xff\xfe{}", MCPMessage::Kind::invalid, MCPErrorCode::parseError, null},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xc3\"}", MCPMessage::Kind::invalid, MCPErrorCode::parseError, null},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xed\xa0\x80\"}", MCPMessage::Kind::invalid, MCPErrorCode::parseError, null},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", MCPMessage::Kind::invalid, MCPErrorCode::invalidRequest, null},
        {R"("ping")", MCPMessage::Kind::invalid, MCPErrorCode::invalidRequest, null},
        {R"(42)", MCPMessage::Kind::invalid, MCPErrorCode::invalidRequest, null},
        {R"({"id":1,"method":"ping"})", MCPMessage::Kind::invalid, MCPErrorCode::invalidRequest, 1},
        {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", MCPMessage::Kind::invalid, MCPErrorCode::invalidRequest, 1},
        {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", MCPMessage::Kind::invalid, MCPErrorCode::invalidRequest, null},
        {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", MCPMessage::Kind::invalid, MCPErrorCode::invalidRequest, null},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", MCPMessage::Kind::invalid, MCPErrorCode::invalidRequest, null},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", MCPMessage::Kind::invalid, MCPErrorCode::invalidRequest, null},
        {R"({"jsonrpc":"2.0","id":2,"method":7})", MCPMessage::Kind::invalid, MCPErrorCode::invalidRequest, 2},
        {R"({"jsonrpc":"2.0","id":2,"method":"ping","params":[1]})", MCPMessage::Kind::invalid, MCPErrorCode::invalidRequest, 2},
        {R"({"jsonrpc":"2.0","id":2})", MCPMessage::Kind::invalid, MCPErrorCode::invalidRequest, 2},
    };
    for (const Case &c : cases) {
        const MCPMessage message = parseMCPMessage(c.line);
        EXPECT_EQ(message.kind, c.kind) << c.line.toStdString();
        EXPECT_EQ(message.errorCode, c.code) << c.line.toStdString();
        EXPECT_EQ(message.id, c.id) << c.line.toStdString();
    }
}

TEST(MCPProtocolTest, LineReaderSplitsChunksAndDropsAnOversizedLineWhole)
{
    // The reader holds at most 10 bytes of an unfinished line. "ab" has no newline, so it waits
    // and is joined to the "c" of the next chunk, and the carriage return before the newline is
    // dropped.
    MCPLineReader reader(10);
    auto events = reader.feed("ab");
    EXPECT_TRUE(events.isEmpty());
    events = reader.feed("c\r\nde\nxxxxxxxx");
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events[0].line, QByteArray("abc"));
    EXPECT_EQ(events[1].line, QByteArray("de"));
    // Eight bytes were pending, and ten more make 18, past the bound of 10. The event comes at
    // once, without waiting for the newline.
    events = reader.feed("yyyyyyyyyy");
    ASSERT_EQ(events.size(), 1);
    EXPECT_TRUE(events[0].oversized);
    EXPECT_EQ(reader.pendingBytes(), 0); // nothing of it is kept
    // Still the tail of the same long line, so it must raise no second event. Skipping ends at the
    // next newline, after which "ok" is read as a normal line.
    events = reader.feed(QByteArray(1000, 'z'));
    EXPECT_TRUE(events.isEmpty());
    events = reader.feed("zz\nok\n");
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].line, QByteArray("ok"));
}

TEST(MCPProtocolTest, RateLimiterRefillsOnItsClock)
{
    std::chrono::steady_clock::time_point now{};
    // A bucket of two tokens refilled at four a second, so one token takes 250 ms. That is the
    // wait the third call is told, and moving the clock by exactly that much allows one more call
    // and no second.
    MCPRateLimiter limiter(2, 4, [&] { return now; });
    EXPECT_TRUE(limiter.consume("a").allowed);
    EXPECT_TRUE(limiter.consume("a").allowed);
    const auto refused = limiter.consume("a");
    EXPECT_FALSE(refused.allowed);
    EXPECT_EQ(refused.retryAfter, std::chrono::milliseconds(250));
    EXPECT_TRUE(limiter.consume("b").allowed); // every client has its own bucket
    now += std::chrono::milliseconds(250);
    EXPECT_TRUE(limiter.consume("a").allowed);
    EXPECT_FALSE(limiter.consume("a").allowed);
    // An hour at four tokens a second would add 14,400, but only two calls pass before the next
    // refusal.
    now += std::chrono::hours(1); // never more than the bucket holds
    EXPECT_TRUE(limiter.consume("a").allowed);
    EXPECT_TRUE(limiter.consume("a").allowed);
    EXPECT_FALSE(limiter.consume("a").allowed);
}

TEST(MCPProtocolTest, RowIdentifiersParseBackOnlyWhenEveryComponentIsSound)
{
    const auto token = MCPClientIdentity::token(QStringLiteral("9b2c"), QStringLiteral("Claude"));
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->codeSigningIdentifier(), AppRuntimeIdentity::current().mcpShimIdentifier);
    const auto parsed = MCPClientIdentity::fromRowIdentifier(token->rowIdentifier());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->recordKind().isToken());
    EXPECT_EQ(parsed->recordKind().tokenClientID, QStringLiteral("9b2c"));

    const auto signing = MCPClientIdentity::signingIdentity("com.todesktop.230313mzl4w4u92", "Anysphere", "Cursor");
    ASSERT_TRUE(signing.has_value());
    // Compares the whole identity after a round trip, so a component lost or swapped in the row
    // identifier would fail here.
    EXPECT_EQ(*MCPClientIdentity::fromRowIdentifier(signing->rowIdentifier()), *signing);
    EXPECT_FALSE(MCPClientIdentity::fromRowIdentifier(signing->rowIdentifier())->recordKind().isToken());

    EXPECT_FALSE(MCPClientIdentity::token(QStringLiteral("a|b"), {}).has_value());
    EXPECT_FALSE(MCPClientIdentity::signingIdentity("com.x", " ", "X").has_value());
    // Wrong in turn: no parts, two parts, four parts, a blank middle, a token row with a blank
    // client id, and a token row under a foreign first part. The separator is "|", which is why a
    // client id containing it is refused above.
    for (const char *key : {"", "a|b", "a|b|c|d", "a||signing-identity", "orvella-mcp|token|", "x|token|id"})
        EXPECT_FALSE(MCPClientIdentity::fromRowIdentifier(QString::fromLatin1(key)).has_value()) << key;
}

TEST(MCPProtocolTest, LimitsDefaultAndClamp)
{
    // No limit means 50, and values are held between 0 and 200.
    EXPECT_EQ(mcpEffectiveLimit(std::nullopt), 50);
    EXPECT_EQ(mcpEffectiveLimit(500), 200);
    EXPECT_EQ(mcpEffectiveLimit(-5), 0);
    EXPECT_EQ(mcpEffectiveLimit(20), 20);
    // One hour east of UTC, 10:15:00.999 becomes 09:15:00Z: converted to UTC, with the
    // milliseconds cut off, not rounded up.
    EXPECT_EQ(mcpDateText(QDateTime(QDate(2026, 1, 31), QTime(10, 15, 0, 999), QTimeZone(3600))), QStringLiteral("2026-01-31T09:15:00Z"));
}

} // namespace
