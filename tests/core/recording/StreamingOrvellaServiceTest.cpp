/*
 * Drives the recording service end to end: synthesised speech is played into private sound
 * devices, captured, transcribed and saved to an encrypted library, from which the tests read it
 * back. The fixture makes the devices and collects what the service's callbacks report. Waiting is
 * done by turning the event loop, so that the service goes on working meanwhile. Two tests start
 * this same program again as a child, one to kill it while it records and one to let it end while
 * the model loads; the child reports in marked lines on standard output. The preload tests play
 * and record nothing.
 */
#include "support/TestSession.h"
#include "core/recording/StreamingOrvellaService.h"

#include "core/audio/SpeechFixture.h"
#include "core/library/LibraryErrors.h"
#include "core/models/WhisperModel.h"
#include "core/recording/RecordingFixture.h"
#include "core/speakers/VoiceFixture.h"
#include "core/transcription/TranscriptionEngine.h"

#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>

#include <cstdio>

using namespace orvella;
using namespace orvella::core;
using namespace orvella::test;
using namespace orvella::testing;

namespace {

// PocketSphinx on synthetic speech is imperfect, and what it hears of a sentence depends on
// where the captured utterance starts (the speech detection's 20 ms steps): of some sentences it
// finds every word at any start, of others none at a few. The microphone's sentence is one it
// hears whole wherever it starts, and the system audio's gives at least three of its words; the
// tests look for the sentences' distinctive words.
const QString microphoneSentence = QStringLiteral("i would like to order a pizza");
// No word is in both lists, so a word of one sentence in the other source's text shows that the
// sources were not kept apart.
const QStringList microphoneWords = {QStringLiteral("would"), QStringLiteral("like"), QStringLiteral("order"),
                                     QStringLiteral("pizza")};
const QString systemAudioSentence = QStringLiteral("one two three four five six");
const QStringList systemAudioWords = {QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three"),
                                      QStringLiteral("four"), QStringLiteral("five"), QStringLiteral("six")};

// Counts how many of the expected words occur at least once, as whole words and in any order. Only
// the text is put in lower case, so the expected words must be lower case already. "Order a pizza
// pizza" against microphoneWords gives 2: a repeated word counts once.
int recognisedCount(const QString &text, const QStringList &expected)
{
    const QStringList words = text.toLower().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    int count = 0;
    for (const QString &word : expected)
        count += words.contains(word) ? 1 : 0;
    return count;
}

// Joins one source's entries in list order. The space between them keeps the last word of one
// entry and the first of the next apart for recognisedCount; a source without entries gives an
// empty string.
QString textOf(const QList<TranscriptEntry> &entries, AudioSource source)
{
    QStringList texts;
    for (const auto &entry : entries)
        if (entry.source == source)
            texts << entry.text;
    return texts.join(QLatin1Char(' '));
}

// The test framework prints to the same standard output, so the parent needs a mark to tell the
// child's messages from the framework's lines.
QString childLinePrefix() { return QStringLiteral("@@ "); }

void childSays(const QString &line)
{
    std::fputs(qPrintable(childLinePrefix() + line + QLatin1Char('\n')), stdout);
    // Output to a pipe is buffered in blocks. Without the flush the parent would wait for a line
    // still held in the child, and a kill would lose it.
    std::fflush(stdout);
}

} // namespace

// Gives a test its own sound devices and a recording service whose callbacks fill the lists below.
// The base class has a member named service too, the one that loads stored sessions; tests with a
// local recording service of that name reach it as this->service.
class StreamingOrvellaServiceTest : public RecordingLibraryFixture
{
protected:
    void SetUp() override
    {
        // What the session and the machine must provide is checked first, before a library or a
        // device is made for a test that cannot run.
        if (!soundServerAvailable())
            ORVELLA_MISSING_SERVICE() << "no sound server in this session";
        if (!hasCommand(QStringLiteral("espeak-ng")) || !hasCommand(QStringLiteral("sox")) || !hasCommand(QStringLiteral("paplay")))
            ORVELLA_MISSING_SERVICE() << "espeak-ng, sox and paplay are needed to make and play speech";
        ASSERT_TRUE(WhisperModel::builtIn().isAvailableForUse()) << "the built-in model must be installed";
        RecordingLibraryFixture::SetUp();
        devices = std::make_unique<PrivateAudioDevices>();
        ASSERT_TRUE(devices->isValid());
        ASSERT_TRUE(speech.isValid());
    }

    // An empty microphone name selects the private device; a test passes another name to record
    // from a source that does not exist. The callbacks write to the fixture's members, so the
    // service must not outlive the fixture. They are set before the service is handed out, so the
    // lists cover its first start.
    std::unique_ptr<StreamingOrvellaService> makeService(OrvellaConfiguration configuration = {},
                                                         QString microphone = {})
    {
        auto capture = std::make_shared<SoundServerAudioCapture>(microphone.isEmpty() ? devices->micSource : microphone,
                                                                 devices->speakerSink);
        auto service = std::make_unique<StreamingOrvellaService>(configuration, capture, manager);
        service->stateDidChange = [this](const ServiceState &state) { states.append(state); };
        service->onSegmentCountChanged = [this](int count) { segmentCounts.append(count); };
        service->onCaptureWarning = [this](const std::optional<AudioCaptureError> &warning) { warnings.append(warning); };
        service->onRecordingAttempt = [this] { ++attempts; };
        return service;
    }

    // A failed synthesis is recorded as a test failure but the path is still returned: the fatal
    // assertions of the framework can only be used in functions returning void.
    QString speechFile(const QString &name, const QString &sentence)
    {
        const QString path = QDir(speech.path()).filePath(name);
        EXPECT_TRUE(makeSpeechWav(path, sentence, 120));
        return path;
    }

