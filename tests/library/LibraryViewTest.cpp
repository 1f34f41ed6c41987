// The library window driven for real under the offscreen platform, over a real encrypted library:
// the columns by pane and selection, the viewer models, loading once the library is ready,
// routes, restoration, the speaker history, the settings mode, the keys, density, the footer.
#include "LibraryViewFixture.h"

#include "core/library/LibraryWorkspaceNavigation.h"
#include "library/LibraryWorkspaceRules.h"
#include "platform/NotificationCenter.h"
#include "platform/UndoManager.h"
#include "viewer/SessionViewerViewModel.h"
#include "viewer/SessionViewerWindow.h"

#include <QWindow>
#include <QAction>
#include <QDialog>
#include <QSignalSpy>
#include <QSplitter>
#include <QTest>

#include <chrono>
#include <cmath>
#include <limits>

using namespace orvella;
using namespace orvella::test;
using core::LibrarySection;
using core::LibrarySidebarItem;
using core::LibrarySmartViewKind;
using core::LibraryWorkspacePane;
using core::LibraryWorkspaceRoute;
using core::LibraryWorkspaceSelection;

namespace {

LibrarySidebarItem allSessions() { return LibrarySidebarItem::smartView(LibrarySection::sessions, LibrarySmartViewKind::all); }
LibrarySidebarItem allSpeakers() { return LibrarySidebarItem::smartView(LibrarySection::speakers, LibrarySmartViewKind::all); }

class LibraryViewTest : public LibraryViewFixture
{
};

} // namespace

TEST_F(LibraryViewTest, ColumnsFollowThePaneTheSelectionAndTheInspector)
{
    const auto first = addSession(at(1), QStringLiteral("First"));
    const auto second = addSession(at(2), QStringLiteral("Second"));
    const auto third = addSession(at(3), QStringLiteral("Third"));
    const auto anna = addSpeaker(QStringLiteral("Anna"));
    makeView();
    showAndLoad();
    ASSERT_EQ(viewModel->sessions().size(), 3);

    EXPECT_EQ(slotViewName("library-content"), QStringLiteral("stand-in-session-list"));
    EXPECT_EQ(slotViewName("library-detail"), QStringLiteral("stand-in-no-session"));
    // Said once: the inspector beside the placeholder stays empty.
    EXPECT_EQ(slotViewName("library-inspector"), QString());
    EXPECT_FALSE(view->findChild<QWidget *>(QStringLiteral("library-notice"))->isVisible());

    // One session: the viewer with its own model, the inspector on the record.
    viewModel->selectSessions({second.id});
    settle();
    QWidget *viewer = slotView("library-detail");
    ASSERT_EQ(viewer->objectName(), QStringLiteral("stand-in-viewer"));
    EXPECT_EQ(viewer->property("sessionId").toString(), second.id);
    EXPECT_EQ(viewer->property("modelName").toString(), second.id);
    EXPECT_EQ(slotViewName("library-inspector"), QStringLiteral("stand-in-inspector-Second"));
    ASSERT_EQ(viewerModels.size(), 1);

    // Adding to the selection keeps the primary session's viewer and its model.
    viewModel->selectSessions({second.id, first.id, third.id});
    settle();
    EXPECT_EQ(slotView("library-detail"), viewer);
    EXPECT_EQ(viewerModels.size(), 1);

    // Another primary session: a new viewer and a new model, the old model gone.
    viewModel->selectSessions({first.id});
    settle();
    EXPECT_EQ(slotView("library-detail")->property("sessionId").toString(), first.id);
    ASSERT_EQ(viewerModels.size(), 2);
    EXPECT_TRUE(viewerModels.first().isNull());

    // Without the inspector its column closes; the detail keeps the viewer.
    viewModel->setShowInspector(false);
    settle();
    EXPECT_FALSE(view->findChild<QWidget *>(QStringLiteral("library-inspector"))->isVisible());
    EXPECT_EQ(slotViewName("library-detail"), QStringLiteral("stand-in-viewer"));
    viewModel->setShowInspector(true);

    // The speakers pane: the list, the detail of the speaker selected by identifier.
    viewModel->setSelectedSidebarItem(allSpeakers());
    settle();
    EXPECT_EQ(view->pane(), LibraryWorkspacePane::speakers);
    EXPECT_EQ(slotViewName("library-content"), QStringLiteral("stand-in-speaker-list"));
    EXPECT_EQ(slotViewName("library-detail"), QStringLiteral("stand-in-no-speaker"));
    EXPECT_FALSE(view->findChild<QWidget *>(QStringLiteral("library-inspector"))->isVisible());
    viewModel->setSelectedSpeakerIds({anna.id});
    settle();
    EXPECT_EQ(slotViewName("library-detail"), QStringLiteral("stand-in-speaker-Anna"));
    EXPECT_EQ(view->findChild<QLabel *>(QStringLiteral("library-status-text"))->text(), QStringLiteral("1 speaker"));

    // The settings pane: categories and detail; no status footer.
    viewModel->setSelectedSidebarItem(LibrarySidebarItem::settings());
    settle();
    EXPECT_EQ(slotViewName("library-content"), QStringLiteral("stand-in-settings-categories"));
    // The settings detail needs the updater, which this window was not given.
    EXPECT_EQ(slotView("library-detail"), nullptr);
    EXPECT_FALSE(view->findChild<QWidget *>(QStringLiteral("library-status-footer"))->isVisible());

    // Back to the sessions: the footer shows again, with the sessions' counts, not the speakers'
    // it last showed.
    viewModel->setSelectedSidebarItem(allSessions());
    settle();
    EXPECT_TRUE(view->findChild<QWidget *>(QStringLiteral("library-status-footer"))->isVisible());
    EXPECT_EQ(view->findChild<QLabel *>(QStringLiteral("library-status-text"))->text(), view->sessionStatusText());
    EXPECT_NE(view->sessionStatusText(), QStringLiteral("1 speaker"));
}

