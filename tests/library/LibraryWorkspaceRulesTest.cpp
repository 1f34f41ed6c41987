// The library window's decisions as tables: which view fills each column, the density, the
// sidebar's first width, revisions across a wrap-around, the arrow-key guards, the status texts,
// the activity order and the footer's phases.
#include "library/LibraryActivityModel.h"
#include "library/LibraryWorkspaceRules.h"

#include <gtest/gtest.h>

#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include <limits>

using namespace orvella;
using core::LibraryActivity;
using core::LibraryWorkspacePane;

namespace {

// Passed to the functions that format numbers, so that the grouping comma, the decimal point and
// the percent sign in the expected texts don't depend on the machine's locale.
const QLocale english(QLocale::English, QLocale::UnitedStates);

// Builds the facts for a ready library that lists sessions with none selected, then lets the
// caller change what its case is about. The edit runs last, so it can override any default set
// here. It must be callable, since an empty std::function throws; a case without changes passes a
// lambda with an empty body.
LibraryDetailFacts sessions(std::function<void(LibraryDetailFacts &)> edit)
{
    // Facts not set below keep the struct's own defaults, and the tables lean on them: the
    // unedited baseline expects a clear inspector, not a hidden one, so showInspector has to start
    // out true.
    LibraryDetailFacts facts;
    facts.pane = LibraryWorkspacePane::sessions;
    facts.libraryReady = true;
    facts.hasAppState = true;
    facts.sessionsEmpty = false;
    facts.filteredSessionsEmpty = false;
    edit(facts);
    return facts;
}

} // namespace

// Both functions are asked about the same facts in each row, so the detail and the inspector are
// checked as a pair. A row differs from the baseline only by its edit, which shows which fact
// decided the outcome.
TEST(LibraryWorkspaceRulesTest, DetailAndInspectorFollowTheSessionsPaneInOrderOfPrecedence)
{
    struct Case
    {
        const char *name;
        LibraryDetailFacts facts;
        LibraryDetailKind detail;
        LibraryInspectorKind inspector;
    };
    const Case cases[] = {
        {"not ready", sessions([](auto &f) { f.libraryReady = false; }), LibraryDetailKind::nothing, LibraryInspectorKind::hidden},
        {"primary with several selected shows the viewer", sessions([](auto &f) {
             // The primary session is decided before the count: with 3 selected the viewer still
             // shows, while the next row has 2 selected and no primary and gets the
             // multiple-selection views.
             f.hasPrimarySession = true;
             f.hasSelectedSession = true;
             f.selectedSessionCount = 3;
         }),
         LibraryDetailKind::sessionViewer, LibraryInspectorKind::sessionDetail},
        {"two selected without primary", sessions([](auto &f) { f.selectedSessionCount = 2; }), LibraryDetailKind::multipleSessions,
         LibraryInspectorKind::multipleSessions},
        {"empty loaded library", sessions([](auto &f) {
             // An empty library has an empty filtered list too, so both flags are set. The filter
             // row further down sets only the second flag and gets a clear detail instead of
             // onboarding.
             f.sessionsEmpty = true;
             f.filteredSessionsEmpty = true;
         }),
         LibraryDetailKind::onboarding, LibraryInspectorKind::clear},
        {"empty library with recovery attention", sessions([](auto &f) {
             f.sessionsEmpty = true;
             f.filteredSessionsEmpty = true;
             // Recovery attention takes the place of onboarding, so a library that only looks
             // empty isn't greeted as a new one.
             f.recoveryNeedsAttention = true;
         }),
         LibraryDetailKind::emptyCatalogPlaceholder, LibraryInspectorKind::clear},
        {"empty library without app state ignores recovery", sessions([](auto &f) {
             f.sessionsEmpty = true;
             f.filteredSessionsEmpty = true;
             // The recovery flag counts only together with the app state; without it the same
             // empty library falls back to onboarding.
             f.hasAppState = false;
             f.recoveryNeedsAttention = true;
         }),
         LibraryDetailKind::onboarding, LibraryInspectorKind::clear},
        {"empty while loading", sessions([](auto &f) {
             f.sessionsEmpty = true;
             f.filteredSessionsEmpty = true;
             // While loading, an empty list doesn't yet mean an empty library, so onboarding must
             // not appear. The load error and the unavailable warning below hold it back in the
             // same way.
             f.isLoading = true;
         }),
         LibraryDetailKind::clear, LibraryInspectorKind::clear},
        {"empty with a load error", sessions([](auto &f) {
             f.sessionsEmpty = true;
             f.filteredSessionsEmpty = true;
             f.hasSessionLoadError = true;
         }),
         LibraryDetailKind::clear, LibraryInspectorKind::clear},
        {"empty with the unavailable warning", sessions([](auto &f) {
             f.sessionsEmpty = true;
             f.filteredSessionsEmpty = true;
             f.showsUnavailableSessionWarning = true;
         }),
         LibraryDetailKind::clear, LibraryInspectorKind::clear},
        // The placeholder once, in the detail; the inspector beside it stays empty.
        {"nothing selected in a listed library", sessions([](auto &) {}), LibraryDetailKind::noSessionSelected,
         LibraryInspectorKind::clear},
        {"a filter hides every session", sessions([](auto &f) { f.filteredSessionsEmpty = true; }), LibraryDetailKind::clear,
         LibraryInspectorKind::clear},
        {"inspector switched off", sessions([](auto &f) {
             f.hasPrimarySession = true;
             f.hasSelectedSession = true;
             // Switching the inspector off changes the inspector alone: the detail keeps its
             // viewer. Hidden is a different result from clear, which the rows without a selection
             // expect.
             f.showInspector = false;
         }),
         LibraryDetailKind::sessionViewer, LibraryInspectorKind::hidden},
    };
    for (const Case &c : cases) {
        // All rows share the two checks below, so a failure could not be told apart by its line;
        // the trace adds the row's name.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(libraryDetailKind(c.facts), c.detail);
        EXPECT_EQ(libraryInspectorKind(c.facts), c.inspector);
    }
}

