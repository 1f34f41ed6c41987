/*
 * Splits a recorded session in two and joins it again on a real library, checking that transcript,
 * audio, cuts, speakers, keys and search all follow. The fixture places an entry, a cut and a
 * stretch of speech across 25.5 s, so that one split exercises every kind of data that can
 * straddle it. Most results are read after the library was closed and reopened, which is also when
 * an interrupted change is settled from its journal. Two tests rely on that: one lays out the
 * leftovers of a stopped process by hand, the other kills a child process in the middle of its
 * work.
 */
#include "LibraryTestFixture.h"

#include "core/library/LibraryErrors.h"
#include "core/library/SessionTimelineSplit.h"
#include "core/timeline/ActiveTimeline.h"

#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <csignal>

#include <cmath>
#include <limits>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;

namespace {

// Samples per second of the stored mono float audio. A split at 25.5 s falls on sample 408000,
// which is byte 1632000 at four bytes a sample.
constexpr int kRate = 16000;

// A fixed day keeps the expected identifiers constant, since a session is named by its start time:
// at(9, 0) plus 25 s gives 20260304-090025.
QDateTime at(int hour, int minute, int second = 0)
{
    return QDateTime(QDate(2026, 3, 4), QTime(hour, minute, second), Qt::LocalTime);
}

// A recording whose every sample differs from its neighbours, so any misplaced sample shows.
QByteArray distinctSamples(qsizetype count)
{
    // The buffer may start uninitialised because the loop below writes every sample.
    QByteArray pcm(count * qsizetype(sizeof(float)), Qt::Uninitialized);
    auto *data = reinterpret_cast<float *>(pcm.data());
    for (qsizetype i = 0; i < count; ++i)
        data[i] = float(std::sin(double(i) * 0.0123) * 0.5 + double(i % 97) * 1e-4);
    return pcm;
}

// The size checks use ASSERT to keep the indexing in range, but in a helper they only leave the
// helper; the calling test goes on.
void expectSameEntries(const QList<TranscriptEntry> &actual, const QList<TranscriptEntry> &expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (qsizetype i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(expected[i].text.toStdString());
        EXPECT_EQ(actual[i].id, expected[i].id);
        EXPECT_EQ(actual[i].text, expected[i].text);
        EXPECT_EQ(actual[i].timestamp, expected[i].timestamp);
        EXPECT_EQ(actual[i].speaker, expected[i].speaker);
        // Starts and word times get a tolerance because a join adds back what the split
        // subtracted, and floating point may not return the exact value. Durations are never
        // shifted, so they are compared more strictly.
        EXPECT_NEAR(actual[i].start, expected[i].start, 1e-9);
        EXPECT_DOUBLE_EQ(actual[i].duration, expected[i].duration);
        ASSERT_EQ(actual[i].words.size(), expected[i].words.size());
        for (qsizetype w = 0; w < actual[i].words.size(); ++w) {
            EXPECT_NEAR(actual[i].words[w].start, expected[i].words[w].start, 1e-9);
            EXPECT_NEAR(actual[i].words[w].end, expected[i].words[w].end, 1e-9);
        }
    }
}

// A 60 s session: entries at 2, 20 (running across 25.5 s) and 40 s, a cut from 22 to 30 s across
// the split point, Ann's speech from 18 to 33 s, the last segment corrected to Bo, and audio.
class SessionSplitTest : public orvella::test::LibraryFixture
{
protected:
    void SetUp() override
    {
        LibraryFixture::SetUp();
        folder = awaitTask(service->createFolder(QStringLiteral("Team"), std::nullopt, LibraryFolderDomain::sessions));
        id = awaitTask(service->createSession(at(9, 0)));
        LibrarySession session;
        session.id = id;
        session.title = QStringLiteral("Planning");
        session.startedAt = at(9, 0);
        session.duration = 60;
        session.speakerLabels = {QStringLiteral("Ann")};
        // Each entry lasts 6 s, so the second runs from 20 to 26 s and half a second of it lies
        // beyond the split.
        entries = {timed(1, 2, QStringLiteral("good morning")), timed(2, 20, QStringLiteral("long point here")),
                   timed(3, 40, QStringLiteral("see you"))};
        awaitTask(service->saveSession(session, entries));
        awaitTask(service->assignSessions({id}, folder.id));
        awaitTask(service->setSessionComment(id, QStringLiteral("about the roadmap")));
        audio = distinctSamples(60 * kRate);
        awaitTask(service->writeRetainedAudio(id, audio));
        awaitTask(service->saveExclusionRanges({{22, 30}}, id));
        bo = awaitTask(memory->enrollSpeaker(QStringLiteral("Bo"), {1.0f, 0.0f}, QStringLiteral("spectral-v1"), 10));
        // The correction is made through the store after the transcript was saved, so `entries`
        // still says Ann for segment 3 while the loaded transcript says Bo.
        awaitTask(service->reassignSegmentSpeakers(id, {3}, bo.id));
        SpeakerSessionData ann;
        ann.speakerId = QStringLiteral("S1");
        ann.embedding = {0.6f, 0.8f};
        ann.totalSpeechDuration = 15;
        ann.segments = {{QUuid::createUuid(), 18, 33, QStringLiteral("long point here")}};
        // The interval is marked as microphone speech, and that is why the local user, "name:Me",
        // later appears among the second part's speakers.
        awaitTask(service->persistDetectedSpeakerBundle(
            {id, {ann}, {{18, 33, SpeakerActivityKind::speaker, QStringLiteral("S1"), AudioSource::microphone}}}));
        // Read back last, once the correction is in place, so that it is the transcript as a
        // reader sees it and not the list that was saved.
        original = awaitTask(service->loadTranscriptEntries(id));
    }

