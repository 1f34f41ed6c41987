/*
 * Works out what the library window shows and how its keys act from the values passed in, keeping
 * no state between calls. The pane choices first settle which pane is up, then test readiness,
 * selection and emptiness in a fixed order where the first match wins. The detail and inspector
 * choices read the same LibraryDetailFacts, so both columns judge one snapshot. The selection
 * count and size helpers take the same session list and id set, and their results fit the footer
 * text's parameters. The speaker functions read the view model, and the editing check walks up the
 * widget tree.
 */
#include "library/LibraryWorkspaceRules.h"

#include "core/library/LibraryViewModel.h"
#include "core/ui/ByteCountText.h"

#include <QAbstractSpinBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

#include <algorithm>
#include <cmath>

namespace orvella {

using core::LibraryWorkspacePane;

core::LibraryColumnVisibility libraryColumnVisibility(LibrarySplitVisibility visibility)
{
    switch (visibility) {
    case LibrarySplitVisibility::detailOnly:
        // The values are positional: sidebar, content, detail.
        return {false, false, true};
    case LibrarySplitVisibility::doubleColumn:
        return {false, true, true};
    // Leaves the switch for the return below, so a value outside the enumerators also shows three
    // columns.
    case LibrarySplitVisibility::all:
        break;
    }
    return {true, true, true};
}

LibrarySplitVisibility librarySplitVisibility(const core::LibraryColumnVisibility &columns)
{
    // Content is tested before the sidebar, so a visible sidebar without content still becomes
    // detailOnly. Converting that result back gives a hidden sidebar: this direction can lose
    // information.
    if (!columns.showsContent)
        return LibrarySplitVisibility::detailOnly;
    return columns.showsSidebar ? LibrarySplitVisibility::all : LibrarySplitVisibility::doubleColumn;
}

LibrarySplitVisibility librarySplitVisibility(bool sidebarCollapsed, bool contentCollapsed)
{
    // Both flags have to be tested before the sidebar alone, or this case would end as
    // doubleColumn. A collapsed content column beside an open sidebar counts as all, unlike in the
    // overload above.
    if (sidebarCollapsed && contentCollapsed)
        return LibrarySplitVisibility::detailOnly;
    if (sidebarCollapsed)
        return LibrarySplitVisibility::doubleColumn;
    return LibrarySplitVisibility::all;
}

LibraryContentKind libraryContentKind(LibraryWorkspacePane pane, bool libraryReady, bool hasAppState)
{
    switch (pane) {
    case LibraryWorkspacePane::speakers:
        return libraryReady ? LibraryContentKind::speakerList : LibraryContentKind::clear;
    case LibraryWorkspacePane::settings:
        // The settings pane depends on the app state and not on the library, so its categories can
        // show while the library is not ready.
        return hasAppState ? LibraryContentKind::settingsCategories : LibraryContentKind::nothing;
    case LibraryWorkspacePane::sessions:
        break;
    }
    return libraryReady ? LibraryContentKind::sessionList : LibraryContentKind::clear;
}

LibraryDetailKind libraryDetailKind(const LibraryDetailFacts &facts)
{
    switch (facts.pane) {
    case LibraryWorkspacePane::speakers:
        if (!facts.libraryReady)
            return LibraryDetailKind::nothing;
        return facts.hasShownSpeaker ? LibraryDetailKind::speakerDetail : LibraryDetailKind::noSpeakerSelected;
    case LibraryWorkspacePane::settings:
        // Needs the updater controller as well, while the settings categories need the app state
        // alone. With only the app state present, the categories stand beside an empty detail.
        return facts.hasAppState && facts.hasUpdaterController ? LibraryDetailKind::settingsDetail : LibraryDetailKind::nothing;
    case LibraryWorkspacePane::sessions:
        break;
    }
    if (!facts.libraryReady)
        return LibraryDetailKind::nothing;
    // Comes before the count, so a primary session keeps the viewer open even when three sessions
    // are selected.
    if (facts.hasPrimarySession)
        return LibraryDetailKind::sessionViewer;
    if (facts.selectedSessionCount >= 2)
        return LibraryDetailKind::multipleSessions;
    // Onboarding and the placeholder below share the empty-library test and differ in whether
    // recovery needs attention, so at most one of them holds.
    if (facts.showsEmptyLibraryOnboarding())
        return LibraryDetailKind::onboarding;
    if (facts.showsEmptyCatalogPlaceholder())
        return LibraryDetailKind::emptyCatalogPlaceholder;
    // When the filter leaves no sessions there is nothing to pick, so the detail is cleared
    // instead of showing the no-selection view.
    return facts.filteredSessionsEmpty ? LibraryDetailKind::clear : LibraryDetailKind::noSessionSelected;
}

LibraryInspectorKind libraryInspectorKind(const LibraryDetailFacts &facts)
{
    // This also covers readiness and the pane, so the tests below can assume a ready library in
    // the sessions pane.
    if (!facts.isSessionInspectorVisible())
        return LibraryInspectorKind::hidden;
    // Reads hasSelectedSession where the detail reads hasPrimarySession. With a primary session,
    // three selected and no single selected one, the viewer stands beside the multiple-sessions
    // inspector.
    if (facts.hasSelectedSession)
        return LibraryInspectorKind::sessionDetail;
    if (facts.selectedSessionCount >= 2)
        return LibraryInspectorKind::multipleSessions;
    // With nothing selected the detail beside it already says so: the same placeholder twice
    // would be read out twice.
    return LibraryInspectorKind::clear;
}

LibraryNoticeKind libraryNoticeKind(bool libraryReady, LibraryWorkspacePane pane, bool hasAppState, bool recoveryNeedsAttention)
{
    // Setup outranks recovery and shows in each pane, settings included.
    if (!libraryReady)
        return LibraryNoticeKind::setup;
    if (pane != LibraryWorkspacePane::settings && hasAppState && recoveryNeedsAttention)
        return LibraryNoticeKind::recovery;
    return LibraryNoticeKind::none;
}

std::optional<core::StoredSpeaker> libraryShownSpeaker(const core::LibraryViewModel &model)
{
    if (auto speaker = model.selectedSpeaker())
        return speaker;
    // A QSet has no dependable order, so the filtered list is walked and the set is just looked
    // up. That makes the choice follow the list order, and a selected speaker that the filter
    // hides is not returned here.
    const QSet<QUuid> &selected = model.selectedSpeakerIds();
    for (const core::StoredSpeaker &speaker : model.filteredSpeakers()) {
        if (selected.contains(speaker.id))
            return speaker;
    }
    return std::nullopt;
}

QString libraryShownSpeakerKey(const core::LibraryViewModel &model, const core::StoredSpeaker &speaker)
{
    qsizetype sessions = 0;
    for (const core::LibrarySession &session : model.sessions()) {
        for (const QString &label : session.speakerLabels) {
            if (core::LibraryViewModel::speakerReference(label) == speaker.id) {
                ++sessions;
                // One match is enough: a session with two labels for this speaker counts once.
                break;
            }
        }
    }
    // Keeps neighbouring fields from running together, so that moving a character from one to the
    // next still changes the key. 17 significant digits tell any two different doubles apart, so a
    // tiny change in speech time counts too. A missing folder and an empty folder id give the same
    // key.
    const QChar separator(u'\n');
    return speaker.id.toString(QUuid::WithoutBraces) + separator + speaker.name + separator + speaker.folderId.value_or(QString())
        + separator + QString::number(speaker.lastSeenAt.toMSecsSinceEpoch()) + separator
        + QString::number(speaker.createdAt.toMSecsSinceEpoch()) + separator + QString::number(speaker.totalSpeechSeconds, 'g', 17)
        + separator + QString::number(sessions);
}

core::LibraryDensity libraryDensity(const QSize &workspaceSize)
{
    // Both sides must be large enough: 1920 by 800 stays standard.
    return workspaceSize.height() >= 900 && workspaceSize.width() >= 1600 ? core::LibraryDensity::spacious
                                                                          : core::LibraryDensity::standard;
}

int librarySidebarInitialWidth(const QVariant &stored)
{
    bool isNumber = false;
    const double width = stored.isValid() ? stored.toDouble(&isNumber) : 0;
    // NaN would pass the comparison with 0, so finiteness is tested separately. Text that does not
    // parse as a number also ends here.
    if (!isNumber || !std::isfinite(width) || width <= 0)
        return 280;
    // Clamping before rounding keeps the result within int: 200 gives 268, 300.6 gives 301 and 500
    // gives 360.
    return int(std::lround(std::clamp(width, 268.0, 360.0)));
}

qint64 librarySelectedSessionsSize(const QList<core::LibrarySession> &sessions, const QSet<QString> &selectedIds)
{
    qint64 total = 0;
    if (selectedIds.isEmpty())
        return total;
    for (const core::LibrarySession &session : sessions) {
        // A session without retained audio adds its transcript alone, and an id that is not in the
        // list adds nothing.
        if (selectedIds.contains(session.id))
            total += session.transcriptSize + session.audioSize.value_or(0);
    }
    return total;
}

int librarySelectedSessionsCount(const QList<core::LibrarySession> &sessions, const QSet<QString> &selectedIds)
{
    // Counts list entries and not the size of the set, so selected ids missing from the list are
    // left out.
    return int(std::count_if(sessions.cbegin(), sessions.cend(),
                             [&](const core::LibrarySession &session) { return selectedIds.contains(session.id); }));
}

QString libraryByteCount(qint64 bytes, const QLocale &locale)
{
    return core::byteCountText(bytes, locale);
}

QString librarySessionStatusText(int shownCount, int selectedCount, qint64 selectedSize, qint64 totalTranscriptSize,
                                 qint64 totalAudioSize, const QLocale &locale)
{
    // A selection takes over the whole text and the two totals go unused. With 3 selected of 12
    // shown it begins "3 of 12 selected".
    if (selectedCount > 0)
        return QCoreApplication::translate("LibraryView", "%1 of %2 selected - %3", "Status: selected count and size")
            .arg(locale.toString(selectedCount), locale.toString(shownCount), libraryByteCount(selectedSize, locale));
    // One session has a text of its own: English is shown untranslated, so no plural form
    // would be picked for it.
    const QString transcripts = libraryByteCount(totalTranscriptSize, locale);
    // The count is written into these texts, so %1 is the transcript size here, while in the
    // plural texts it is the count. Zero sessions take the plural form.
    if (shownCount == 1) {
        if (totalAudioSize < 1)
            return QCoreApplication::translate("LibraryView", "1 session - %1", "Status: session count with size").arg(transcripts);
        return QCoreApplication::translate("LibraryView", "1 session - %1 transcripts - %2 audio",
                                           "Status: session count with transcript and audio size")
            .arg(transcripts, libraryByteCount(totalAudioSize, locale));
    }
    if (totalAudioSize < 1)
        return QCoreApplication::translate("LibraryView", "%1 sessions - %2", "Status: session count with size")
            .arg(locale.toString(shownCount), transcripts);
    return QCoreApplication::translate("LibraryView", "%1 sessions - %2 transcripts - %3 audio",
                                       "Status: session count with transcript and audio size")
        .arg(locale.toString(shownCount), transcripts, libraryByteCount(totalAudioSize, locale));
}

QString librarySpeakerStatusText(int shownCount)
{
    // As above, one speaker has a text of its own.
    if (shownCount == 1)
        return QCoreApplication::translate("LibraryView", "1 speaker", "Status: speaker count");
    return QCoreApplication::translate("LibraryView", "%1 speakers", "Status: speaker count").arg(QLocale().toString(shownCount));
}

bool isNewerLibraryRevision(quint64 revision, quint64 consumed)
{
    // Unsigned subtraction wraps, and the sign of the result tells the direction. Revision 2
    // against a consumed 2^64-1 differs by 3 and is newer; 5 against 7 gives -2 and is not.
    return revision != consumed && qint64(revision - consumed) > 0;
}

std::optional<double> libraryArrowSkipSeconds(int key, Qt::KeyboardModifiers modifiers, const LibraryArrowKeyFacts &facts)
{
    if (key != Qt::Key_Left && key != Qt::Key_Right)
        return std::nullopt;
    if (facts.settingsPane || !facts.libraryReady || facts.editingText || facts.sheetIsKey || !facts.hasPlaybackActions)
        return std::nullopt;
    // Shift is the one modifier tested, so Ctrl+Left yields -5 as well; a caller that wants such a
    // press left alone has to filter it first.
    const double step = modifiers.testFlag(Qt::ShiftModifier) ? 30 : 5;
    return key == Qt::Key_Left ? -step : step;
}

LibraryEscapeAction libraryEscapeAction(bool settingsPane, bool isDiarizing, bool isImporting)
{
    // Settings lets Escape through even while work is running. Elsewhere diarization is tested
    // before import, so with both running one press cancels the diarization.
    if (settingsPane)
        return LibraryEscapeAction::passOn;
    if (isDiarizing)
        return LibraryEscapeAction::cancelDiarization;
    if (isImporting)
        return LibraryEscapeAction::cancelImport;
    return LibraryEscapeAction::passOn;
}

bool libraryIsEditingText(const QWidget *focus)
{
    // Focus can sit on a child of the entry, so the parents are tested too. A null focus skips the
    // loop and gives false.
    for (const QWidget *widget = focus; widget; widget = widget->parentWidget()) {
        if (qobject_cast<const QLineEdit *>(widget) || qobject_cast<const QTextEdit *>(widget)
            || qobject_cast<const QPlainTextEdit *>(widget) || qobject_cast<const QAbstractSpinBox *>(widget))
            return true;
        // The window itself has been tested by now. Going further would reach the parent of a
        // dialog or popup, and a text edit that owns a popup would make the popup count as typing.
        if (widget->isWindow())
            break;
    }
    return false;
}

} // namespace orvella