TEST(LibraryWorkspaceRulesTest, ContentDetailAndNoticeByPane)
{
    struct Case
    {
        LibraryWorkspacePane pane;
        bool ready;
        bool appState;
        bool updater;
        bool shownSpeaker;
        LibraryContentKind content;
        LibraryDetailKind detail;
    };
    using P = LibraryWorkspacePane;
    using C = LibraryContentKind;
    using D = LibraryDetailKind;
    // Settings don't wait for the library: with ready false they still show categories and detail.
    // They do need the app state, without which both columns are nothing, and the detail also
    // needs the updater. Sessions are the reverse: the last row has no app state and still lists
    // them, while an unready library clears the list.
    const Case cases[] = {
        {P::speakers, true, true, false, true, C::speakerList, D::speakerDetail},
        {P::speakers, true, true, false, false, C::speakerList, D::noSpeakerSelected},
        {P::speakers, false, true, false, true, C::clear, D::nothing},
        {P::settings, false, true, true, false, C::settingsCategories, D::settingsDetail},
        {P::settings, true, true, false, false, C::settingsCategories, D::nothing},
        {P::settings, true, false, true, false, C::nothing, D::nothing},
        {P::sessions, false, true, true, false, C::clear, D::nothing},
        {P::sessions, true, false, true, false, C::sessionList, D::noSessionSelected},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.pane) << c.ready << c.appState << c.updater << c.shownSpeaker);
        // The baseline has sessions but no selection, which is why the ready sessions row expects
        // noSessionSelected. The five facts below then replace the baseline's values for each row.
        LibraryDetailFacts facts = sessions([](auto &) {});
        facts.pane = c.pane;
        facts.libraryReady = c.ready;
        facts.hasAppState = c.appState;
        facts.hasUpdaterController = c.updater;
        facts.hasShownSpeaker = c.shownSpeaker;
        EXPECT_EQ(libraryContentKind(c.pane, c.ready, c.appState), c.content);
        EXPECT_EQ(libraryDetailKind(facts), c.detail);
        // The inspector belongs to the sessions pane alone.
        if (c.pane != P::sessions) {
            EXPECT_EQ(libraryInspectorKind(facts), LibraryInspectorKind::hidden);
        }
    }

    // The first flag is decided before the pane: false gives the setup notice even on settings.
    // Once it is true, the recovery notice appears on the sessions pane with both last flags set;
    // settings with the same flags gets none, and so does sessions when the last flag is false.
    EXPECT_EQ(libraryNoticeKind(false, P::settings, true, true), LibraryNoticeKind::setup);
    EXPECT_EQ(libraryNoticeKind(true, P::sessions, true, true), LibraryNoticeKind::recovery);
    EXPECT_EQ(libraryNoticeKind(true, P::settings, true, true), LibraryNoticeKind::none);
    EXPECT_EQ(libraryNoticeKind(true, P::speakers, false, true), LibraryNoticeKind::none);
    EXPECT_EQ(libraryNoticeKind(true, P::sessions, true, false), LibraryNoticeKind::none);
}

