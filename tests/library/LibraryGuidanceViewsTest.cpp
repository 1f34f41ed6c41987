// The setup and recovery notices and the empty library's onboarding, driven for real under the
// offscreen platform over a double of the application's guidance: texts, buttons and what they
// ask of the application, following its changes while shown.
#include "library/EmptyLibraryOnboarding.h"
#include "library/LibraryGuidance.h"
#include "library/LibraryNotices.h"
#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <functional>

using namespace orvella;

namespace {

// Answers each question from a public field and notes each request in `calls`, in the order they
// arrive. Setting a field tells nobody: a test that changes one while a view is shown must emit
// `changed()` afterwards, as the views read the new value only then.
class FakeLibraryGuidance final : public LibraryGuidance
{
public:
    std::optional<QString> error;
    bool needsAttention = false;
    bool missingFolderKeys = false;
    // The defaults describe an application with nothing to report: permissions granted, model
    // present, no error. A test sets only what it is about.
    int status = permissionsGranted;
    QString guidance = QStringLiteral("Allow the microphone in the sound settings.");
    bool modelAvailable = true;
    int modelSizeMB = 486;
    QStringList calls;

    std::optional<QString> libraryInitializationError() const override { return error; }
    void retryLibrarySetup() override { calls.append(QStringLiteral("retry")); }
    bool libraryRecoveryNeedsAttention() const override { return needsAttention; }
    bool libraryRecoveryHasMissingFolderKeys() const override { return missingFolderKeys; }
    int permissionStatus() const override { return status; }
    QString permissionGuidance() const override { return guidance; }
    bool transcriptionModelAvailable() const override { return modelAvailable; }
    int transcriptionModelSizeMB() const override { return modelSizeMB; }
    void startListening() override { calls.append(QStringLiteral("start")); }
    void showPermissions() override { calls.append(QStringLiteral("permissions")); }
    void downloadTranscriptionModel() override { calls.append(QStringLiteral("download")); }
    // Empty means that no save has failed; the text is what the notice shows.
    std::optional<QString> saveFailure;
    std::optional<QString> recordingSaveFailure() const override { return saveFailure; }
    void retryRecordingSave() override { calls.append(QStringLiteral("retry saving")); }
};

} // namespace

