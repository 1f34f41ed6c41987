// The folder repair sheet driven for real under the offscreen platform: its states over a real
// encrypted library whose folder table the test damages (nothing to repair, two domains, a
// repair that completes), a failure and "Review Again", a stale confirmation, and a running
// repair that the sheet cannot be closed during.
#include "core/library/LibraryViewModelFixture.h"

#include "core/library/LibraryErrors.h"
#include "library/LibraryFolderRepairSheet.h"
#include "platform/OrvellaError.h"
#include "support/IndexStatements.h"
#include "support/TestGate.h"
#include "support/TestSession.h"

#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

using namespace orvella;
using namespace orvella::test;
using core::FolderRepairPreview;
using core::LibraryFolderDomain;
using State = LibraryFolderRepairSheet::State;

namespace {

// Drives the sheet over the fixture's real store. A test first writes broken folder rows, then
// calls `present()`, waits for a state and reads the widgets by object name. The sheet gets its
// two operations from `prepare()` and `repair()`, which count their calls and wait at a gate, so a
// test that closes the gate can look at a state that would otherwise pass at once.
class LibraryFolderRepairSheetTest : public LibraryViewModelFixture
{
protected:
    // Runs the statement straight on the index, under the key derived for it, so rows can be
    // written that did not come through `service`. Call it before `present()`, since the review
    // reads the table while it is being prepared.
    void damage(const QString &sql)
    {
        test::executeOnIndex(dir.path(), keys->deriveKey(core::SessionIndex::keyContext()), sql.toUtf8());
    }
    // Breaks each domain in its own way: 'bad' has bytes for a name, and 'orphan' has a plain name
    // but the parent 'gone', which is not inserted. The sheet then offers new folders for the
    // sessions and a rebuild for the speakers.
    void damageBothDomains()
    {
        const QString now = QString::number(QDateTime::currentMSecsSinceEpoch());
        // Both `%1` markers are filled by the one `arg()` call, which replaces every occurrence of
        // the lowest marker.
        damage(QStringLiteral("INSERT INTO folders(id, name, parent_id, created_at, domain) VALUES"
                              "('bad', x'00ff', NULL, %1, 'sessions'), ('orphan', 'Orphan', 'gone', %1, 'speakers')")
                   .arg(now));
    }

    // The presenter's operations over the real store, the repair held at `repairGate`.
    LibraryFolderRepairSheet::Prepare prepare()
    {
        // The lambda is no coroutine itself: it only returns the task of a static function. What
        // that task needs is passed as parameters, which live in the coroutine's frame, so nothing
        // depends on the lambda's captures after a suspension. The shared pointer keeps the store
        // alive meanwhile; the gate is a plain pointer and has to outlive the task.
        return [this]() -> QCoro::Task<QList<FolderRepairPreview>> {
            ++prepares;
            // The flag is cleared as it is read, so one review fails and the next one, from
            // "Review Again", succeeds.
            return prepareFrom(service, &prepareGate, failNextPrepare ? std::exchange(failNextPrepare, false) : false);
        };
    }
    static QCoro::Task<QList<FolderRepairPreview>> prepareFrom(std::shared_ptr<core::SessionService> store, TestGate *gate,
                                                               bool fail)
    {
        // The gate comes before the failure and before the store, so a closed gate keeps the sheet
        // loading whatever the outcome will be.
        co_await gate->pass();
        if (fail)
            throw OrvellaError(QStringLiteral("The folder table could not be read."));
        auto checking = store->foldersNeedingRepair();
        const QSet<LibraryFolderDomain> domains = co_await std::move(checking);
        QList<FolderRepairPreview> previews;
        // A QSet has no dependable order, so the domains are tried in a fixed one. With both
        // damaged, the sessions preview is first, and that is the one the picker starts on.
        for (LibraryFolderDomain domain : {LibraryFolderDomain::sessions, LibraryFolderDomain::speakers}) {
            if (!domains.contains(domain))
                continue;
            auto previewing = store->previewFolderRepair(domain);
            const FolderRepairPreview preview = co_await std::move(previewing);
            previews.append(preview);
        }
        // An intact table leaves the list empty, which the sheet shows as nothing to repair.
        co_return previews;
    }
    LibraryFolderRepairSheet::Repair repair()
    {
        return [this](FolderRepairPreview preview) -> QCoro::Task<> {
            // Counted when the sheet asks, before the gate, so a repair that is still held already
            // counts as one.
            ++repairs;
            return repairWith(service, &repairGate, preview);
        };
    }
    // The preview is taken by value: the coroutine may wait at the gate long after the caller's
    // copy has gone.
    static QCoro::Task<> repairWith(std::shared_ptr<core::SessionService> store, TestGate *gate, FolderRepairPreview preview)
    {
        co_await gate->pass();
        auto repairing = store->repairFolders(preview);
        co_await std::move(repairing);
    }

