// The library window's Escape-out-of-settings and space-bar keys: the guards as a table, and
// the keys driven for real under the offscreen platform over a real encrypted library.
#include "LibraryViewFixture.h"

#include "library/LibraryKeyCatchers.h"

#include <QComboBox>
#include <QDialog>
#include <QKeySequenceEdit>
#include <QListWidget>
#include <QMenu>
#include <QTest>

using namespace orvella;
using namespace orvella::test;
using core::LibrarySection;
using core::LibrarySidebarItem;
using core::LibrarySmartViewKind;

namespace {

// Checks which presses of Space and Escape the library window takes, first by calling the two
// guard functions with made-up facts, then by sending keys to widgets in a shown window. A hook
// set in SetUp creates the catchers for the window, so a driven test calls makeView() and then
// showActive(). countToggles() connects to the view, so it also comes after makeView(). Playback
// is observed through the request the view publishes, and each driven test also checks that its
// catcher is installed only while there is something for it to do.
class LibraryKeyCatchersTest : public LibraryViewFixture
{
protected:
    void SetUp() override
    {
        // The base set-up runs first, so nothing it does to the factories can replace the hook set
        // after it.
        LibraryViewFixture::SetUp();
        factories.installCommands = [this](LibraryView &window) { catchers = new LibraryKeyCatchers(window); };
    }

    // ASSERT_TRUE returns from the function it stands in, so this helper must stay void; a failed
    // activation is recorded and ends the helper, not the test that called it.
    void showActive()
    {
        showAndLoad();
        // The space guard refuses a window that is not active, so showing the window is not
        // enough.
        host->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(host));
    }

    int toggles() const { return toggleCount; }
    void countToggles()
    {
        // The slot reads the view's current request, which may be empty and is checked before its
        // command. A change to another command or to no request is not counted, nor is one made
        // before this connection.
        QObject::connect(view, &LibraryView::playbackRequestChanged, view, [this] {
            if (view->playbackRequest() && view->playbackRequest()->command == SessionViewerPlaybackCommand::toggle())
                ++toggleCount;
        });
    }

    // Becomes null when the catchers are destroyed, so the fixture never holds a dangling pointer
    // to them.
    QPointer<LibraryKeyCatchers> catchers;
    // Never reset within a test: the expectations compare the running total, so a press that must
    // do nothing leaves it as it was.
    int toggleCount = 0;
};

// Holds the ingredients of a key event as plain values, so that rows can be copied into a table
// and the QKeyEvent is built only in the loop.
struct Press
{
    Qt::Key code;
    Qt::KeyboardModifiers modifiers;
    QString text;
    bool repeat;
};
// The default text is empty, which is enough for Escape; a space that should toggle must be given
// its " ", as the "no text" row shows.
Press key(Qt::Key code, Qt::KeyboardModifiers modifiers = Qt::NoModifier, const QString &text = QString(), bool repeat = false)
{
    return Press{code, modifiers, text, repeat};
}

} // namespace

TEST(LibraryKeyGuardsTest, SpaceAndEscapeTakeOnlyThePressesMeantForThem)
{
    // The facts in which both keys are taken. Those not set here stay at their defaults, and the
    // first row of each table relies on none of them blocking.
    LibraryKeyFacts clear;
    clear.eventInWindow = true;
    clear.windowIsActive = true;
    // Changes a copy, so each row differs from the clear facts in one point and a failure names
    // the one condition behind it.
    auto with = [&](auto change) {
        LibraryKeyFacts facts = clear;
        change(facts);
        return facts;
    };
    const QString space = QStringLiteral(" ");
    struct Case
    {
        const char *name;
        Press press;
        LibraryKeyFacts facts;
        // The expected answer of the guard under test; in the Escape table it means that the key
        // is taken.
        bool toggles;
    };
    // The keypad modifier is let through while Shift, Control, Alt and Meta each refuse. An
    // auto-repeated press is refused as well, so holding the bar down does not flip playback over
    // and over.
    const Case spaceCases[] = {
        {"bare space", key(Qt::Key_Space, Qt::NoModifier, space), clear, true},
        {"space on the keypad", key(Qt::Key_Space, Qt::KeypadModifier, space), clear, true},
        {"held down", key(Qt::Key_Space, Qt::NoModifier, space, true), clear, false},
        {"shift", key(Qt::Key_Space, Qt::ShiftModifier, space), clear, false},
        {"control", key(Qt::Key_Space, Qt::ControlModifier, space), clear, false},
        {"alt", key(Qt::Key_Space, Qt::AltModifier, space), clear, false},
        {"meta", key(Qt::Key_Space, Qt::MetaModifier, space), clear, false},
        {"no text", key(Qt::Key_Space), clear, false},
        {"another window active", key(Qt::Key_Space, Qt::NoModifier, space), with([](auto &f) { f.windowIsActive = false; }), false},
        {"meant for another window", key(Qt::Key_Space, Qt::NoModifier, space), with([](auto &f) { f.eventInWindow = false; }), false},
        {"sheet or modal", key(Qt::Key_Space, Qt::NoModifier, space), with([](auto &f) { f.sheetOrModal = true; }), false},
        {"menu open", key(Qt::Key_Space, Qt::NoModifier, space), with([](auto &f) { f.popupOpen = true; }), false},
        {"text or control focused", key(Qt::Key_Space, Qt::NoModifier, space), with([](auto &f) { f.focusBlocksSpace = true; }), false},
    };
    for (const Case &c : spaceCases) {
        SCOPED_TRACE(c.name);
        const QKeyEvent event(QEvent::KeyPress, c.press.code, c.press.modifiers, c.press.text, c.press.repeat);
        EXPECT_EQ(librarySpaceTogglesPlayback(event, c.facts), c.toggles);
    }
    // Escape is less strict than Space: Shift does not stop it, nor does a focus that blocks the
    // space bar. Only a focus that records shortcuts keeps it.
    const Case escapeCases[] = {
        {"escape", key(Qt::Key_Escape), clear, true},
        {"shift escape", key(Qt::Key_Escape, Qt::ShiftModifier), clear, true},
        {"escape in text entry", key(Qt::Key_Escape), with([](auto &f) { f.focusBlocksSpace = true; }), true},
        {"shortcut recorder", key(Qt::Key_Escape), with([](auto &f) { f.focusRecordsShortcut = true; }), false},
        {"sheet or modal", key(Qt::Key_Escape), with([](auto &f) { f.sheetOrModal = true; }), false},
        {"menu open", key(Qt::Key_Escape), with([](auto &f) { f.popupOpen = true; }), false},
        {"another window", key(Qt::Key_Escape), with([](auto &f) { f.eventInWindow = false; }), false},
        {"another key", key(Qt::Key_Space, Qt::NoModifier, space), clear, false},
    };
    for (const Case &c : escapeCases) {
        SCOPED_TRACE(c.name);
        const QKeyEvent event(QEvent::KeyPress, c.press.code, c.press.modifiers, c.press.text, c.press.repeat);
        EXPECT_EQ(librarySettingsEscapeTakesKey(event, c.facts), c.toggles);
    }
}

