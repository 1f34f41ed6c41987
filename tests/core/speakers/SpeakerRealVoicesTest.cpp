// The speaker analysis on real human voices (RealVoices.h): the list of voices and its split.

#include "core/speakers/RealVoices.h"
#include "support/TestSession.h"

#include <gtest/gtest.h>

#include <QSet>

namespace realvoices = orvella::testing::realvoices;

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
    for (const QString &id : {QStringLiteral("allison"), QStringLiteral("menardi"), QStringLiteral("july"), QStringLiteral("klettres-fr")}) {
        const realvoices::RealSpeaker *speaker = realvoices::realSpeaker(id);
        ASSERT_NE(speaker, nullptr) << qPrintable(id);
        const QString clip = realvoices::clipsOf(*speaker).first();
        const std::vector<float> samples = realvoices::decodeClip(clip);
        const double seconds = double(samples.size()) / 16000;
        EXPECT_GT(seconds, 0.3) << qPrintable(clip);
        EXPECT_LT(seconds, 30) << qPrintable(clip);
        EXPECT_EQ(samples, realvoices::decodeClip(clip)) << "the same samples each time";
    }
}
