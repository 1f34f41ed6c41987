#pragma once

#include "core/library/LibraryActivity.h"

#include <QList>
#include <QLocale>
#include <QString>

#include <optional>

namespace orvella {

namespace core {
class LibraryViewModel;
} // namespace core

// How far the activity shown in the footer has come: a share from 0 to 1, or unknown.
struct LibraryActivityProgress
{
    std::optional<double> fraction; // none: unknown

    static LibraryActivityProgress unknown() { return {}; }
    static LibraryActivityProgress of(double value) { return {value}; }
    bool isUnknown() const { return !fraction.has_value(); }

    // The share as a whole percentage in the locale ("42%"); none while unknown.
    std::optional<QString> percentageLabel(const QLocale &locale = QLocale()) const;

    bool operator==(const LibraryActivityProgress &) const = default;
};

// Which cancel action the activity strip offers.
enum class LibraryActivityCancelSlot { importBatch, diarization };

// What the activity strip draws: the label of the activity of highest priority, its progress
// (clamped to 0...1) and its cancel, when that activity has one available.
struct LibraryActivityFooterSnapshot
{
    QString title;
    LibraryActivityProgress progress;
    std::optional<LibraryActivityCancelSlot> cancel;

    // None for no activity. A cancel is offered only for the activity shown.
    static std::optional<LibraryActivityFooterSnapshot> make(const QList<core::LibraryActivity> &activities,
                                                             bool importCancelAvailable, bool diarizationCancelAvailable);

    bool operator==(const LibraryActivityFooterSnapshot &) const = default;
};

// The footer's phase: work running, a short completion flash, a lasting failure, or nothing.
class LibraryActivityFooterPhase
{
public:
    enum class Kind { running, completed, failed, hidden };

    LibraryActivityFooterPhase() = default; // hidden
    static LibraryActivityFooterPhase running(LibraryActivityFooterSnapshot snapshot);
    static LibraryActivityFooterPhase completed(QString title);
    static LibraryActivityFooterPhase failed(QString message);
    static LibraryActivityFooterPhase hidden() { return {}; }

    Kind kind() const { return m_kind; }
    bool isRunning() const { return m_kind == Kind::running; }
    bool isCompleted() const { return m_kind == Kind::completed; }
    bool isFailed() const { return m_kind == Kind::failed; }
    bool isHidden() const { return m_kind == Kind::hidden; }
    // The running phase's snapshot (empty for the others).
    const LibraryActivityFooterSnapshot &snapshot() const { return m_snapshot; }
    // The completed phase's title or the failed phase's message (empty for the others).
    const QString &text() const { return m_text; }

    bool operator==(const LibraryActivityFooterPhase &) const = default;

private:
    Kind m_kind = Kind::hidden;
    LibraryActivityFooterSnapshot m_snapshot;
    QString m_text;
};

// One step of the footer's phase machine. `flashSuppressed`: the user cancelled the work, or the
// library shows an error, so the end of the work is not flashed as completed.
struct LibraryFooterPhaseStep
{
    LibraryActivityFooterPhase phase;
    // Whether the window resets its "skip the completed flash" flag (every step without a snapshot).
    bool resetsSkipCompletedFlash = false;
};
LibraryFooterPhaseStep nextLibraryFooterPhase(const LibraryActivityFooterPhase &current,
                                              const std::optional<LibraryActivityFooterSnapshot> &snapshot,
                                              const std::optional<QString> &diarizationError, bool isDiarizing,
                                              bool flashSuppressed);

// How long a completed message stays in the footer.
constexpr int libraryCompletionFlashMilliseconds = 1200;

// One activity of each kind, the first of each kind in the given order, by priority (the kind's
// raw value, lowest first); stable.
QList<core::LibraryActivity> orderedLibraryActivities(const QList<core::LibraryActivity> &activities);

// The help text of the strip: every activity in priority order, one a line, as its label, or its
// label, a colon, a space and its detail when it has one.
QString libraryActivityHelp(const QList<core::LibraryActivity> &activities);

// The window's own activities: the detail views' first, then merge, speaker analysis, import,
// and the library's load unless a session load is already among them. Fractions as reported.
QList<core::LibraryActivity> libraryWindowActivities(const QList<core::LibraryActivity> &detailActivities,
                                                     const core::LibraryViewModel &model);

// The labels of the activities, localized.
QString libraryActivityLabel(core::LibraryActivity::Kind kind);

} // namespace orvella