TEST_F(LibraryViewTest, AnEmptyLibraryShowsTheOnboardingOrThePlaceholderWhenRecoveryNeedsAttention)
{
    makeView();
    showAndLoad();
    EXPECT_EQ(slotViewName("library-detail"), QStringLiteral("stand-in-onboarding"));
    EXPECT_EQ(slotView("library-inspector"), nullptr);

    state.recoveryNeedsAttention = true;
    emit state.libraryRecoveryNeedsAttentionChanged(true);
    settle();
    EXPECT_EQ(slotViewName("library-detail"), QStringLiteral("stand-in-empty-catalog"));
    EXPECT_EQ(slotViewName("library-notice"), QStringLiteral("stand-in-recovery-notice"));
}

TEST_F(LibraryViewTest, ARouteDeliveredBeforeTheLibraryIsReadyIsAppliedOnceAndTheLibraryLoadsWhenReady)
{
    const auto first = addSession(at(1), QStringLiteral("First"));
    const auto second = addSession(at(2), QStringLiteral("Second"));
    delivery = delivery.delivering(LibraryWorkspaceRoute::sessions({second.id, first.id}));
    makeView(false);
    showAndLoad();

    // Not ready: the set-up notice, empty columns, nothing loaded; the route is taken.
    EXPECT_EQ(slotViewName("library-notice"), QStringLiteral("stand-in-setup-notice"));
    EXPECT_EQ(slotView("library-content"), nullptr);
    EXPECT_EQ(slotView("library-detail"), nullptr);
    EXPECT_TRUE(viewModel->sessions().isEmpty());
    EXPECT_FALSE(delivery.route);
    EXPECT_EQ(deliveryWrites, 1);
    EXPECT_EQ(viewModel->primarySessionId(), second.id);

    // Ready: the model loads over the library and the routed sessions show.
    state.setReady(true);
    ASSERT_TRUE(spinUntil([&] { return readyRuns == 2; }));
    settle();
    EXPECT_EQ(viewModel->sessions().size(), 2);
    EXPECT_EQ(deliveryWrites, 1) << "the route is applied once";
    EXPECT_EQ(viewModel->primarySessionId(), second.id);
    EXPECT_EQ(viewModel->selectedSessionIds(), (QSet<QString>{first.id, second.id}));
    EXPECT_EQ(slotView("library-detail")->property("sessionId").toString(), second.id);
    EXPECT_EQ(slotViewName("library-notice"), QString());
    EXPECT_GE(state.sessionServicesMade, 1) << "a session store over the opened library";

    // A later delivery of the same route is applied again: a delivery is its revision.
    viewModel->selectSessions({first.id});
    deliver(LibraryWorkspaceRoute::session(second.id));
    EXPECT_EQ(viewModel->primarySessionId(), second.id);
    EXPECT_EQ(deliveryWrites, 2);
}