    TranscriptEntry timed(int segment, double start, const QString &text)
    {
        TranscriptEntry e = entry(segment, text, QStringLiteral("Ann"));
        // Taken before e.start is overwritten. The words move by the same amount as the entry,
        // which keeps their places within it.
        const double shift = start - e.start;
        e.start = start;
        e.duration = 6;
        for (auto &word : e.words) {
            word.start += shift;
            word.end += shift;
        }
        return e;
    }

    void reopen()
    {
        closeLibrary();
        openLibrary();
    }

    // Returns decoded samples whatever format is stored, so the compressed test can use it as
    // well.
    QByteArray storedAudio(const QString &sessionId) { return awaitTask(service->readRetainedAudio(sessionId, {})).pcm; }

    LibraryFolder folder;
    QString id;
    StoredSpeaker bo;
    // What was saved, with every line Ann's; `original` below is what the store gives back with
    // the correction applied. Comparisons after a join use `original`.
    QList<TranscriptEntry> entries;
    QList<TranscriptEntry> original;
    QByteArray audio;
};

} // namespace

// The library is reopened after the split and after the join, so each state is read from disk. A
// final split shows that the join left nothing that stands in the way of another.
TEST_F(SessionSplitTest, SplitMakesTwoWholeSessionsAndTheJoinGivesTheOriginalBack)
{
    const SessionSplitResult result = awaitTask(service->splitSession(id, 25.5));
    EXPECT_EQ(result.beforeSessionId, id);
    // 25.5 s after 09:00:00 is 09:00:25.5, and the identifier drops the fraction, while startedAt
    // keeps the half second.
    EXPECT_EQ(result.afterSessionId, QStringLiteral("20260304-090025")) << "named by its start time";
    reopen();

    const auto before = awaitTask(service->loadSession(id));
    const auto after = awaitTask(service->loadSession(result.afterSessionId));
    ASSERT_TRUE(before && after);
    EXPECT_DOUBLE_EQ(before->duration, 25.5);
    EXPECT_DOUBLE_EQ(after->duration, 34.5);
    EXPECT_EQ(after->startedAt, at(9, 0).addMSecs(25500));
    EXPECT_EQ(after->title, QStringLiteral("Planning"));
    EXPECT_EQ(after->folderId, folder.id);
    // With the microphone's person, whose speech the fixture holds, first heard; and Bo, who
    // was given a line of this part.
    EXPECT_EQ(after->speakerLabels, (QStringList{QStringLiteral("name:Me"), QStringLiteral("Ann"),
                                                 QStringLiteral("uuid:") + bo.id.toString(QUuid::WithoutBraces)}));
    // The comment belongs to the whole session and is not copied: the first part keeps it, and the
    // join finds it there again.
    EXPECT_EQ(before->comment, QStringLiteral("about the roadmap"));
    EXPECT_FALSE(after->comment);
    EXPECT_FALSE(after->isActive);
    // Each part has a key of its own, so destroying the second part's key in the join leaves the
    // first part readable.
    EXPECT_NE(stores.sessionIndex->wrappedKey(id), stores.sessionIndex->wrappedKey(result.afterSessionId));

    // The segment starting at 20 s stays whole with the first part; the one at 40 s moves to 14.5 s.
    expectSameEntries(awaitTask(service->loadTranscriptEntries(id)), original.mid(0, 2));
    const QList<TranscriptEntry> moved = awaitTask(service->loadTranscriptEntries(result.afterSessionId));
    ASSERT_EQ(moved.size(), 1);
    EXPECT_EQ(moved[0].text, QStringLiteral("see you"));
    EXPECT_DOUBLE_EQ(moved[0].start, 14.5);
    EXPECT_EQ(moved[0].speaker, SessionSpeakerCorrections::speakerLabel(bo.id)) << "the correction goes with its segment";

    // Audio cut on the sample, bit for bit; the cut 22-30 s is cut in two.
    EXPECT_EQ(storedAudio(id), audio.left(qsizetype(25.5 * kRate) * 4));
    EXPECT_EQ(storedAudio(result.afterSessionId), audio.mid(qsizetype(25.5 * kRate) * 4));
    const auto firstSnapshot = awaitTask(service->fetchSpeakerPresentationSnapshot(id));
    const auto secondSnapshot = awaitTask(service->fetchSpeakerPresentationSnapshot(result.afterSessionId));
    EXPECT_EQ(firstSnapshot.exclusionRanges, (SessionExclusionRanges{{22, 25.5}}));
    // The second part counts from its own start, so the rest of the cut, 25.5 to 30 s, becomes 0
    // to 4.5 s. The join must fuse the two pieces into one range again, not leave two that touch.
    EXPECT_EQ(secondSnapshot.exclusionRanges, (SessionExclusionRanges{{0, 4.5}}));

    // Ann's speech is cut at the split time too.
    const auto firstBundle = awaitTask(service->loadSpeakerBundle(id));
    const auto secondBundle = awaitTask(service->loadSpeakerBundle(result.afterSessionId));
    ASSERT_TRUE(firstBundle && secondBundle);
    ASSERT_EQ(firstBundle->activityIntervals.size(), 1);
    EXPECT_DOUBLE_EQ(firstBundle->activityIntervals[0].end, 25.5);
    ASSERT_EQ(secondBundle->activityIntervals.size(), 1);
    EXPECT_DOUBLE_EQ(secondBundle->activityIntervals[0].start, 0);
    // Ann speaks until 33 s, which is 33 - 25.5 = 7.5 s into the second part. The first part holds
    // 18 to 25.5 s, also 7.5 s, and the join adds them up to the original 15.
    EXPECT_DOUBLE_EQ(secondBundle->activityIntervals[0].end, 7.5);
    ASSERT_EQ(secondBundle->speakerData.size(), 1);
    EXPECT_DOUBLE_EQ(secondBundle->speakerData[0].totalSpeechDuration, 7.5);

    // Both parts are found by their own words.
    EXPECT_EQ(awaitTask(service->matchingSessionIds(QStringLiteral("see you"))), QSet<QString>{result.afterSessionId});
    EXPECT_EQ(awaitTask(service->matchingSessionIds(QStringLiteral("good morning"))), QSet<QString>{id});

    awaitTask(service->unsplitSession(id, result.afterSessionId));
    reopen();
    const auto joined = awaitTask(service->loadSession(id));
    ASSERT_TRUE(joined);
    EXPECT_DOUBLE_EQ(joined->duration, 60);
    EXPECT_EQ(joined->comment, QStringLiteral("about the roadmap"));
    EXPECT_FALSE(awaitTask(service->loadSession(result.afterSessionId)));
    EXPECT_FALSE(stores.sessionIndex->wrappedKey(result.afterSessionId)) << "its key is destroyed";
    EXPECT_FALSE(QFileInfo::exists(sessionFolder(result.afterSessionId)));
    expectSameEntries(awaitTask(service->loadTranscriptEntries(id)), original);
    EXPECT_EQ(storedAudio(id), audio) << "uncompressed audio comes back bit for bit";
    EXPECT_EQ(awaitTask(service->fetchSpeakerPresentationSnapshot(id)).exclusionRanges, (SessionExclusionRanges{{22, 30}}));
    const auto joinedBundle = awaitTask(service->loadSpeakerBundle(id));
    ASSERT_TRUE(joinedBundle);
    ASSERT_EQ(joinedBundle->speakerData.size(), 1) << "one speaker again";
    EXPECT_DOUBLE_EQ(joinedBundle->speakerData[0].totalSpeechDuration, 15);
    EXPECT_EQ(awaitTask(service->matchingSessionIds(QStringLiteral("see you"))), QSet<QString>{id});

    // And once more: the join left a session that splits the same way again.
    const SessionSplitResult again = awaitTask(service->splitSession(id, 25.5));
    // The identifier is free again after the join, so the same start time leads to the same name.
    EXPECT_EQ(again.afterSessionId, result.afterSessionId);
    EXPECT_EQ(storedAudio(again.afterSessionId), audio.mid(qsizetype(25.5 * kRate) * 4));
}

