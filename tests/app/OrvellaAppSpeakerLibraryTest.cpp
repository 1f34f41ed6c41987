// The speaker pages as the application installs them in its library window, over the
// production application state and a library in a temporary folder.
#include "OrvellaAppLibraryFixture.h"
#include "support/AwaitTask.h"

#include "app/SpeakerServices.h"
#include "core/library/LibraryViewModel.h"
#include "core/library/SpeakerMemoryService.h"
#include "library/LibraryContentSlot.h"
#include "library/LibraryView.h"
#include "speakerlibrary/SpeakerDetailView.h"
#include "speakerlibrary/SpeakerListView.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDialog>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QTest>

using namespace orvella;
using namespace orvella::test;

namespace {

// Runs the speaker pages through one continuous scenario: two enrolled speakers are listed, one is
// opened by a click, a merge is proposed and a forget is cancelled. Input goes in through the view
// model, a mouse click and a menu action, and results are read back from whatever view the named
// content slots hold at that moment. The steps depend on their order, since the list has to be
// installed before a row can be clicked and the click is what brings the speaker's page into the
// detail slot.
class OrvellaAppSpeakerLibraryTest : public OrvellaAppSessionsFixture
{
protected:
    QWidget *slotView(LibraryView *view, const char *name) const
    {
        auto *slot = view->findChild<LibraryContentSlot *>(QLatin1String(name));
        return slot ? slot->view() : nullptr;
    }
};

} // namespace

TEST_F(OrvellaAppSpeakerLibraryTest, TheSpeakersPaneShowsTheListAndTheSpeakersPage)
{
    startApp({.trayAvailable = true, .waitUntilLibraryIsReady = true});
    auto memory = app->appState()->speakerServices()->memoryService();
    ASSERT_NE(memory, nullptr);
    // Anna's stored record is kept because its id identifies her in the page check, the merge and
    // the row menu below. The two vectors, {1, 0} and {0, 1}, are orthogonal, so the speakers do
    // not resemble each other.
    const core::StoredSpeaker anna = awaitTask(memory->enrollSpeaker(QStringLiteral("Anna"), {1, 0}, QStringLiteral("extractor-v1"), 42));
    awaitTask(memory->enrollSpeaker(QStringLiteral("Bob"), {0, 1}, QStringLiteral("extractor-v1"), 12));
    app->openLibraryWindow();
    LibraryView *view = app->libraryView();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->speakers().size() == 2; }, 10000));
    view->model()->setSelectedSidebarItem(
        core::LibrarySidebarItem::smartView(core::LibrarySection::speakers, core::LibrarySmartViewKind::all));
    settle();

    auto *list = qobject_cast<SpeakerListView *>(slotView(view, "library-content"));
    ASSERT_NE(list, nullptr) << "the Speakers pane's list is installed";
    ASSERT_EQ(list->rows()->rowCount(), 2);
    EXPECT_EQ(list->rows()->index(0).data().toString(), QStringLiteral("Anna"));
    // Only the start is compared, because what follows "last seen" depends on when the speaker was
    // enrolled.
    EXPECT_TRUE(list->rows()->index(0).data(Qt::AccessibleTextRole).toString().startsWith(
        QStringLiteral("Anna, Good recognition quality, last seen ")));
    EXPECT_EQ(slotView(view, "library-detail")->objectName(), QStringLiteral("no-speaker-selected"));

    // An item view receives its mouse events on the viewport, and visualRect is given in viewport
    // coordinates, so the click has to go there.
    QTest::mouseClick(list->list()->viewport(), Qt::LeftButton, {}, list->list()->visualRect(list->rows()->index(0)).center());
    settle();
    auto *page = qobject_cast<SpeakerDetailView *>(slotView(view, "library-detail"));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->speaker().id, anna.id);
    // The application's data-rights service backs the export.
    bool exportOffered = false;
    // The flag starts false, so a missing export action fails the check just as a disabled one
    // does.
    for (QAction *action : page->moreMenu()->actions())
        if (action->objectName() == QStringLiteral("speaker-detail-export"))
            exportOffered = action->isEnabled();
    EXPECT_TRUE(exportOffered);

    // The merge sheet comes up over the window.
    view->model()->initiateMerge({anna.id, list->rows()->speaker(1).id});
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->findChild<QDialog *>(QStringLiteral("library-merge-sheet")) != nullptr; }, 5000));
    view->model()->setShowMergeSheet(false);
    settle();

    // Forget from the row's menu asks through the application's own dialogs before it acts.
    QMenu *menu = list->makeContextMenu({anna.id});
    ASSERT_NE(menu, nullptr);
    QAction *forget = nullptr;
    for (QAction *action : menu->actions())
        if (action->objectName() == QStringLiteral("speaker-menu-forget"))
            forget = action;
    ASSERT_NE(forget, nullptr);
    forget->trigger();
    QMessageBox *confirmation = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        // The search starts at the window, so a box parented outside the library view is found
        // too, and hidden boxes are passed over.
        for (QMessageBox *box : view->window()->findChildren<QMessageBox *>(QStringLiteral("alert")))
            if (box->isVisible())
                confirmation = box;
        return confirmation != nullptr;
    }, 5000)) << "the confirmation is shown";
    EXPECT_EQ(confirmation->text(), QStringLiteral("Forget Anna?"));
    confirmation->reject();
    settle();
    // Both speakers must still be in the model after the rejected prompt has settled.
    EXPECT_EQ(view->model()->speakers().size(), 2) << "cancelled: nothing forgotten";
}
