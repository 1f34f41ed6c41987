#include "LibraryTestFixture.h"

#include "core/library/LibraryErrors.h"
#include "core/library/SessionIndex.h"
#include "core/library/SessionSpeakerBundle.h"
#include "support/IndexStatements.h"

#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <future>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;
using orvella::test::executeOnIndex;
using orvella::test::FixedKeyProvider;
using orvella::test::LibraryFixture;

namespace {

QDateTime minute(int n) { return QDateTime(QDate(2025, 6, 1), QTime(8, 0), Qt::LocalTime).addSecs(n * 60); }


} // namespace

using SessionIndexTest = LibraryFixture;

TEST_F(SessionIndexTest, WrongMasterKeyCannotOpenAndChangesNothing)
{
    saveSession(minute(0), QStringLiteral("kept safe"));
    closeLibrary();
    const auto before = snapshotFiles();

    auto other = std::make_shared<FixedKeyProvider>();
    EXPECT_THROW(awaitTask(LibraryStartup::open(dir.path(), other, memory)), LibraryKeyMismatchError);
    EXPECT_EQ(snapshotFiles(), before);
    EXPECT_FALSE(memory->isAttached());

    // Without the key check beside the index the database itself refuses the key, read-only.
    QFile::remove(QDir(dir.path()).filePath(SessionIndex::keyCheckFileName()));
    auto withoutCheck = snapshotFiles();
    EXPECT_THROW(awaitTask(LibraryStartup::open(dir.path(), other, memory)), LibraryKeyMismatchError);
    EXPECT_EQ(snapshotFiles(), withoutCheck);

    // A check file cut short by a crash is not taken for a wrong key.
    {
        QFile check(QDir(dir.path()).filePath(SessionIndex::keyCheckFileName()));
        ASSERT_TRUE(check.open(QIODevice::WriteOnly));
        check.write("partial");
    }
    EXPECT_THROW(awaitTask(LibraryStartup::open(dir.path(), other, memory)), LibraryKeyMismatchError);

    openLibrary(); // the right key still opens it and restores the check
    EXPECT_EQ(awaitTask(service->sessionPage(SessionQuery{}, std::nullopt)).sessions.value(0).title, QStringLiteral("kept safe"));
    EXPECT_EQ(QFileInfo(QDir(dir.path()).filePath(SessionIndex::keyCheckFileName())).size(), 32);
}

TEST_F(SessionIndexTest, DamagedIndexFileIsReportedAsDamageNotAsAWrongKey)
{
    saveSession(minute(0), QStringLiteral("one"));
    closeLibrary();
    const QString path = QDir(dir.path()).filePath(SessionIndex::databaseFileName());
    for (qint64 offset : {qint64(20), qint64(100), qint64(2000)})
        flipByte(path, offset);
    try {
        awaitTask(LibraryStartup::open(dir.path(), keys, memory));
        FAIL() << "a damaged index opened";
    } catch (const LibraryIndexDamagedError &error) {
        EXPECT_FALSE(error.localizedDescription().isEmpty());
    }
}

TEST_F(SessionIndexTest, SchemaIsVersionedAndANewerIndexIsRefused)
{
    EXPECT_EQ(stores.sessionIndex->schemaVersion(), SessionIndex::currentSchemaVersion());
    closeLibrary();
    executeOnIndex(dir.path(), keys->deriveKey(SessionIndex::keyContext()),
            "PRAGMA user_version = " + QByteArray::number(SessionIndex::currentSchemaVersion() + 1));
    EXPECT_THROW(awaitTask(LibraryStartup::open(dir.path(), keys, memory)), LibraryIndexTooNewError);
}

TEST(SessionIndexMigrationTest, AnIndexOfTheFirstSchemaIsMigratedWithItsSessions)
{
    QTemporaryDir dir;
    auto keys = std::make_shared<FixedKeyProvider>();
    const QByteArray indexKey = keys->deriveKey(SessionIndex::keyContext());
    executeOnIndex(dir.path(), indexKey, SessionIndex::migrationScript(0) + "PRAGMA user_version = 1;"
            "INSERT INTO sessions(id, title, started_at) VALUES('20240301-101500', 'from version one', 1709284500000);");
    auto stores = awaitTask(LibraryStartup::open(dir.path(), keys, std::make_shared<SpeakerMemoryService>()));
    EXPECT_EQ(stores.sessionIndex->schemaVersion(), SessionIndex::currentSchemaVersion());
    const auto session = stores.sessionIndex->session(QStringLiteral("20240301-101500"));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->title, QStringLiteral("from version one"));
    EXPECT_TRUE(stores.sessionIndex->sessionIdsWithPendingSpeakerConfirmation().isEmpty());
    // The session has no key: the library reports that it needs recovery.
    EXPECT_TRUE(stores.recoveryNeedsAttention());
}

TEST_F(SessionIndexTest, PagesNewestFirstByCursorAndByOffset)
{
    QStringList ids;
    for (int i = 0; i < 25; ++i)
        ids.prepend(saveSession(minute(i), QStringLiteral("meeting %1").arg(i)).id); // newest first
    // Two sessions in the same second order by identifier.
    QStringList seen;
    SessionQuery query;
    query.limit = 10;
    for (int pageNumber = 0;; ++pageNumber) {
        const auto page = awaitTask(service->sessionPage(query, std::nullopt));
        EXPECT_EQ(page.totalCount, 25);
        for (const auto &session : page.sessions)
            seen.append(session.id);
        if (!page.hasMore) {
            EXPECT_EQ(page.sessions.size(), 5);
            EXPECT_FALSE(page.nextCursor.has_value());
            break;
        }
        ASSERT_TRUE(page.nextCursor.has_value());
        query.after = page.nextCursor;
        ASSERT_LT(pageNumber, 3);
    }
    EXPECT_EQ(seen, ids);

    // A session added between pages does not shift the cursor's next page.
    SessionQuery first;
    first.limit = 10;
    const auto page1 = awaitTask(service->sessionPage(first, std::nullopt));
    saveSession(minute(100), QStringLiteral("newest"));
    SessionQuery next = first;
    next.after = page1.nextCursor;
    EXPECT_EQ(awaitTask(service->sessionPage(next, std::nullopt)).sessions.value(0).id, ids.at(10));

    const auto byOffset = awaitTask(service->sessionPage(SessionQuery::make({}, {}, SessionSortOrder::dateAscending, 3, 24), std::nullopt));
    EXPECT_EQ(byOffset.totalCount, 26);
    EXPECT_EQ(byOffset.nextOffset, 26);
    EXPECT_EQ(byOffset.sessions.size(), 2);
    EXPECT_EQ(byOffset.sessions.value(0).id, ids.first());

    const auto clamped = SessionQuery::make({}, {}, {}, -5, -1);
    EXPECT_EQ(clamped.limit, 0);
    EXPECT_EQ(clamped.offset, 0);
    EXPECT_TRUE(awaitTask(service->sessionPage(clamped, std::nullopt)).sessions.isEmpty());
    EXPECT_THROW(SessionQuery::make({}, {}, {}, SessionQuery::maximumLimit + 1, 0), SessionServiceError);
}

