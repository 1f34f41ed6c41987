// The tray menu opened offscreen for each situation of the application state: which rows it
// shows in which order, their titles and enabled states, and what choosing them does.
#include "menubar/MenuBarView.h"

#include "support/FakeMenuBarModel.h"
#include "support/FakePermissionManager.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QLabel>
#include <QMenu>
#include <QWidgetAction>

#include <functional>

using namespace orvella;
using core::ServiceState;
using orvella::test::FakeMenuBarModel;
using orvella::test::FakePermissionManager;

namespace {

// Drives a MenuBarView through a fake model and reads the resulting QMenu without showing it on
// screen. A test sets fields on the model, calls publish() so that the view updates its rows, and
// then looks rows up by object name or triggers them with choose(). Commands leave their trace in
// two places: window callbacks append to opened, and requests to the model are recorded in
// model.calls. The model keeps its fields between steps, so a later step in a test starts from
// what the earlier ones left.
class MenuBarViewTest : public ::testing::Test
{
protected:
    // The permissions are attached to the model before the view is made, because the view builds
    // its first rows at once. The callbacks capture the fixture, so the view must not outlive it.
    void SetUp() override
    {
        model.permissions = &permissions;
        actions.openAboutWindow = [this] { opened << QStringLiteral("about"); };
        actions.openFeedbackWindow = [this] { opened << QStringLiteral("feedback"); };
        actions.openLibraryWindow = [this] { opened << QStringLiteral("library"); };
        actions.requestExplicitQuit = [this] { opened << QStringLiteral("quit"); };
        view = std::make_unique<MenuBarView>(&model, actions);
    }

