/*
 * Checks the conversion between a 32-byte key and its 24 recovery words in both directions, and
 * the errors for phrases that cannot be turned back into a key. The published vectors fix the
 * exact words, so a mistake made the same way in both directions cannot pass; random keys then
 * widen the round trip. Faulty phrases go through caseOf, which reduces the thrown
 * RecoveryKeyError to its case. The vectors also supply the phrases that the fault tests alter.
 */
#include "core/keys/KeyErrors.h"
#include "core/keys/RecoveryKey.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>
#include <QSet>

using namespace orvella::core;

namespace {

// Expects single spaces: split keeps empty parts, so a doubled space would add an empty word and
// raise the word count.
QStringList split(const char *text)
{
    return QString::fromLatin1(text).split(QLatin1Char(' '));
}

// Published test vectors of the standard (entropy -> 24 words, English list).
struct Vector
{
    // Lowercase, because it is compared as text with toHex(), which writes lowercase digits.
    const char *entropyHex;
    // Adjacent literals are joined without a separator, so every line of a phrase except its last
    // has to end in a space.
    const char *words;
};
const Vector kVectors[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000",
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon art"},
    {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
     "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful legal "
     "winner thank year wave sausage worth title"},
    {"8080808080808080808080808080808080808080808080808080808080808080",
     "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount doctor acoustic avoid "
     "letter advice cage absurd amount doctor acoustic bless"},
    {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
     "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo vote"},
    {"68a79eaca2324873eacc50cb9c6eca8cc68ea5d936f98787c60c7ebc74e6ce7c",
     "hamster diagram private dutch cause delay private meat slide toddler razor book happy fancy gospel tennis "
     "maple dilemma loan word shrug inflict delay length"},
    {"9f6a2878b2520799a44ef18bc7df394e7061a224d2c33cd015b157d746869863",
     "panda eyebrow bullet gorilla call smoke muffin taste mesh discover soft ostrich alcohol speed nation flash "
     "devote level hobby quick inner drive ghost inside"},
    {"066dca1a2bb7e8a1db2832148ce9933eea0f3ac9548d793112d9a95c9407efad",
     "all hour make first leader extend hole alien behind guard gospel lava path output census museum junior mass "
     "reopen famous sing advance salt reform"},
    {"f585c11aec520db57dd353c69554b21a89b20fb0650966fa0a9d6f74fd989d8f",
     "void come effort suffer camp survey warrior heavy shoot primary clutch crush open amazing screen patrol group "
     "space point ten exist slush involve unfold"},
};

// An accepted phrase is recorded with ADD_FAILURE, because gtest's fatal macros return without a
// value and cannot be used in a function that has a result.
RecoveryKeyError::Case caseOf(const QStringList &words)
{
    try {
        RecoveryKey::keyFromWords(words);
    } catch (const RecoveryKeyError &error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no RecoveryKeyError for: " << words.join(QLatin1Char(' ')).toStdString();
    // No row of the fault table expects this case, so the caller's comparison fails as well.
    return RecoveryKeyError::Case::invalidPositions;
}

} // namespace

TEST(RecoveryKeyTest, WordListIsTheSortedStandardEnglishList)
{
    const QStringList &words = RecoveryKey::wordList();
    // 2048 words give 11 bits each, so 24 words hold 264 bits: the 256 of the key and 8 of
    // checksum. The assertion is fatal because first(), at(1) and last() need a filled list.
    ASSERT_EQ(words.size(), 2048);
    EXPECT_EQ(words.first(), QStringLiteral("abandon"));
    EXPECT_EQ(words.at(1), QStringLiteral("ability"));
    EXPECT_EQ(words.last(), QStringLiteral("zoo"));
    // Sorting alone would let equal neighbours through; the set shows that no word occurs twice.
    EXPECT_EQ(QSet<QString>(words.begin(), words.end()).size(), 2048);
    EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
}

TEST(RecoveryKeyTest, PublishedVectorsBothWays)
{
    for (const Vector &vector : kVectors) {
        const QByteArray key = QByteArray::fromHex(vector.entropyHex);
        EXPECT_EQ(RecoveryKey::wordsForKey(key), split(vector.words)) << vector.entropyHex;
        EXPECT_EQ(RecoveryKey::keyFromWords(split(vector.words)).toHex(), QByteArray(vector.entropyHex));
    }
}

TEST(RecoveryKeyTest, RandomKeysRoundTrip)
{
    for (int i = 0; i < 200; ++i) {
        QByteArray key(32, Qt::Uninitialized);
        // Eight 32-bit numbers fill exactly the 32 bytes that were left uninitialized above.
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(key.data()), 8);
        const QStringList words = RecoveryKey::wordsForKey(key);
        ASSERT_EQ(words.size(), 24);
        EXPECT_EQ(RecoveryKey::keyFromWords(words), key);
    }
}