TEST_F(LibraryViewTest, RestorationFromEmptyGarbageAndAStoredMultipleSelection)
{
    const auto first = addSession(at(1), QStringLiteral("First"));
    const auto second = addSession(at(2), QStringLiteral("Second"));
    const auto third = addSession(at(3), QStringLiteral("Third"));

    struct Case
    {
        const char *name;
        std::optional<QByteArray> stored;
    };
    core::LibraryWorkspaceRestorationSnapshot snapshot;
    snapshot.sidebarItem = allSessions();
    snapshot.lastLibraryItem = allSessions();
    snapshot.primarySelection = LibraryWorkspaceSelection::session(third.id);
    snapshot.selectedItems = {LibraryWorkspaceSelection::session(first.id), LibraryWorkspaceSelection::session(second.id),
                              LibraryWorkspaceSelection::session(third.id)};
    snapshot.showsInspector = false;

    const Case cases[] = {{"nothing stored", std::nullopt},
                          {"garbage", QByteArray("{\"sidebarItem\": 12, [")},
                          {"not even text", QByteArray("\x00\xff\x13", 3)},
                          {"multiple selection", snapshot.encoded()}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        delete host;
        host = nullptr;
        settle();
        defaults->remove(QLatin1String(LibraryView::restorationKey));
        if (c.stored)
            defaults->setValue(QLatin1String(LibraryView::restorationKey), *c.stored);
        model = std::make_unique<core::LibraryViewModel>(store, keys, keys, stores.sessionIndex, memory, rights, diarization, audio,
                                                         importer, &clock);
        makeView();
        showAndLoad();
        const auto restored = core::LibraryWorkspaceRestorationSnapshot::decode(
            defaults->value(QLatin1String(LibraryView::restorationKey)).toByteArray());
        ASSERT_TRUE(restored) << "the window stores a readable snapshot";
        if (c.stored == snapshot.encoded()) {
            EXPECT_EQ(viewModel->primarySessionId(), third.id);
            EXPECT_EQ(viewModel->selectedSessionIds(), (QSet<QString>{first.id, second.id, third.id}));
            EXPECT_FALSE(viewModel->showInspector());
            EXPECT_EQ(slotView("library-detail")->property("sessionId").toString(), third.id);
            // What the window keeps is what it restored, not the model's state before.
            EXPECT_EQ(restored->primarySelection, snapshot.primarySelection);
            EXPECT_EQ(restored->selectedItems, snapshot.selectedItems);
        } else {
            EXPECT_EQ(viewModel->selectedSidebarItem(), allSessions());
            EXPECT_EQ(viewModel->primarySessionId(), std::nullopt);
            EXPECT_TRUE(viewModel->selectedSessionIds().isEmpty());
            EXPECT_TRUE(viewModel->showInspector());
        }
    }
}

TEST_F(LibraryViewTest, ASessionOpenedFromASpeakersHistoryLeadsBackToTheSpeaker)
{
    const auto anna = addSpeaker(QStringLiteral("Anna"));
    const auto bob = addSpeaker(QStringLiteral("Bob"));
    const auto meeting = addSession(at(1), QStringLiteral("Meeting"), 60, {uuidLabel(anna)});
    makeView();
    showAndLoad();
    viewModel->setSelectedSidebarItem(allSpeakers());
    viewModel->setSelectedSpeakerIds({anna.id});
    view->setSpeakerListScrollAnchor(bob.id);
    settle();

    view->openSpeakerHistorySession(meeting.id, anna);
    settle();
    EXPECT_EQ(view->pane(), LibraryWorkspacePane::sessions);
    EXPECT_EQ(viewModel->primarySessionId(), meeting.id);
    EXPECT_EQ(slotView("library-detail")->property("sessionId").toString(), meeting.id);
    EXPECT_TRUE(view->workspaceNavigation().canGoBack());

    view->goBackToSpeaker();
    settle();
    EXPECT_EQ(view->pane(), LibraryWorkspacePane::speakers);
    EXPECT_EQ(viewModel->selectedSpeakerIds(), QSet<QUuid>{anna.id});
    EXPECT_EQ(view->speakerListScrollAnchor(), bob.id) << "the list comes back where it was scrolled";
    EXPECT_EQ(slotViewName("library-detail"), QStringLiteral("stand-in-speaker-Anna"));

    // Nothing more to go back to: a second step changes nothing.
    view->goBackToSpeaker();
    EXPECT_EQ(viewModel->selectedSpeakerIds(), QSet<QUuid>{anna.id});
}