    // Plays each file into its device, all at the same time, and waits until they ended.
    void playTogether(const QList<QPair<QString, QString>> &deviceAndFile)
    {
        // Every player is started before the first one is waited for. Waiting within the first
        // loop would play the files one after another, and no two sources would speak at once.
        std::vector<std::unique_ptr<QProcess>> players;
        for (const auto &[device, file] : deviceAndFile) {
            auto player = std::make_unique<QProcess>();
            player->start(QStringLiteral("paplay"), {QStringLiteral("--device=") + device, file});
            players.push_back(std::move(player));
        }
        for (auto &player : players) {
            // The wait turns the event loop, because the service handles its audio in this same
            // process while the players run. Blocking on the process instead would hold that work
            // up.
            EXPECT_TRUE(runEventsUntil([&] { return player->state() == QProcess::NotRunning; }, 30000));
            EXPECT_EQ(player->exitCode(), 0);
        }
    }

    // Made in SetUp and not along with the fixture, so that it is created only after a sound
    // server was found.
    std::unique_ptr<PrivateAudioDevices> devices;
    QTemporaryDir speech;
    QList<ServiceState> states;
    QList<int> segmentCounts;
    QList<std::optional<AudioCaptureError>> warnings;
    int attempts = 0;
};

// Two different sentences are played at the same time, one into each source. The checks then go
// from the service's own state to what the library gives back, and end with the raw files on disk.
TEST_F(StreamingOrvellaServiceTest, RecordsAndTranscribesBothSourcesApartIntoAnEncryptedSession)
{
    const QString microphoneSpeech = speechFile(QStringLiteral("mic.wav"), microphoneSentence);
    const QString systemSpeech = speechFile(QStringLiteral("system.wav"), systemAudioSentence);
    auto service = makeService();

    awaitTask(service->start([] { return true; }));
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(service->state(), ServiceState::running(false));
    EXPECT_TRUE(service->hasActiveOrPendingSession());
    // Kept in a variable because the service has no current session any more once it has stopped,
    // and the library is asked for this one below.
    const std::optional<QString> id = service->currentSessionId();
    ASSERT_TRUE(id.has_value());
    EXPECT_FALSE(service->captureWarning().has_value())
        << service->captureWarning()->localizedDescription().toStdString();

    // Both people speak at once: the microphone and the other side of the call.
    runEventsUntil([] { return false; }, 300);
    playTogether({{devices->micFeedSink, microphoneSpeech}, {devices->speakerSink, systemSpeech}});
    // A condition that never holds turns runEventsUntil into a plain wait, here of 1.2 seconds,
    // during which events are still handled.
    runEventsUntil([] { return false; }, 1200); // the pause that ends the utterances

    awaitTask(service->stop());
    // A save that fails does not come out of stop as an exception; it is kept in the service and
    // has to be asked for.
    EXPECT_EQ(service->sessionSaveFailure(), nullptr);
    EXPECT_FALSE(service->hasActiveOrPendingSession());
    EXPECT_FALSE(service->hasUnsavedTranscript());
    EXPECT_EQ(service->state(), ServiceState::idle());
    // Transcribing is a passing state and is over when stop has finished, so it is looked for
    // among the recorded changes and not in the present state.
    EXPECT_TRUE(std::any_of(states.cbegin(), states.cend(), [](const ServiceState &s) { return s.isTranscribing(); }))
        << "the state shows when speech is being transcribed";

    const QList<TranscriptEntry> entries = awaitTask(this->service->loadTranscriptEntries(*id));
    const QString microphoneText = textOf(entries, AudioSource::microphone);
    const QString systemText = textOf(entries, AudioSource::systemAudio);
    EXPECT_GE(recognisedCount(microphoneText, microphoneWords), 3) << microphoneText.toStdString();
    EXPECT_GE(recognisedCount(systemText, systemAudioWords), 3) << systemText.toStdString();
    // These words are spoken only on the system audio. One of them in the microphone's text would
    // mean that one source was transcribed with the other's sound in it; the next check does the
    // same the other way round.
    EXPECT_EQ(recognisedCount(microphoneText, {QStringLiteral("three"), QStringLiteral("five"), QStringLiteral("six")}), 0)
        << "the sources are transcribed apart: " << microphoneText.toStdString();
    EXPECT_EQ(recognisedCount(systemText, {QStringLiteral("order"), QStringLiteral("pizza")}), 0) << systemText.toStdString();
    ASSERT_FALSE(segmentCounts.isEmpty());
    // The service counts the utterances of both sources together, so the last count reported must
    // match all the entries stored, not those of one source.
    EXPECT_EQ(segmentCounts.last(), entries.size());
    for (const auto &entry : entries) {
        EXPECT_EQ(entry.phase, TranscriptEntryPhase::final);
        EXPECT_FALSE(entry.words.isEmpty());
        EXPECT_GE(entry.timestamp, QDateTime::fromMSecsSinceEpoch(0));
    }

    const auto record = awaitTask(this->service->loadSession(*id));
    ASSERT_TRUE(record.has_value());
    EXPECT_FALSE(record->isActive);
    EXPECT_GT(record->duration, 2.0);
    const RetainedAudio audio = awaitTask(this->service->readRetainedAudio(*id, CancellationToken::none()));
    EXPECT_FALSE(audio.isTruncated);
    // The retained audio is a single stream of floats in which both sources are mixed, so bytes
    // divided by the size of a float and by the sample rate give seconds. They may differ from the
    // recorded duration by half a second.
    EXPECT_NEAR(double(audio.pcm.size()) / sizeof(float) / kCaptureSampleRate, record->duration, 0.5);

    // Nothing spoken is on disk in the clear: neither the words nor the audio.
    for (const auto &entry : entries) {
        for (const auto &word : entry.words) {
            // Short words are left out because their bytes can turn up in encrypted data by
            // chance: three given bytes match at about one position in 16.8 million, four at one
            // in 4.3 billion.
            if (word.text.size() >= 4) {
                EXPECT_TRUE(filesContaining(word.text.toUtf8()).isEmpty()) << word.text.toStdString();
            }
        }
    }
    // Finds the sample of greatest magnitude. A stretch of silence would be mere zeros, which can
    // be found in many files and would prove nothing, so the search below needs a stretch with
    // sound in it.
    const qsizetype loudest = [&] {
        const auto *samples = reinterpret_cast<const float *>(audio.pcm.constData());
        qsizetype best = 0;
        for (qsizetype i = 0; i < audio.pcm.size() / qsizetype(sizeof(float)); ++i)
            if (std::abs(samples[i]) > std::abs(samples[best]))
                best = i;
        return best;
    }();
    // A sample takes 4 bytes, so 512 bytes are 128 samples, beginning 64 before the loudest or at
    // the start of the audio. With the loudest at sample 10000 the stretch covers bytes 39744 to
    // 40255.
    const QByteArray loudStretch = audio.pcm.mid(std::max<qsizetype>(0, loudest - 64) * 4, 512);
    // Near the end of the audio mid returns fewer bytes than asked for. An empty or very short
    // stretch would make the search meaningless, so the length is checked first.
    ASSERT_EQ(loudStretch.size(), 512);
    EXPECT_TRUE(filesContaining(loudStretch).isEmpty());
}

