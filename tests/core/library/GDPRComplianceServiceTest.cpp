/*
 * Runs the three data-rights operations (export, remove, forget) against a library filled through
 * the session and speaker services. SetUp enrols two speakers and stores five sessions, four of
 * which are tied to Anna in a different way each, so a lookup that misses one kind of tie fails a
 * test. The tests call the operation through `rights` and then read the result back through the
 * index, the session service, the speaker memory and the audit rows. The forget checks run once
 * per option over a freshly built library.
 */
#include "LibraryTestFixture.h"

#include "core/library/GDPRComplianceService.h"
#include "core/library/LibraryErrors.h"
#include "core/library/SessionSpeakerCorrections.h"
#include "core/library/WithdrawnSpeakerName.h"

#include <QMutex>

using namespace orvella;
using namespace orvella::core;
using namespace orvella::test;

// The data-rights service as the library opens it, over a real encrypted library:
// - "first":  Anna (by her identifier) and Bob speak, one line nobody's;
// - "matched": the analysis matched its speaker-1 to Anna;
// - "bob":    Bob alone;
// - "moved":  a segment the user moved to Anna.
// Every line says something that must never leave the library in an export.
class GDPRComplianceServiceTest : public LibraryFixture
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Opening comes first because the session index and the data-rights service are both taken
        // from the opened stores. The session service below is built on that same index, the same
        // keys and the same notification object, so the tests see what the data-rights service
        // changes and announces.
        stores = awaitTask(LibraryStartup::open(dir.path(), keys, memory, DataRightsInputs{keys, &notifications}));
        service = std::make_shared<SessionService>(stores.sessionIndex, keys, nullptr, SessionServiceLocations{}, &notifications);
        rights = stores.gdprService;
        // A fatal failure in SetUp makes the framework skip the test body, so no test goes on to
        // use a null service.
        ASSERT_NE(rights, nullptr);

        anna = awaitTask(memory->enrollSpeaker(QStringLiteral("Anna"), {1, 0, 0}, QStringLiteral("extractor-v1"), 12));
        // Gives Anna a second stored vector under the placeholder model, next to the one from
        // enrolment. Her speech then adds up to 12 + 4 = 16 seconds, and the export has one vector
        // that is a voice and one that is not.
        awaitTask(memory->accumulateSpeech(anna.id, QList<float>(192, 0.5f), SpeakerMemoryService::placeholderModelIdentifier(), 4));
        bob = awaitTask(memory->enrollSpeaker(QStringLiteral("Bob"), {0, 1, 0}, QStringLiteral("extractor-v1"), 20));
        // Labels are built from the identifiers that enrolment hands out, so both speakers must
        // exist before any session names them.
        const QString annaLabel = SessionSpeakerCorrections::speakerLabel(anna.id);
        const QString bobLabel = SessionSpeakerCorrections::speakerLabel(bob.id);

        first = store(9, {entry(1, QStringLiteral("secret plan alpha"), annaLabel), entry(2, QStringLiteral("secret beta"), bobLabel),
                          entry(3, QStringLiteral("secret gamma"))},
                      {annaLabel, bobLabel});
        // The lines carry labels local to this session and the record lists no speakers, so
        // nothing here points to Anna until the bundle below is saved.
        matched = store(10, {entry(1, QStringLiteral("secret delta"), QStringLiteral("speaker-1")),
                             entry(2, QStringLiteral("secret epsilon"), QStringLiteral("speaker-2"))});
        // The bundle ties speaker-1 to Anna through knownSpeakerId and leaves speaker-2 without a
        // known speaker. Forgetting Anna must therefore clear the first line and leave the second
        // alone. It is saved after the session because it needs that session's identifier.
        SessionSpeakerBundle bundle;
        bundle.sessionId = matched;
        SpeakerSessionData one;
        one.speakerId = QStringLiteral("speaker-1");
        one.knownSpeakerId = anna.id;
        SpeakerSessionData two;
        two.speakerId = QStringLiteral("speaker-2");
        bundle.speakerData = {one, two};
        awaitTask(service->persistDetectedSpeakerBundle(bundle));
        bobOnly = store(11, {entry(1, QStringLiteral("secret zeta"), bobLabel)}, {bobLabel});
        // A record that names Anna the way the session store writes its references ("uuid:…").
        referenced = store(13, {entry(1, QStringLiteral("secret iota"))}, {QStringLiteral("uuid:") + annaLabel});
        // Stored after the 13:00 session although it starts at 12:00, so the order of creation
        // differs from the order of start times, and the export's expected list can tell the two
        // apart.
        moved = store(12, {entry(1, QStringLiteral("secret eta")), entry(2, QStringLiteral("secret theta"))});
        // Moves segment 1 alone. The session was stored without labels, so this correction is its
        // one tie to Anna.
        awaitTask(service->reassignSegmentSpeakers(moved, {1}, anna.id));
    }

    // Creates the session first, because its identifier comes from the service, then saves the
    // record and its lines under that identifier. The calls differ in the hour, so the hour alone
    // decides how sessions sort by start time. Returns the identifier.
    QString store(int hour, const QList<TranscriptEntry> &entries, const QStringList &labels = {})
    {
        const QDateTime start(QDate(2024, 3, 1), QTime(hour, 0));
        const QString id = awaitTask(service->createSession(start));
        LibrarySession session;
        session.id = id;
        session.startedAt = start;
        session.duration = 60;
        session.speakerLabels = labels;
        awaitTask(service->saveSession(session, entries));
        return id;
    }

    // An empty result means that the line has no speaker. A missing segment also returns empty but
    // records a failure first, so a check for "no speaker" cannot pass because the line itself was
    // lost.
    std::optional<QString> speakerOf(const QString &sessionId, int segment)
    {
        for (const auto &e : awaitTask(service->loadTranscriptEntries(sessionId)))
            if (e.id == segment)
                return e.speaker;
        ADD_FAILURE() << "no segment " << segment;
        return std::nullopt;
    }

    QList<MCPAuditEvent> auditRows() const { return stores.sessionIndex->auditEvents(100); }

    std::shared_ptr<GDPRComplianceServiceProtocol> rights;
    StoredSpeaker anna;
    StoredSpeaker bob;
    QString first, matched, bobOnly, moved, referenced;
};