TEST(LibraryWorkspaceRulesTest, ColumnVisibilityDensityAndSidebarWidth)
{
    using V = LibrarySplitVisibility;
    // Columns drop out from the left: the third flag, the detail, stays true in all three states,
    // and the first is true only for all.
    EXPECT_EQ(libraryColumnVisibility(V::detailOnly), (core::LibraryColumnVisibility{false, false, true}));
    EXPECT_EQ(libraryColumnVisibility(V::doubleColumn), (core::LibraryColumnVisibility{false, true, true}));
    EXPECT_EQ(libraryColumnVisibility(V::all), (core::LibraryColumnVisibility{true, true, true}));
    // The two conversions must undo each other, or a state turned into column flags and back would
    // come out as a different one.
    for (V v : {V::detailOnly, V::doubleColumn, V::all})
        EXPECT_EQ(librarySplitVisibility(libraryColumnVisibility(v)), v);
    // In the overload with two flags, the first takes the sidebar away and the second then
    // separates detailOnly from doubleColumn. With the first false, a true second flag changes
    // nothing and all columns stay.
    EXPECT_EQ(librarySplitVisibility(true, true), V::detailOnly);
    EXPECT_EQ(librarySplitVisibility(true, false), V::doubleColumn);
    EXPECT_EQ(librarySplitVisibility(false, true), V::all);

    // Spacious needs both a width of at least 1600 and a height of at least 900, limits included.
    // One pixel less in either direction, 1599 or 899, gives standard.
    EXPECT_EQ(libraryDensity(QSize(1600, 900)), core::LibraryDensity::spacious);
    EXPECT_EQ(libraryDensity(QSize(2400, 1400)), core::LibraryDensity::spacious);
    EXPECT_EQ(libraryDensity(QSize(1599, 900)), core::LibraryDensity::standard);
    EXPECT_EQ(libraryDensity(QSize(1600, 899)), core::LibraryDensity::standard);

    // Values that can't be a width, such as none, zero, negative, text or infinity, give the
    // default 280. Usable ones are clamped to 268 through 360: 200 becomes 268, 500 becomes 360
    // and 300 stays. The unusable ones must be sorted out before clamping, or -12 would end at 268
    // and infinity at 360.
    const std::pair<QVariant, int> widths[] = {
        {QVariant(), 280}, {QVariant(0.0), 280}, {QVariant(-12.0), 280}, {QVariant(200.0), 268}, {QVariant(500.0), 360},
        {QVariant(300.0), 300}, {QVariant(QStringLiteral("wide")), 280}, {QVariant(std::numeric_limits<double>::infinity()), 280},
    };
    for (const auto &[stored, expected] : widths)
        EXPECT_EQ(librarySidebarInitialWidth(stored), expected) << stored.toString().toStdString();
}

