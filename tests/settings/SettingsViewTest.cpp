// The settings view over a real configuration store: the categories both ways, what a save
// writes (only changed fields, onto the store's current record), what a reload does (every
// mirror, no change handler), the speech language's model follow-up and the save-failure
// notice.
#include "settings/SettingsFixture.h"

#include "core/models/Device.h"
#include "core/models/WhisperModel.h"
#include "settings/SettingsTabList.h"

#include <QCheckBox>
#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>

using namespace orvella;
using namespace orvella::test;

namespace {

// Adds nothing to the fixture; the type exists so that these tests run as a suite under their own
// name.
class SettingsViewTest : public SettingsFixture
{
};

// Reads a string list in file order, so the callers can check the order as well as the content. A
// missing key or a value that is not an array gives an empty list, and an element that is not a
// string becomes an empty string.
QStringList storedStrings(const QJsonObject &section, const char *key)
{
    QStringList values;
    for (const QJsonValue &value : section.value(QLatin1String(key)).toArray())
        values.append(value.toString());
    return values;
}

} // namespace

TEST_F(SettingsViewTest, CategoryRowsAndTheSelectedCategoryFollowEachOther)
{
    // No settings view is opened here: the list needs only the state, so both directions are
    // tested without any tab being built.
    makeStore();
    SettingsTabList list(state.get());
    QStringList rows;
    for (int row = 0; row < list.count(); ++row) {
        rows.append(list.item(row)->text());
        EXPECT_EQ(list.item(row)->data(Qt::AccessibleDescriptionRole).toString(), QStringLiteral("Shows settings for this category"));
    }
    // The row text is not the tab's name in the code: Audio is shown as "Sources" and Privacy as
    // "AI Apps", which is why the cases below pair each tab with its row.
    EXPECT_EQ(rows, (QStringList{"General", "AI Apps", "Sources", "Transcription", "Output", "Models", "Shortcuts", "Updates"}));
    EXPECT_EQ(list.accessibleName(), QStringLiteral("Settings categories"));
    EXPECT_EQ(list.currentItem()->text(), QStringLiteral("General"));

    struct Case { SettingsTab tab; const char *row; };
    for (const Case c : {Case{SettingsTab::Updates, "Updates"}, Case{SettingsTab::Audio, "Sources"}, Case{SettingsTab::Privacy, "AI Apps"}}) {
        // From the state to the list, without a click.
        state->setSelectedSettingsTab(c.tab);
        EXPECT_EQ(list.currentItem()->text(), QLatin1String(c.row));
        // From the list to the state.
        state->setSelectedSettingsTab(SettingsTab::General);
        // The step back to General makes this a real row change. On a row that is already current
        // the list would emit nothing, and the check below would pass on the state left by the
        // first half of the loop.
        list.setCurrentRow(rows.indexOf(QLatin1String(c.row)));
        EXPECT_EQ(state->selectedSettingsTab(), c.tab) << c.row;
    }

    struct RawCase { const char *raw; std::optional<SettingsTab> tab; };
    // Raw values are matched exactly and are separate from the row text: "Sources" and "general"
    // both give no tab, while "Audio" and "Privacy" do.
    for (const RawCase c : {RawCase{"Sources", std::nullopt}, RawCase{"AI Apps", std::nullopt}, RawCase{"Audio", SettingsTab::Audio},
                            RawCase{"general", std::nullopt}, RawCase{"Privacy", SettingsTab::Privacy}})
        EXPECT_EQ(settingsTabFromRawValue(QLatin1String(c.raw)), c.tab) << c.raw;
}

TEST_F(SettingsViewTest, EachCategoryShowsItsTabAndTheLaterOnesAPlaceholder)
{
    open();
    struct Case { SettingsTab tab; const char *control; };
    for (const Case c : {Case{SettingsTab::General, "speechLanguagePicker"}, Case{SettingsTab::Audio, "captureMicrophoneSwitch"},
                         Case{SettingsTab::Transcription, "transcriptionModeSimple"}, Case{SettingsTab::Output, "settingsPlaceholder"},
                         Case{SettingsTab::Models, "settingsPlaceholder"}, Case{SettingsTab::Shortcuts, "shortcutsFooter"},
                         Case{SettingsTab::Privacy, "settingsPlaceholder"}, Case{SettingsTab::Updates, "updateChannelPicker"}}) {
        state->setSelectedSettingsTab(c.tab);
        // Runs deletions queued with deleteLater on the spot. The test body does not return to the
        // event loop by itself, so a replaced tab could otherwise still be there during the
        // checks.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_NE(view->currentTab(), nullptr);
        // The object name carries the tab's raw value, not the row text.
        EXPECT_EQ(view->currentTab()->objectName(), QStringLiteral("settings-tab-") + settingsTabRawValue(c.tab));
        EXPECT_NE(view->currentTab()->findChild<QWidget *>(QLatin1String(c.control)), nullptr) << c.control;
    }
    // The placeholder names its category.
    state->setSelectedSettingsTab(SettingsTab::Privacy);
    EXPECT_TRUE(view->currentTab()->findChild<QLabel *>(QStringLiteral("settingsPlaceholder"))->text().contains(QStringLiteral("AI Apps")));
}

