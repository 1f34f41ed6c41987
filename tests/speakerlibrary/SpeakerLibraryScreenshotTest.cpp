// Pictures of the Speakers pane for review, over a real encrypted library: the empty state, the
// list's context menus and the page's "More" menu, the rename sheet refusing a name, the history
// with "Load More", empty and unavailable, "No Speaker Selected", and the merge sheet merging
// and failed. Popups and sheets are drawn over the window where they stand, as the screen shows
// them. Runs only when ORVELLA_SCREENSHOT_DIR names the folder that receives the PNG files.
#include "SpeakerLibraryFixture.h"

#include "sidebar/LibrarySidebar.h"
#include "speakerlibrary/SpeakerActionRuns.h"
#include "support/TestSession.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QLocale>
#include <QScrollBar>
#include <QToolButton>

using namespace orvella;
using namespace orvella::core;
using namespace orvella::test;

namespace {

class SpeakerLibraryScreenshotTest : public SpeakerLibraryFixture
{
protected:
    void SetUp() override
    {
        folder = qEnvironmentVariable("ORVELLA_SCREENSHOT_DIR");
        if (folder.isEmpty())
            ORVELLA_SKIP_NOT_APPLICABLE() << "ORVELLA_SCREENSHOT_DIR is not set";
        ASSERT_TRUE(QDir().mkpath(folder));
        // The pictures in the locale of the other screens' pictures (the test session's own is C,
        // whose short time has seconds).
        previousLocale = QLocale();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        SpeakerLibraryFixture::SetUp();
        // The window as the program shows it: with its sidebar.
        factories.sidebar = [this](LibraryView &window, QWidget *activityDock) -> QWidget * {
            auto *sidebar = new LibrarySidebar(window.model(), activityDock, defaults.get());
            sidebar->setCatalogReady(window.isLibraryReady());
            QObject::connect(&window, &LibraryView::libraryReadyChanged, sidebar, &LibrarySidebar::setCatalogReady);
            return sidebar;
        };
    }

    void TearDown() override
    {
        SpeakerLibraryFixture::TearDown();
        QLocale::setDefault(previousLocale);
    }

    QLocale previousLocale;

    // Speakers are stored now; "now" for the pages is a little later.
    void openAt(int width, int height)
    {
        clock.setNow(QDateTime::currentDateTimeUtc().addSecs(2 * 3600 + 17 * 60));
        open();
        host->resize(width, height);
        settle();
    }

    static void paintSettled()
    {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QTest::qWait(20);
        }
    }

    // `widget` with the popups and sheets in `over` drawn where they stand on the screen; a
    // window the platform placed outside the picture is drawn centred near its top, where a
    // sheet drops.
    // Unsettled, the picture shows the widgets as they stand now, before the events waiting.
    void shoot(QWidget *widget, const QString &name, const QList<QWidget *> &over = {}, bool settled = true)
    {
        if (settled)
            paintSettled();
        QPixmap picture = widget->grab();
        {
            QPainter painter(&picture);
            const QPoint origin = widget->mapToGlobal(QPoint());
            for (QWidget *top : over) {
                ASSERT_TRUE(top && top->isVisible()) << name.toStdString();
                QPoint at = top->mapToGlobal(QPoint()) - origin;
                if (!widget->rect().contains(QRect(at, top->size())))
                    at = QPoint((widget->width() - top->width()) / 2, 40);
                painter.setPen(QColor(0, 0, 0, 60));
                painter.drawRect(QRect(at, top->size()).adjusted(-1, -1, 0, 0));
                painter.drawPixmap(at, top->grab());
            }
        }
        const QString path = QDir(folder).filePath(QStringLiteral("speaker-library-") + name + QStringLiteral(".png"));
        ASSERT_TRUE(picture.save(path)) << path.toStdString();
        EXPECT_EQ(QImage(path).size(), widget->size() * widget->devicePixelRatio()) << name.toStdString();
    }

    void select(const StoredSpeaker &speaker)
    {
        viewModel->setSelectedSpeakerIds({speaker.id});
        settle();
    }

    QString folder;
};

TEST_F(SpeakerLibraryScreenshotTest, EmptyStateMenusAndRename)
{
    openAt(1300, 720);
    ASSERT_TRUE(list()->findChild<QWidget *>(QStringLiteral("speaker-list-empty"))->isVisible());
    shoot(host, QStringLiteral("6-empty-state"));

    const auto anna = addSpeaker(QStringLiteral("Anna Lindqvist"), {1, 0}, 75);
    const auto bob = addSpeaker(QStringLiteral("Bob Okafor"), {0, 1}, 42);
    const auto cleo = addSpeaker(QStringLiteral("Cleo Martin"), {1, 1}, 12.5);
    addSpeaker(QStringLiteral("Dev Raman"), {1, 2}, 31);
    addFolder(QStringLiteral("Team"), std::nullopt, LibraryFolderDomain::speakers);
    addSessionWith(3, QStringLiteral("Weekly planning"), {anna, bob});
    awaitTask(viewModel->loadData());
    settle();
    ASSERT_EQ(list()->rows()->rowCount(), 4);
    shoot(host, QStringLiteral("7-no-speaker-selected"));

    // The list's menu for one speaker, then for a selection of three.
    QMenu *menu = rightClick(rowCenter(bob.id));
    ASSERT_NE(menu, nullptr);
    shoot(host, QStringLiteral("8-context-menu-one-speaker"), {menu});
    menu->close();
    viewModel->setSelectedSpeakerIds({anna.id, bob.id, cleo.id});
    settle();
    menu = rightClick(rowCenter(cleo.id));
    ASSERT_NE(menu, nullptr);
    shoot(host, QStringLiteral("9-context-menu-three-speakers"), {menu});
    menu->close();

    // The page's "More" menu.
    select(bob);
    auto *more = detail()->findChild<QToolButton *>(QStringLiteral("speaker-detail-more"));
    ASSERT_NE(more, nullptr);
    detail()->moreMenu()->popup(more->mapToGlobal(QPoint(more->width() - detail()->moreMenu()->sizeHint().width(), more->height())));
    ASSERT_TRUE(spinUntil([&] { return detail()->moreMenu()->isVisible(); }));
    shoot(host, QStringLiteral("10-more-menu"), {detail()->moreMenu()});
    detail()->moreMenu()->close();

    // Renaming Bob to a name another speaker has: the sheet stays with the refusal.
    action(list()->makeContextMenu({bob.id}), QStringLiteral("speaker-menu-rename"))->trigger();
    settle();
    QDialog *dialog = sheet(QStringLiteral("speaker-rename-dialog"));
    ASSERT_NE(dialog, nullptr);
    auto *field = dialog->findChild<QLineEdit *>(QStringLiteral("speaker-rename-field"));
    field->setText(QStringLiteral("anna lindqvist"));
    QTest::keyClick(field, Qt::Key_Return);
    auto *error = dialog->findChild<QLabel *>(QStringLiteral("speaker-rename-error"));
    ASSERT_TRUE(spinUntil([&] { return error->isVisible(); }));
    shoot(host, QStringLiteral("11-rename-error"), {dialog});
    dialog->close();
}

