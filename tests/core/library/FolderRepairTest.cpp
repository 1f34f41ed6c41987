// Folder repair over a real encrypted library whose folder table the test damages with SQL: which
// folder domains need repair, what a repair would do, the repair itself (the originals sealed in
// an encrypted archive first, then the tree rebuilt or started empty), a stale confirmation, and
// the flag the library reports when it opens.
#include "LibraryViewModelFixture.h"
#include "support/IndexStatements.h"

#include "core/keys/BiometricSecurityManager.h"
#include "core/library/EnvelopeCrypto.h"
#include "core/library/FolderRepair.h"
#include "core/library/LibraryErrors.h"
#include "core/library/LibraryStartup.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace orvella;
using namespace orvella::test;
using core::FolderRepairPreview;
using core::LibraryFolderDomain;

namespace {

class FolderRepairTest : public LibraryViewModelFixture
{
protected:
    // Runs SQL on the index's file as a damaged or older program would have left it: without
    // the foreign-key checks.
    void damage(const QString &sql)
    {
        test::executeOnIndex(dir.path(), keys->deriveKey(core::SessionIndex::keyContext()),
                             "PRAGMA foreign_keys = OFF; " + sql.toUtf8());
    }

    // Looks only at the top of the archive directory. A directory that doesn't exist yields an
    // empty list, which is how the tests show that no archive has been written yet.
    QStringList archives() const
    {
        QStringList files;
        QDirIterator it(QDir(dir.path()).filePath(core::SessionService::repairArchiveDirectoryName()), {QStringLiteral("*.enc")});
        while (it.hasNext())
            files.append(it.next());
        return files;
    }

    // Opens an archive independently of the repair code. The key comes from the library's master
    // key under a context of its own, and the domain is part of the associated data, so an archive
    // opens only under the domain it was written for. Contents that aren't a JSON object give an
    // empty object, and the caller's checks then fail.
    QJsonObject readArchive(const QString &path, const QString &domain) const
    {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray key = core::BiometricSecurityManager::deriveKey(keys->libraryMasterKey(), QByteArrayLiteral("folder-repair-archive"));
        const core::EncryptedStreamContents plain
            = core::decryptStream(file.readAll(), key, QByteArrayLiteral("orvella-folder-repair:") + domain.toUtf8());
        return QJsonDocument::fromJson(plain.data).object();
    }

    // Maps each folder name of one domain to its parent identifier, with no value for the top
    // level. Names must be unique within a test, since a later folder would replace an earlier one
    // of the same name. A name that is absent also reads as having no parent, so check the keys
    // before the values.
    QMap<QString, std::optional<QString>> parents(LibraryFolderDomain domain)
    {
        QMap<QString, std::optional<QString>> result;
        for (const core::LibraryFolder &folder : awaitTask(service->listFolders()))
            if (folder.domain == domain)
                result.insert(folder.name, folder.parentId);
        return result;
    }
};

} // namespace

