// The model download prompt and progress window driven offscreen over a model double.
#include "menubar/ModelDownloadViews.h"

#include "platform/ActivationPolicy.h"
#include "support/FakeMenuBarModel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

using namespace orvella;
using orvella::test::FakeModelDownloadModel;
using Kind = RequiredModelsDownloadState::Kind;

namespace {

// Three passes, so that work queued by a handler in one pass still gets a chance to run in the
// next before a test looks at the widgets.
void settle()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// Finds the label by its object name and dereferences it at once, so the name must belong to a
// label in the view.
QString text(QWidget &view, const char *name) { return view.findChild<QLabel *>(QLatin1String(name))->text(); }
// Gives null when the view has no button of that object name; the callers below use the result
// directly.
QPushButton *button(QWidget &view, const char *name) { return view.findChild<QPushButton *>(QLatin1String(name)); }

} // namespace

// The two sizes are added, an absent one counts as zero, and the sum is divided by 1000 rather
// than 1024. 486 + 28 = 514 MB gives 0.514, shown as "0.51"; with 1024 as the divisor, 1620 MB
// would read 1.58 instead of 1.62. The cases 28 and 77 check that 0.028 and 0.077 round up to
// "0.03" and "0.08".
TEST(ModelDownloadViewTest, MessageGivesTheTotalInDecimalGigabytes)
{
    struct Case
    {
        std::optional<int> model;
        std::optional<int> speaker;
        const char *size;
    };
    for (const Case &c : {Case{486, 28, "0.51"}, Case{1620, std::nullopt, "1.62"}, Case{std::nullopt, 28, "0.03"},
                          Case{77, std::nullopt, "0.08"}}) {
        FakeModelDownloadModel model;
        model.modelSizeMB = c.model;
        model.speakerModelSizeMB = c.speaker;
        // The view is neither shown nor given an event pass here, so the message has to be in
        // place once the constructor returns.
        ModelDownloadView view(&model, {}, nullptr);
        EXPECT_EQ(text(view, "model-download-message"),
                  QStringLiteral("To capture speech, a one-time download of %1 GB is needed.").arg(QLatin1String(c.size)));
    }
    // A comma locale still gets a point.
    const QLocale saved;
    QLocale::setDefault(QLocale(QLocale::German));
    EXPECT_EQ(ModelDownloadView::formattedSizeInGB(514), QStringLiteral("0.51"));
    // The default locale belongs to the whole process, so it is put back for the tests that run
    // after this one.
    QLocale::setDefault(saved);
}

TEST(ModelDownloadViewTest, AModelThatDoesNotLoadSaysWhyAboveTheDownload)
{
    FakeModelDownloadModel model;
    model.modelSizeMB = 486;
    ModelDownloadView view(&model, {}, nullptr);
    view.show();
    settle();
    // Looked up once and kept for the whole test, so the view has to update this same label on
    // each publish and not replace it.
    auto *problem = view.findChild<QLabel *>(QStringLiteral("model-download-problem"));
    ASSERT_NE(problem, nullptr);
    // A child only counts as visible when its window is shown as well, which is why view.show()
    // comes before these checks.
    EXPECT_FALSE(problem->isVisible()) << "a model that is only missing needs no explanation";
    EXPECT_FALSE(problem->accessibleName().isEmpty());

    model.problem = QStringLiteral("The model file of Whisper Small is not a Whisper model. Download the model again.");
    // Assigning the field changes the double alone; publish() is the step after which the view
    // must have read it again. The test runs no event pass in between, so the update has to happen
    // within the call.
    model.publish();
    EXPECT_TRUE(problem->isVisible());
    EXPECT_EQ(problem->text(), model.problem);
    // The problem text is added to the download message and does not replace it. 486 MB is 0.486
    // GB, shown as 0.49.
    EXPECT_EQ(text(view, "model-download-message"), QStringLiteral("To capture speech, a one-time download of 0.49 GB is needed."));

    model.problem.clear();
    model.publish();
    EXPECT_FALSE(problem->isVisible());
}

TEST(ModelDownloadViewTest, LaterForgetsBothModelsAndCloses)
{
    FakeModelDownloadModel model;
    model.modelSizeMB = 486;
    model.speakerModelSizeMB = 28;
    ModelDownloadView view(&model, {}, nullptr);
    view.show();
    settle();
    EXPECT_EQ(text(view, "model-download-title"), QStringLiteral("Download Required"));
    // Escape counts as declining: it has to forget the pending downloads as well as close the
    // window. The list comparison below also fixes the order, transcription model first and
    // speaker model second.
    QTest::keyClick(&view, Qt::Key_Escape);
    EXPECT_EQ(model.calls, (QStringList{QStringLiteral("cancelModelDownload"), QStringLiteral("cancelSpeakerModelDownload")}));
    EXPECT_FALSE(view.isVisible());
}

TEST(ModelDownloadViewTest, DownloadNowStartsTheFlowBeforeOpeningTheProgressWindow)
{
    FakeModelDownloadModel model;
    model.modelSizeMB = 153;
    QStringList opened;
    // Copied inside the callback, because reading the model after the key press could not tell
    // whether the flow had started before or after the window was opened.
    std::optional<RequiredModelsDownloadState> stateWhenOpened;
    ActivationPolicyState policy(ActivationPolicy::Accessory);
    ModelDownloadView view(&model, [&](const QString &identifier) {
        opened << identifier;
        stateWhenOpened = model.state;
    }, &policy);
    view.show();
    settle();
    EXPECT_EQ(policy.policy(), ActivationPolicy::Regular) << "a pending download brings the prompt forward";
    EXPECT_EQ(button(view, "model-download-now")->text(), QStringLiteral("Download Now"));
    // The key goes to the window and not to the button, so "Download Now" has to answer Return as
    // the default action.
    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_EQ(model.calls, QStringList{QStringLiteral("startRequiredModelsDownloadFlow")});
    EXPECT_EQ(opened, QStringList{QStringLiteral("model-download-progress")});
    ASSERT_TRUE(stateWhenOpened);
    // If the progress window were opened first, the callback would have copied the state from
    // before the flow started and this would fail.
    EXPECT_EQ(stateWhenOpened->kind, Kind::downloadingTranscription);
    EXPECT_FALSE(view.isVisible());
}