TEST(RecoveryKeyTest, KeysOfAnotherLengthHaveNoWords)
{
    // 31 and 33 sit right beside the accepted length. 16 bytes would make a 12-word phrase under
    // the standard, but only 32-byte keys are taken here.
    for (int size : {0, 16, 31, 33, 64})
        EXPECT_THROW(RecoveryKey::wordsForKey(QByteArray(size, 'x')), orvella::OrvellaError) << size;
}

TEST(RecoveryKeyTest, FaultyWordListsAreToldApart)
{
    const QStringList good = split(kVectors[4].words);
    QStringList swapped = good;
    swapped.swapItemsAt(0, 1);
    QStringList lastWordChanged = good;
    // "lens" directly follows "length" in the list, so the phrase passes the word lookup. Only the
    // last checksum bit changes, from 0 to 1, while the key bits stay the same, so the mismatch is
    // certain.
    lastWordChanged.last() = QStringLiteral("lens");
    QStringList capitalised = good;
    capitalised[3] = QStringLiteral("Dutch");
    QStringList unknownFirstOfTwo = good;
    // Two words outside the list in one phrase still give a single unknownWord error. The table
    // compares the case only; the word that the error carries is checked in the next test.
    unknownFirstOfTwo[2] = QStringLiteral("bitcoin");
    unknownFirstOfTwo[3] = QStringLiteral("abandon,");

    struct Case
    {
        const char *name;
        QStringList words;
        RecoveryKeyError::Case expected;
    };
    // The checksum rows use 24 listed words each, so neither the count nor the lookup can reject
    // them. All "abandon" stands for the all-zero key, whose phrase must end in "art", as the
    // first vector shows.
    const Case cases[] = {
        {"no words", {}, RecoveryKeyError::Case::wrongWordCount},
        {"23 words", good.mid(0, 23), RecoveryKeyError::Case::wrongWordCount},
        {"25 words", good + QStringList{QStringLiteral("abandon")}, RecoveryKeyError::Case::wrongWordCount},
        {"12-word phrase", good.mid(0, 12), RecoveryKeyError::Case::wrongWordCount},
        {"unknown word", unknownFirstOfTwo, RecoveryKeyError::Case::unknownWord},
        {"capital letter", capitalised, RecoveryKeyError::Case::unknownWord},
        {"24 x abandon", QStringList(24, QStringLiteral("abandon")), RecoveryKeyError::Case::checksumMismatch},
        {"two words swapped", swapped, RecoveryKeyError::Case::checksumMismatch},
        {"last word changed", lastWordChanged, RecoveryKeyError::Case::checksumMismatch},
    };
    for (const Case &c : cases)
        EXPECT_EQ(caseOf(c.words), c.expected) << c.name;
}

TEST(RecoveryKeyTest, UnknownWordIsCarriedButNeverInTheText)
{
    QStringList words = split(kVectors[0].words);
    words[5] = QStringLiteral("qwertyuiop");
    try {
        RecoveryKey::keyFromWords(words);
        FAIL() << "accepted an unknown word";
    } catch (const RecoveryKeyError &error) {
        EXPECT_EQ(error.errorCase(), RecoveryKeyError::Case::unknownWord);
        EXPECT_EQ(error.word(), QStringLiteral("qwertyuiop"));
        // Both texts are checked, since a caller may show or record either one, and a rejected
        // word can be a mistyped part of a real phrase.
        EXPECT_FALSE(error.fullDescription().contains(QStringLiteral("qwertyuiop")));
        EXPECT_FALSE(QString::fromUtf8(error.what()).contains(QStringLiteral("qwertyuiop")));
    }
}
