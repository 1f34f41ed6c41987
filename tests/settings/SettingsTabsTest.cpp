// The Sources, Transcription, Shortcuts and Updates tabs driven offscreen over a real
// configuration store.
#include "settings/SettingsFixture.h"

#include "support/FakeGlobalShortcutBackend.h"

#include "settings/ShortcutsTab.h"
#include "settings/TranscriptionTab.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeySequenceEdit>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>
#include <QLabel>
#include <QLocale>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSlider>
#include <QStandardItemModel>

#include <functional>

using namespace orvella;
using namespace orvella::test;

namespace {

// The counter starts at zero when it is made and watches the store that exists then, so a test
// asks for it after open and again after building a new store.
class SettingsTabsTest : public SettingsFixture
{
protected:
    // Counts the store's changes (each save of a changed field is one).
    std::unique_ptr<QSignalSpy> changes() { return std::make_unique<QSignalSpy>(store.get(), &core::ConfigurationManager::configurationChanged); }
};

// The order matters: tests pick entries by position, 1 being stopListening and 3 openLibrary, and
// expect the labels and the letters R, S, N, L in the same order.
const QList<KeyboardShortcutName> &testShortcutNames()
{
    static const QList<KeyboardShortcutName> names{
        {QStringLiteral("startListening"), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_R)},
        {QStringLiteral("stopListening"), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_S)},
        {QStringLiteral("newSession"), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_N)},
        {QStringLiteral("openLibrary"), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_L)},
    };
    return names;
}

// Plays a finished recording without key events. Setting the sequence does not end the editing, so
// editingFinished is emitted by hand to make the tab judge the new combination.
void record(QKeySequenceEdit *recorder, QKeyCombination combination)
{
    recorder->setFocus();
    recorder->setKeySequence(QKeySequence(combination));
    emit recorder->editingFinished();
}

} // namespace

TEST_F(SettingsTabsTest, SourcesSwitchesSaveEachChange)
{
    open(SettingsTab::Audio);
    auto spy = changes();
    // One click turns a switch over, and with no stored file both start on, so each click has to
    // save false.
    find<QCheckBox>("captureMicrophoneSwitch")->click();
    find<QCheckBox>("captureSystemAudioSwitch")->click();
    EXPECT_EQ(spy->count(), 2);
    const QJsonObject file = readFile();
    // The fallback is true, so a key missing from the file fails the check just as a stored true
    // would; only a written false passes.
    EXPECT_FALSE(file.value(QStringLiteral("captureMicrophone")).toBool(true));
    EXPECT_FALSE(file.value(QStringLiteral("captureSystemAudio")).toBool(true));
    EXPECT_EQ(find<QCheckBox>("captureMicrophoneSwitch")->toolTip(), QStringLiteral("Transcribe audio from your microphone"));
}