TEST_F(LibraryKeyCatchersTest, SpaceTogglesPlaybackUnlessTextAControlOrASheetHasIt)
{
    const auto session = addSession(at(1), QStringLiteral("Talk"));
    makeView();
    showActive();
    countToggles();
    EXPECT_FALSE(catchers->isSpaceCatcherInstalled()) << "nothing is shown yet";
    viewModel->selectSessions({session.id});
    settle();
    ASSERT_TRUE(catchers->isSpaceCatcherInstalled());
    auto *field = view->findChild<QLineEdit *>(QStringLiteral("stand-in-viewer-field"));
    auto *button = view->findChild<QPushButton *>(QStringLiteral("stand-in-viewer-button"));
    ASSERT_TRUE(field && button);
    // Placed inside the viewer so that its keys belong to the library window. A child added to a
    // parent already on screen stays hidden until it is shown itself.
    auto *list = new QListWidget(view->findChild<QWidget *>(QStringLiteral("stand-in-viewer")));
    list->addItem(QStringLiteral("row"));
    list->show();

    // A list (like the sidebar's outline) does not take the space bar.
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Space);
    EXPECT_EQ(toggles(), 1);
    QTest::keyClick(list, Qt::Key_Space, Qt::ShiftModifier);
    EXPECT_EQ(toggles(), 1);

    // In a text field it types a space.
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Space);
    EXPECT_EQ(field->text(), QStringLiteral(" "));
    EXPECT_EQ(toggles(), 1);

    // On a button it presses the button.
    int clicks = 0;
    // Clicks are counted too, because an unchanged toggle total would also result if the key were
    // swallowed before it reached the button.
    QObject::connect(button, &QPushButton::clicked, button, [&] { ++clicks; });
    button->setFocus();
    QTest::keyClick(button, Qt::Key_Space);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(toggles(), 1);

    // A sheet over the window keeps the key.
    list->setFocus();
    auto *sheet = new QDialog(view);
    // Modality has to be set before the dialog is shown; Qt does not apply a change to a visible
    // window.
    sheet->setWindowModality(Qt::WindowModal);
    sheet->show();
    settle();
    // The same list and key toggled playback at the start, so the open sheet is what makes the
    // difference.
    QTest::keyClick(list, Qt::Key_Space);
    EXPECT_EQ(toggles(), 1);
    delete sheet;
    settle();

    // No session shown: the catcher goes.
    viewModel->selectSessions({});
    settle();
    EXPECT_FALSE(catchers->isSpaceCatcherInstalled());
}

TEST_F(LibraryKeyCatchersTest, EscapeLeavesTheSettingsFromAnyFocusButTheShortcutRecorderAndSheets)
{
    makeView();
    showActive();
    auto enterSettings = [&] {
        viewModel->setSelectedSidebarItem(LibrarySidebarItem::settings());
        settle();
    };
    auto *recorder = new QKeySequenceEdit(view->findChild<QWidget *>(QStringLiteral("library-content-column")));
    auto *entry = new QLineEdit(view->findChild<QWidget *>(QStringLiteral("library-content-column")));
    recorder->show();
    entry->show();
    EXPECT_FALSE(catchers->isEscapeCatcherInstalled());

    enterSettings();
    ASSERT_TRUE(catchers->isEscapeCatcherInstalled());
    // The shortcut recorder keeps its Escape.
    recorder->setFocus();
    QTest::keyClick(recorder, Qt::Key_Escape);
    EXPECT_EQ(view->pane(), core::LibraryWorkspacePane::settings);

    // A sheet keeps it too.
    auto *sheet = new QDialog(view);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->show();
    settle();
    QTest::keyClick(entry, Qt::Key_Escape);
    EXPECT_EQ(view->pane(), core::LibraryWorkspacePane::settings);
    delete sheet;
    settle();

    // From a text entry, Shift+Escape included, it leaves.
    entry->setFocus();
    // One press covers two rules: neither the text focus nor the Shift modifier keeps Escape from
    // leaving the settings.
    QTest::keyClick(entry, Qt::Key_Escape, Qt::ShiftModifier);
    settle();
    EXPECT_EQ(view->pane(), core::LibraryWorkspacePane::sessions);
    EXPECT_FALSE(catchers->isEscapeCatcherInstalled());
}