// The save is made to fail twice and then to succeed. Calling stop again is the way to retry, and
// the speakers may be reported only after the attempt that worked, and only once.
TEST_F(StreamingOrvellaServiceTest, FailedSaveIsKeptNotReportedAsSuccessAndRetried)
{
    auto service = makeService();
    // What reaches speaker identification, in order.
    QStringList reported;
    QList<SessionSpeakerBundle> bundles;
    service->onSessionEndWithSpeakers = [&](const SessionSpeakerBundle &bundle) {
        reported << QStringLiteral("speakers");
        bundles.append(bundle);
    };
    // The offer is a coroutine, so its session id is taken by value: the copy lives in the
    // coroutine's frame and does not depend on the caller's string.
    service->offerSessionForSpeakerRefinement = [&](QString sessionId, double duration) -> QCoro::Task<bool> {
        reported << QStringLiteral("offer %1").arg(sessionId);
        EXPECT_GT(duration, 1.0);
        co_return true;
    };
    const QString words = speechFile(QStringLiteral("words.wav"), microphoneSentence);
    awaitTask(service->start([] { return true; }));
    const QString id = *service->currentSessionId();
    runEventsUntil([] { return false; }, 300);
    playTogether({{devices->micFeedSink, words}});
    runEventsUntil([] { return false; }, 1500);

    // A folder takes the place of the transcript file, which makes writing the file fail for any
    // user; taking away write permission would not stop root. Creating it also shows that no
    // transcript has been written so far, since mkpath fails where a file of that name exists.
    const QString transcript = sessionFile(id, SessionService::transcriptFileName());
    ASSERT_TRUE(QDir().mkpath(transcript)); // the sealed transcript cannot be written
    awaitTask(service->stop());
    ASSERT_NE(service->sessionSaveFailure(), nullptr);
    EXPECT_FALSE(service->sessionSaveFailure()->localizedDescription().isEmpty());
    EXPECT_TRUE(service->hasActiveOrPendingSession()) << "the session waits for another attempt";
    EXPECT_TRUE(service->hasUnsavedTranscript());
    // The recording has ended although its session has not: running and having a pending session
    // are separate questions after a failed save.
    EXPECT_FALSE(service->state().isRunning());
    EXPECT_EQ(service->currentSessionId(), id);
    EXPECT_TRUE(awaitTask(this->service->loadSession(id))->isActive) << "not marked as saved";
    EXPECT_ANY_THROW(awaitTask(service->start([] { return true; }))) << "no new recording over an unsaved one";

    // A second failure is reported again.
    awaitTask(service->stop());
    EXPECT_NE(service->sessionSaveFailure(), nullptr);
    // Speakers are reported some turns of the event loop after stop, as the wait further down
    // shows. Without these turns a wrong report would come too late to be noticed here.
    runEventsUntil([] { return false; }, 300);
    EXPECT_TRUE(reported.isEmpty()) << "an unsaved session has no speakers to report";

    // With the folder gone, the next stop can write the transcript that the service has held since
    // the first attempt.
    ASSERT_TRUE(QDir(transcript).removeRecursively());
    awaitTask(service->stop());
    EXPECT_EQ(service->sessionSaveFailure(), nullptr);
    ASSERT_TRUE(runEventsUntil([&] { return reported.size() >= 2; }, 10000));
    // The speakers found during the recording come first, then the session is offered for
    // refinement. Exactly these two entries also mean that the failed attempts left no reports
    // behind to be sent later.
    EXPECT_EQ(reported, (QStringList{QStringLiteral("speakers"), QStringLiteral("offer ") + id}));
    ASSERT_EQ(bundles.size(), 1);
    EXPECT_EQ(bundles.first().sessionId, id);
    EXPECT_TRUE(bundles.first().analyzedDuringRecording);
    EXPECT_EQ(bundles.first().speakerCount(), 1) << "the words heard are one speaker's";
    // Only the microphone's device was played into, so activity on the other source would be an
    // invention.
    for (const auto &interval : bundles.first().activityIntervals)
        EXPECT_EQ(interval.source, AudioSource::microphone);
    EXPECT_FALSE(service->hasActiveOrPendingSession());
    const auto record = awaitTask(this->service->loadSession(id));
    ASSERT_TRUE(record.has_value());
    EXPECT_FALSE(record->isActive);
    EXPECT_GT(record->duration, 1.0);
    EXPECT_TRUE(record->hasAudio()) << "a quiet recording keeps its silence";
}

