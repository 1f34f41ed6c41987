/*
 * Checks that folders for sessions and folders for speakers stay apart, and that speakers can be
 * renamed, filed and merged without losing data. Changes go through the session service and the
 * speaker memory, and the results are read back from the library those two share. A refused
 * operation is expected to leave things as they were. The last test calls the merge calculation
 * directly on plain records, without opening a library.
 */
#include "LibraryTestFixture.h"

#include "core/library/LibraryErrors.h"
#include "core/library/SessionIndex.h"

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;
using orvella::test::LibraryFixture;

namespace {

QDateTime atMinute(int n) { return QDateTime(QDate(2025, 6, 1), QTime(8, 0), Qt::LocalTime).addSecs(n * 60); }

} // namespace

class LibraryFolderDomainsTest : public LibraryFixture
{
protected:
    // Each speaker gets the same extractor name, so the profiles made here can be mixed when
    // speakers are merged.
    StoredSpeaker enroll(const QString &name, QList<float> embedding = {1, 0}, double seconds = 10)
    {
        return awaitTask(memory->enrollSpeaker(name, std::move(embedding), QStringLiteral("extractor-v1"), seconds));
    }
    // Searches the full list, so an empty result means the speaker is no longer listed, which the
    // merge test relies on.
    std::optional<StoredSpeaker> speaker(const QUuid &id)
    {
        for (const auto &s : awaitTask(memory->listSpeakers()))
            if (s.id == id)
                return s;
        return std::nullopt;
    }
};

TEST_F(LibraryFolderDomainsTest, EachDomainKeepsItsFoldersAndItems)
{
    const auto sessionFolder = awaitTask(service->createFolder(QStringLiteral("Work"), std::nullopt, LibraryFolderDomain::sessions));
    const auto speakerFolder = awaitTask(service->createFolder(QStringLiteral("Team"), std::nullopt, LibraryFolderDomain::speakers));
    const auto speakerChild = awaitTask(service->createFolder(QStringLiteral("Leads"), speakerFolder.id, LibraryFolderDomain::speakers));
    EXPECT_EQ(speakerChild.domain, LibraryFolderDomain::speakers);
    // Leads, Team, Work: folders of both domains come in one list, and a subfolder may stand
    // before its parent.
    EXPECT_EQ(awaitTask(service->listFolders()), (QList<LibraryFolder>{speakerChild, speakerFolder, sessionFolder}));

    // A folder, its parent and its items share one domain.
    EXPECT_THROW(awaitTask(service->createFolder(QStringLiteral("x"), sessionFolder.id, LibraryFolderDomain::speakers)),
                 InvalidFolderOperationError);
    // A move between domains is refused just like creating a folder under a parent of the other
    // domain.
    EXPECT_THROW(awaitTask(service->moveFolder(sessionFolder.id, speakerFolder.id)), InvalidFolderOperationError);
    const auto session = saveSession(atMinute(0), QStringLiteral("standup"));
    EXPECT_THROW(awaitTask(service->assignSessions({session.id}, speakerFolder.id)), InvalidFolderOperationError);
    EXPECT_EQ(awaitTask(service->loadSession(session.id))->folderId, std::nullopt);

    const auto anna = enroll(QStringLiteral("Anna"));
    const auto bob = enroll(QStringLiteral("Bob"));
    EXPECT_THROW(awaitTask(memory->assignSpeakers({anna.id}, sessionFolder.id)), InvalidFolderOperationError);
    // One unknown speaker in the list refuses the whole filing, so Anna, who does exist, must stay
    // unfiled too.
    EXPECT_THROW(awaitTask(memory->assignSpeakers({anna.id, QUuid::createUuid()}, speakerChild.id)), SpeakerNotFoundError);
    EXPECT_EQ(speaker(anna.id)->folderId, std::nullopt) << "a refused filing files nobody";
    awaitTask(memory->assignSpeakers({anna.id, bob.id}, speakerChild.id));
    EXPECT_EQ(speaker(anna.id)->folderId, speakerChild.id);

    // Writing a speaker record again (as enrolment does) keeps its folder.
    StoredSpeaker updated = *speaker(bob.id);
    // The copy has no folder and a later date, as a writer unaware of folders would send it. The
    // stored folder must win over the empty one; filing goes through assignSpeakers instead.
    updated.folderId.reset();
    updated.lastSeenAt = updated.lastSeenAt.addDays(1);
    stores.sessionIndex->upsertSpeaker(updated);
    EXPECT_EQ(speaker(bob.id)->folderId, speakerChild.id);
    EXPECT_EQ(speaker(bob.id)->embedding, updated.embedding) << "the voice profile survives the update";

    // Deleting a folder deletes its subfolders and leaves its items in no folder.
    awaitTask(service->deleteFolder(speakerFolder.id));
    // Anna was filed in Leads, a child of the deleted Team folder, so this shows that the deletion
    // reached the subfolder and released its items.
    EXPECT_EQ(speaker(anna.id)->folderId, std::nullopt);
    EXPECT_EQ(awaitTask(service->listFolders()), QList<LibraryFolder>{sessionFolder});
    // Taking a speaker out of folders when she is in none is accepted without an error.
    awaitTask(memory->assignSpeakers({anna.id}, std::nullopt));
}

