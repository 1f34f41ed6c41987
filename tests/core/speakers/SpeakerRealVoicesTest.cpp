// The speaker analysis on real human voices held out from every fitting (RealVoiceEvaluation.h):
// the list of voices and its split, the conversations made of their clips, and a floor under a
// few of the figures that orvella_bench_SpeakerRealVoices prints in full. The floors are the
// figures measured when they were set, less a small allowance; they keep the analysis from
// getting worse on real people, and rise as it gets better.

#include "core/speakers/RealVoiceEvaluation.h"
#include "support/TestSession.h"

#include <gtest/gtest.h>

#include <QSet>

#include <set>

namespace realvoices = orvella::testing::realvoices;
namespace evaluation = orvella::testing::evaluation;

namespace {

class SpeakerRealVoicesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const QString why = realvoices::realVoicesUnavailable(); !why.isEmpty())
            ORVELLA_MISSING_SERVICE() << qPrintable(why);
    }
};

} // namespace

TEST(SpeakerRealVoiceListTest, RowsOfOneSpeakerMustAgreeOnSexAndSet)
{
    const QByteArray header = "speaker\tsex\tset\tlanguage\tkind\tband\tpackage\tclips\texcept\tsex_from\n";
    const realvoices::RealVoiceList good = realvoices::parseRealVoiceList(
        "# comment\n" + header + "a\tf\theldout\ten\tsentences\t16k\tp1\tx/*.g722 y/*.g722\tbeep,tone\tfolder\n"
        + "a\tf\theldout\tes\tsentences\t8k\tp2\tz/*.wav\t-\tfolder\n" + "b\tm\tfit\tde\tletters\t16k\tp3\tw/*.ogg\t-\t110 Hz\n");
    ASSERT_TRUE(good.error.isEmpty()) << qPrintable(good.error);
    ASSERT_EQ(good.speakers.size(), 2);
    EXPECT_TRUE(good.speakers[0].heldOut);
    EXPECT_EQ(good.speakers[0].clipSets.size(), 2);
    EXPECT_EQ(good.speakers[0].clipSets[0].globs, (QStringList{QStringLiteral("x/*.g722"), QStringLiteral("y/*.g722")}));
    EXPECT_TRUE(good.speakers[0].clipSets[0].except.contains(QStringLiteral("tone")));
    EXPECT_TRUE(good.speakers[0].clipSets[1].except.isEmpty());
    EXPECT_FALSE(good.speakers[1].heldOut);
    EXPECT_FALSE(good.speakers[1].speaksSentences());

    for (const QByteArray &second : {QByteArray("a\tf\tfit\tes\tsentences\t8k\tp2\tz/*.wav\t-\tfolder\n"),
                                     QByteArray("a\tm\theldout\tes\tsentences\t8k\tp2\tz/*.wav\t-\tfolder\n"),
                                     QByteArray("a\tf\tboth\tes\tsentences\t8k\tp2\tz/*.wav\t-\tfolder\n"),
                                     QByteArray("a\tf\theldout\tes\n")})
        EXPECT_FALSE(realvoices::parseRealVoiceList(header + "a\tf\theldout\ten\tsentences\t16k\tp1\tx/*.g722\t-\tf\n" + second)
                         .error.isEmpty())
            << second.constData();
}

