/*
 * Tests the whole sidebar column inside a real window: its layout, width memory, folder editor
 * sheet, blocked-delete alert, folder export and row symbols. Most tests change the view model or
 * trigger a widget and then check that the other side followed, since the model's pending editor
 * and blocked target decide which sheet or alert is up. Exports and folder creation finish
 * asynchronously and sheets and alerts go away late, so these are awaited with spinUntil() before
 * the next check.
 */
#include "SidebarTestFixture.h"

#include "platform/AppRuntimeIdentity.h"
#include "support/ScriptedDialogPresenter.h"
#include "support/SymbolShapes.h"
#include "sidebar/LibrarySidebar.h"
#include "sidebar/LibrarySidebarItemDelegate.h"
#include "sidebar/LibrarySidebarOutlineModel.h"

#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>

using namespace orvella;
using namespace orvella::core;
using namespace orvella::test;

namespace {

// The window owns the sidebar, which is why the sidebar is a plain pointer. Both go before the
// inherited model and defaults they use.
class LibrarySidebarTest : public SidebarFixture
{
protected:
    // Call this after adding folders and sessions, since it loads before it builds the column. The
    // window has no layout, so the sidebar keeps the geometry given here, 300 wide, until a test
    // resizes it.
    void makeSidebar(QWidget *dock = nullptr)
    {
        load();
        window = std::make_unique<QWidget>();
        window->resize(400, 800);
        sidebar = new LibrarySidebar(model.get(), dock, defaults.get(), window.get());
        sidebar->setCatalogReady(true);
        sidebar->setGeometry(0, 0, 300, 800);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    QString selectedRowID() const
    {
        const auto rows = sidebar->outline()->selectionModel()->selectedRows();
        return rows.isEmpty() ? QString() : rows.first().data(LibrarySidebarOutlineModel::NodeIDRole).toString();
    }
    // Null while no sheet is up, which the tests use to see that one has closed.
    LibraryFolderEditorSheet *sheet() const { return sidebar->folderEditorSheet(); }

    std::unique_ptr<QWidget> window;
    LibrarySidebar *sidebar = nullptr;
};

} // namespace

// Checks the vertical order and the sizes with a dock of known height, so that the outline's share
// can be worked out.
TEST_F(LibrarySidebarTest, ColumnStacksTheBrandTheOutlineAndTheDock)
{
    auto *dock = new QWidget;
    dock->setObjectName(QStringLiteral("activity-dock"));
    dock->setFixedHeight(120);
    makeSidebar(dock);
    auto *lockup = sidebar->findChild<QWidget *>(QStringLiteral("library-brand-lockup"));
    ASSERT_NE(lockup, nullptr);
    EXPECT_EQ(lockup->accessibleName(), AppRuntimeIdentity::current().productName);
    EXPECT_EQ(sidebar->findChild<QLabel *>(QStringLiteral("library-brand-name"))->text(), AppRuntimeIdentity::current().productName);
    // The mark is drawn from its SVG picture at the label's size, not left transparent.
    const QImage mark = sidebar->findChild<QLabel *>(QStringLiteral("library-brand-mark"))->pixmap().toImage();
    ASSERT_FALSE(mark.isNull());
    // Measured in device-independent pixels, so the check also holds on a screen with a scale
    // factor above 1.
    EXPECT_EQ(mark.deviceIndependentSize().toSize(), QSize(44, 44));
    int covered = 0;
    for (int y = 0; y < mark.height(); ++y)
        for (int x = 0; x < mark.width(); ++x)
            covered += qAlpha(mark.pixel(x, y)) > 0 ? 1 : 0;
    // At a scale of 1 the mark has 1936 pixels, so more than 484 must be at least partly opaque.
    // An empty pixmap of the right size would pass the size check but fail here.
    EXPECT_GT(covered, mark.width() * mark.height() / 4) << covered << " of " << mark.width() * mark.height();

    // The dock keeps its height at the bottom; the outline takes what is left.
    EXPECT_EQ(dock->parentWidget(), sidebar);
    EXPECT_EQ(dock->height(), 120);
    // QRect::bottom() is the last row inside the rectangle, so a column 800 high ends at 799. The
    // same offset explains the added 1 two lines below.
    EXPECT_EQ(dock->geometry().bottom(), sidebar->height() - 1);
    EXPECT_GT(sidebar->outline()->height(), 400);
    EXPECT_EQ(sidebar->outline()->geometry().bottom() + 1, dock->geometry().top());
    EXPECT_EQ(sidebar->focusProxy(), sidebar->outline());
}

// Resizes the column as a splitter would and checks that the reported and the stored width stay
// equal.
TEST_F(LibrarySidebarTest, ColumnWidthIsClampedAndRememberedBeyondOnePixel)
{
    makeSidebar();
    const QString key = QLatin1String(LibrarySidebarPreferences::widthKey);
    EXPECT_EQ(sidebar->sidebarWidth(), 300); // 300 was applied while the window showed
    struct Case
    {
        int requested;
        double stored;
    };
    // The order matters, since each step is compared with the width kept by the one before. After
    // 200 is clamped to 268, a request for 269 is only one pixel away and changes nothing, whereas
    // 290 is stored. The reported width is thus the remembered one, not the widget's actual width.
    for (const auto c : {Case{500, 360}, Case{200, 268}, Case{269, 268}, Case{290, 290}}) {
        sidebar->resize(c.requested, 800);
        EXPECT_EQ(defaults->value(key).toDouble(), c.stored) << c.requested;
        EXPECT_EQ(sidebar->sidebarWidth(), c.stored) << c.requested;
    }
    // A new column starts from the stored width.
    LibrarySidebar again(model.get(), nullptr, defaults.get());
    EXPECT_EQ(again.sidebarWidth(), 290);
}

// Choosing a folder opens its ancestors and saves that state, while smart views and settings leave
// the defaults untouched. The missing key is the proof that nothing was written.
TEST_F(LibrarySidebarTest, SelectingANestedFolderRevealsItAndOtherItemsWriteNothing)
{
    const auto work = addFolder(QStringLiteral("Work"));
    const auto clients = addFolder(QStringLiteral("Clients"), work.id);
    const auto acme = addFolder(QStringLiteral("Acme"), clients.id);
    makeSidebar();
    const QString key = QLatin1String(LibrarySidebarPreferences::disclosureStateKey);
    EXPECT_FALSE(defaults->contains(key)) << "the first selection is a smart view";

    for (const auto &item : {LibrarySidebarItem::smartView(LibrarySection::speakers, LibrarySmartViewKind::unfiled),
                             LibrarySidebarItem::settings()}) {
        model->setSelectedSidebarItem(item);
        EXPECT_FALSE(defaults->contains(key));
    }

    // As the Go menu or a route would: the model selects a folder deep inside collapsed ones.
    model->setSelectedSidebarItem(LibrarySidebarItem::folder(LibraryFolderDomain::sessions, acme.id));
    QStringList expected{work.id, clients.id};
    expected.sort();
    EXPECT_EQ(storedDisclosure(), expected);
    EXPECT_EQ(selectedRowID(), folderRow(acme.id));
    // Only the folders above the selected one are opened; the selected folder itself stays closed.
    EXPECT_FALSE(sidebar->outline()->isExpanded(sidebar->outline()->outlineModel()->indexOf(folderRow(acme.id))));

    // A top-level folder has no ancestors; the state is still saved.
    defaults->remove(key);
    model->setSelectedSidebarItem(LibrarySidebarItem::folder(LibraryFolderDomain::sessions, work.id));
    // The removed key comes back with both ids, because the outline still holds Work and Clients
    // as open and saves its full state.
    EXPECT_EQ(storedDisclosure(), expected);
}

// The sheet follows the model's pending editor: a request opens it, and a finished or cancelled
// request closes it.
TEST_F(LibrarySidebarTest, FolderEditorSheetCreatesRenamesAndIsDismissed)
{
    const auto work = addFolder(QStringLiteral("Work"));
    makeSidebar();
    model->requestCreateFolder(LibraryFolderDomain::sessions, work.id);
    ASSERT_NE(sheet(), nullptr);
    EXPECT_TRUE(sheet()->isVisible());
    EXPECT_EQ(sheet()->windowModality(), Qt::WindowModal);
    auto *field = sheet()->findChild<QLineEdit *>(QStringLiteral("folder-editor-name"));
    EXPECT_EQ(field->placeholderText(), QStringLiteral("Folder Name"));

    // Before the library is ready the name is dropped and the sheet stays.
    sidebar->setCatalogReady(false);
    QTest::keyClicks(field, QStringLiteral("Clients"));
    QTest::keyClick(field, Qt::Key_Return);
    // Nothing should happen here, so a short pause lets a wrongly started creation show up before
    // the checks.
    QTest::qWait(20);
    EXPECT_TRUE(model->pendingFolderEditor());
    EXPECT_TRUE(model->folders(LibraryFolderDomain::sessions, work.id).isEmpty());

    sidebar->setCatalogReady(true);
    // Only Return is sent again. The text typed before must still be in the field, as the new
    // folder's name shows.
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return model->folders(LibraryFolderDomain::sessions, work.id).size() == 1; }));
    EXPECT_FALSE(model->pendingFolderEditor());
    EXPECT_EQ(model->folders(LibraryFolderDomain::sessions, work.id).first().name, QStringLiteral("Clients"));
    // Awaited so that the rename below gets a sheet of its own and not the one that is closing.
    ASSERT_TRUE(spinUntil([&] { return sheet() == nullptr; })) << "the model's answer closes the sheet";

    // Rename starts from the current name; Cancel ends the model's request.
    model->requestRenameFolder(LibraryFolderDomain::sessions, work.id);
    ASSERT_NE(sheet(), nullptr);
    EXPECT_EQ(sheet()->findChild<QLineEdit *>(QStringLiteral("folder-editor-name"))->text(), QStringLiteral("Work"));
    EXPECT_EQ(sheet()->findChild<QPushButton *>(QStringLiteral("folder-editor-confirm"))->text(), QStringLiteral("Rename"));
    QTest::mouseClick(sheet()->findChild<QPushButton *>(QStringLiteral("folder-editor-cancel")), Qt::LeftButton);
    // The model's request ends at once with the click, while the sheet may take a little longer to
    // go.
    EXPECT_FALSE(model->pendingFolderEditor());
    ASSERT_TRUE(spinUntil([&] { return sheet() == nullptr; }));
}

