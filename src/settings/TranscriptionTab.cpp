/*
 * Offers the speech detection and responsiveness settings in two forms, presets in Simple mode and
 * sliders in Advanced mode, and shows one form at a time. Both are built once. A control's signal
 * writes its value to the editor's mirrors, and refresh then sets the controls and labels from the
 * mirrors, as it also does on mirrorsChanged. The controls' signals are blocked meanwhile, which
 * keeps this circle from repeating. Sliders hold whole numbers, so values are scaled on the way in
 * and out.
 */
#include "settings/TranscriptionTab.h"

#include "settings/SettingsEditor.h"
#include "settings/SettingsForm.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <cmath>

namespace orvella {

namespace {

// The sliders move in whole steps: the threshold in ten-thousandths (continuous enough for
// its range), the interval in tenths of a second.
constexpr double kThresholdScale = 10000.0;
// 1.5 s is position 15, and 15 / 10.0 is 1.5 again; as the scale is a double, dividing an integer
// position keeps the fraction.
constexpr double kIntervalScale = 10.0;

QString withNumber(QString format, const QString &number)
{
    return format.replace(QLatin1String("%1"), number);
}

QGroupBox *sectionBox(const QString &title, const QString &objectName, QWidget *parent)
{
    auto *box = new QGroupBox(title, parent);
    box->setObjectName(objectName);
    box->setAccessibleName(title);
    return box;
}

} // namespace

// Three decimals are coarser than the slider: positions 123 and 124 are 0.0123 and 0.0124, and
// both read 0.012.
QString thresholdLabelText(double threshold)
{
    // QString::number ignores the locale: a point in every language.
    return withNumber(QCoreApplication::translate("TranscriptionTab", "Speech Detection Threshold: %1",
                                                  "Label for speech detection threshold slider with current value"),
                      QString::number(threshold, 'f', 3));
}

QString intervalLabelText(double seconds)
{
    return withNumber(QCoreApplication::translate("TranscriptionTab", "Transcription Interval: %1 s",
                                                  "Label for transcription interval slider with current value in seconds"),
                      QString::number(seconds, 'f', 1));
}

TranscriptionTab::TranscriptionTab(SettingsEditor *editor, QWidget *parent)
    : QWidget(parent)
    , m_editor(editor)
{
    setObjectName(QStringLiteral("settings-tab-Transcription"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *form = new SettingsForm(QStringLiteral("settings-transcription-form"), this);
    layout->addWidget(form);

    // Mode.
    QVBoxLayout *modeSection = form->addSection(QString(), QStringLiteral("settings-transcription-mode"), tr("Mode", "Label for Simple/Advanced mode picker"));
    auto *modeRow = new QHBoxLayout;
    auto *modeLabel = new QLabel(tr("Mode", "Label for Simple/Advanced mode picker"));
    m_simple = new QRadioButton(tr("Simple", "Simple mode option for transcription settings"));
    m_simple->setObjectName(QStringLiteral("transcriptionModeSimple"));
    m_simple->setAccessibleName(m_simple->text());
    m_advanced = new QRadioButton(tr("Advanced", "Advanced mode option for transcription settings"));
    m_advanced->setObjectName(QStringLiteral("transcriptionModeAdvanced"));
    m_advanced->setAccessibleName(m_advanced->text());
    // The group is exclusive, so checking one button unchecks the other. That is why a handler on
    // Advanced alone, below, catches a switch in either direction.
    auto *modes = new QButtonGroup(this);
    modes->addButton(m_simple);
    modes->addButton(m_advanced);
    modeRow->addWidget(modeLabel);
    modeRow->addStretch(1);
    modeRow->addWidget(m_simple);
    modeRow->addWidget(m_advanced);
    modeSection->addLayout(modeRow);

    // Simple: the presets.
    m_simpleSections = new QWidget;
    // One widget holds both preset boxes, so refresh can show or hide the whole mode in one call.
    m_simpleSections->setObjectName(QStringLiteral("transcriptionSimpleSections"));
    auto *simple = new QVBoxLayout(m_simpleSections);
    simple->setContentsMargins(0, 0, 0, 0);
    simple->setSpacing(14);
    auto *detection = sectionBox(tr("Speech Detection", "Section header for speech detection settings"),
                                 QStringLiteral("settings-speech-detection"), m_simpleSections);
    auto *detectionLayout = new QVBoxLayout(detection);
    m_speechDetection = new QComboBox;
    m_speechDetection->setObjectName(QStringLiteral("speechDetectionPresetPicker"));
    m_speechDetection->setAccessibleName(tr("Speech Detection", "Label for speech detection preset picker"));
    m_speechDetection->setToolTip(tr("Choose based on your environment. Quiet environments need more sensitive detection.",
                                     "Help text for speech detection preset picker"));
    // The preset's number is kept as item data, so the handler and refresh go by the preset and
    // not by its place in the list.
    for (core::SpeechDetectionPreset preset : core::allCases<core::SpeechDetectionPreset>())
        m_speechDetection->addItem(core::displayName(preset), QVariant::fromValue(static_cast<int>(preset)));
    m_speechDetectionDescription = settingCaption(QString(), QStringLiteral("speechDetectionPresetDescription"));
    detectionLayout->addWidget(m_speechDetection);
    detectionLayout->addWidget(m_speechDetectionDescription);
    auto *responsiveness = sectionBox(tr("Responsiveness", "Section header for responsiveness settings"),
                                      QStringLiteral("settings-responsiveness"), m_simpleSections);
    auto *responsivenessLayout = new QVBoxLayout(responsiveness);
    m_responsiveness = new QComboBox;
    m_responsiveness->setObjectName(QStringLiteral("responsivenessPresetPicker"));
    m_responsiveness->setAccessibleName(tr("Responsiveness", "Label for responsiveness preset picker"));
    m_responsiveness->setToolTip(tr("Balance between speed and accuracy of transcriptions.", "Help text for responsiveness preset picker"));
    for (core::ResponsivenessPreset preset : core::allCases<core::ResponsivenessPreset>())
        m_responsiveness->addItem(core::displayName(preset), QVariant::fromValue(static_cast<int>(preset)));
    m_responsivenessDescription = settingCaption(QString(), QStringLiteral("responsivenessPresetDescription"));
    responsivenessLayout->addWidget(m_responsiveness);
    responsivenessLayout->addWidget(m_responsivenessDescription);
    simple->addWidget(detection);
    simple->addWidget(responsiveness);
    form->addSectionWidget(m_simpleSections);

    // Advanced: the threshold and the interval.
    m_advancedSections = new QWidget;
    m_advancedSections->setObjectName(QStringLiteral("transcriptionAdvancedSections"));
    auto *advanced = new QVBoxLayout(m_advancedSections);
    advanced->setContentsMargins(0, 0, 0, 0);
    advanced->setSpacing(14);
    // Both modes have a box titled "Speech Detection"; the object names, settings-speech-threshold
    // here and settings-speech-detection above, tell them apart.
    auto *threshold = sectionBox(tr("Speech Detection", "Section header for speech detection settings"),
                                 QStringLiteral("settings-speech-threshold"), m_advancedSections);
    auto *thresholdLayout = new QVBoxLayout(threshold);
    thresholdLayout->setSpacing(8);
    m_thresholdLabel = new QLabel;
    m_thresholdLabel->setObjectName(QStringLiteral("speechDetectionThresholdLabel"));
    m_thresholdLabel->setTextFormat(Qt::PlainText);
    m_threshold = new QSlider(Qt::Horizontal);
    m_threshold->setObjectName(QStringLiteral("speechDetectionThresholdSlider"));
    m_threshold->setAccessibleName(tr("Speech Detection Threshold"));
    // Rounded and not cut: the product of a decimal fraction and the scale can fall just below a
    // whole number, and a plain cast would then move the bound one step down. The range has to be
    // set before refresh, because a slider forces values into its range, which is 0 to 99 by
    // default.
    m_threshold->setRange(int(std::lround(core::OrvellaConfiguration::minimumVadThreshold * kThresholdScale)),
                          int(std::lround(core::OrvellaConfiguration::maximumVadThreshold * kThresholdScale)));
    thresholdLayout->addWidget(m_thresholdLabel);
    thresholdLayout->addWidget(m_threshold);
    thresholdLayout->addWidget(settingCaption(
        tr("Lower values detect quieter speech. Higher values filter more background noise.", "Help text for speech detection threshold slider"),
        QStringLiteral("speechDetectionThresholdCaption")));
    auto *interval = sectionBox(tr("Responsiveness", "Section header for responsiveness settings"),
                                QStringLiteral("settings-transcription-interval"), m_advancedSections);
    auto *intervalLayout = new QVBoxLayout(interval);
    intervalLayout->setSpacing(8);
    m_intervalLabel = new QLabel;
    m_intervalLabel->setObjectName(QStringLiteral("transcriptionIntervalLabel"));
    m_intervalLabel->setTextFormat(Qt::PlainText);
    m_interval = new QSlider(Qt::Horizontal);
    m_interval->setObjectName(QStringLiteral("transcriptionIntervalSlider"));
    m_interval->setAccessibleName(tr("Transcription Interval"));
    m_interval->setRange(int(std::lround(core::OrvellaConfiguration::minimumTranscriptionInterval * kIntervalScale)),
                         int(std::lround(core::OrvellaConfiguration::maximumTranscriptionInterval * kIntervalScale)));
    intervalLayout->addWidget(m_intervalLabel);
    intervalLayout->addWidget(m_interval);
    intervalLayout->addWidget(settingCaption(
        tr("Lower values provide faster updates. Higher values improve accuracy.", "Help text for transcription interval slider"),
        QStringLiteral("transcriptionIntervalCaption")));
    advanced->addWidget(threshold);
    advanced->addWidget(interval);
    form->addSectionWidget(m_advancedSections);

    // Runs after the pickers are filled and before the handlers are connected. Adding the first
    // item to an empty picker already emits currentIndexChanged, so a handler connected before
    // that would save the first preset over the user's choice.
    refresh();
    // toggled reports both true and false, so this also runs when Simple is chosen. The refresh
    // after the edit swaps the visible form.
    connect(m_advanced, &QRadioButton::toggled, this,
            [this](bool advanced) {
                m_editor->edit([advanced](SettingsMirrors &m) { m.useAdvancedVAD = advanced; });
                refresh();
            });
    connect(m_speechDetection, &QComboBox::currentIndexChanged, this, [this] {
        const auto preset = static_cast<core::SpeechDetectionPreset>(m_speechDetection->currentData().toInt());
        m_editor->edit([preset](SettingsMirrors &m) { m.speechDetectionPreset = preset; });
        refresh();
    });
    connect(m_responsiveness, &QComboBox::currentIndexChanged, this, [this] {
        const auto preset = static_cast<core::ResponsivenessPreset>(m_responsiveness->currentData().toInt());
        m_editor->edit([preset](SettingsMirrors &m) { m.responsivenessPreset = preset; });
        refresh();
    });
    // Every value a drag reports is saved, and the label follows it.
    connect(m_threshold, &QSlider::valueChanged, this, [this](int value) {
        // Position 123 becomes 0.0123, and refresh turns that back into 123 by rounding, so the
        // handle does not jump while it is dragged.
        m_editor->edit([value](SettingsMirrors &m) { m.vadThreshold = value / kThresholdScale; });
        refresh();
    });
    connect(m_interval, &QSlider::valueChanged, this, [this](int value) {
        m_editor->edit([value](SettingsMirrors &m) { m.transcriptionInterval = value / kIntervalScale; });
        refresh();
    });
    connect(m_editor, &SettingsEditor::mirrorsChanged, this, &TranscriptionTab::refresh);
}

// Puts the mirrors into the controls of both modes, the hidden one included, so that a switch of
// mode shows current values at once.
void TranscriptionTab::refresh()
{
    const SettingsMirrors &mirrors = m_editor->mirrors();
    // Without the blockers, a changed check, index or slider value would run its handler, which
    // edits and calls refresh again. It would also change data: a threshold of 0.01234 sits at
    // position 123, and the handler would save it as 0.0123 just because it was shown.
    const QSignalBlocker b1(m_simple), b2(m_advanced), b3(m_speechDetection), b4(m_responsiveness), b5(m_threshold),
        b6(m_interval);
    // The checked button of an exclusive group cannot be unchecked by itself, but checking the
    // other one does it. When the mode turns to Advanced, this call has no effect and the next one
    // settles both buttons; when it turns to Simple, this call settles both.
    m_simple->setChecked(!mirrors.useAdvancedVAD);
    m_advanced->setChecked(mirrors.useAdvancedVAD);
    m_simpleSections->setVisible(!mirrors.useAdvancedVAD);
    m_advancedSections->setVisible(mirrors.useAdvancedVAD);
    // findData gives -1 for a preset that has no item, and the picker then shows no choice.
    m_speechDetection->setCurrentIndex(m_speechDetection->findData(static_cast<int>(mirrors.speechDetectionPreset)));
    m_speechDetectionDescription->setText(core::description(mirrors.speechDetectionPreset));
    m_responsiveness->setCurrentIndex(m_responsiveness->findData(static_cast<int>(mirrors.responsivenessPreset)));
    m_responsivenessDescription->setText(core::description(mirrors.responsivenessPreset));
    // A value outside the range puts the handle at the nearer end. Since signals are blocked, the
    // mirror keeps its own value, and the label below shows that one.
    m_threshold->setValue(int(std::lround(mirrors.vadThreshold * kThresholdScale)));
    m_thresholdLabel->setText(thresholdLabelText(mirrors.vadThreshold));
    // Set again with each new text, so a screen reader gets the current value and not an earlier
    // one.
    m_thresholdLabel->setAccessibleName(m_thresholdLabel->text());
    m_interval->setValue(int(std::lround(mirrors.transcriptionInterval * kIntervalScale)));
    m_intervalLabel->setText(intervalLabelText(mirrors.transcriptionInterval));
    m_intervalLabel->setAccessibleName(m_intervalLabel->text());
}

} // namespace orvella