TEST_F(SpeakerRealVoicesTest, TheSplitIsByPersonWithBothSexesAndConversationsOnEachSide)
{
    // Every person is on one side with all their clips (the list allows no other); each side
    // holds women and men, at least four people speaking whole sentences are held out (for
    // conversations of up to four), and the woman of the English and the Spanish prompts is
    // held out in both languages (the same person in another language).
    for (const bool heldOut : {false, true}) {
        const QList<realvoices::RealSpeaker> side = realvoices::realSpeakers(heldOut);
        QSet<QString> sexes;
        for (const realvoices::RealSpeaker &speaker : side) {
            sexes.insert(speaker.sex);
            EXPECT_GE(realvoices::clipsOf(speaker).size(), 7) << qPrintable(speaker.id);
        }
        EXPECT_TRUE(sexes.contains(QStringLiteral("f")) && sexes.contains(QStringLiteral("m"))) << heldOut;
        EXPECT_GE(side.size(), 12) << heldOut;
    }
    EXPECT_GE(realvoices::realSpeakers(true, true).size(), 4);
    const realvoices::RealSpeaker *allison = realvoices::realSpeaker(QStringLiteral("allison"));
    ASSERT_NE(allison, nullptr);
    EXPECT_TRUE(allison->heldOut);
    EXPECT_GT(realvoices::clipsOf(*allison, QStringLiteral("en")).size(), 100);
    EXPECT_GT(realvoices::clipsOf(*allison, QStringLiteral("es")).size(), 100);

    // A clip of each band and container decodes to 16 kHz: G.722, 8 kHz WAV, GSM and Ogg.
    QStringList clips;
    for (const QString &id : {QStringLiteral("allison"), QStringLiteral("menardi"), QStringLiteral("july"), QStringLiteral("klettres-fr")}) {
        const realvoices::RealSpeaker *speaker = realvoices::realSpeaker(id);
        ASSERT_NE(speaker, nullptr) << qPrintable(id);
        clips.append(realvoices::clipsOf(*speaker).first());
    }
    const std::vector<std::vector<float>> decoded = realvoices::decodeClips(clips);
    ASSERT_EQ(decoded.size(), size_t(clips.size()));
    for (qsizetype i = 0; i < clips.size(); ++i) {
        const double seconds = double(decoded[size_t(i)].size()) / 16000;
        EXPECT_GT(seconds, 0.3) << qPrintable(clips[i]);
        EXPECT_LT(seconds, 30) << qPrintable(clips[i]);
    }
}

namespace {

// The evaluation's conversations are what it says they are: the people of their plan in turns
// of 1 to 10 s, each after another person's, 0.1 to 0.6 s after it or starting 0.2 to 0.5 s
// before it ends; about a minute.
void expectTurnsAsPeopleTakeThem(const evaluation::Conversation &spoken, int people, std::vector<double> &lengths, int &overlapping)
{
    ASSERT_FALSE(spoken.truth.empty());
    EXPECT_EQ(spoken.voices, people);
    EXPECT_NEAR(double(spoken.samples.size()) / 16000, 60, 10);
    std::set<int> voices;
    for (size_t i = 0; i < spoken.truth.size(); ++i) {
        const evaluation::SpokenTurn &turn = spoken.truth[i];
        voices.insert(turn.voice);
        lengths.push_back(turn.end - turn.start);
        EXPECT_GE(turn.end - turn.start, 1.0 - 1e-3);
        EXPECT_LE(turn.end - turn.start, 10.0 + 1e-3);
        if (i == 0)
            continue;
        const double gap = turn.start - spoken.truth[i - 1].end;
        EXPECT_TRUE((gap >= -0.5 - 1e-3 && gap <= -0.2 + 1e-3) || (gap >= 0.1 - 1e-3 && gap <= 0.6 + 1e-3)) << gap;
        overlapping += gap < 0 ? 1 : 0;
        EXPECT_NE(turn.voice, spoken.truth[i - 1].voice);
    }
    EXPECT_EQ(int(voices.size()), people);
}

} // namespace

namespace {

// Ceilings of one conversation's figures, by both analyses.
struct RealConversationCeilings
{
    size_t plan;            // of conversationPlans()
    double errorRate;       // diarization error rate
    int speakersOff;        // most speakers more or fewer than people
    bool mayShareASpeaker;  // two people of 10 s or more may end up as one speaker
};

} // namespace

TEST_F(SpeakerRealVoicesTest, ConversationsOfHeldOutPeopleByTheStoredAnalysisAndTheRecordingsOwnGrouping)
{
    // Two of the benchmark's sixteen conversations, clean, made as their plans say: the three women of the held-out
    // prompts, and two women of the prompts with a woman and a man of the language course. Both
    // analyses see the same frames of system audio here, so they are held to the same ceilings.
    // Measured when set (both analyses): 17.5 %, four speakers for three people, every person
    // their own; 13.3 %, five speakers for four people, every person their own.
    const std::vector<RealConversationCeilings> cases{
        {6, 0.20, 1, false},
        {12, 0.16, 1, false},
    };
    std::vector<double> lengths;
    int overlapping = 0;
    for (const RealConversationCeilings &c : cases) {
        const realvoices::ConversationPlan &plan = realvoices::conversationPlans()[c.plan];
        const evaluation::Conversation spoken = realvoices::realConversation(plan);
        expectTurnsAsPeopleTakeThem(spoken, int(plan.people.size()), lengths, overlapping);
        for (const bool asRecorded : {false, true}) {
            const realvoices::RealConversationScore s = realvoices::analyseRealConversation(spoken, asRecorded);
            const std::string name = spoken.name.toStdString() + (asRecorded ? ", as recorded" : ", stored");
            std::printf("%-70s DER %.3f, %d speakers for %d people, unassigned %.3f%s\n", name.c_str(), s.score.errorRate,
                        s.score.speakers, s.score.voices, s.score.unassigned, s.peopleShareASpeaker ? ", two people share one" : "");
            EXPECT_LE(s.score.errorRate, c.errorRate) << name;
            EXPECT_LE(std::abs(s.score.speakers - s.score.voices), c.speakersOff) << name;
            if (!c.mayShareASpeaker) {
                EXPECT_FALSE(s.peopleShareASpeaker) << name;
            }
        }
    }
    // Turns of a median near 4.4 s, about a quarter of them overlapping the one before.
    std::sort(lengths.begin(), lengths.end());
    EXPECT_NEAR(lengths[lengths.size() / 2], 4.4, 1.2);
    EXPECT_GT(double(overlapping) / double(lengths.size()), 0.12);
    EXPECT_LT(double(overlapping) / double(lengths.size()), 0.4);
}