// The alert is driven by the target in the model alone, so it can be tested without any real
// folder or deletion.
TEST_F(LibrarySidebarTest, BlockedDeleteAlertNamesTheFolderAndOkClearsTheTarget)
{
    makeSidebar();
    struct Case
    {
        LibraryFolderTarget target;
        QString title;
        QString message;
    };
    // The names carry quotes, markup and a %1, which would be damaged by rich text display or by a
    // second round of placeholder substitution. The domain decides whether the message speaks of
    // sessions or speakers.
    const QList<Case> cases{
        {{LibraryFolderDomain::sessions, QStringLiteral("f1"), QStringLiteral("My \"Best\" <b>Folder</b>")},
         QStringLiteral("The folder \"My \"Best\" <b>Folder</b>\" can't be deleted."),
         QStringLiteral("Remove the sessions or subfolders inside this folder, then try again.")},
        {{LibraryFolderDomain::speakers, QStringLiteral("f2"), QStringLiteral("Team %1")},
         QStringLiteral("The folder \"Team %1\" can't be deleted."),
         QStringLiteral("Remove the speakers or subfolders inside this folder, then try again.")},
    };
    for (const auto &c : cases) {
        model->setBlockedFolderDelete(c.target);
        EXPECT_TRUE(sidebar->blockedDeletePresented());
        QMessageBox *alert = sidebar->blockedDeleteAlert();
        ASSERT_NE(alert, nullptr);
        EXPECT_TRUE(alert->isVisible());
        EXPECT_EQ(alert->text(), c.title);
        EXPECT_EQ(alert->textFormat(), Qt::PlainText);
        EXPECT_EQ(alert->informativeText(), c.message);
        EXPECT_EQ(sidebar->blockedDeleteTitle(), c.title);
        auto *ok = alert->findChild<QPushButton *>(QStringLiteral("blocked-delete-ok"));
        ASSERT_NE(ok, nullptr);
        EXPECT_EQ(ok->text(), QStringLiteral("OK"));
        QTest::mouseClick(ok, Qt::LeftButton);
        EXPECT_FALSE(model->blockedFolderDelete());
        EXPECT_FALSE(sidebar->blockedDeletePresented());
        EXPECT_EQ(sidebar->blockedDeleteTitle(), QString());
        // The alert goes away after the click has returned, so the loop waits for that. Otherwise
        // the next case could be handed the old alert.
        ASSERT_TRUE(spinUntil([&] { return sidebar->blockedDeleteAlert() == nullptr; }));
    }
    // Asking for the alert without a target in the model shows nothing.
    sidebar->setBlockedDeletePresented(true);
    EXPECT_EQ(sidebar->blockedDeleteAlert(), nullptr) << "only the model brings the alert";
}