TEST_F(LibraryViewTest, LeavingTheSettingsRestoresTheLibraryState)
{
    const auto first = addSession(at(1), QStringLiteral("First"));
    const auto second = addSession(at(2), QStringLiteral("Second"));
    const auto folder = addFolder(QStringLiteral("Projects"));
    makeView();
    showAndLoad();
    viewModel->setSelectedSidebarItem(LibrarySidebarItem::folder(core::LibraryFolderDomain::sessions, folder.id));
    viewModel->setSelectedSidebarItem(allSessions());
    viewModel->selectSessions({second.id, first.id});
    settle();

    deliver(LibraryWorkspaceRoute::settings());
    settle();
    EXPECT_EQ(view->pane(), LibraryWorkspacePane::settings);
    EXPECT_EQ(view->focusedField(), LibraryFocusField::detail);

    view->exitSettings();
    settle();
    EXPECT_EQ(viewModel->selectedSidebarItem(), allSessions());
    EXPECT_EQ(viewModel->primarySessionId(), second.id);
    EXPECT_EQ(viewModel->selectedSessionIds(), (QSet<QString>{first.id, second.id}));
    EXPECT_EQ(view->focusedField(), LibraryFocusField::sidebar);
    EXPECT_EQ(view->workspaceNavigation().sidebarItem, allSessions());
}

TEST_F(LibraryViewTest, ArrowKeysSkipThePlaybackOnlyWithoutATextFieldADialogOrTheSettings)
{
    const auto session = addSession(at(1), QStringLiteral("Talk"));
    makeView();
    showAndLoad();
    viewModel->selectSessions({session.id});
    settle();
    auto *field = view->findChild<QLineEdit *>(QStringLiteral("stand-in-viewer-field"));
    auto *button = view->findChild<QPushButton *>(QStringLiteral("stand-in-viewer-button"));
    ASSERT_TRUE(field && button);

    struct Case
    {
        const char *name;
        QWidget *focus;
        bool dialog;
        bool settings;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        std::optional<double> skip;
    };
    const Case cases[] = {
        {"button, right", button, false, false, Qt::Key_Right, Qt::NoModifier, 5},
        {"button, shift left", button, false, false, Qt::Key_Left, Qt::ShiftModifier, -30},
        {"text field", field, false, false, Qt::Key_Right, Qt::NoModifier, std::nullopt},
        {"dialog up", button, true, false, Qt::Key_Right, Qt::NoModifier, std::nullopt},
        {"settings", button, false, true, Qt::Key_Right, Qt::NoModifier, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.settings) {
            // The pane changes; the key goes to the window's own columns.
            viewModel->setSelectedSidebarItem(LibrarySidebarItem::settings());
            settle();
        }
        QWidget *target = c.settings ? view->findChild<QWidget *>(QStringLiteral("library-content-column")) : c.focus;
        target->setFocus();
        std::unique_ptr<QDialog> dialog;
        if (c.dialog) {
            dialog = std::make_unique<QDialog>(view);
            dialog->setWindowModality(Qt::WindowModal);
            dialog->show();
            settle();
        }
        const std::optional<SessionViewerPlaybackRequest> before = view->playbackRequest();
        QTest::keyClick(target, c.key, c.modifiers);
        const std::optional<SessionViewerPlaybackRequest> &after = view->playbackRequest();
        if (c.skip) {
            ASSERT_TRUE(after);
            EXPECT_NE(after->id, before ? before->id : QUuid());
            EXPECT_EQ(after->sessionID, session.id);
            EXPECT_EQ(after->command, SessionViewerPlaybackCommand::skip(*c.skip));
        } else {
            EXPECT_EQ(after.has_value(), before.has_value());
            if (after && before) {
                EXPECT_EQ(after->id, before->id);
            }
        }
    }
}