// Neither size is set on the model, which is what "nothing pending" means here. The prompt may
// need event passes to close itself, so settle() comes before the checks, and the policy has to
// remain what it was before the window was shown.
TEST(ModelDownloadViewTest, PromptWithNothingPendingClosesItselfAndStaysBehind)
{
    FakeModelDownloadModel model;
    ActivationPolicyState policy(ActivationPolicy::Accessory);
    ModelDownloadView view(&model, {}, &policy);
    view.show();
    settle();
    EXPECT_FALSE(view.isVisible());
    EXPECT_EQ(policy.policy(), ActivationPolicy::Accessory);
    // The width is exact while the height is only a lower bound, which leaves room for the layout
    // to grow.
    EXPECT_EQ(view.width(), 420);
    EXPECT_GE(view.height(), 156);
}

TEST(ModelDownloadProgressViewTest, FollowsTheFlowAndClosesWhenItCompletes)
{
    FakeModelDownloadModel model;
    ModelDownloadProgressView view(&model, nullptr);
    // Pinned so that expected texts such as "25%" do not depend on the locale of the machine that
    // runs the test.
    view.setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    view.show();
    settle();
    EXPECT_EQ(text(view, "model-download-status"), QStringLiteral("Preparing download"));
    EXPECT_EQ(text(view, "model-download-percentage"), QStringLiteral("0%"));

    struct Step
    {
        RequiredModelsDownloadState state;
        double progress;
        const char *status;
        const char *percentage;
    };
    for (const Step &s : {Step{{Kind::downloadingTranscription, {}}, 0.25, "Downloading transcription model", "25%"},
                          Step{{Kind::downloadingSpeakerRecognition, {}}, 0.9, "Downloading speaker recognition model", "90%"}}) {
        model.set(s.state, s.progress);
        EXPECT_EQ(text(view, "model-download-status"), QLatin1String(s.status));
        EXPECT_EQ(text(view, "model-download-percentage"), QLatin1String(s.percentage));
        // The bar counts in thousandths: a progress of 0.25 is the value 250, and 0.9 is 900.
        EXPECT_EQ(view.findChild<QProgressBar *>(QStringLiteral("model-download-progress-bar"))->value(), int(s.progress * 1000));
        EXPECT_FALSE(view.findChild<QLabel *>(QStringLiteral("model-download-failure"))->isVisible());
        EXPECT_TRUE(view.isVisible());
    }
    // The change to completed, seen by a window that is already open, is what closes it. The
    // labels can still be read afterwards because the view is a local object that is hidden, not
    // destroyed.
    model.set({Kind::completed, {}}, 1.0);
    EXPECT_EQ(text(view, "model-download-status"), QStringLiteral("Download complete"));
    EXPECT_EQ(text(view, "model-download-percentage"), QStringLiteral("100%"));
    EXPECT_FALSE(view.isVisible());
}

TEST(ModelDownloadProgressViewTest, FailureStaysWithItsMessageUntilCancelled)
{
    FakeModelDownloadModel model;
    ModelDownloadProgressView view(&model, nullptr);
    view.show();
    settle();
    model.set({Kind::downloadingTranscription, {}}, 0.4);
    // Failing keeps the progress reached so far: 0.4 stays on the bar as 400 below. Unlike
    // completion, it must leave the window open so that the message can be read.
    model.set(RequiredModelsDownloadState::failed(QStringLiteral("The server refused the download (HTTP 503).")), 0.4);
    EXPECT_EQ(text(view, "model-download-status"), QStringLiteral("Download failed"));
    EXPECT_EQ(text(view, "model-download-failure"), QStringLiteral("The server refused the download (HTTP 503)."));
    EXPECT_TRUE(view.findChild<QLabel *>(QStringLiteral("model-download-failure"))->isVisible());
    EXPECT_EQ(view.findChild<QProgressBar *>(QStringLiteral("model-download-progress-bar"))->value(), 400);
    EXPECT_TRUE(view.isVisible());

    // After a failure Escape still goes through the model's cancel call, which brings the state
    // back to idle, and only then is the window expected to be gone.
    QTest::keyClick(&view, Qt::Key_Escape);
    EXPECT_EQ(model.calls, QStringList{QStringLiteral("cancelRequiredModelsDownloadFlow")});
    EXPECT_EQ(model.state.kind, Kind::idle);
    EXPECT_FALSE(view.isVisible());
}

TEST(ModelDownloadProgressViewTest, OpenedAfterCompletionStaysOpenUntilCancelled)
{
    FakeModelDownloadModel model;
    // Set before the view exists, so the view never sees a change into completed. Closing on the
    // state alone, instead of on the change, would make the window vanish as soon as it is opened
    // or redrawn.
    model.state = {Kind::completed, {}};
    model.progress = 1.0;
    ModelDownloadProgressView view(&model, nullptr);
    view.show();
    settle();
    model.publish(); // a redraw without a change of state
    EXPECT_TRUE(view.isVisible());
    button(view, "model-download-cancel")->click();
    EXPECT_FALSE(view.isVisible());
}