TEST_F(GDPRComplianceServiceTest, TheExportHoldsTheSpeakerTheirVoiceAndTheirSessionsButNoText)
{
    // The lock lets the handler be called from whichever thread runs the export. The list is read
    // without it further down, once the awaited export has finished.
    QMutex mutex;
    QList<double> progress;
    const SpeakerExportPackage package = awaitTask(rights->exportSpeakerData(anna.id, [&](double value) {
        QMutexLocker lock(&mutex);
        progress.append(value);
    }));

    EXPECT_EQ(package.version, QStringLiteral("1.0"));
    EXPECT_TRUE(package.exportDate.isValid());
    EXPECT_EQ(package.speaker.id, anna.id);
    EXPECT_EQ(package.speaker.name, QStringLiteral("Anna"));
    EXPECT_DOUBLE_EQ(package.speaker.totalSpeechSeconds, 16);
    // One vector from enrolment and one from the later speech, expected in the order they were
    // added.
    ASSERT_EQ(package.speaker.embeddings.size(), 2);
    EXPECT_EQ(package.speaker.embeddings.at(0).vector, (QList<float>{1, 0, 0}));
    EXPECT_TRUE(package.speaker.embeddings.at(0).isVoice);
    EXPECT_EQ(package.speaker.embeddings.at(0).modelVersion, QStringLiteral("extractor-v1"));
    EXPECT_FALSE(package.speaker.embeddings.at(1).isVoice) << "a vector made from the name is no voice";

    QStringList sessions;
    for (const auto &session : package.sessions) {
        sessions.append(session.sessionId);
        EXPECT_TRUE(session.date.isValid());
    }
    // Expected by start time: 9, 10, 12 and 13 o'clock. Bob's session at 11 is left out. The four
    // entries cover a label on a line, a match by the analysis, a moved segment and a reference in
    // the record.
    EXPECT_EQ(sessions, (QStringList{first, matched, moved, referenced}));

    const QByteArray json = package.toJson();
    // Each line stored in SetUp contains this word, so one search covers the text of all the
    // sessions.
    EXPECT_FALSE(json.contains("secret")) << "no transcript text";
    // The space after the colon matches Qt's indented JSON; the compact form would write no space
    // and this search would fail.
    EXPECT_TRUE(json.contains("\"isVoice\": false"));
    EXPECT_TRUE(json.contains(first.toUtf8()));

    // Must hold before last() is called, which needs a non-empty list. Progress may repeat a value
    // but must not fall, and it has to end at 1.
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_DOUBLE_EQ(progress.last(), 1.0);
    for (qsizetype i = 1; i < progress.size(); ++i)
        EXPECT_GE(progress.at(i), progress.at(i - 1));

    const auto rows = auditRows();
    // Exactly one row: the enrolments and saves of SetUp are expected to leave none in the audit
    // log.
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.at(0).action, QStringLiteral("speaker.export"));
    EXPECT_EQ(rows.at(0).clientId, GDPRComplianceService::auditClientId());
    EXPECT_TRUE(rows.at(0).detail.contains(SessionSpeakerCorrections::speakerLabel(anna.id)));
    EXPECT_FALSE(rows.at(0).detail.contains(QStringLiteral("Anna"))) << "the audit log names nobody";
}