TEST_F(FolderRepairTest, DamageOfEachKindMarksItsOwnDomainAndThePreviewSaysWhatARepairDoes)
{
    // Each case inserts rows with fixed identifiers. A new case must add its identifiers to the
    // DELETE at the end of the loop, or its damage carries over into the next case.
    struct Case
    {
        const char *name;
        QString sql;
        QSet<LibraryFolderDomain> needing;
        FolderRepairPreview sessions; // checked when the sessions domain needs repair
    };
    // The folder rows store milliseconds since the epoch. QString's arg() replaces each occurrence
    // of %1, so one call fills in every row of an INSERT.
    const QString now = QString::number(QDateTime::currentMSecsSinceEpoch());
    const Case cases[] = {
        {"an intact tree", QString(), {}, {}},
        {"a missing parent",
         QStringLiteral("INSERT INTO folders(id, name, parent_id, created_at, domain) VALUES('orphan', 'Orphan', 'gone', %1, 'sessions')").arg(now),
         {LibraryFolderDomain::sessions},
         {LibraryFolderDomain::sessions, true, 0, 2, 0}},
        {"a cycle among speaker folders",
         QStringLiteral("INSERT INTO folders(id, name, parent_id, created_at, domain) VALUES('c1', 'C1', 'c2', %1, 'speakers'),"
                        "('c2', 'C2', 'c1', %1, 'speakers')").arg(now),
         {LibraryFolderDomain::speakers},
         {}},
        {"a row whose name cannot be read",
         QStringLiteral("INSERT INTO folders(id, name, parent_id, created_at, domain) VALUES('blob', x'00ff', NULL, %1, 'sessions')").arg(now),
         {LibraryFolderDomain::sessions},
         // Every filed session loses its folder: the tree starts empty.
         {LibraryFolderDomain::sessions, false, 2, 2, 1}},
        {"a row of a domain a newer version knows",
         QStringLiteral("INSERT INTO folders(id, name, parent_id, created_at, domain) VALUES('future', 'Future', 'gone', %1, 'notes')").arg(now),
         {},
         {}},
    };
    const auto work = addFolder(QStringLiteral("Work"));
    const auto team = addFolder(QStringLiteral("Team"), std::nullopt, LibraryFolderDomain::speakers);
    const auto first = addSession(at(1), QStringLiteral("First"));
    const auto second = addSession(at(2), QStringLiteral("Second"));
    // Both sessions are filed under the intact folder. That gives the unreadable case something to
    // lose: its preview counts 2 assignments without a folder, while the missing parent costs
    // none.
    awaitTask(service->assignSessions({first.id, second.id}, work.id));
    Q_UNUSED(team);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Counted before the damage, so the check at the end of the loop can show that the
        // clean-up restored the tree.
        const int before = int(awaitTask(service->listFolders()).size());
        if (!c.sql.isEmpty())
            damage(c.sql);
        // The set is compared as a whole, so a domain reported without cause fails the case just
        // like one that was missed. The row of an unknown domain has a missing parent too, yet
        // must not mark either known domain.
        EXPECT_EQ(awaitTask(service->foldersNeedingRepair()), c.needing);
        if (c.needing.contains(LibraryFolderDomain::sessions)) {
            EXPECT_EQ(awaitTask(service->previewFolderRepair(LibraryFolderDomain::sessions)), c.sessions);
        }
        // Each case starts again from the intact tree.
        damage(QStringLiteral("DELETE FROM folders WHERE id IN ('orphan', 'c1', 'c2', 'blob', 'future')"));
        EXPECT_EQ(int(awaitTask(service->listFolders()).size()), before);
    }
}

