/*
 * Checks the texts that errors yield: an OrvellaError joined with its chain of underlying errors,
 * and errorDescription() applied to captured exceptions of several types. The table covers the
 * library's own errors, a standard exception, a thrown value that is no exception class, and an
 * empty pointer.
 */
#include "platform/OrvellaError.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace orvella;

namespace {
// Throws the value and captures it, since errorDescription() takes an exception_ptr. The pointer
// keeps the exception alive after the handler ends.
template<typename E>
std::exception_ptr thrown(E error)
{
    try {
        throw error;
    } catch (...) {
        return std::current_exception();
    }
}
} // namespace

TEST(OrvellaErrorTest, FullDescriptionFollowsTheUnderlyingChainOutermostFirst)
{
    auto root = std::make_shared<const OrvellaError>(QStringLiteral("disk full"));
    auto middle = std::make_shared<const OrvellaError>(QStringLiteral("could not write the transcript"), root);
    const OrvellaError outer(QStringLiteral("Saving failed"), middle);
    EXPECT_EQ(outer.fullDescription(), QStringLiteral("Saving failed: could not write the transcript: disk full"));
    EXPECT_STREQ(outer.what(), "Saving failed");
    // Compares pointers, so the chain has to hand back the same root object and not an equal copy.
    EXPECT_EQ(outer.underlying()->underlying(), root);
}

TEST(OrvellaErrorTest, ErrorDescriptionOfWhateverWasThrown)
{
    struct Case
    {
        std::exception_ptr error;
        QString expected;
    };
    const QString fallback = QStringLiteral("The library could not be opened.");
    const Case cases[] = {
        {thrown(OrvellaError(QStringLiteral("The keyring is locked."))), QStringLiteral("The keyring is locked.")},
        {thrown(CancellationError()), CancellationError().localizedDescription()},
        {thrown(std::runtime_error("socket closed")), QStringLiteral("socket closed")},
        {thrown(42), fallback},
        {std::exception_ptr(), fallback}, // no error at all must not be rethrown
    };
    for (const auto &c : cases)
        EXPECT_EQ(errorDescription(c.error, fallback), c.expected) << c.expected.toStdString();
    // Without a fallback argument, a value that carries no text gets this general wording.
    EXPECT_EQ(errorDescription(thrown(42)), QStringLiteral("Unknown error"));
}