TEST_F(GDPRComplianceServiceTest, RemovingDeletesTheSpeakerAndProfileWhileSessionsKeepTheirText)
{
    awaitTask(rights->removeSpeaker(anna.id));
    // Removal leaves no record at all, whereas forgetting keeps a withdrawn one under the same
    // identifier.
    EXPECT_FALSE(stores.sessionIndex->speaker(anna.id).has_value());
    EXPECT_TRUE(stores.sessionIndex->voiceContributions(anna.id).isEmpty());
    EXPECT_TRUE(stores.sessionIndex->speaker(bob.id).has_value());
    for (const QString &id : {first, matched, moved})
        EXPECT_TRUE(awaitTask(service->loadSession(id)).has_value());
    EXPECT_EQ(awaitTask(service->loadTranscriptEntries(first)).at(0).text, QStringLiteral("secret plan alpha"));
    // Removed, not forgotten: the voice may be enrolled again.
    EXPECT_NO_THROW(awaitTask(memory->enrollSpeaker(QStringLiteral("Anna"), {1, 0, 0}, QStringLiteral("extractor-v1"), 5)));
    ASSERT_FALSE(auditRows().isEmpty());
    EXPECT_EQ(auditRows().at(0).action, QStringLiteral("speaker.remove"));
}

TEST_F(GDPRComplianceServiceTest, AnUnknownSpeakerIsNotFoundAndNothingIsAudited)
{
    const QUuid nobody = QUuid::createUuid();
    // Each entry builds its task when the loop calls it, so the error surfaces inside the try
    // block below. The captures of a coroutine lambda live in the lambda object and not in the
    // coroutine, so this list has to keep the lambdas alive until their tasks have finished.
    const QList<std::pair<const char *, std::function<QCoro::Task<>()>>> calls = {
        {"export",
         [&]() -> QCoro::Task<> {
             auto exporting = rights->exportSpeakerData(nobody, GDPRComplianceServiceProtocol::ProgressHandler());
             co_await std::move(exporting);
         }},
        {"remove",
         [&]() -> QCoro::Task<> {
             auto removing = rights->removeSpeaker(nobody);
             co_await std::move(removing);
         }},
        {"forget",
         [&]() -> QCoro::Task<> {
             auto forgetting = rights->forgetSpeaker(nobody, ForgetOption::deleteSessions,
                                                     GDPRComplianceServiceProtocol::ProgressHandler());
             co_await std::move(forgetting);
         }},
    };
    for (const auto &[what, call] : calls) {
        SCOPED_TRACE(what);
        // Caught by hand rather than with EXPECT_THROW, because the kind inside the error is
        // checked as well as its type.
        try {
            awaitTask(call());
            ADD_FAILURE() << "no error";
        } catch (const GDPRError &error) {
            EXPECT_EQ(error.kind(), GDPRError::Kind::speakerNotFound);
        }
    }
    EXPECT_TRUE(auditRows().isEmpty());
    // All five sessions of SetUp are still there, even after the call that asked for sessions to
    // be deleted.
    EXPECT_EQ(stores.sessionIndex->sessionCount(), 5);
}