TEST_F(LibrarySidebarTest, ExportFolderFromTheMenuWritesTheFolderWhereTheUserChooses)
{
    const auto work = addFolder(QStringLiteral("Work"));
    addFiledSession(QStringLiteral("Standup"), work.id);
    // An unfiled session that must stay out of the export. Without it, an export of the whole
    // library could also leave just one file.
    addFiledSession(QStringLiteral("Elsewhere"), std::nullopt, 2);
    ScriptedDialogPresenter dialogs;
    QTemporaryDir destination;
    // Prepares the answer to the file dialog, so the export gets its destination without a user.
    dialogs.answerFile(destination.path());
    model->setDialogPresenter(&dialogs);
    makeSidebar();
    std::unique_ptr<QMenu> menu(sidebar->outline()->makeMenu(*sidebar->outline()->outlineModel()->tree().node(folderRow(work.id))));
    findAction(menu.get(), QStringLiteral("Markdown"))->trigger();
    // Waits for a file as well as the folder, since the folder has to exist before anything can be
    // written into it.
    ASSERT_TRUE(spinUntil([&] { return QDir(destination.filePath(QStringLiteral("Work"))).exists()
                                       && !QDir(destination.filePath(QStringLiteral("Work"))).entryList(QDir::Files).isEmpty(); }));
    const QStringList files = QDir(destination.filePath(QStringLiteral("Work"))).entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    EXPECT_TRUE(files.first().startsWith(QStringLiteral("Standup"))) << files.first().toStdString();
    EXPECT_TRUE(files.first().endsWith(QStringLiteral(".md")));
    EXPECT_EQ(model->errorMessage(), std::nullopt);
}

