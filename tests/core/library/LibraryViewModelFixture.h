/*
 * Puts the library view model on top of the real encrypted library and adds the tools its tests
 * share: sessions, folders and speakers stored through the real services, waiting for asynchronous
 * work, and bulk inserts straight into the index. The base fixture opens the library first, then
 * makeModel wires the model to the stores, the doubles and the clock. A second class wraps the
 * session store and can delay or fail chosen calls, so that a test decides the order in which
 * answers reach the model.
 */
#pragma once

#include "LibraryTestFixture.h"

#include "core/library/LibraryViewModel.h"
#include "core/library/SessionIndex.h"
#include "core/playback/ImportedAudioPlaybackProvider.h"
#include "support/FakeAudioImportService.h"
#include "support/FakeDataRightsService.h"
#include "support/FakeDiarizationService.h"
#include "support/QtPrinters.h"
#include "support/TestGate.h"
#include "support/VirtualClock.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>

// Has to come before the include: the SQLCipher header declares sqlite3_key only when this is
// defined.
#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>

#include <ostream>


namespace orvella::test {

// The library model over a real encrypted library in a temporary home, with doubles for the
// speaker analysis, the imports and the data-rights service, and a virtual clock at noon on
// 14 March 2025.
class LibraryViewModelFixture : public LibraryFixture
{
protected:
    void SetUp() override
    {
        // The base goes first, because makeModel needs the stores and the service that it opens.
        LibraryFixture::SetUp();
        makeModel();
    }

    // A batch a test left queued would keep the model's import waiting on the double past the
    // test (and the double, which that import holds): the batches end cancelled first, as the
    // real service ends them when it goes.
    void TearDown() override
    {
        importer->cancelQueued();
        // Cancelled imports still need the event loop to finish. The rounds are bounded, so an
        // import that is stuck ends in the failed check below and not in a hang.
        for (int round = 0; importer->waiters > 0 && round < 1000; ++round)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        EXPECT_EQ(importer->waiters, 0) << "an import still waits for its batch";
        LibraryFixture::TearDown();
    }

    // May be called again for a fresh model over the current stores. The rights double and the
    // audio provider are made anew as well, before the model that takes them, while the speaker
    // analysis, the importer and the clock keep their state.
    void makeModel()
    {
        rights = std::make_shared<FakeDataRightsService>(stores.sessionIndex, service);
        audio = std::make_shared<core::ImportedAudioPlaybackProvider>(keys, stores.sessionIndex);
        model = std::make_unique<core::LibraryViewModel>(service, keys, keys, stores.sessionIndex, memory, rights, diarization,
                                                         audio, importer, &clock);
    }

    void load() { awaitTask(model->loadData()); }

    // A session stored through the real store (encrypted transcript included). Its speech is
    // heard on the microphone unless `source` says otherwise; the microphone's person is then
    // among the session's speakers ("Me").
    core::LibrarySession addSession(const QDateTime &start, const QString &title, double duration = 60,
                                    const QStringList &speakers = {}, const QString &text = QStringLiteral("hello there"),
                                    core::AudioSource source = core::AudioSource::microphone)
    {
        const QString id = awaitTask(service->createSession(start));
        core::LibrarySession session;
        session.id = id;
        session.title = title;
        session.startedAt = QDateTime::fromMSecsSinceEpoch(start.toMSecsSinceEpoch());
        session.duration = duration;
        session.speakerLabels = speakers;
        QList<core::TranscriptEntry> entries{entry(1, text, speakers.value(0), source)};
        awaitTask(service->saveSession(session, entries));
        // Returns the stored session and not the local one, since its speakers can differ from
        // those passed in.
        return *awaitTask(service->loadSession(id));
    }

    core::LibraryFolder addFolder(const QString &name, std::optional<QString> parent = std::nullopt,
                                  core::LibraryFolderDomain domain = core::LibraryFolderDomain::sessions)
    {
        return awaitTask(service->createFolder(name, std::move(parent), domain));
    }

    // Speakers added with the default all share one embedding. A test that has to tell two apart
    // by voice must pass different ones, such as {1, 0} and {0, 1}.
    core::StoredSpeaker addSpeaker(const QString &name, QList<float> embedding = {1, 0}, double seconds = 30)
    {
        return awaitTask(memory->enrollSpeaker(name, std::move(embedding), QStringLiteral("extractor-v1"), seconds));
    }

    // Builds the label by which a session refers to a stored speaker: the prefix and the id,
    // without the braces that QUuid::toString adds by default.
    static QString uuidLabel(const core::StoredSpeaker &speaker)
    {
        return QStringLiteral("uuid:") + speaker.id.toString(QUuid::WithoutBraces);
    }

