/*
 * Tests the migration window through its widgets, found by object name, and compares what they
 * show with the model behind the view. One long walk uses the real key service, a keyring entry of
 * its own and an empty data folder, and ends by opening the library under the key it stored. The
 * shorter tests use the scripted service for layout, result texts, the Escape key and input from
 * assistive technology. A step change replaces what is on screen, so a test waits for the new step
 * before it looks up widgets by name.
 */
#include "core/keys/BiometricSecurityManager.h"
#include "core/keys/EnvelopeMigrationService.h"
#include "core/keys/MasterKeyStore.h"
#include "core/keys/RecoveryKey.h"
#include "core/library/LibraryStartup.h"
#include "protection/AdaptiveActionFooter.h"
#include "protection/DesktopRecoveryPlatform.h"
#include "protection/EncryptionMigrationView.h"

#include "support/ScriptedMigrationService.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

using namespace orvella;
using orvella::test::ScriptedMigrationService;
using Step = EncryptionMigrationModel::StepKind;

namespace {

// Records a failure with the missing name and returns null; it does not stop the test. Code that
// expects a widget to be absent has to call findChild() itself.
template<typename T = QWidget>
T *find(QWidget &root, const QString &name)
{
    T *widget = root.findChild<T *>(name);
    EXPECT_TRUE(widget) << "no " << name.toStdString();
    return widget;
}

QPushButton *visibleButton(QWidget &root, const QString &name)
{
    // Several buttons in the tree may carry one name, so the first visible match is taken.
    // isVisible() is false below a window that isn't shown, so show() must come first.
    for (auto *button : root.findChildren<QPushButton *>(name)) {
        if (button->isVisible())
            return button;
    }
    ADD_FAILURE() << "no visible " << name.toStdString();
    return nullptr;
}

bool waitForStep(EncryptionMigrationView &view, Step kind)
{
    const bool reached = QTest::qWaitFor([&] { return view.model()->step().kind == kind; }, 10000);
    // Carries out deletions the view has put off, so a later search by name can't return a widget
    // that is about to go. Events still queued are then processed as well.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    return reached;
}

void typeInto(QWidget &root, const QString &name, const QString &text)
{
    auto *field = find<QLineEdit>(root, name);
    // Typed keys add to the text already there, so the field is emptied first; otherwise a
    // corrected word would follow the wrong one.
    field->clear();
    QTest::keyClicks(field, text);
}

} // namespace