TEST_F(SpeakerLibraryScreenshotTest, History)
{
    const auto anna = addSpeaker(QStringLiteral("Anna Lindqvist"), {1, 0}, 75);
    const auto bob = addSpeaker(QStringLiteral("Bob Okafor"), {0, 1}, 42);
    insertHistory(anna, 53);
    openAt(1300, 820);
    select(anna);
    ASSERT_TRUE(spinUntil([&] { return detail()->findChild<QPushButton *>(QStringLiteral("speaker-history-load-more")) != nullptr; }));
    settle();
    detail()->verticalScrollBar()->setValue(detail()->verticalScrollBar()->maximum());
    shoot(host, QStringLiteral("12-history-load-more"));

    select(bob);
    ASSERT_TRUE(spinUntil([&] { return detail()->findChild<QWidget *>(QStringLiteral("speaker-history-empty")) != nullptr; }));
    shoot(host, QStringLiteral("13-history-empty"));

    // A library model that cannot answer yet: the page alone, at the detail column's size.
    LibraryViewModel fresh(service, keys, keys, stores.sessionIndex, memory, rights, diarization, audio, importer, &clock);
    SpeakerActionRuns runs(&fresh);
    SpeakerDetailView::Inputs inputs;
    inputs.model = &fresh;
    inputs.runs = &runs;
    SpeakerDetailView page(bob, inputs);
    page.resize(detail()->size());
    page.show();
    ASSERT_TRUE(spinUntil([&] { return page.findChild<QWidget *>(QStringLiteral("speaker-history-error")) != nullptr; }));
    shoot(&page, QStringLiteral("14-history-unavailable"));
}

TEST_F(SpeakerLibraryScreenshotTest, MergeSheetMergingAndFailed)
{
    const auto anna = addSpeaker(QStringLiteral("Anna Lindqvist"), {1, 0}, 75);
    const auto annie = addSpeaker(QStringLiteral("Annie L."), {1, 0.1f}, 18.4);
    const auto bob = addSpeaker(QStringLiteral("Bob Okafor"), {0, 1}, 42);
    const auto rob = addSpeaker(QStringLiteral("Robert O."), {0, 1.1f}, 9.6);
    for (int day = 1; day <= 20; ++day)
        addSessionWith(day, QStringLiteral("Weekly planning %1").arg(day), {anna, annie, bob});
    openAt(1300, 720);

    // Merging: the merge rewrites every session that names Annie, one after the other, each
    // a read and a write on the store's threads; the picture is taken as soon as it runs.
    viewModel->setSelectedSpeakerIds({anna.id, annie.id});
    settle();
    action(list()->makeContextMenu({anna.id, annie.id}), QStringLiteral("speaker-menu-merge"))->trigger();
    ASSERT_TRUE(spinUntil([&] { return sheet(QStringLiteral("library-merge-sheet")) != nullptr; }));
    QDialog *dialog = sheet(QStringLiteral("library-merge-sheet"));
    settle();
    paintSettled();
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("speaker-merge-confirm")), Qt::LeftButton);
    ASSERT_TRUE(viewModel->isMerging());
    dialog->layout()->activate();
    shoot(host, QStringLiteral("15-merge-sheet-merging"), {dialog}, /*settled=*/false);
    ASSERT_TRUE(viewModel->isMerging()) << "the merge ended before the picture";
    ASSERT_TRUE(spinUntil([&] { return sheet(QStringLiteral("library-merge-sheet")) == nullptr; }));

    // Failed: the speaker memory is closed.
    viewModel->setSelectedSpeakerIds({bob.id, rob.id});
    settle();
    action(list()->makeContextMenu({bob.id, rob.id}), QStringLiteral("speaker-menu-merge"))->trigger();
    ASSERT_TRUE(spinUntil([&] { return sheet(QStringLiteral("library-merge-sheet")) != nullptr; }));
    dialog = sheet(QStringLiteral("library-merge-sheet"));
    memory->attach(nullptr);
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("speaker-merge-confirm")), Qt::LeftButton);
    auto *error = dialog->findChild<QLabel *>(QStringLiteral("speaker-merge-error"));
    ASSERT_TRUE(spinUntil([&] { return error->isVisible(); }));
    shoot(host, QStringLiteral("16-merge-sheet-failed"), {dialog});
    memory->attach(stores.sessionIndex);
    dialog->close();
}

} // namespace