TEST_F(SessionSplitTest, CompressedAudioIsSplitAndJoinedWithinTheCodecsBound)
{
    // A voice-band tone: the speech codec keeps it.
    QByteArray tone(60 * kRate * qsizetype(sizeof(float)), Qt::Uninitialized);
    auto *samples = reinterpret_cast<float *>(tone.data());
    for (qsizetype i = 0; i < 60 * kRate; ++i)
        samples[i] = float(0.4 * std::sin(2 * M_PI * 440 * double(i) / kRate) + 0.2 * std::sin(2 * M_PI * 1250 * double(i) / kRate));
    // Replaces the fixture's samples, which were made for exact comparison and not for a lossy
    // codec.
    awaitTask(service->writeRetainedAudio(id, tone));
    AudioCompressConditions conditions;
    conditions.fidelityPolicy = AudioFidelityPolicy::compressAfterAnalysis;
    ASSERT_EQ(awaitTask(service->compressRetainedAudio(id, conditions)), std::nullopt);
    // The reference is the audio as decoded after the first compression, not the tone itself, so
    // only the loss added by split and join is measured.
    const QByteArray compressed = storedAudio(id);

    const SessionSplitResult result = awaitTask(service->splitSession(id, 30));
    EXPECT_EQ(awaitTask(service->audioPayloadFormat(id)), AudioPayloadFormat::opusSpeech);
    EXPECT_EQ(awaitTask(service->audioPayloadFormat(result.afterSessionId)), AudioPayloadFormat::opusSpeech);
    awaitTask(service->unsplitSession(id, result.afterSessionId));
    reopen();

    const QByteArray joined = storedAudio(id);
    // Both buffers are indexed together below, so a shorter one has to end the test here.
    ASSERT_EQ(joined.size(), compressed.size()) << "as many samples as before";
    // Each part is encoded once more, which costs the codec's loss a second time: measured 5.7 dB
    // signal-to-noise against the audio stored before the split (one pass alone keeps about
    // 11 dB of this tone; each pass also moves the waveform by about a sample); the bound leaves
    // a margin.
    const auto *before = reinterpret_cast<const float *>(compressed.constData());
    const auto *after = reinterpret_cast<const float *>(joined.constData());
    // Signal-to-noise in decibels, with the difference between the two recordings as the noise. If
    // a stretch fell silent, the noise would equal the signal and the ratio 1 would give 0 dB. The
    // floor of 1e-20 avoids dividing by zero when both are identical.
    const auto signalToNoise = [&](qsizetype from, qsizetype count) {
        double signal = 0, noise = 0;
        for (qsizetype i = from; i < from + count; ++i) {
            signal += double(before[i]) * before[i];
            noise += (double(before[i]) - after[i]) * (double(before[i]) - after[i]);
        }
        return 10 * std::log10(signal / std::max(noise, 1e-20));
    };
    // Mean power in decibels. Complete silence would give a logarithm of zero, so the floor turns
    // it into -200 dB, which still fails the comparison clearly.
    const auto level = [](const float *samples, qsizetype from, qsizetype count) {
        double energy = 0;
        for (qsizetype i = from; i < from + count; ++i)
            energy += double(samples[i]) * samples[i];
        return 10 * std::log10(std::max(energy / double(count), 1e-20));
    };
    const qsizetype count = compressed.size() / qsizetype(sizeof(float));
    EXPECT_GT(signalToNoise(0, count), 4.0);
    // No stretch is lost, silenced or moved, at the split point least of all: every 50 ms keeps
    // its level (measured within 0.4 dB) and its waveform (at least 4.5 dB everywhere; a silent
    // or displaced stretch scores 0 dB or less).
    constexpr qsizetype window = kRate / 20;
    // A window is 800 samples. The average over the whole recording could hide one ruined stretch
    // among some 1200 windows, so each is judged by itself; a remainder shorter than a window is
    // covered only by the overall figure.
    for (qsizetype from = 0; from + window <= count; from += window) {
        SCOPED_TRACE(double(from) / kRate);
        EXPECT_GT(signalToNoise(from, window), 3.0);
        EXPECT_NEAR(level(after, from, window), level(before, from, window), 1.0);
    }
}

