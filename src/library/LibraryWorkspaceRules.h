#pragma once

#include "core/library/LibrarySession.h"
#include "core/library/LibrarySidebarItem.h"
#include "core/library/LibraryWorkspaceLayout.h"
#include "core/library/StoredSpeaker.h"

#include <QList>
#include <QLocale>
#include <QSet>
#include <QSize>
#include <QString>
#include <QUuid>
#include <QVariant>

#include <optional>

class QWidget;

// The library window's decisions as pure functions of what it shows, so that each can be
// checked on its own: which view fills each column, which columns are visible, the density,
// the sidebar's first width, the status texts and the key guards.
namespace orvella {

namespace core {
class LibraryViewModel;
} // namespace core

// The split view's column visibility, as the window's splitter shows it.
enum class LibrarySplitVisibility { all, doubleColumn, detailOnly };

// The three columns of a split visibility: detail only shows neither the sidebar nor the
// content; two columns hide the sidebar; anything else shows all three.
core::LibraryColumnVisibility libraryColumnVisibility(LibrarySplitVisibility visibility);
// Back to the split view: no content means the detail only; otherwise all columns when the
// sidebar shows, else two. `showsDetail` is not read.
LibrarySplitVisibility librarySplitVisibility(const core::LibraryColumnVisibility &columns);
// The splitter's state: a collapsed sidebar and content show the detail only, a collapsed
// sidebar two columns; every other arrangement counts as all columns.
LibrarySplitVisibility librarySplitVisibility(bool sidebarCollapsed, bool contentCollapsed);

// The middle column by pane.
enum class LibraryContentKind { nothing, clear, sessionList, speakerList, settingsCategories };
LibraryContentKind libraryContentKind(core::LibraryWorkspacePane pane, bool libraryReady, bool hasAppState);

// The detail column's view, in the order of precedence the window applies.
enum class LibraryDetailKind {
    nothing,
    clear,
    sessionViewer,
    multipleSessions,
    onboarding,
    emptyCatalogPlaceholder,
    noSessionSelected,
    speakerDetail,
    noSpeakerSelected,
    settingsDetail,
};

// What the detail and inspector choices read.
struct LibraryDetailFacts
{
    core::LibraryWorkspacePane pane = core::LibraryWorkspacePane::sessions;
    bool libraryReady = false;
    bool hasAppState = false;
    bool hasUpdaterController = false;
    bool recoveryNeedsAttention = false;
    // Sessions.
    bool hasPrimarySession = false;
    int selectedSessionCount = 0;
    bool hasSelectedSession = false; // the model's `selectedSession`
    bool sessionsEmpty = true;       // the whole library
    bool filteredSessionsEmpty = true;
    bool isLoading = false;
    bool hasSessionLoadError = false;
    bool showsUnavailableSessionWarning = false;
    bool showInspector = true;
    // Speakers.
    bool hasShownSpeaker = false;

    // An empty library that finished loading without error.
    bool isEmptyReadyCatalog() const
    {
        return sessionsEmpty && !isLoading && !hasSessionLoadError && !showsUnavailableSessionWarning;
    }
    bool showsEmptyLibraryOnboarding() const { return isEmptyReadyCatalog() && !(hasAppState && recoveryNeedsAttention); }
    bool showsEmptyCatalogPlaceholder() const { return isEmptyReadyCatalog() && hasAppState && recoveryNeedsAttention; }
    bool isSessionInspectorVisible() const
    {
        return libraryReady && pane == core::LibraryWorkspacePane::sessions && showInspector;
    }
};
LibraryDetailKind libraryDetailKind(const LibraryDetailFacts &facts);

// The session inspector's view (only while the inspector is visible).
enum class LibraryInspectorKind { hidden, sessionDetail, multipleSessions, clear };
LibraryInspectorKind libraryInspectorKind(const LibraryDetailFacts &facts);

// The notice above the workspace.
enum class LibraryNoticeKind { none, setup, recovery };
LibraryNoticeKind libraryNoticeKind(bool libraryReady, core::LibraryWorkspacePane pane, bool hasAppState,
                                    bool recoveryNeedsAttention);

// The speaker shown in the speakers pane's detail: the model's one selected speaker, else the
// first speaker of the filtered list that is selected.
std::optional<core::StoredSpeaker> libraryShownSpeaker(const core::LibraryViewModel &model);

// What the speaker page shows of the speaker: a page is made anew when it changes (a rename, a
// move, a voice recognised in another session, speech enrolled or merged in, sessions named).
QString libraryShownSpeakerKey(const core::LibraryViewModel &model, const core::StoredSpeaker &speaker);

// The density of a workspace of that size: spacious from 1600 by 900 points.
core::LibraryDensity libraryDensity(const QSize &workspaceSize);

// The sidebar's first width from the stored value: 280 for none, 0 or less; else 268 to 360.
int librarySidebarInitialWidth(const QVariant &stored);

// Transcript and retained audio bytes of the selected ones of `sessions`.
qint64 librarySelectedSessionsSize(const QList<core::LibrarySession> &sessions, const QSet<QString> &selectedIds);
// How many of `sessions` are selected.
int librarySelectedSessionsCount(const QList<core::LibrarySession> &sessions, const QSet<QString> &selectedIds);

// Byte counts in decimal units ("1.2 MB").
QString libraryByteCount(qint64 bytes, const QLocale &locale = QLocale());

// The list footer's texts.
QString librarySessionStatusText(int shownCount, int selectedCount, qint64 selectedSize, qint64 totalTranscriptSize,
                                 qint64 totalAudioSize, const QLocale &locale = QLocale());
QString librarySpeakerStatusText(int shownCount);

// Whether `revision` is newer than `consumed`, counting across a wrap-around of 64 bits.
bool isNewerLibraryRevision(quint64 revision, quint64 consumed);

// The arrow keys' skip: what the keys look at, in the order they are tested.
struct LibraryArrowKeyFacts
{
    bool settingsPane = false;
    bool libraryReady = false;
    bool editingText = false;   // a text entry or spin box in the focus chain
    bool sheetIsKey = false;    // a window-modal dialog is up
    bool hasPlaybackActions = false; // a session is shown in the viewer
};
// Seconds to skip for Left or Right (-5/+5, -30/+30 with Shift), or none when the press passes on.
std::optional<double> libraryArrowSkipSeconds(int key, Qt::KeyboardModifiers modifiers, const LibraryArrowKeyFacts &facts);

enum class LibraryEscapeAction { passOn, cancelDiarization, cancelImport };
LibraryEscapeAction libraryEscapeAction(bool settingsPane, bool isDiarizing, bool isImporting);

// Whether `focus` or one of its ancestors takes typing: a line edit, text edit, plain-text
// edit or spin box.
bool libraryIsEditingText(const QWidget *focus);

} // namespace orvella