    // The sheet in a window-modal dialog over a host window, as the library window presents it.
    // `answeredFirst`: the review has answered before the dialog is shown.
    LibraryFolderRepairSheet *present(bool answeredFirst = false)
    {
        // Replacing the host deletes the earlier one together with its dialog and sheet.
        host = std::make_unique<QWidget>();
        host->resize(800, 600);
        host->show();
        dialog = new QDialog(host.get());
        dialog->setWindowModality(Qt::WindowModal);
        auto *layout = new QVBoxLayout(dialog);
        auto *content = new LibraryFolderRepairSheet(prepare(), repair(), [this] { dialog->close(); });
        layout->addWidget(content);
        // Set before the wait below, whose condition needs `sheet` and would not come true while
        // it is null.
        sheet = content;
        if (answeredFirst)
            EXPECT_TRUE(spinUntil([&] { return sheet && sheet->state() != State::loading; }));
        dialog->show();
        return content;
    }
    // The pointer is tested first because the sheet can be deleted while events are processed; the
    // wait then sees null instead of reading a dead object.
    bool waitFor(State state) { return spinUntil([&] { return sheet && sheet->state() == state; }); }
    // The name must be that of a label in the sheet, as the result is used unchecked. Hidden
    // labels are found too, so a matching text does not show that the user sees it.
    QString text(const char *name) const { return sheet->findChild<QLabel *>(QLatin1String(name))->text(); }
    QPushButton *button(const char *name) const { return sheet->findChild<QPushButton *>(QLatin1String(name)); }
    // `isVisible()` is true only when the whole chain of parents is shown, so call this after the
    // dialog is up. The texts come in the order of the names below, not of the layout, and a
    // disabled button is still listed.
    QStringList shownButtons() const
    {
        QStringList names;
        for (const char *name : {"folder-repair-cancel", "folder-repair-review-again", "confirm-folder-repair", "folder-repair-done"})
            if (button(name)->isVisible())
                names.append(button(name)->text());
        return names;
    }

    void TearDown() override
    {
        // A test that stopped at an ASSERT may have left a task waiting at a gate. Both are opened
        // first, then the widgets go, and only then does the base class take down the store they
        // work on.
        repairGate.open();
        prepareGate.open();
        host.reset();
        LibraryViewModelFixture::TearDown();
    }

    // Both gates start open, so only a test that wants to hold an operation has to close one.
    TestGate repairGate{true};
    TestGate prepareGate{true};
    bool failNextPrepare = false;
    int prepares = 0;
    int repairs = 0;
    // Owns the dialog and, through it, the sheet. The two pointers below become null when those
    // are deleted, which is why the tests accept either a null or a hidden dialog as closed.
    std::unique_ptr<QWidget> host;
    QPointer<QDialog> dialog;
    QPointer<LibraryFolderRepairSheet> sheet;
};

} // namespace

TEST_F(LibraryFolderRepairSheetTest, AnIntactLibraryHasNothingToRepair)
{
    // Held, so the sheet is seen loading however fast the store answers.
    prepareGate.close();
    present();
    EXPECT_EQ(sheet->state(), State::loading);
    prepareGate.open();
    // Opening the gate does not change the state by itself; the event loop has to run until the
    // store has answered.
    ASSERT_TRUE(waitFor(State::nothingToRepair));
    EXPECT_EQ(text("folder-repair-status"), QStringLiteral("No folders need repair."));
    EXPECT_EQ(shownButtons(), QStringList{QStringLiteral("Done")});
    button("folder-repair-done")->click();
    EXPECT_TRUE(spinUntil([&] { return !dialog || !dialog->isVisible(); }));
}