TEST_F(SessionSplitTest, SplitsThatCannotBeMadeAreRefusedAndChangeNothing)
{
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // A split inside a cut at the session's start would leave the first part nothing to play.
    awaitTask(service->saveExclusionRanges({{0, 30}}, id));
    EXPECT_THROW(awaitTask(service->splitSession(id, 25)), SessionTimelineChangeError);
    // Taken after the cut was saved, so the comparison below sees only what the refused splits
    // might write.
    const auto files = snapshotFiles();
    // Both ends, values beyond them and non-finite ones are tried. NaN compares false with
    // everything, so a check written as "too small or too large" would let it through. At 1e-6 s
    // the split lies 0.016 of a sample after the start, which leaves the first part no audio.
    for (const double time : {0.0, -1.0, 60.0, 61.0, nan, inf, 1e-6})
        EXPECT_THROW(awaitTask(service->splitSession(id, time)), SessionTimelineChangeError) << time;
    EXPECT_EQ(snapshotFiles(), files) << "nothing written";

    EXPECT_THROW(awaitTask(service->unsplitSession(id, id)), SessionTimelineChangeError);
    EXPECT_THROW(awaitTask(service->unsplitSession(id, QStringLiteral("20260304-235959"))), SessionNotFoundError);
    EXPECT_THROW(awaitTask(service->splitSession(QStringLiteral("../x"), 5)), InvalidSessionIdentifierError);
    // A session that was created but never saved counts as still being recorded, and is refused
    // for a split and as the second half of a join.
    const QString recording = awaitTask(service->createSession(at(10, 0)));
    EXPECT_THROW(awaitTask(service->splitSession(recording, 1)), SessionBeingRecordedError);
    EXPECT_THROW(awaitTask(service->unsplitSession(id, recording)), SessionBeingRecordedError);
    // The fixture's session and the unfinished recording are the two; no refused call added a
    // third.
    EXPECT_EQ(stores.sessionIndex->sessionCount(), 2);
    EXPECT_EQ(storedAudio(id), audio);
}

