// The session list, inspector, placeholders and sheets as the application installs them in its
// library window, over the production application state and a library in a temporary folder.
#include "OrvellaAppLibraryFixture.h"
#include "support/AwaitTask.h"

#include "app/SpeakerServices.h"
#include "core/keys/BiometricSecurityManager.h"
#include "core/config/ConfigurationManager.h"
#include "core/library/CompactSessionRowPresentation.h"
#include "core/library/LibraryViewModel.h"
#include "core/library/SessionService.h"
#include "library/LibraryContentSlot.h"
#include "library/LibraryView.h"
#include "platform/NotificationCenter.h"
#include "sessions/CompactSessionRowDelegate.h"
#include "sessions/SessionCommentEditorSheet.h"
#include "sessions/SessionDeleteConfirmation.h"
#include "sessions/SessionDetailTexts.h"
#include "sessions/SessionDetailView.h"
#include "sessions/SessionFilterMenu.h"
#include "sessions/SessionListModel.h"
#include "sessions/SessionListView.h"
#include "viewer/SessionViewerWindow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolBar>

using namespace orvella;
using namespace orvella::test;

namespace {

// Drives the application's library window through real clicks and keys, then checks what it shows
// from three sides: the view's model, the widgets found by object name, and the painted pixels.
// Each test starts the application itself, since whether configuration, sessions or the window
// come first is part of what is tested. Loading and saving finish later than the call that starts
// them, so the tests wait on a condition before they read a result.
class OrvellaAppSessionViewsTest : public OrvellaAppSessionsFixture
{
protected:
    // Gives null both when no slot has this name and when the slot holds no view, so callers can
    // cast the result with qobject_cast and check once.
    QWidget *slotView(LibraryView *view, const char *name) const
    {
        auto *slot = view->findChild<LibraryContentSlot *>(QLatin1String(name));
        return slot ? slot->view() : nullptr;
    }

    // Pixels of `area` (in `image`'s logical coordinates) whose colour is not `background`.
    static int inkedPixels(const QImage &image, const QRect &area, QRgb background)
    {
        // QImage::pixel counts physical pixels while widget geometry is logical. At a ratio of 2,
        // an area at (10, 5) sized 100 by 20 is read from (20, 10) over 200 by 40 pixels.
        const qreal ratio = image.devicePixelRatio();
        const QRect physical(QPoint(qRound(area.left() * ratio), qRound(area.top() * ratio)), area.size() * ratio);
        int inked = 0;
        // QRect's bottom() and right() are the last row and column inside the rectangle, hence <=
        // in both loops. The area must lie within the image.
        for (int y = physical.top(); y <= physical.bottom(); ++y)
            for (int x = physical.left(); x <= physical.right(); ++x)
                inked += image.pixel(x, y) != background;
        return inked;
    }

    // Takes a logical point and scales it as inkedPixels does, so both can work from the same
    // widget rectangles.
    static QRgb pixelAt(const QImage &image, QPoint point)
    {
        return image.pixel(QPoint(qRound(point.x() * image.devicePixelRatio()), qRound(point.y() * image.devicePixelRatio())));
    }
};

} // namespace

