/*
 * Turns the library's running activities into what the window shows: a footer snapshot, the
 * footer's next phase and a help text. libraryWindowActivities() adds the view model's work to the
 * detail view's list. orderedLibraryActivities() then reduces such a list to one entry per kind in
 * the order of the kinds' values, and both the snapshot and the help text rely on it.
 * nextLibraryFooterPhase() works out the next phase from its arguments alone and keeps no state,
 * so the caller has to hold the current phase.
 */
#include "library/LibraryActivityModel.h"

#include "core/library/LibraryViewModel.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

namespace orvella {

using core::LibraryActivity;

// None when the progress has no fraction, which differs from "0%". Otherwise 0.456 becomes 45.6,
// rounds to 46 and is followed by the locale's percent sign; 1.3 is clamped and gives 100.
std::optional<QString> LibraryActivityProgress::percentageLabel(const QLocale &locale) const
{
    if (!fraction)
        return std::nullopt;
    const double clamped = std::clamp(*fraction, 0.0, 1.0);
    return locale.toString(int(std::lround(clamped * 100))) + locale.percent();
}

// Describes only the activity whose kind has the lowest value, or gives none when nothing runs. An
// activity without a fraction leaves the progress unset.
std::optional<LibraryActivityFooterSnapshot> LibraryActivityFooterSnapshot::make(const QList<LibraryActivity> &activities,
                                                                                 bool importCancelAvailable,
                                                                                 bool diarizationCancelAvailable)
{
    const QList<LibraryActivity> ordered = orderedLibraryActivities(activities);
    if (ordered.isEmpty())
        return std::nullopt;
    const LibraryActivity &shown = ordered.first();
    LibraryActivityFooterSnapshot snapshot;
    snapshot.title = shown.label;
    if (shown.fraction) {
        // NaN counts as nothing done yet rather than slipping through the clamp.
        const double value = std::isnan(*shown.fraction) ? 0.0 : std::clamp(*shown.fraction, 0.0, 1.0);
        snapshot.progress = LibraryActivityProgress::of(value);
    }
    // Cancelling is offered only for the activity on display. An analysis that runs behind another
    // shown activity gets no cancel slot, even when it could be cancelled.
    if (shown.kind == LibraryActivity::Kind::analysis && diarizationCancelAvailable)
        snapshot.cancel = LibraryActivityCancelSlot::diarization;
    else if (shown.kind == LibraryActivity::Kind::audioImport && importCancelAvailable)
        snapshot.cancel = LibraryActivityCancelSlot::importBatch;
    return snapshot;
}

// A running phase carries a snapshot; completed and failed phases carry only a text.
LibraryActivityFooterPhase LibraryActivityFooterPhase::running(LibraryActivityFooterSnapshot snapshot)
{
    LibraryActivityFooterPhase phase;
    phase.m_kind = Kind::running;
    phase.m_snapshot = std::move(snapshot);
    return phase;
}

LibraryActivityFooterPhase LibraryActivityFooterPhase::completed(QString title)
{
    LibraryActivityFooterPhase phase;
    phase.m_kind = Kind::completed;
    phase.m_text = std::move(title);
    return phase;
}

LibraryActivityFooterPhase LibraryActivityFooterPhase::failed(QString message)
{
    LibraryActivityFooterPhase phase;
    phase.m_kind = Kind::failed;
    phase.m_text = std::move(message);
    return phase;
}

// Chooses by priority: running work first, then an analysis error, then whatever follows from the
// current phase. The second value of the step is false only while work is running.
LibraryFooterPhaseStep nextLibraryFooterPhase(const LibraryActivityFooterPhase &current,
                                              const std::optional<LibraryActivityFooterSnapshot> &snapshot,
                                              const std::optional<QString> &diarizationError, bool isDiarizing,
                                              bool flashSuppressed)
{
    if (snapshot)
        return {LibraryActivityFooterPhase::running(*snapshot), false};
    // An error left from an earlier analysis is held back while a new one runs.
    if (diarizationError && !isDiarizing)
        return {LibraryActivityFooterPhase::failed(*diarizationError), true};
    switch (current.kind()) {
    // With no error left to show, a failed footer goes away.
    case LibraryActivityFooterPhase::Kind::failed:
    case LibraryActivityFooterPhase::Kind::hidden:
        return {LibraryActivityFooterPhase::hidden(), true};
    // A completed footer stays as it is; this function does not end it.
    case LibraryActivityFooterPhase::Kind::completed:
        return {current, true};
    case LibraryActivityFooterPhase::Kind::running:
        // Work has just ended. The completed phase takes its title from the last running snapshot,
        // unless the flash is suppressed and the footer hides at once.
        return {flashSuppressed ? LibraryActivityFooterPhase::hidden() : LibraryActivityFooterPhase::completed(current.snapshot().title),
                true};
    }
    return {LibraryActivityFooterPhase::hidden(), true};
}

// Keeps the first activity of each kind and sorts by the kind's value: values 5, 2, 5 come out as
// 2 and the first 5.
QList<LibraryActivity> orderedLibraryActivities(const QList<LibraryActivity> &activities)
{
    QList<LibraryActivity> kept;
    // Has a slot for each value from 0 to 8. An activity with a higher value is dropped, so a kind
    // added beyond that needs a larger array.
    bool seen[9] = {};
    for (const LibraryActivity &activity : activities) {
        const auto raw = std::size_t(activity.kind);
        if (raw >= std::size(seen) || seen[raw])
            continue;
        seen[raw] = true;
        kept.append(activity);
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const LibraryActivity &a, const LibraryActivity &b) { return quint8(a.kind) < quint8(b.kind); });
    return kept;
}