TEST_F(FolderRepairTest, AVerifiedTreeIsRebuiltFromItsRowsAfterTheOriginalsAreSealed)
{
    const auto work = addFolder(QStringLiteral("Work"));
    const auto session = addSession(at(1), QStringLiteral("First"));
    awaitTask(service->assignSessions({session.id}, work.id));
    const QString now = QString::number(QDateTime::currentMSecsSinceEpoch());
    // Two kinds of damage in one tree: a and b are each other's parent, with child hanging below
    // the cycle, and orphan points to a folder that doesn't exist. All the rows can be read, so
    // the tree can be rebuilt from them.
    damage(QStringLiteral("INSERT INTO folders(id, name, parent_id, created_at, domain) VALUES('a', 'A', 'b', %1, 'sessions'),"
                          "('b', 'B', 'a', %1, 'sessions'), ('orphan', 'Orphan', 'gone', %1, 'sessions'),"
                          "('child', 'Child', 'a', %1, 'sessions')")
               .arg(now));

    const FolderRepairPreview preview = awaitTask(service->previewFolderRepair(LibraryFolderDomain::sessions));
    // The remaining checks only make sense for a rebuild, so the test stops here if the preview
    // announces an empty tree instead.
    ASSERT_TRUE(preview.hasVerifiedFolderData);
    EXPECT_EQ(preview.unmatchedAssignments, 0);
    // A preview only looks: no archive may exist until the repair itself runs.
    EXPECT_TRUE(archives().isEmpty());

    // The repair takes the preview the user confirmed, not just a domain, and so can compare it
    // with the library's present state. The empty set returned means that no domain is left to
    // repair.
    EXPECT_EQ(awaitTask(service->repairFolders(preview)), QSet<LibraryFolderDomain>{});
    // Every folder is kept; the orphan and one folder of the cycle go to the top level.
    const auto tree = parents(LibraryFolderDomain::sessions);
    // QMap returns its keys sorted by name, so the expected list is alphabetical and does not
    // depend on the order of the rows.
    EXPECT_EQ(tree.keys(), (QList<QString>{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("Child"), QStringLiteral("Orphan"), QStringLiteral("Work")}));
    // The cycle is cut at a single link: A loses its parent b and moves to the top level, while B
    // keeps a as its parent. Child, below A, therefore needs no change and stays where it was.
    EXPECT_EQ(tree.value(QStringLiteral("A")), std::nullopt);
    EXPECT_EQ(tree.value(QStringLiteral("B")), std::optional<QString>(QStringLiteral("a")));
    EXPECT_EQ(tree.value(QStringLiteral("Child")), std::optional<QString>(QStringLiteral("a")));
    EXPECT_EQ(tree.value(QStringLiteral("Orphan")), std::nullopt);
    // Folders keep their identifiers through the rebuild, which is why the session's assignment
    // still holds.
    EXPECT_EQ(awaitTask(service->loadSession(session.id))->folderId, std::optional<QString>(work.id));

    // The originals, as they were, in the encrypted archive.
    const QStringList files = archives();
    ASSERT_EQ(files.size(), 1);
    const QJsonObject archive = readArchive(files.first(), QStringLiteral("sessions"));
    EXPECT_EQ(archive.value(QStringLiteral("domain")).toString(), QStringLiteral("sessions"));
    // The five are Work, a, b, orphan and child: the archive holds the whole domain, sound rows
    // included.
    EXPECT_EQ(archive.value(QStringLiteral("folders")).toArray().size(), 5);
    bool orphanKept = false;
    // The archived parent must still be the missing one. This shows that the rows were copied
    // before the repair cut the links, and it stays false if the row is absent or was already
    // changed.
    for (const QJsonValue &folder : archive.value(QStringLiteral("folders")).toArray())
        if (folder.toObject().value(QStringLiteral("id")).toString() == QStringLiteral("orphan"))
            orphanKept = folder.toObject().value(QStringLiteral("parentId")).toString() == QStringLiteral("gone");
    EXPECT_TRUE(orphanKept);
    // Checks the raw file for a folder name, which would be found there if the archive had been
    // written unencrypted.
    EXPECT_FALSE(QFile(files.first()).readAll().contains("Orphan"));
}