TEST_F(SettingsViewTest, UnknownExpectedLanguagesAreDroppedAndTheListIsStoredSorted)
{
    // One unknown code and an unsorted order in the same list, so dropping and sorting each leave
    // a visible trace: fr, xx, de must end as de, fr.
    storeFile(QJsonObject{{"general", QJsonObject{{"expectedLanguages", QJsonArray{"fr", "xx", "de"}}}}});
    open();
    QStringList shown;
    for (const core::SpeechLanguage &language : view->editor()->mirrors().expectedLanguages)
        shown.append(language.rawValue());
    // Sorted before the comparison because only the content of the mirror matters here; the order
    // is checked in the file further down.
    shown.sort();
    EXPECT_EQ(shown, (QStringList{"de", "fr"}));
    // The button shows names, and here French stands before German although the code de sorts
    // before fr.
    EXPECT_EQ(find<QPushButton>("expectedLanguagesButton")->text(), QStringLiteral("French, German"));

    // Another setting changes: the stored list is rewritten without "xx", in order.
    find<QCheckBox>("autoTranscribeSwitch")->click();
    const QJsonObject general = readFile().value(QStringLiteral("general")).toObject();
    EXPECT_EQ(storedStrings(general, "expectedLanguages"), (QStringList{"de", "fr"}));
    EXPECT_TRUE(general.value(QStringLiteral("autoTranscribe")).toBool());
}

TEST_F(SettingsViewTest, AnOutsideWriteBetweenLoadAndSaveSurvives)
{
    open();
    // The tray (or an agent) writes before the state has republished anything: the view's
    // copy of the configuration is stale when the user changes another setting.
    store->setValue(true, QStringLiteral("general.autoTranscribe"));
    store->setValue(QVariant::fromValue(core::OutputFormat::srt), QStringLiteral("outputFormat"));
    // Notifications are on by default, so a single click turns them off, as the checks below
    // expect.
    find<QCheckBox>("showNotificationsSwitch")->click();

    const core::OrvellaConfiguration current = store->configuration();
    EXPECT_TRUE(current.general.autoTranscribe);
    // One outside change lies in the general section and the other at the top level, so a save
    // that wrote back the view's whole old copy of either would be caught.
    EXPECT_EQ(current.outputFormat, core::OutputFormat::srt);
    EXPECT_FALSE(current.general.showNotifications);
    const QJsonObject file = readFile();
    EXPECT_TRUE(file.value(QStringLiteral("general")).toObject().value(QStringLiteral("autoTranscribe")).toBool());
    EXPECT_FALSE(file.value(QStringLiteral("general")).toObject().value(QStringLiteral("showNotifications")).toBool());
}

TEST_F(SettingsViewTest, AReloadShowsEveryOutsideChangeAndRunsNoHandler)
{
    open();
    // Lets whatever opening the view sets off finish first, so that it falls into the two
    // baselines below and not into the comparison at the end.
    settle();
    const int checksBefore = appcastRequests();
    // Both snapshots are parsed and printed again by the same code, so they differ only if the
    // stored values do.
    const QByteArray fileBefore = QJsonDocument(readFile()).toJson();

    // Outside writes, not saved by their writer.
    core::OrvellaConfiguration outside = store->configuration();
    outside.general.interfaceLanguage = core::InterfaceLanguage::german;
    outside.general.autoTranscribe = true;
    outside.general.meetingAutoRecordApps = {QStringLiteral("teams")};
    outside.general.launchAtLogin = true;
    outside.updates.channel = core::UpdateChannel::latest;
    outside.captureMicrophone = false;
    // The whole record goes in at once: a single reload has to carry six changed fields, on the
    // tab that is showing and on others.
    store->updateConfiguration(outside);
    settle();

    EXPECT_EQ(find<QComboBox>("interfaceLanguagePicker")->currentText(), QStringLiteral("Deutsch"));
    EXPECT_TRUE(find<QCheckBox>("autoTranscribeSwitch")->isChecked());
    EXPECT_TRUE(find<QCheckBox>("meetingSwitch_teams")->isChecked());
    // The meeting switches follow membership in the list: "teams" is in it and turns on, "zoom" is
    // not and stays off.
    EXPECT_FALSE(find<QCheckBox>("meetingSwitch_zoom")->isChecked());
    // The microphone switch belongs to the Audio tab, which is not showing, so the mirror is read
    // instead of a control.
    EXPECT_FALSE(view->editor()->mirrors().captureMicrophone);
    EXPECT_EQ(view->editor()->mirrors().updateChannel, core::UpdateChannel::latest);
    // No save, no language alert or application of the language, no update check.
    EXPECT_EQ(QJsonDocument(readFile()).toJson(), fileBefore);
    EXPECT_TRUE(state->appliedForNextLaunch.isEmpty());
    EXPECT_EQ(find<QMessageBox>("languageChangedAlert"), nullptr);
    // The Updates tab is opened only after the change, so its picker has to take its first value
    // from the mirror.
    state->setSelectedSettingsTab(SettingsTab::Updates);
    QCoreApplication::processEvents();
    EXPECT_EQ(find<QComboBox>("updateChannelPicker")->currentData().toString(), QStringLiteral("latest"));
    // Now the picker already exists when the change arrives. Moving it from code must not count as
    // a choice by the user, or an update check would be requested.
    store->updateConfiguration([&] {
        auto back = store->configuration();
        back.updates.channel = core::UpdateChannel::stable;
        return back;
    }());
    settle();
    EXPECT_EQ(find<QComboBox>("updateChannelPicker")->currentData().toString(), QStringLiteral("stable"));
    EXPECT_EQ(appcastRequests(), checksBefore);
}