TEST_F(StreamingOrvellaServiceTest, TheSpeakersRightAfterTheRecordingFollowTheVoicesNotTheUtterances)
{
    // The other side of a call, heard as system audio. The recording's speech detection ends an
    // utterance only at a pause of half a second or at its longest utterance, so in lively talk
    // neither follows the voices: two people answering each other without a pause share
    // utterances, and one person talking on with short breaths is cut at arbitrary points.
    struct Case
    {
        const char *name;
        QStringList voices;       // answer a is spoken by voices[a % size]
        std::vector<double> lengths; // seconds of each answer
        double pause;             // seconds between answers
    };
    // With two voices the answers alternate: voice 0 has answers 0, 2, 4 and 6, voice 1 the
    // others. The 0.2 seconds in the second case are too short to end an utterance, which takes
    // half a second.
    const std::vector<Case> cases{
        {"two voices answering each other without a pause", {QStringLiteral("en+m3"), QStringLiteral("en+f2")},
         {2.6, 3.0, 2.4, 3.2, 2.8, 2.5, 3.1, 2.7}, 0.0},
        {"one voice talking on with short breaths", {QStringLiteral("en+m3")}, {3.4, 2.9, 3.6, 3.1, 3.3, 2.8, 3.5, 3.0}, 0.2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> call;
        std::vector<std::pair<double, int>> changes; // (second, voice) of each answer
        for (const double length : c.lengths) {
            // The number of answers placed so far is the index of this one, and it picks both the
            // voice and the text. With two voices answer 3 gets voice 1; with one voice the
            // remainder is 0 each time. There must be at least as many evaluation texts as
            // lengths.
            const int voice = int(changes.size()) % int(c.voices.size());
            const std::vector<float> sentence =
                synthesiseVoice(c.voices[voice], evaluationTexts().at(qsizetype(changes.size())));
            // The near silence at the start of the synthesised sentence is skipped. It would
            // otherwise put a pause into the case that has none, and the time noted for the answer
            // would be earlier than its voice.
            size_t first = 0;
            while (first < sentence.size() && std::abs(sentence[first]) < 1e-3f)
                ++first;
            // An answer is cut to its planned length, 2.6 seconds being 41600 samples, or ends
            // with the sentence if that is shorter. The start times are therefore taken from the
            // samples really in the call, not added up from the lengths.
            const size_t count = std::min(sentence.size() - first, size_t(length * 16000));
            ASSERT_GT(count, size_t(2 * 16000));
            if (!changes.empty())
                call.insert(call.end(), size_t(c.pause * 16000), 0.0f);
            // Noted after the pause has been inserted, so that the time is that of the voice and
            // the pause belongs to the answer before.
            changes.emplace_back(double(call.size()) / 16000, voice);
            call.insert(call.end(), sentence.begin() + qsizetype(first), sentence.begin() + qsizetype(first + count));
        }
        call.insert(call.end(), 16000, 0.0f);
        const QString raw = QDir(speech.path()).filePath(QStringLiteral("call.f32"));
        const QString wav = QDir(speech.path()).filePath(QStringLiteral("call.wav"));
        {
            // The inner block closes the file at its end, which writes out what is still buffered
            // before sox reads it.
            QFile file(raw);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(reinterpret_cast<const char *>(call.data()), qsizetype(call.size() * sizeof(float)));
        }
        int code = -1;
        // The raw file has no header, so sox has to be told the sample format, the rate and the
        // number of channels.
        runCommand(QStringLiteral("sox"),
                   {QStringLiteral("-t"), QStringLiteral("f32"), QStringLiteral("-r"), QStringLiteral("16000"),
                    QStringLiteral("-c"), QStringLiteral("1"), raw, QStringLiteral("-b"), QStringLiteral("16"), wav},
                   &code);
        ASSERT_EQ(code, 0);

        OrvellaConfiguration configuration;
        configuration.captureMicrophone = false;
        auto service = makeService(configuration);
        QList<SessionSpeakerBundle> bundles;
        service->onSessionEndWithSpeakers = [&](const SessionSpeakerBundle &bundle) { bundles.append(bundle); };
        awaitTask(service->start([] { return true; }));
        runEventsUntil([] { return false; }, 300);
        playTogether({{devices->speakerSink, wav}});
        runEventsUntil([] { return false; }, 1200);
        awaitTask(service->stop());
        ASSERT_EQ(service->sessionSaveFailure(), nullptr);
        // The speakers are reported after stop has returned, so their arrival is waited for
        // separately.
        ASSERT_TRUE(runEventsUntil([&] { return !bundles.isEmpty(); }, 30000));

        const SessionSpeakerBundle &bundle = bundles.first();
        EXPECT_TRUE(bundle.analyzedDuringRecording);
        ASSERT_EQ(bundle.speakerCount(), c.voices.size()) << "one speaker per voice";
        for (const auto &interval : bundle.activityIntervals)
            EXPECT_EQ(interval.source, AudioSource::systemAudio);
        // A single voice has no turns to compare; for it the speaker count above is the whole
        // test.
        if (c.voices.size() < 2)
            continue;
        // The speakers take turns as the voices do: each answer is mostly one speaker's, and the
        // other's from one answer to the next.
        QStringList speakerOfAnswer;
        // The recording begins before the player does, so the call's times are shifted by the
        // start of the first interval, which has to be the earliest. If that is 0.8, an answer 2.6
        // seconds into the call is looked for from 3.4 on.
        const double heardFrom = bundle.activityIntervals.isEmpty() ? 0 : bundle.activityIntervals.first().start;
        for (size_t a = 0; a < changes.size(); ++a) {
            const double from = heardFrom + changes[a].first;
            // An answer lasts until the next one begins. The last has no successor and ends where
            // the second of silence added to the call begins, hence the 1 taken off.
            const double to = heardFrom + (a + 1 < changes.size() ? changes[a + 1].first : double(call.size()) / 16000 - 1);
            QHash<QString, double> seconds;
            // Adds up how long each speaker is active within the answer. An answer from 3.4 to 6.4
            // and an interval from 5.0 to 7.0 share 1.4 seconds; where the two do not meet the
            // difference is negative and counts as 0.
            for (const auto &interval : bundle.activityIntervals)
                if (interval.kind == SpeakerActivityKind::speaker)
                    seconds[interval.speakerId] += std::max(0.0, std::min(to, interval.end) - std::max(from, interval.start));
            QString most;
            for (auto it = seconds.cbegin(); it != seconds.cend(); ++it)
                if (most.isEmpty() || it.value() > seconds.value(most))
                    most = it.key();
            speakerOfAnswer << most;
        }
        // Speaker ids are arbitrary, so answers are compared with each other: a % 2 is the first
        // answer of the same voice. Answers 0 and 1 agree with themselves, and of the eight one
        // may go to the wrong speaker.
        int agreeing = 0;
        for (qsizetype a = 0; a < speakerOfAnswer.size(); ++a)
            agreeing += !speakerOfAnswer[a].isEmpty() && speakerOfAnswer[a] == speakerOfAnswer[a % 2] ? 1 : 0;
        // Needed besides the count of agreeing answers, because one speaker for the whole call
        // would agree everywhere.
        EXPECT_NE(speakerOfAnswer[0], speakerOfAnswer[1]) << speakerOfAnswer.join(QLatin1Char(' ')).toStdString();
        EXPECT_GE(agreeing, speakerOfAnswer.size() - 1) << speakerOfAnswer.join(QLatin1Char(' ')).toStdString();
    }
}

// First come starts that must fail and leave nothing behind, then one with a single source
// missing, which must go on and say so.
TEST_F(StreamingOrvellaServiceTest, StartsThatCannotCaptureLeaveNoSessionAndMissingSourcesWarn)
{
    struct Case
    {
        const char *name;
        bool microphone;
        bool systemAudio;
        bool authorize;
        bool expectStart;
    };
    for (const auto &c : {Case{"capture refused by the caller", true, true, false, false},
                          Case{"no source selected", false, false, true, false}}) {
        OrvellaConfiguration configuration;
        configuration.captureMicrophone = c.microphone;
        configuration.captureSystemAudio = c.systemAudio;
        auto service = makeService(configuration);
        // The counter belongs to the fixture and runs on over all its services, so each case
        // compares with the value before it. An attempt counts even when the start fails.
        const int before = attempts;
        EXPECT_ANY_THROW(awaitTask(service->start([&] { return c.authorize; }))) << c.name;
        EXPECT_EQ(attempts, before + 1) << c.name;
        EXPECT_FALSE(service->hasActiveOrPendingSession()) << c.name;
        EXPECT_FALSE(service->currentSessionId().has_value()) << c.name;
        EXPECT_EQ(stores.sessionIndex->sessionCount(), 0) << c.name << ": no session is left behind";
        EXPECT_EQ(service->state(), ServiceState::idle()) << c.name;
    }
    {
        auto service = makeService();
        // The loop above accepts any exception; a refusal by the caller must be a cancellation in
        // particular, so that it can be told from a capture that failed.
        EXPECT_THROW(awaitTask(service->start([] { return false; })), CancellationError);
    }

    // The microphone is missing, the system audio records: a warning, never a silent fallback.
    auto service = makeService({}, QStringLiteral("orvella_no_such_microphone"));
    awaitTask(service->start([] { return true; }));
    EXPECT_TRUE(service->state().isRunning());
    ASSERT_TRUE(service->captureWarning().has_value());
    // A warning that names no source is read as system audio here, which makes the comparison fail
    // instead of passing unnoticed.
    EXPECT_EQ(service->captureWarning()->source().value_or(AudioSource::systemAudio), AudioSource::microphone)
        << service->captureWarning()->localizedDescription().toStdString();
    ASSERT_FALSE(warnings.isEmpty());
    EXPECT_EQ(warnings.last(), service->captureWarning());
    // Ends the recording and saves it as stop does, but the state left behind is the error with
    // its message, not idle.
    awaitTask(service->stopDueToError(QStringLiteral("Permissions revoked")));
    EXPECT_EQ(service->state(), ServiceState::error(QStringLiteral("Permissions revoked")));
    EXPECT_EQ(service->sessionSaveFailure(), nullptr);
    EXPECT_EQ(stores.sessionIndex->sessionCount(), 1) << "what was recorded is saved";
}

TEST_F(StreamingOrvellaServiceTest, StopsDuringAStartAndOverlappingStopsSettleOnce)
{
    auto service = makeService();
    QStringList order;
    // These lambdas are coroutines that use their captures after being suspended. The captures
    // live in the lambda object, not in the coroutine's frame, so each lambda needs a name and
    // must outlive the tasks made from it.
    auto runStart = [&]() -> QCoro::Task<> {
        auto starting = service->start([] { return true; });
        co_await starting;
        order << QStringLiteral("started");
    };
    auto runStop = [&](QString name) -> QCoro::Task<> {
        auto stopping = service->stop();
        co_await stopping;
        order << name << (service->hasActiveOrPendingSession() ? QStringLiteral("still active") : QStringLiteral("idle"));
    };
    // The stops arrive while the start still loads the model and opens the session.
    auto start = runStart();
    // Calling a coroutine runs it up to its first suspension, and none of the three is waited for
    // before the next is called, so both stops meet a start that is still under way.
    auto first = runStop(QStringLiteral("first stop"));
    auto second = runStop(QStringLiteral("second stop"));
    // One string comes from the start and two from each stop, so five mean that all three have
    // finished.
    ASSERT_TRUE(runEventsUntil([&] { return order.size() == 5; }, 30000)) << order.join(", ").toStdString();
    EXPECT_EQ(order, (QStringList{"started", "first stop", "idle", "second stop", "idle"}));

    EXPECT_EQ(stores.sessionIndex->sessionCount(), 1) << "one recording, saved once";
    const auto id = service->currentSessionId();
    EXPECT_FALSE(id.has_value());
    ASSERT_GE(states.size(), 2);
    // The early stops do not make the start vanish: it is carried through to running first, and
    // then stopped.
    EXPECT_TRUE(states.first().isRunning());
    EXPECT_EQ(states.last(), ServiceState::idle());
    EXPECT_EQ(service->sessionSaveFailure(), nullptr);
}

// A recording process killed mid-session: the next start of the application finds the session
// with its transcript and audio up to the last chunk written.
TEST_F(StreamingOrvellaServiceTest, KilledRecordingProcessLeavesAReadableSession)
{
    const QString microphoneSpeech = speechFile(QStringLiteral("mic.wav"), microphoneSentence);
    // The child opens the same library folder with the same key, so that this process can read
    // afterwards what it wrote. The key is passed as hex because an environment variable cannot
    // hold arbitrary bytes, such as a zero.
    const QString masterKeyHex = QString::fromLatin1(keys->libraryMasterKey().toHex());
    closeLibrary(); // the recording process owns the library now

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ORVELLA_RECORDING_CHILD_DIR"), dir.path());
    environment.insert(QStringLiteral("ORVELLA_RECORDING_CHILD_KEY"), masterKeyHex);
    environment.insert(QStringLiteral("ORVELLA_RECORDING_CHILD_MIC"), devices->micSource);
    environment.insert(QStringLiteral("ORVELLA_RECORDING_CHILD_SINK"), devices->speakerSink);
    child.setProcessEnvironment(environment);
    // Standard output carries the child's messages, so error output is kept out of it and is at
    // hand for the failure text.
    child.setProcessChannelMode(QProcess::SeparateChannels);
    // Runs this same test program with a single test selected. A disabled test is left out even
    // when the filter names it, so both arguments are needed.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_also_run_disabled_tests"),
                 QStringLiteral("--gtest_filter=RecordingChildProcess.DISABLED_RecordsUntilKilled")});
    ASSERT_TRUE(child.waitForStarted(10000));

    QString sessionId;
    QStringList entryTexts;
    QByteArray pending;
    // Output arrives in pieces that need not end at a line's end, so whatever follows the last
    // newline stays in pending. "@@ ENT" followed by "RY pizza" and a newline is read as one
    // entry. The 8 and 6 below are the lengths of the message words with their space.
    auto readChild = [&] {
        pending += child.readAllStandardOutput();
        int newline;
        while ((newline = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(newline));
            pending.remove(0, newline + 1);
            if (!line.startsWith(childLinePrefix()))
                continue;
            const QString message = line.mid(childLinePrefix().size());
            if (message.startsWith(QLatin1String("SESSION ")))
                sessionId = message.mid(8);
            else if (message.startsWith(QLatin1String("ENTRY ")))
                entryTexts << message.mid(6);
        }
    };
    // A child that ends early also ends the wait, so that its error output is shown at once and
    // not after a minute.
    ASSERT_TRUE(runEventsUntil([&] { readChild(); return !sessionId.isEmpty() || child.state() == QProcess::NotRunning; }, 60000));
    ASSERT_FALSE(sessionId.isEmpty()) << child.readAllStandardError().toStdString();

    playTogether({{devices->micFeedSink, microphoneSpeech}});
    // The speech may reach the recorder as more than one utterance (a pause in what the player
    // delivers on a busy machine cuts it), each transcribed on its own: the recorder is killed
    // once it has reported the words, not after its first utterance. Speech cut apart that way
    // can be heard as other words; what matters here is that whatever was reported survives the
    // kill, so a reported entry that stops changing will do.
    qsizetype reported = 0;
    QElapsedTimer unchanged;
    EXPECT_TRUE(runEventsUntil(
        [&] {
            readChild();
            if (entryTexts.size() != reported) {
                reported = entryTexts.size();
                unchanged.restart();
            }
            const bool settledOnSomething = reported > 0 && unchanged.isValid() && unchanged.elapsed() > 15000;
            // The words are counted over all entries together, since the sentence may have been
            // cut into several. A child that has ended by itself stops the wait too.
            return recognisedCount(entryTexts.join(QLatin1Char(' ')), microphoneWords) >= 3 || settledOnSomething
                   || child.state() == QProcess::NotRunning;
        },
        90000))
        << "the child transcribed: " << entryTexts.join(QStringLiteral(" | ")).toStdString();
    ASSERT_FALSE(entryTexts.isEmpty()) << "the child transcribed nothing before it was killed";
    runEventsUntil([] { return false; }, 1500); // a little more audio reaches its file

    child.kill(); // SIGKILL: nothing is flushed or finished
    ASSERT_TRUE(child.waitForFinished(10000));
    // What the child wrote before it was killed is still in the pipe. Entries reported since the
    // last read must be counted as well, as the library is held to them below.
    readChild();

    openLibrary();
    const QString transcriptFile = sessionFile(sessionId, SessionService::transcriptFileName());
    // Without a sealed transcript, the entries read below can only come from what was stored while
    // the recording was running.
    EXPECT_FALSE(QFileInfo::exists(transcriptFile)) << "the child never got to seal its transcript";
    auto restarted = makeManager();
    EXPECT_EQ(awaitTask(restarted->recoverInterruptedSessions()), QStringList{sessionId});

    const QList<TranscriptEntry> entries = awaitTask(service->loadTranscriptEntries(sessionId));
    // The library may hold more than was reported, because the kill can fall between storing an
    // entry and printing it. It may not hold less, and the order must be the same.
    ASSERT_GE(entries.size(), entryTexts.size()) << "every entry the child reported is in the session";
    for (int i = 0; i < entryTexts.size(); ++i)
        EXPECT_EQ(entries.at(i).text, entryTexts.at(i));
    EXPECT_FALSE(textOf(entries, AudioSource::microphone).trimmed().isEmpty()) << "the speech is the microphone's";

    const RetainedAudio audio = awaitTask(service->readRetainedAudio(sessionId, CancellationToken::none()));
    // The audio has no proper end after the kill. It must be readable all the same, but be marked
    // as cut off.
    EXPECT_TRUE(audio.isTruncated);
    const double seconds = double(audio.pcm.size()) / sizeof(float) / kCaptureSampleRate;
    EXPECT_GE(seconds, 2.0) << "the audio up to the last chunk";
    const auto record = awaitTask(service->loadSession(sessionId));
    ASSERT_TRUE(record.has_value());
    EXPECT_FALSE(record->isActive);
    // Both are whole numbers of bytes, so a tolerance of 0.5 demands that they are equal: recovery
    // has recorded the size of the audio that can really be read.
    EXPECT_NEAR(double(*record->audioSize), double(audio.pcm.size()), 0.5);
}

