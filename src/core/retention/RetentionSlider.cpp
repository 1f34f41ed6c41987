/*
 * Converts between slider positions from 0 to 1 and fixed lists of retention presets, for
 * transcripts and for audio, and words their labels. Presets are spaced evenly by index, not by
 * duration or size: nearestIndex goes from position to preset, position goes back, and snapping is
 * one after the other. A period that is not a preset takes the place of the nearest one, judged by
 * the difference of logarithms, that is, by ratio. Each preset list ends with its unlimited entry,
 * and the code relies on this by giving unlimited periods position 1 directly.
 */
#include "core/retention/RetentionSlider.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

namespace orvella::core {

namespace {

QString tr(const char *text, const char *comment = nullptr, int n = -1)
{
    return QCoreApplication::translate("RetentionSlider", text, comment, n);
}

// Without a loaded translation "%n" plurals stay unresolved: pick the English form here.
QString count(const char *one, const char *many, const char *comment, int n)
{
    // The plural call passes `n` so that translate puts the number in place of "%n"; the singular
    // text already contains its number.
    return n == 1 ? tr(one, comment) : tr(many, comment, n);
}

int nearestIndex(double sliderValue, qsizetype count)
{
    // Clamping does not help with NaN, so non-finite values are caught first and go to the
    // unlimited end. With 8 presets, 0.5 becomes 3.5, which lround takes to index 4.
    const double clamped = std::isfinite(sliderValue) ? std::clamp(sliderValue, 0.0, 1.0) : 1.0;
    return int(std::lround(clamped * double(count - 1)));
}

// Needs at least two presets, as `count - 1` is the divisor. Index 3 of 8 sits at 3/7.
double position(qsizetype index, qsizetype count) { return double(index) / double(count - 1); }

} // namespace

const QList<RetentionPeriod> &RetentionSlider::presets()
{
    // Ascending order with forever last is required: sliderValue places forever at 1.0 without
    // looking it up.
    static const QList<RetentionPeriod> values{
        RetentionPeriod::count(5),         RetentionPeriod::count(60),         RetentionPeriod::count(24 * 60),
        RetentionPeriod::count(7 * 24 * 60), RetentionPeriod::count(30 * 24 * 60), RetentionPeriod::count(90 * 24 * 60),
        RetentionPeriod::count(365 * 24 * 60), RetentionPeriod::keepForever(),
    };
    return values;
}

RetentionPeriod RetentionSlider::retentionPeriod(double sliderValue)
{
    return presets().at(nearestIndex(sliderValue, presets().size()));
}

double RetentionSlider::sliderValue(const RetentionPeriod &period)
{
    const QList<RetentionPeriod> &all = presets();
    if (period.isForever())
        return 1.0;
    // The preset with the nearest count (on a log scale: 10 minutes is nearer 5 than an hour).
    qsizetype best = 0;
    double bestDistance = 1e300;
    for (qsizetype i = 0; i < all.size(); ++i) {
        // Forever has no minutes to read, so it must be skipped before the distance is taken.
        if (all[i].isForever())
            continue;
        // The lower bound of 1 keeps the logarithm finite for zero or negative counts. For 20
        // minutes the distance is about 1.39 to 5 minutes and 1.10 to an hour, so the hour wins
        // and the result is 1/7, although 5 minutes is closer in plain minutes.
        const double distance = std::abs(std::log(double(std::max(1, *all[i].minutes))) - std::log(double(std::max(1, *period.minutes))));
        if (distance < bestDistance) {
            bestDistance = distance;
            best = i;
        }
    }
    return position(best, all.size());
}

double RetentionSlider::snapToPreset(double sliderValue)
{
    return position(nearestIndex(sliderValue, presets().size()), presets().size());
}

QString RetentionSlider::label(const RetentionPeriod &period)
{
    if (period.isForever())
        return tr("Forever", "Retention period without limit");
    const int minutes = *period.minutes;
    if (minutes < 60)
        return QCoreApplication::translate("RetentionSlider", "%n min", "Retention period in minutes", minutes);
    // Division drops the remainder, so 90 minutes reads "1 hour".
    if (minutes < 24 * 60)
        return count("1 hour", "%n hours", "Retention period in hours", minutes / 60);
    const int days = minutes / (24 * 60);
    // At least one whole day is left here, so zero cannot pass as a multiple of 365. Weeks are
    // used only below 28 days: 14 days reads "2 weeks", while 30 stays "30 days".
    if (days % 365 == 0)
        return count("1 year", "%n years", "Retention period in years", days / 365);
    if (days % 7 == 0 && days < 28)
        return count("1 week", "%n weeks", "Retention period in weeks", days / 7);
    return count("1 day", "%n days", "Retention period in days", days);
}

const QList<AudioRetentionSlider::RetentionMode> &AudioRetentionSlider::allCases()
{
    static const QList<RetentionMode> modes{RetentionMode::time, RetentionMode::size};
    return modes;
}

QString AudioRetentionSlider::displayName(RetentionMode mode)
{
    return mode == RetentionMode::time ? tr("Time", "Audio retention limited by age")
                                       : tr("Size", "Audio retention limited by storage");
}

const QList<AudioRetentionPeriod> &AudioRetentionSlider::presets(RetentionMode mode)
{
    // Both lists hold ten presets, which is what makes `defaultSliderValue`, 2/9, land on the
    // third entry: 7 days or 500 MB. Adding or removing one moves that default.
    static const QList<AudioRetentionPeriod> byTime{
        AudioRetentionPeriod::days(1),   AudioRetentionPeriod::days(3),   AudioRetentionPeriod::days(7),
        AudioRetentionPeriod::days(14),  AudioRetentionPeriod::days(30),  AudioRetentionPeriod::days(60),
        AudioRetentionPeriod::days(90),  AudioRetentionPeriod::days(180), AudioRetentionPeriod::days(365),
        AudioRetentionPeriod::unlimited(),
    };
    static const QList<AudioRetentionPeriod> bySize{
        AudioRetentionPeriod::megabytes(100),   AudioRetentionPeriod::megabytes(250),   AudioRetentionPeriod::megabytes(500),
        AudioRetentionPeriod::megabytes(1000),  AudioRetentionPeriod::megabytes(2000),  AudioRetentionPeriod::megabytes(5000),
        AudioRetentionPeriod::megabytes(10000), AudioRetentionPeriod::megabytes(25000), AudioRetentionPeriod::megabytes(50000),
        AudioRetentionPeriod::unlimited(),
    };
    return mode == RetentionMode::time ? byTime : bySize;
}

AudioRetentionPeriod AudioRetentionSlider::retentionPeriod(double sliderValue, RetentionMode mode)
{
    const QList<AudioRetentionPeriod> &all = presets(mode);
    return all.at(nearestIndex(sliderValue, all.size()));
}

double AudioRetentionSlider::sliderValue(const AudioRetentionPeriod &period, RetentionMode mode)
{
    const QList<AudioRetentionPeriod> &all = presets(mode);
    // Tested before the kinds are compared, because unlimited belongs to both modes and would
    // otherwise be taken for the other mode's limit.
    if (period.kind == AudioRetentionPeriod::Kind::unlimited)
        return 1.0;
    const AudioRetentionPeriod::Kind kind = mode == RetentionMode::time ? AudioRetentionPeriod::Kind::time
                                                                        : AudioRetentionPeriod::Kind::size;
    if (period.kind != kind)
        return defaultSliderValue;
    qsizetype best = 0;
    double bestDistance = 1e300;
    // Stops before the last entry, the unlimited one, which has no amount to compare. For 10 days
    // the distance is about 0.36 to 7 days and 0.34 to 14, so the result is 3/9.
    for (qsizetype i = 0; i + 1 < all.size(); ++i) {
        const double distance = std::abs(std::log(double(std::max(1, all[i].value))) - std::log(double(std::max(1, period.value))));
        if (distance < bestDistance) {
            bestDistance = distance;
            best = i;
        }
    }
    return position(best, all.size());
}

double AudioRetentionSlider::snapToPreset(double sliderValue, RetentionMode mode)
{
    const qsizetype count = presets(mode).size();
    return position(nearestIndex(sliderValue, count), count);
}

QString AudioRetentionSlider::label(const AudioRetentionPeriod &period)
{
    switch (period.kind) {
    case AudioRetentionPeriod::Kind::unlimited:
        return tr("No limit", "Audio retention without limit");
    case AudioRetentionPeriod::Kind::time:
        if (period.value % 365 == 0)
            return count("1 year", "%n years", "Audio retention in years", period.value / 365);
        return count("1 day", "%n days", "Audio retention in days", period.value);
    case AudioRetentionPeriod::Kind::size:
        // Only whole thousands turn into gigabytes: 2000 reads "2 GB", but 2500 stays "2500 MB".
        if (period.value >= 1000 && period.value % 1000 == 0) {
            const int gigabytes = int(period.value / 1000);
            return QCoreApplication::translate("RetentionSlider", "%n GB", "Audio retention in gigabytes", gigabytes);
        }
        return QCoreApplication::translate("RetentionSlider", "%n MB", "Audio retention in megabytes", period.value);
    }
    return QString();
}

// Read from the ends of the lists, so the labels follow changes to the presets: "1 day" or "100
// MB" here, "No limit" at the other end.
QString AudioRetentionSlider::minimumLabel(RetentionMode mode) { return label(presets(mode).first()); }
QString AudioRetentionSlider::maximumLabel(RetentionMode mode) { return label(presets(mode).last()); }

} // namespace orvella::core