TEST_F(SettingsViewTest, TheSpeechLanguageReplacesOrKeepsTheSelectedModel)
{
    // Worked out from the chip and memory of the machine running the test, because the
    // recommendation depends on both; a fixed identifier would fail on other hardware.
    const QString recommendedAuto =
        core::WhisperModel::recommended(core::Device::chipName(), core::Device::physicalMemoryGB(), QStringLiteral("auto")).identifier();
    struct Case
    {
        const char *name;
        const char *storedModel;
        const char *storedLanguage;
        int choice;          // index in the speech-language picker: 0 Auto, 1 English Only
        bool outside;        // the language comes from an outside change, not the picker
        QString expectedModel;
    };
    // The model is replaced only when it cannot serve the new language: an English-only one gives
    // way to the recommendation for Auto, a multilingual one also covers English and stays, and
    // the built-in one stays even with Auto.
    const Case cases[] = {
        {"English-only model, Auto chosen", "whisper-small-en", "en", 0, false, recommendedAuto},
        {"multilingual model, English chosen", "whisper-base", "auto", 1, false, QStringLiteral("whisper-base")},
        {"built-in model, Auto chosen", "pocketsphinx-en-us", "en", 0, false, QStringLiteral("pocketsphinx-en-us")},
        {"English-only model, Auto from outside", "whisper-small-en", "en", 0, true, recommendedAuto},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is set up once per test, but each case needs a fresh store and view, so the
        // previous ones are torn down by hand before the new file is written. TearDown therefore
        // has to bear being called with nothing open and more than once.
        TearDown();
        storeFile(QJsonObject{{"general", QJsonObject{{"selectedModel", c.storedModel}, {"language", c.storedLanguage}}}});
        open();
        if (c.outside) {
            store->setValue(QStringLiteral("auto"), QStringLiteral("general.language"));
            settle();
        } else {
            // Each picker case starts from the other language, en before index 0 and auto before
            // index 1, because setting an index that is already current would signal no change.
            find<QComboBox>("speechLanguagePicker")->setCurrentIndex(c.choice);
        }
        // Nothing settles after a choice in the picker, so the model must have followed by the
        // time that call returns.
        const core::OrvellaConfiguration stored = store->configuration();
        EXPECT_EQ(stored.general.selectedModel, c.expectedModel);
        EXPECT_EQ(view->editor()->mirrors().selectedModel, c.expectedModel);
        // The outside case also has choice 0, so the expected language can be read from the same
        // field although the picker was not used.
        EXPECT_EQ(stored.general.language, c.choice == 0 ? QStringLiteral("auto") : QStringLiteral("en"));
    }
}

TEST_F(SettingsViewTest, AStoredLanguageOutsideTheChoicesStaysAndShowsAsItsLanguage)
{
    storeFile(QJsonObject{{"general", QJsonObject{{"language", "de"}}}});
    open();
    auto *picker = find<QComboBox>("speechLanguagePicker");
    EXPECT_EQ(picker->currentText(), QStringLiteral("German"));
    EXPECT_EQ(picker->itemText(0), QStringLiteral("Auto"));
    EXPECT_EQ(picker->itemText(1), QStringLiteral("English Only"));
    // With one fixed language the row for expected languages stays hidden.
    EXPECT_FALSE(find<QWidget>("expectedLanguagesRow")->isVisible());
    // Saves an unrelated field. The language must not be rewritten to one of the picker's fixed
    // choices on the way.
    find<QCheckBox>("autoTranscribeSwitch")->click();
    EXPECT_EQ(readFile().value(QStringLiteral("general")).toObject().value(QStringLiteral("language")).toString(), QStringLiteral("de"));
}