TEST_F(SessionSplitTest, TheLibrarySettlesAChangeThatStoppedBeforeOrAfterItsCommit)
{
    // What a process that stopped leaves: the new state beside the old, with the journal.
    const QString keptFolder = sessionFolder(id);
    // QFile::copy does not overwrite, so staging the same file a second time succeeds only if the
    // first staged copy was cleared away.
    const auto stageCopy = [&](const QString &name) {
        ASSERT_TRUE(QFile::copy(QDir(keptFolder).filePath(name),
                                QDir(keptFolder).filePath(name + SessionTimelineJournal::stagedSuffix())));
    };
    // This session gets a folder but no entry in the index, and the index is what decides whether
    // a split was committed.
    const QString unborn = QStringLiteral("20260304-090025");
    ASSERT_TRUE(QDir().mkpath(sessionFolder(unborn)));
    QFile(QDir(sessionFolder(unborn)).filePath(SessionService::audioFileName())).open(QIODevice::WriteOnly);
    stageCopy(SessionService::transcriptFileName());
    // The journal names the other session and the files that were staged, so that opening the
    // library can either undo or finish the change.
    SessionTimelineJournal::write(keptFolder, {SessionTimelineJournal::Entry::Kind::split, unborn,
                                               {SessionService::transcriptFileName(), SessionService::audioFileName()}});
    reopen();
    EXPECT_FALSE(QFileInfo::exists(sessionFolder(unborn))) << "not committed: the new session's folder goes";
    EXPECT_FALSE(QFileInfo::exists(QDir(keptFolder).filePath(SessionTimelineJournal::fileName())));
    EXPECT_FALSE(QFileInfo::exists(QDir(keptFolder).filePath(SessionService::transcriptFileName()
                                                             + SessionTimelineJournal::stagedSuffix())));
    expectSameEntries(awaitTask(service->loadTranscriptEntries(id)), original);

    // Committed (the other session is in the index): the staged transcript is put in place.
    const QString other = awaitTask(service->createSession(at(11, 0)));
    // The shorter transcript is saved only to obtain a properly sealed file to stage; then the
    // full one is saved back over it. The live and staged files now differ, and the entry count
    // after reopening tells which of them won.
    const QList<TranscriptEntry> shorter = original.mid(0, 1);
    LibrarySession record = *awaitTask(service->loadSession(id));
    awaitTask(service->saveSession(record, shorter));
    stageCopy(SessionService::transcriptFileName());
    awaitTask(service->saveSession(record, entries));
    SessionTimelineJournal::write(keptFolder, {SessionTimelineJournal::Entry::Kind::split, other,
                                               {SessionService::transcriptFileName()}});
    reopen();
    expectSameEntries(awaitTask(service->loadTranscriptEntries(id)), shorter);
    EXPECT_FALSE(QFileInfo::exists(QDir(keptFolder).filePath(SessionTimelineJournal::fileName())));
}