// The recording process of the test above; runs only when that test starts it.
TEST(RecordingChildProcess, DISABLED_RecordsUntilKilled)
{
    // The variable is set only by the parent test. A run that includes disabled tests for another
    // reason leaves here, before it opens anything.
    const QString directory = qEnvironmentVariable("ORVELLA_RECORDING_CHILD_DIR");
    if (directory.isEmpty())
        ORVELLA_SKIP_NOT_APPLICABLE() << "started by KilledRecordingProcessLeavesAReadableSession";
    auto keys = std::make_shared<FixedKeyProvider>(QByteArray::fromHex(qgetenv("ORVELLA_RECORDING_CHILD_KEY")));
    auto memory = std::make_shared<SpeakerMemoryService>();
    // Builds by hand what the fixture provides elsewhere, from the folder, key and devices the
    // parent passed on. The devices stay the parent's, which plays the speech into them.
    const EncryptedLibraryStores stores = awaitTask(LibraryStartup::open(directory, keys, memory));
    auto manager = std::make_shared<TranscriptManager>(std::nullopt, keys, stores.sessionIndex);
    auto capture = std::make_shared<SoundServerAudioCapture>(qEnvironmentVariable("ORVELLA_RECORDING_CHILD_MIC"),
                                                             qEnvironmentVariable("ORVELLA_RECORDING_CHILD_SINK"));
    StreamingOrvellaService service(OrvellaConfiguration{}, capture, manager);
    service.onSegmentCountChanged = [&](int count) {
        // The callback brings only a count, so the text is read from the manager's last entry. At
        // a count of 0 there may be no entry, and last must not be called on an empty list.
        if (count > 0)
            childSays(QStringLiteral("ENTRY ") + manager->entries().last().text);
    };
    awaitTask(service.start([] { return true; }));
    // Sent only after the start has finished. The parent plays its speech when it reads this line,
    // so nothing is spoken before the capture runs.
    childSays(QStringLiteral("SESSION ") + service.currentSessionId().value_or(QString()));
    runEventsUntil([] { return false; }, 120000); // ended by the parent long before
    ADD_FAILURE() << "the recording process was not killed";
}