TEST_F(OrvellaAppSessionViewsTest, TheLibraryWindowShowsTheListInspectorAndSheets)
{
    startApp({.trayAvailable = true, .waitUntilLibraryIsReady = true});
    const QStringList ids = fill(2);
    app->openLibraryWindow();
    LibraryView *view = app->libraryView();
    ASSERT_NE(view, nullptr);
    // The model loads the sessions asynchronously; the row checks below hold only once both have
    // arrived.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->sessions().size() == 2; }, 10000));
    settle();

    // The middle column is the session list, its button in the window's toolbar.
    auto *list = qobject_cast<SessionListView *>(slotView(view, "library-content"));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->rows()->rowCount(), 2);
    // The list runs the other way round from `ids`: row 0 is the session filled last, and row 1 is
    // ids.at(0).
    EXPECT_EQ(list->rows()->index(0).data().toString(), QStringLiteral("Meeting 2"));
    EXPECT_EQ(list->filterButton()->parentWidget(), view->findChild<QToolBar *>(QStringLiteral("library-toolbar")));
    // Nothing selected: the placeholder once, in the detail; the inspector beside it is empty.
    EXPECT_NE(qobject_cast<NoSessionSelectedView *>(slotView(view, "library-detail")), nullptr);
    EXPECT_EQ(slotView(view, "library-inspector"), nullptr);

    // A click selects; the inspector describes the session and exports in the configured format.
    QTest::mouseClick(list->list()->viewport(), Qt::LeftButton, {}, list->list()->visualRect(list->rows()->index(1)).center());
    settle();
    // Row 1 was clicked, which is the first filled session.
    EXPECT_EQ(view->model()->primarySessionId(), ids.at(0));
    auto *inspector = qobject_cast<SessionDetailView *>(slotView(view, "library-inspector"));
    ASSERT_NE(inspector, nullptr);
    EXPECT_EQ(inspector->detailValue(QStringLiteral("session-detail-duration")), QStringLiteral("2 min"));
    QTest::mouseClick(inspector->findChild<QPushButton *>(QStringLiteral("session-detail-export")), Qt::LeftButton);
    ASSERT_NE(inspector->exportMenu(), nullptr);
    // Read from the running configuration instead of written out, so the check holds whichever
    // output format is set.
    const QString configured = core::displayName(app->appState()->configuration().outputFormat);
    EXPECT_EQ(inspector->exportMenu()->actions().first()->text(), QStringLiteral("Export %1…").arg(configured));
    // An open popup menu takes the mouse input in Qt, so it has to go before the next button is
    // clicked.
    inspector->exportMenu()->close();

    // The comment editor and the delete confirmation come up as sheets of the window.
    QTest::mouseClick(inspector->findChild<QPushButton *>(QStringLiteral("session-detail-comment-button")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->findChild<SessionCommentEditorSheet *>() != nullptr; }, 5000));
    auto *comment = view->findChild<SessionCommentEditorSheet *>();
    EXPECT_TRUE(comment->window()->isModal() || comment->window()->windowModality() == Qt::WindowModal);
    comment->field()->setText(QStringLiteral("wired"));
    QTest::mouseClick(comment->saveButton(), Qt::LeftButton);
    // findChild also finds hidden widgets, so this wait ends only when the sheet is no longer a
    // child of the view, not when it is merely hidden.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->findChild<SessionCommentEditorSheet *>() == nullptr; }, 5000));
    // The saved comment reaches the model separately from the sheet's closing, so it gets its own
    // wait. The session must still be selected here, as the result is dereferenced.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->selectedSession()->comment == QStringLiteral("wired"); }, 5000));

    // Asks for the session that is not selected. The request only brings up the confirmation; the
    // session goes after its delete button is clicked.
    view->model()->confirmDeleteSessions({ids.at(1)});
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->findChild<SessionDeleteConfirmation *>() != nullptr; }, 5000));
    QTest::mouseClick(view->findChild<SessionDeleteConfirmation *>()->deleteButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->sessions().size() == 1; }, 10000));
    settle();
    EXPECT_EQ(list->rows()->rowCount(), 1);
}