    // Keeps the model's order, so a comparison checks the sorting along with the filter.
    QStringList filteredIds() const
    {
        QStringList ids;
        for (const auto &s : model->filteredSessions())
            ids.append(s.id);
        return ids;
    }

    // A session without a title adds an empty string, so the list stays as long as the list of
    // sessions.
    QStringList filteredTitles() const
    {
        QStringList titles;
        for (const auto &s : model->filteredSessions())
            titles.append(s.title.value_or(QString()));
        return titles;
    }

    // Runs the event loop until the condition holds, and returns false once the time is up. The
    // condition is tested before the time, so one that already holds succeeds without processing
    // events. The timeout is real time, independent of the virtual clock.
    static bool spinUntil(const std::function<bool()> &done, int milliseconds = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > milliseconds)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }

    // Inserts bare session records straight into the index in one transaction, far faster
    // than the store can (no content, no keys): for tests and benchmarks of large libraries.
    static void insertRecords(const QString &dataDirectory, const QByteArray &indexKey, const QList<core::LibrarySession> &sessions)
    {
        sqlite3 *db = nullptr;
        // Opened without the create flag, so the library must have made its database already. A
        // wrong path fails here and does not leave an empty file.
        ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(QDir(dataDirectory).filePath(core::SessionIndex::databaseFileName())).constData(),
                                  &db, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        // SQLCipher takes the form x'...' as the raw key in hex, where other text would be a
        // passphrase to derive a key from. A key of 32 bytes becomes 64 hex digits.
        const QByteArray key = "x'" + indexKey.toHex() + "'";
        sqlite3_key(db, key.constData(), int(key.size()));
        // The page size has to match the one the file was written with, and it must be set after
        // the key but before the first page is read.
        sqlite3_exec(db, "PRAGMA cipher_page_size = 4096", nullptr, nullptr, nullptr);
        // A single transaction spares a commit, with its wait for the disk, for each row.
        ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_stmt *insert = nullptr;
        // Preparing has to read the schema, so a wrong key or page size shows up as a failure here
        // at the latest.
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO sessions(id, title, started_at, duration, speaker_labels, speaker_count, "
                                         "transcript_size, audio_size, folder_id) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                     -1, &insert, nullptr),
                  SQLITE_OK);
        sqlite3_stmt *search = nullptr;
        // last_insert_rowid() ties the search row to the session row inserted just before it. The
        // two statements must therefore run in turn, with no other insert between them.
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO session_search(docid, title, transcript, speakers) VALUES(last_insert_rowid(), ?, ?, ?)",
                                     -1, &search, nullptr),
                  SQLITE_OK);
        for (const auto &session : sessions) {
            const QByteArray id = session.id.toUtf8();
            const QByteArray title = session.title.value_or(QString()).toUtf8();
            // The labels are stored as a compact JSON array, with their number in a column of its
            // own: two labels give an array of two and a count of 2.
            const QByteArray labels = QJsonDocument(QJsonArray::fromStringList(session.speakerLabels)).toJson(QJsonDocument::Compact);
            const QByteArray folder = session.folderId.value_or(QString()).toUtf8();
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so they need not live beyond this
            // round of the loop.
            sqlite3_bind_text(insert, 1, id.constData(), int(id.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, title.constData(), int(title.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert, 3, session.startedAt.toMSecsSinceEpoch());
            sqlite3_bind_double(insert, 4, session.duration);
            sqlite3_bind_text(insert, 5, labels.constData(), int(labels.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int(insert, 6, int(session.speakerLabels.size()));
            sqlite3_bind_int64(insert, 7, session.transcriptSize);
            // A session without audio gets NULL and not 0. The explicit NULL is needed because a
            // reset keeps the old bindings, and the previous session's size would otherwise be
            // stored again.
            if (session.audioSize)
                sqlite3_bind_int64(insert, 8, *session.audioSize);
            else
                sqlite3_bind_null(insert, 8);
            // NULL again marks a session without a folder, where binding the empty string would
            // store a folder id that is merely empty.
            if (session.folderId)
                sqlite3_bind_text(insert, 9, folder.constData(), int(folder.size()), SQLITE_TRANSIENT);
            else
                sqlite3_bind_null(insert, 9);
            ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
            // Makes the statement ready to run with the next session's values.
            sqlite3_reset(insert);
            // The transcript is the title again, so that a search has words to find.
            const QByteArray speakers = session.speakerLabels.join(QLatin1Char('\n')).toUtf8();
            // Parameters 1 and 2 are the title and the transcript columns.
            sqlite3_bind_text(search, 1, title.constData(), int(title.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(search, 2, title.constData(), int(title.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(search, 3, speakers.constData(), int(speakers.size()), SQLITE_TRANSIENT);
            ASSERT_EQ(sqlite3_step(search), SQLITE_DONE);
            sqlite3_reset(search);
        }
        // Both statements must be finalized before the close, as sqlite3_close refuses a
        // connection that still has some.
        sqlite3_finalize(insert);
        sqlite3_finalize(search);
        ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }

    // A day in March 2025 in local time, at noon unless told otherwise: at(4, 9) is 4 March at
    // 09:00. Days before the 14th lie in the past of the virtual clock.
    static QDateTime at(int day, int hour = 12) { return QDateTime(QDate(2025, 3, day), QTime(hour, 0), Qt::LocalTime); }

    VirtualClock clock{QDateTime(QDate(2025, 3, 14), QTime(12, 0), Qt::LocalTime)};
    std::shared_ptr<FakeDiarizationService> diarization = std::make_shared<FakeDiarizationService>();
    std::shared_ptr<FakeAudioImportService> importer = std::make_shared<FakeAudioImportService>();
    // Stays null until makeModel has run, because it needs the opened index and service.
    std::shared_ptr<FakeDataRightsService> rights;
    std::shared_ptr<core::ImportedAudioPlaybackProvider> audio;
    // Declared last, so it is destroyed first, while the clock it points to and the doubles still
    // exist.
    std::unique_ptr<core::LibraryViewModel> model;
};

} // namespace orvella::test

namespace orvella::test {

// The library's session store with gates a test can close: a listing page or a search is
// read from the real store at once, then held at the gate until the test opens it, so an
// older answer can be made to arrive after a newer one.
class GatedSessionStore final : public SessionServiceProtocol, public SessionQueryProviding
{
public:
    // The inner store must not be null, as calls are passed on to it without a check.
    explicit GatedSessionStore(std::shared_ptr<core::SessionService> inner)
        : m_inner(std::move(inner))
    {
    }

    // Each gate holds one later call, in order; calls without a gate pass at once.
    QList<std::shared_ptr<TestGate>> pageGates;
    // A queue of its own, so that holding a search does not use up a gate meant for a listing.
    QList<std::shared_ptr<TestGate>> searchGates;

    // Thrown by every listing while set.
    std::exception_ptr pageFailure;

    // While a failure is set, the real store is not asked at all. The exception surfaces where the
    // caller awaits the task, and it stays set until the test clears it.
    QCoro::Task<core::LibrarySessionPage> sessionPage(core::SessionQuery query, std::optional<quint64> revision) override
    {
        if (pageFailure)
            std::rethrow_exception(pageFailure);
        // Reading before the wait is what makes the answer old: changes made while the gate is
        // closed are not in this page.
        auto page = co_await m_inner->sessionPage(query, revision);
        if (!pageGates.isEmpty()) {
            // Taken out of the list before the wait, so the next call gets the next gate or
            // passes. With one gate and two listings, the first to finish reading is held and the
            // second overtakes it.
            const auto gate = pageGates.takeFirst();
            co_await gate->pass();
        }
        co_return page;
    }
    QCoro::Task<QSet<QString>> matchingSessionIds(QString text) override
    {
        // The same order as for pages: the ids are found first and held afterwards, so they can be
        // out of date when they arrive.
        auto ids = co_await m_inner->matchingSessionIds(text);
        if (!searchGates.isEmpty()) {
            const auto gate = searchGates.takeFirst();
            co_await gate->pass();
        }
        co_return ids;
    }

    // Calls that need no gate hand back the inner store's task as it is, so results and exceptions
    // reach the caller unchanged.
    QCoro::Task<QString> createSession(QDateTime startedAt) override { return m_inner->createSession(startedAt); }
    QCoro::Task<> saveSession(core::LibrarySession session, QList<core::TranscriptEntry> entries) override
    {
        return m_inner->saveSession(std::move(session), std::move(entries));
    }
    QCoro::Task<std::optional<core::LibrarySession>> loadSession(QString id) override { return m_inner->loadSession(id); }
    QCoro::Task<QList<core::TranscriptEntry>> loadTranscriptEntries(QString id) override { return m_inner->loadTranscriptEntries(id); }
    QCoro::Task<> renameSession(QString id, std::optional<QString> title) override { return m_inner->renameSession(id, title); }
    QCoro::Task<> setSessionComment(QString id, std::optional<QString> comment) override { return m_inner->setSessionComment(id, comment); }
    QCoro::Task<> assignSessions(QSet<QString> ids, std::optional<QString> folderId) override { return m_inner->assignSessions(ids, folderId); }
    QCoro::Task<QList<SessionDeletionResult>> deleteSessions(QSet<QString> ids) override { return m_inner->deleteSessions(ids); }
    QCoro::Task<QList<core::LibraryFolder>> listFolders() override { return m_inner->listFolders(); }
    QCoro::Task<core::LibraryFolder> createFolder(QString name, std::optional<QString> parentId, core::LibraryFolderDomain domain) override
    {
        return m_inner->createFolder(name, parentId, domain);
    }
    QCoro::Task<> renameFolder(QString id, QString name) override { return m_inner->renameFolder(id, name); }
    QCoro::Task<> moveFolder(QString id, std::optional<QString> parentId) override { return m_inner->moveFolder(id, parentId); }
    QCoro::Task<> deleteFolder(QString id) override { return m_inner->deleteFolder(id); }
    QCoro::Task<> writeRetainedAudio(QString id, QByteArray pcm) override { return m_inner->writeRetainedAudio(id, pcm); }
    QCoro::Task<RetainedAudio> readRetainedAudio(QString id, CancellationToken token) override { return m_inner->readRetainedAudio(id, token); }
    QCoro::Task<bool> hasRetainedAudio(QString id) override { return m_inner->hasRetainedAudio(id); }
    QCoro::Task<bool> persistDetectedSpeakerBundle(core::SessionSpeakerBundle bundle) override
    {
        return m_inner->persistDetectedSpeakerBundle(std::move(bundle));
    }
    QCoro::Task<std::optional<core::SessionSpeakerBundle>> loadSpeakerBundle(QString id) override { return m_inner->loadSpeakerBundle(id); }

    // The review's decision passes to the real store, except that the next store of an
    // attribution or a skip fails with `attributionFailure` (once) while it is set; a store
    // waits at `attributionGate` and a revision check at `revisionGate` while they are set.
    std::exception_ptr attributionFailure;
    // Unlike the page gates, this one is not used up: each store that arrives while it is set
    // waits at it.
    std::shared_ptr<TestGate> attributionGate;
    std::shared_ptr<TestGate> revisionGate;
    QCoro::Task<core::SpeakerAnalysisRevision> currentSpeakerAnalysisRevision(QString id) override
    {
        // The local copy keeps the gate alive during the wait, even if the test resets the member.
        // The wait comes before the read here, so the revision returned is the one that holds
        // after the gate has opened.
        if (const auto gate = revisionGate)
            co_await gate->pass();
        co_return co_await m_inner->currentSpeakerAnalysisRevision(id);
    }
    QCoro::Task<bool> saveSpeakerAttributions(QString id, QList<core::AttributedSpeaker> speakers) override
    {
        // Waiting comes before storing, so nothing is written while the gate is closed, and a
        // failure leaves the real store untouched.
        co_await passAttributionGate();
        co_return co_await m_inner->saveSpeakerAttributions(id, std::move(speakers));
    }
    QCoro::Task<bool> saveReanalyzedSpeakerAttributions(core::SessionSpeakerBundle bundle, core::SpeakerAnalysisRevision replacing,
                                                        QList<core::AttributedSpeaker> speakers) override
    {
        // The bundle and the attributions wait together, and a failure here stores neither.
        co_await passAttributionGate();
        co_return co_await m_inner->saveReanalyzedSpeakerAttributions(std::move(bundle), std::move(replacing), std::move(speakers));
    }
    QCoro::Task<> skipSpeakerAttribution(QString id) override
    {
        // Skipping shares the gate and the failure with the two stores above, so one queued
        // failure hits whichever of the three comes first.
        co_await passAttributionGate();
        co_await m_inner->skipSpeakerAttribution(id);
    }
    QCoro::Task<> bindLocalUser(QString id, QUuid speakerId) override { return m_inner->bindLocalUser(id, speakerId); }

private:
    QCoro::Task<> passAttributionGate()
    {
        // The wait comes before the failure is looked at, so a failure set while a call is held
        // still strikes that call.
        if (const auto gate = attributionGate)
            co_await gate->pass();
        // The exchange clears the failure before it is thrown, so a second attempt goes through to
        // the real store.
        if (const std::exception_ptr failure = std::exchange(attributionFailure, nullptr))
            std::rethrow_exception(failure);
    }

    std::shared_ptr<core::SessionService> m_inner;
};

} // namespace orvella::test
