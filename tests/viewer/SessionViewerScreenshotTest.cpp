// Pictures of the session viewer's two states that pass too quickly to catch in the running
// program: a session still loading (its record held back by the store) and a session that cannot
// be loaded. Runs only when ORVELLA_SCREENSHOT_DIR names the folder that receives the PNG files.
#include "ViewerFixture.h"
#include "support/GatedSessionService.h"
#include "support/ScriptedDialogPresenter.h"
#include "support/TestSession.h"

#include "platform/NotificationCenter.h"
#include "viewer/SessionViewerWindow.h"

#include <QDir>
#include <QImage>
#include <QTest>

using namespace orvella;
using namespace orvella::core;

namespace {

// The viewer works on raw pointers to the model, the dialogs and the center, so it is declared
// last and is destroyed first.
class SessionViewerScreenshotTest : public orvella::test::ViewerFixture
{
protected:
    void SetUp() override
    {
        // Read before the fixture is set up, so a run without the variable skips before any
        // session store is prepared.
        folder = qEnvironmentVariable("ORVELLA_SCREENSHOT_DIR");
        if (folder.isEmpty())
            ORVELLA_SKIP_NOT_APPLICABLE() << "ORVELLA_SCREENSHOT_DIR is not set";
        ASSERT_TRUE(QDir().mkpath(folder));
        ViewerFixture::SetUp();
    }

    void TearDown() override
    {
        // The viewer points at the model and has to go first. Deletions that Qt put off are then
        // carried out while the fixture's services still exist.
        viewer.reset();
        model.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ViewerFixture::TearDown();
    }

    void show(const QString &sessionId)
    {
        viewer = std::make_unique<SessionViewerContent>(model.get(), sessionId, SessionViewerContent::Environment{&dialogs, &center});
        viewer->resize(640, 520);
        viewer->setReduceMotion(true);
        viewer->show();
    }

    void shoot(const QString &name)
    {
        // At least 100 ms of event handling lets layout and painting settle before the grab.
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QTest::qWait(20);
        }
        const QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
        ASSERT_TRUE(viewer->grab().save(path)) << path.toStdString();
        // The grab is in device pixels: 640 x 520 at a ratio of 2 gives 1280 x 1040. Reading the
        // file back also shows that the PNG can be decoded.
        EXPECT_EQ(QImage(path).size(), viewer->size() * viewer->devicePixelRatio()) << name.toStdString();
    }

    QString folder;
    ScriptedDialogPresenter dialogs;
    NotificationCenter center;
    std::shared_ptr<orvella::test::GatedSessionService> gated;
    std::unique_ptr<SessionViewerViewModel> model;
    std::unique_ptr<SessionViewerContent> viewer;
};

} // namespace

TEST_F(SessionViewerScreenshotTest, LoadingAndError)
{
    const QString id = addSession({spoken(1, 0, 3, QStringLiteral("the session behind the loading view"), QStringLiteral("S1"))}, 60);
    gated = std::make_shared<orvella::test::GatedSessionService>(stores.sessionIndex, keys);
    // Set before the viewer is shown, or the lookup could finish before the loading layout is
    // caught.
    gated->holdLookups = true;
    model = std::make_unique<SessionViewerViewModel>(gated, nullptr, nullptr, nullptr, storedAudio(), memory, nullptr);
    show(id);
    ASSERT_TRUE(spinUntil([&] { return gated->heldReads == 1; }));
    ASSERT_EQ(viewer->currentLayout(), SessionViewerContent::Layout::loading);
    shoot(QStringLiteral("viewer-loading"));
    // The viewer goes before the lookup is let through, and the model is replaced only after
    // waiting for the held read to end.
    viewer.reset();
    gated->holdLookups = false;
    spinUntil([&] { return gated->heldReads == 0; });
    model.reset();

    model = makeModel(storedAudio());
    // No session was added under this id, so the load ends in the error layout.
    show(QStringLiteral("20260101-000000"));
    ASSERT_TRUE(spinUntil([&] { return viewer->currentLayout() == SessionViewerContent::Layout::error; }));
    shoot(QStringLiteral("viewer-error"));
}