// The program may end while the transcription model is still being loaded ahead of a
// recording (a quit or SIGTERM right after start-up). The load must be over before the
// process's static objects go: the loading thread uses them.
TEST(StreamingOrvellaServiceExitTest, AProgramEndingWhileTheModelLoadsEndsCleanly)
{
    ASSERT_TRUE(WhisperModel::builtIn().isAvailableForUse()) << "the built-in model must be installed";
    // Whether the loading thread still runs when the static objects go is a matter of timing, so
    // one good run would say little.
    for (int run = 0; run < 3; ++run) {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ORVELLA_SERVICE_EXIT_CHILD"), QStringLiteral("1"));
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_also_run_disabled_tests"),
                     QStringLiteral("--gtest_filter=StreamingOrvellaServiceExitChild.DISABLED_EndsWhileTheModelLoads")});
        ASSERT_TRUE(child.waitForFinished(120000));
        const QString output = QString::fromUtf8(child.readAllStandardOutput());
        const QString errors = QString::fromUtf8(child.readAllStandardError());
        // Without this line the checks below would prove nothing: a child whose filter matches no
        // test, or whose test is skipped, ends with code 0 as well.
        ASSERT_TRUE(output.contains(childLinePrefix() + QStringLiteral("LOADING"))) << output.toStdString() << errors.toStdString();
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << errors.toStdString();
        EXPECT_EQ(child.exitCode(), 0) << errors.toStdString();
        // Qt only prints a warning when a locked mutex is destroyed, which changes neither the
        // exit status nor the code, so the text has to be searched for.
        EXPECT_FALSE(errors.contains(QStringLiteral("destroying locked mutex"))) << errors.toStdString();
    }
}

