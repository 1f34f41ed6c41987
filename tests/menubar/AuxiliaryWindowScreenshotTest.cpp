// Pictures of the About and feedback windows, for review. Runs only when
// ORVELLA_SCREENSHOT_DIR names the folder that receives the PNG files.
#include "support/TestSession.h"
#include "menubar/AboutView.h"
#include "menubar/FeedbackComposer.h"
#include "menubar/FeedbackView.h"
#include "platform/ActivationPolicy.h"

#include "support/AwaitTask.h"
#include "support/LocalHttpServer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QPlainTextEdit>
#include <QTest>
#include <QVBoxLayout>

// Q_INIT_RESOURCE must not be used inside a namespace, so this wrapper sits at global scope, ahead
// of the anonymous namespace whose fixture calls it.
static void initApplicationResources() { Q_INIT_RESOURCE(orvella_app_resources); }

using namespace orvella;
using orvella::test::LocalHttpServer;

namespace {

// Prepares the output folder and resources, then gives the tests one helper that settles, captures
// and verifies a window.
class AuxiliaryWindowScreenshotTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = qEnvironmentVariable("ORVELLA_SCREENSHOT_DIR");
        if (folder.isEmpty())
            ORVELLA_SKIP_NOT_APPLICABLE() << "ORVELLA_SCREENSHOT_DIR is not set";
        // A fatal failure in SetUp keeps the test body from running, so nothing is drawn when the
        // folder cannot be created.
        ASSERT_TRUE(QDir().mkpath(folder));
        initApplicationResources();
    }

    // The fatal check inside returns only from this helper. A picture that cannot be saved is
    // reported, and the calling test still goes on to its next state.
    void shoot(QWidget &window, const QString &name)
    {
        // Five rounds of event handling, at least 100 ms in total, let layout and painting settle
        // before the window is captured.
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QTest::qWait(20);
        }
        const QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
        ASSERT_TRUE(window.grab().save(path)) << path.toStdString();
        // The file is read back to prove it is a loadable image. A grab is measured in device
        // pixels, so a 300 by 440 window at a ratio of 2 must give 600 by 880.
        EXPECT_EQ(QImage(path).size(), window.size() * window.devicePixelRatio()) << name.toStdString();
    }

    QString folder;
};

} // namespace

TEST_F(AuxiliaryWindowScreenshotTest, About)
{
    ActivationPolicyState policy;
    AboutView::Platform platform;
    platform.applicationIcon = QIcon(QStringLiteral(":/app/TrayIcon.svg"));
    platform.activationPolicy = &policy;
    platform.openUrl = [](const QUrl &) { return true; };
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    // Without margins the picture holds the view alone, with no border from the host window.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new AboutView(QStringLiteral("support@orvella.app"), QStringLiteral("2024-2026"), platform));
    window.show();
    shoot(window, QStringLiteral("about"));
}

TEST_F(AuxiliaryWindowScreenshotTest, FeedbackStates)
{
    LocalHttpServer server;
    ASSERT_TRUE(server.start());
    QNetworkAccessManager network;
    core::FeedbackClient::Options options;
    options.endpoint = server.url(QStringLiteral("/api/feedback"));
    // The endpoint is the local test server, reached over plain HTTP, which this option permits.
    options.allowLoopbackHttp = true;
    FeedbackComposer composer(std::make_shared<core::FeedbackClient>(&network, std::nullopt, options), [] {
        return core::FeedbackClientContext{QStringLiteral("1.0.0"), QStringLiteral("unknown"), QStringLiteral("Debian GNU/Linux 12")};
    });
    FeedbackView view(&composer, QStringLiteral("support@orvella.app"));
    view.setWindowTitle(QStringLiteral("Send Feedback"));
    view.resize(view.sizeHint());
    view.show();
    shoot(view, QStringLiteral("feedback-1-empty"));

    QTest::keyClicks(view.findChild<QPlainTextEdit *>(QStringLiteral("feedback-message")),
                     QStringLiteral("The speaker names vanish after I merge two speakers."));
    QTest::keyClicks(view.findChild<QLineEdit *>(QStringLiteral("feedback-reply-to")), QStringLiteral("ana@"));
    shoot(view, QStringLiteral("feedback-2-invalid-reply"));

    QTest::keyClicks(view.findChild<QLineEdit *>(QStringLiteral("feedback-reply-to")), QStringLiteral("example.org"));
    // The 503 answer drives the composer into its failed state. The draft survives that, so the
    // second send below needs no retyping, only a server that now answers 200.
    server.serve(QStringLiteral("/api/feedback"), {.body = "{}", .status = 503, .method = "POST"});
    orvella::test::awaitTask(composer.send());
    shoot(view, QStringLiteral("feedback-3-failed"));

    server.serve(QStringLiteral("/api/feedback"), {.body = "{}", .status = 200, .method = "POST"});
    orvella::test::awaitTask(composer.send());
    shoot(view, QStringLiteral("feedback-4-sent"));
}