TEST_F(LibraryFolderRepairSheetTest, TwoDomainsArePickedBetweenAndOneIsRepairedPerConfirmation)
{
    damageBothDomains();
    present();
    ASSERT_TRUE(waitFor(State::preview));
    auto *picker = sheet->findChild<QComboBox *>(QStringLiteral("folder-repair-domain-picker"));
    ASSERT_TRUE(picker->isVisible());
    EXPECT_EQ(picker->count(), 2);
    EXPECT_EQ(picker->currentText(), QStringLiteral("Session Folders"));
    // Session folders cannot be read: a new empty tree.
    EXPECT_TRUE(text("folder-repair-status").startsWith(QStringLiteral("The old folder hierarchy cannot be recovered.")));
    EXPECT_EQ(shownButtons(), (QStringList{QStringLiteral("Cancel"), QStringLiteral("Create New Folders")}));
    // This test files no session, so there is none that would lose its folder.
    EXPECT_FALSE(sheet->findChild<QLabel *>(QStringLiteral("folder-repair-unmatched"))->isVisible());

    // Speaker folders are readable: rebuilt.
    sheet->setSelectedDomain(LibraryFolderDomain::speakers);
    EXPECT_TRUE(text("folder-repair-status").startsWith(QStringLiteral("Verified folder information is available")));
    EXPECT_EQ(shownButtons(), (QStringList{QStringLiteral("Cancel"), QStringLiteral("Rebuild Folders")}));

    button("confirm-folder-repair")->click();
    ASSERT_TRUE(waitFor(State::done));
    EXPECT_EQ(text("folder-repair-status"), QStringLiteral("Folders were rebuilt from verified library data."));
    EXPECT_EQ(shownButtons(), QStringList{QStringLiteral("Done")});
    EXPECT_EQ(repairs, 1);
    // Only the speaker folders were repaired.
    EXPECT_EQ(awaitTask(service->foldersNeedingRepair()), QSet<LibraryFolderDomain>{LibraryFolderDomain::sessions});
}

TEST_F(LibraryFolderRepairSheetTest, ThePickerIsShownWithItsLabelWhetherTheReviewAnswersBeforeOrAfterTheSheetIsShown)
{
    damageBothDomains();
    // In the second pass the previews arrive while the window is still hidden and `isVisible()` is
    // false for all its children. Picker and label must nevertheless come up with the dialog.
    for (const bool answeredFirst : {false, true}) {
        SCOPED_TRACE(answeredFirst ? "answered before the sheet was shown" : "answered while it was shown");
        present(answeredFirst);
        ASSERT_TRUE(waitFor(State::preview));
        auto *picker = sheet->findChild<QComboBox *>(QStringLiteral("folder-repair-domain-picker"));
        auto *label = sheet->findChild<QLabel *>(QStringLiteral("folder-repair-domain-picker-label"));
        ASSERT_NE(label, nullptr);
        EXPECT_TRUE(picker->isVisible());
        EXPECT_TRUE(label->isVisible());
        EXPECT_EQ(label->text(), QStringLiteral("Folders"));
        EXPECT_EQ(label->buddy(), picker);
        EXPECT_FALSE(sheet->findChild<QLabel *>(QStringLiteral("folder-repair-domain"))->isVisible());
        dialog->close();
        // Deletes this pass's sheet, so the next `waitFor()` cannot be met by the old one.
        host.reset();
    }
}

TEST_F(LibraryFolderRepairSheetTest, AFailureOffersReviewAgainWhichShowsThePreviewsAgain)
{
    const auto work = addFolder(QStringLiteral("Work"));
    const auto session = addSession(at(1), QStringLiteral("First"));
    // Filed while the folder table is still intact; the damage comes last, so these calls work on
    // healthy rows.
    awaitTask(service->assignSessions({session.id}, work.id));
    damage(QStringLiteral("INSERT INTO folders(id, name, parent_id, created_at, domain) VALUES('bad', x'00ff', NULL, 1, 'sessions')"));
    failNextPrepare = true;
    present();
    ASSERT_TRUE(waitFor(State::failed));
    EXPECT_EQ(text("folder-repair-status"), QStringLiteral("⚠ The folder table could not be read."));
    EXPECT_EQ(shownButtons(), (QStringList{QStringLiteral("Cancel"), QStringLiteral("Review Again")}));

    button("folder-repair-review-again")->click();
    ASSERT_TRUE(waitFor(State::preview));
    // One call that failed and one that succeeded.
    EXPECT_EQ(prepares, 2);
    // One preview: its domain as the headline, and the filed session that will be unfiled.
    EXPECT_EQ(text("folder-repair-domain"), QStringLiteral("Session Folders"));
    EXPECT_FALSE(sheet->findChild<QComboBox *>(QStringLiteral("folder-repair-domain-picker"))->isVisible());
    EXPECT_FALSE(sheet->findChild<QLabel *>(QStringLiteral("folder-repair-domain-picker-label"))->isVisible());
    EXPECT_TRUE(sheet->findChild<QLabel *>(QStringLiteral("folder-repair-unmatched"))->isVisible());
}