// The last page of an offset walk knows the total from its own rows; every other page counts.
// Either way a page tells the same total, also past the end, in a folder and for a search.
TEST_F(SessionIndexTest, EveryPageTellsTheSameTotal)
{
    const LibraryFolder folder = awaitTask(service->createFolder(QStringLiteral("Team"), std::nullopt, LibraryFolderDomain::sessions));
    QStringList ids;
    for (int i = 0; i < 13; ++i) {
        LibrarySession session = saveSession(minute(i), QStringLiteral("meeting %1").arg(i), i % 2 ? QStringLiteral("budget talk")
                                                                                                 : QStringLiteral("hiring talk"));
        if (i < 5)
            awaitTask(service->assignSessions({session.id}, folder.id));
        ids.prepend(session.id);
    }
    struct Case
    {
        const char *name;
        QString text;
        SessionFolderScope folder;
        int limit;
        int offset;
        int expectedRows;
        int expectedTotal;
    };
    const Case cases[] = {
        {"a middle page", {}, {}, 5, 5, 5, 13},
        {"the last page", {}, {}, 5, 10, 3, 13},
        {"a last page that ends exactly at the end", {}, {}, 13, 0, 13, 13},
        {"past the end", {}, {}, 5, 13, 0, 13},
        {"far past the end", {}, {}, 5, 40, 0, 13},
        {"an empty page at the start", {}, {}, 0, 0, 0, 13},
        {"the last page in a folder", {}, SessionFolderScope::inFolder(folder.id), 3, 3, 2, 5},
        {"the last page of the unfiled", {}, SessionFolderScope::none(), 6, 6, 2, 8},
        {"the last page of a search", QStringLiteral("budget"), {}, 4, 4, 2, 6},
        {"past the end of a search", QStringLiteral("budget"), {}, 4, 8, 0, 6},
        {"a search that matches nothing", QStringLiteral("zeppelin"), {}, 4, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto page = awaitTask(service->sessionPage(SessionQuery::make(c.text, c.folder, {}, c.limit, c.offset), std::nullopt));
        EXPECT_EQ(page.sessions.size(), c.expectedRows);
        EXPECT_EQ(page.totalCount, c.expectedTotal);
    }

    // A walk by cursor that asks for no total still reads every session, newest first.
    SessionQuery walk;
    walk.limit = 4;
    walk.countsTotal = false;
    QStringList seen;
    for (int pageNumber = 0; pageNumber < 5; ++pageNumber) {
        const auto page = awaitTask(service->sessionPage(walk, std::nullopt));
        for (const auto &session : page.sessions)
            seen.append(session.id);
        if (!page.hasMore)
            break;
        walk.after = page.nextCursor;
    }
    EXPECT_EQ(seen, ids);
}

TEST_F(SessionIndexTest, SearchFindsTitlesTranscriptsAndSpeakersSafely)
{
    const auto budget = saveSession(minute(1), QStringLiteral("Budget review"), QStringLiteral("the forecast looks grim"),
                                    {QStringLiteral("Margarethe Ng")});
    const auto launch = saveSession(minute(2), QStringLiteral("Launch plan"), QStringLiteral("rocket countdown at noon"),
                                    {QStringLiteral("name: Ibrahim Okafor")});
    const auto accents = saveSession(minute(3), QStringLiteral("Café déjà vu"), QStringLiteral("über naïve façade"));

    struct Case
    {
        QString text;
        QStringList expected;
    };
    const Case cases[] = {
        {QStringLiteral("budget"), {budget.id}},
        {QStringLiteral("FORECAST"), {budget.id}},
        {QStringLiteral("count"), {launch.id}},          // prefix of a transcript word
        {QStringLiteral("margarethe"), {budget.id}},     // speaker name
        {QStringLiteral("okafor"), {launch.id}},         // "name:" reference
        {QStringLiteral("rocket grim"), {}},             // every word must match
        {QStringLiteral("  rocket,   noon! "), {launch.id}},
        {QStringLiteral("café"), {accents.id}},
        {QStringLiteral("über"), {accents.id}},
        {QStringLiteral("\") OR 1=1 --"), {}},           // query syntax is never passed through
        {QStringLiteral("NEAR/2 * \"\""), {}},
        {QStringLiteral("!!!"), {}},
    };
    for (const auto &c : cases) {
        QStringList found;
        const auto page = awaitTask(service->sessionPage(SessionQuery::make(c.text, {}, {}, 50, 0), std::nullopt));
        for (const auto &session : page.sessions)
            found.append(session.id);
        EXPECT_EQ(found, c.expected) << c.text.toStdString();
        EXPECT_EQ(page.totalCount, c.expected.size()) << c.text.toStdString();
    }

    // Renaming re-indexes the title; the old title is no longer found.
    awaitTask(service->renameSession(budget.id, QStringLiteral("Quarterly numbers")));
    EXPECT_EQ(awaitTask(service->sessionPage(SessionQuery::make(QStringLiteral("budget"), {}, {}, 50, 0), std::nullopt)).totalCount, 0);
    EXPECT_EQ(awaitTask(service->sessionPage(SessionQuery::make(QStringLiteral("quarterly"), {}, {}, 50, 0), std::nullopt)).totalCount, 1);
    // Saving a new transcript replaces the old words.
    awaitTask(service->saveSession(*awaitTask(service->loadSession(launch.id)), {entry(1, QStringLiteral("postponed"))}));
    EXPECT_EQ(awaitTask(service->sessionPage(SessionQuery::make(QStringLiteral("rocket"), {}, {}, 50, 0), std::nullopt)).totalCount, 0);
    EXPECT_EQ(awaitTask(service->sessionPage(SessionQuery::make(QStringLiteral("postponed"), {}, {}, 50, 0), std::nullopt)).totalCount, 1);
}

// A session names its stored speakers by identifier; its search words follow their current
// names: a rename finds the older sessions by the new name only, a forgotten speaker's name
// finds nothing any more.
TEST_F(SessionIndexTest, SessionsAreFoundByTheirStoredSpeakersCurrentNames)
{
    const auto anna = awaitTask(memory->enrollSpeaker(QStringLiteral("Anna Dupont"), {1, 0, 0}, QStringLiteral("extractor-v1"), 12));
    const auto bob = awaitTask(memory->enrollSpeaker(QStringLiteral("Bob Stone"), {0, 1, 0}, QStringLiteral("extractor-v1"), 12));
    // The analysis recognised both voices; the session is filed under them.
    const auto older = saveSession(minute(1), QStringLiteral("Weekly"), QStringLiteral("numbers"));
    SessionSpeakerBundle bundle;
    bundle.sessionId = older.id;
    for (const auto &[label, speaker] : {std::pair{QStringLiteral("speaker-1"), anna}, std::pair{QStringLiteral("speaker-2"), bob}}) {
        SpeakerSessionData voice;
        voice.speakerId = label;
        voice.knownSpeakerId = speaker.id;
        bundle.speakerData.append(voice);
    }
    ASSERT_TRUE(awaitTask(service->autoPersistConfidentSpeakerMappings(bundle)));
    saveSession(minute(2), QStringLiteral("Other"), QStringLiteral("words"));
    const auto found = [&](const QString &text) {
        QStringList ids;
        for (const auto &session : awaitTask(service->sessionPage(SessionQuery::make(text, {}, {}, 50, 0), std::nullopt)).sessions)
            ids.append(session.id);
        return ids;
    };
    struct Case { const char *step; std::function<void()> act; QStringList dupont, martin, stone; };
    const QStringList one{older.id};
    const Case cases[] = {
        {"named", [] {}, one, {}, one},
        {"renamed", [&] { awaitTask(memory->renameSpeaker(anna.id, QStringLiteral("Anna Martin"))); }, {}, one, one},
        {"forgotten", [&] { ASSERT_TRUE(stores.sessionIndex->withdrawSpeaker(bob.id)); }, {}, one, {}},
    };
    for (const Case &c : cases) {
        c.act();
        EXPECT_EQ(found(QStringLiteral("dupont")), c.dupont) << c.step;
        EXPECT_EQ(found(QStringLiteral("martin")), c.martin) << c.step;
        EXPECT_EQ(found(QStringLiteral("stone")), c.stone) << c.step;
    }
}

// An agent's search: repeats count once, a cap on different words refused with its reason, a
// short word matching only itself; answered on a reader of its own, so that a write holding
// the index's connection (or a window's search behind it) never stands in its way.
TEST_F(SessionIndexTest, BoundedSearchesCountEachWordOnceCapTheirWordsAndReadBesideTheWindow)
{
    const auto budget = saveSession(minute(1), QStringLiteral("Budget review"), QStringLiteral("the forecast looks grim"));
    const auto bu = saveSession(minute(2), QStringLiteral("Bu"), QStringLiteral("bu is a word here"));

    auto bounded = [](const QString &text) {
        SessionQuery query = SessionQuery::make(text, {}, {}, 50, 0);
        query.bounded = true;
        return query;
    };
    auto ids = [](const LibrarySessionPage &page) {
        QStringList found;
        for (const auto &session : page.sessions)
            found.append(session.id);
        return found;
    };
    QStringList words;
    for (int i = 0; i < 333; ++i)
        words.append(QStringLiteral("w"));
    EXPECT_EQ(SessionIndex::matchExpression(words.join(QLatin1Char(' '))), QStringLiteral("w*"));
    EXPECT_EQ(SessionIndex::matchExpression(QStringLiteral("Budget budget BUDGET grim")), QStringLiteral("budget* grim*"));
    EXPECT_EQ(SessionIndex::boundedMatchExpression(QStringLiteral("bu bud budget BU")), QStringLiteral("bu bud* budget*"));

    struct Case
    {
        QString text;
        QStringList expected;
    };
    const Case cases[] = {
        {QStringLiteral("bu"), {bu.id}},                       // short: the word itself only
        {QStringLiteral("bud"), {budget.id}},                  // from three letters on: a prefix
        {QStringLiteral("budget ") .repeated(200), {budget.id}}, // one word, however often
        {QStringLiteral("grim forecast the looks review budget"), {budget.id}},
        {QStringLiteral("\") OR 1=1 --"), {}},
    };
    for (const auto &c : cases) {
        const auto page = awaitTask(service->sessionPage(bounded(c.text), std::nullopt));
        EXPECT_EQ(ids(page), c.expected) << c.text.left(40).toStdString();
        EXPECT_EQ(page.totalCount, c.expected.size()) << c.text.left(40).toStdString();
    }
    // The window's own search still takes every word as a prefix.
    EXPECT_EQ(ids(awaitTask(service->sessionPage(SessionQuery::make(QStringLiteral("bu"), {}, {}, 50, 0), std::nullopt))),
              (QStringList{bu.id, budget.id}));

    // Beyond the cap of different words: refused, saying why.
    QStringList many;
    for (int i = 0; i <= SessionSearchBounds::maximumWords; ++i)
        many.append(QStringLiteral("word%1").arg(i));
    EXPECT_NO_THROW(awaitTask(service->sessionPage(bounded(many.mid(1).join(QLatin1Char(' '))), std::nullopt)));
    try {
        awaitTask(service->sessionPage(bounded(many.join(QLatin1Char(' '))), std::nullopt));
        FAIL() << "a search of too many words ran";
    } catch (const SessionSearchRefusedError &error) {
        EXPECT_TRUE(error.localizedDescription().contains(QStringLiteral("at most %1").arg(SessionSearchBounds::maximumWords)))
            << error.localizedDescription().toStdString();
    }

    // Inside a write, which holds the index's own connection: an agent's search answers with
    // what was there before (were it queued behind the write, this would never return).
    SessionSpeakerReferences references;
    references.sessionId = bu.id;
    references.speakerLabels = {QStringLiteral("name: Zelda")};
    references.speakerNames = {QStringLiteral("Zelda")};
    std::optional<QStringList> duringWrite;
    stores.sessionIndex->writeSpeakerReferences(references, [&] {
        auto reading = std::async(std::launch::async, [index = stores.sessionIndex, query = bounded(QStringLiteral("review"))] {
            return index->sessionPage(query);
        });
        if (reading.wait_for(std::chrono::seconds(60)) == std::future_status::ready)
            duringWrite = ids(reading.get());
    });
    ASSERT_TRUE(duringWrite.has_value()) << "the agent's search waited for the write";
    EXPECT_EQ(*duringWrite, QStringList{budget.id});
    // After the write, the bounded reader sees what it wrote.
    EXPECT_EQ(ids(awaitTask(service->sessionPage(bounded(QStringLiteral("zelda")), std::nullopt))), QStringList{bu.id});
}

// An agent's search that outlives its time is stopped from inside the query and refused with
// the reason; the search clock is moved as it is read, so no machine is too fast for it. The
// library is large enough that the query reads it in several thousand steps.
TEST_F(SessionIndexTest, ABoundedSearchPastItsDeadlineIsStoppedAndRefusedWithTheReason)
{
    const LibrarySession first = saveSession(minute(0), QStringLiteral("Budget 0"), QStringLiteral("budget talk"));
    const QByteArray wrapped = *stores.sessionIndex->wrappedKey(first.id);
    constexpr int sessions = 400;
    QList<SessionRecordWrite> writes;
    for (int i = 1; i < sessions; ++i) {
        SessionRecordWrite write;
        write.session = first;
        write.session.startedAt = first.startedAt.addSecs(qint64(i) * 3600);
        write.session.id = write.session.startedAt.toLocalTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        write.session.title = QStringLiteral("Budget %1").arg(i);
        write.wrappedKey = wrapped;
        write.transcriptText = QStringLiteral("the budget of team %1").arg(i);
        writes.append(write);
    }
    stores.sessionIndex->applySessionChange(writes, {});

    SessionQuery bounded = SessionQuery::make(QStringLiteral("budget"), {}, {}, 50, 0);
    bounded.bounded = true;
    const auto start = std::chrono::steady_clock::now();
    std::atomic<int> readings{0};
    auto frozen = [&] {
        ++readings;
        return start;
    };
    auto movingASecondEachReading = [&] { return start + std::chrono::seconds(readings++); };

    struct Case
    {
        const char *name;
        SessionIndex::SearchClock clock;
        bool refused;
    };
    const Case cases[] = {
        {"a clock that stands still", frozen, false},
        {"a clock past the deadline at the query's second progress check", movingASecondEachReading, true},
        {"the steady clock again, after a refusal (the reader was given back)", {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        readings = 0;
        stores.sessionIndex->setSearchClock(c.clock);
        if (!c.refused) {
            const LibrarySessionPage page = awaitTask(service->sessionPage(bounded, std::nullopt));
            EXPECT_EQ(page.totalCount, sessions);
            EXPECT_EQ(page.sessions.size(), 50);
            continue;
        }
        try {
            awaitTask(service->sessionPage(bounded, std::nullopt));
            FAIL() << "a search past its deadline answered";
        } catch (const SessionSearchRefusedError &error) {
            EXPECT_EQ(error.localizedDescription(),
                      QStringLiteral("The search was stopped after 1.5 seconds: its words match too much of the library. "
                                     "Search for longer or rarer words."));
        }
        // Read when the query started, then by the progress checks until one found the time up.
        EXPECT_GE(readings.load(), 3) << "the query was not stopped from inside";
        // The window's own search has no deadline and is not refused.
        EXPECT_EQ(awaitTask(service->sessionPage(SessionQuery::make(QStringLiteral("budget"), {}, {}, 50, 0), std::nullopt)).totalCount,
                  sessions);
    }
}

TEST_F(SessionIndexTest, SearchPagesItsMatchesInEveryOrderAndFolder)
{
    // Twelve sessions, every other one speaking of the budget; the first six filed in a folder.
    const LibraryFolder folder = awaitTask(service->createFolder(QStringLiteral("Finance"), std::nullopt, LibraryFolderDomain::sessions));
    QList<LibrarySession> sessions;
    for (int i = 0; i < 12; ++i) {
        sessions.append(saveSession(minute(i), QStringLiteral("meeting %1").arg(i),
                                    i % 2 == 0 ? QStringLiteral("the budget again") : QStringLiteral("nothing of note")));
        if (i < 6)
            awaitTask(service->assignSessions({sessions.last().id}, folder.id));
    }
    auto matchingIds = [&](bool inFolder, bool newestFirst) {
        QStringList ids;
        for (int i = 0; i < 12; ++i)
            if (i % 2 == 0 && (!inFolder || i < 6))
                ids.append(sessions[i].id);
        if (newestFirst)
            std::reverse(ids.begin(), ids.end());
        return ids;
    };

    struct Case
    {
        const char *name;
        SessionFolderScope scope;
        SessionSortOrder sort;
        QStringList expected;
    };
    const Case cases[] = {
        {"newest first", SessionFolderScope::all(), SessionSortOrder::dateDescending, matchingIds(false, true)},
        {"oldest first", SessionFolderScope::all(), SessionSortOrder::dateAscending, matchingIds(false, false)},
        {"in a folder", SessionFolderScope::inFolder(folder.id), SessionSortOrder::dateDescending, matchingIds(true, true)},
        {"unfiled", SessionFolderScope::none(), SessionSortOrder::dateAscending,
         QStringList{sessions[6].id, sessions[8].id, sessions[10].id}},
    };
    for (const Case &c : cases) {
        // Two at a time by offset, the last page short; then the whole list by cursor.
        QStringList byOffset;
        for (int offset = 0; offset < 12; offset += 2) {
            const auto page = awaitTask(service->sessionPage(SessionQuery::make(QStringLiteral("budget"), c.scope, c.sort, 2, offset), std::nullopt));
            EXPECT_EQ(page.totalCount, c.expected.size()) << c.name;
            for (const auto &session : page.sessions)
                byOffset.append(session.id);
            EXPECT_EQ(page.hasMore, offset + 2 < c.expected.size()) << c.name << " at " << offset;
        }
        EXPECT_EQ(byOffset, c.expected) << c.name;
        if (c.sort != SessionSortOrder::dateDescending)
            continue;
        QStringList byCursor;
        SessionQuery query = SessionQuery::make(QStringLiteral("budget"), c.scope, c.sort, 2, 0);
        for (int pageNumber = 0; pageNumber < 6; ++pageNumber) {
            const auto page = awaitTask(service->sessionPage(query, std::nullopt));
            for (const auto &session : page.sessions)
                byCursor.append(session.id);
            if (!page.nextCursor)
                break;
            query.after = page.nextCursor;
        }
        EXPECT_EQ(byCursor, c.expected) << c.name;
    }
    // Sorted by length the matches are all there too (every session here is as long).
    const auto byDuration = awaitTask(service->sessionPage(
        SessionQuery::make(QStringLiteral("budget"), SessionFolderScope::all(), SessionSortOrder::durationDescending, 50, 0), std::nullopt));
    QStringList durationIds;
    for (const auto &session : byDuration.sessions)
        durationIds.append(session.id);
    EXPECT_EQ(durationIds, matchingIds(false, true));
}

TEST_F(SessionIndexTest, DamagedRecordOrKeyFailsOnlyItsSession)
{
    const auto badRecord = saveSession(minute(1), QStringLiteral("bad record"));
    const auto badKey = saveSession(minute(2), QStringLiteral("bad key"));
    const auto good = saveSession(minute(3), QStringLiteral("good"), QStringLiteral("still here"));
    closeLibrary();
    const QByteArray indexKey = keys->deriveKey(SessionIndex::keyContext());
    executeOnIndex(dir.path(), indexKey, "UPDATE sessions SET speaker_labels = '{not json' WHERE id = '" + badRecord.id.toLatin1() + "'");
    executeOnIndex(dir.path(), indexKey, "UPDATE session_keys SET wrapped_key = zeroblob(77) WHERE session_id = '" + badKey.id.toLatin1() + "'");
    openLibrary();

    EXPECT_THROW(awaitTask(service->loadSession(badRecord.id)), SessionRecordDamagedError);
    EXPECT_THROW(awaitTask(service->loadTranscriptEntries(badKey.id)), SessionKeyUnavailableError);
    EXPECT_EQ(awaitTask(service->loadTranscriptEntries(good.id)).value(0).text, QStringLiteral("still here"));

    const auto page = awaitTask(service->sessionPage(SessionQuery{}, std::nullopt));
    EXPECT_EQ(page.totalCount, 3);
    EXPECT_EQ(page.unreadableSessionIds, QStringList{badRecord.id});
    ASSERT_EQ(page.sessions.size(), 2);
    EXPECT_EQ(page.sessions.at(0).id, good.id);
    EXPECT_EQ(page.sessions.at(1).id, badKey.id);

    // A damaged session can still be deleted.
    const auto results = awaitTask(service->deleteSessions({badRecord.id, badKey.id}));
    for (const auto &result : results)
        EXPECT_EQ(result.error, nullptr) << result.sessionId.toStdString();
}

TEST_F(SessionIndexTest, AuditEventsAreKeptNewestFirst)
{
    for (int i = 0; i < 3; ++i)
        awaitTask(stores.auditStore->append({QDateTime::fromMSecsSinceEpoch(1700000000000 + i), QStringLiteral("c%1").arg(i),
                                             QStringLiteral("Client"), QStringLiteral("list_sessions"), std::nullopt,
                                             QStringLiteral("allowed"), QString()}));
    closeLibrary();
    openLibrary();
    const auto events = awaitTask(stores.auditStore->events(2));
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events.at(0).clientId, QStringLiteral("c2"));
    EXPECT_EQ(events.at(1).clientId, QStringLiteral("c1"));
    EXPECT_EQ(events.at(0).occurredAt, QDateTime::fromMSecsSinceEpoch(1700000000002));
}

TEST(SessionIndexMigrationTest, AVersionTwoLibraryOpensAsVersionThreeWithEverythingKept)
{
    QTemporaryDir dir;
    auto keys = std::make_shared<FixedKeyProvider>();
    const QByteArray indexKey = keys->deriveKey(SessionIndex::keyContext());
    // A library as the previous version wrote it: nested folders, filed and unfiled sessions with
    // their keys, a speaker with a voice profile and a pending confirmation.
    executeOnIndex(dir.path(), indexKey,
            SessionIndex::migrationScript(0) + SessionIndex::migrationScript(1) + "PRAGMA user_version = 2;"
            "INSERT INTO folders(id, name, parent_id, created_at) VALUES('f-parent', 'Clients', NULL, 1),"
            "  ('f-child', 'Acme', 'f-parent', 2);"
            "INSERT INTO sessions(id, title, started_at, folder_id, pending_speaker_confirmation)"
            "  VALUES('20240301-101500', 'filed', 1709284500000, 'f-child', 1),"
            "  ('20240302-101500', 'loose', 1709370900000, NULL, 0);"
            "INSERT INTO session_keys(session_id, wrapped_key) VALUES('20240301-101500', x'00'), ('20240302-101500', x'01');"
            "INSERT INTO speakers(id, name, created_at, last_seen_at) VALUES('6f1c2a9e-3b7d-4e51-9a0c-2d8e4f6a1b3c', 'Anna', 5, 6);"
            "INSERT INTO voice_profiles(speaker_id, model_identifier, embedding, total_speech_seconds)"
            "  VALUES('6f1c2a9e-3b7d-4e51-9a0c-2d8e4f6a1b3c', 'extractor-v1', x'0000803f00000000', 42.5);");
    auto stores = awaitTask(LibraryStartup::open(dir.path(), keys, std::make_shared<SpeakerMemoryService>()));
    auto &index = *stores.sessionIndex;
    EXPECT_EQ(index.schemaVersion(), SessionIndex::currentSchemaVersion());

    EXPECT_EQ(index.session(QStringLiteral("20240301-101500"))->folderId, QStringLiteral("f-child"));
    EXPECT_EQ(index.session(QStringLiteral("20240302-101500"))->folderId, std::nullopt);
    EXPECT_EQ(index.sessionIdsWithPendingSpeakerConfirmation(), QStringList{"20240301-101500"});
    EXPECT_EQ(index.wrappedKey(QStringLiteral("20240302-101500")), QByteArray(1, '\x01'));

    const auto folders = index.folders();
    ASSERT_EQ(folders.size(), 2);
    for (const auto &folder : folders)
        EXPECT_EQ(folder.domain, LibraryFolderDomain::sessions) << "every earlier folder held sessions";
    EXPECT_EQ(folders.at(0).id, QStringLiteral("f-child"));
    EXPECT_EQ(folders.at(0).parentId, QStringLiteral("f-parent"));

    const auto speakers = index.speakers();
    ASSERT_EQ(speakers.size(), 1);
    EXPECT_EQ(speakers.at(0).name, QStringLiteral("Anna"));
    EXPECT_EQ(speakers.at(0).embedding, (QList<float>{1.0f, 0.0f}));
    EXPECT_EQ(speakers.at(0).modelIdentifier, QStringLiteral("extractor-v1"));
    EXPECT_DOUBLE_EQ(speakers.at(0).totalSpeechSeconds, 42.5);
    EXPECT_EQ(speakers.at(0).folderId, std::nullopt);
}

TEST(SessionIndexMigrationTest, EachEarlierVoiceProfileBecomesItsSpeakersOneContribution)
{
    QTemporaryDir dir;
    auto keys = std::make_shared<FixedKeyProvider>();
    const QByteArray indexKey = keys->deriveKey(SessionIndex::keyContext());
    // Version 3: one speaker with a profile (1, 0) of 42.5 s, one with a name only.
    executeOnIndex(dir.path(), indexKey,
            SessionIndex::migrationScript(0) + SessionIndex::migrationScript(1) + SessionIndex::migrationScript(2)
                + "PRAGMA user_version = 3;"
                  "INSERT INTO speakers(id, name, created_at, last_seen_at) VALUES"
                  "  ('6f1c2a9e-3b7d-4e51-9a0c-2d8e4f6a1b3c', 'Anna', 5, 1700000000000),"
                  "  ('0d1c2a9e-3b7d-4e51-9a0c-2d8e4f6a1b3c', 'Named only', 6, 6);"
                  "INSERT INTO voice_profiles(speaker_id, model_identifier, embedding, total_speech_seconds)"
                  "  VALUES('6f1c2a9e-3b7d-4e51-9a0c-2d8e4f6a1b3c', 'extractor-v1', x'0000803f00000000', 42.5);");
    auto memory = std::make_shared<SpeakerMemoryService>(SpeakerMemoryService::VoiceModel{QStringLiteral("extractor-v1"), 2});
    auto stores = awaitTask(LibraryStartup::open(dir.path(), keys, memory));
    auto &index = *stores.sessionIndex;
    EXPECT_EQ(index.schemaVersion(), SessionIndex::currentSchemaVersion());

    const QUuid anna = QUuid::fromString(QStringLiteral("6f1c2a9e-3b7d-4e51-9a0c-2d8e4f6a1b3c"));
    const auto contributions = index.voiceContributions(anna);
    ASSERT_EQ(contributions.size(), 1);
    EXPECT_EQ(contributions.at(0).embedding, (QList<float>{1.0f, 0.0f}));
    EXPECT_EQ(contributions.at(0).modelIdentifier, QStringLiteral("extractor-v1"));
    EXPECT_DOUBLE_EQ(contributions.at(0).speechSeconds, 42.5);
    EXPECT_EQ(contributions.at(0).contributedAt, QDateTime::fromMSecsSinceEpoch(1700000000000));
    EXPECT_TRUE(index.voiceContributions(QUuid::fromString(QStringLiteral("0d1c2a9e-3b7d-4e51-9a0c-2d8e4f6a1b3c"))).isEmpty());

    // New speech is weighed against the migrated profile's 42.5 s.
    awaitTask(memory->accumulateSpeech(anna, {0.0f, 1.0f}, QStringLiteral("extractor-v1"), 42.5));
    const auto migrated = index.speaker(anna);
    ASSERT_TRUE(migrated);
    EXPECT_EQ(migrated->embedding, (QList<float>{0.5f, 0.5f}));
    EXPECT_DOUBLE_EQ(migrated->totalSpeechSeconds, 85);
}

// The window's search finds its sessions by their full-text documents. A deleted session's
// document is taken by the next new session, and a write by another connection changes the
// sessions too: each search answers with the sessions the index holds at that moment.
TEST_F(SessionIndexTest, SearchAnswersWithTheSessionsOfNowAfterDeletionsAndForeignWrites)
{
    const auto older = saveSession(minute(1), QStringLiteral("Alpha"), QStringLiteral("zebra crossing"));
    const auto newest = saveSession(minute(2), QStringLiteral("Beta"), QStringLiteral("zebra stripes"));
    const auto search = [&](const QString &text) { return awaitTask(service->matchingSessionIds(text)); };
    ASSERT_EQ(search(QStringLiteral("zebra")), (QSet<QString>{older.id, newest.id}));

    // The newest session holds the highest document number; after its deletion the next new
    // session is given the same number.
    ASSERT_FALSE(awaitTask(service->deleteSessions({newest.id})).value(0).error);
    const auto successor = saveSession(minute(3), QStringLiteral("Gamma"), QStringLiteral("zebra yak"));
    EXPECT_EQ(search(QStringLiteral("zebra")), (QSet<QString>{older.id, successor.id}));
    EXPECT_EQ(search(QStringLiteral("yak")), QSet<QString>{successor.id});
    EXPECT_EQ(search(QStringLiteral("stripes")), QSet<QString>{});

    // Another connection moves the oldest session's document to a new number.
    const QByteArray id = older.id.toLatin1();
    executeOnIndex(dir.path(), keys->deriveKey(SessionIndex::keyContext()),
                   "UPDATE session_search SET docid = 900 WHERE docid = (SELECT doc FROM sessions WHERE id = '" + id + "');"
                   "UPDATE sessions SET doc = 900 WHERE id = '" + id + "';");
    EXPECT_EQ(search(QStringLiteral("crossing")), QSet<QString>{older.id});
    EXPECT_EQ(search(QStringLiteral("zebra")), (QSet<QString>{older.id, successor.id}));
}

// Agents search on readers of their own while the library is written (their calls' audit rows,
// the window's renames). A reader held in the middle of its query stands for a long search: the
// writes go on beside it, and the searches that start meanwhile answer; none of them, and no
// write, fails on the other's lock ("database is locked").
TEST_F(SessionIndexTest, SearchesAndWritesAtOnceNeverMeetEachOthersLock)
{
    const LibrarySession first = saveSession(minute(0), QStringLiteral("Budget 0"), QStringLiteral("budget talk"));
    const QByteArray wrapped = *stores.sessionIndex->wrappedKey(first.id);
    constexpr int sessions = 400;
    QList<SessionRecordWrite> writes;
    for (int i = 1; i < sessions; ++i) {
        SessionRecordWrite write;
        write.session = first;
        write.session.startedAt = first.startedAt.addSecs(qint64(i) * 3600);
        write.session.id = write.session.startedAt.toLocalTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        write.session.title = QStringLiteral("Budget %1").arg(i);
        write.wrappedKey = wrapped;
        write.transcriptText = QStringLiteral("the budget of team %1").arg(i);
        writes.append(write);
    }
    stores.sessionIndex->applySessionChange(writes, {});

    // The search clock stands still; on the held reader's thread its first reading from inside
    // the query (the second of that search) waits until the test lets it go on.
    static thread_local bool holdsItsRead = false;
    static thread_local int readings = 0;
    std::promise<void> holding;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const auto start = std::chrono::steady_clock::now();
    stores.sessionIndex->setSearchClock([&, released] {
        if (holdsItsRead && ++readings == 2) {
            holding.set_value();
            released.wait_for(std::chrono::seconds(120));
        }
        return start;
    });
    auto bounded = [](const QString &text) {
        SessionQuery query = SessionQuery::make(text, {}, {}, 50, 0);
        query.bounded = true;
        return query;
    };
    const std::shared_ptr<SessionIndex> index = stores.sessionIndex;
    QMutex failuresMutex;
    QStringList failures;
    std::atomic<bool> failed{false};
    auto attempt = [&](const char *who, const std::function<void()> &work) {
        try {
            work();
            return true;
        } catch (const OrvellaError &error) {
            QMutexLocker lock(&failuresMutex);
            failures.append(QStringLiteral("%1: %2").arg(QLatin1String(who), error.localizedDescription()));
        }
        failed = true;
        return false;
    };

    auto held = std::async(std::launch::async, [&] {
        holdsItsRead = true;
        int found = -1;
        attempt("the held search", [&] { found = index->sessionPage(bounded(QStringLiteral("budget"))).totalCount; });
        return found;
    });
    ASSERT_EQ(holding.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the held search never read";

    std::atomic<bool> writerDone{false};
    auto writer = std::async(std::launch::async, [&] {
        for (int i = 0; i < 20 && !failed; ++i) {
            if (!attempt("a rename", [&] { index->setTitle(first.id, QStringLiteral("Budget renamed %1").arg(i)); }))
                break;
            attempt("an audit row", [&] {
                index->appendAuditEvent({QDateTime::currentDateTime(), QStringLiteral("agent"), QStringLiteral("Agent"),
                                         QStringLiteral("search_sessions"), std::nullopt, QStringLiteral("allowed"), QString()});
            });
        }
        writerDone = true;
    });
    // Two more agents, and the window's own search on the index's connection.
    auto searching = [&](const char *who, const std::function<void()> &search) {
        return std::async(std::launch::async, [&, who, search] {
            int answered = 0;
            while ((!writerDone || answered < 5) && !failed)
                answered += attempt(who, search) ? 1 : 0;
            return answered;
        });
    };
    auto agentB = searching("an agent's search", [&] { index->sessionPage(bounded(QStringLiteral("team"))); });
    auto agentC = searching("another agent's search", [&] { index->sessionPage(bounded(QStringLiteral("budget 17"))); });
    auto window = searching("the window's search", [&] { index->matchingSessionIds(QStringLiteral("budget")); });

    // Everything beside the held search ends (or something failed) before it is let go.
    for (std::future<int> *search : {&agentB, &agentC, &window})
        EXPECT_EQ(search->wait_for(std::chrono::seconds(120)), std::future_status::ready);
    writer.wait();
    const bool writesEndedBesideTheHeldSearch = writerDone && !failed;
    release.set_value();
    EXPECT_EQ(held.get(), sessions);
    EXPECT_TRUE(failures.isEmpty()) << failures.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(writesEndedBesideTheHeldSearch) << "the writes waited for a search";
    EXPECT_GE(agentB.get(), 5);
    EXPECT_GE(agentC.get(), 5);
    EXPECT_GE(window.get(), 5);
    // The searches after the writes see them.
    EXPECT_EQ(index->session(first.id)->title, QStringLiteral("Budget renamed 19"));
    stores.sessionIndex->setSearchClock({});
}

// An earlier version kept a stored speaker's reference where the session's search text wants
// the speaker's name: a library of that version is found by the names once it is opened.
TEST_F(SessionIndexTest, AnEarlierLibrarysSessionsAreFoundByTheirStoredSpeakersNames)
{
    const auto anna = awaitTask(memory->enrollSpeaker(QStringLiteral("Anna Dupont"), {1, 0, 0}, QStringLiteral("extractor-v1"), 12));
    const QString reference = QStringLiteral("uuid:") + anna.id.toString(QUuid::WithoutBraces);
    const auto weekly = saveSession(minute(1), QStringLiteral("Weekly"), QStringLiteral("numbers"), {reference});
    const auto bare = saveSession(minute(2), QStringLiteral("Other"), QStringLiteral("words"), {QStringLiteral("Bob Stone")});
    closeLibrary();
    executeOnIndex(dir.path(), keys->deriveKey(SessionIndex::keyContext()),
                   "UPDATE session_search SET speakers = '" + reference.toLatin1() + "' WHERE docid = "
                   "(SELECT doc FROM sessions WHERE id = '" + weekly.id.toLatin1() + "'); PRAGMA user_version = 5;");
    openLibrary();
    EXPECT_EQ(stores.sessionIndex->schemaVersion(), SessionIndex::currentSchemaVersion());
    struct Case { QString words; QSet<QString> found; };
    for (const Case &c : {Case{QStringLiteral("dupont"), {weekly.id}}, Case{QStringLiteral("anna numbers"), {weekly.id}},
                          Case{QStringLiteral("stone"), {bare.id}}, Case{QStringLiteral("uuid"), {}}}) {
        SessionQuery bounded = SessionQuery::make(c.words, {}, {}, 50, 0);
        bounded.bounded = true;
        QSet<QString> paged;
        for (const auto &session : awaitTask(service->sessionPage(bounded, std::nullopt)).sessions)
            paged.insert(session.id);
        EXPECT_EQ(paged, c.found) << c.words.toStdString();
        EXPECT_EQ(awaitTask(service->matchingSessionIds(c.words)), c.found) << c.words.toStdString();
    }
}

// The window's search also finds a session by any of its speakers' names that holds the text
// (not only at a word's start). The speakers each session names are kept between searches: a
// session given other speakers here or by another connection, and a renamed speaker, are found
// by what they are now, through the window's search, an agent's bounded page (a reader
// connection of its own) and the listing's page alike.
TEST_F(SessionIndexTest, SessionsAreFoundByTheNamesTheirSpeakersHaveNow)
{
    const auto anna = awaitTask(memory->enrollSpeaker(QStringLiteral("Anna Dupont"), {1, 0, 0}, QStringLiteral("extractor-v1"), 12));
    const QString reference = QStringLiteral("uuid:") + anna.id.toString(QUuid::WithoutBraces);
    const QString bob = QStringLiteral("Bob Stone");
    const auto first = saveSession(minute(1), QStringLiteral("One"), QStringLiteral("numbers"), {reference});
    const auto second = saveSession(minute(2), QStringLiteral("Two"), QStringLiteral("numbers"), {reference, bob});
    auto third = saveSession(minute(3), QStringLiteral("Three"), QStringLiteral("numbers"), {bob});
    saveSession(minute(4), QStringLiteral("Four"), QStringLiteral("numbers"));

    const auto expectFound = [&](const QString &text, const QSet<QString> &found, const char *when) {
        const auto paged = [&](bool bounded) {
            SessionQuery query = SessionQuery::make(text, {}, {}, 50, 0);
            query.bounded = bounded;
            QSet<QString> ids;
            for (const auto &session : awaitTask(service->sessionPage(query, std::nullopt)).sessions)
                ids.insert(session.id);
            return ids;
        };
        EXPECT_EQ(awaitTask(service->matchingSessionIds(text)), found) << when << ": " << text.toStdString();
        EXPECT_EQ(paged(false), found) << when << ", listed: " << text.toStdString();
        EXPECT_EQ(paged(true), found) << when << ", bounded: " << text.toStdString();
    };
    // "upon" and "ob st" start no word: only the names find them.
    expectFound(QStringLiteral("upon"), {first.id, second.id}, "at first");
    expectFound(QStringLiteral("ob st"), {second.id, third.id}, "at first");

    awaitTask(memory->renameSpeaker(anna.id, QStringLiteral("Anna Martin")));
    expectFound(QStringLiteral("upon"), {}, "renamed");
    expectFound(QStringLiteral("artin"), {first.id, second.id}, "renamed");

    third.speakerLabels = {reference};
    awaitTask(service->saveSession(third, {entry(1, QStringLiteral("numbers"))}));
    expectFound(QStringLiteral("artin"), {first.id, second.id, third.id}, "the third given Anna");
    expectFound(QStringLiteral("ob st"), {second.id}, "the third given Anna");

    executeOnIndex(dir.path(), keys->deriveKey(SessionIndex::keyContext()),
                   "UPDATE sessions SET speaker_labels = '[\"Bob Stone\"]' WHERE id = '" + first.id.toLatin1() + "';");
    expectFound(QStringLiteral("artin"), {second.id, third.id}, "the first given Bob elsewhere");
    expectFound(QStringLiteral("ob st"), {first.id, second.id}, "the first given Bob elsewhere");
}
