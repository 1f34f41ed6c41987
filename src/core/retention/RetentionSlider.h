#pragma once

#include "core/config/OrvellaConfiguration.h"

#include <QList>
#include <QString>

namespace orvella::core {

// The transcript retention slider: evenly spaced presets from 5 minutes to keep-forever, the
// slider's position running from 0 (the first) to 1 (the last).
class RetentionSlider
{
public:
    static const QList<RetentionPeriod> &presets();
    // The preset nearest to a position (clamped into 0…1).
    static RetentionPeriod retentionPeriod(double sliderValue);
    // The position of a period: its preset's, or the nearest preset's for other counts.
    static double sliderValue(const RetentionPeriod &period);
    static double snapToPreset(double sliderValue);
    static QString label(const RetentionPeriod &period);
};

// The audio retention slider, one preset scale per mode; each ends with no limit.
class AudioRetentionSlider
{
public:
    enum class RetentionMode { time, size };

    static const QList<RetentionMode> &allCases();
    static QString displayName(RetentionMode mode);
    static const QList<AudioRetentionPeriod> &presets(RetentionMode mode);

    static AudioRetentionPeriod retentionPeriod(double sliderValue, RetentionMode mode);
    // A limit of the other mode's kind sits at the mode's default preset (2/9).
    static double sliderValue(const AudioRetentionPeriod &period, RetentionMode mode);
    static double snapToPreset(double sliderValue, RetentionMode mode);
    static QString label(const AudioRetentionPeriod &period);
    static QString minimumLabel(RetentionMode mode);
    static QString maximumLabel(RetentionMode mode);

    static constexpr double defaultSliderValue = 2.0 / 9.0;
};

} // namespace orvella::core