TEST_F(LibraryFolderRepairSheetTest, AStaleConfirmationIsIgnoredAndARunningRepairKeepsTheSheetOpen)
{
    damageBothDomains();
    present();
    ASSERT_TRUE(waitFor(State::preview));
    // Copied, because the shown preview is replaced when the other domain is selected.
    const FolderRepairPreview sessions = *sheet->shownPreview();
    // The shown preview changes; a confirmation for the old one does nothing.
    sheet->setSelectedDomain(LibraryFolderDomain::speakers);
    awaitTask(sheet->performRepair(sessions));
    EXPECT_EQ(repairs, 0);
    EXPECT_EQ(sheet->state(), State::preview);

    // Closed before the click; an open gate could let the repair finish before its running state
    // is seen.
    repairGate.close();
    button("confirm-folder-repair")->click();
    ASSERT_TRUE(waitFor(State::repairing));
    EXPECT_EQ(text("folder-repair-progress"), QStringLiteral("Preserving originals and repairing folders…"));
    EXPECT_FALSE(button("folder-repair-cancel")->isEnabled());
    EXPECT_FALSE(button("confirm-folder-repair")->isEnabled());
    // Neither Escape, nor closing, nor a second confirmation ends or repeats it.
    QTest::keyClick(dialog, Qt::Key_Escape);
    dialog->close();
    // Gives a close or deletion that was only queued the chance to happen before the dialog is
    // checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog && dialog->isVisible());
    // This time the preview is the current one, so it is the running repair that turns the call
    // away. It also returns while the gate is closed, so it does not wait for the first repair.
    awaitTask(sheet->performRepair(*sheet->shownPreview()));
    EXPECT_EQ(repairs, 1);

    repairGate.open();
    ASSERT_TRUE(waitFor(State::done));
    EXPECT_EQ(repairs, 1);
    button("folder-repair-done")->click();
    EXPECT_TRUE(spinUntil([&] { return !dialog || !dialog->isVisible(); }));
}

// Pictures of the two states that pass too quickly in the program to be taken there: the review
// being prepared and a repair running. Taken only when ORVELLA_SCREENSHOT_DIR names the folder
// that receives them.
TEST_F(LibraryFolderRepairSheetTest, PicturesOfTheReviewBeingPreparedAndOfARunningRepair)
{
    const QString folder = qEnvironmentVariable("ORVELLA_SCREENSHOT_DIR");
    if (folder.isEmpty())
        ORVELLA_SKIP_NOT_APPLICABLE() << "ORVELLA_SCREENSHOT_DIR is not set";
    ASSERT_TRUE(QDir().mkpath(folder));
    // An ASSERT inside the lambda leaves only the lambda, which therefore returns nothing; the
    // test itself goes on to the next picture.
    auto shoot = [&](const QString &name) {
        // Five rounds of 20 ms, about 100 ms, let layout and painting settle before the grab.
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QTest::qWait(20);
        }
        const QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
        ASSERT_TRUE(dialog->grab().save(path)) << path.toStdString();
        // A grab is measured in device pixels: at a ratio of 2, a dialog of 560 by 300 gives a
        // picture of 1120 by 600.
        EXPECT_EQ(QImage(path).size(), dialog->size() * dialog->devicePixelRatio()) << name.toStdString();
    };
    damageBothDomains();
    prepareGate.close();
    present();
    dialog->resize(560, 300);
    ASSERT_EQ(sheet->state(), State::loading);
    shoot(QStringLiteral("folder-repair-loading"));

    prepareGate.open();
    ASSERT_TRUE(waitFor(State::preview));
    repairGate.close();
    button("confirm-folder-repair")->click();
    ASSERT_TRUE(waitFor(State::repairing));
    shoot(QStringLiteral("folder-repair-repairing"));
    // The held repair is let through and finished before the test ends.
    repairGate.open();
    ASSERT_TRUE(waitFor(State::done));
}