// A first start: no library, no key. The user walks through every step against the real key
// service and the test session's keyring; afterwards the library opens under the new key.
TEST(EncryptionMigrationWalkTest, AFreshInstallationReachesAReadyLibrary)
{
    QTemporaryDir data;
    // A random name for each run keeps this key apart from other entries in the keyring.
    core::MasterKeyStore keys(QStringLiteral("com.orvella.app.qa.test.%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces)));
    core::EnvelopeMigrationService service(&keys, data.path());
    ASSERT_EQ(QCoro::waitFor(service.bootstrapDecision(false)), core::FreshRecoveryBootstrapDecision::encryptionSetupRequired);

    QStringList exits;
    // The view is on the heap so the test can delete it before its end and check that this reports
    // no further exit.
    auto *view = new EncryptionMigrationView(&service, {[&] { exits.append(QStringLiteral("close")); },
                                                        [&] { exits.append(QStringLiteral("complete")); }});
    view->resize(500, 460);
    view->show();

    // Intro.
    EXPECT_EQ(find<QLabel>(*view, QStringLiteral("migration-header-title"))->text(), QStringLiteral("Protect Your Library"));
    visibleButton(*view, QStringLiteral("encryption-migration-continue"))->click();
    ASSERT_TRUE(waitForStep(*view, Step::recoveryWords));

    // The words: 24 cells, numbered row by row in four columns.
    const QStringList words = view->model()->step().words;
    ASSERT_EQ(words.size(), 24);
    auto *grid = find<RecoveryWordGrid>(*view, QStringLiteral("recovery-word-grid"));
    EXPECT_EQ(grid->columns(), 4);
    // Object names count from zero and the spoken labels from one, so "recovery-word-5" is read as
    // word 6.
    EXPECT_EQ(find(*view, QStringLiteral("recovery-word-5"))->accessibleName(),
              QStringLiteral("Word 6: ") + words[5]);

    // Copy puts the words on the clipboard marked secret for password-manager-aware histories.
    visibleButton(*view, QStringLiteral("recovery-copy"))->click();
    const QMimeData *clip = QGuiApplication::clipboard()->mimeData();
    ASSERT_TRUE(clip);
    EXPECT_TRUE(clip->text().contains(QStringLiteral("24. ") + words[23]));
    EXPECT_EQ(clip->data(QString::fromLatin1(desktoprecovery::kPasswordManagerHintFormat)), QByteArray("secret"));
    EXPECT_EQ(find(*view, QStringLiteral("recovery-feedback"))->accessibleName(), QStringLiteral("Copied"));
    // Takes the recovery words off the session's clipboard. The clipboard owns the data behind
    // clip, so that pointer must not be used after this.
    QGuiApplication::clipboard()->clear();

    visibleButton(*view, QStringLiteral("recovery-continue"))->click();
    ASSERT_TRUE(waitForStep(*view, Step::confirmWords));
    const QList<int> positions = view->model()->step().sampledIndices;
    ASSERT_EQ(positions.size(), 3);
    EXPECT_TRUE(find<QLineEdit>(*view, QStringLiteral("confirmation-field-0"))->hasFocus());
    auto *confirm = visibleButton(*view, QStringLiteral("confirm-and-migrate"));
    EXPECT_FALSE(confirm->isEnabled());
    for (int r = 0; r < 3; ++r) {
        // Positions count from zero and the labels from one: position 2 is shown as "Word #3".
        EXPECT_EQ(find<QLabel>(*view, QStringLiteral("confirmation-label-%1").arg(r))->text(),
                  QStringLiteral("Word #%1").arg(positions[r] + 1));
    }

    // A wrong word: back to the check, entries kept, red notice.
    typeInto(*view, QStringLiteral("confirmation-field-0"), words[positions[0]]);
    typeInto(*view, QStringLiteral("confirmation-field-1"), QStringLiteral("zzzz"));
    typeInto(*view, QStringLiteral("confirmation-field-2"), words[positions[2]]);
    visibleButton(*view, QStringLiteral("confirm-and-migrate"))->click();
    // The error is awaited before the step, because the check also started from confirmWords; the
    // step alone wouldn't show that the words had been compared.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->confirmationError(); }, 10000));
    ASSERT_TRUE(waitForStep(*view, Step::confirmWords));
    EXPECT_EQ(find<QLineEdit>(*view, QStringLiteral("confirmation-field-1"))->text(), QStringLiteral("zzzz"));
    EXPECT_EQ(find(*view, QStringLiteral("confirmation-notice"))->accessibleName(),
              QStringLiteral("One or more words don't match. Check your notes and try again."));
    EXPECT_FALSE(keys.cachedMasterKey()) << "a failed check stored the key";

    // The right words, typed with stray capitals and spaces.
    typeInto(*view, QStringLiteral("confirmation-field-1"), QStringLiteral("  ") + words[positions[1]].toUpper() + QStringLiteral(" "));
    // Return in the middle field is enough to submit; neither the last field nor the button is
    // needed.
    QTest::keyClick(find<QLineEdit>(*view, QStringLiteral("confirmation-field-1")), Qt::Key_Return);
    ASSERT_TRUE(waitForStep(*view, Step::done));
    EXPECT_EQ(find(*view, QStringLiteral("migration-verified"))->accessibleName(), QStringLiteral("0 items verified and secured."));
    // Searches directly, since find() would record a failure for the missing widget that is
    // expected here.
    EXPECT_FALSE(view->findChild<QWidget *>(QStringLiteral("migration-unreadable")));

    visibleButton(*view, QStringLiteral("migration-done"))->click();
    EXPECT_EQ(exits, (QStringList{QStringLiteral("close"), QStringLiteral("complete")}));
    delete view;
    EXPECT_EQ(exits.size(), 2);

    // The library is ready: the bootstrap finds it so, and it opens under the stored key.
    EXPECT_EQ(QCoro::waitFor(service.bootstrapDecision(true)), core::FreshRecoveryBootstrapDecision::libraryReady);
    // Turning the stored key back into words must give the list shown at the start, which proves
    // that the user wrote down the key in use.
    EXPECT_EQ(core::RecoveryKey::wordsForKey(QCoro::waitFor(keys.readMasterKey())), words);
    auto security = std::make_shared<core::BiometricSecurityManager>(&keys);
    // The security manager is initialized before the library is opened with it.
    QCoro::waitFor(security->initialize());
    const core::EncryptedLibraryStores stores = QCoro::waitFor(core::LibraryStartup::open(data.path(), security, nullptr));
    EXPECT_TRUE(stores.sessionIndex);
    // Removes the entry this run made, which would otherwise stay in the keyring after the
    // temporary folder is gone.
    QCoro::waitFor(keys.deleteMasterKey());
}

TEST(EncryptionMigrationViewTest, WordGridFollowsTheWidthAndFooterStacksWhenNarrow)
{
    // Declared before the view that holds a pointer to it, so it is destroyed after the view.
    ScriptedMigrationService service;
    EncryptionMigrationView view(&service, {[] {}, [] {}});
    view.resize(500, 460);
    view.show();
    visibleButton(view, QStringLiteral("encryption-migration-continue"))->click();
    ASSERT_TRUE(waitForStep(view, Step::recoveryWords));
    auto *grid = find<RecoveryWordGrid>(view, QStringLiteral("recovery-word-grid"));
    // The width reaches the grid through layout, so the column count is awaited and not read
    // straight after the step change.
    ASSERT_TRUE(QTest::qWaitFor([&] { return grid->columns() == 4; }, 2000));

    auto *footer = find<AdaptiveActionFooter>(view, QStringLiteral("adaptive-action-footer"));
    EXPECT_FALSE(footer->isStacked());
    // Narrow: the frame's column gives the grid less than 400 points.
    grid->resize(380, grid->height());
    ASSERT_TRUE(QTest::qWaitFor([&] { return grid->columns() == 2; }, 2000));
    // Applies the pending layout now, so that y() returns the new positions of the cells.
    grid->layout()->activate();
    // Cell 2 sits in the second row of the two-column grid.
    EXPECT_GT(find(view, QStringLiteral("recovery-word-2"))->y(), find(view, QStringLiteral("recovery-word-1"))->y());
    grid->resize(420, grid->height());
    ASSERT_TRUE(QTest::qWaitFor([&] { return grid->columns() == 4; }, 2000));
    grid->layout()->activate();
    // With four columns, cells 0 to 3 share the first row, so both cells are at the same height
    // again.
    EXPECT_EQ(find(view, QStringLiteral("recovery-word-2"))->y(), find(view, QStringLiteral("recovery-word-1"))->y());
}

TEST(EncryptionMigrationViewTest, DoneShowsUnreadableItemsOnlyWhenThereAreSome)
{
    ScriptedMigrationService service;
    service.report.verifiedItems = {QStringLiteral("a"), QStringLiteral("b")};
    // One unreadable item beside two verified ones checks the singular and the plural wording in a
    // single run.
    service.report.unreadableItems = {QStringLiteral("c")};
    EncryptionMigrationView view(&service, {[] {}, [] {}});
    view.show();
    visibleButton(view, QStringLiteral("encryption-migration-continue"))->click();
    ASSERT_TRUE(waitForStep(view, Step::recoveryWords));
    visibleButton(view, QStringLiteral("recovery-continue"))->click();
    // No wait is needed after the click on continue: the model moves to the confirmation step
    // within the call, and its positions can be read at once.
    for (int r = 0; r < 3; ++r)
        typeInto(view, QStringLiteral("confirmation-field-%1").arg(r), service.words[view.model()->step().sampledIndices[r]]);
    visibleButton(view, QStringLiteral("confirm-and-migrate"))->click();
    ASSERT_TRUE(waitForStep(view, Step::done));
    EXPECT_EQ(find(view, QStringLiteral("migration-verified"))->accessibleName(), QStringLiteral("2 items verified and secured."));
    EXPECT_EQ(find(view, QStringLiteral("migration-unreadable"))->accessibleName(),
              QStringLiteral("1 item was already unreadable and remains in Library warnings."));
}

TEST(EncryptionMigrationViewTest, EscapeOnTheIntroIsNotNow)
{
    ScriptedMigrationService service;
    QStringList exits;
    EncryptionMigrationView view(&service, {[&] { exits.append(QStringLiteral("close")); }, [&] { exits.append(QStringLiteral("complete")); }});
    view.show();
    // A widget gets keyboard focus only in the active window, so the view is activated before
    // setFocus().
    QApplication::setActiveWindow(&view);
    visibleButton(view, QStringLiteral("encryption-migration-continue"))->setFocus();
    QTest::keyClick(visibleButton(view, QStringLiteral("encryption-migration-continue")), Qt::Key_Escape);
    EXPECT_EQ(exits, QStringList{QStringLiteral("close")});
}

TEST(EncryptionMigrationViewTest, ConfirmationWordsSetByAssistiveTechnologyCount)
{
    ScriptedMigrationService service;
    EncryptionMigrationView view(&service, {[] {}, [] {}});
    view.show();
    visibleButton(view, QStringLiteral("encryption-migration-continue"))->click();
    ASSERT_TRUE(waitForStep(view, Step::recoveryWords));
    visibleButton(view, QStringLiteral("recovery-continue"))->click();
    ASSERT_TRUE(waitForStep(view, Step::confirmWords));
    for (int r = 0; r < 3; ++r) {
        // What a screen reader's "set text contents" does: it never types.
        auto *field = find<QLineEdit>(view, QStringLiteral("confirmation-field-%1").arg(r));
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(field);
        // Replacing the text takes both interfaces: one to edit and one to tell how long the
        // present text is.
        ASSERT_TRUE(accessible && accessible->editableTextInterface() && accessible->textInterface());
        // Replacing from 0 to the character count swaps the whole content, without any key event
        // reaching the field.
        accessible->editableTextInterface()->replaceText(0, accessible->textInterface()->characterCount(),
                                                         service.words[view.model()->step().sampledIndices[r]]);
    }
    EXPECT_EQ(view.model()->confirmationEntries().size(), 3);
    // The button does nothing while the model lacks an entry, so reaching the done step proves
    // that all three words arrived there.
    visibleButton(view, QStringLiteral("confirm-and-migrate"))->click();
    EXPECT_TRUE(waitForStep(view, Step::done)) << "the words the assistive technology entered were taken";
}
