// The paged history of the speaker a page shows: an outcome counts only when its request is the
// latest one handed out for the speaker the state holds.
#include "core/library/SpeakerHistoryLoadState.h"

#include <gtest/gtest.h>

using namespace orvella::core;

namespace {

SpeakerSessionHistoryPage page(const QString &prefix, int count, bool hasMore)
{
    SpeakerSessionHistoryPage result;
    for (int i = 0; i < count; ++i)
        result.items.append({prefix + QString::number(i), prefix, QDateTime(), false});
    result.hasMore = hasMore;
    return result;
}

QStringList ids(const std::optional<QList<SpeakerSessionHistoryItem>> &items)
{
    QStringList result;
    for (const auto &item : items.value_or(QList<SpeakerSessionHistoryItem>()))
        result.append(item.sessionId);
    return result;
}

} // namespace

TEST(SpeakerHistoryLoadState, PagesFollowEachOtherUntilNoMoreExist)
{
    const QUuid anna = QUuid::createUuid();
    SpeakerHistoryLoadState state;
    EXPECT_FALSE(state.items(anna).has_value());
    // No further page before a first one.
    EXPECT_FALSE(state.beginLoading(anna, false).has_value());

    const auto first = state.beginLoading(anna, true);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->offset, 0);
    EXPECT_FALSE(state.isLoadingMore(anna)) << "a first page is not a further one";
    state.finishLoading(page(QStringLiteral("a"), 50, true), *first);
    EXPECT_EQ(state.items(anna)->size(), 50);
    EXPECT_TRUE(state.hasMore(anna));

    const auto second = state.beginLoading(anna, false);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->offset, 50);
    EXPECT_TRUE(state.isLoadingMore(anna));
    EXPECT_FALSE(state.beginLoading(anna, false).has_value()) << "one further page at a time";
    // The second page repeats a row (a session recorded meanwhile moved the rest down).
    SpeakerSessionHistoryPage more = page(QStringLiteral("b"), 3, false);
    more.items.prepend({QStringLiteral("a49"), QStringLiteral("a"), QDateTime(), false});
    state.finishLoading(more, *second);
    EXPECT_EQ(state.items(anna)->size(), 53);
    EXPECT_FALSE(state.hasMore(anna));
    EXPECT_FALSE(state.isLoadingMore(anna));
    EXPECT_FALSE(state.beginLoading(anna, false).has_value()) << "paging ends with the last page";
}

TEST(SpeakerHistoryLoadState, FailuresAndCancellations)
{
    const QUuid anna = QUuid::createUuid();
    SpeakerHistoryLoadState state;
    const auto first = state.beginLoading(anna, true);
    state.finishLoading(page(QStringLiteral("a"), 50, true), *first);
    const auto more = state.beginLoading(anna, false);
    state.failLoading(QStringLiteral("Speaker history couldn't be loaded."), *more);
    EXPECT_EQ(state.error(anna), QStringLiteral("Speaker history couldn't be loaded."));
    EXPECT_EQ(state.items(anna)->size(), 50) << "the rows held stay beside the error";
    EXPECT_FALSE(state.isLoadingMore(anna));

    // "Try Again" starts over: no rows and no error until the answer.
    const auto retry = state.beginLoading(anna, true);
    EXPECT_FALSE(state.error(anna));
    EXPECT_FALSE(state.items(anna));
    state.finishLoading(page(QStringLiteral("r"), 0, false), *retry);
    EXPECT_TRUE(state.items(anna)->isEmpty());

    // A cancelled load leaves nothing behind and lets the next one start.
    const auto cancelled = state.beginLoading(anna, true);
    state.cancelLoading(*cancelled);
    EXPECT_FALSE(state.items(anna));
    EXPECT_FALSE(state.error(anna));
    EXPECT_FALSE(state.isLoadingMore(anna));
}

TEST(SpeakerHistoryLoadState, AnOvertakenOutcomeChangesNothing)
{
    const QUuid anna = QUuid::createUuid();
    const QUuid bob = QUuid::createUuid();
    SpeakerHistoryLoadState state;
    const auto annaFirst = state.beginLoading(anna, true);
    state.finishLoading(page(QStringLiteral("a"), 50, true), *annaFirst);
    const auto annaMore = state.beginLoading(anna, false);

    // Another speaker is shown while Anna's further page loads.
    const auto bobFirst = state.beginLoading(bob, true);
    EXPECT_FALSE(state.items(bob)) << "Bob's page shows the loading row, not Anna's rows";
    EXPECT_FALSE(state.items(anna)) << "the state answers for the speaker it holds only";
    state.finishLoading(page(QStringLiteral("late"), 2, false), *annaMore);
    state.failLoading(QStringLiteral("late error"), *annaMore);
    EXPECT_FALSE(state.items(bob));
    EXPECT_FALSE(state.error(bob));
    EXPECT_FALSE(state.isLoadingMore(bob));

    state.finishLoading(page(QStringLiteral("b"), 2, false), *bobFirst);
    EXPECT_EQ(ids(state.items(bob)), (QStringList{QStringLiteral("b0"), QStringLiteral("b1")}));

    // Two reloads of one speaker: the older answer arrives last and is ignored.
    const auto older = state.beginLoading(bob, true);
    const auto newer = state.beginLoading(bob, true);
    state.finishLoading(page(QStringLiteral("new"), 1, false), *newer);
    state.finishLoading(page(QStringLiteral("old"), 3, false), *older);
    state.failLoading(QStringLiteral("old error"), *older);
    state.cancelLoading(*older);
    EXPECT_EQ(ids(state.items(bob)), QStringList{QStringLiteral("new0")});
    EXPECT_FALSE(state.error(bob));

    // Back to Anna: her earlier requests stay stale.
    const auto annaAgain = state.beginLoading(anna, true);
    state.finishLoading(page(QStringLiteral("stale"), 5, false), *annaFirst);
    EXPECT_FALSE(state.items(anna));
    state.finishLoading(page(QStringLiteral("a"), 1, false), *annaAgain);
    EXPECT_EQ(ids(state.items(anna)), QStringList{QStringLiteral("a0")});
}