TEST_F(OrvellaAppSessionViewsTest, TheAudioTimeLimitDatesTheAudiosExpiryInTheInspector)
{
    core::ConfigurationManager configuration(core::ConfigurationManager::Options{home.filePath(QStringLiteral("configuration.json")), {}});
    // updateConfiguration takes a whole configuration, so one field is changed on a copy and the
    // other settings stay as they were.
    core::OrvellaConfiguration limited = configuration.configuration();
    limited.audioRetentionPeriod = core::AudioRetentionPeriod::days(7);
    configuration.updateConfiguration(limited);
    startApp({.trayAvailable = true, .waitUntilLibraryIsReady = true, .appStateEnvironment = [this, &configuration] {
                  AppState::Environment environment = productionAppState();
                  // The application state gets this very manager, which is how the later
                  // updateConfiguration call reaches the open window.
                  environment.configurationManager = &configuration;
                  return environment;
              }});
    const QStringList ids = fill(1);
    // Built on the application's own index and security manager, so the audio is stored where the
    // application looks for it and under the same keys.
    core::SessionService store(app->appState()->sessionIndex(), app->appState()->speakerServices()->securityManager());
    // Written before the window opens, so the first load already finds audio that can expire. The
    // content is 64,000 zero bytes; no check here depends on it.
    awaitTask(store.writeRetainedAudio(ids.at(0), QByteArray(16000 * 4, '\0')));
    app->openLibraryWindow();
    LibraryView *view = app->libraryView();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->sessions().size() == 1; }, 10000));
    view->model()->selectSessions({ids.at(0)});
    settle();

    // Must match the start that fill() gives its first session. With the limit of 7 days the audio
    // expires on 8 March 2025 at 10:00 UTC.
    const QDateTime startedAt(QDate(2025, 3, 1), QTime(10, 0), Qt::UTC);
    // Looks the inspector and its label up anew on each call, so no pointer is kept across a
    // rebuild. A missing inspector or label reads as an empty string, the same as a label without
    // text.
    auto expiryLine = [&]() -> QString {
        auto *inspector = qobject_cast<SessionDetailView *>(slotView(view, "library-inspector"));
        auto *line = inspector ? inspector->findChild<QLabel *>(QStringLiteral("session-detail-audio-expiry")) : nullptr;
        return line ? line->text() : QString();
    };
    EXPECT_EQ(view->model()->selectedSession()->audioExpiresAt, startedAt.addDays(7));
    EXPECT_EQ(expiryLine(), audioExpiryText(startedAt.addDays(7)));

    // Without the limit the audio no longer expires: the open window learns it.
    core::OrvellaConfiguration unlimited = configuration.configuration();
    unlimited.audioRetentionPeriod = core::AudioRetentionPeriod::unlimited();
    configuration.updateConfiguration(unlimited);
    // The model loses the date first; the label is then waited for on its own.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->model()->selectedSession()->audioExpiresAt; }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return expiryLine().isEmpty(); }, 5000));
}

TEST_F(OrvellaAppSessionViewsTest, ASessionOpenedFromTheListLeavesTheKeyboardWithTheList)
{
    startApp({.trayAvailable = true, .waitUntilLibraryIsReady = true});
    const QStringList ids = fill(2);
    app->openLibraryWindow();
    LibraryView *view = app->libraryView();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->sessions().size() == 2; }, 10000));
    // QApplication::focusWidget() is null unless one of the application's windows is active, so
    // the focus checks below need this.
    view->window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view->window()));
    auto *list = qobject_cast<SessionListView *>(slotView(view, "library-content"));
    ASSERT_NE(list, nullptr);

    // Each click opens a session in the viewer beside the list; the keys stay with the list.
    for (const int row : {1, 0}) {
        // Row 1 is clicked first and row 0 last, so the second click finds a viewer already open,
        // and row 0 is the chosen session when Delete is pressed.
        QTest::mouseClick(list->list()->viewport(), Qt::LeftButton, {}, list->list()->visualRect(list->rows()->index(row)).center());
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                auto *viewer = view->findChild<SessionViewerContent *>();
                return viewer && viewer->currentLayout() == SessionViewerContent::Layout::session;
            },
            10000));
        settle();
        EXPECT_EQ(QApplication::focusWidget(), list->list()) << "row " << row;
    }

    // So the Delete key asks about the chosen session at once.
    QTest::keyClick(list->list(), Qt::Key_Delete);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->findChild<SessionDeleteConfirmation *>() != nullptr; }, 5000));
    ASSERT_EQ(view->model()->sessionsPendingDeletion().size(), 1);
    // Row 0 holds the session filled last, ids.at(1).
    EXPECT_EQ(view->model()->sessionsPendingDeletion().first().id, ids.at(1));
}