TEST(LibraryNoticesTest, TheSetupNoticeFollowsTheFailureAndAsksToOpenTheLibraryAgain)
{
    // Declared before the notice, here and in the tests below, so that it is destroyed after the
    // widget that points to it.
    FakeLibraryGuidance guidance;
    LibrarySetupNotice notice(&guidance);
    EXPECT_EQ(notice.objectName(), QStringLiteral("library-awaiting-initialization"));
    EXPECT_EQ(notice.textLabel()->text(), QStringLiteral("The encrypted library is not open yet."));
    ASSERT_NE(notice.button(), nullptr);
    EXPECT_EQ(notice.button()->text(), QStringLiteral("Continue"));
    // "Continue" makes the same request as "Retry", which is why `calls` holds two equal entries
    // at the end.
    notice.button()->click();

    // A failure arrives while the notice is shown: its text, verbatim, and "Retry".
    guidance.error = QStringLiteral("The key could not be read <b>now</b>.");
    emit guidance.changed();
    EXPECT_EQ(notice.textLabel()->text(), QStringLiteral("The key could not be read <b>now</b>."));
    // With plain text the `<b>` of the message appears as typed instead of turning into bold type.
    EXPECT_EQ(notice.textLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(notice.button()->text(), QStringLiteral("Retry"));
    notice.button()->click();
    EXPECT_EQ(guidance.calls, (QStringList{QStringLiteral("retry"), QStringLiteral("retry")}));

    // Without the application: the text alone.
    LibrarySetupNotice bare(nullptr);
    // Here the button is missing altogether, not hidden, so callers have to test for null.
    EXPECT_EQ(bare.button(), nullptr);
    EXPECT_EQ(bare.textLabel()->text(), QStringLiteral("The encrypted library is not open yet."));
}

TEST(LibraryNoticesTest, TheRecoveryNoticeSaysWhatIsMissingAndOffersTheRepairOnlyForUnreadableFolders)
{
    // `repairOffered` decides whether the notice is given a repair to call, and `button` is what
    // should follow: it is expected only when folder keys are missing and a repair is offered too.
    struct Case
    {
        const char *name;
        bool missingFolderKeys;
        bool repairOffered;
        bool button;
        QString text;
    };
    const QString general = LibraryRecoveryNotice::text(false);
    const QString folders = LibraryRecoveryNotice::text(true);
    // If the two texts were equal, comparing them in the cases below would prove nothing.
    EXPECT_NE(general, folders);
    EXPECT_TRUE(folders.startsWith(QStringLiteral("Some folders could not be read.")));
    const Case cases[] = {
        {"other issues", false, true, false, general},
        {"unreadable folders with a repair", true, true, true, folders},
        {"unreadable folders without a repair", true, false, false, folders},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeLibraryGuidance guidance;
        guidance.needsAttention = true;
        guidance.missingFolderKeys = c.missingFolderKeys;
        int repairs = 0;
        // An empty function stands for "no repair available"; a filled one counts its calls.
        LibraryRecoveryNotice notice(&guidance, c.repairOffered ? std::function<void()>([&] { ++repairs; }) : std::function<void()>());
        // Without this, `isVisible()` would be false in every case and the two that expect no
        // button would pass for the wrong reason.
        notice.show();
        EXPECT_EQ(notice.textLabel()->text(), c.text);
        // The button exists in all three cases and is only hidden, unlike that of the setup notice
        // without an application.
        EXPECT_EQ(notice.repairButton()->isVisible(), c.button);
        if (c.button) {
            notice.repairButton()->click();
            EXPECT_EQ(repairs, 1);
            // The folders were repaired: the button goes.
            guidance.missingFolderKeys = false;
            emit guidance.changed();
            EXPECT_FALSE(notice.repairButton()->isVisible());
            // `needsAttention` is still set, so the notice falls back to its general text.
            EXPECT_EQ(notice.textLabel()->text(), general);
        }
    }
}

TEST(LibraryNoticesTest, TheSaveFailureNoticeShowsWhileASaveFailedAndRetriesTheSave)
{
    FakeLibraryGuidance guidance;
    QWidget window;
    auto *notice = new LibrarySaveFailureNotice(&guidance, &window);
    // Showing the window shows its children unless they were hidden explicitly, so the notice has
    // to keep itself hidden while there is no failure.
    window.show();
    EXPECT_EQ(notice->objectName(), QStringLiteral("library-save-failure-notice"));
    EXPECT_FALSE(notice->isVisible()) << "nothing failed";
    // The symbol beside the text: painted only once there is a failure to show (every window
    // builds this notice, and the first symbol read costs a launch a look through the icon theme).
    const QLabel *symbol = nullptr;
    // The symbol has no accessor; it is found as the label that is not the text label.
    for (const QLabel *label : notice->findChildren<QLabel *>())
        if (label != notice->textLabel())
            symbol = label;
    ASSERT_NE(symbol, nullptr);
    EXPECT_TRUE(symbol->pixmap().isNull()) << "painted while hidden";

    guidance.saveFailure = QStringLiteral("The recording could not be saved because the disk is full. <b>Free</b> some space.");
    emit guidance.changed();
    // The notice comes up by itself on the signal; the test does not call `show()` on it.
    EXPECT_TRUE(notice->isVisible());
    EXPECT_FALSE(symbol->pixmap().isNull());
    // Measured without the screen's scale: at a ratio of 2 the pixmap itself is 32 by 32.
    EXPECT_EQ(symbol->pixmap().deviceIndependentSize(), QSizeF(16, 16));
    EXPECT_EQ(notice->textLabel()->text(), *guidance.saveFailure);
    EXPECT_EQ(notice->textLabel()->textFormat(), Qt::PlainText);
    // The message is also the notice's accessible name, so a screen reader gets the same words.
    EXPECT_EQ(notice->accessibleName(), *guidance.saveFailure);
    EXPECT_EQ(notice->retryButton()->objectName(), QStringLiteral("library-save-failure-retry"));
    EXPECT_EQ(notice->retryButton()->accessibleName(), QStringLiteral("Retry Saving"));
    notice->retryButton()->click();
    EXPECT_EQ(guidance.calls, QStringList{QStringLiteral("retry saving")});

    // It is the reset failure that hides the notice. The click above only recorded a request, and
    // the fake leaves its fields alone.
    guidance.saveFailure.reset();
    emit guidance.changed();
    EXPECT_FALSE(notice->isVisible()) << "saved";

    // Made while a save has failed, before it is placed in a window: shown with the window, not
    // as a window of its own.
    QWidget later;
    guidance.saveFailure = QStringLiteral("The recording could not be saved.");
    // A widget without a parent becomes a window of its own once shown, so a notice that showed
    // itself in its constructor would appear apart from the library.
    auto *early = new LibrarySaveFailureNotice(&guidance);
    EXPECT_FALSE(early->isWindow() && early->isVisible());
    // `setParent()` leaves the widget hidden; it appears with the parent only if it has not been
    // hidden explicitly. From here on `later` owns it.
    early->setParent(&later);
    later.show();
    EXPECT_TRUE(early->isVisible());
    // The text label has no pixmap and is excepted; a null pixmap on any other label fails the
    // check.
    for (const QLabel *label : early->findChildren<QLabel *>())
        EXPECT_FALSE(label->pixmap().isNull() && label != early->textLabel()) << "shown without its symbol";
}

// In a wide window a notice's text runs up to its widest line (640 px) instead of in a narrow
// column beside an empty stretch: each kind of notice, laid out in a window 1,200 px wide.
TEST(LibraryNoticesTest, ALongTextRunsAsWideAsTheNoticeAllows)
{
    // Long enough to need more than 640 px on one line, so it is the limit that sets the width and
    // not the length of the text.
    const QString longText = QStringLiteral("Some folders could not be read. Available sessions are shown, but affected folders "
                                            "cannot be changed. The original folder records have been kept.");
    FakeLibraryGuidance guidance;
    guidance.missingFolderKeys = true;
    guidance.saveFailure = longText;
    struct Case
    {
        const char *name;
        // Returns the base class the four notices share, so one loop can lay them all out. The
        // window passed in becomes the owner.
        std::function<QFrame *(QWidget *)> make;
    };
    // Recovery takes its text from `missingFolderKeys` and save failure from `saveFailure`, both
    // set above; the other two are handed the text directly. The empty lambdas are there only to
    // fill the actions.
    const std::vector<Case> cases{
        {"recovery", [&](QWidget *parent) { return new LibraryRecoveryNotice(&guidance, [] {}, parent); }},
        {"save failure", [&](QWidget *parent) { return new LibrarySaveFailureNotice(&guidance, parent); }},
        {"closed session", [&](QWidget *parent) { return new LibraryClosedSessionNotice(longText, [] {}, parent); }},
        {"sound server", [&](QWidget *parent) { return new LibrarySoundServerNotice(longText, [] {}, [] {}, parent); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        QFrame *notice = c.make(&window);
        layout->addWidget(notice);
        // Takes up the height that is left, so the notice is not stretched over the whole window.
        layout->addStretch(1);
        window.resize(1200, 600);
        window.show();
        // The layout gives the label its final width while events are handled; it is measured
        // after that.
        QCoreApplication::processEvents();
        // Relies on each notice naming its text label after itself with "-text" added; another
        // name ends the test at the check below.
        const QLabel *text = notice->findChild<QLabel *>(notice->objectName() + QStringLiteral("-text"));
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->width(), 640);
    }
}

TEST(EmptyLibraryOnboardingTest, TheFactsFollowThePermissionsAndTheModel)
{
    struct Case
    {
        const char *name;
        int status;
        bool modelAvailable;
        bool permissionsFact;
        bool downloadFact;
        QString startAsks; // the application looks at the permissions again and decides
    };
    // Only a status that is neither granted nor undetermined brings the permissions fact. The
    // value 1 serves as such a status, while the undetermined case expects no fact, just like the
    // granted one.
    const Case cases[] = {
        {"everything in place", LibraryGuidance::permissionsGranted, true, false, false, QStringLiteral("start")},
        {"permissions missing and no model", 1, false, true, true, QStringLiteral("start")},
        {"permissions not checked yet", LibraryGuidance::permissionsNotDetermined, true, false, false, QStringLiteral("start")},
        {"no model", LibraryGuidance::permissionsGranted, false, false, true, QStringLiteral("start")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeLibraryGuidance guidance;
        guidance.status = c.status;
        guidance.modelAvailable = c.modelAvailable;
        EmptyLibraryOnboardingView view(&guidance, nullptr);
        EXPECT_EQ(view.objectName(), QStringLiteral("library-empty-onboarding"));
        // A fact that does not apply is a null pointer and not a hidden widget, so it has to be
        // tested before use.
        EXPECT_EQ(view.permissionsFact() != nullptr, c.permissionsFact);
        EXPECT_EQ(view.downloadFact() != nullptr, c.downloadFact);
        if (c.permissionsFact && c.downloadFact) {
            // Permissions first.
            const QList<QWidget *> facts = view.permissionsFact()->parentWidget()->findChildren<QWidget *>(
                QString(), Qt::FindDirectChildrenOnly);
            // Direct children are listed in the order they were added. Were the download fact
            // under another parent, its index would be -1 and the comparison would fail too.
            EXPECT_LT(facts.indexOf(view.permissionsFact()), facts.indexOf(view.downloadFact()));
            auto *detail = view.permissionsFact()->findChild<QLabel *>(QStringLiteral("library-empty-onboarding-permissions-detail"));
            ASSERT_NE(detail, nullptr);
            EXPECT_EQ(detail->text(), guidance.guidance);
        }
        // Even with permissions and model missing, the click asks only to start; the view does not
        // ask for permissions or a download on its own.
        view.startListeningButton()->click();
        EXPECT_EQ(guidance.calls, QStringList{c.startAsks});
    }
}

TEST(EmptyLibraryOnboardingTest, TheDownloadFactGivesTheSizeAndFollowsTheModelWhileShown)
{
    FakeLibraryGuidance guidance;
    guidance.modelAvailable = false;
    guidance.modelSizeMB = 486;
    EmptyLibraryOnboardingView view(&guidance, nullptr);
    ASSERT_NE(view.downloadFact(), nullptr);
    auto *detail = view.downloadFact()->findChild<QLabel *>(QStringLiteral("library-empty-onboarding-download-detail"));
    ASSERT_NE(detail, nullptr);
    // Megabytes are given as gigabytes with one decimal: 486 becomes 0.5, and 1620 below becomes
    // 1.6.
    EXPECT_EQ(detail->text(), QStringLiteral("To capture speech, a one-time download of 0.5 GB is needed."));
    EXPECT_EQ(EmptyLibraryOnboardingView::modelDownloadMessage(1620), QStringLiteral("To capture speech, a one-time download of 1.6 GB is needed."));
    view.downloadFact()->findChild<QPushButton *>(QStringLiteral("library-empty-onboarding-download-button"))->click();
    EXPECT_EQ(guidance.calls, QStringList{QStringLiteral("download")});

    // The download finished: the fact goes without the view being rebuilt.
    guidance.modelAvailable = true;
    emit guidance.changed();
    // The accessor gives null once the model is there. `detail` pointed into the fact and is not
    // used after this.
    EXPECT_EQ(view.downloadFact(), nullptr);
}

// With null guidance the view has nobody to ask about permissions or the model, so it shows
// neither fact, and its button posts a notification through the center instead of calling the
// application.
TEST(EmptyLibraryOnboardingTest, WithoutTheApplicationStartListeningIsPostedAndThePlaceholderHasNoButton)
{
    NotificationCenter center;
    QObject context;
    int posted = 0;
    auto token = center.addObserver(NotificationNames::startListening(), &context, [&](const Notification &) { ++posted; });
    EmptyLibraryOnboardingView view(nullptr, &center);
    EXPECT_EQ(view.permissionsFact(), nullptr);
    EXPECT_EQ(view.downloadFact(), nullptr);
    view.startListeningButton()->click();
    // Read straight after the click, without running the event loop: the observer is called during
    // the post itself.
    EXPECT_EQ(posted, 1);
    center.removeObserver(token);

    EmptyLibraryCatalogPlaceholder placeholder;
    EXPECT_EQ(placeholder.objectName(), QStringLiteral("library-empty-catalog-placeholder"));
    EXPECT_EQ(placeholder.text(), QStringLiteral("No Sessions Yet"));
    // The placeholder is text alone; it offers no way to start listening.
    EXPECT_TRUE(placeholder.findChildren<QPushButton *>().isEmpty());
}