// Draws the symbol of each row and compares the pictures, so that a name with no drawing or with
// the drawing of another symbol is found.
TEST_F(LibrarySidebarTest, EveryRowShowsTheSymbolItsModelNames)
{
    const auto work = addFolder(QStringLiteral("Work"));
    addFiledSession(QStringLiteral("Planning"), work.id);
    makeSidebar();
    auto *delegate = qobject_cast<LibrarySidebarItemDelegate *>(sidebar->outline()->itemDelegate());
    ASSERT_NE(delegate, nullptr);

    // The symbol names come from the outline's model, row by row.
    QHash<QString, QImage> shapes;
    const QAbstractItemModel *model = sidebar->outline()->model();
    // Held in a std::function because the lambda calls itself to walk down the tree. It reads row
    // data directly, so collapsed rows are visited too.
    std::function<void(const QModelIndex &)> visit = [&](const QModelIndex &parent) {
        for (int row = 0; row < model->rowCount(parent); ++row) {
            const QModelIndex index = model->index(row, 0, parent);
            const QString name = index.data(LibrarySidebarOutlineModel::SystemImageRole).toString();
            // Each symbol name is drawn once, however many rows share it, and rows that name no
            // symbol are skipped.
            if (!name.isEmpty() && !shapes.contains(name))
                shapes.insert(name, symbolShape(delegate->symbolIcon(name), 14));
            visit(index);
        }
    };
    visit(QModelIndex());
    // Sections, smart views and a folder.
    EXPECT_TRUE(shapes.contains(QStringLiteral("folder")));
    EXPECT_TRUE(shapes.contains(QStringLiteral("tray.full")));
    EXPECT_TRUE(shapes.contains(QStringLiteral("tray")));
    EXPECT_GE(shapes.size(), 5);
    const QImage information = informationShape(14);
    for (auto it = shapes.cbegin(); it != shapes.cend(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        EXPECT_TRUE(isMappedSymbol(it.key()));
        ASSERT_FALSE(it.value().isNull());
        EXPECT_FALSE(isBlankShape(it.value()));
        EXPECT_NE(it.value(), information);
        // Compares each symbol only with those before it in the hash, so every pair is checked
        // once and none with itself; five symbols make ten comparisons. The hash is not changed
        // meanwhile, so its order stays the same.
        for (auto other = shapes.cbegin(); other != it; ++other)
            EXPECT_NE(it.value(), other.value()) << "looks like " << other.key().toStdString();
    }
}