// A kill may land before or after a commit, so both one session and two are accepted. What is
// checked is that the library matches one of these states completely, with no mixture and no
// leftovers.
TEST_F(SessionSplitTest, AProcessKilledAtAnyPointOfASplitOrJoinLeavesAWholeLibrary)
{
    const QString afterId = QStringLiteral("20260304-090025");
    const qsizetype cut = qsizetype(25.5 * kRate) * 4;
    // The child opens the same library, so this process gives it up first and opens it again only
    // once the child is dead.
    closeLibrary();
    // Kills spread over the rounds: early ones land in the first split, later ones anywhere in
    // the splits and joins that follow.
    for (int attempt = 0; attempt < 12; ++attempt) {
        SCOPED_TRACE(attempt);
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The child is a separate process without access to this fixture's keys, so the master key
        // is handed over as hexadecimal text in its environment.
        environment.insert(QStringLiteral("ORVELLA_TEST_MASTER_KEY"), QString::fromLatin1(keys->libraryMasterKey().toHex()));
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationDirPath() + QStringLiteral("/orvella-session-splitter"),
                    {dir.path(), id, QStringLiteral("25.5")});
        ASSERT_TRUE(child.waitForStarted(10000));
        // The delay is counted from the moment the child reports that it is ready, which keeps its
        // varying start-up time out of the timing.
        while (!child.readAllStandardOutput().contains("ready"))
            ASSERT_TRUE(child.waitForReadyRead(30000)) << child.readAllStandardError().toStdString();
        // The delay grows with the square of the attempt: 0 ms at first, 77 ms for attempt 5 and
        // 365 ms for attempt 11. Early kills lie close together around the first split, and later
        // ones reach further into the repeated work.
        QThread::msleep(ulong(3 * attempt * attempt + attempt % 3));
        ::kill(pid_t(child.processId()), SIGKILL);
        ASSERT_TRUE(child.waitForFinished(10000));
        // A child that had failed or finished by itself would exit normally, and the round would
        // then prove nothing about being killed.
        EXPECT_EQ(child.exitStatus(), QProcess::CrashExit) << child.readAllStandardError().toStdString();

        // Opening the library settles whatever the child left, so every check below sees the state
        // after that repair.
        openLibrary();
        // The presence of the second session decides which of the two whole states is expected;
        // its transcript, audio and cuts must then agree with it.
        const bool split = awaitTask(service->loadSession(afterId)).has_value();
        EXPECT_EQ(stores.sessionIndex->sessionCount(), split ? 2 : 1);
        if (split) {
            expectSameEntries(awaitTask(service->loadTranscriptEntries(id)), original.mid(0, 2));
            EXPECT_EQ(awaitTask(service->loadTranscriptEntries(afterId)).size(), 1);
            EXPECT_EQ(storedAudio(id), audio.left(cut));
            EXPECT_EQ(storedAudio(afterId), audio.mid(cut));
            EXPECT_EQ(awaitTask(service->fetchSpeakerPresentationSnapshot(afterId)).exclusionRanges,
                      (SessionExclusionRanges{{0, 4.5}}));
        } else {
            expectSameEntries(awaitTask(service->loadTranscriptEntries(id)), original);
            EXPECT_EQ(storedAudio(id), audio);
            EXPECT_FALSE(QFileInfo::exists(sessionFolder(afterId)));
        }
        // Neither a staged file nor a journal may outlast the reopening, whichever way the change
        // was settled; one left behind could be applied to a later change.
        const QStringList leftovers = QDir(sessionFolder(id)).entryList({QStringLiteral("*.staged"), QStringLiteral("*.journal")});
        EXPECT_EQ(leftovers, QStringList{});
        if (split)
            awaitTask(service->unsplitSession(id, afterId)); // the next child starts from one session
        closeLibrary();
    }
}