TEST_F(LibraryViewTest, CtrlShowsTheHintsAndTheDensityFollowsTheWorkspaceSize)
{
    makeView();
    showAndLoad();
    auto *column = view->findChild<QWidget *>(QStringLiteral("library-sidebar-column"));
    QTest::keyPress(column, Qt::Key_Control, Qt::ControlModifier);
    EXPECT_TRUE(view->commandHeld());
    QTest::keyRelease(column, Qt::Key_Control, Qt::NoModifier);
    EXPECT_FALSE(view->commandHeld());

    // A release the window never sees (a global shortcut took it, here another window): the
    // hints go once the keyboard says Ctrl is up.
    QTest::keyPress(column, Qt::Key_Control, Qt::ControlModifier);
    ASSERT_TRUE(view->commandHeld());
    QWidget elsewhere;
    QTest::keyRelease(&elsewhere, Qt::Key_Control, Qt::NoModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !view->commandHeld(); }, 5000));

    auto *split = view->findChild<QSplitter *>(QStringLiteral("library-split"));
    host->resize(1900, 1200);
    settle();
    ASSERT_GE(split->width(), 1600);
    ASSERT_GE(split->height(), 900);
    EXPECT_EQ(view->density(), core::LibraryDensity::spacious);
    host->resize(1300, 1200);
    settle();
    EXPECT_EQ(view->density(), core::LibraryDensity::standard);
}

TEST_F(LibraryViewTest, CollapsedColumnsMoveTheActivityToTheFooterOrTheDetailCorner)
{
    const auto session = addSession(at(1), QStringLiteral("Talk"));
    makeView();
    showAndLoad();
    viewModel->selectSessions({session.id});
    settle();
    ASSERT_TRUE(viewerPublisher);
    viewerPublisher->setActivities({{core::LibraryActivity::Kind::audio, QStringLiteral("Loading audio…"), 0.4, std::nullopt}});
    settle();
    auto *dock = view->findChild<QWidget *>(QStringLiteral("library-activity-dock"));
    ASSERT_TRUE(dock);
    // The footer's and the corner's rings are made when first shown: one not made yet is not shown.
    const auto shown = [&](const char *name) {
        auto *widget = view->findChild<QWidget *>(QLatin1String(name));
        return widget && widget->isVisible();
    };

    struct Case
    {
        LibrarySplitVisibility visibility;
        bool dock, footer, corner;
    };
    const Case cases[] = {
        {LibrarySplitVisibility::all, true, false, false},
        {LibrarySplitVisibility::doubleColumn, false, true, false},
        {LibrarySplitVisibility::detailOnly, false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.visibility));
        view->setSplitVisibility(c.visibility);
        settle();
        EXPECT_EQ(view->columnVisibility(), libraryColumnVisibility(c.visibility));
        EXPECT_EQ(dock->isVisible(), c.dock);
        EXPECT_EQ(shown("library-status-footer-progress"), c.footer);
        EXPECT_EQ(shown("library-detail-corner-progress"), c.corner);
        EXPECT_EQ(view->workspaceNavigation().visibleColumns, libraryColumnVisibility(c.visibility));
    }
}