TEST_F(SettingsTabsTest, TranscriptionModesPresetsAndSliderLabelsInACommaLocale)
{
    // The default locale is shared by the whole process, so it is kept here and put back at the
    // end. The checks in between are EXPECTs, which do not leave the test early.
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    struct LabelCase { double threshold; double interval; const char *thresholdText; const char *intervalText; };
    // The threshold is written with three decimals and the interval with one, always with a point:
    // 0.05 becomes 0.050, where German formatting would give 0,050.
    for (const LabelCase c : {LabelCase{0.05, 3.0, "Speech Detection Threshold: 0.050", "Transcription Interval: 3.0 s"},
                              LabelCase{0.001, 15.0, "Speech Detection Threshold: 0.001", "Transcription Interval: 15.0 s"}}) {
        EXPECT_EQ(thresholdLabelText(c.threshold), QLatin1String(c.thresholdText));
        EXPECT_EQ(intervalLabelText(c.interval), QLatin1String(c.intervalText));
    }

    // The file leaves out useAdvancedVAD, so the tab opens in Simple mode. Its threshold of 0.05
    // is what the Advanced label shows later as 0.050.
    storeFile(QJsonObject{{"speechDetectionPreset", "noisy"}, {"vadThreshold", 0.05}});
    open(SettingsTab::Transcription);
    auto spy = changes();
    EXPECT_EQ(spy->count(), 0); // showing saves nothing
    EXPECT_TRUE(find<QWidget>("transcriptionSimpleSections")->isVisible());
    EXPECT_EQ(find<QLabel>("speechDetectionPresetDescription")->text(), core::description(core::SpeechDetectionPreset::noisy));

    find<QRadioButton>("transcriptionModeAdvanced")->click();
    // Changing the mode is one save of one field; the noisy preset stays stored, ready for the
    // return to Simple mode.
    EXPECT_EQ(spy->count(), 1);
    EXPECT_TRUE(store->configuration().useAdvancedVAD);
    EXPECT_EQ(store->configuration().speechDetectionPreset, core::SpeechDetectionPreset::noisy);
    EXPECT_TRUE(find<QWidget>("transcriptionAdvancedSections")->isVisible());
    EXPECT_EQ(find<QLabel>("speechDetectionThresholdLabel")->text(), QStringLiteral("Speech Detection Threshold: 0.050"));

    // Each value a drag reports is saved and shown with a point.
    auto *interval = find<QSlider>("transcriptionIntervalSlider");
    // The slider counts in tenths of a second, so 45 is 4.5 s and 46 is 4.6 s. Each is a separate
    // save: one from the mode plus these two makes three.
    interval->setValue(45);
    interval->setValue(46);
    EXPECT_EQ(spy->count(), 3);
    EXPECT_DOUBLE_EQ(store->configuration().transcriptionInterval, 4.6);
    EXPECT_EQ(find<QLabel>("transcriptionIntervalLabel")->text(), QStringLiteral("Transcription Interval: 4.6 s"));

    find<QRadioButton>("transcriptionModeSimple")->click();
    auto *preset = find<QComboBox>("speechDetectionPresetPicker");
    EXPECT_EQ(preset->currentText(), core::displayName(core::SpeechDetectionPreset::noisy));
    // The picker lists the presets in the order of allCases, so index 0 has to store the first of
    // them.
    preset->setCurrentIndex(0);
    EXPECT_EQ(store->configuration().speechDetectionPreset, core::allCases<core::SpeechDetectionPreset>().first());
    EXPECT_DOUBLE_EQ(store->configuration().transcriptionInterval, 4.6); // kept in Simple mode
    QLocale::setDefault(previous);
}

TEST_F(SettingsTabsTest, UpdatesOptionsTurnTheFlagsAndAReloadStartsNoCheck)
{
    open(SettingsTab::Updates);
    auto *mode = find<QComboBox>("automaticUpdatesPicker");
    // "Download and install automatically" is there, but cannot be chosen.
    auto *items = qobject_cast<QStandardItemModel *>(mode->model());
    // The cast gives null for another kind of model, and the item calls below would then crash, so
    // the test stops here.
    ASSERT_NE(items, nullptr);
    EXPECT_EQ(items->item(2)->text(), QStringLiteral("Download and install automatically"));
    EXPECT_FALSE(items->item(2)->isEnabled());
    EXPECT_EQ(items->item(2)->toolTip(), QStringLiteral("Installing is left to your system's package manager."));

    struct Case { int index; bool checks; };
    // Off, on and off again shows that the flag follows the picker both ways. Automatic
    // downloading stays off at every step, since no selectable entry here turns it on.
    for (const Case c : {Case{0, false}, Case{1, true}, Case{0, false}}) {
        mode->setCurrentIndex(c.index);
        EXPECT_EQ(updater->updaterController()->automaticallyChecksForUpdates(), c.checks) << c.index;
        EXPECT_FALSE(updater->updaterController()->automaticallyDownloadsUpdates());
    }
    // Switching automatic checks on has sent no request by this point, so the single request
    // expected below comes from the channel change.
    EXPECT_EQ(appcastRequests(), 0);

    // The user's other channel: one check, the channel stored.
    auto *channel = find<QComboBox>("updateChannelPicker");
    // Index 1 is the channel stored as "latest". The request travels through the event loop, so
    // the test keeps it running until the server has counted one, for ten seconds at most.
    channel->setCurrentIndex(1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return appcastRequests() == 1; }, 10000));
    EXPECT_EQ(readFile().value(QStringLiteral("updates")).toObject().value(QStringLiteral("channel")).toString(), QStringLiteral("latest"));
    // An outside change of the channel shows, and checks nothing.
    store->setValue(QVariant::fromValue(core::UpdateChannel::stable), QStringLiteral("updates.channel"));
    settle();
    EXPECT_EQ(channel->currentIndex(), 0);
    // A mistaken second check would need time to reach the server; without this wait the count
    // could still be 1 merely because the request had not arrived.
    QTest::qWait(50);
    EXPECT_EQ(appcastRequests(), 1);
}