TEST(LibraryWorkspaceRulesTest, RevisionsAreComparedAcrossTheWrapAround)
{
    constexpr quint64 max = std::numeric_limits<quint64>::max();
    struct Case
    {
        quint64 revision;
        quint64 consumed;
        bool newer;
    };
    // Newer means a short step ahead modulo 2^64. From max to 0 is one step, and from max - 1 to 1
    // is three, so both count as newer although the numbers are smaller. The reverse pairs are
    // steps back, which a plain greater-than would get wrong. Equal revisions are never newer.
    const Case cases[] = {
        {5, 5, false}, {4, 5, false}, {6, 5, true}, {0, max, true}, {1, max - 1, true}, {max, 0, false}, {max - 1, 1, false},
        {0, 0, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isNewerLibraryRevision(c.revision, c.consumed), c.newer) << c.revision << " vs " << c.consumed;
}

TEST(LibraryWorkspaceRulesTest, ArrowKeysSkipOnlyWithoutGuards)
{
    // The state in which an arrow key does skip. It is checked first, so that each nullopt in the
    // guard loop can be put down to the one fact that was changed.
    LibraryArrowKeyFacts open;
    open.libraryReady = true;
    open.hasPlaybackActions = true;
    // The sign is the direction, negative for back, and Shift lengthens the skip from 5 to 30
    // seconds. A key that is no skip gives nullopt rather than 0.
    EXPECT_EQ(libraryArrowSkipSeconds(Qt::Key_Left, Qt::NoModifier, open), -5.0);
    EXPECT_EQ(libraryArrowSkipSeconds(Qt::Key_Right, Qt::NoModifier, open), 5.0);
    EXPECT_EQ(libraryArrowSkipSeconds(Qt::Key_Left, Qt::ShiftModifier, open), -30.0);
    EXPECT_EQ(libraryArrowSkipSeconds(Qt::Key_Right, Qt::ShiftModifier, open), 30.0);
    EXPECT_EQ(libraryArrowSkipSeconds(Qt::Key_Up, Qt::NoModifier, open), std::nullopt);

    const std::pair<const char *, std::function<void(LibraryArrowKeyFacts &)>> guards[] = {
        {"settings pane", [](auto &f) { f.settingsPane = true; }},
        {"library not ready", [](auto &f) { f.libraryReady = false; }},
        {"editing text", [](auto &f) { f.editingText = true; }},
        {"sheet up", [](auto &f) { f.sheetIsKey = true; }},
        {"no session shown", [](auto &f) { f.hasPlaybackActions = false; }},
    };
    for (const auto &[name, edit] : guards) {
        // A fresh copy for each guard; editing the shared facts would let earlier guards hide a
        // later one that has no effect.
        LibraryArrowKeyFacts facts = open;
        edit(facts);
        EXPECT_EQ(libraryArrowSkipSeconds(Qt::Key_Right, Qt::NoModifier, facts), std::nullopt) << name;
    }

    // One press gives one action. With both kinds of work flagged the diarization is cancelled
    // first, and the import only when there is no diarization. A true first flag passes the key on
    // whatever else is running.
    EXPECT_EQ(libraryEscapeAction(false, true, true), LibraryEscapeAction::cancelDiarization);
    EXPECT_EQ(libraryEscapeAction(false, false, true), LibraryEscapeAction::cancelImport);
    EXPECT_EQ(libraryEscapeAction(false, false, false), LibraryEscapeAction::passOn);
    EXPECT_EQ(libraryEscapeAction(true, true, true), LibraryEscapeAction::passOn);
}

TEST(LibraryWorkspaceRulesTest, TextEntriesAnywhereInTheFocusChainCountAsEditing)
{
    // Adding the widgets to this window's layout makes them its children, so they are deleted with
    // it at the end of the test. The window is never shown: the function is asked about a given
    // widget, not about the real focus.
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *line = new QLineEdit;
    auto *text = new QTextEdit;
    auto *plain = new QPlainTextEdit;
    auto *spin = new QDoubleSpinBox;
    auto *button = new QPushButton;
    // The list's type is spelled out because the five pointers have different types and none could
    // be deduced from them.
    for (QWidget *w : std::initializer_list<QWidget *>{line, text, plain, spin, button})
        layout->addWidget(w);
    EXPECT_TRUE(libraryIsEditingText(line));
    // The text edits' focus sits on their viewport, a child of the edit.
    EXPECT_TRUE(libraryIsEditingText(text->viewport()));
    EXPECT_TRUE(libraryIsEditingText(plain->viewport()));
    // A spin box's focus sits on its own line edit.
    EXPECT_TRUE(libraryIsEditingText(spin->findChild<QLineEdit *>()));
    // Only the widget itself and its parents count. The button sits beside text entries and the
    // window contains them, yet neither is editing. Null, which Qt reports when no widget has the
    // focus, is accepted and means no.
    EXPECT_FALSE(libraryIsEditingText(button));
    EXPECT_FALSE(libraryIsEditingText(&window));
    EXPECT_FALSE(libraryIsEditingText(nullptr));
}

TEST(LibraryWorkspaceRulesTest, StatusTexts)
{
    struct Case
    {
        int shown, selected;
        // 64 bits, because sizes such as 2'400'000'000 don't fit in a 32-bit int.
        qint64 selectedSize, transcripts, audio;
        const char *text;
    };
    // Units are decimal with one digit after the point, so 12'000 is 12.0 kB, and below 1000 whole
    // bytes are shown. The word transcripts appears only when there is audio to tell it from. A
    // selection replaces both totals with its own size: 3 of 12 with 4'500 bytes reads 4.5 kB.
    const Case cases[] = {
        {30, 0, 0, 12'000, 0, "30 sessions - 12.0 kB"},
        {30, 0, 0, 12'000, 1, "30 sessions - 12.0 kB transcripts - 1 byte audio"},
        {30, 0, 0, 1'500'000, 2'400'000'000, "30 sessions - 1.5 MB transcripts - 2.4 GB audio"},
        {12, 3, 4'500, 1'500'000, 2'400'000'000, "3 of 12 selected - 4.5 kB"},
        {1200, 0, 0, 0, 0, "1,200 sessions - 0 bytes"},
        {1, 0, 0, 900, 0, "1 session - 900 bytes"},
        {1, 0, 0, 900, 5'000, "1 session - 900 bytes transcripts - 5.0 kB audio"},
        {1, 1, 900, 900, 0, "1 of 1 selected - 900 bytes"},
        {0, 0, 0, 0, 0, "0 sessions - 0 bytes"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(librarySessionStatusText(c.shown, c.selected, c.selectedSize, c.transcripts, c.audio, english).toStdString(), c.text);
    for (const auto &[count, text] : {std::pair{7, "7 speakers"}, {1, "1 speaker"}, {0, "0 speakers"}})
        EXPECT_EQ(librarySpeakerStatusText(count).toStdString(), text);

    // The selection counts among the sessions shown, an absent audio size as nothing.
    core::LibrarySession a, b, c;
    // Each size fills its own decimal digits, so a wrong sum shows which part was dropped or
    // counted twice. The second session's audio size is left unset on purpose.
    a.id = QStringLiteral("a");
    a.transcriptSize = 100;
    a.audioSize = 1000;
    b.id = QStringLiteral("b");
    b.transcriptSize = 20;
    c.id = QStringLiteral("c");
    c.transcriptSize = 3;
    c.audioSize = 30;
    // 100 + 1000 for a, 20 for b and 3 + 30 for c make 1153.
    EXPECT_EQ(librarySelectedSessionsSize({a, b, c}, {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}), 1153);
    EXPECT_EQ(librarySelectedSessionsSize({a, b, c}, {QStringLiteral("b")}), 20);
    EXPECT_EQ(librarySelectedSessionsSize({a, b, c}, {}), 0);
    // A search that hides a selected session: it is neither counted nor sized.
    EXPECT_EQ(librarySelectedSessionsCount({a, c}, {QStringLiteral("a"), QStringLiteral("b")}), 1);
    // Only a is both shown and selected, giving 1100; c is shown but its 33 bytes stay out because
    // it isn't selected.
    EXPECT_EQ(librarySelectedSessionsSize({a, c}, {QStringLiteral("a"), QStringLiteral("b")}), 1100);
    EXPECT_EQ(librarySelectedSessionsCount({c}, {QStringLiteral("b")}), 0);
    EXPECT_EQ(librarySelectedSessionsCount({}, {QStringLiteral("b")}), 0);
}

TEST(LibraryActivityModelTest, ActivitiesKeepTheFirstOfEachKindByPriorityAndClampTheShownProgress)
{
    using K = LibraryActivity::Kind;
    // The order is deliberately not the priority order, one kind occurs twice, and two progress
    // values lie outside 0 to 1.
    const QList<LibraryActivity> activities{
        {K::audioImport, QStringLiteral("Importing Audio"), 1.7, QStringLiteral("2 of 3")},
        {K::analysis, QStringLiteral("Analyzing"), -0.5, std::nullopt},
        {K::audioImport, QStringLiteral("second import"), 0.1, std::nullopt},
        {K::library, QStringLiteral("Loading"), std::nullopt, std::nullopt},
    };
    const QList<LibraryActivity> ordered = orderedLibraryActivities(activities);
    // Four activities leave three, as the second import is dropped. This is an ASSERT because the
    // lines below index the list.
    ASSERT_EQ(ordered.size(), 3);
    EXPECT_EQ(ordered[0].kind, K::analysis);
    EXPECT_EQ(ordered[1].label, QStringLiteral("Importing Audio"));
    EXPECT_EQ(ordered[2].kind, K::library);
    // The help text follows the same order with one line per activity, and adds a colon and the
    // detail only where there is one.
    EXPECT_EQ(libraryActivityHelp(activities), QStringLiteral("Analyzing\nImporting Audio: 2 of 3\nLoading"));

    // The analysis is shown, clamped to 0, with its cancel only while it can be cancelled.
    auto snapshot = LibraryActivityFooterSnapshot::make(activities, true, true);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->title, QStringLiteral("Analyzing"));
    EXPECT_EQ(snapshot->progress, LibraryActivityProgress::of(0));
    EXPECT_EQ(snapshot->cancel, LibraryActivityCancelSlot::diarization);
    // The last flag alone takes the cancel away from the analysis; the activity itself is still
    // shown.
    EXPECT_EQ(LibraryActivityFooterSnapshot::make(activities, true, false)->cancel, std::nullopt);

    // With the import alone, 1.7 is clamped to 1 and the cancel slot is the import's.
    snapshot = LibraryActivityFooterSnapshot::make({activities[0]}, true, true);
    EXPECT_EQ(snapshot->progress, LibraryActivityProgress::of(1));
    EXPECT_EQ(snapshot->cancel, LibraryActivityCancelSlot::importBatch);
    EXPECT_EQ(snapshot->progress.percentageLabel(english), QStringLiteral("100%"));
    // NaN compares false with everything, so a clamp built on comparisons could let it through; it
    // has to come out as 0.
    snapshot = LibraryActivityFooterSnapshot::make({{K::audioImport, QStringLiteral("x"), std::nan(""), std::nullopt}}, false, false);
    EXPECT_EQ(snapshot->progress, LibraryActivityProgress::of(0));
    // An activity without a progress value is unknown, which must stay distinct from 0. With no
    // activities there is no snapshot at all.
    EXPECT_TRUE(LibraryActivityFooterSnapshot::make({activities[3]}, true, true)->progress.isUnknown());
    EXPECT_FALSE(LibraryActivityFooterSnapshot::make({}, true, true));
}

TEST(LibraryActivityModelTest, FooterPhaseSteps)
{
    using Phase = LibraryActivityFooterPhase;
    const LibraryActivityFooterSnapshot importing{QStringLiteral("Importing Audio"), LibraryActivityProgress::of(0.5), std::nullopt};
    const QString error = QStringLiteral("The analysis failed");
    struct Case
    {
        const char *name;
        Phase current;
        std::optional<LibraryActivityFooterSnapshot> snapshot;
        std::optional<QString> diarizationError;
        bool diarizing;
        bool suppressed;
        Phase next;
        // True in each row without a snapshot and false while work is running, so a request to
        // skip the flash lasts until the work has ended and doesn't carry over to the next.
        bool resets;
    };
    // A snapshot wins over everything, even an error. Without one, an error shows as failed unless
    // the analysis is running again. With neither, running turns into completed, or into hidden
    // when suppressed; a flash already showing stays, and an old failure is hidden. The flash
    // takes its title from the running phase, because the snapshot is gone by then.
    const Case cases[] = {
        {"work starts", Phase::hidden(), importing, std::nullopt, false, false, Phase::running(importing), false},
        {"work ends: flash", Phase::running(importing), std::nullopt, std::nullopt, false, false,
         Phase::completed(QStringLiteral("Importing Audio")), true},
        {"cancelled: no flash", Phase::running(importing), std::nullopt, std::nullopt, false, true, Phase::hidden(), true},
        {"analysis failed", Phase::running(importing), std::nullopt, error, false, false, Phase::failed(error), true},
        {"failure waits while the analysis runs again", Phase::failed(error), std::nullopt, error, true, false, Phase::hidden(), true},
        {"running work beats the failure", Phase::failed(error), importing, error, false, false, Phase::running(importing), false},
        {"the flash stays", Phase::completed(QStringLiteral("x")), std::nullopt, std::nullopt, false, false,
         Phase::completed(QStringLiteral("x")), true},
        {"the failure clears", Phase::failed(error), std::nullopt, std::nullopt, false, false, Phase::hidden(), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const LibraryFooterPhaseStep step = nextLibraryFooterPhase(c.current, c.snapshot, c.diarizationError, c.diarizing, c.suppressed);
        EXPECT_EQ(step.phase, c.next);
        EXPECT_EQ(step.resetsSkipCompletedFlash, c.resets);
    }
}
