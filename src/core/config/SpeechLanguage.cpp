/*
 * Resolves speech-language codes to names and keeps track of the interface language. A stored code
 * passes through TranscriptionLanguage, which names its two special choices itself and hands other
 * codes to SpeechLanguage; that class accepts only codes from a fixed table and takes names from a
 * local override table before asking Qt. The interface language lives in two separate places: an
 * atomic value for the running process, and a user default that is written for the next launch.
 * Writing one does not update the other.
 */
#include "core/config/SpeechLanguage.h"

#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QHash>
#include <QLocale>

#include <atomic>

namespace orvella::core {

namespace {

// The codes the speech engine knows, in its own order.
constexpr const char *kCodes[] = {
    "af", "sq", "am", "ar", "hy", "as", "az", "ba", "eu", "be", "bn", "bs", "br", "bg", "my", "yue", "ca",
    "zh", "hr", "cs", "da", "nl", "en", "et", "fo", "fi", "fr", "gl", "ka", "de", "el", "gu", "ht", "ha",
    "haw", "he", "hi", "hu", "is", "id", "it", "ja", "jw", "kn", "kk", "km", "ko", "lo", "la", "lv", "ln",
    "lt", "lb", "mk", "mg", "ms", "ml", "mt", "mi", "mr", "mn", "ne", "no", "nn", "oc", "ps", "fa", "pl",
    "pt", "pa", "ro", "ru", "sa", "sr", "sn", "sd", "si", "sk", "sl", "so", "es", "su", "sw", "sv", "tl",
    "tg", "ta", "tt", "te", "th", "bo", "tr", "tk", "uk", "ur", "uz", "vi", "cy", "yi", "yo",
};

// Codes that Qt's locale data does not know, or knows under another code or a name that
// differs from the engine's meaning.
const QHash<QString, QString> &namesQtLacks()
{
    static const QHash<QString, QString> names{
        {QStringLiteral("jw"), QStringLiteral("Javanese")},  // Qt knows it as "jv"
        {QStringLiteral("haw"), QStringLiteral("Hawaiian")},
        {QStringLiteral("yue"), QStringLiteral("Cantonese")},
        {QStringLiteral("ba"), QStringLiteral("Bashkir")},
        {QStringLiteral("ht"), QStringLiteral("Haitian Creole")},
        {QStringLiteral("oc"), QStringLiteral("Occitan")},
        {QStringLiteral("tl"), QStringLiteral("Tagalog")},  // Qt maps it to Filipino
        {QStringLiteral("no"), QStringLiteral("Norwegian")},
        {QStringLiteral("nn"), QStringLiteral("Norwegian Nynorsk")},
        {QStringLiteral("sa"), QStringLiteral("Sanskrit")},
        {QStringLiteral("la"), QStringLiteral("Latin")},
        {QStringLiteral("su"), QStringLiteral("Sundanese")},
        {QStringLiteral("tt"), QStringLiteral("Tatar")},
        {QStringLiteral("lb"), QStringLiteral("Luxembourgish")},
        {QStringLiteral("bo"), QStringLiteral("Tibetan")},
        {QStringLiteral("my"), QStringLiteral("Burmese")},
    };
    return names;
}

// Held as the enumeration's integer, so the accessors below cast on each load and store; being
// atomic, it can be read from another thread without a lock.
std::atomic<int> g_appliedInterfaceLanguage{static_cast<int>(InterfaceLanguage::system)};

} // namespace

const QList<SpeechLanguage> &SpeechLanguage::allCases()
{
    // Built on the first call and then shared, so the returned reference stays valid for later
    // callers.
    static const QList<SpeechLanguage> cases = [] {
        QList<SpeechLanguage> list;
        for (const char *code : kCodes)
            list.append(SpeechLanguage(QString::fromLatin1(code)));
        return list;
    }();
    return cases;
}

std::optional<SpeechLanguage> SpeechLanguage::fromRawValue(const QString &code)
{
    // A linear scan with exact comparison: "de" is found, while "DE" or "de-AT" reaches the end
    // and yields nothing.
    for (const SpeechLanguage &language : allCases()) {
        if (language.m_code == code)
            return language;
    }
    return std::nullopt;
}

QString SpeechLanguage::displayName() const
{
    // The override table must come first, or "tl" would get Qt's name. Both calls return the same
    // static hash, which is what makes the two iterators comparable.
    if (const auto own = namesQtLacks().constFind(m_code); own != namesQtLacks().constEnd())
        return *own;
    const QLocale::Language language = QLocale::codeToLanguage(m_code);
    // Qt reports a code it can't resolve as AnyLanguage; the bare code is then shown instead of a
    // misleading name.
    if (language == QLocale::AnyLanguage || language == QLocale::C)
        return m_code;
    return QLocale::languageToString(language);
}

const QList<TranscriptionLanguage> &TranscriptionLanguage::allCases()
{
    static const QList<TranscriptionLanguage> cases{automatic(), englishOnly()};
    return cases;
}

QString TranscriptionLanguage::displayName() const
{
    if (isAutomatic())
        return QCoreApplication::translate("TranscriptionLanguage", "Auto", "Speech language: detect the spoken language");
    // Tested before the general lookup, because "en" is also a SpeechLanguage code and would
    // otherwise be shown as "English".
    if (m_code == QLatin1String("en"))
        return QCoreApplication::translate("TranscriptionLanguage", "English Only", "Speech language: English models only");
    // For example, "de" becomes "German", while an unknown "xx" falls through and is shown as it
    // is.
    if (const auto language = SpeechLanguage::fromRawValue(m_code))
        return language->displayName();
    return m_code;
}

QString interfaceLanguageDefaultsKey() { return QStringLiteral("Orvella.interfaceLanguage"); }

InterfaceLanguage appliedInterfaceLanguage()
{
    return static_cast<InterfaceLanguage>(g_appliedInterfaceLanguage.load());
}

void setAppliedInterfaceLanguage(const std::optional<QString> &localeName)
{
    // Stays in force when no name is given or when the name matches no interface language.
    InterfaceLanguage applied = InterfaceLanguage::system;
    if (localeName) {
        for (InterfaceLanguage language : allCases<InterfaceLanguage>()) {
            // The qualifier is needed because the parameter hides the function of the same name.
            if (core::localeName(language) == *localeName)
                applied = language;
        }
    }
    g_appliedInterfaceLanguage.store(static_cast<int>(applied));
}

void applyToSystem(InterfaceLanguage language, UserDefaults &defaults)
{
    // The system choice is expressed by the key's absence, so an earlier explicit language has to
    // be removed here.
    if (language == InterfaceLanguage::system)
        defaults.remove(interfaceLanguageDefaultsKey());
    else
        defaults.setValue(interfaceLanguageDefaultsKey(), localeName(language));
}

} // namespace orvella::core