TEST_F(LibraryViewTest, TheIdentificationsRouteIsFollowedOncePerNewerRevisionAcrossTheWrapAround)
{
    const auto first = addSession(at(1), QStringLiteral("First"));
    const auto second = addSession(at(2), QStringLiteral("Second"));
    state.identificationAvailable = true;
    constexpr quint64 max = std::numeric_limits<quint64>::max();
    delivery.consumedAttributionRevision = max - 1;
    state.presentation.route = LibraryWorkspaceRoute::session(first.id);
    state.presentation.routeRevision = max;
    makeView();
    showAndLoad();
    EXPECT_EQ(viewModel->primarySessionId(), first.id) << "newer than the one acted on";
    EXPECT_EQ(delivery.consumedAttributionRevision, max);

    struct Case
    {
        const char *name;
        quint64 revision;
        bool followed;
    };
    const Case cases[] = {
        {"equal", max, false},
        {"older", max - 3, false},
        {"newer across the wrap-around", 0, true},
        {"newer", 2, true},
        {"equal again", 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        viewModel->selectSessions({second.id});
        state.presentation.route = LibraryWorkspaceRoute::session(first.id);
        state.presentation.routeRevision = c.revision;
        state.changed();
        settle();
        EXPECT_EQ(viewModel->primarySessionId(), c.followed ? first.id : second.id);
        if (c.followed) {
            EXPECT_EQ(delivery.consumedAttributionRevision, c.revision);
        }
    }

    // A delivered route wins over the identification's route of the same moment.
    state.presentation.routeRevision = 7;
    delivery = delivery.delivering(LibraryWorkspaceRoute::session(second.id));
    view->routeDeliveryDidChange();
    EXPECT_EQ(viewModel->primarySessionId(), second.id);
    EXPECT_EQ(delivery.consumedAttributionRevision, 7u);
}

TEST_F(LibraryViewTest, TheWindowsUndoManagerRunsTheStepsOfItsViewsAndGoesWithTheWindow)
{
    makeView();
    showAndLoad();
    UndoManager *undo = view->undoManager();
    ASSERT_NE(undo, nullptr);
    QPointer<UndoManager> watched = undo;

    // A view of the window files a step; the manager's Undo action runs it, and the step
    // registered while undoing lands on the redo stack.
    QObject target;
    int undone = 0;
    undo->setGroupsByEvent(false);
    undo->beginUndoGrouping();
    undo->registerUndo(&target, [&] {
        ++undone;
        undo->registerUndo(&target, [] {});
    });
    undo->setActionName(QStringLiteral("Rename Speaker"));
    undo->endUndoGrouping();
    EXPECT_EQ(undo->undoAction()->text(), QStringLiteral("Undo Rename Speaker"));
    ASSERT_TRUE(undo->undoAction()->isEnabled());
    undo->undoAction()->trigger();
    EXPECT_EQ(undone, 1);
    EXPECT_TRUE(undo->canRedo());
    EXPECT_FALSE(undo->canUndo());

    delete host;
    host = nullptr;
    EXPECT_TRUE(watched.isNull());
}

namespace {

// The real store, whose timeline saves the test can hold back.
class HeldRangeStore : public core::SessionService
{
public:
    using core::SessionService::SessionService;

    QCoro::Task<core::SessionSpeakerPresentationSnapshot> saveExclusionRanges(core::SessionExclusionRanges ranges,
                                                                               QString sessionId) override
    {
        using namespace std::chrono_literals;
        ++heldSaves;
        while (holdSaves) {
            auto sleeping = cancellableSleep(5ms, CancellationToken::none());
            co_await std::move(sleeping);
        }
        --heldSaves;
        auto saving = core::SessionService::saveExclusionRanges(ranges, sessionId);
        co_return co_await std::move(saving);
    }

    bool holdSaves = false;
    int heldSaves = 0;
};

// `seconds` of a quiet tone as retained audio (16 kHz float samples).
QByteArray toneOf(int seconds)
{
    QByteArray pcm(qsizetype(seconds) * 16000 * qsizetype(sizeof(float)), '\0');
    auto *samples = reinterpret_cast<float *>(pcm.data());
    for (qsizetype i = 0; i < qsizetype(seconds) * 16000; ++i)
        samples[i] = 0.1f * float(std::sin(double(i) * 0.05));
    return pcm;
}

} // namespace

TEST_F(LibraryViewTest, ReplacingTheViewerDuringAnEditLetsTheEditEndAndAnnounceIt)
{
    // The window's real viewer over a store whose timeline saves can be held.
    const auto edited = addSession(at(1), QStringLiteral("Edited"));
    const auto next = addSession(at(2), QStringLiteral("Next"));
    awaitTask(service->writeRetainedAudio(edited.id, toneOf(60)));
    auto rangeStore = std::make_shared<HeldRangeStore>(stores.sessionIndex, keys);
    factories.makeSessionViewerModel = [&](const LibraryViewerModelInputs &inputs) -> std::unique_ptr<QObject> {
        auto viewerModel = std::make_unique<SessionViewerViewModel>(rangeStore, nullptr, nullptr, nullptr, inputs.audioProvider,
                                                                    memory, nullptr);
        viewerModel->setUndoManager(inputs.undoManager);
        viewerModels.append(viewerModel.get());
        return viewerModel;
    };
    factories.sessionViewer = [&](LibraryView &, QObject *viewerModel, const QString &sessionId) -> QWidget * {
        return new SessionViewerContent(qobject_cast<SessionViewerViewModel *>(viewerModel), sessionId, {&dialogs, &notifications});
    };
    int posts = 0;
    QObject observer;
    const auto token = NotificationCenter::defaultCenter().addObserver(
        NotificationNames::sessionDataDidChange(), &observer, [&](const Notification &notification) {
            if (!notification.object.isValid())
                ++posts;
        });
    makeView();
    showAndLoad();

    viewModel->selectSessions({edited.id});
    settle();
    ASSERT_EQ(viewerModels.size(), 1);
    QPointer<SessionViewerViewModel> first = qobject_cast<SessionViewerViewModel *>(viewerModels.first().data());
    ASSERT_TRUE(spinUntil([&] { return first && first->canMutateTimeline(); }));

    rangeStore->holdSaves = true;
    first->selectTimeRange({10, 20});
    auto editing = first->removeSelection();
    ASSERT_TRUE(spinUntil([&] { return rangeStore->heldSaves == 1; }));

    // Another session replaces the viewer while the change is being stored.
    viewModel->selectSessions({next.id});
    settle();
    auto *shown = qobject_cast<SessionViewerContent *>(slotView("library-detail"));
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->sessionId(), next.id);
    ASSERT_EQ(viewerModels.size(), 2);

    const int postsBefore = posts;
    rangeStore->holdSaves = false;
    awaitTask(std::move(editing));
    ASSERT_TRUE(spinUntil([&] { return first.isNull(); })) << "the replaced model does not outlive its edit";
    EXPECT_EQ(posts, postsBefore + 1) << "the stored change is announced";
    EXPECT_EQ(awaitTask(service->fetchSpeakerPresentationSnapshot(edited.id)).exclusionRanges,
              (core::SessionExclusionRanges{{10, 20}}));
    EXPECT_EQ(view->undoManager()->undoCount(), 0) << "the viewer that went away files no step";
    EXPECT_FALSE(view->undoManager()->undoAction()->isEnabled());
    EXPECT_TRUE(dialogs.calls().isEmpty()) << "no error reached the new viewer";
    NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(LibraryViewTest, ASessionPausedInTheSessionsPaneIsAtItsPlaceWhenTheUserComesBackFromAnotherPane)
{
    // The window's real viewer, which another pane takes down and the sessions pane builds anew.
    const auto paused = addSession(at(1), QStringLiteral("Paused"));
    const auto other = addSession(at(2), QStringLiteral("Other"));
    awaitTask(service->writeRetainedAudio(paused.id, toneOf(30)));
    factories.makeSessionViewerModel = [&](const LibraryViewerModelInputs &inputs) -> std::unique_ptr<QObject> {
        auto viewerModel = std::make_unique<SessionViewerViewModel>(inputs.sessionService, nullptr, nullptr, nullptr,
                                                                    inputs.audioProvider, memory, nullptr);
        viewerModels.append(viewerModel.get());
        return viewerModel;
    };
    factories.sessionViewer = [&](LibraryView &, QObject *viewerModel, const QString &sessionId) -> QWidget * {
        return new SessionViewerContent(qobject_cast<SessionViewerViewModel *>(viewerModel), sessionId, {&dialogs, &notifications});
    };
    makeView();
    showAndLoad();
    const auto viewerModel = [&] { return qobject_cast<SessionViewerViewModel *>(view->sessionViewerModel()); };
    // The clocks the shown viewer showed until its audio was ready.
    const auto clocksUntilReady = [&](QSet<QString> &shown) {
        return spinUntil([&] {
            if (auto *viewer = qobject_cast<SessionViewerContent *>(slotView("library-detail")))
                if (auto *clock = viewer->findChild<QLabel *>(QStringLiteral("session-viewer-current-time")))
                    shown.insert(clock->text());
            return viewerModel() && viewerModel()->audioState() == SessionViewerViewModel::AudioState::ready();
        });
    };

    viewModel->selectSessions({paused.id});
    QSet<QString> shown;
    ASSERT_TRUE(clocksUntilReady(shown));
    viewerModel()->seekPlayback(12.5);

    for (const LibrarySidebarItem &elsewhere : {allSpeakers(), LibrarySidebarItem::settings()}) {
        SCOPED_TRACE(elsewhere.pane() == core::LibraryWorkspacePane::speakers ? "the speakers" : "the settings");
        const auto built = viewerModels.size();
        viewModel->setSelectedSidebarItem(elsewhere);
        settle();
        ASSERT_EQ(view->sessionViewerModel(), nullptr);
        viewModel->setSelectedSidebarItem(allSessions());
        QSet<QString> clocks;
        ASSERT_TRUE(clocksUntilReady(clocks));
        EXPECT_EQ(viewerModels.size(), built + 1) << "a viewer built anew";
        EXPECT_EQ(clocks, QSet<QString>{QStringLiteral("0:12")}) << "the clock never went back to the start";
        EXPECT_DOUBLE_EQ(viewerModel()->playbackEngine()->currentTime(), 12.5);
        EXPECT_FALSE(viewerModel()->playbackEngine()->isPlaying());
    }

    // Another session in between: the place belonged to the viewer that was left, and the next
    // viewer of the session starts at the beginning, as any new one does.
    viewModel->selectSessions({other.id});
    settle();
    viewModel->selectSessions({paused.id});
    ASSERT_TRUE(clocksUntilReady(shown));
    EXPECT_DOUBLE_EQ(viewerModel()->playbackEngine()->currentTime(), 0);
}

TEST_F(LibraryViewTest, ASheetIsNeverSmallerThanItsWrappedTextsAndGrowsWithThem)
{
    makeView();
    showAndLoad();
    // A sheet of fixed width whose text wraps, as the folder repair sheet's do.
    auto *content = new QWidget;
    content->setFixedWidth(420);
    auto *column = new QVBoxLayout(content);
    auto *text = new QLabel(QStringLiteral("Your sessions, transcripts, audio and speaker identities will be kept."), content);
    text->setWordWrap(true);
    column->addWidget(text);
    column->addWidget(new QPushButton(QStringLiteral("Done"), content));
    QPointer<QDialog> sheet = view->presentSheet(content, QStringLiteral("test-sheet"));
    ASSERT_TRUE(sheet);
    const auto whole = [&] {
        settle();
        return text->height() >= text->heightForWidth(text->width()) && text->width() > 0;
    };
    EXPECT_TRUE(whole()) << text->height() << " < " << text->heightForWidth(text->width());

    // A longer text in the next state: the sheet grows instead of cutting it.
    const int before = sheet->height();
    text->setText(QString(QStringLiteral("The inaccessible originals will be preserved in an encrypted repair archive. ")).repeated(6));
    EXPECT_TRUE(whole()) << text->height() << " < " << text->heightForWidth(text->width());
    EXPECT_GT(sheet->height(), before);

    // The window manager answers an earlier, smaller request late: the sheet grows back.
    const int needed = sheet->minimumHeight();
    sheet->windowHandle()->resize(sheet->width(), before);
    EXPECT_TRUE(whole()) << text->height() << " < " << text->heightForWidth(text->width());
    EXPECT_GE(sheet->height(), needed);
    sheet->close();
}

TEST_F(LibraryViewTest, ASheetSizedByItsContentKeepsThatSizeWhenAnEarlierAnswerComesLate)
{
    makeView();
    showAndLoad();
    // As the speaker review does: it comes up small around a placeholder and then sizes its
    // sheet to show its cards, above the sheet's minimum.
    auto *content = new QLabel(QStringLiteral("Loading…"));
    content->setMinimumSize(200, 150);
    QPointer<QDialog> sheet = view->presentSheet(content, QStringLiteral("test-sheet"));
    ASSERT_TRUE(sheet);
    settle();
    const QSize first = sheet->size();
    const QSize wanted = first + QSize(120, 260);
    sheet->resize(wanted);
    ASSERT_EQ(sheet->size(), wanted);

    // A busy window manager answers the first request after the second: the sheet is back at
    // its first size, which is above its minimum. The size the content asked for is asked again.
    sheet->windowHandle()->resize(first);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->size() == first; }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return sheet->size() == wanted; }, 5000)) << sheet->width() << "x" << sheet->height();

    // The late answer is to the request the sheet made before its content grew, below its
    // minimum now: it grows back to what the content asked for, not only to its minimum.
    const QSize taller = wanted + QSize(0, 40);
    sheet->resize(taller);
    sheet->windowHandle()->resize(sheet->minimumSize() - QSize(0, 40));
    EXPECT_TRUE(QTest::qWaitFor([&] { return sheet->size() == taller; }, 5000)) << sheet->width() << "x" << sheet->height();

    // The same while the content's minimum changes: the sheet is grown to its new minimum by the
    // toolkit on the way, and still ends at the size the content asked for.
    const QSize tallest = taller + QSize(0, 40);
    sheet->resize(tallest);
    content->setMinimumSize(content->minimumSize() + QSize(0, 10));
    sheet->windowHandle()->resize(first);
    EXPECT_TRUE(QTest::qWaitFor([&] { return sheet->size() == tallest; }, 5000)) << sheet->width() << "x" << sheet->height();

    // Once the sheet has settled, a size the user gives it stays. (Nothing to wait for where
    // nothing is asked: well beyond the quarter second the sheet waits before asking again.)
    QTest::qWait(1500);
    const QSize dragged = wanted - QSize(60, 100);
    sheet->windowHandle()->resize(dragged);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->size() == dragged; }, 5000));
    QTest::qWait(1500);
    EXPECT_EQ(sheet->size(), dragged);
    sheet->close();
}
