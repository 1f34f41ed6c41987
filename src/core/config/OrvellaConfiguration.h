#pragma once

#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <optional>

namespace orvella::core {

// ---- Value types stored in the configuration -------------------------------------------
//
// Each enumeration has a stable text raw value (what the configuration file stores), a
// user-visible `displayName`, and its cases in declaration order through `allCases<E>()`.
// `fromRawValue<E>()` matches raw values exactly and yields nothing for any other text.

enum class UpdateChannel {
    stable, // production releases only
    latest, // pre-releases and beta versions as well
};

enum class SpeechDetectionPreset {
    quiet,
    standard,
    noisy,
};

enum class ResponsivenessPreset {
    fast,
    balanced,
    accurate,
};

// Stored as its integer (0 the system's language, then English, German, French, Spanish,
// Swedish); the interface locale is resolved from that number.
enum class InterfaceLanguage {
    system = 0,
    english = 1,
    german = 2,
    french = 3,
    spanish = 4,
    swedish = 5,
};

enum class OutputFormat {
    toon,
    csv,
    jsonl,
    markdown,
    srt,
    syslog,
    vtt,
    plainText,
    pdf,
};

enum class AudioFidelityPolicy {
    fullFidelity,          // retained audio is kept uncompressed
    compressAfterAnalysis, // retained audio is compressed once speaker analysis is done
};

template<typename E> const QList<E> &allCases();
template<typename E> std::optional<E> fromRawValue(const QString &raw);

QString rawValue(UpdateChannel value);
QString rawValue(SpeechDetectionPreset value);
QString rawValue(ResponsivenessPreset value);
QString rawValue(OutputFormat value);
QString rawValue(AudioFidelityPolicy value);
int rawValue(InterfaceLanguage value);
std::optional<InterfaceLanguage> interfaceLanguageFromRawValue(int raw);

QString displayName(UpdateChannel value);
QString displayName(SpeechDetectionPreset value);
QString displayName(ResponsivenessPreset value);
QString displayName(OutputFormat value);
QString displayName(InterfaceLanguage value);

QString description(SpeechDetectionPreset value);
QString description(ResponsivenessPreset value);
QString formatDescription(OutputFormat value);

// The formats offered in the output settings, in the order shown.
const QList<OutputFormat> &selectableFormats();

// The locale name of an interface language ("en", "de", ...); empty for the system choice.
QString localeName(InterfaceLanguage value);

// How long transcripts are kept: a number of minutes, or forever.
struct RetentionPeriod
{
    std::optional<int> minutes; // none: keep forever

    static RetentionPeriod keepForever() { return {}; }
    static RetentionPeriod count(int minutes) { return RetentionPeriod{minutes}; }
    bool isForever() const { return !minutes.has_value(); }
    friend bool operator==(const RetentionPeriod &, const RetentionPeriod &) = default;
};

// The limit on retained audio: a number of days, a number of megabytes, or no limit.
struct AudioRetentionPeriod
{
    enum class Kind { unlimited, time, size };
    Kind kind = Kind::unlimited;
    int value = 0; // days for `time`, megabytes for `size`; 0 for `unlimited`

    static AudioRetentionPeriod unlimited() { return {}; }
    static AudioRetentionPeriod days(int days) { return {Kind::time, days}; }
    static AudioRetentionPeriod megabytes(int megabytes) { return {Kind::size, megabytes}; }
    friend bool operator==(const AudioRetentionPeriod &, const AudioRetentionPeriod &) = default;
};

// ---- The record --------------------------------------------------------------------------

// The general section, addressed by the key-path prefix "general.".
struct GeneralConfig
{
    // Identifier of the chosen transcription model (the model catalog's own identifier).
    QString selectedModel = QStringLiteral("pocketsphinx-en-us");
    // Speech-language code; "auto" lets the engine detect the spoken language.
    QString language = QStringLiteral("auto");
    InterfaceLanguage interfaceLanguage = InterfaceLanguage::system;
    bool launchAtLogin = false;
    bool autoTranscribe = false;
    // Catalog identifiers of the meeting applications armed for automatic recording
    // ("zoom", "teams").
    QStringList meetingAutoRecordApps;
    bool showNotifications = true;
    bool autoShowSpeakerIdentification = true;
    bool promptForSpeakerConsent = true;
    // Language codes of the languages expected while the speech language is automatic.
    QStringList expectedLanguages;