TEST_F(SettingsTabsTest, ShortcutsShowDefaultsRefuseATakenCombinationAndSayWhenUnavailable)
{
    struct Case { const char *name; bool available; };
    // The first pass has a working backend and goes through recording; the second has none and
    // ends once the disabled tab has been checked.
    for (const Case c : {Case{"available", true}, Case{"unavailable", false}}) {
        SCOPED_TRACE(c.name);
        // Clears the store, state and view of the previous pass so that makeStore starts from
        // nothing. On the first pass there is nothing to clear.
        TearDown();
        auto backend = std::make_shared<FakeGlobalShortcutBackend>(c.available);
        // Each pass has its own file, otherwise the combinations recorded in the first would
        // replace the defaults expected in the second.
        UserDefaults shortcutDefaults(folder.filePath(QStringLiteral("shortcuts-") + QLatin1String(c.name) + QStringLiteral(".ini")));
        KeyboardShortcuts shortcuts(backend, shortcutDefaults);
        makeStore();
        state->shortcuts = &shortcuts;
        state->shortcutNames = testShortcutNames();
        open(SettingsTab::Shortcuts);

        QStringList labels;
        // Only captions end in a colon, which keeps other labels on the tab, such as notices, out
        // of the list.
        for (QLabel *label : view->currentTab()->findChildren<QLabel *>())
            if (label->text().endsWith(QLatin1Char(':')))
                labels.append(label->text());
        EXPECT_EQ(labels, (QStringList{"Start Listening:", "Stop Listening:", "New Session:", "Open Library:"}));
        const char *keys[] = {"R", "S", "N", "L"};
        for (int i = 0; i < 4; ++i) {
            // Recorders are named after the shortcut, so entry 1 is shortcutRecorder_stopListening
            // and must show Ctrl+Alt+S. Without a backend the combination is still shown, but the
            // recorder is disabled.
            auto *recorder = find<QKeySequenceEdit>(qPrintable(QStringLiteral("shortcutRecorder_") + testShortcutNames().at(i).text));
            ASSERT_NE(recorder, nullptr);
            EXPECT_EQ(recorder->keySequence(), QKeySequence(QStringLiteral("Ctrl+Alt+") + QLatin1String(keys[i])));
            EXPECT_EQ(recorder->isEnabled(), c.available);
            EXPECT_FALSE(recorder->accessibleName().isEmpty());
            // The parts a screen reader reaches are named as well.
            auto *field = recorder->findChild<QLineEdit *>();
            ASSERT_NE(field, nullptr);
            EXPECT_EQ(field->accessibleName(), recorder->accessibleName());
            const QList<QToolButton *> clearButtons = field->findChildren<QToolButton *>();
            ASSERT_FALSE(clearButtons.isEmpty());
            for (QToolButton *clear : clearButtons)
                EXPECT_TRUE(clear->accessibleName().startsWith(QStringLiteral("Clear "))) << qPrintable(clear->accessibleName());
        }
        auto *unavailable = find<QLabel>("shortcutsUnavailable");
        // The notice is expected to be absent, not just hidden, when shortcuts work, so its
        // existence is compared with the flag.
        EXPECT_EQ(unavailable != nullptr, !c.available);
        if (unavailable)
            EXPECT_EQ(unavailable->text(), QStringLiteral("no global shortcuts here"));
        if (!c.available)
            continue;

        auto spy = changes();
        auto *openLibrary = find<QKeySequenceEdit>("shortcutRecorder_openLibrary");
        // Taken by Stop Listening: refused, named, and the recorder keeps its combination.
        record(openLibrary, QKeyCombination(Qt::ControlModifier | Qt::AltModifier, Qt::Key_S));
        // The recorder briefly held Ctrl+Alt+S, so both sides are checked: the stored shortcut
        // never moved from its default L, and the field was set back to it.
        EXPECT_EQ(shortcuts.shortcut(testShortcutNames().at(3)), QKeySequence(QStringLiteral("Ctrl+Alt+L")));
        EXPECT_EQ(openLibrary->keySequence(), QKeySequence(QStringLiteral("Ctrl+Alt+L")));
        auto *refusal = find<QLabel>("shortcutRefusal");
        EXPECT_TRUE(refusal->isVisible());
        EXPECT_EQ(refusal->text(), QStringLiteral("That combination is already used for Stop Listening."));
        // A free one is taken at once and grabbed; the configuration is not involved.
        record(openLibrary, QKeyCombination(Qt::ControlModifier | Qt::AltModifier, Qt::Key_O));
        EXPECT_EQ(shortcuts.shortcut(testShortcutNames().at(3)), QKeySequence(QStringLiteral("Ctrl+Alt+O")));
        EXPECT_FALSE(refusal->isVisible());
        // Escape typed into the recorder cancels the recording: nothing stored or grabbed.
        openLibrary->window()->show();
        // From here real key events pass through the recorder, unlike in record, so it needs the
        // focus.
        openLibrary->activateWindow();
        openLibrary->setFocus();
        QTest::keyClick(openLibrary, Qt::Key_Escape);
        // Left to itself, QKeySequenceEdit would take Escape as a key to record. Here O survives
        // in both the store of shortcuts and the field, and the field gives up the focus.
        EXPECT_EQ(shortcuts.shortcut(testShortcutNames().at(3)), QKeySequence(QStringLiteral("Ctrl+Alt+O")));
        EXPECT_EQ(openLibrary->keySequence(), QKeySequence(QStringLiteral("Ctrl+Alt+O")));
        EXPECT_FALSE(openLibrary->hasFocus());
        // A combination typed for real is recorded.
        openLibrary->setFocus();
        QTest::keyClick(openLibrary, Qt::Key_P, Qt::ControlModifier | Qt::AltModifier);
        EXPECT_EQ(openLibrary->keySequence(), QKeySequence(QStringLiteral("Ctrl+Alt+P")));
        // Covers the refusal, the accepted O, the Escape and the typed P together: shortcuts are
        // kept in their own defaults, so the configuration never changed.
        EXPECT_EQ(spy->count(), 0);
        view.reset();
    }
}

