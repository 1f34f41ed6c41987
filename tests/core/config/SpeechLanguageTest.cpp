// The spoken languages and the speech-language choice: the engine's 100 codes, their names
// (Qt's where it has one, our own for the codes it lacks), and the interface language of the
// next launch.
#include "core/config/SpeechLanguage.h"
#include "platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <QSet>
#include <QTemporaryDir>

using namespace orvella;
using namespace orvella::core;

TEST(SpeechLanguageTest, OneHundredCodesEachWithItsOwnName)
{
    const QList<SpeechLanguage> &all = SpeechLanguage::allCases();
    // Stops the test here, since first(), at(15) and last() below need a list long enough to
    // index.
    ASSERT_EQ(all.size(), 100);
    EXPECT_EQ(all.first().rawValue(), QStringLiteral("af"));
    EXPECT_EQ(all.at(15).rawValue(), QStringLiteral("yue"));
    EXPECT_EQ(all.last().rawValue(), QStringLiteral("yo"));
    QSet<QString> names;
    for (const SpeechLanguage &language : all) {
        // A language without a name of its own would show its bare code, as "qq" does for
        // TranscriptionLanguage below.
        EXPECT_NE(language.displayName(), language.rawValue()) << qPrintable(language.rawValue());
        names.insert(language.displayName());
    }
    // The set drops duplicates, so 100 entries mean that no two languages share a name.
    EXPECT_EQ(names.size(), 100);

    struct Case { const char *code; const char *name; };
    for (const Case c : {Case{"de", "German"}, Case{"jw", "Javanese"}, Case{"haw", "Hawaiian"}, Case{"yue", "Cantonese"},
                         Case{"sv", "Swedish"}, Case{"tl", "Tagalog"}})
        EXPECT_EQ(SpeechLanguage::fromRawValue(QLatin1String(c.code))->displayName(), QLatin1String(c.name));
    // Matching is exact: "DE" fails although "de" is known, and a region suffix is not stripped.
    // "auto" is a TranscriptionLanguage value, not a spoken language.
    for (const char *unknown : {"xx", "", "DE", "en-US", "auto"})
        EXPECT_FALSE(SpeechLanguage::fromRawValue(QLatin1String(unknown)).has_value()) << unknown;
}

TEST(SpeechLanguageTest, TranscriptionLanguageChoicesAndAnotherStoredCode)
{
    const QList<TranscriptionLanguage> &choices = TranscriptionLanguage::allCases();
    ASSERT_EQ(choices.size(), 2);
    EXPECT_EQ(choices.at(0).rawValue(), QStringLiteral("auto"));
    EXPECT_EQ(choices.at(0).displayName(), QStringLiteral("Auto"));
    EXPECT_TRUE(choices.at(0).isAutomatic());
    EXPECT_EQ(choices.at(1).rawValue(), QStringLiteral("en"));
    EXPECT_EQ(choices.at(1).displayName(), QStringLiteral("English Only"));
    // A stored code outside the two offered choices still gets its language's name; a code that no
    // language has is shown as it stands.
    EXPECT_EQ(TranscriptionLanguage(QStringLiteral("fr")).displayName(), QStringLiteral("French"));
    EXPECT_EQ(TranscriptionLanguage(QStringLiteral("qq")).displayName(), QStringLiteral("qq"));
}

TEST(SpeechLanguageTest, TheNextLaunchsInterfaceLanguageAndTheOneThisProcessStartedWith)
{
    QTemporaryDir folder;
    UserDefaults defaults(folder.filePath(QStringLiteral("defaults.ini")));
    applyToSystem(InterfaceLanguage::german, defaults);
    EXPECT_EQ(defaults.string(interfaceLanguageDefaultsKey()), QStringLiteral("de"));
    // The system choice is stored as the absence of the key, so applying it has to remove the "de"
    // written above.
    applyToSystem(InterfaceLanguage::system, defaults);
    EXPECT_FALSE(defaults.contains(interfaceLanguageDefaultsKey()));

    // The applied language outlives this test within the process, so it is kept here and put back
    // at the end. The checks between are EXPECTs, which let the restoring line run even after a
    // failure.
    const InterfaceLanguage before = appliedInterfaceLanguage();
    setAppliedInterfaceLanguage(QStringLiteral("sv"));
    EXPECT_EQ(appliedInterfaceLanguage(), InterfaceLanguage::swedish);
    setAppliedInterfaceLanguage(std::nullopt);
    EXPECT_EQ(appliedInterfaceLanguage(), InterfaceLanguage::system);
    // System is restored as nullopt, matching how it was set above; another language goes back
    // through its locale name.
    setAppliedInterfaceLanguage(before == InterfaceLanguage::system ? std::nullopt : std::optional(localeName(before)));
}