TEST_F(OrvellaAppSessionViewsTest, SessionsStoredWhileTheWindowIsOpenArePaintedAsRows)
{
    startApp({.trayAvailable = true, .waitUntilLibraryIsReady = true});
    app->openLibraryWindow();
    LibraryView *view = app->libraryView();
    ASSERT_NE(view, nullptr);
    auto *list = qobject_cast<SessionListView *>(slotView(view, "library-content"));
    ASSERT_NE(list, nullptr);
    // The list has to be seen empty first; otherwise the rows could come from the window's first
    // load and not from the change announced later.
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->state() == SessionListState::blank; }, 10000));

    // An import stores its sessions while the window is open and then announces the change; one
    // of them has no title yet.
    const QString titled = fill(1).at(0);
    core::SessionService store(app->appState()->sessionIndex(), app->appState()->speakerServices()->securityManager());
    // Earlier than the 1 March start of the filled session, so the untitled one lands in row 1.
    const QDateTime untitledStart(QDate(2025, 2, 1), QTime(9, 0), Qt::UTC);
    core::LibrarySession untitled;
    untitled.id = awaitTask(store.createSession(untitledStart));
    untitled.startedAt = untitledStart;
    untitled.duration = 30;
    awaitTask(store.saveSession(untitled, {}));
    // The sessions were written through a separate store, so this notice is what announces them to
    // the open window.
    center.post(NotificationNames::sessionDataDidChange());
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->rows()->rowCount() == 2; }, 10000));
    view->model()->selectSessions({titled});
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->findChild<SessionDetailView *>() != nullptr; }, 5000));
    settle();

    // The column shows the list itself, each row as tall as the rows are drawn and inside it.
    ASSERT_EQ(list->state(), SessionListState::list);
    SessionListWidget *rows = list->list();
    ASSERT_TRUE(rows->isVisible());
    ASSERT_GT(rows->viewport()->height(), 0);
    EXPECT_EQ(list->rows()->index(0).data().toString(), QStringLiteral("Meeting 1"));
    EXPECT_EQ(list->rows()->index(1).data().toString(), core::untitledSessionTitle());
    EXPECT_TRUE(rows->selectionModel()->isSelected(list->rows()->index(0)));
    // The static_cast relies on the list using CompactSessionRowDelegate as its item delegate.
    const int rowHeight = static_cast<CompactSessionRowDelegate *>(rows->itemDelegate())->rowHeight();

    // What the list paints: every row's title line carries ink on the row's own background, the
    // chosen row's background is the selection's, and nothing is drawn below the last row.
    const QImage painted = rows->viewport()->grab().toImage();
    QList<QRgb> backgrounds;
    for (int row = 0; row < 2; ++row) {
        const QRect rect = rows->visualRect(list->rows()->index(row));
        EXPECT_EQ(rect.height(), rowHeight) << "row " << row;
        ASSERT_TRUE(rows->viewport()->rect().contains(rect)) << "row " << row;
        // Sampled two pixels in from the left edge at mid-height, a spot that must stay free of
        // text for the ink count to mean anything.
        const QRgb background = pixelAt(painted, QPoint(rect.left() + 2, rect.center().y()));
        backgrounds.append(background);
        const QRect title = CompactSessionRowDelegate::titleRect(rect, rowHeight);
        EXPECT_GT(inkedPixels(painted, title, background), 30) << "row " << row << " shows no title";
    }
    EXPECT_NE(backgrounds.at(0), backgrounds.at(1)) << "the chosen row is not drawn as selected";
    const QRect last = rows->visualRect(list->rows()->index(1));
    // QRect::bottom() is the last line inside the row, so the empty area starts one below. With
    // rows 40 high, the second spans 40 to 79 and the area starts at 80.
    const QRect below(QPoint(0, last.bottom() + 1), rows->viewport()->rect().bottomRight());
    // Room for more than one further row, so that a stray row drawn below would show up in the
    // count.
    ASSERT_GT(below.height(), rowHeight);
    // Compared with its own top-left pixel: zero means the whole area has one flat colour.
    EXPECT_EQ(inkedPixels(painted, below, pixelAt(painted, below.topLeft())), 0);
}