// Each forget option over the same library.
class GDPRForgetTest : public GDPRComplianceServiceTest, public ::testing::WithParamInterface<ForgetOption>
{
};

// Files Anna in a folder, forgets her with the option under test, then checks what the options
// share before the switch checks what each one does to the sessions. The audit row comes last, so
// it also covers the refused calls made in between.
TEST_P(GDPRForgetTest, EachOptionErasesTheVoiceAndWithdrawsTheSpeakerThenGoesAsFarAsItSays)
{
    const ForgetOption option = GetParam();
    QStringList announced;
    // Registered before the forget call so that no announcement is missed. Identifiers are
    // gathered across notifications, so it does not matter whether sessions are announced together
    // or one by one.
    notifications.addObserver(NotificationNames::sessionsDeleted(), nullptr, [&](const Notification &n) {
        announced += n.userInfo.value(QStringLiteral("sessionIds")).toStringList();
    });
    // Anna is filed first so that the later check for no folder proves the filing was erased, not
    // that it was never there.
    const LibraryFolder folder = stores.sessionIndex->createFolder(QStringLiteral("Clients"), std::nullopt, LibraryFolderDomain::speakers);
    awaitTask(memory->assignSpeakers({anna.id}, folder.id));
    QMutex mutex;
    // Starts outside the range of progress, so a handler that is never called fails the check for
    // 1.0.
    double lastProgress = -1;
    awaitTask(rights->forgetSpeaker(anna.id, option, [&](double value) {
        QMutexLocker lock(&mutex);
        lastProgress = value;
    }));
    EXPECT_DOUBLE_EQ(lastProgress, 1.0);

    // Every option: the profile is gone and the speaker is withdrawn, never found or fed again.
    const auto forgotten = stores.sessionIndex->speaker(anna.id);
    // The record must still exist, because it is what turns away later speech and enrolment; the
    // checks below dereference it.
    ASSERT_TRUE(forgotten.has_value());
    EXPECT_TRUE(forgotten->isWithdrawn);
    EXPECT_TRUE(forgotten->embedding.isEmpty());
    EXPECT_DOUBLE_EQ(forgotten->totalSpeechSeconds, 0);
    EXPECT_TRUE(stores.sessionIndex->voiceContributions(anna.id).isEmpty());
    EXPECT_FALSE(speakerNamed(stores.sessionIndex->speakers(), QStringLiteral("Anna")).has_value());
    EXPECT_THROW(awaitTask(memory->accumulateSpeech(anna.id, {1, 0, 0}, QStringLiteral("extractor-v1"), 3)),
                 SpeakerWithdrawnError);
    // What the record keeps: its identifier and a salted digest of the name, which refuses that
    // voice under that name again; nothing that names, dates or files the person.
    EXPECT_FALSE(forgotten->name.contains(QStringLiteral("anna"), Qt::CaseInsensitive)) << forgotten->name.toStdString();
    EXPECT_TRUE(forgotten->name.startsWith(QStringLiteral("withdrawn:"))) << forgotten->name.toStdString();
    EXPECT_NE(forgotten->name, withdrawnNameDigest(QStringLiteral("Anna"))) << "salted: the digest of a guess does not match";
    EXPECT_EQ(forgotten->createdAt.toMSecsSinceEpoch(), 0);
    EXPECT_EQ(forgotten->lastSeenAt.toMSecsSinceEpoch(), 0);
    EXPECT_EQ(forgotten->folderId, std::nullopt);
    // Other case, surrounding spaces and a vector unlike Anna's {1, 0, 0}: the refusal has to come
    // from the normalised name and not from a similar voice.
    EXPECT_THROW(awaitTask(memory->enrollSpeaker(QStringLiteral(" ANNA "), {0, 0, 1}, QStringLiteral("extractor-v1"), 5)),
                 SpeakerWithdrawnError);
    // The same vector that was just refused is accepted here, and a name that merely begins with
    // the withdrawn one does not match it.
    EXPECT_EQ(awaitTask(memory->enrollSpeaker(QStringLiteral("Annabel"), {0, 0, 1}, QStringLiteral("extractor-v1"), 5)).name,
              QStringLiteral("Annabel"))
        << "only that name is refused";
    EXPECT_EQ(stores.sessionIndex->voiceContributions(bob.id).size(), 1) << "nobody else is touched";
    EXPECT_TRUE(awaitTask(service->loadSession(bobOnly)).has_value());

    const QString annaLabel = SessionSpeakerCorrections::speakerLabel(anna.id);
    const QString bobLabel = SessionSpeakerCorrections::speakerLabel(bob.id);
    switch (option) {
    case ForgetOption::voiceOnly:
        EXPECT_EQ(speakerOf(first, 1), annaLabel) << "the sessions keep who spoke";
        EXPECT_EQ(speakerOf(moved, 1), annaLabel);
        EXPECT_TRUE(announced.isEmpty());
        break;
    // Takes the speaker off Anna's lines and keeps their text. The line labelled speaker-1 is
    // cleared through its match to her, while Bob's label and the unmatched speaker-2 stay.
    case ForgetOption::removeSegments:
        EXPECT_EQ(speakerOf(first, 1), std::nullopt);
        EXPECT_EQ(speakerOf(first, 2), bobLabel);
        EXPECT_EQ(speakerOf(matched, 1), std::nullopt);
        EXPECT_EQ(speakerOf(matched, 2), QStringLiteral("speaker-2"));
        EXPECT_EQ(speakerOf(moved, 1), std::nullopt);
        EXPECT_EQ(awaitTask(service->loadTranscriptEntries(first)).at(0).text, QStringLiteral("secret plan alpha"));
        EXPECT_TRUE(announced.isEmpty());
        break;
    case ForgetOption::deleteSessions:
        // The last of these has no speaker on its line; the reference in its record is enough to
        // have it deleted.
        for (const QString &id : {first, matched, moved, referenced}) {
            EXPECT_FALSE(awaitTask(service->loadSession(id)).has_value()) << id.toStdString();
            EXPECT_FALSE(stores.sessionIndex->wrappedKey(id).has_value()) << "the key is shredded";
        }
        // Both lists are sorted because the order of deletion is not part of the check. Duplicates
        // still count, so a session announced twice would fail.
        announced.sort();
        {
            QStringList expected{first, matched, moved, referenced};
            expected.sort();
            EXPECT_EQ(announced, expected);
        }
        break;
    }

    const auto rows = auditRows();
    // One row for the whole operation: neither the deleted sessions nor the refused enrolments add
    // their own.
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.at(0).action, QStringLiteral("speaker.forget"));
    EXPECT_TRUE(rows.at(0).detail.contains(forgetOptionRawValue(option)));
    EXPECT_TRUE(rows.at(0).detail.contains(annaLabel));
    EXPECT_FALSE(rows.at(0).detail.contains(QStringLiteral("Anna")));
}

// The option's raw value becomes part of the test name, so each raw value has to be unique and
// made of characters the framework allows in names.
INSTANTIATE_TEST_SUITE_P(Options, GDPRForgetTest,
                         ::testing::Values(ForgetOption::voiceOnly, ForgetOption::removeSegments, ForgetOption::deleteSessions),
                         [](const auto &info) { return forgetOptionRawValue(info.param).toStdString(); });
