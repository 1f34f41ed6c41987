/*
 * Checks how OrvellaConfiguration is written to JSON and read back, mostly by decoding small JSON
 * literals and comparing the result with defaults or expected values. Decoding yields a
 * configuration plus two lists of key paths: those whose value was rejected and replaced by its
 * default, and those whose value was kept in altered form. A configuration with non-default values
 * feeds the tests of the stored form, while hand-written JSON drives those for damaged, oversized
 * and unknown input. The last tests cover the enumeration helpers and the meeting auto-record flag
 * directly. The tests share no mutable state, so their order does not matter.
 */
#include "core/config/OrvellaConfiguration.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

using namespace orvella::core;

namespace {

// Each value set here has to differ from its default, because the round-trip test compares this
// object's JSON with that of a default configuration for each path in keyPaths(). A new
// addressable field therefore needs a non-default value here, or that test fails on its path.
OrvellaConfiguration everythingChanged()
{
    OrvellaConfiguration c;
    c.general.selectedModel = QStringLiteral("other-model");
    c.general.language = QStringLiteral("de");
    c.general.interfaceLanguage = InterfaceLanguage::swedish;
    c.general.launchAtLogin = true;
    c.general.autoTranscribe = true;
    c.general.meetingAutoRecordApps = {QStringLiteral("zoom"), QStringLiteral("teams")};
    c.general.showNotifications = false;
    c.general.autoShowSpeakerIdentification = false;
    c.general.promptForSpeakerConsent = false;
    c.general.expectedLanguages = {QStringLiteral("de"), QStringLiteral("fr")};
    c.captureMicrophone = false;
    c.captureSystemAudio = false;
    c.speechDetectionPreset = SpeechDetectionPreset::noisy;
    c.responsivenessPreset = ResponsivenessPreset::accurate;
    c.useAdvancedVAD = true;
    c.vadThreshold = 0.05;
    c.transcriptionInterval = 7.5;
    c.outputFormat = OutputFormat::plainText;
    c.transcriptRetentionPeriod = RetentionPeriod::count(60 * 24 * 7);
    c.retainAudio = false;
    c.audioRetentionPeriod = AudioRetentionPeriod::megabytes(2048);
    c.audioFidelityPolicy = AudioFidelityPolicy::compressAfterAnalysis;
    c.updates.channel = UpdateChannel::latest;
    return c;
}

// Malformed text gives a null document, and object() on that returns an empty object. A typo in a
// JSON literal would thus look like input with all keys missing, decoding to defaults instead of
// reporting a parse error.
QJsonObject parse(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

} // namespace

TEST(OrvellaConfigurationTest, JsonRoundTripKeepsEveryFieldAndDiffersFromDefaults)
{
    const OrvellaConfiguration changed = everythingChanged();
    const auto decoded = OrvellaConfiguration::fromJson(changed.toJson());
    EXPECT_TRUE(decoded.invalidKeyPaths.isEmpty()) << decoded.invalidKeyPaths.join(',').toStdString();
    EXPECT_EQ(decoded.configuration, changed);

    // Every addressable field was changed above: a field missing from the encoder or the
    // decoder would leave one at its default and break the equality.
    const QJsonObject defaults = OrvellaConfiguration{}.toJson();
    const QJsonObject encoded = changed.toJson();
    // Paths have one or two parts: "vadThreshold" is read from the root, while "updates.channel"
    // is split and read from the "updates" object. A deeper path would be looked up by its first
    // two parts only.
    for (const QString &path : OrvellaConfiguration::keyPaths()) {
        const QStringList parts = path.split('.');
        const auto valueIn = [&](const QJsonObject &root) {
            return parts.size() == 1 ? root.value(parts[0]) : root.value(parts[0]).toObject().value(parts[1]);
        };
        // This needs its own check: if the encoder dropped a key only for the changed
        // configuration, the missing value would still differ from the default, and the comparison
        // below would pass.
        EXPECT_FALSE(valueIn(encoded).isUndefined()) << path.toStdString();
        // Catches a field left at its default in everythingChanged(), for which the equality above
        // would prove nothing.
        EXPECT_NE(valueIn(encoded), valueIn(defaults)) << path.toStdString();
    }
}

TEST(OrvellaConfigurationTest, StoredFormUsesTheKeyPathsOfTheSections)
{
    // Key names and raw values are spelled out because a round trip alone still passes when
    // encoder and decoder are renamed together, although settings already stored would no longer
    // be found.
    const QJsonObject json = everythingChanged().toJson();
    EXPECT_EQ(json.value("updates").toObject().value("channel").toString(), QStringLiteral("latest"));
    // Compared as a QJsonValue because toBool() would also return false for a missing key.
    EXPECT_EQ(json.value("general").toObject().value("promptForSpeakerConsent"), QJsonValue(false));
    EXPECT_EQ(json.value("general").toObject().value("interfaceLanguage").toInt(), 5);
    EXPECT_EQ(json.value("general").toObject().value("expectedLanguages").toArray(), (QJsonArray{"de", "fr"}));
    EXPECT_EQ(json.value("vadThreshold").toDouble(), 0.05);
    EXPECT_TRUE(OrvellaConfiguration::keyPaths().contains(QStringLiteral("updates.channel")));
    EXPECT_TRUE(OrvellaConfiguration::keyPaths().contains(QStringLiteral("general.promptForSpeakerConsent")));
}

TEST(OrvellaConfigurationTest, MissingKeysTakeDefaultsAndWrongValuesFallBackPerField)
{
    EXPECT_EQ(OrvellaConfiguration::fromJson({}).configuration, OrvellaConfiguration{});

    // Each bad entry breaks in its own way: a string or a number where a bool belongs, a language
    // number with no match, a channel in the wrong case, a zero or negative period. One bad field
    // must not disturb its neighbours, even within the same section.
    const auto decoded = OrvellaConfiguration::fromJson(parse(R"({
        "general": {"launchAtLogin": "yes", "autoTranscribe": true, "interfaceLanguage": 9,
                    "expectedLanguages": ["de", 3], "language": ""},
        "updates": {"channel": "Stable"},
        "vadThreshold": 5,
        "transcriptionInterval": 2.5,
        "transcriptRetentionPeriod": 0,
        "audioRetentionPeriod": {"kind": "time", "value": -3},
        "outputFormat": "srt",
        "retainAudio": 1
    })"));
    const OrvellaConfiguration defaults;
    const auto &c = decoded.configuration;
    EXPECT_EQ(c.general.launchAtLogin, defaults.general.launchAtLogin);
    EXPECT_EQ(c.general.interfaceLanguage, defaults.general.interfaceLanguage);
    EXPECT_EQ(c.general.expectedLanguages, QStringList{"de"}) << "the text entries of a list are kept";
    EXPECT_EQ(c.general.language, defaults.general.language);
    EXPECT_EQ(c.updates.channel, defaults.updates.channel);
    EXPECT_EQ(c.vadThreshold, OrvellaConfiguration::maximumVadThreshold); // pulled into range
    EXPECT_EQ(c.transcriptRetentionPeriod, defaults.transcriptRetentionPeriod);
    EXPECT_EQ(c.audioRetentionPeriod, defaults.audioRetentionPeriod);
    EXPECT_EQ(c.retainAudio, defaults.retainAudio);
    // Valid neighbours are kept.
    EXPECT_TRUE(c.general.autoTranscribe);
    EXPECT_EQ(c.transcriptionInterval, 2.5);
    EXPECT_EQ(c.outputFormat, OutputFormat::srt);

    // Sorted copies keep the check independent of the order in which the decoder reports paths.
    // The expected lists must themselves be written in sorted order.
    QStringList invalid = decoded.invalidKeyPaths;
    invalid.sort();
    EXPECT_EQ(invalid, (QStringList{"audioRetentionPeriod", "general.interfaceLanguage", "general.language",
                                    "general.launchAtLogin", "retainAudio", "transcriptRetentionPeriod", "updates.channel"}));
    // Kept with a change: the list without its stray entry, the number at its bound.
    QStringList adjusted = decoded.adjustedKeyPaths;
    adjusted.sort();
    EXPECT_EQ(adjusted, (QStringList{"general.expectedLanguages", "vadThreshold"}));
}

// Converting a double to an int that cannot hold it is undefined behaviour in C++, so the range
// has to be checked while the value is still a double.
TEST(OrvellaConfigurationTest, NumbersNoFieldCanHoldAreRejectedBeforeAnyConversion)
{
    struct Case
    {
        const char *json;
        const char *invalidPath; // empty: the value is accepted
    };
    // Several inputs would pass for valid after a careless conversion. 4294967301 is 2^32 + 5, and
    // its low 32 bits give 5, the stored number of a real language; 2.5 would truncate to 2, which
    // is accepted. 2147483647 and 2147483648 sit on either side of the largest 32-bit int, so only
    // the first is taken as a retention period.
    for (const Case &c : {
             Case{R"({"general": {"interfaceLanguage": 1e300}})", "general.interfaceLanguage"},
             Case{R"({"general": {"interfaceLanguage": -1e300}})", "general.interfaceLanguage"},
             Case{R"({"general": {"interfaceLanguage": 4294967301}})", "general.interfaceLanguage"},
             Case{R"({"general": {"interfaceLanguage": -2147483649}})", "general.interfaceLanguage"},
             Case{R"({"general": {"interfaceLanguage": 2.5}})", "general.interfaceLanguage"},
             Case{R"({"general": {"interfaceLanguage": 2}})", ""},
             Case{R"({"transcriptRetentionPeriod": 1e300})", "transcriptRetentionPeriod"},
             Case{R"({"transcriptRetentionPeriod": 2147483648})", "transcriptRetentionPeriod"},
             Case{R"({"transcriptRetentionPeriod": 2147483647})", ""},
             Case{R"({"audioRetentionPeriod": {"kind": "time", "value": 1e300}})", "audioRetentionPeriod"},
             Case{R"({"audioRetentionPeriod": {"kind": "size", "value": -1e300}})", "audioRetentionPeriod"},
             Case{R"({"vadThreshold": 1e300})", ""}, // pulled to its bound, as any number outside its range
             Case{R"({"transcriptionInterval": -1e300})", ""},
         }) {
        const auto decoded = OrvellaConfiguration::fromJson(parse(c.json));
        // The first character decides which result is expected, so invalidPath must point to a
        // string and not be null.
        EXPECT_EQ(decoded.invalidKeyPaths, *c.invalidPath ? QStringList{QString::fromLatin1(c.invalidPath)} : QStringList{})
            << c.json;
        if (*c.invalidPath) {
            EXPECT_EQ(OrvellaConfiguration::fromJson(decoded.configuration.toJson()).configuration, decoded.configuration)
                << "the repaired configuration is stored as it reads back";
        }
    }
    // The loop checks only which paths are reported; these two check the resulting values. An
    // impossible language number yields the default, whereas an oversized threshold yields the
    // upper bound.
    EXPECT_EQ(OrvellaConfiguration::fromJson(parse(R"({"general": {"interfaceLanguage": 1e300}})")).configuration.general.interfaceLanguage,
              GeneralConfig{}.interfaceLanguage);
    EXPECT_EQ(OrvellaConfiguration::fromJson(parse(R"({"vadThreshold": 1e300})")).configuration.vadThreshold,
              OrvellaConfiguration::maximumVadThreshold);
}

TEST(OrvellaConfigurationTest, SectionOfTheWrongTypeIsReportedAndDefaulted)
{
    // A section that is not an object is reported once under its own name, not once per field
    // inside it. captureMicrophone is false here, which is not its default, so the result shows
    // that decoding went on past the bad section.
    const auto decoded = OrvellaConfiguration::fromJson(parse(R"({"general": [1, 2], "captureMicrophone": false})"));
    EXPECT_EQ(decoded.invalidKeyPaths, QStringList{"general"});
    EXPECT_EQ(decoded.configuration.general, GeneralConfig{});
    EXPECT_FALSE(decoded.configuration.captureMicrophone);
}

TEST(OrvellaConfigurationTest, UnknownKeysSurviveARoundTripButNeverShadowKnownFields)
{
    const auto decoded = OrvellaConfiguration::fromJson(parse(R"({
        "futureSection": {"a": 1},
        "general": {"futureToggle": true, "showNotifications": false},
        "updates": {"futureFeed": "x"}
    })"));
    // Unknown keys are not errors. They are carried at the top level and inside both sections, so
    // saving does not drop settings this code does not recognise.
    EXPECT_TRUE(decoded.invalidKeyPaths.isEmpty());
    const QJsonObject again = decoded.configuration.toJson();
    EXPECT_EQ(again.value("futureSection").toObject().value("a").toInt(), 1);
    EXPECT_EQ(again.value("general").toObject().value("futureToggle"), QJsonValue(true));
    EXPECT_EQ(again.value("general").toObject().value("showNotifications"), QJsonValue(false));
    EXPECT_EQ(again.value("updates").toObject().value("futureFeed").toString(), QStringLiteral("x"));
    EXPECT_EQ(OrvellaConfiguration::fromJson(again).configuration, decoded.configuration);
}

TEST(OrvellaConfigurationTest, RetentionPeriodsStoreAsTheirOwnForms)
{
    struct Case
    {
        const char *json;
        // No value means the input must be rejected.
        std::optional<AudioRetentionPeriod> expected;
    };
    // The elements name Case explicitly because the loop deduces the list type from them. The
    // rejected inputs are a fractional size, an unknown kind, and a bare string where an object is
    // required.
    for (const auto &c : {Case{R"({"audioRetentionPeriod": {"kind": "unlimited"}})", AudioRetentionPeriod::unlimited()},
                          Case{R"({"audioRetentionPeriod": {"kind": "time", "value": 30}})", AudioRetentionPeriod::days(30)},
                          Case{R"({"audioRetentionPeriod": {"kind": "size", "value": 512}})", AudioRetentionPeriod::megabytes(512)},
                          Case{R"({"audioRetentionPeriod": {"kind": "size", "value": 1.5}})", std::nullopt},
                          Case{R"({"audioRetentionPeriod": {"kind": "weeks", "value": 2}})", std::nullopt},
                          Case{R"({"audioRetentionPeriod": "unlimited"})", std::nullopt}}) {
        const auto decoded = OrvellaConfiguration::fromJson(parse(c.json));
        // The value check below cannot tell an accepted "unlimited" from the fallback, since both
        // give unlimited(). The reported paths make that distinction.
        EXPECT_EQ(decoded.invalidKeyPaths.isEmpty(), c.expected.has_value()) << c.json;
        EXPECT_EQ(decoded.configuration.audioRetentionPeriod, c.expected.value_or(AudioRetentionPeriod::unlimited())) << c.json;
    }
    // Unlike the audio period, this one is stored as a bare number or the string "forever", with
    // no object around it.
    EXPECT_EQ(OrvellaConfiguration::fromJson(parse(R"({"transcriptRetentionPeriod": 1440})")).configuration.transcriptRetentionPeriod,
              RetentionPeriod::count(1440));
    EXPECT_EQ(OrvellaConfiguration::fromJson(parse(R"({"transcriptRetentionPeriod": "forever"})")).configuration.transcriptRetentionPeriod,
              RetentionPeriod::keepForever());
    // Equality has to take the kind into account: five days and five megabytes share a number but
    // are different periods.
    EXPECT_NE(RetentionPeriod::count(5), RetentionPeriod::keepForever());
    EXPECT_NE(AudioRetentionPeriod::days(5), AudioRetentionPeriod::megabytes(5));
}

TEST(OrvellaConfigurationTest, EnumerationRawValuesMatchExactly)
{
    // These loops cover only what allCases() lists, so an enumerator missing from it goes
    // untested. An unmatched raw value comes back as nullopt, which compares unequal to the
    // enumerator and fails the check.
    for (auto channel : allCases<UpdateChannel>())
        EXPECT_EQ(fromRawValue<UpdateChannel>(rawValue(channel)), channel);
    for (auto format : allCases<OutputFormat>())
        EXPECT_EQ(fromRawValue<OutputFormat>(rawValue(format)), format);
    for (auto preset : allCases<SpeechDetectionPreset>())
        EXPECT_EQ(fromRawValue<SpeechDetectionPreset>(rawValue(preset)), preset);
    // Pins both the members and their order.
    EXPECT_EQ(allCases<UpdateChannel>(), (QList<UpdateChannel>{UpdateChannel::stable, UpdateChannel::latest}));
    EXPECT_EQ(fromRawValue<UpdateChannel>(QStringLiteral("Stable")), std::nullopt);
    EXPECT_EQ(fromRawValue<OutputFormat>(QString()), std::nullopt);
    EXPECT_EQ(selectableFormats().size(), 9);
    EXPECT_EQ(displayName(OutputFormat::plainText), QStringLiteral("Plain Text"));
    // Swedish is stored as 5, and the next number up must yield no language.
    EXPECT_EQ(interfaceLanguageFromRawValue(6), std::nullopt);
    EXPECT_EQ(localeName(InterfaceLanguage::spanish), QStringLiteral("es"));
}

TEST(OrvellaConfigurationTest, MeetingAutoRecordIsArmedByAnyArmedApplication)
{
    GeneralConfig general;
    // A default configuration is not armed, and a single listed application is enough to arm it.
    EXPECT_FALSE(general.isMeetingAutoRecordArmed());
    general.meetingAutoRecordApps = {QStringLiteral("teams")};
    EXPECT_TRUE(general.isMeetingAutoRecordArmed());
}