// One line per kind, in the same order as the footer's choice, with the detail after a colon where
// there is one.
QString libraryActivityHelp(const QList<LibraryActivity> &activities)
{
    QStringList lines;
    for (const LibraryActivity &activity : orderedLibraryActivities(activities))
        lines.append(activity.detail ? activity.label + QStringLiteral(": ") + *activity.detail : activity.label);
    return lines.join(QLatin1Char('\n'));
}

QString libraryActivityLabel(LibraryActivity::Kind kind)
{
    switch (kind) {
    case LibraryActivity::Kind::session:
    case LibraryActivity::Kind::library:
        return QCoreApplication::translate("LibraryActivity", "Loading session…");
    case LibraryActivity::Kind::audio:
        return QCoreApplication::translate("LibraryActivity", "Loading audio…");
    case LibraryActivity::Kind::playback:
        return QCoreApplication::translate("LibraryActivity", "Updating speaker playback…");
    case LibraryActivity::Kind::history:
        return QCoreApplication::translate("LibraryActivity", "Loading session history");
    case LibraryActivity::Kind::merge:
        return QCoreApplication::translate("LibraryActivity", "Merging…");
    case LibraryActivity::Kind::analysis:
        return QCoreApplication::translate("LibraryActivity", "Analyzing speakers…");
    case LibraryActivity::Kind::audioImport:
        return QCoreApplication::translate("LibraryActivity", "Importing Audio");
    case LibraryActivity::Kind::refinement:
        // Gives an empty string, so the caller has to supply the label for this kind.
        break; // the application state's own label
    }
    return {};
}

// The detail view's activities stay in front. When both sides report the same kind,
// orderedLibraryActivities() therefore keeps the detail view's entry.
QList<LibraryActivity> libraryWindowActivities(const QList<LibraryActivity> &detailActivities, const core::LibraryViewModel &model)
{
    using Kind = LibraryActivity::Kind;
    QList<LibraryActivity> activities = detailActivities;
    if (model.isMerging())
        activities.append({Kind::merge, libraryActivityLabel(Kind::merge), model.mergeProgress(), std::nullopt});
    if (model.isDiarizing())
        activities.append({Kind::analysis, libraryActivityLabel(Kind::analysis), model.diarizationProgress(), std::nullopt});
    // The only activity added here with a detail text, which libraryActivityHelp() puts after the
    // label.
    if (model.isImporting())
        activities.append({Kind::audioImport, libraryActivityLabel(Kind::audioImport), model.importProgressValue(),
                           model.importProgressLabel()});
    if (model.isLoading()) {
        // The session and library kinds share one label, so adding both would show "Loading
        // session…" twice in the help text.
        const bool sessionLoading = std::any_of(activities.cbegin(), activities.cend(),
                                                [](const LibraryActivity &activity) { return activity.kind == Kind::session; });
        if (!sessionLoading)
            activities.append({Kind::library, libraryActivityLabel(Kind::library), std::nullopt, std::nullopt});
    }
    return activities;
}

} // namespace orvella