    // The view goes while the model it points to still exists. Objects released with deleteLater()
    // wait for an event loop that is not running here, so their deletion events are delivered by
    // hand; otherwise they could linger into the next test.
    void TearDown() override
    {
        view.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The rows as object names, separators as "---".
    QStringList rows() const { return rowsOf(view->menu()); }

    // Hidden actions are listed too, so a row's visibility needs a check of its own. A row without
    // an object name would appear as an empty string and fail the comparison with the expected
    // list.
    static QStringList rowsOf(const QMenu *menu)
    {
        QStringList names;
        for (QAction *action : menu->actions())
            names << (action->isSeparator() ? QStringLiteral("---") : action->objectName());
        return names;
    }

    // Returns null when no row has the name, which tests use to check that a row is absent. The
    // pointer is good only until the rows are rebuilt, so look the row up again after a publish()
    // that changes them.
    QAction *row(const QString &name) const
    {
        for (QAction *action : view->menu()->actions()) {
            if (action->objectName() == name)
                return action;
        }
        return nullptr;
    }

    // Text rows are widget actions whose label is named after the row: "menu-bar-status" holds
    // "menu-bar-status-text". The result is null for a missing row, for a row that is a plain
    // action, and for one without such a label.
    QLabel *label(const QString &name) const
    {
        auto *action = qobject_cast<QWidgetAction *>(row(name));
        return action ? action->defaultWidget()->findChild<QLabel *>(name + QStringLiteral("-text")) : nullptr;
    }

    // Triggering a disabled action does nothing, so the enabled check turns a silent miss into a
    // failure. Events are processed afterwards so that work the command has queued is done before
    // the test looks at the result. A failed ASSERT leaves only this helper, and the calling test
    // goes on.
    void choose(const QString &name)
    {
        QAction *action = row(name);
        ASSERT_NE(action, nullptr) << name.toStdString();
        ASSERT_TRUE(action->isEnabled()) << name.toStdString();
        action->trigger();
        QCoreApplication::processEvents();
    }

    FakePermissionManager permissions;
    FakeMenuBarModel model;
    // Names of the window callbacks in the order they ran. Settings and the update check are not
    // among them, as they go through the model.
    QStringList opened;
    MenuBarView::Actions actions;
    // Declared last, so it is destroyed before the model and the permissions even if TearDown has
    // not reset it.
    std::unique_ptr<MenuBarView> view;
};

// The rows that follow the situation rows in every full comparison. It holds only while no speaker
// row is shown: a refinement label, for instance, adds a row right after the library row.
const QStringList kTail{QStringLiteral("---"),
                        QStringLiteral("menu-bar-show-library"),
                        QStringLiteral("---"),
                        QStringLiteral("menu-bar-settings"),
                        QStringLiteral("menu-bar-about"),
                        QStringLiteral("menu-bar-send-feedback"),
                        QStringLiteral("---"),
                        QStringLiteral("menu-bar-check-for-updates"),
                        QStringLiteral("---"),
                        QStringLiteral("menu-bar-quit")};

} // namespace

TEST_F(MenuBarViewTest, RowsFollowTheRecordingSituation)
{
    struct Case
    {
        ServiceState state;
        bool outstanding;
        // Rows before kTail, so the whole menu is compared, including separators and order.
        QStringList head;
        QString status;
        const char *what;
    };
    const QString status = QStringLiteral("menu-bar-status");
    // A running service decides first: it gives the duration, Stop and New Session rows whatever
    // outstanding says. Otherwise outstanding work gives the retry row, and only without it is
    // Start Listening offered. An error or a download changes the status text but not this choice.
    // All cases use one view, so moving from one situation to the next is covered as well.
    const Case cases[] = {
        {ServiceState::idle(), false, {status, QStringLiteral("---"), QStringLiteral("menu-bar-start-listening")},
         QStringLiteral("Paused"), "idle"},
        {ServiceState::running(true), false,
         {status, QStringLiteral("menu-bar-session-duration"), QStringLiteral("---"), QStringLiteral("menu-bar-stop-listening"),
          QStringLiteral("menu-bar-new-session")},
         QStringLiteral("Recording"), "transcribing"},
        {ServiceState::running(false), true,
         {status, QStringLiteral("menu-bar-session-duration"), QStringLiteral("---"), QStringLiteral("menu-bar-stop-listening"),
          QStringLiteral("menu-bar-new-session")},
         QStringLiteral("Ready"), "listening wins over a pending start"},
        {ServiceState::idle(), true, {status, QStringLiteral("---"), QStringLiteral("menu-bar-retry-saving")},
         QStringLiteral("Paused"), "a start or save still under way"},
        {ServiceState::error(QStringLiteral("disk full")), true,
         {status, QStringLiteral("---"), QStringLiteral("menu-bar-retry-saving")}, QStringLiteral("Error: disk full"),
         "a failed save"},
        {ServiceState::downloadingModel(0.42), false, {status, QStringLiteral("---"), QStringLiteral("menu-bar-start-listening")},
         QStringLiteral("Downloading model: 42%"), "downloading"},
    };
    for (const Case &c : cases) {
        model.state = c.state;
        model.outstandingActivity = c.outstanding;
        // Set for every case, so a missing duration row is due to the state and not to a duration
        // of zero.
        model.duration = 7325;
        model.publish();
        EXPECT_EQ(rows(), c.head + kTail) << c.what;
        EXPECT_EQ(row(status)->text(), c.status) << c.what;
        EXPECT_FALSE(row(status)->isEnabled()) << "texts are not commands: " << c.what;
        if (QAction *duration = row(QStringLiteral("menu-bar-session-duration")))
            EXPECT_EQ(duration->text(), QStringLiteral("Session: 2 h 2 min")) << c.what;
    }
    // The loop ends with the downloading case, so these checks see a menu that has the Start
    // Listening row.
    EXPECT_EQ(label(status)->accessibleName(), QStringLiteral("Status"));
    EXPECT_EQ(row(QStringLiteral("menu-bar-start-listening"))->whatsThis(),
              QStringLiteral("Begins transcribing audio from microphone and system"));
}

TEST_F(MenuBarViewTest, CaptureWarningReplacesTheStatusInOrange)
{
    model.state = ServiceState::running(true);
    model.publish();
    // Copied as a value, because publishing the warning may replace the label it was read from.
    const QColor normal = label(QStringLiteral("menu-bar-status"))->palette().color(QPalette::WindowText);
    model.captureWarning = QStringLiteral("Microphone stopped delivering audio");
    model.publish();
    EXPECT_EQ(row(QStringLiteral("menu-bar-status"))->text(), QStringLiteral("Microphone stopped delivering audio"));
    const QColor warning = label(QStringLiteral("menu-bar-status"))->palette().color(QPalette::WindowText);
    EXPECT_NE(warning, normal);
    // The bounds accept any strong red with little blue, so the exact shade of orange can change
    // without breaking the test.
    EXPECT_GT(warning.red(), 200);
    EXPECT_LT(warning.blue(), 60);
}

TEST_F(MenuBarViewTest, ImportAndPermissionBlocksComeFirst)
{
    model.importing = true;
    model.importLabel = QStringLiteral("Importing 2 of 5: interview-with-a-very-long-file-name-recorded-last-tuesday.m4a");
    permissions.setStatus(2);
    permissions.guidance = QStringLiteral("Connect an output device so that system audio can be recorded.");
    model.publish();
    // Import comes first, then permissions, then the status, and each of the two blocks closes
    // with its own separator. A block that is absent must take its separator with it, or the menu
    // would start with a divider.
    const QStringList expected = QStringList{QStringLiteral("menu-bar-importing-audio"),
                                             QStringLiteral("menu-bar-import-progress"),
                                             QStringLiteral("menu-bar-cancel-import"),
                                             QStringLiteral("---"),
                                             QStringLiteral("menu-bar-permissions-required"),
                                             QStringLiteral("menu-bar-permission-guidance"),
                                             QStringLiteral("menu-bar-grant-permissions"),
                                             QStringLiteral("---"),
                                             QStringLiteral("menu-bar-status"),
                                             QStringLiteral("---"),
                                             QStringLiteral("menu-bar-start-listening")}
        + kTail;
    EXPECT_EQ(rows(), expected);
    EXPECT_EQ(row(QStringLiteral("menu-bar-importing-audio"))->text(), QStringLiteral("Importing Audio"));
    EXPECT_EQ(row(QStringLiteral("menu-bar-import-progress"))->text(), model.importLabel);
    // The action keeps the full label while the visible QLabel holds the shortened one, recognised
    // by the ellipsis character U+2026. Code that needs the whole text must therefore read the
    // action.
    EXPECT_TRUE(label(QStringLiteral("menu-bar-import-progress"))->text().contains(QChar(0x2026)))
        << "a long label is shortened in the middle";
    EXPECT_EQ(row(QStringLiteral("menu-bar-permission-guidance"))->text(), permissions.guidance);
    EXPECT_EQ(label(QStringLiteral("menu-bar-permissions-required"))->accessibleName(),
              QStringLiteral("Warning: Permissions Required"));

    choose(QStringLiteral("menu-bar-cancel-import"));
    EXPECT_EQ(model.calls, QStringList{QStringLiteral("cancelActiveImportBatch")});
    choose(QStringLiteral("menu-bar-grant-permissions"));
    // Requests for the permissions window are counted in this field and not looked for in
    // model.calls.
    EXPECT_EQ(model.showPermissionsRequests, 1);
}

TEST_F(MenuBarViewTest, PermissionBlockIsShownForTheMissingCasesOnly)
{
    // Statuses 1 to 4 bring up the block; 0 and 5 at the ends of the range do not. The first row
    // is checked as well, because a stray separator would push the status out of first place.
    for (int status = 0; status <= 5; ++status) {
        permissions.setStatus(status);
        model.publish();
        const bool shown = row(QStringLiteral("menu-bar-permissions-required")) != nullptr;
        EXPECT_EQ(shown, status >= 1 && status <= 4) << status;
        EXPECT_EQ(rows().first(), shown ? QStringLiteral("menu-bar-permissions-required") : QStringLiteral("menu-bar-status"))
            << "no import rows and no divider before the first block: " << status;
    }
}

TEST_F(MenuBarViewTest, StartListeningLeavesTheDecisionToTheModelWhateverTheShownStatus)
{
    // The status the menu shows may be old: the model looks again and decides (the
    // application state's tests hold what it decides).
    for (int status = 0; status <= 5; ++status) {
        permissions.setStatus(status);
        model.publish();
        // Calls pile up across passes, so they are cleared to compare one choice at a time. The
        // permission counter is not cleared, so its check for 0 covers every pass so far.
        model.calls.clear();
        choose(QStringLiteral("menu-bar-start-listening"));
        EXPECT_EQ(model.calls, QStringList{QStringLiteral("startListening")}) << status;
        EXPECT_EQ(model.showPermissionsRequests, 0) << status;
    }
}

TEST_F(MenuBarViewTest, StopAndRetryRunTheUserStopAndReportAFailedSave)
{
    model.state = ServiceState::running(false);
    model.publish();
    choose(QStringLiteral("menu-bar-stop-listening"));
    // The order matters: the stop is first marked as the user's own, and only then is the session
    // stopped. Retry Saving takes the same two steps.
    EXPECT_EQ(model.calls, (QStringList{QStringLiteral("beginManualRecordingStop"), QStringLiteral("performActiveOrPendingSessionStop")}));

    model.calls.clear();
    model.state = ServiceState::idle();
    model.outstandingActivity = true;
    model.stopFailure = QStringLiteral("The recording could not be saved.");
    model.publish();
    choose(QStringLiteral("menu-bar-retry-saving"));
    // With stopFailure set, a third call follows: the view puts the failure into the service state
    // as an error. That is how a failed save reaches the status row.
    EXPECT_EQ(model.calls, (QStringList{QStringLiteral("beginManualRecordingStop"), QStringLiteral("performActiveOrPendingSessionStop"),
                                        QStringLiteral("setServiceState")}));
    EXPECT_EQ(model.state, ServiceState::error(QStringLiteral("The recording could not be saved.")));
    // The test does not publish after choosing the row, so this text shows that the view follows
    // the state change that the retry itself made.
    EXPECT_EQ(row(QStringLiteral("menu-bar-status"))->text(), QStringLiteral("Error: The recording could not be saved."));

    model.calls.clear();
    // outstandingActivity is still true from the retry above. The running state takes precedence,
    // so the New Session row is there to choose.
    model.state = ServiceState::running(true);
    model.publish();
    choose(QStringLiteral("menu-bar-new-session"));
    EXPECT_EQ(model.calls, QStringList{QStringLiteral("startNewSession")});
}

TEST_F(MenuBarViewTest, ShortcutDisplayTextFollowsTheTitleOnlyWhenAssigned)
{
    model.state = ServiceState::running(true);
    model.publish();
    EXPECT_EQ(row(QStringLiteral("menu-bar-stop-listening"))->text(), QStringLiteral("Stop Listening"));
    EXPECT_EQ(row(QStringLiteral("menu-bar-show-library"))->text(), QStringLiteral("Show Library…"));

    // The keys name the commands, not the rows: "openLibrary" belongs to the menu-bar-show-library
    // row. The text in brackets is the display string from the model, taken over as it is.
    model.shortcuts.insert(QStringLiteral("stopListening"), QStringLiteral("Ctrl+Alt+S"));
    model.shortcuts.insert(QStringLiteral("newSession"), QStringLiteral("Ctrl+Alt+N"));
    model.shortcuts.insert(QStringLiteral("openLibrary"), QStringLiteral("Ctrl+Alt+L"));
    model.publish();
    EXPECT_EQ(row(QStringLiteral("menu-bar-stop-listening"))->text(), QStringLiteral("Stop Listening (Ctrl+Alt+S)"));
    EXPECT_EQ(row(QStringLiteral("menu-bar-new-session"))->text(), QStringLiteral("New Session (Ctrl+Alt+N)"));
    EXPECT_EQ(row(QStringLiteral("menu-bar-show-library"))->text(), QStringLiteral("Show Library… (Ctrl+Alt+L)"));
    // A key set on the action would be drawn a second time beside the title and could also trigger
    // the command through Qt.
    EXPECT_TRUE(row(QStringLiteral("menu-bar-stop-listening"))->shortcut().isEmpty()) << "display only";

    model.state = ServiceState::idle();
    model.shortcuts.insert(QStringLiteral("startListening"), QStringLiteral("Ctrl+Alt+R"));
    model.publish();
    EXPECT_EQ(row(QStringLiteral("menu-bar-start-listening"))->text(), QStringLiteral("Start Listening (Ctrl+Alt+R)"));

    // Shortcuts are shown one way only, in the titles: no row has a key in the menu's shortcut
    // column (Quit included: Ctrl+Q is the library window's File › Quit).
    for (QAction *action : view->menu()->actions())
        EXPECT_TRUE(action->shortcut().isEmpty()) << action->objectName().toStdString();
    EXPECT_EQ(row(QStringLiteral("menu-bar-quit"))->text(), QStringLiteral("Quit"));
}

TEST_F(MenuBarViewTest, IdentificationRowCountsSessionsAndClearsAPrepareError)
{
    EXPECT_EQ(row(QStringLiteral("menu-bar-identify-speakers")), nullptr);

    struct Case
    {
        int count;
        const char *title;
        const char *value;
    };
    // The title leaves out the number only for a count of 1, while the tooltip always gives it and
    // changes between "session" and "sessions".
    for (const Case &c : {Case{1, "Identify Speakers", "1 session pending"}, Case{3, "Identify Speakers (3)", "3 sessions pending"}}) {
        model.pendingIdentification = true;
        model.pendingCount = c.count;
        model.publish();
        // Looked up anew in each pass, since the changed title can mean a new action.
        QAction *identify = row(QStringLiteral("menu-bar-identify-speakers"));
        ASSERT_NE(identify, nullptr);
        EXPECT_EQ(identify->text(), QLatin1String(c.title));
        EXPECT_EQ(identify->toolTip(), QLatin1String(c.value));
        EXPECT_TRUE(identify->isEnabled());
        EXPECT_FALSE(identify->icon().isNull());
    }
    choose(QStringLiteral("menu-bar-identify-speakers"));
    EXPECT_EQ(model.calls, QStringList{QStringLiteral("openFirstPendingSpeakerAttribution")});

    // Preparing: the row is disabled, the analysing line follows, a prepare error is hidden.
    model.calls.clear();
    // Pending sessions and the error are both present here, which shows that preparing outranks
    // them: the row stays but cannot be chosen, and the error has to wait.
    model.preparing = true;
    model.prepareError = QStringLiteral("Speaker analysis failed");
    model.publish();
    EXPECT_FALSE(row(QStringLiteral("menu-bar-identify-speakers"))->isEnabled());
    EXPECT_EQ(row(QStringLiteral("menu-bar-identify-speakers"))->toolTip(), QStringLiteral("Analyzing speakers…"));
    ASSERT_NE(row(QStringLiteral("menu-bar-analyzing-speakers")), nullptr);
    EXPECT_EQ(row(QStringLiteral("menu-bar-analyzing-speakers"))->text(), QStringLiteral("Analyzing speakers…"));
    EXPECT_EQ(row(QStringLiteral("menu-bar-speaker-prepare-error")), nullptr);

    // A prepare error without pending sessions: the row clears it and both rows go.
    model.preparing = false;
    model.pendingIdentification = false;
    model.pendingCount = 0;
    model.publish();
    // The error alone keeps this row in the menu, since nothing is pending any more. A count of 0
    // is written out as "(0)", unlike a count of 1.
    EXPECT_EQ(row(QStringLiteral("menu-bar-identify-speakers"))->text(), QStringLiteral("Identify Speakers (0)"));
    ASSERT_NE(row(QStringLiteral("menu-bar-speaker-prepare-error")), nullptr);
    EXPECT_EQ(row(QStringLiteral("menu-bar-speaker-prepare-error"))->text(), QStringLiteral("Speaker analysis failed"));
    choose(QStringLiteral("menu-bar-identify-speakers"));
    // The same row that opened a pending session above now only clears the error. With the error
    // gone and nothing pending, both rows disappear without the test publishing again.
    EXPECT_EQ(model.calls, QStringList{QStringLiteral("setSpeakerAttributionPrepareError")});
    EXPECT_EQ(row(QStringLiteral("menu-bar-identify-speakers")), nullptr);
    EXPECT_EQ(row(QStringLiteral("menu-bar-speaker-prepare-error")), nullptr);

    model.refinementLabel = QStringLiteral("Refining speakers in 2 sessions");
    model.publish();
    ASSERT_NE(row(QStringLiteral("menu-bar-speaker-refinement")), nullptr);
    // The refinement line sits directly below the library row, with no separator between them.
    EXPECT_EQ(rows().indexOf(QStringLiteral("menu-bar-speaker-refinement")),
              rows().indexOf(QStringLiteral("menu-bar-show-library")) + 1);
}

TEST_F(MenuBarViewTest, CommandsReachTheirWindowsAndTheUpdateCheckFollowsItsAvailability)
{
    // Being unavailable only disables the row. It takes a reason, as set further down, to hide it.
    model.updatesAvailable = false;
    model.publish();
    EXPECT_FALSE(row(QStringLiteral("menu-bar-check-for-updates"))->isEnabled());
    EXPECT_FALSE(row(QStringLiteral("menu-bar-check-for-updates"))->toolTip().contains(QStringLiteral("feed")))
        << "a check that is only busy";
    // A build without an update feed does not offer the row.
    model.updatesUnavailableReason = QStringLiteral("This build has no update feed.");
    model.publish();
    // The action stays in the menu and is only made invisible, so row() still finds it and must
    // not return null here.
    EXPECT_FALSE(row(QStringLiteral("menu-bar-check-for-updates"))->isVisible());
    model.updatesUnavailableReason.reset();
    model.publish();
    EXPECT_TRUE(row(QStringLiteral("menu-bar-check-for-updates"))->isVisible());
    // The loop below chooses this row too, and choose() insists that it is enabled.
    model.updatesAvailable = true;
    model.publish();
    EXPECT_TRUE(row(QStringLiteral("menu-bar-check-for-updates"))->isEnabled());

    struct Case
    {
        const char *row;
        const char *title;
    };
    for (const Case &c : {Case{"menu-bar-show-library", "Show Library…"}, Case{"menu-bar-settings", "Settings…"},
                          Case{"menu-bar-about", "About Orvella"}, Case{"menu-bar-send-feedback", "Send Feedback…"},
                          Case{"menu-bar-check-for-updates", "Check for Updates…"}, Case{"menu-bar-quit", "Quit"}}) {
        // The titles contain an ellipsis in UTF-8, which a Latin-1 conversion would turn into
        // several wrong characters. The row names are plain ASCII, so QLatin1String is enough for
        // them.
        EXPECT_EQ(row(QLatin1String(c.row))->text(), QString::fromUtf8(c.title));
        choose(QLatin1String(c.row));
    }
    // Both lists follow the order of the loop. Together they account for all six commands, so none
    // reached its target twice or ended up at the wrong one.
    EXPECT_EQ(opened, (QStringList{QStringLiteral("library"), QStringLiteral("about"), QStringLiteral("feedback"),
                                   QStringLiteral("quit")}));
    EXPECT_EQ(model.calls, (QStringList{QStringLiteral("openGeneralSettings"), QStringLiteral("checkForUpdates")}));

    // The menu speaks the interface language of the configuration.
    model.interfaceLocale = QLocale(QLocale::Swedish, QLocale::Sweden);
    model.publish();
    EXPECT_EQ(view->menu()->locale(), QLocale(QLocale::Swedish, QLocale::Sweden));
}

TEST_F(MenuBarViewTest, OpeningTheMenuReadsFactsWithoutAChangeSignal)
{
    model.outstandingActivity = true; // no publish: a start's bookkeeping has no signal of its own
    // Asking for the rows does not read the model again, so the old row is still there until the
    // menu announces that it will open.
    EXPECT_NE(row(QStringLiteral("menu-bar-start-listening")), nullptr);
    // Emitting the signal by hand runs the view's refresh without putting a menu on screen.
    emit view->menu()->aboutToShow();
    EXPECT_NE(row(QStringLiteral("menu-bar-retry-saving")), nullptr);
}

TEST_F(MenuBarViewTest, RowsWaitingForTheMenuAreBuiltWhenItOpensTheModelChangesOrTheyAreAskedFor)
{
    struct Case
    {
        std::function<void(MenuBarView &)> first;
        const char *what;
    };
    // Each entry is one of the ways that can cause the first build. menuToShow() hands out the
    // menu without filling it, while menu() fills it first, so the call in the second entry is
    // enough by itself.
    const Case cases[] = {
        {[](MenuBarView &waiting) { emit waiting.menuToShow()->aboutToShow(); }, "the menu opens"},
        {[](MenuBarView &waiting) { waiting.menu(); }, "its rows are asked for"},
        {[this](MenuBarView &) { model.publish(); }, "the model changes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Published as idle before the view is made, so rows built too early would show Start
        // Listening and fail the check for Stop Listening below.
        model.state = ServiceState::idle();
        model.publish();
        MenuBarView waiting(&model, actions, nullptr, MenuBarView::FirstRows::whenShown);
        // Uses menuToShow(), because menu() would build the very rows that are expected to be
        // missing.
        EXPECT_TRUE(waiting.menuToShow()->actions().isEmpty());
        // Built from the model as it is then, not as it was when the view was made.
        model.state = ServiceState::running(true);

        c.first(waiting);
        // Only the third case publishes the running state. In the other two the fixture's view
        // still has its idle rows and must be refreshed before it can serve as the yardstick.
        emit view->menu()->aboutToShow(); // the view built at once, read afresh
        EXPECT_EQ(rowsOf(waiting.menuToShow()), rows());
        EXPECT_TRUE(rowsOf(waiting.menuToShow()).contains(QStringLiteral("menu-bar-stop-listening")));
        // Built once, the rows follow the model's changes as the tray's do.
        model.state = ServiceState::idle();
        model.publish();
        EXPECT_EQ(rowsOf(waiting.menuToShow()), rows());
        EXPECT_TRUE(rowsOf(waiting.menuToShow()).contains(QStringLiteral("menu-bar-start-listening")));
    }
}

TEST_F(MenuBarViewTest, ChangesThatLeaveTheRowsAsTheyAreKeepTheOpenMenusRows)
{
    model.state = ServiceState::running(true);
    model.duration = 61;
    model.publish();
    // Kept to compare identity: the same pointer after the next publish() means the rows were left
    // alone. It must not be used after the rows are replaced further down.
    QAction *stop = row(QStringLiteral("menu-bar-stop-listening"));
    model.duration = 62; // the text still reads one minute
    model.publish();
    // 61 and 62 seconds both read "1 min", so nothing visible changed. Rebuilding anyway would
    // pull the rows out from under a user who has the menu open.
    EXPECT_EQ(row(QStringLiteral("menu-bar-stop-listening")), stop);
    EXPECT_EQ(row(QStringLiteral("menu-bar-session-duration"))->text(), QStringLiteral("Session: 1 min"));
    // 125 seconds reads "2 min", so this time the text differs and the rows have to be updated.
    model.duration = 125;
    model.publish();
    EXPECT_EQ(row(QStringLiteral("menu-bar-session-duration"))->text(), QStringLiteral("Session: 2 min"));
    // The replaced rows still work.
    choose(QStringLiteral("menu-bar-new-session"));
    EXPECT_EQ(model.calls, QStringList{QStringLiteral("startNewSession")});
}