TEST_F(SettingsViewTest, ModelPreparedForDownloadMovesTheMirrorWithoutASave)
{
    open();
    settle();
    const QByteArray before = QJsonDocument(readFile()).toJson();
    state->prepareModel(QStringLiteral("whisper-base"));
    EXPECT_EQ(view->editor()->mirrors().selectedModel, QStringLiteral("whisper-base"));
    EXPECT_EQ(QJsonDocument(readFile()).toJson(), before);
    // The next save of any setting writes it.
    find<QCheckBox>("autoTranscribeSwitch")->click();
    // The mirror differs from the stored record since the model was prepared, so the save picks it
    // up as a changed field along with the switch.
    EXPECT_EQ(store->configuration().general.selectedModel, QStringLiteral("whisper-base"));
}

TEST_F(SettingsViewTest, AFailedSaveIsShownAboveTheTabUntilASaveSucceeds)
{
    open();
    // The label is looked up once and the pointer kept to the end, so it has to outlive every
    // showing and hiding of the notice.
    auto *notice = find<QLabel>("settingsSaveFailure");
    EXPECT_FALSE(notice->isVisible());
    // The configuration's place becomes a folder: the write cannot replace it.
    store->flush();
    // The flush above leaves no pending write that could put the file back between its removal and
    // the creation of the folder.
    QFile::remove(configurationPath());
    ASSERT_TRUE(QDir().mkpath(configurationPath()));
    find<QCheckBox>("autoTranscribeSwitch")->click();
    // The outcome of a write may reach the view after the click has returned, so the test waits,
    // for at most ten seconds, and goes on as soon as the notice shows.
    EXPECT_TRUE(QTest::qWaitFor([&] { return notice->isVisible(); }, 10000));
    EXPECT_TRUE(notice->text().startsWith(QStringLiteral("Settings could not be saved: ")));
    // Only the fixed start and end are compared; the reason between them comes from the failed
    // write and can differ by platform.
    EXPECT_TRUE(notice->text().endsWith(QStringLiteral(". They apply until Orvella quits.")));
    // Nothing is lost in memory.
    EXPECT_TRUE(store->configuration().general.autoTranscribe);
    // The place is free again: the next save clears the notice.
    ASSERT_TRUE(QDir(configurationPath()).removeRecursively());
    find<QCheckBox>("showNotificationsSwitch")->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !notice->isVisible(); }, 10000));
    // The last click changed another switch, so finding autoTranscribe in the file shows that the
    // change whose save failed was written as well.
    EXPECT_TRUE(readFile().value(QStringLiteral("general")).toObject().value(QStringLiteral("autoTranscribe")).toBool());
}

TEST_F(SettingsViewTest, AConfigurationDamagedWhileSettingsAreOpenIsSetAsideOnceAndDefaultsShow)
{
    // Both values are the opposite of their defaults, so a return to the defaults is visible in
    // each.
    storeFile(QJsonObject{{"captureMicrophone", false}, {"general", QJsonObject{{"autoTranscribe", true}}}});
    open(SettingsTab::General);
    EXPECT_TRUE(find<QCheckBox>("autoTranscribeSwitch")->isChecked());
    // A write still pending could replace the damaged text before the store reads it.
    store->flush();
    {
        // The inner scope closes the file, which pushes the buffered text to disk before the
        // reload.
        QFile file(configurationPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("{ this is not json");
    }
    store->reload();
    settle();
    EXPECT_FALSE(find<QCheckBox>("autoTranscribeSwitch")->isChecked());
    EXPECT_TRUE(view->editor()->mirrors().captureMicrophone);
    // The next change saves over the repaired file; the damaged one stays set aside, once.
    find<QCheckBox>("showNotificationsSwitch")->click();
    // A second reload finds a valid file and must not set anything aside again, which is what the
    // count of one checks.
    store->reload();
    settle();
    const QStringList setAside = QDir(folder.path()).entryList({QStringLiteral("configuration.json.corrupt-*")}, QDir::Files);
    EXPECT_EQ(setAside.size(), 1) << setAside.join(QLatin1Char(' ')).toStdString();
    // The fallback of true makes a missing key fail the check; only a stored false passes.
    EXPECT_FALSE(readFile().value(QStringLiteral("general")).toObject().value(QStringLiteral("showNotifications")).toBool(true));
}
