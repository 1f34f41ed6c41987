// Pictures of the tray picture in every state, the tray menu in its main situations, the
// permissions window and the model download windows, for review. Runs only when
// ORVELLA_SCREENSHOT_DIR names the folder that receives the PNG files.
#include "support/TestSession.h"
#include "menubar/MenuBarIcon.h"
#include "menubar/MenuBarView.h"
#include "menubar/ModelDownloadViews.h"
#include "menubar/PermissionsView.h"

#include "support/FakeMenuBarModel.h"
#include "support/FakePermissionManager.h"
#include "support/VirtualClock.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QTest>

using namespace orvella;
using orvella::test::FakeMenuBarModel;
using orvella::test::FakeModelDownloadModel;
using orvella::test::FakePermissionManager;
using Kind = RequiredModelsDownloadState::Kind;
using Status = IndicatorState::RecordingStatus;

namespace {

// Renders the tray icons, the menu and the permission and download windows from fake models and
// writes each picture as a PNG. SetUp picks the output folder or skips the test. The tests then
// change a fake, let the view catch up, and pass the widget to shoot or shootMenu, which settle
// the event loop before grabbing and end in save. Only the writing and reading back of the files
// is checked, not what they look like.
class MenuBarScreenshotTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = qEnvironmentVariable("ORVELLA_SCREENSHOT_DIR");
        if (folder.isEmpty())
            ORVELLA_SKIP_NOT_APPLICABLE() << "ORVELLA_SCREENSHOT_DIR is not set";
        ASSERT_TRUE(QDir().mkpath(folder));
    }

    // Handling one event can post another, such as a layout request after a text change, so the
    // queue is worked through five times with 20 ms waits, about 100 ms in all. Grabbing without
    // this could catch a half laid out widget.
    static void settle()
    {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QTest::qWait(20);
        }
    }

    // A failed ASSERT returns from this helper only, so the test still goes on to its next
    // picture. Loading the file again shows that it can be decoded, which a successful write alone
    // does not prove. A file of the same name is overwritten.
    void save(const QPixmap &pixmap, const QString &name)
    {
        const QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
        ASSERT_TRUE(pixmap.save(path)) << path.toStdString();
        EXPECT_FALSE(QImage(path).isNull()) << name.toStdString();
    }

    void shoot(QWidget &window, const QString &name)
    {
        settle();
        save(window.grab(), name);
    }

    // popup() returns at once, whereas exec() would block in its own event loop until the menu
    // closed. The menu is hidden and settled afterwards so that the caller changes the model with
    // no menu open.
    void shootMenu(MenuBarView &view, const QString &name)
    {
        QMenu *menu = view.menu();
        menu->popup(QPoint(20, 20));
        settle();
        save(menu->grab(), name);
        menu->hide();
        settle();
    }

    QString folder;
};

} // namespace

TEST_F(MenuBarScreenshotTest, TrayPictures)
{
    const QList<IndicatorState> states{IndicatorState::paused,       IndicatorState::listening,
                                       IndicatorState::transcribing, IndicatorState::downloading,
                                       {Status::paused, true},       {Status::transcribing, true}};
    for (bool dark : {false, true}) {
        // The icon takes its colours from the application palette, so the palette must be set
        // before createMenuBarIcon is called. It is restored before the next pass and before any
        // later test.
        const QPalette saved = QApplication::palette();
        QPalette palette = saved;
        const QColor background = dark ? QColor(0x24, 0x24, 0x24) : QColor(0xf6, 0xf5, 0xf4);
        palette.setColor(QPalette::Window, background);
        QApplication::setPalette(palette);
        constexpr int kSize = 72;
        // Six states give a strip 6 * 88 + 16 = 544 pixels wide and 104 high. Icon i starts at 16
        // + i * 88, so the last one covers 456 to 528 and leaves the same 16 pixel margin at the
        // right.
        QPixmap strip(int(states.size()) * (kSize + 16) + 16, kSize + 32);
        strip.fill(background);
        QPainter painter(&strip);
        for (int i = 0; i < states.size(); ++i)
            createMenuBarIcon(states[i]).paint(&painter, QRect(16 + i * (kSize + 16), 16, kSize, kSize));
        // Painting has to end before the pixmap is written to the file.
        painter.end();
        QApplication::setPalette(saved);
        save(strip, dark ? QStringLiteral("tray-icons-dark") : QStringLiteral("tray-icons-light"));
    }
}

