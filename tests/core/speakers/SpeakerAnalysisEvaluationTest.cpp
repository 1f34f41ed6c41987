// The speaker analysis judged on synthetic meetings: espeak-ng voices (none of them in the
// extractor's reference set) take turns of half a second to twenty seconds, at two speeds,
// with and without pauses between them; the sessions are stored in a real library and analysed
// from there. Pass thresholds, per session: the right number of speakers, one speaker per
// voice, purity at least 0.95, coverage at least 0.90, at most 0.10 of the speech unassigned.
// Across sessions: a voice enrolled in one session scores at least 0.80 against itself in
// another (new texts) and below 0.5 against every other voice (the matching's calibrated
// scores), also after Opus compression.

#include "core/library/SpeakerMemoryService.h"
#include "core/compression/AudioPayloadDecoder.h"
#include "core/playback/ImportedAudioPlaybackProvider.h"
#include "core/speakers/NeuralDiarizationService.h"
#include "core/speakers/SessionDiarizationService.h"
#include "core/speakers/SpeakerEmbeddingExtractor.h"
#include "core/speakers/SpeakerLabelingService.h"
#include "core/speakers/SpeakerMatchingService.h"
#include "core/speakers/SpeakerSessionFixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

using namespace orvella;
using namespace orvella::core;
using namespace orvella::test;

namespace {

// Long sentences of the first and of the second text pool (the second is new to a voice
// enrolled from the first); 8 and 9 are the short "Yes." and "Right, okay.", 10 a long one.
const QList<int> kFirstPool{0, 1, 2, 3, 4, 5, 6, 7};
const QList<int> kSecondPool{12, 13, 14, 15, 16, 17, 11};

QList<ScriptedTurn> meetingScript(int voices, const QList<int> &pool)
{
    const double pauses[] = {0.05, 0.3, 0.6, 0.1, 0.4};
    const int turns = voices * 4;
    QList<ScriptedTurn> script;
    for (int i = 0; i < turns; ++i) {
        ScriptedTurn turn;
        turn.voice = (i + i / voices) % voices;
        turn.wordsPerMinute = i % 2 ? 180 : 140;
        turn.pauseBefore = pauses[i % 5];
        if (i % 5 == 4)
            turn.texts = {8 + (i / 5) % 2}; // half a second to a second: too short to tell
        else if (i == 2)
            turn.texts = {10, pool.at(i % pool.size())}; // about twenty seconds in one turn
        else
            turn.texts = {pool.at(i % pool.size())};
        script.append(turn);
    }
    return script;
}

QStringList firstVoices(int count) { return orvella::testing::evaluationVoices().mid(0, count); }

// The library's audio as the analysis reads it, watched: how large the blocks it is handed are
// and how far the reading of the stored file had come when the first one arrived. Reading the
// audio whole fails the test.
class WatchedAudioProvider final : public AudioPlaybackProviding
{
public:
    explicit WatchedAudioProvider(std::shared_ptr<const AudioPlaybackProviding> inner)
        : m_inner(std::move(inner))
    {
    }
    std::optional<QString> audioRevision(const QString &id) const override { return m_inner->audioRevision(id); }
    bool hasAudio(const QString &id) const override { return m_inner->hasAudio(id); }
    std::optional<AudioPayloadFormat> payloadFormat(const QString &id) const override { return m_inner->payloadFormat(id); }
    QByteArray retrieveAudio(const QString &, const ProgressHandler &, const CancellationToken &) const override
    {
        ADD_FAILURE() << "the session's audio was read whole";
        return {};
    }
    void readAudioBlocks(const QString &id, const BlockHandler &consume, const ProgressHandler &progress,
                         const CancellationToken &token) const override
    {
        double read = 0;
        m_inner->readAudioBlocks(
            id,
            [&](std::span<const float> block) {
                if (!progressAtFirstBlock)
                    progressAtFirstBlock = read;
                largestBlock = std::max(largestBlock, block.size());
                consume(block);
            },
            [&](double value) {
                read = value;
                if (progress)
                    progress(value);
            },
            token);
    }