// A preload whose service goes while the model loads ends with the service, at once: the
// program may have no event loop turn left to resume it, and a task left suspended holds its
// engine for ever. A turn of the loop afterwards (which would have resumed it) touches nothing.
TEST(StreamingOrvellaServicePreloadTest, APreloadStillLoadingEndsWithItsService)
{
    ASSERT_TRUE(WhisperModel::builtIn().isAvailableForUse()) << "the built-in model must be installed";
    // There is no session index here, and the capture gets empty device names: the test ends
    // before any recording would begin.
    auto manager = std::make_shared<TranscriptManager>(std::nullopt, std::make_shared<FixedKeyProvider>(), nullptr);
    auto service = std::make_unique<StreamingOrvellaService>(
        OrvellaConfiguration{}, std::make_shared<SoundServerAudioCapture>(QString(), QString()), manager);
    QCoro::Task<> preload = service->preloadModelIfNeeded();
    // If the load were over already, nothing would be suspended when the service goes, and the
    // test would pass without testing anything.
    ASSERT_FALSE(preload.isReady()) << "the load was expected to take a turn of the event loop at least";
    service.reset();
    // No event is handled between the reset and this check, so the task must have been ended by
    // the destruction itself.
    EXPECT_TRUE(preload.isReady()) << "the preload is still suspended after its service was destroyed";
    runEventsUntil([] { return false; }, 50);
    EXPECT_TRUE(preload.isReady());
}