    // Meeting auto-record is on while at least one meeting application is armed.
    bool isMeetingAutoRecordArmed() const;

    // Keys of a stored general section that this build does not know, kept so that a
    // newer build's settings survive a round trip through this one.
    QJsonObject unknownKeys;

    friend bool operator==(const GeneralConfig &, const GeneralConfig &) = default;
};

// The update section, addressed by the key-path prefix "updates.".
struct UpdatesConfig
{
    UpdateChannel channel = UpdateChannel::stable;
    QJsonObject unknownKeys;

    friend bool operator==(const UpdatesConfig &, const UpdatesConfig &) = default;
};

// The whole configuration: a plain value compared by equality. Fields outside the two
// sections are addressed by their bare name ("captureMicrophone", "vadThreshold", ...).
struct OrvellaConfiguration
{
    GeneralConfig general;

    // Sources.
    bool captureMicrophone = true;
    bool captureSystemAudio = true;

    // Transcription.
    SpeechDetectionPreset speechDetectionPreset = SpeechDetectionPreset::standard;
    ResponsivenessPreset responsivenessPreset = ResponsivenessPreset::balanced;
    bool useAdvancedVAD = false;
    double vadThreshold = 0.01;        // 0.001 ... 0.1
    double transcriptionInterval = 3.0; // seconds, 1 ... 15

    // Output.
    OutputFormat outputFormat = OutputFormat::markdown;
    RetentionPeriod transcriptRetentionPeriod = RetentionPeriod::keepForever();
    bool retainAudio = true;
    AudioRetentionPeriod audioRetentionPeriod = AudioRetentionPeriod::unlimited();
    AudioFidelityPolicy audioFidelityPolicy = AudioFidelityPolicy::fullFidelity;

    UpdatesConfig updates;

    QJsonObject unknownKeys;

    friend bool operator==(const OrvellaConfiguration &, const OrvellaConfiguration &) = default;

    static constexpr double minimumVadThreshold = 0.001;
    static constexpr double maximumVadThreshold = 0.1;
    static constexpr double minimumTranscriptionInterval = 1.0;
    static constexpr double maximumTranscriptionInterval = 15.0;

    // ---- JSON ----

    // The stored form: sections as nested objects, every field under its own name.
    QJsonObject toJson() const;

    struct DecodeResult;
    // Reads a stored object. Missing keys take their defaults; a number outside its range is
    // pulled to the nearest bound and a list keeps its text entries without the others (both
    // listed in `adjustedKeyPaths`); any other value that the field cannot hold (wrong type,
    // unknown case, empty model name, ...) takes that field's default and is listed in
    // `invalidKeyPaths`.
    static DecodeResult fromJson(const QJsonObject &object);

    // Every key path that `ConfigurationManager::setValue` accepts, in declaration order.
    static QStringList keyPaths();
    // Whether the setting at `keyPath` is a list (reading keeps its valid entries).
    static bool isListKeyPath(const QString &keyPath);
};

struct OrvellaConfiguration::DecodeResult
{
    OrvellaConfiguration configuration;
    QStringList invalidKeyPaths;
    QStringList adjustedKeyPaths;
};

} // namespace orvella::core

Q_DECLARE_METATYPE(orvella::core::OrvellaConfiguration)
Q_DECLARE_METATYPE(orvella::core::RetentionPeriod)
Q_DECLARE_METATYPE(orvella::core::AudioRetentionPeriod)