    mutable std::optional<double> progressAtFirstBlock;
    mutable size_t largestBlock = 0;

private:
    std::shared_ptr<const AudioPlaybackProviding> m_inner;
};

class SpeakerAnalysisEvaluationTest : public SpeakerLibraryFixture
{
protected:
    std::shared_ptr<SessionDiarizationService> analysis(std::shared_ptr<SpeakerMatchingService> matching = {},
                                                        bool voiceTurns = true) const
    {
        auto provider = std::make_shared<ImportedAudioPlaybackProvider>(keys, stores.sessionIndex);
        return std::make_shared<SessionDiarizationService>(
            provider, std::make_shared<SpeakerLabelingService>(),
            voiceTurns ? std::make_shared<NeuralDiarizationService>() : nullptr, std::move(matching));
    }

    SessionSpeakerBundle analyse(const SessionDiarizationService &service, const LibrarySession &session)
    {
        const QList<TranscriptEntry> entries = awaitTask(this->service->loadTranscriptEntries(session.id));
        std::vector<double> reported;
        const SessionSpeakerBundle bundle = service.analyzeSpeakers(
            session, entries, [&reported](double value) { reported.push_back(value); }, CancellationToken::none());
        EXPECT_FALSE(reported.empty());
        EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end())) << "progress went back";
        if (!reported.empty()) {
            EXPECT_GE(reported.front(), 0.0);
            EXPECT_DOUBLE_EQ(reported.back(), 1.0);
        }
        return bundle;
    }
};

} // namespace

TEST_F(SpeakerAnalysisEvaluationTest, FindsTheSpeakersOfMeetingsOfTwoToFourVoices)
{
    std::printf("\n%-34s %6s %6s %7s %9s %11s\n", "session", "true", "found", "purity", "coverage", "unassigned");
    int minute = 0;
    for (bool voiceTurns : {true, false}) {
        for (int voices : {2, 3, 4}) {
            const SyntheticSession spoken = speakSession(firstVoices(voices), meetingScript(voices, kFirstPool));
            const LibrarySession stored = storeSession(spoken, QDateTime(QDate(2026, 3, 2), QTime(9, minute++)));
            const SessionSpeakerBundle bundle = analyse(*analysis({}, voiceTurns), stored);
            const SpeakerScore score = scoreBundle(bundle, spoken);
            const QString name = QStringLiteral("%1 voices, %2 s, %3").arg(voices).arg(spoken.seconds(), 0, 'f', 0)
                                     .arg(voiceTurns ? QStringLiteral("voice turns") : QStringLiteral("entry turns"));
            std::printf("%-34s %6d %6d %7.3f %9.3f %11.3f\n", qPrintable(name), score.trueSpeakers, score.foundSpeakers,
                        score.purity, score.coverage, score.unassignedShare);
            EXPECT_EQ(bundle.sessionId, stored.id);
            EXPECT_EQ(bundle.usedVoiceTurns, voiceTurns);
            EXPECT_FALSE(bundle.analyzedCompressedAudio);
            EXPECT_EQ(score.foundSpeakers, score.trueSpeakers) << qPrintable(name);
            EXPECT_TRUE(score.oneSpeakerPerVoice) << qPrintable(name);
            EXPECT_GE(score.purity, 0.95) << qPrintable(name);
            EXPECT_GE(score.coverage, 0.90) << qPrintable(name);
            EXPECT_LE(score.unassignedShare, 0.10) << qPrintable(name);
            for (const SpeakerSessionData &speaker : bundle.speakerData) {
                EXPECT_EQ(speaker.source, AudioSource::systemAudio);
                EXPECT_EQ(speaker.embedding.size(), SpeakerEmbeddingExtractor::kDimension);
                EXPECT_FALSE(speaker.segments.isEmpty());
                EXPECT_FALSE(speaker.knownSpeakerMatch) << "no profile exists yet";
            }
        }
    }
}

