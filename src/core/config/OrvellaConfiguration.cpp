/*
 * Turns a configuration into JSON and back, and sets single settings by key path. One table of
 * fields drives it: each entry ties a section and key to a member and carries closures that
 * encode, decode and assign it, built from a codec for the member's type and an optional range
 * rule. Reading starts from the defaults and replaces just what the JSON validly holds, listing
 * what was refused or altered; keys without a field are carried along and written back. Text
 * enumerations get their stored form from small tables, while the names shown to users come from
 * separate switches.
 */
#include "core/config/OrvellaConfiguration.h"

#include "core/config/ConfigurationFields.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

namespace orvella::core {

namespace {

// The comment is passed as the disambiguation, which is part of the lookup key: changing it loses
// an existing translation just as changing the text does. The lookup happens on each call, so a
// name fetched after a translator is installed comes out in the new language.
QString translate(const char *text, const char *comment)
{
    return QCoreApplication::translate("OrvellaConfiguration", text, comment);
}

// Left undefined on purpose for the compiler: using an enumeration without a table in `rawOf`,
// `casesOf` or the `fromRawValue` macro fails to build instead of failing at run time.
template<typename E> struct EnumTable;

// The texts are what the JSON holds. Renaming one makes files with the old text decode as invalid,
// and the setting falls back to its default. The order of the rows is also the order `allCases`
// returns.
template<> struct EnumTable<UpdateChannel>
{
    static const QList<std::pair<UpdateChannel, QString>> &entries()
    {
        static const QList<std::pair<UpdateChannel, QString>> table{
            {UpdateChannel::stable, QStringLiteral("stable")},
            {UpdateChannel::latest, QStringLiteral("latest")},
        };
        return table;
    }
};

template<> struct EnumTable<SpeechDetectionPreset>
{
    static const QList<std::pair<SpeechDetectionPreset, QString>> &entries()
    {
        static const QList<std::pair<SpeechDetectionPreset, QString>> table{
            {SpeechDetectionPreset::quiet, QStringLiteral("quiet")},
            {SpeechDetectionPreset::standard, QStringLiteral("standard")},
            {SpeechDetectionPreset::noisy, QStringLiteral("noisy")},
        };
        return table;
    }
};

template<> struct EnumTable<ResponsivenessPreset>
{
    static const QList<std::pair<ResponsivenessPreset, QString>> &entries()
    {
        static const QList<std::pair<ResponsivenessPreset, QString>> table{
            {ResponsivenessPreset::fast, QStringLiteral("fast")},
            {ResponsivenessPreset::balanced, QStringLiteral("balanced")},
            {ResponsivenessPreset::accurate, QStringLiteral("accurate")},
        };
        return table;
    }
};

// The stored text need not match the enumerator: `plainText` is stored as "txt". Take the text
// from here, not from the enumerator's name or from `displayName`.
template<> struct EnumTable<OutputFormat>
{
    static const QList<std::pair<OutputFormat, QString>> &entries()
    {
        static const QList<std::pair<OutputFormat, QString>> table{
            {OutputFormat::toon, QStringLiteral("toon")},
            {OutputFormat::csv, QStringLiteral("csv")},
            {OutputFormat::jsonl, QStringLiteral("jsonl")},
            {OutputFormat::markdown, QStringLiteral("markdown")},
            {OutputFormat::srt, QStringLiteral("srt")},
            {OutputFormat::syslog, QStringLiteral("syslog")},
            {OutputFormat::vtt, QStringLiteral("vtt")},
            {OutputFormat::plainText, QStringLiteral("txt")},
            {OutputFormat::pdf, QStringLiteral("pdf")},
        };
        return table;
    }
};

// Stored as "full" and "compressed", shorter than the enumerator names, so neither can be derived
// from the other.
template<> struct EnumTable<AudioFidelityPolicy>
{
    static const QList<std::pair<AudioFidelityPolicy, QString>> &entries()
    {
        static const QList<std::pair<AudioFidelityPolicy, QString>> table{
            {AudioFidelityPolicy::fullFidelity, QStringLiteral("full")},
            {AudioFidelityPolicy::compressAfterAnalysis, QStringLiteral("compressed")},
        };
        return table;
    }
};

// Gives an empty text for a value without a row. No table has an empty text, so such a value would
// not survive being written and read again; a new enumerator therefore needs its row.
template<typename E> QString rawOf(E value)
{
    for (const auto &[item, raw] : EnumTable<E>::entries()) {
        if (item == value)
            return raw;
    }
    return {};
}

// Taken from the table rather than listed again, so the list of cases and the stored texts cannot
// drift apart.
template<typename E> QList<E> casesOf()
{
    QList<E> cases;
    for (const auto &entry : EnumTable<E>::entries())
        cases.append(entry.first);
    return cases;
}

} // namespace

// The list is built on the first call and then shared by reference for the rest of the process;
// C++ makes that first initialization thread-safe. The specializations below for the other text
// enumerations work the same way.
template<> const QList<UpdateChannel> &allCases<UpdateChannel>()
{
    static const auto cases = casesOf<UpdateChannel>();
    return cases;
}
template<> const QList<SpeechDetectionPreset> &allCases<SpeechDetectionPreset>()
{
    static const auto cases = casesOf<SpeechDetectionPreset>();
    return cases;
}
template<> const QList<ResponsivenessPreset> &allCases<ResponsivenessPreset>()
{
    static const auto cases = casesOf<ResponsivenessPreset>();
    return cases;
}
template<> const QList<OutputFormat> &allCases<OutputFormat>()
{
    static const auto cases = casesOf<OutputFormat>();
    return cases;
}
template<> const QList<AudioFidelityPolicy> &allCases<AudioFidelityPolicy>()
{
    static const auto cases = casesOf<AudioFidelityPolicy>();
    return cases;
}
// Listed by hand because this enumeration is stored as a number and has no `EnumTable`. A new
// language must be added here as well as to the range checks in `interfaceLanguageFromRawValue`
// and `Codec<InterfaceLanguage>`.
template<> const QList<InterfaceLanguage> &allCases<InterfaceLanguage>()
{
    static const QList<InterfaceLanguage> cases{InterfaceLanguage::system, InterfaceLanguage::english,
                                                InterfaceLanguage::german, InterfaceLanguage::french,
                                                InterfaceLanguage::spanish, InterfaceLanguage::swedish};
    return cases;
}

// The inverse of `rawOf`. The match is exact and case-sensitive: "stable" gives
// `UpdateChannel::stable`, while "Stable" or " stable" gives nothing, which the codec passes on as
// an invalid value.
#define ORVELLA_FROM_RAW(E)                                              \
    template<> std::optional<E> fromRawValue<E>(const QString &raw)      \
    {                                                                    \
        for (const auto &[item, text] : EnumTable<E>::entries()) {       \
            if (text == raw)                                             \
                return item;                                             \
        }                                                                \
        return std::nullopt;                                             \
    }
ORVELLA_FROM_RAW(UpdateChannel)
ORVELLA_FROM_RAW(SpeechDetectionPreset)
ORVELLA_FROM_RAW(ResponsivenessPreset)
ORVELLA_FROM_RAW(OutputFormat)
ORVELLA_FROM_RAW(AudioFidelityPolicy)
#undef ORVELLA_FROM_RAW

QString rawValue(UpdateChannel value) { return rawOf(value); }
// One overload per enumeration lets the shared enum codec call `rawValue` without knowing which
// one it has.
QString rawValue(SpeechDetectionPreset value) { return rawOf(value); }
QString rawValue(ResponsivenessPreset value) { return rawOf(value); }
QString rawValue(OutputFormat value) { return rawOf(value); }
QString rawValue(AudioFidelityPolicy value) { return rawOf(value); }
// The enumerator's number is what ends up in the file, so the number of an existing language must
// stay as it is; otherwise stored files would select another language.
int rawValue(InterfaceLanguage value) { return static_cast<int>(value); }

// The check treats `system` as the lowest number and `swedish` as the highest, with no gaps
// between them. A language numbered beyond `swedish` would be refused until the bound is moved,
// and a number in a gap would be cast to a value that names no language.
std::optional<InterfaceLanguage> interfaceLanguageFromRawValue(int raw)
{
    if (raw < static_cast<int>(InterfaceLanguage::system) || raw > static_cast<int>(InterfaceLanguage::swedish))
        return std::nullopt;
    return static_cast<InterfaceLanguage>(raw);
}

// The user sees "Beta" for the channel that is stored as "latest". The switch has no default
// label, so compilers can warn when an enumerator is added without a name; the empty return after
// it covers a value that is no enumerator.
QString displayName(UpdateChannel value)
{
    switch (value) {
    case UpdateChannel::stable: return translate("Stable", "Update channel with production releases only");
    case UpdateChannel::latest: return translate("Beta", "Update channel that includes pre-releases and beta versions");
    }
    return {};
}

QString displayName(SpeechDetectionPreset value)
{
    switch (value) {
    case SpeechDetectionPreset::quiet: return translate("Quiet Room", "Speech detection preset");
    case SpeechDetectionPreset::standard: return translate("Standard", "Speech detection preset");
    case SpeechDetectionPreset::noisy: return translate("Noisy Environment", "Speech detection preset");
    }
    return {};
}

// A longer explanation to go with `displayName`. Its disambiguation differs from that of the short
// names, which keeps the two kinds of text apart for translators.
QString description(SpeechDetectionPreset value)
{
    switch (value) {
    case SpeechDetectionPreset::quiet:
        return translate("Picks up soft speech in a quiet room.", "Speech detection preset explanation");
    case SpeechDetectionPreset::standard:
        return translate("Suits most offices and home setups.", "Speech detection preset explanation");
    case SpeechDetectionPreset::noisy:
        return translate("Ignores more background noise; soft speech may be missed.", "Speech detection preset explanation");
    }
    return {};
}

QString displayName(ResponsivenessPreset value)
{
    switch (value) {
    case ResponsivenessPreset::fast: return translate("Fast", "Responsiveness preset");
    case ResponsivenessPreset::balanced: return translate("Balanced", "Responsiveness preset");
    case ResponsivenessPreset::accurate: return translate("Accurate", "Responsiveness preset");
    }
    return {};
}

// Describes the trade-off the user chooses between, not the timing itself; no interval is set or
// read here.
QString description(ResponsivenessPreset value)
{
    switch (value) {
    case ResponsivenessPreset::fast:
        return translate("Updates the transcript quickly, with shorter context.", "Responsiveness preset explanation");
    case ResponsivenessPreset::balanced:
        return translate("A balance of update speed and accuracy.", "Responsiveness preset explanation");
    case ResponsivenessPreset::accurate:
        return translate("Waits for longer passages to transcribe them more accurately.", "Responsiveness preset explanation");
    }
    return {};
}

// Format names that read the same in every language bypass translation; "Plain Text" is ordinary
// wording and goes through it.
QString displayName(OutputFormat value)
{
    switch (value) {
    case OutputFormat::toon: return QStringLiteral("TOON");
    case OutputFormat::csv: return QStringLiteral("CSV");
    case OutputFormat::jsonl: return QStringLiteral("JSONL");
    case OutputFormat::markdown: return QStringLiteral("Markdown");
    case OutputFormat::srt: return QStringLiteral("SRT");
    case OutputFormat::syslog: return QStringLiteral("Syslog");
    case OutputFormat::vtt: return QStringLiteral("VTT");
    case OutputFormat::plainText: return translate("Plain Text", "Output format name");
    case OutputFormat::pdf: return QStringLiteral("PDF");
    }
    return {};
}

// Every description is translated, even for formats whose name is not.
QString formatDescription(OutputFormat value)
{
    switch (value) {
    case OutputFormat::toon: return translate("Compact structured text for AI tools.", "Output format description");
    case OutputFormat::csv: return translate("One row per transcript entry, for spreadsheets.", "Output format description");
    case OutputFormat::jsonl: return translate("One JSON object per line, for scripts and tools.", "Output format description");
    case OutputFormat::markdown: return translate("Readable text with headings and timestamps.", "Output format description");
    case OutputFormat::srt: return translate("SubRip subtitles for video players.", "Output format description");
    case OutputFormat::syslog: return translate("Log lines in syslog format.", "Output format description");
    case OutputFormat::vtt: return translate("WebVTT subtitles for the web.", "Output format description");
    case OutputFormat::plainText: return translate("Just the words, with speakers and times.", "Output format description");
    case OutputFormat::pdf: return translate("A printable document.", "Output format description");
    }
    return {};
}

// The formats offered for selection are currently the whole table, in table order. Returning a
// shorter list here would not stop a left-out format from being read from a file, because decoding
// looks in `EnumTable`.
const QList<OutputFormat> &selectableFormats()
{
    return allCases<OutputFormat>();
}

// Languages are named in their own language and not translated, so an entry stays recognizable
// whatever the interface language is. Only the choice that follows the system is translated.
QString displayName(InterfaceLanguage value)
{
    switch (value) {
    case InterfaceLanguage::system: return translate("System Language", "Interface language choice that follows the system");
    case InterfaceLanguage::english: return QStringLiteral("English");
    case InterfaceLanguage::german: return QStringLiteral("Deutsch");
    case InterfaceLanguage::french: return QStringLiteral("Français");
    case InterfaceLanguage::spanish: return QStringLiteral("Español");
    case InterfaceLanguage::swedish: return QStringLiteral("Svenska");
    }
    return {};
}

// Empty for `system`, meaning that no particular locale was chosen; a caller has to handle that
// case before using the result as a locale name.
QString localeName(InterfaceLanguage value)
{
    switch (value) {
    case InterfaceLanguage::system: return {};
    case InterfaceLanguage::english: return QStringLiteral("en");
    case InterfaceLanguage::german: return QStringLiteral("de");
    case InterfaceLanguage::french: return QStringLiteral("fr");
    case InterfaceLanguage::spanish: return QStringLiteral("es");
    case InterfaceLanguage::swedish: return QStringLiteral("sv");
    }
    return {};
}

// There is no separate on/off setting: the list of apps is the switch, and emptying it disarms the
// feature.
bool GeneralConfig::isMeetingAutoRecordArmed() const
{
    return !meetingAutoRecordApps.isEmpty();
}

// ---- Fields ------------------------------------------------------------------------------

namespace {

bool isNumber(const QVariant &value)
{
    switch (value.metaType().id()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

// Converts one field's value between its type, its stored JSON form and a QVariant handed to
// `setValue`. Conversions never guess: a value of another type yields nothing.
template<typename T, typename = void> struct Codec;

// Only a real JSON true or false counts; 1 or "true" yields nothing. The same strictness applies
// to a QVariant, whose `toBool` would otherwise convert numbers and texts.
template<> struct Codec<bool>
{
    static QJsonValue toJson(bool value) { return value; }
    static std::optional<bool> fromJson(const QJsonValue &json)
    {
        if (!json.isBool())
            return std::nullopt;
        return json.toBool();
    }
    static std::optional<bool> fromVariant(const QVariant &value)
    {
        if (value.metaType().id() != QMetaType::Bool)
            return std::nullopt;
        return value.toBool();
    }
};

// Checks the type only. Limits belong to the field, not to the type, and are applied by the
// `normalize` function given to `makeField`.
template<> struct Codec<double>
{
    static QJsonValue toJson(double value) { return value; }
    static std::optional<double> fromJson(const QJsonValue &json)
    {
        if (!json.isDouble())
            return std::nullopt;
        return json.toDouble();
    }
    static std::optional<double> fromVariant(const QVariant &value)
    {
        // Whole numbers are welcome too: an int 2 becomes 2.0.
        if (!isNumber(value))
            return std::nullopt;
        return value.toDouble();
    }
};

// An empty text is a valid value at this level; fields that need content add `notEmpty`.
template<> struct Codec<QString>
{
    static QJsonValue toJson(const QString &value) { return value; }
    static std::optional<QString> fromJson(const QJsonValue &json)
    {
        if (!json.isString())
            return std::nullopt;
        return json.toString();
    }
    static std::optional<QString> fromVariant(const QVariant &value)
    {
        if (value.metaType().id() != QMetaType::QString)
            return std::nullopt;
        return value.toString();
    }
};

template<> struct Codec<QStringList>
{
    static QJsonValue toJson(const QStringList &value) { return QJsonArray::fromStringList(value); }
    static std::optional<QStringList> fromJson(const QJsonValue &json)
    {
        if (!json.isArray())
            return std::nullopt;
        QStringList list;
        for (const auto &item : json.toArray()) {
            // All or nothing: one entry that is not text refuses the list. Reading a file goes
            // through `decodeLeniently` instead, which keeps the text entries.
            if (!item.isString())
                return std::nullopt;
            list.append(item.toString());
        }
        return list;
    }
    static std::optional<QStringList> fromVariant(const QVariant &value)
    {
        if (value.metaType().id() != QMetaType::QStringList)
            return std::nullopt;
        return value.toStringList();
    }
};

// The enumerations with text raw values.
template<typename E> struct Codec<E, std::enable_if_t<std::is_enum_v<E> && !std::is_same_v<E, InterfaceLanguage>>>
{
    // Picks the `rawValue` overload for E, so every enumeration handled here needs one that
    // returns text, plus a matching `fromRawValue`.
    static QJsonValue toJson(E value) { return rawValue(value); }
    static std::optional<E> fromJson(const QJsonValue &json)
    {
        if (!json.isString())
            return std::nullopt;
        // A text without a row in the table yields nothing, so the field keeps its default and is
        // reported as invalid.
        return fromRawValue<E>(json.toString());
    }
    static std::optional<E> fromVariant(const QVariant &value)
    {
        // The variant must hold exactly this enumeration. The raw text "stable" or an int is
        // refused, even where QVariant could convert it.
        if (value.metaType() != QMetaType::fromType<E>())
            return std::nullopt;
        return value.value<E>();
    }
};

// Separate from the codec for the other enumerations because the JSON form is a number, not a
// text.
template<> struct Codec<InterfaceLanguage>
{
    static QJsonValue toJson(InterfaceLanguage value) { return rawValue(value); }
    static std::optional<InterfaceLanguage> fromJson(const QJsonValue &json)
    {
        if (!json.isDouble())
            return std::nullopt;
        const double number = json.toDouble();
        // Checked before the cast: a huge or fractional number is no language at all.
        if (!std::isfinite(number) || number != std::floor(number)
            || number < static_cast<int>(InterfaceLanguage::system) || number > static_cast<int>(InterfaceLanguage::swedish))
            return std::nullopt;
        // The checks above make the cast exact: 2.0 becomes 2, while 2.5 has already been refused
        // and is not rounded down to a language nobody chose.
        return interfaceLanguageFromRawValue(int(number));
    }
    static std::optional<InterfaceLanguage> fromVariant(const QVariant &value)
    {
        if (value.metaType() != QMetaType::fromType<InterfaceLanguage>())
            return std::nullopt;
        return value.value<InterfaceLanguage>();
    }
};

// JSON numbers arrive as doubles, and callers cast the result to int. The upper limit keeps that
// cast defined: 1440 passes, while 0, -5, 1.5 and 2147483648 are refused.
bool isPositiveInteger(const QJsonValue &json)
{
    if (!json.isDouble())
        return false;
    const double number = json.toDouble();
    return std::isfinite(number) && number == std::floor(number) && number >= 1 && number <= std::numeric_limits<int>::max();
}

// Transcript retention: the text "forever" or a whole number of minutes.
template<> struct Codec<RetentionPeriod>
{
    // Relies on `minutes` being set whenever `isForever()` is false; it is dereferenced without a
    // further check.
    static QJsonValue toJson(const RetentionPeriod &value)
    {
        if (value.isForever())
            return QStringLiteral("forever");
        return *value.minutes;
    }
    static std::optional<RetentionPeriod> fromJson(const QJsonValue &json)
    {
        // Any other text falls through to the number check and is refused there, so "Forever" is
        // invalid. A number such as 1440 becomes a period of 1440 minutes.
        if (json.isString() && json.toString() == QLatin1String("forever"))
            return RetentionPeriod::keepForever();
        if (!isPositiveInteger(json))
            return std::nullopt;
        return RetentionPeriod::count(int(json.toDouble()));
    }
    static std::optional<RetentionPeriod> fromVariant(const QVariant &value)
    {
        if (value.metaType() != QMetaType::fromType<RetentionPeriod>())
            return std::nullopt;
        return value.value<RetentionPeriod>();
    }
};

// Audio retention: {"kind": "unlimited"}, {"kind": "time", "value": days} or
// {"kind": "size", "value": megabytes}.
template<> struct Codec<AudioRetentionPeriod>
{
    // An unlimited period is written without "value", which is why `fromJson` must not ask for one
    // in that case.
    static QJsonValue toJson(const AudioRetentionPeriod &value)
    {
        switch (value.kind) {
        case AudioRetentionPeriod::Kind::unlimited: return QJsonObject{{QStringLiteral("kind"), QStringLiteral("unlimited")}};
        case AudioRetentionPeriod::Kind::time: return QJsonObject{{QStringLiteral("kind"), QStringLiteral("time")}, {QStringLiteral("value"), value.value}};
        case AudioRetentionPeriod::Kind::size: return QJsonObject{{QStringLiteral("kind"), QStringLiteral("size")}, {QStringLiteral("value"), value.value}};
        }
        return {};
    }
    static std::optional<AudioRetentionPeriod> fromJson(const QJsonValue &json)
    {
        if (!json.isObject())
            return std::nullopt;
        const QJsonObject object = json.toObject();
        // A missing "kind", or one that is not text, becomes an empty text and matches none of the
        // kinds below.
        const QString kind = object.value(QStringLiteral("kind")).toString();
        // Must come before the amount is checked, since an unlimited period has none. A "value"
        // stored beside it is ignored.
        if (kind == QLatin1String("unlimited"))
            return AudioRetentionPeriod::unlimited();
        const QJsonValue amount = object.value(QStringLiteral("value"));
        // Checked once for both remaining kinds: {"kind": "time", "value": 30} gives 30 days,
        // while {"kind": "size", "value": 0} is refused.
        if (!isPositiveInteger(amount))
            return std::nullopt;
        if (kind == QLatin1String("time"))
            return AudioRetentionPeriod::days(int(amount.toDouble()));
        if (kind == QLatin1String("size"))
            return AudioRetentionPeriod::megabytes(int(amount.toDouble()));
        return std::nullopt;
    }
    static std::optional<AudioRetentionPeriod> fromVariant(const QVariant &value)
    {
        if (value.metaType() != QMetaType::fromType<AudioRetentionPeriod>())
            return std::nullopt;
        return value.value<AudioRetentionPeriod>();
    }
};

// How a stored value was read: as it stands, kept with a change (a number pulled into its
// range, the entries a list cannot hold left out), or not at all (the field takes its default).
enum class DecodeOutcome { kept, adjusted, invalid };

// A stored value read as leniently as its type allows: a list keeps its text entries when some
// other entries are not text, so one stray entry does not cost the valid ones.
template<typename T> std::optional<T> decodeLeniently(const QJsonValue &json, bool &adjusted)
{
    // For a type with a single value there is nothing to salvage, so it is either read or refused.
    // A number pulled into its range is marked as adjusted later, in the field's `decode`.
    adjusted = false;
    return Codec<T>::fromJson(json);
}
// ["en", 5, "de"] becomes ["en", "de"] and counts as adjusted. An array without any text gives an
// empty list that is adjusted, not invalid; only a value that is no array at all is refused. This
// specialization has to stay ahead of `fields()`, where `makeField<QStringList>` first needs it.
template<> std::optional<QStringList> decodeLeniently<QStringList>(const QJsonValue &json, bool &adjusted)
{
    adjusted = false;
    if (!json.isArray())
        return std::nullopt;
    QStringList list;
    for (const auto &item : json.toArray()) {
        if (item.isString())
            list.append(item.toString());
        else
            adjusted = true;
    }
    return list;
}

// One setting with its type hidden behind `std::function`, so that bools, texts, enumerations and
// periods fit in the same table. `decode` reads leniently for files, `assign` strictly for
// callers; both leave the configuration untouched when they refuse a value.
struct Field
{
    QString section; // empty for a field outside the sections
    // The name in the JSON object as well as the last part of the key path. Renaming it orphans
    // the stored value: the old key is then kept as an unknown one, and the setting takes its
    // default.
    QString key;
    std::function<QJsonValue(const OrvellaConfiguration &)> encode;
    std::function<DecodeOutcome(OrvellaConfiguration &, const QJsonValue &)> decode;
    std::function<detail::AssignResult(OrvellaConfiguration &, const QVariant &)> assign;

    // Gives "general.language" for a field in a section and plain "vadThreshold" for one at the
    // root.
    QString path() const { return section.isEmpty() ? key : section + QLatin1Char('.') + key; }
};

// `normalize` turns a value of the right type into the value stored, or rejects it. Reading a
// file takes the normalized value (a number a hair outside its range is pulled back in);
// `setValue` accepts only values that are already normal.
template<typename T>
Field makeField(const QString &section, const QString &key, T &(*access)(OrvellaConfiguration &),
                std::optional<T> (*normalize)(const T &) = nullptr)
{
    Field field;
    field.section = section;
    field.key = key;
    field.encode = [access](const OrvellaConfiguration &configuration) {
        // `access` is written once, for a mutable configuration, and serves reading and writing
        // alike. Casting const away is acceptable here because the codec only reads through the
        // reference.
        return Codec<T>::toJson(access(const_cast<OrvellaConfiguration &>(configuration)));
    };
    field.decode = [access, normalize](OrvellaConfiguration &configuration, const QJsonValue &json) {
        bool adjusted = false;
        auto value = decodeLeniently<T>(json, adjusted);
        if (value && normalize) {
            // Skipped for a value that could not be read. A rejected value leaves `value` empty
            // and becomes invalid; one that was merely moved, such as a threshold above its
            // maximum, is stored at the bound and marked as adjusted.
            const std::optional<T> normal = normalize(*value);
            adjusted = adjusted || (normal && *normal != *value);
            value = normal;
        }
        if (!value)
            return DecodeOutcome::invalid;
        // Written only after every check has passed, so a refused value leaves the member as it
        // was, which in `fromJson` is its default.
        access(configuration) = *value;
        return adjusted ? DecodeOutcome::adjusted : DecodeOutcome::kept;
    };
    field.assign = [access, normalize](OrvellaConfiguration &configuration, const QVariant &variant) {
        const auto value = Codec<T>::fromVariant(variant);
        if (!value)
            return detail::AssignResult::wrongType;
        // Compares two optionals, so this catches both a rejection (empty) and a changed value. A
        // threshold above its maximum is therefore an error here, although the same number in a
        // file is pulled to the bound.
        if (normalize && normalize(*value) != value)
            return detail::AssignResult::outOfRange;
        access(configuration) = *value;
        return detail::AssignResult::ok;
    };
    return field;
}

// Trimming is only for the test: "   " is refused, while " en " is stored with its spaces.
std::optional<QString> notEmpty(const QString &text)
{
    return text.trimmed().isEmpty() ? std::nullopt : std::optional<QString>(text);
}
// NaN has to be refused before clamping, because it compares false with both bounds and
// `std::clamp` would hand it back unchanged. Infinity is refused as well rather than turned into a
// bound.
std::optional<double> clampedTo(double value, double minimum, double maximum)
{
    if (!std::isfinite(value))
        return std::nullopt;
    return std::clamp(value, minimum, maximum);
}
std::optional<double> threshold(const double &value)
{
    return clampedTo(value, OrvellaConfiguration::minimumVadThreshold, OrvellaConfiguration::maximumVadThreshold);
}
std::optional<double> interval(const double &value)
{
    return clampedTo(value, OrvellaConfiguration::minimumTranscriptionInterval, OrvellaConfiguration::maximumTranscriptionInterval);
}
// `isForever()` is tested first so that `minutes` is only dereferenced when it is set. The JSON
// codec already refuses amounts below 1; this check matters for values handed in as a QVariant.
std::optional<RetentionPeriod> retention(const RetentionPeriod &value)
{
    return value.isForever() || *value.minutes > 0 ? std::optional<RetentionPeriod>(value) : std::nullopt;
}
// Keeps kind and amount consistent: an unlimited period must carry 0, a limit by time or size more
// than 0. Without it, a QVariant could bring in a limit of zero or a negative one.
std::optional<AudioRetentionPeriod> audioRetention(const AudioRetentionPeriod &value)
{
    const bool ok = value.kind == AudioRetentionPeriod::Kind::unlimited ? value.value == 0 : value.value > 0;
    return ok ? std::optional<AudioRetentionPeriod>(value) : std::nullopt;
}

// Each section name serves as the JSON key of the nested object, as the first part of the key
// paths and as the selector in `unknownKeysOf` and `toJson`. A further section needs a branch in
// both functions and an entry in `fromJson`.
const QString kGeneral = QStringLiteral("general");
const QString kUpdates = QStringLiteral("updates");

using C = OrvellaConfiguration;

const std::vector<Field> &fields()
{
    // A setting without a row here is neither saved, loaded nor reachable by key path. The type is
    // spelled out in each row because it cannot be deduced from a lambda; the lambdas capture
    // nothing, which is what lets them convert to the plain function pointer `makeField` takes.
    // Row order is the order of `keyPaths` and of the reported paths.
    static const std::vector<Field> table{
        makeField<QString>(kGeneral, QStringLiteral("selectedModel"), [](C &c) -> QString & { return c.general.selectedModel; }, notEmpty),
        makeField<QString>(kGeneral, QStringLiteral("language"), [](C &c) -> QString & { return c.general.language; }, notEmpty),
        makeField<InterfaceLanguage>(kGeneral, QStringLiteral("interfaceLanguage"), [](C &c) -> InterfaceLanguage & { return c.general.interfaceLanguage; }),
        makeField<bool>(kGeneral, QStringLiteral("launchAtLogin"), [](C &c) -> bool & { return c.general.launchAtLogin; }),
        makeField<bool>(kGeneral, QStringLiteral("autoTranscribe"), [](C &c) -> bool & { return c.general.autoTranscribe; }),
        makeField<QStringList>(kGeneral, QStringLiteral("meetingAutoRecordApps"), [](C &c) -> QStringList & { return c.general.meetingAutoRecordApps; }),
        makeField<bool>(kGeneral, QStringLiteral("showNotifications"), [](C &c) -> bool & { return c.general.showNotifications; }),
        makeField<bool>(kGeneral, QStringLiteral("autoShowSpeakerIdentification"), [](C &c) -> bool & { return c.general.autoShowSpeakerIdentification; }),
        makeField<bool>(kGeneral, QStringLiteral("promptForSpeakerConsent"), [](C &c) -> bool & { return c.general.promptForSpeakerConsent; }),
        makeField<QStringList>(kGeneral, QStringLiteral("expectedLanguages"), [](C &c) -> QStringList & { return c.general.expectedLanguages; }),
        makeField<bool>({}, QStringLiteral("captureMicrophone"), [](C &c) -> bool & { return c.captureMicrophone; }),
        makeField<bool>({}, QStringLiteral("captureSystemAudio"), [](C &c) -> bool & { return c.captureSystemAudio; }),
        makeField<SpeechDetectionPreset>({}, QStringLiteral("speechDetectionPreset"), [](C &c) -> SpeechDetectionPreset & { return c.speechDetectionPreset; }),
        makeField<ResponsivenessPreset>({}, QStringLiteral("responsivenessPreset"), [](C &c) -> ResponsivenessPreset & { return c.responsivenessPreset; }),
        makeField<bool>({}, QStringLiteral("useAdvancedVAD"), [](C &c) -> bool & { return c.useAdvancedVAD; }),
        makeField<double>({}, QStringLiteral("vadThreshold"), [](C &c) -> double & { return c.vadThreshold; }, threshold),
        makeField<double>({}, QStringLiteral("transcriptionInterval"), [](C &c) -> double & { return c.transcriptionInterval; }, interval),
        makeField<OutputFormat>({}, QStringLiteral("outputFormat"), [](C &c) -> OutputFormat & { return c.outputFormat; }),
        makeField<RetentionPeriod>({}, QStringLiteral("transcriptRetentionPeriod"), [](C &c) -> RetentionPeriod & { return c.transcriptRetentionPeriod; }, retention),
        makeField<bool>({}, QStringLiteral("retainAudio"), [](C &c) -> bool & { return c.retainAudio; }),
        makeField<AudioRetentionPeriod>({}, QStringLiteral("audioRetentionPeriod"), [](C &c) -> AudioRetentionPeriod & { return c.audioRetentionPeriod; }, audioRetention),
        makeField<AudioFidelityPolicy>({}, QStringLiteral("audioFidelityPolicy"), [](C &c) -> AudioFidelityPolicy & { return c.audioFidelityPolicy; }),
        makeField<UpdateChannel>(kUpdates, QStringLiteral("channel"), [](C &c) -> UpdateChannel & { return c.updates.channel; }),
    };
    return table;
}

// Returns a reference into `configuration`, so what the caller inserts lands there directly. Any
// name other than the two sections means the root, including the empty name `fromJson` uses for
// it.
QJsonObject &unknownKeysOf(OrvellaConfiguration &configuration, const QString &section)
{
    if (section == kGeneral)
        return configuration.general.unknownKeys;
    if (section == kUpdates)
        return configuration.updates.unknownKeys;
    return configuration.unknownKeys;
}

} // namespace

QJsonObject OrvellaConfiguration::toJson() const
{
    // Unknown keys first, so that a known field always wins over a stale copy of itself.
    QJsonObject root = unknownKeys;
    // Copies, so adding the known fields does not touch the configuration's own unknown keys.
    // `this->` is needed because the local variable hides the member of the same name.
    QJsonObject general = this->general.unknownKeys;
    QJsonObject updates = this->updates.unknownKeys;
    for (const auto &field : fields()) {
        QJsonObject &target = field.section == kGeneral ? general : field.section == kUpdates ? updates : root;
        target.insert(field.key, field.encode(*this));
    }
    // Sections go in last and replace anything stored under their names among the root's unknown
    // keys.
    root.insert(kGeneral, general);
    root.insert(kUpdates, updates);
    return root;
}

// Does not fail as a whole: `configuration` starts with the defaults and is filled field by field,
// and the result lists the paths that were refused or adjusted. A caller learns of damage only
// from those two lists.
OrvellaConfiguration::DecodeResult OrvellaConfiguration::fromJson(const QJsonObject &object)
{
    DecodeResult result;
    OrvellaConfiguration &configuration = result.configuration;

    // Objects by section name, with the root under the empty name, the same convention as
    // `Field::section`.
    QHash<QString, QJsonObject> sections;
    sections.insert(QString(), object);
    for (const QString &name : {kGeneral, kUpdates}) {
        // A section that is absent is normal and not reported. One that is present but no object,
        // such as "general": 5 or null, is reported once under its own name.
        const QJsonValue section = object.value(name);
        if (section.isObject())
            sections.insert(name, section.toObject());
        else if (!section.isUndefined())
            result.invalidKeyPaths.append(name);
    }

    // The section names count as known at the root; otherwise the nested objects would also be
    // stored as unknown keys.
    QHash<QString, QSet<QString>> knownKeys;
    knownKeys[QString()] = {kGeneral, kUpdates};
    for (const auto &field : fields()) {
        // Recorded even when the value then turns out to be invalid, so a refused value is dropped
        // and does not linger among the unknown keys.
        knownKeys[field.section].insert(field.key);
        const auto section = sections.constFind(field.section);
        // The section is missing or was no object: its fields keep their defaults without being
        // reported one by one.
        if (section == sections.constEnd())
            continue;
        const QJsonValue value = section->value(field.key);
        // A missing key keeps its default silently, so a file written before a setting existed
        // reads without any complaint.
        if (value.isUndefined())
            continue;
        switch (field.decode(configuration, value)) {
        case DecodeOutcome::kept:
            break;
        case DecodeOutcome::adjusted:
            result.adjustedKeyPaths.append(field.path());
            break;
        case DecodeOutcome::invalid:
            result.invalidKeyPaths.append(field.path());
            break;
        }
    }

    // Needs the complete `knownKeys`, hence a second pass after the fields. A key such as "extra"
    // inside "general" is kept in that section's unknown keys, and `toJson` writes it back to the
    // same place, so loading and saving does not lose it.
    for (auto it = sections.constBegin(); it != sections.constEnd(); ++it) {
        QJsonObject &unknown = unknownKeysOf(configuration, it.key());
        for (auto entry = it->constBegin(); entry != it->constEnd(); ++entry) {
            if (!knownKeys[it.key()].contains(entry.key()))
                unknown.insert(entry.key(), entry.value());
        }
    }
    return result;
}

// Lists settings only. The bare section names that `fromJson` may report as invalid are not among
// them.
QStringList OrvellaConfiguration::keyPaths()
{
    QStringList paths;
    for (const auto &field : fields())
        paths.append(field.path());
    return paths;
}

bool OrvellaConfiguration::isListKeyPath(const QString &keyPath)
{
    // The type of a field is hidden in the table, so it is found by encoding a default
    // configuration and looking at the JSON: only a `QStringList` is encoded as an array. A path
    // without a field, including a bare section name, gives false.
    const OrvellaConfiguration defaults;
    for (const auto &field : fields()) {
        if (field.path() == keyPath)
            return field.encode(defaults).isArray();
    }
    return false;
}

namespace detail {

// Changes the configuration only when the result is `ok`. The path must match a field's path
// exactly: "updates.channel" is found, "channel" alone is `unknownPath`. For a known path the type
// is checked before the range, so a text given for a number is `wrongType`, not `outOfRange`.
AssignResult assignValue(OrvellaConfiguration &configuration, const QString &keyPath, const QVariant &value)
{
    for (const auto &field : fields()) {
        if (field.path() == keyPath)
            return field.assign(configuration, value);
    }
    return AssignResult::unknownPath;
}

} // namespace detail

} // namespace orvella::core