TEST_F(SpeakerRealVoicesTest, HeldOutPeopleRecognisedAndStrangersInCleanSpeech)
{
    // The held-out people of the prompts and four of the language course (two women, two men;
    // the German two of one recording) enrolled (20 s of sentences, 10 s of letters) and heard
    // again cleanly in other clips; then each never enrolled, the others enrolled. The benchmark
    // has every held-out person in every condition.
    std::vector<realvoices::RecognitionMaterial> people;
    for (const QString &id : {QStringLiteral("allison"), QStringLiteral("june"), QStringLiteral("carlo"), QStringLiteral("menardi"),
                              QStringLiteral("klettres-de-f"), QStringLiteral("klettres-de-m"), QStringLiteral("klettres-en-gb"),
                              QStringLiteral("klettres-fr")})
        people.push_back(realvoices::recognitionMaterialOf(*realvoices::realSpeaker(id)));
    const realvoices::RecognitionFigures figures = realvoices::recognise(people, evaluation::Channel::clean);
    const auto &e = figures.enrolled;
    const auto &s = figures.strangers;
    ASSERT_GT(e.trials, 0);
    const double own = double(e.boundToOwn + e.suggestedOwn) / e.trials;
    const double strangersBound = double(s.boundToOther) / s.trials;
    std::printf("%d trials: own bound or suggested %.3f, bound to someone else %d; never enrolled: bound to someone else %.3f\n",
                e.trials, own, e.boundToOther, strangersBound);
    // Measured when set: 21 trials (the course's two men have 18 s of speech each, two trials
    // after their enrolment), own bound or suggested 90.5 %, none bound to someone else; never
    // enrolled, none bound to someone else. Of every held-out person the benchmark measured 74 %
    // and 15 % (20 % with 20 s enrolments of the course's voices too).
    EXPECT_GE(e.trials, 20);
    EXPECT_GE(own, 0.85);
    EXPECT_EQ(e.boundToOther, 0);
    EXPECT_LE(s.boundToOther, 1);
}

TEST_F(SpeakerRealVoicesTest, EveryVoiceOfTheSetEnrollsFromTenSecondsOfSpeech)
{
    // As "New Speaker…" makes a profile from 10 s of a person's speech: every person of the list,
    // on both sides of the split, clean, over a telephone line and in noise. (A quieter or
    // reverberant copy is in the benchmark; the extractor's level does not matter, its own
    // test shows.)
    QList<realvoices::RealSpeaker> everyone = realvoices::realSpeakers(true) + realvoices::realSpeakers(false);
    for (const realvoices::RealSpeaker &speaker : everyone) {
        const std::vector<float> clean = realvoices::enrolmentSpeech(speaker);
        ASSERT_FALSE(clean.empty()) << qPrintable(speaker.id);
        for (const evaluation::Channel channel : {evaluation::Channel::clean, evaluation::Channel::telephoneLine, evaluation::Channel::noise10dB}) {
            std::vector<float> speech = clean;
            evaluation::passThrough(speech, channel, evaluation::seedOf(speaker.id) + 77);
            const std::optional<QString> refusal = realvoices::enrolmentRefusal(speech);
            EXPECT_FALSE(refusal) << qPrintable(speaker.id) << ", " << evaluation::channelName(channel) << ": "
                                  << qPrintable(refusal.value_or(QString()));
        }
    }
}