TEST_F(SpeakerAnalysisEvaluationTest, RecognisesEachVoiceInAnotherSessionAlsoAfterCompression)
{
    const QStringList voices = orvella::testing::evaluationVoices();
    const SyntheticSession first = speakSession(voices, meetingScript(4, kFirstPool));
    const SyntheticSession second = speakSession(voices, meetingScript(4, kSecondPool));
    const LibrarySession firstStored = storeSession(first, QDateTime(QDate(2026, 3, 3), QTime(9, 0)));
    const LibrarySession secondStored = storeSession(second, QDateTime(QDate(2026, 3, 4), QTime(9, 0)));

    // Enrol every voice from the first session, named after the voice it mostly holds.
    const SessionSpeakerBundle enrolment = analyse(*analysis(), firstStored);
    const SpeakerScore firstScore = scoreBundle(enrolment, first);
    ASSERT_EQ(enrolment.speakerCount(), 4);
    ASSERT_TRUE(firstScore.oneSpeakerPerVoice);
    QHash<QUuid, int> voiceOfProfile;
    for (const SpeakerSessionData &speaker : enrolment.speakerData) {
        const int voice = firstScore.voiceOfSpeaker.at(speaker.speakerId);
        const StoredSpeaker profile = awaitTask(memory->enrollSpeaker(voices.at(voice), speaker.embedding,
                                                                      speaker.embeddingModelIdentifier,
                                                                      speaker.totalSpeechDuration));
        voiceOfProfile.insert(profile.id, voice);
    }
    const QList<StoredSpeaker> profiles = awaitTask(memory->listSpeakers());

    auto matching = std::make_shared<SpeakerMatchingService>(memory, 0.85f, 0.60f, 0.72f, 30.0);
    auto printAndCheck = [&](const SessionSpeakerBundle &bundle, const SyntheticSession &spoken, bool onlyFirstRow) {
        const SpeakerScore score = scoreBundle(bundle, spoken);
        EXPECT_TRUE(score.oneSpeakerPerVoice);
        std::printf("%-22s", "");
        for (const StoredSpeaker &profile : profiles)
            std::printf("%10s", qPrintable(profile.name));
        std::printf("\n");
        for (const SpeakerSessionData &speaker : bundle.speakerData) {
            const int voice = score.voiceOfSpeaker.at(speaker.speakerId);
            if (onlyFirstRow && voice != 0)
                continue;
            std::printf("%-22s", qPrintable((onlyFirstRow ? QStringLiteral("Opus ") : QString()) + voices.at(voice)));
            for (const StoredSpeaker &profile : profiles) {
                const float similarity =
                    SpeakerEmbeddingExtractor::score(SpeakerEmbeddingExtractor::identifier(), speaker.embedding, profile.embedding);
                std::printf("%10.3f", similarity);
                if (voiceOfProfile.value(profile.id) == voice)
                    EXPECT_GE(similarity, 0.80f) << qPrintable(voices.at(voice));
                else
                    EXPECT_LT(similarity, 0.5f) << qPrintable(voices.at(voice)) << " / " << qPrintable(profile.name);
            }
            std::printf("\n");
            // The matching service files the confident match under the right name.
            ASSERT_TRUE(speaker.knownSpeakerMatch);
            EXPECT_EQ(speaker.knownSpeakerMatch->speakerName, voices.at(voice));
            EXPECT_TRUE(speaker.knownSpeakerMatch->isConfident);
            EXPECT_EQ(speaker.knownSpeakerId, speaker.knownSpeakerMatch->speakerId);
        }
    };

    std::printf("\nsimilarity of the second session's speakers to the profiles enrolled from the first\n");
    const SessionSpeakerBundle recognised = analyse(*analysis(matching), secondStored);
    ASSERT_EQ(recognised.speakerCount(), 4);
    printAndCheck(recognised, second, false);

    // After the session's audio is compressed, the analysis still recognises the voice.
    AudioCompressConditions conditions;
    conditions.fidelityPolicy = AudioFidelityPolicy::compressAfterAnalysis;
    ASSERT_EQ(awaitTask(service->compressRetainedAudio(secondStored.id, conditions)), std::nullopt);
    const SessionSpeakerBundle compressed = analyse(*analysis(matching), *awaitTask(service->loadSession(secondStored.id)));
    EXPECT_TRUE(compressed.analyzedCompressedAudio);
    ASSERT_EQ(compressed.speakerCount(), 4);
    printAndCheck(compressed, second, true);
}