TEST_F(MenuBarScreenshotTest, TrayMenu)
{
    // The view keeps using the model, and the model points to the permissions, so both are
    // declared first and destroyed after the view.
    FakePermissionManager permissions;
    FakeMenuBarModel model;
    model.permissions = &permissions;
    MenuBarView view(&model, {});

    permissions.setStatus(2);
    permissions.guidance = QStringLiteral("System audio needs an output device with a monitor. Connect headphones or speakers.");
    model.publish();
    shootMenu(view, QStringLiteral("tray-menu-1-permissions"));

    permissions.setStatus(0);
    model.state = core::ServiceState::running(true);
    // 7325 seconds, which the menu shows as 2 h 2 min.
    model.duration = 2 * 3600 + 125;
    model.pendingIdentification = true;
    model.pendingCount = 3;
    model.refinementLabel = QStringLiteral("Finding speakers, about 4 minutes");
    model.shortcuts.insert(QStringLiteral("stopListening"), QStringLiteral("Ctrl+Alt+S"));
    model.publish();
    shootMenu(view, QStringLiteral("tray-menu-2-recording"));

    // The model keeps every fact until it is changed, so what the previous picture set is taken
    // back first. Idle together with outstandingActivity makes the menu offer the retry row
    // instead of Start Listening.
    model.state = core::ServiceState::idle();
    model.pendingIdentification = false;
    model.pendingCount = 0;
    model.refinementLabel.reset();
    model.importing = true;
    model.importLabel = QStringLiteral("Importing 2 of 5: quarterly-planning-meeting-recording.m4a");
    model.captureWarning = QStringLiteral("The last recording could not be saved. Retry saving.");
    model.outstandingActivity = true;
    model.publish();
    shootMenu(view, QStringLiteral("tray-menu-3-import-and-retry"));

    // Speaker identification: a review being prepared, then one that could not be prepared.
    model.importing = false;
    model.importLabel.clear();
    model.captureWarning.reset();
    model.outstandingActivity = false;
    model.pendingIdentification = true;
    model.pendingCount = 1;
    model.preparing = true;
    model.publish();
    shootMenu(view, QStringLiteral("tray-menu-4-analyzing-speakers"));
    // The error row stays hidden while preparing is true, so the flag has to be cleared for this
    // picture.
    model.preparing = false;
    model.prepareError = QStringLiteral("The session's audio could not be read.");
    model.publish();
    shootMenu(view, QStringLiteral("tray-menu-5-speaker-preparation-failed"));
}

TEST_F(MenuBarScreenshotTest, PermissionsWindow)
{
    FakePermissionManager permissions;
    permissions.setStatus(2);
    auto check = permissions.checkPermissions();
    // Declared before the view, which is given the clock, so that it outlives the view.
    VirtualClock clock;
    PermissionsView view(&permissions, nullptr, clock, [] {});
    view.setWindowTitle(QStringLiteral("Permissions"));
    view.adjustSize();
    view.show();
    shoot(view, QStringLiteral("permissions-1-missing"));
    permissions.setStatus(0);
    auto recheck = permissions.checkPermissions();
    shoot(view, QStringLiteral("permissions-2-granted"));
}

TEST_F(MenuBarScreenshotTest, ModelDownloadWindows)
{
    FakeModelDownloadModel model;
    model.modelSizeMB = 486;
    model.speakerModelSizeMB = 28;
    ModelDownloadView prompt(&model, {}, nullptr);
    prompt.setWindowTitle(QStringLiteral("Download Model"));
    prompt.show();
    shoot(prompt, QStringLiteral("model-download-1-prompt"));

    ModelDownloadProgressView progress(&model, nullptr);
    progress.setWindowTitle(QStringLiteral("Downloading Models"));
    progress.show();
    // Set after the window is shown, so the picture also depends on the view following a change.
    // The failure below keeps the same fraction of 0.37.
    model.set({Kind::downloadingTranscription, {}}, 0.37);
    shoot(progress, QStringLiteral("model-download-2-progress"));
    model.set(RequiredModelsDownloadState::failed(
                  QStringLiteral("The download of the transcription model failed: the server answered 503 Service Unavailable.")),
              0.37);
    shoot(progress, QStringLiteral("model-download-3-failed"));
}
