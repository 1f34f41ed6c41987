// The removals and forgets the speaker pages start, over the real library model: the list's
// Remove keeps the first failure, the page's replaces it, and a speaker already in a run is
// left out of the next.
#include "core/library/LibraryViewModelFixture.h"

#include "speakerlibrary/SpeakerActionRuns.h"

#include <gtest/gtest.h>

using namespace orvella;
using namespace orvella::core;
using namespace orvella::test;

namespace {

class SpeakerActionRunsTest : public LibraryViewModelFixture
{
protected:
    bool waitFor(const SpeakerActionRuns &runs)
    {
        return spinUntil([&] { return !runs.hasRuns(); });
    }
};

} // namespace

TEST_F(SpeakerActionRunsTest, TheListsRemoveKeepsTheFirstFailureOrAPendingMessage)
{
    const auto anna = addSpeaker(QStringLiteral("Anna"));
    const auto bob = addSpeaker(QStringLiteral("Bob"), {0, 1});
    const auto cleo = addSpeaker(QStringLiteral("Cleo"), {1, 1});
    rights->failing = {bob.id, cleo.id};
    rights->failureMessages = {{bob.id, QStringLiteral("second")}, {cleo.id, QStringLiteral("third")}};
    load();
    SpeakerActionRuns runs(model.get());
    runs.startRemove({cleo.id, anna.id, bob.id});
    ASSERT_TRUE(waitFor(runs));
    EXPECT_EQ(rights->removals, (QList<QUuid>{anna.id, bob.id, cleo.id})) << "in the list's order, each tried";
    EXPECT_EQ(model->errorMessage(), QStringLiteral("second"));
    ASSERT_TRUE(spinUntil([&] { return model->speakers().size() == 2; }));

    // A message pending before the run stays.
    model->setErrorMessage(QStringLiteral("earlier"));
    runs.startRemove({bob.id});
    ASSERT_TRUE(waitFor(runs));
    EXPECT_EQ(model->errorMessage(), QStringLiteral("earlier"));

    // The page's removal reports its own failure in place of any.
    rights->gate->close();
    runs.startPageRemove(cleo.id);
    EXPECT_TRUE(runs.isPageRunActive());
    EXPECT_TRUE(runs.isRunning(cleo.id));
    rights->gate->open();
    ASSERT_TRUE(waitFor(runs));
    EXPECT_FALSE(runs.isPageRunActive());
    EXPECT_EQ(model->errorMessage(), QStringLiteral("third"));
}

TEST_F(SpeakerActionRunsTest, ASpeakerInARunningRunIsLeftOutOfTheNext)
{
    const auto anna = addSpeaker(QStringLiteral("Anna"));
    const auto bob = addSpeaker(QStringLiteral("Bob"), {0, 1});
    addSession(at(3), QStringLiteral("With Anna"), 60, {uuidLabel(anna)});
    load();
    SpeakerActionRuns runs(model.get());
    rights->gate->close();
    runs.startForget({anna.id});
    ASSERT_TRUE(spinUntil([&] { return rights->gate->arrivals == 1; }));
    EXPECT_TRUE(runs.isRunning(anna.id));
    runs.startPageForget(anna.id);
    runs.startRemove({anna.id});
    runs.startForget({anna.id, bob.id});
    ASSERT_TRUE(spinUntil([&] { return rights->gate->arrivals == 2; }));
    rights->gate->open();
    ASSERT_TRUE(waitFor(runs));
    EXPECT_TRUE(rights->removals.isEmpty());
    ASSERT_EQ(rights->forgets.size(), 2);
    EXPECT_EQ(rights->forgets[0].first, anna.id);
    EXPECT_EQ(rights->forgets[1].first, bob.id);
    EXPECT_FALSE(model->errorMessage().has_value());
    ASSERT_TRUE(spinUntil([&] { return model->speakers().isEmpty() && model->sessions().isEmpty(); }));
}
