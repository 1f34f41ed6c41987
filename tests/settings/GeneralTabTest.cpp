// The General tab driven offscreen over a real configuration store: the meeting apps, the
// expected languages and their sheet, the interface language, the speaker options with the
// managed consent, the notification gear, the older libraries and Launch at Login over a
// temporary autostart folder.
#include "settings/SettingsFixture.h"

#include "settings/ExpectedLanguagesSheet.h"
#include "settings/GeneralTab.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLayout>
#include <QJsonArray>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>

using namespace orvella;
using namespace orvella::test;

namespace {

class GeneralTabTest : public SettingsFixture
{
protected:
    QStringList storedApps() { return store->configuration().general.meetingAutoRecordApps; }

    // The codes must be ones SpeechLanguage knows, because the optional result is dereferenced
    // directly.
    QSet<core::SpeechLanguage> languages(const QStringList &codes)
    {
        QSet<core::SpeechLanguage> set;
        for (const QString &code : codes)
            set.insert(*core::SpeechLanguage::fromRawValue(code));
        return set;
    }
};

} // namespace

TEST_F(GeneralTabTest, MeetingSwitchesArmAndDisarmInTheStoredList)
{
    struct Step { const char *app; bool on; QStringList expected; };
    struct Case { const char *name; QStringList stored; QList<Step> steps; };
    const Case cases[] = {
        {"teams then zoom", {}, {{"teams", true, {"teams"}}, {"zoom", true, {"teams", "zoom"}}, {"teams", false, {"zoom"}}}},
        {"zoom twice around another", {"zoom", "webex", "zoom"}, {{"zoom", false, {"webex"}}, {"teams", true, {"webex", "teams"}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case drops the state before it and writes its own file before open(), so the window
        // starts from that case's stored list. GoogleTest calls TearDown once more after the test
        // body, so it has to stand repeated calls.
        TearDown();
        storeFile(QJsonObject{{"general", QJsonObject{{"meetingAutoRecordApps", QJsonArray::fromStringList(c.stored)}}}});
        open();
        EXPECT_EQ(find<QCheckBox>("meetingSwitch_zoom")->isChecked(), c.stored.contains(QStringLiteral("zoom")));
        for (const Step &step : c.steps) {
            // Any app other than zoom falls to the teams switch, so a step for a third app needs
            // its own choice here.
            auto *box = find<QCheckBox>(step.app == QLatin1String("zoom") ? "meetingSwitch_zoom" : "meetingSwitch_teams");
            // A click toggles, so it is made only when the box is not yet in the wanted state;
            // otherwise it would undo it.
            if (box->isChecked() != step.on)
                box->click();
            // In the second case, switching zoom off removes both of its entries and leaves webex,
            // which no step touches. Switching teams on then appends it, giving webex, teams.
            EXPECT_EQ(storedApps(), step.expected) << step.app;
        }
    }
    // The list operation alone.
    EXPECT_EQ(withMeetingAppArmed({"zoom"}, QStringLiteral("zoom"), true), QStringList{"zoom"});
    // Disarming removes each copy of the app, not just the first, and leaves the other entries in
    // place.
    EXPECT_EQ(withMeetingAppArmed({"zoom", "x", "zoom"}, QStringLiteral("zoom"), false), QStringList{"x"});
}

TEST_F(GeneralTabTest, ExpectedLanguagesLabelAndSheet)
{
    struct Case { QStringList codes; const char *label; };
    // No language reads as all of them. Up to three are listed by display name in alphabetical
    // order, whatever order the codes came in, so sv, de, fr gives "French, German, Swedish"; a
    // fourth switches the label to a bare count.
    for (const Case &c : {Case{{}, "All Languages"}, Case{{"de"}, "German"}, Case{{"sv", "de", "fr"}, "French, German, Swedish"},
                          Case{{"sv", "de", "fr", "en"}, "4 selected"}})
        EXPECT_EQ(expectedLanguagesLabel(languages(c.codes)), QLatin1String(c.label));

    // The sheet's sections: the five localized languages first, every other one once, by name.
    QStringList localized;
    for (const core::SpeechLanguage &language : ExpectedLanguagesSheet::localizedLanguages())
        localized.append(language.rawValue());
    EXPECT_EQ(localized, (QStringList{"en", "de", "fr", "es", "sv"}));
    const QList<core::SpeechLanguage> others = ExpectedLanguagesSheet::otherLanguages();
    EXPECT_EQ(others.size(), 95);
    // Starts at 1 because each entry is compared with the one before it.
    for (qsizetype i = 1; i < others.size(); ++i)
        EXPECT_LE(QString::localeAwareCompare(others.at(i - 1).displayName(), others.at(i).displayName()), 0);

    open();
    auto *button = find<QPushButton>("expectedLanguagesButton");
    EXPECT_EQ(button->text(), QStringLiteral("All Languages"));
    // The click has to return while the sheet is still open. A sheet run in a nested event loop
    // would hold the test here.
    button->click();
    auto *sheet = find<ExpectedLanguagesSheet>("expectedLanguagesSheet");
    ASSERT_NE(sheet, nullptr);
    auto *status = sheet->findChild<QLabel *>(QStringLiteral("expectedLanguagesStatus"));
    auto *clearAll = sheet->findChild<QPushButton *>(QStringLiteral("expectedLanguagesClearAll"));
    EXPECT_EQ(status->text(), QStringLiteral("All languages will be detected"));
    EXPECT_FALSE(clearAll->isEnabled());
    sheet->findChild<QCheckBox *>(QStringLiteral("expectedLanguage_de"))->click();
    sheet->findChild<QCheckBox *>(QStringLiteral("expectedLanguage_en"))->click();
    EXPECT_EQ(status->text(), QStringLiteral("2 languages selected"));
    // Each click in the sheet is written to the store at once, so the choice is there before Done
    // is pressed.
    EXPECT_EQ(store->configuration().general.expectedLanguages, (QStringList{"de", "en"}));
    clearAll->click();
    EXPECT_TRUE(store->configuration().general.expectedLanguages.isEmpty());
    sheet->findChild<QCheckBox *>(QStringLiteral("expectedLanguage_yue"))->click();
    sheet->findChild<QPushButton *>(QStringLiteral("expectedLanguagesDone"))->click();
    // The state republishes configuration changes through a queued connection, so events must run
    // before the button's label can be checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(button->text(), QStringLiteral("Cantonese"));
    EXPECT_EQ(store->configuration().general.expectedLanguages, QStringList{"yue"});

    // Another speech language hides the row; the set stays.
    find<QComboBox>("speechLanguagePicker")->setCurrentIndex(1);
    EXPECT_FALSE(find<QWidget>("expectedLanguagesRow")->isVisible());
    // Hiding the row must not clear the choice: the stored set is the same while hidden and is
    // there again when the first speech language entry brings the row back.
    EXPECT_EQ(store->configuration().general.expectedLanguages, QStringList{"yue"});
    find<QComboBox>("speechLanguagePicker")->setCurrentIndex(0);
    EXPECT_TRUE(find<QWidget>("expectedLanguagesRow")->isVisible());
}

TEST_F(GeneralTabTest, InterfaceLanguageAppliesForTheNextLaunchAndSaysSoOnlyWhenItDiffers)
{
    // Creates the store and the state ahead of open(), so that the applied language is already
    // French when the window is built.
    makeStore();
    state->applied = core::InterfaceLanguage::french;
    open();
    auto *picker = find<QComboBox>("interfaceLanguagePicker");
    picker->setCurrentIndex(picker->findData(core::rawValue(core::InterfaceLanguage::french)));
    EXPECT_EQ(store->configuration().general.interfaceLanguage, core::InterfaceLanguage::french);
    // French is stored like any other choice, but it equals the language the application already
    // runs in, so nothing is requested for the next launch and no alert appears.
    EXPECT_TRUE(state->appliedForNextLaunch.isEmpty());
    EXPECT_EQ(find<QMessageBox>("languageChangedAlert"), nullptr);

    picker->setCurrentIndex(picker->findData(core::rawValue(core::InterfaceLanguage::swedish)));
    EXPECT_EQ(state->appliedForNextLaunch, QList<core::InterfaceLanguage>{core::InterfaceLanguage::swedish});
    // The alert is found after setCurrentIndex has returned, so it has to be shown without
    // blocking; exec() would stop the test on the line above.
    auto *alert = find<QMessageBox>("languageChangedAlert");
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), QStringLiteral("Quit and reopen Orvella to apply the new language."));
    EXPECT_EQ(store->configuration().general.interfaceLanguage, core::InterfaceLanguage::swedish);
    alert->close();
}

TEST_F(GeneralTabTest, SpeakerOptionsFollowRetentionAndTheManagedConsent)
{
    struct Case { const char *name; bool retainAudio; bool managed; };
    for (const Case c : {Case{"retained, unmanaged", true, false}, Case{"no retention, managed", false, true}}) {
        SCOPED_TRACE(c.name);
        TearDown();
        storeFile(QJsonObject{{"retainAudio", c.retainAudio}, {"general", QJsonObject{{"autoShowSpeakerIdentification", true}}}});
        // The second source sets the consent prompt to false for the managed case. An empty object
        // manages nothing and leaves the prompt to the user and its default.
        makeStore(c.managed ? QJsonObject{{"general", QJsonObject{{"promptForSpeakerConsent", false}}}} : QJsonObject{});
        open();
        auto *autoShow = find<QCheckBox>("autoShowSpeakerIdentificationSwitch");
        // The switch stays checked even when audio is not retained. It is only disabled, so the
        // user's choice survives until retention is turned on again.
        EXPECT_TRUE(autoShow->isChecked());
        EXPECT_EQ(autoShow->isEnabled(), c.retainAudio);
        EXPECT_EQ(find<QLabel>("speakerIdentificationRequiresRetention")->isVisible(), !c.retainAudio);
        auto *consent = find<QCheckBox>("promptForSpeakerConsentSwitch");
        EXPECT_EQ(consent->isEnabled(), !c.managed);
        EXPECT_EQ(consent->toolTip(), c.managed ? QStringLiteral("Managed by your organization") : QString());
        // The managed value is false, so the box is unchecked. In the unmanaged case neither
        // source names the setting, so its default, on, shows.
        EXPECT_EQ(consent->isChecked(), !c.managed);
        if (!c.managed) {
            consent->click();
            EXPECT_FALSE(store->configuration().general.promptForSpeakerConsent);
            // The fallback is true on purpose: if the key were missing from the file, toBool(true)
            // would return true and the check would fail. It passes only when false was really
            // written.
            EXPECT_FALSE(readFile().value(QStringLiteral("general")).toObject().value(QStringLiteral("promptForSpeakerConsent")).toBool(true));
        }
    }
}

TEST_F(GeneralTabTest, NotificationGearAndOlderLibrariesSection)
{
    struct Case { const char *name; bool settingsExist; std::optional<QString> notice; };
    for (const Case &c : {Case{"with notice", true, QStringLiteral("An older library folder was found at /tmp/History.")},
                          Case{"without", false, std::nullopt}}) {
        SCOPED_TRACE(c.name);
        TearDown();
        makeStore();
        state->notificationSettingsExist = c.settingsExist;
        state->notice = c.notice;
        open();
        auto *gear = find<QToolButton>("openNotificationSettings");
        EXPECT_EQ(gear->isVisible(), c.settingsExist);
        EXPECT_EQ(gear->accessibleName(), QStringLiteral("Open Notification Settings"));
        if (c.settingsExist) {
            gear->click();
            EXPECT_EQ(state->notificationSettingsOpened, 1);
        }
        // "Older Libraries" first with a notice, last without.
        QWidget *content = view->currentTab()->findChild<QWidget *>(QStringLiteral("settings-general-form-content"));
        ASSERT_NE(content, nullptr);
        // Only direct children count, so a group box nested in a section is not taken for a
        // section itself.
        QList<QGroupBox *> sections = content->findChildren<QGroupBox *>(QString(), Qt::FindDirectChildrenOnly);
        // findChildren returns children in their order under the parent, which need not be the
        // order on screen, so they are sorted by their index in the layout before the first and
        // last are picked.
        std::sort(sections.begin(), sections.end(),
                  [content](QWidget *a, QWidget *b) { return content->layout()->indexOf(a) < content->layout()->indexOf(b); });
        ASSERT_FALSE(sections.isEmpty());
        QGroupBox *older = c.notice ? sections.first() : sections.last();
        EXPECT_EQ(older->title(), QStringLiteral("Older Libraries"));
        auto *noticeText = older->findChild<QLabel *>(QStringLiteral("legacy-storage-notice-text"));
        // The label exists only when there is a notice, whereas the export button below is present
        // and enabled in both cases.
        EXPECT_EQ(noticeText != nullptr, c.notice.has_value());
        if (noticeText)
            EXPECT_EQ(noticeText->text(), *c.notice);
        auto *exportButton = older->findChild<QPushButton *>(QStringLiteral("legacy-archive-export"));
        ASSERT_NE(exportButton, nullptr);
        EXPECT_TRUE(exportButton->isEnabled());
        // The progress and reveal widgets exist from the start and are merely hidden while no
        // export has run, so both lookups must find a widget.
        EXPECT_FALSE(older->findChild<QWidget *>(QStringLiteral("legacy-archive-progress"))->isVisible());
        EXPECT_FALSE(older->findChild<QWidget *>(QStringLiteral("legacy-archive-reveal"))->isVisible());
    }
}
