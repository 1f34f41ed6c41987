#pragma once

#include "core/config/OrvellaConfiguration.h"

#include <QList>
#include <QString>

#include <optional>

namespace orvella {
class UserDefaults;
}

namespace orvella::core {

// A spoken language that transcription can expect, named by its language code (the text the
// configuration stores). Only the codes of `allCases()` make a language.
class SpeechLanguage
{
public:
    // Every spoken language, in a fixed order.
    static const QList<SpeechLanguage> &allCases();
    // The language with that code; none for any other text (exact match).
    static std::optional<SpeechLanguage> fromRawValue(const QString &code);

    const QString &rawValue() const { return m_code; }
    // The language's English name ("German", "Cantonese").
    QString displayName() const;

    friend bool operator==(const SpeechLanguage &, const SpeechLanguage &) = default;

private:
    explicit SpeechLanguage(QString code) : m_code(std::move(code)) {}
    QString m_code;
};

inline size_t qHash(const SpeechLanguage &language, size_t seed = 0) { return qHash(language.rawValue(), seed); }

// The speech-language choice of the configuration: automatic detection, English only, or a
// code stored by another writer, which is kept and shown as its language.
class TranscriptionLanguage
{
public:
    static TranscriptionLanguage automatic() { return TranscriptionLanguage(QStringLiteral("auto")); }
    static TranscriptionLanguage englishOnly() { return TranscriptionLanguage(QStringLiteral("en")); }
    // The choices offered: "auto" first, then "en".
    static const QList<TranscriptionLanguage> &allCases();

    explicit TranscriptionLanguage(QString code) : m_code(std::move(code)) {}

    const QString &rawValue() const { return m_code; }
    // "Auto", "English Only", else the language's name (or its code when it names none).
    QString displayName() const;
    bool isAutomatic() const { return m_code == QLatin1String("auto"); }

    friend bool operator==(const TranscriptionLanguage &, const TranscriptionLanguage &) = default;

private:
    QString m_code;
};

// ---- The interface language of this process ------------------------------------------------

// The user default that names the interface language a launch starts with ("en", "de", ...;
// missing or "system": the system's).
QString interfaceLanguageDefaultsKey();
// The interface language this process started with (the system's until one was recorded).
InterfaceLanguage appliedInterfaceLanguage();
// Recorded once at start, from the language the launch applied (none: the system's).
void setAppliedInterfaceLanguage(const std::optional<QString> &localeName);
// Makes `language` the one the next launch starts with; the running process keeps its own.
void applyToSystem(InterfaceLanguage language, UserDefaults &defaults);

} // namespace orvella::core