TEST_F(SpeakerAnalysisEvaluationTest, ACompressedSessionGivesTheSpeakersOfItsRawAudioReadInBlocks)
{
    const SyntheticSession spoken = speakSession(firstVoices(3), meetingScript(3, kFirstPool));
    std::printf("\n%-20s %6s %7s %9s %11s %12s\n", "audio", "found", "purity", "coverage", "unassigned", "first block");
    struct Case
    {
        const char *name;
        std::optional<AudioPayloadFormat> format; // none: raw
    };
    const std::vector<Case> cases{{"raw", std::nullopt},
                                  {"Opus speech", AudioPayloadFormat::opusSpeech},
                                  {"Opus high quality", AudioPayloadFormat::opusTransparent},
                                  {"Opus narrow band", AudioPayloadFormat::opusNarrowband}};
    std::optional<SpeakerScore> raw;
    int minute = 0;
    for (const Case &c : cases) {
        LibrarySession stored = storeSession(spoken, QDateTime(QDate(2026, 3, 5), QTime(9, minute++)));
        if (c.format) {
            AudioCompressConditions conditions;
            conditions.fidelityPolicy = AudioFidelityPolicy::compressAfterAnalysis;
            ASSERT_EQ(awaitTask(service->compressRetainedAudio(stored.id, conditions, *c.format)), std::nullopt) << c.name;
            stored = *awaitTask(service->loadSession(stored.id));
        }
        auto provider = std::make_shared<WatchedAudioProvider>(std::make_shared<ImportedAudioPlaybackProvider>(keys, stores.sessionIndex));
        const SessionDiarizationService service(provider, std::make_shared<SpeakerLabelingService>(),
                                                std::make_shared<NeuralDiarizationService>());
        const SessionSpeakerBundle bundle = analyse(service, stored);
        const SpeakerScore score = scoreBundle(bundle, spoken);
        std::printf("%-20s %6d %7.3f %9.3f %11.3f %12.2f\n", c.name, score.foundSpeakers, score.purity, score.coverage,
                    score.unassignedShare, provider->progressAtFirstBlock.value_or(-1));
        EXPECT_EQ(bundle.analyzedCompressedAudio, c.format.has_value()) << c.name;
        EXPECT_FALSE(bundle.audioWasIncomplete) << c.name;

        // Decoded as it is read: the first samples arrive while most of the file is still unread,
        // in blocks of at most ten seconds.
        ASSERT_TRUE(provider->progressAtFirstBlock.has_value()) << c.name;
        EXPECT_LT(*provider->progressAtFirstBlock, 0.5) << c.name;
        EXPECT_LE(provider->largestBlock, AudioPayloadDecoder::blockSamples) << c.name;

        if (!raw) {
            raw = score;
            continue;
        }
        // The same speakers as the raw audio: as many, each holding the same voice, within the
        // codec's error of the same speech.
        EXPECT_EQ(score.foundSpeakers, raw->foundSpeakers) << c.name;
        EXPECT_TRUE(score.oneSpeakerPerVoice) << c.name;
        std::set<int> voices, rawVoices;
        for (const auto &[speaker, voice] : score.voiceOfSpeaker)
            voices.insert(voice);
        for (const auto &[speaker, voice] : raw->voiceOfSpeaker)
            rawVoices.insert(voice);
        EXPECT_EQ(voices, rawVoices) << c.name;
        EXPECT_NEAR(score.purity, raw->purity, 0.03) << c.name;
        EXPECT_NEAR(score.coverage, raw->coverage, 0.03) << c.name;
        EXPECT_NEAR(score.unassignedShare, raw->unassignedShare, 0.03) << c.name;
    }
}