TEST_F(LibraryFolderDomainsTest, SpeakersAreRenamedAndMergedInOneWrite)
{
    const auto anna = enroll(QStringLiteral("Anna"), {1, 0}, 30);
    const auto annaAgain = enroll(QStringLiteral("anna (2)"), {0, 1}, 10);
    const auto folder = awaitTask(service->createFolder(QStringLiteral("Team"), std::nullopt, LibraryFolderDomain::speakers));
    // Filed before the merge, so that the check further down can show the primary speaker keeps
    // her folder.
    awaitTask(memory->assignSpeakers({anna.id}, folder.id));

    // A name of blanks alone counts as empty and is refused; otherwise the spaces around a name
    // are trimmed, as the rename below shows.
    EXPECT_THROW(awaitTask(memory->renameSpeaker(anna.id, QStringLiteral("  "))), SessionServiceError);
    EXPECT_THROW(awaitTask(memory->renameSpeaker(QUuid::createUuid(), QStringLiteral("X"))), SpeakerNotFoundError);
    awaitTask(memory->renameSpeaker(anna.id, QStringLiteral("  Anna Berg ")));
    EXPECT_EQ(speaker(anna.id)->name, QStringLiteral("Anna Berg"));

    // The unknown identifier among the speakers to merge is passed over, whereas an unknown
    // primary speaker, tried at the end of this test, is an error. Speech adds up to 30 + 10 = 40
    // seconds.
    const auto merged = awaitTask(memory->mergeSpeakers(anna.id, {annaAgain.id, QUuid::createUuid()}));
    EXPECT_EQ(merged.name, QStringLiteral("Anna Berg"));
    EXPECT_DOUBLE_EQ(merged.totalSpeechSeconds, 40);
    const auto stored = speaker(anna.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->folderId, folder.id);
    EXPECT_FALSE(speaker(annaAgain.id)) << "the merged speaker is gone";
    // The speech-weighted mean of (1,0)·30 and (0,1)·10, scaled to unit length.
    ASSERT_EQ(stored->embedding.size(), 2);
    // The weighted mean is (0.75, 0.25). Dividing by its length, √10 / 4, gives (3/√10, 1/√10),
    // about (0.949, 0.316).
    EXPECT_NEAR(stored->embedding[0], 3 / std::sqrt(10.0), 1e-6);
    EXPECT_NEAR(stored->embedding[1], 1 / std::sqrt(10.0), 1e-6);
    EXPECT_THROW(awaitTask(memory->mergeSpeakers(QUuid::createUuid(), {anna.id})), SpeakerNotFoundError);
}

TEST(SpeakerMemoryServiceMergeTest, OnlyProfilesOfTheSameExtractorAreMixed)
{
    StoredSpeaker primary;
    primary.embedding = {1, 0};
    primary.modelIdentifier = QStringLiteral("a");
    primary.totalSpeechSeconds = 5;
    primary.createdAt = QDateTime::fromMSecsSinceEpoch(100);
    primary.lastSeenAt = QDateTime::fromMSecsSinceEpoch(200);
    // The copies keep the primary's 5 seconds and its dates unless changed below, so each one
    // differs just in what its name says and in the date it is meant to contribute.
    StoredSpeaker sameExtractor = primary;
    sameExtractor.embedding = {0, 1};
    sameExtractor.createdAt = QDateTime::fromMSecsSinceEpoch(50);
    StoredSpeaker otherExtractor = primary;
    otherExtractor.modelIdentifier = QStringLiteral("b");
    otherExtractor.embedding = {-1, -1};
    otherExtractor.lastSeenAt = QDateTime::fromMSecsSinceEpoch(900);
    StoredSpeaker otherDimension = primary;
    otherDimension.embedding = {1, 1, 1};
    // Has speech time but no vector, so it can add to the total and nothing to the mean.
    StoredSpeaker noProfile;
    noProfile.totalSpeechSeconds = 2;

    const auto merged = SpeakerMemoryService::mergedSpeaker(primary, {sameExtractor, otherExtractor, otherDimension, noProfile});
    EXPECT_EQ(merged.modelIdentifier, QStringLiteral("a"));
    // Two vectors of equal weight, (1,0) and (0,1), average to (0.5, 0.5), which scales to about
    // 0.707 each. Had the other extractor's (-1,-1) been mixed in with its 5 seconds, the sum
    // would have cancelled to zero.
    EXPECT_NEAR(merged.embedding[0], std::sqrt(0.5), 1e-6);
    EXPECT_NEAR(merged.embedding[1], std::sqrt(0.5), 1e-6);
    // Speech counts even where the vector is left out: 4 × 5 + 2 = 22.
    EXPECT_DOUBLE_EQ(merged.totalSpeechSeconds, 22);
    // The earliest creation and the latest sighting win. The latter comes from the speaker of the
    // other extractor, whose vector was not used.
    EXPECT_EQ(merged.createdAt, QDateTime::fromMSecsSinceEpoch(50));
    EXPECT_EQ(merged.lastSeenAt, QDateTime::fromMSecsSinceEpoch(900));

    // A primary without a profile takes the first other profile's extractor.
    const auto adopted = SpeakerMemoryService::mergedSpeaker(noProfile, {otherExtractor});
    EXPECT_EQ(adopted.modelIdentifier, QStringLiteral("b"));
    // (-1,-1) scaled to unit length. The speaker without a vector has 2 seconds of speech, but
    // they do not pull the result towards zero.
    EXPECT_NEAR(adopted.embedding[0], -std::sqrt(0.5), 1e-6);
}