TEST_F(FolderRepairTest, AnUnreadableTreeStartsEmptyAndLeavesTheOtherDomainAlone)
{
    const auto work = addFolder(QStringLiteral("Work"));
    const auto team = addFolder(QStringLiteral("Team"), std::nullopt, LibraryFolderDomain::speakers);
    const auto session = addSession(at(1), QStringLiteral("First"));
    awaitTask(service->assignSessions({session.id}, work.id));
    const QString now = QString::number(QDateTime::currentMSecsSinceEpoch());
    // An unreadable session folder with a speaker folder wrongly hung under it.
    damage(QStringLiteral("INSERT INTO folders(id, name, parent_id, created_at, domain) VALUES('bad', x'00ff', NULL, %1, 'sessions'),"
                          "('stray', 'Stray', 'bad', %1, 'speakers')")
               .arg(now));
    // The speaker folder can be read, but its parent belongs to the other domain, so that link
    // counts as damage in the speakers domain as well.
    EXPECT_EQ(awaitTask(service->foldersNeedingRepair()),
              (QSet<LibraryFolderDomain>{LibraryFolderDomain::sessions, LibraryFolderDomain::speakers}));

    const FolderRepairPreview preview = awaitTask(service->previewFolderRepair(LibraryFolderDomain::sessions));
    EXPECT_FALSE(preview.hasVerifiedFolderData);
    // One session was filed, and with the tree starting empty it is the one that loses its folder.
    EXPECT_EQ(preview.unmatchedAssignments, 1);
    // The speaker folder hung under it is not taken along: it goes to its own top level.
    EXPECT_EQ(awaitTask(service->repairFolders(preview)), QSet<LibraryFolderDomain>{});
    // Work goes too, although its own row could be read: one unreadable row makes the whole domain
    // start empty.
    EXPECT_TRUE(parents(LibraryFolderDomain::sessions).isEmpty());
    EXPECT_FALSE(awaitTask(service->loadSession(session.id))->folderId.has_value());
    const auto speakers = parents(LibraryFolderDomain::speakers);
    // Only the bad link is cut: Stray moves to the top level and Team stays. Deleting the session
    // folders must not take speaker folders with them.
    EXPECT_EQ(speakers.keys(), (QList<QString>{QStringLiteral("Stray"), QStringLiteral("Team")}));
    EXPECT_EQ(speakers.value(QStringLiteral("Stray")), std::nullopt);
    Q_UNUSED(team);
    // One archive for one repair, even though a row of the second domain changed as well.
    EXPECT_EQ(archives().size(), 1);
}

TEST_F(FolderRepairTest, AStalePreviewIsRefusedAndChangesNothing)
{
    const QString now = QString::number(QDateTime::currentMSecsSinceEpoch());
    damage(QStringLiteral("INSERT INTO folders(id, name, parent_id, created_at, domain) VALUES('orphan', 'Orphan', 'gone', %1, 'sessions')").arg(now));
    // At this point the preview promises a rebuild that keeps every folder, since the only damage
    // is a missing parent.
    const FolderRepairPreview reviewed = awaitTask(service->previewFolderRepair(LibraryFolderDomain::sessions));
    // The library changes after the review: another folder cannot be read now.
    damage(QStringLiteral("INSERT INTO folders(id, name, parent_id, created_at, domain) VALUES('bad', x'00ff', NULL, %1, 'sessions')").arg(now));
    // The unreadable row would turn the confirmed rebuild into an empty tree. The user never
    // agreed to that, so the repair throws and doesn't carry out a different plan.
    EXPECT_THROW(awaitTask(service->repairFolders(reviewed)), core::FolderRepairStaleError);
    // The comparison has to come before the archive is written; a refused repair leaves no file
    // behind, and the domain still needs its repair.
    EXPECT_TRUE(archives().isEmpty());
    EXPECT_EQ(awaitTask(service->foldersNeedingRepair()), QSet<LibraryFolderDomain>{LibraryFolderDomain::sessions});
}

TEST_F(FolderRepairTest, OpeningTheLibraryReportsFoldersThatNeedRepair)
{
    // The library opened by the fixture is the intact starting point; without this check the flag
    // could be set all the time and the test would still pass.
    EXPECT_FALSE(stores.hasMissingFolderKeys);
    const QString now = QString::number(QDateTime::currentMSecsSinceEpoch());
    damage(QStringLiteral("INSERT INTO folders(id, name, parent_id, created_at, domain) VALUES('orphan', 'Orphan', 'gone', %1, 'speakers')").arg(now));
    // The damage was made behind the back of the open library, so the library is opened again to
    // have the folder table examined at start-up.
    const core::EncryptedLibraryStores reopened = awaitTask(core::LibraryStartup::open(dir.path(), keys, nullptr));
    // Damage in the speakers domain alone is enough to set the flag, and with it the general call
    // for attention.
    EXPECT_TRUE(reopened.hasMissingFolderKeys);
    EXPECT_TRUE(reopened.recoveryNeedsAttention());
}
