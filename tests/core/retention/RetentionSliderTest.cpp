/*
 * Checks the conversion between slider positions from 0 to 1 and retention limits, for whole
 * sessions and for audio. The presets are spread evenly over the range, with the unlimited one at
 * 1, and a position in between resolves to the nearest preset. Sessions have one list of presets,
 * while audio has one for each mode, so the audio conversions also take the mode.
 */
#include "core/retention/RetentionSlider.h"

#include <gtest/gtest.h>

using namespace orvella::core;
using Mode = AudioRetentionSlider::RetentionMode;

TEST(RetentionSlider, PositionsMapToPresetsAndBack)
{
    EXPECT_EQ(RetentionSlider::retentionPeriod(0.0), RetentionPeriod::count(5));
    EXPECT_EQ(RetentionSlider::retentionPeriod(1.0), RetentionPeriod::keepForever());
    EXPECT_EQ(RetentionSlider::label(RetentionSlider::retentionPeriod(0.0)), QStringLiteral("5 min"));
    EXPECT_EQ(RetentionSlider::label(RetentionPeriod::keepForever()), QStringLiteral("Forever"));
    const auto &presets = RetentionSlider::presets();
    // Preset i of n sits at i / (n - 1), and reading that position back must give the same preset.
    for (qsizetype i = 0; i < presets.size(); ++i) {
        const double position = RetentionSlider::sliderValue(presets[i]);
        EXPECT_DOUBLE_EQ(position, double(i) / double(presets.size() - 1));
        EXPECT_EQ(RetentionSlider::retentionPeriod(position), presets[i]);
        // The nudge of 0.01 must stay below half a step, which holds for up to 50 presets. For the
        // last preset it goes past 1 and tests the upper bound as well.
        EXPECT_DOUBLE_EQ(RetentionSlider::snapToPreset(position + 0.01), position);
    }
    struct Case { double value; double snapped; };
    const double step = 1.0 / double(presets.size() - 1);
    // Values outside the range go to the nearest end: -3 to 0 and 1.7 to 1. Inside it the nearest
    // preset wins, so 0.4 of a step falls back to 0 and 0.6 goes up to one step.
    for (auto c : {Case{-3, 0}, Case{0.4 * step, 0}, Case{0.6 * step, step}, Case{1.7, 1}})
        EXPECT_DOUBLE_EQ(RetentionSlider::snapToPreset(c.value), c.snapped) << c.value;
    // A stored count between presets shows at the nearest one.
    EXPECT_DOUBLE_EQ(RetentionSlider::sliderValue(RetentionPeriod::count(50)), RetentionSlider::sliderValue(RetentionPeriod::count(60)));
}

TEST(RetentionSlider, LabelsNameTheUnit)
{
    struct Case { RetentionPeriod period; const char *text; };
    // One unit takes the singular and two the plural. A week and a year have their own words,
    // while 30 days stays in days.
    for (auto c : {Case{RetentionPeriod::count(5), "5 min"}, Case{RetentionPeriod::count(60), "1 hour"},
                   Case{RetentionPeriod::count(120), "2 hours"}, Case{RetentionPeriod::count(24 * 60), "1 day"},
                   Case{RetentionPeriod::count(7 * 24 * 60), "1 week"}, Case{RetentionPeriod::count(30 * 24 * 60), "30 days"},
                   Case{RetentionPeriod::count(365 * 24 * 60), "1 year"}})
        EXPECT_EQ(RetentionSlider::label(c.period), QString::fromLatin1(c.text));
}

TEST(AudioRetentionSlider, EachModeHasItsScaleEndingWithoutLimit)
{
    EXPECT_EQ(AudioRetentionSlider::allCases(), (QList<Mode>{Mode::time, Mode::size}));
    struct Case { Mode mode; AudioRetentionPeriod atDefault; const char *minimum; const char *maximum; };
    for (auto c : {Case{Mode::time, AudioRetentionPeriod::days(7), "1 day", "No limit"},
                   Case{Mode::size, AudioRetentionPeriod::megabytes(500), "100 MB", "No limit"}}) {
        // One default position serves both modes, so 7 days and 500 MB must sit at the same
        // fraction of their scales. Changing the presets of one mode can break this.
        EXPECT_EQ(AudioRetentionSlider::retentionPeriod(AudioRetentionSlider::defaultSliderValue, c.mode), c.atDefault);
        EXPECT_EQ(AudioRetentionSlider::minimumLabel(c.mode), QString::fromLatin1(c.minimum));
        EXPECT_EQ(AudioRetentionSlider::maximumLabel(c.mode), QString::fromLatin1(c.maximum));
        EXPECT_DOUBLE_EQ(AudioRetentionSlider::sliderValue(AudioRetentionPeriod::unlimited(), c.mode), 1.0);
        // Converts each preset to a position and back within its own mode; a position means
        // nothing without the mode.
        for (const AudioRetentionPeriod &preset : AudioRetentionSlider::presets(c.mode))
            EXPECT_EQ(AudioRetentionSlider::retentionPeriod(AudioRetentionSlider::sliderValue(preset, c.mode), c.mode), preset);
    }
    // A limit of the other kind sits at the mode's default position.
    EXPECT_DOUBLE_EQ(AudioRetentionSlider::sliderValue(AudioRetentionPeriod::megabytes(500), Mode::time), 2.0 / 9.0);
    // Sizes are decimal, so 2000 MB reads as 2 GB.
    EXPECT_EQ(AudioRetentionSlider::label(AudioRetentionPeriod::megabytes(2000)), QStringLiteral("2 GB"));
    EXPECT_EQ(AudioRetentionSlider::label(AudioRetentionPeriod::days(365)), QStringLiteral("1 year"));
    EXPECT_EQ(AudioRetentionSlider::label(AudioRetentionPeriod::days(3)), QStringLiteral("3 days"));
}
