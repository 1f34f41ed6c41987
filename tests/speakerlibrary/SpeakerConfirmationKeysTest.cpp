// The destructive confirmations of the speaker pages and of the library window, shown as the
// program shows them (real alerts under the offscreen platform): Return answers with the safe
// choice, and only the destructive button removes or forgets.
#include "SpeakerLibraryFixture.h"

#include "platform/WidgetDialogPresenter.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <functional>

using namespace orvella;
using namespace orvella::core;
using namespace orvella::test;

namespace {

// Opens each destructive confirmation as a real message box, so that its default button and key
// handling are tested and not just a scripted answer. A menu action or the window's delete command
// opens the box, shownAlert() finds it among the top-level widgets, and the test reads its buttons
// before it presses Return or clicks. Whether an answer went through is read from `rights`, which
// records forgets and removals. The real presenter is put in place in SetUp(), before open()
// builds the window.
class SpeakerConfirmationKeysTest : public SpeakerLibraryFixture
{
protected:
    void SetUp() override
    {
        SpeakerLibraryFixture::SetUp();
        // The base SetUp() installs the same views with the scripted `pages`, so this has to come
        // after it.
        installSpeakerLibraryViews(factories, {&alerts, &clock});
        windowDialogs = &alerts;
    }

    // Polls until a visible box appears. The result of the wait is dropped, so a timeout returns
    // null and callers have to assert on it. A QPointer turns null when the box is deleted, which
    // lets them keep watching it after it closes.
    static QPointer<QMessageBox> shownAlert()
    {
        QPointer<QMessageBox> box;
        (void)spinUntil([&] {
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                if (auto *candidate = qobject_cast<QMessageBox *>(widget); candidate && candidate->isVisible())
                    box = candidate;
            }
            return box != nullptr;
        });
        return box;
    }

    WidgetDialogPresenter alerts;
};

} // namespace

TEST_F(SpeakerConfirmationKeysTest, ReturnAnswersEveryDestructiveConfirmationWithCancel)
{
    const auto anna = addSpeaker(QStringLiteral("Anna"));
    addSpeaker(QStringLiteral("Bob"), {0, 1});
    open();

    struct Case
    {
        const char *what;
        std::function<void()> ask;
        const char *confirm;
    };
    // The order matters: "page: remove" sets no selection and relies on Anna still being selected
    // from "page: forget".
    const Case cases[] = {
        {"list: forget", [&] { action(list()->makeContextMenu({anna.id}), QStringLiteral("speaker-menu-forget"))->trigger(); },
         "Forget Speaker"},
        {"list: remove", [&] { action(list()->makeContextMenu({anna.id}), QStringLiteral("speaker-menu-remove"))->trigger(); },
         "Remove Speaker"},
        {"page: forget",
         [&] {
             viewModel->setSelectedSpeakerIds({anna.id});
             settle();
             action(detail()->moreMenu(), QStringLiteral("speaker-detail-forget"))->trigger();
         },
         "Forget Speaker"},
        {"page: remove", [&] { action(detail()->moreMenu(), QStringLiteral("speaker-detail-remove"))->trigger(); }, "Remove Speaker"},
        {"window: delete key", [&] { view->confirmDeleteForCurrentSection(); }, "Remove Speaker"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.ask();
        QPointer<QMessageBox> box = shownAlert();
        ASSERT_TRUE(box);
        QStringList destructive;
        for (QAbstractButton *button : box->buttons())
            if (box->buttonRole(button) == QMessageBox::DestructiveRole)
                destructive.append(button->text());
        // Comparing the whole list also fails when a second destructive button turns up.
        EXPECT_EQ(destructive, QStringList{QString::fromUtf8(c.confirm)});
        ASSERT_NE(box->defaultButton(), nullptr);
        EXPECT_EQ(box->defaultButton()->text(), QStringLiteral("Cancel"));
        ASSERT_NE(box->escapeButton(), nullptr);
        EXPECT_EQ(box->escapeButton()->text(), QStringLiteral("Cancel"));
        QTest::keyClick(box, Qt::Key_Return);
        // Closing may hide the box or delete it; both count.
        ASSERT_TRUE(spinUntil([&] { return !box || !box->isVisible(); }));
        // Lets work that is still queued run, so that a late removal would be seen by the checks
        // below.
        settle();
        EXPECT_TRUE(rights->forgets.isEmpty());
        EXPECT_TRUE(rights->removals.isEmpty());
        EXPECT_EQ(viewModel->speakers().size(), 2);
    }

    // The destructive button still does what it says.
    action(list()->makeContextMenu({anna.id}), QStringLiteral("speaker-menu-forget"))->trigger();
    QPointer<QMessageBox> box = shownAlert();
    ASSERT_TRUE(box);
    QPushButton *forget = nullptr;
    for (QAbstractButton *button : box->buttons())
        if (button->text() == QStringLiteral("Forget Speaker"))
            forget = qobject_cast<QPushButton *>(button);
    ASSERT_NE(forget, nullptr);
    EXPECT_EQ(box->buttonRole(forget), QMessageBox::DestructiveRole);
    forget->click();
    ASSERT_TRUE(spinUntil([&] { return rights->forgets.size() == 1; }));
    EXPECT_EQ(rights->forgets.first().first, anna.id);
}
