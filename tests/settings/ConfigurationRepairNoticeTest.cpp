/*
 * Checks how the outcome of a configuration repair is put into words. The first test feeds lists
 * of key paths and the path of the kept copy into configurationRepairNotice and compares the title
 * and the text line by line. The second walks the key paths the configuration knows and asks
 * settingDisplayName for each, so a setting added without a display name is caught there.
 */
#include "settings/ConfigurationRepairNotice.h"

#include <gtest/gtest.h>

using namespace orvella;

TEST(ConfigurationRepairNoticeTest, SaysWhatHappenedToEachSettingInTheSettingsWindowsWords)
{
    struct Case
    {
        const char *what;
        // Holds each affected key path, including those repeated in adjusted. A path in both lists
        // was kept in corrected form, while one found only here went back to its default. A single
        // path of the second kind turns the title from "Corrected" to "Reset".
        QStringList reset;
        QStringList adjusted;
        QString title;
        QStringList lines;
    };
    const QString vad = QStringLiteral("vadThreshold");
    const QString apps = QStringLiteral("general.meetingAutoRecordApps");
    const QString model = QStringLiteral("general.selectedModel");
    const Case cases[] = {
        {"a number out of range", {vad}, {vad}, QStringLiteral("Some Settings Were Corrected"),
         {QStringLiteral("• Transcription › Speech Detection Threshold: set to the nearest allowed value")}},
        {"a list with invalid entries", {apps}, {apps}, QStringLiteral("Some Settings Were Corrected"),
         {QStringLiteral("• General › Meetings: removed the invalid entries")}},
        {"a value that could not be used", {model}, {}, QStringLiteral("Some Settings Were Reset"),
         {QStringLiteral("• Models › Transcription Model: reset to its default")}},
        {"a whole section of the wrong kind", {QStringLiteral("updates")}, {}, QStringLiteral("Some Settings Were Reset"),
         {QStringLiteral("• All Updates settings: reset to its default")}},
        {"all three", {model, vad, apps}, {vad, apps}, QStringLiteral("Some Settings Were Reset"),
         {QStringLiteral("• Models › Transcription Model: reset to its default"),
          QStringLiteral("• Transcription › Speech Detection Threshold: set to the nearest allowed value"),
          QStringLiteral("• General › Meetings: removed the invalid entries")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const ConfigurationRepairNotice notice =
            configurationRepairNotice({c.reset, c.adjusted, QStringLiteral("/home/u/.config/orvella/configuration.json.corrupt-1")});
        EXPECT_EQ(notice.title, c.title);
        const QStringList lines = notice.text.split(QLatin1Char('\n'));
        // One opening line and one closing line surround the lines for the settings, hence the +
        // 2. The size is asserted first because the checks below pick lines by position.
        ASSERT_EQ(lines.size(), c.lines.size() + 2) << notice.text.toStdString();
        EXPECT_EQ(lines.mid(1, c.lines.size()), c.lines);
        EXPECT_TRUE(lines.last().endsWith(QStringLiteral("kept at /home/u/.config/orvella/configuration.json.corrupt-1.")));
    }

    // With both lists empty there is no setting to name, so the notice speaks of the settings as a
    // whole.
    const ConfigurationRepairNotice unreadable = configurationRepairNotice({{}, {}, QStringLiteral("/c/aside")});
    EXPECT_EQ(unreadable.title, QStringLiteral("Settings Were Reset"));
    EXPECT_TRUE(unreadable.text.contains(QStringLiteral("every setting is back at its default")));
}

TEST(ConfigurationRepairNoticeTest, EveryStoredSettingHasItsPlaceInTheSettingsWindow)
{
    for (const QString &keyPath : core::OrvellaConfiguration::keyPaths()) {
        const QString name = settingDisplayName(keyPath);
        EXPECT_TRUE(name.contains(QStringLiteral(" › "))) << keyPath.toStdString() << " is named " << name.toStdString();
    }
}