// So does a start waiting for its model: it ends as cancelled when its service goes, at once,
// without asking to capture or touching the service, and a later turn of the loop (which would
// have resumed it) touches nothing either.
TEST(StreamingOrvellaServicePreloadTest, AStartStillLoadingItsModelEndsWithItsService)
{
    ASSERT_TRUE(WhisperModel::builtIn().isAvailableForUse()) << "the built-in model must be installed";
    auto manager = std::make_shared<TranscriptManager>(std::nullopt, std::make_shared<FixedKeyProvider>(), nullptr);
    auto service = std::make_unique<StreamingOrvellaService>(
        OrvellaConfiguration{}, std::make_shared<SoundServerAudioCapture>(QString(), QString()), manager);
    // Shows whether the start went on to its next step after the model. The callback refuses in
    // any case, so even a start that wrongly goes on would not begin to record.
    bool captureAsked = false;
    QCoro::Task<> start = service->start([&] {
        captureAsked = true;
        return false;
    });
    ASSERT_FALSE(start.isReady()) << "the load was expected to take a turn of the event loop at least";
    service.reset();
    ASSERT_TRUE(start.isReady()) << "the start is still suspended after its service was destroyed";
    // A task cannot be copied, so it is moved into awaitTask, which passes on the exception the
    // start ended with.
    EXPECT_THROW(awaitTask(std::move(start)), CancellationError);
    EXPECT_FALSE(captureAsked) << "a start went on after its service was destroyed";
    runEventsUntil([] { return false; }, 50);
    EXPECT_FALSE(captureAsked);
    EXPECT_FALSE(manager->currentSessionId()) << "a session was begun for a service that is gone";
}

// A preload that sees its model loaded leaves the engine in service, and a second one finds
// it there without loading again.
TEST(StreamingOrvellaServicePreloadTest, APreloadPutsItsEngineInService)
{
    ASSERT_TRUE(WhisperModel::builtIn().isAvailableForUse()) << "the built-in model must be installed";
    auto manager = std::make_shared<TranscriptManager>(std::nullopt, std::make_shared<FixedKeyProvider>(), nullptr);
    StreamingOrvellaService service(OrvellaConfiguration{}, std::make_shared<SoundServerAudioCapture>(QString(), QString()),
                                    manager);
    ASSERT_FALSE(service.transcriptionEngine());
    QCoro::Task<> preload = service.preloadModelIfNeeded();
    ASSERT_TRUE(runEventsUntil([&] { return preload.isReady(); }, 120000));
    const auto engine = service.transcriptionEngine();
    ASSERT_TRUE(engine);
    EXPECT_TRUE(engine->isModelLoaded());
    QCoro::Task<> again = service.preloadModelIfNeeded();
    // Ready without a single turn of the event loop, which a load would have needed. The engine
    // being the same object shows that it was not replaced either.
    EXPECT_TRUE(again.isReady()) << "a loaded model is loaded again";
    EXPECT_EQ(service.transcriptionEngine(), engine);
}

// The process of the test above; runs only when that test starts it.
TEST(StreamingOrvellaServiceExitChild, DISABLED_EndsWhileTheModelLoads)
{
    if (qEnvironmentVariable("ORVELLA_SERVICE_EXIT_CHILD").isEmpty())
        ORVELLA_SKIP_NOT_APPLICABLE() << "started by AProgramEndingWhileTheModelLoadsEndsCleanly";
    {
        // The manager and the service live in an inner block because std::exit does not destroy
        // the local variables of the functions it leaves. They have to be gone before it is
        // called, as in a program that ends in the normal way.
        auto manager = std::make_shared<TranscriptManager>(std::nullopt, std::make_shared<FixedKeyProvider>(), nullptr);
        StreamingOrvellaService service(OrvellaConfiguration{}, std::make_shared<SoundServerAudioCapture>(QString(), QString()),
                                        manager);
        service.preloadModelIfNeeded(); // runs on
        // Gives the load a moment to get under way. A much longer wait could let it finish, and
        // the end of the program would no longer fall into it.
        runEventsUntil([] { return false; }, 20);
        childSays(QStringLiteral("LOADING"));
    }
    // The end of the program: its static objects are destroyed now.
    std::exit(0);
}
