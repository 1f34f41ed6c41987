#pragma once

#include <QString>
#include <QWidget>

class QComboBox;
class QLabel;
class QRadioButton;
class QSlider;

namespace orvella {

class SettingsEditor;

// The slider labels' numbers, with a point whatever the locale: "0.050", "3.0".
QString thresholdLabelText(double threshold);
QString intervalLabelText(double seconds);

// The "Transcription" category: speech detection and responsiveness, as presets (Simple) or
// as a threshold and an interval (Advanced).
class TranscriptionTab : public QWidget
{
    Q_OBJECT
public:
    explicit TranscriptionTab(SettingsEditor *editor, QWidget *parent = nullptr);

private:
    void refresh();

    SettingsEditor *m_editor;
    QRadioButton *m_simple;
    QRadioButton *m_advanced;
    QWidget *m_simpleSections;
    QWidget *m_advancedSections;
    QComboBox *m_speechDetection;
    QLabel *m_speechDetectionDescription;
    QComboBox *m_responsiveness;
    QLabel *m_responsivenessDescription;
    QLabel *m_thresholdLabel;
    QSlider *m_threshold;
    QLabel *m_intervalLabel;
    QSlider *m_interval;
};

} // namespace orvella