// Stop Listening's field listens while the user presses Start Listening's combination: nothing
// runs (neither the global shortcut nor a window shortcut on the key), and the field keeps its own
// combination and says under itself who holds the one pressed. Modifiers pressed and let go
// record nothing either. The desktop is modelled as X11 behaves: a grabbed combination goes to
// the grab, never to the focused field.
TEST_F(SettingsTabsTest, ARecorderThatListensRunsNoShortcutAndKeepsItsCombination)
{
    auto backend = std::make_shared<FakeGlobalShortcutBackend>(true);
    UserDefaults shortcutDefaults(folder.filePath(QStringLiteral("shortcuts-listening.ini")));
    KeyboardShortcuts shortcuts(backend, shortcutDefaults);
    QStringList ran;
    // Each handler adds its own name to the list, so the list tells which shortcuts ran and in
    // what order. The name is copied into the handler, while the list is shared.
    for (const KeyboardShortcutName &name : testShortcutNames())
        shortcuts.onKeyUp(name, [&ran, text = name.text] { ran.append(text); });
    makeStore();
    state->shortcuts = &shortcuts;
    state->shortcutNames = testShortcutNames();
    open(SettingsTab::Shortcuts);
    // Carries the same combination as startListening, so a key that slipped past the field to the
    // window's own shortcuts would be counted. The view owns the action.
    auto *windowAction = new QAction(QStringLiteral("window's own"), view.get());
    windowAction->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_R));
    view->addAction(windowAction);
    QSignalSpy windowRuns(windowAction, &QAction::triggered);
    view->activateWindow();
    // Window shortcuts and keyboard focus work only in an active window; without this, the checks
    // that nothing ran could pass for the wrong reason.
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));

    const QKeyCombination startListening(Qt::ControlModifier | Qt::AltModifier, Qt::Key_R);
    // The user presses a combination: the grab takes it, else the focused field gets it.
    auto press = [&](QKeyCombination combination) {
        // The same call takes two paths: while a field listens nothing is grabbed and the key goes
        // to the field, and once the field lets go the grab gets it.
        if (backend->grabbed.contains(combination)) {
            backend->release(combination);
            return;
        }
        QTest::keyClick(QApplication::focusWidget(), combination.key(), combination.keyboardModifiers());
    };
    // Ignores its argument; it is there so that this and press fit the same function type in the
    // table of cases.
    auto pressModifiersOnly = [&](QKeyCombination) {
        QWidget *focus = QApplication::focusWidget();
        QTest::keyPress(focus, Qt::Key_Control, Qt::ControlModifier);
        QTest::keyPress(focus, Qt::Key_Alt, Qt::ControlModifier | Qt::AltModifier);
        QTest::keyRelease(focus, Qt::Key_Alt, Qt::ControlModifier | Qt::AltModifier);
        QTest::keyRelease(focus, Qt::Key_Control, Qt::ControlModifier);
    };
    struct Case { const char *name; std::function<void(QKeyCombination)> keys; bool refused; };
    // The refused case runs first, so the second also shows that the earlier message is gone when
    // a new recording ends without a conflict.
    for (const Case &c : {Case{"Start Listening's combination", press, true}, Case{"modifiers only", pressModifiersOnly, false}}) {
        SCOPED_TRACE(c.name);
        auto *stop = find<QKeySequenceEdit>("shortcutRecorder_stopListening");
        ASSERT_NE(stop, nullptr);
        // The click lands on the inner line edit, as a user's would, but the focus belongs to the
        // recorder around it.
        QTest::mouseClick(stop->findChild<QLineEdit *>(), Qt::LeftButton);
        ASSERT_TRUE(stop->hasFocus());
        EXPECT_TRUE(shortcuts.isListening());
        EXPECT_TRUE(backend->grabbed.isEmpty()) << "no combination is grabbed while a field listens";
        // Watching starts before the keys are sent, so an end of recording that comes at once is
        // not missed.
        QSignalSpy finished(stop, &QKeySequenceEdit::editingFinished);
        c.keys(startListening);
        ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }, 10000)) << "the field ends its recording";

        EXPECT_EQ(ran, QStringList()) << "no shortcut runs while a field listens";
        EXPECT_EQ(windowRuns.count(), 0);
        EXPECT_EQ(shortcuts.shortcut(testShortcutNames().at(1)), QKeySequence(QStringLiteral("Ctrl+Alt+S")));
        EXPECT_EQ(stop->keySequence(), QKeySequence(QStringLiteral("Ctrl+Alt+S")));
        auto *refusal = find<QLabel>("shortcutRefusal");
        EXPECT_EQ(refusal->isVisible(), c.refused);
        if (c.refused) {
            EXPECT_EQ(refusal->text(), QStringLiteral("That combination is already used for Start Listening."));
            // Right under the field that refused it, above the next one.
            auto *next = find<QKeySequenceEdit>("shortcutRecorder_newSession");
            // The widgets may have different parents, so their positions are turned into the
            // view's coordinates before they are compared.
            const int refusalTop = refusal->mapTo(view.get(), QPoint(0, 0)).y();
            // Allows the message to start exactly at the field's lower edge: with that edge at
            // 100, a top of 100 passes and 99 does not.
            EXPECT_GT(refusalTop, stop->mapTo(view.get(), QPoint(0, stop->height())).y() - 1);
            EXPECT_LT(refusalTop, next->mapTo(view.get(), QPoint(0, 0)).y());
        }

        // The field let go: every shortcut is grabbed and runs again.
        stop->clearFocus();
        // The checks below depend on the field having stopped listening, so the pass ends here if
        // it still has the focus.
        ASSERT_FALSE(stop->hasFocus());
        EXPECT_FALSE(shortcuts.isListening());
        EXPECT_EQ(backend->grabbed.size(), 4);
        // The combination that ran nothing a moment ago now goes through the grab and runs its
        // shortcut exactly once.
        press(startListening);
        EXPECT_EQ(ran, QStringList{QStringLiteral("startListening")});
        // The list lives across both cases, so it is emptied for the next one to start from
        // nothing.
        ran.clear();
    }
    // The shortcuts and the backend are locals that end with this function, while the view would
    // last until TearDown, so the view goes first.
    view.reset();
}
