// Windows by identifier: one window per identifier, closing and reopening, contents, sizes
// and the saved geometry of restorable windows.
#include "app/WindowRegistry.h"
#include "core/ui/UserFacingWindowPolicy.h"
#include "menubar/WindowRoleAccessor.h"
#include "platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace orvella;

namespace {

// Opens, closes and reopens real widgets through a registry that saves geometry to an ini file in
// a temporary folder, fresh for each test. Three scenes cover the variants: "about" takes its size
// from its content, "library" has a default size and restores its geometry, and "recovery-restore"
// has a default size but restores nothing. Closed windows are deleted through posted events, and
// no event loop runs here, so the tests deliver those events themselves before looking at the
// result. The registry keeps a plain pointer to the defaults and therefore has to go first.
class WindowRegistryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        defaults = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("defaults.ini")));
        registry = std::make_unique<WindowRegistry>(defaults.get());
        registry->registerScene(scene(QStringLiteral("about"), QSize(), true, false));
        registry->registerScene(scene(QStringLiteral("library"), QSize(640, 480), false, true));
        registry->registerScene(scene(QStringLiteral("recovery-restore"), QSize(500, 400), false, false));
    }

    // Destroys the registry while its defaults still exist, then delivers the pending deletions so
    // that no window of this test lingers into the next one.
    void TearDown() override
    {
        registry.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    static WindowRegistry::Scene scene(const QString &identifier, QSize size, bool followsContent, bool restores)
    {
        WindowRegistry::Scene s;
        s.identifier = identifier;
        s.title = identifier.toUpper();
        s.defaultSize = size;
        s.sizeFollowsContent = followsContent;
        s.restoresGeometry = restores;
        return s;
    }

    // Closes the window and carries out its deferred deletion at once, so pointers to it or its
    // children dangle afterwards. The assertion returns from this helper only; the calling test
    // goes on after a failure.
    void closeAndFlush(const QString &identifier)
    {
        QWidget *window = registry->window(identifier);
        ASSERT_NE(window, nullptr);
        window->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<WindowRegistry> registry;
};

} // namespace

TEST_F(WindowRegistryTest, OpeningCreatesOnceThenRaises)
{
    QSignalSpy opened(registry.get(), &WindowRegistry::windowOpened);
    QWidget *first = registry->open(QStringLiteral("about"));
    ASSERT_NE(first, nullptr);
    // Hiding is not closing: the registry still holds the window, so the next open must show the
    // same widget again without a second windowOpened.
    first->hide();
    QWidget *second = registry->open(QStringLiteral("about"));
    EXPECT_EQ(second, first);
    EXPECT_TRUE(second->isVisible());
    EXPECT_EQ(opened.count(), 1);
    EXPECT_EQ(first->objectName(), QStringLiteral("about"));
    EXPECT_EQ(first->windowTitle(), QStringLiteral("ABOUT"));
    EXPECT_EQ(registry->openWindows(), QStringList{QStringLiteral("about")});
    // An identifier without a registered scene yields null and creates no window.
    EXPECT_EQ(registry->open(QStringLiteral("no-such-window")), nullptr);
}

TEST_F(WindowRegistryTest, ClosingForgetsTheWindowAndTellsWhenNoneRemains)
{
    QSignalSpy closed(registry.get(), &WindowRegistry::windowClosed);
    QSignalSpy last(registry.get(), &WindowRegistry::lastWindowClosed);
    // A QPointer turns null when its object is destroyed, which proves that the window was really
    // deleted and not merely dropped from the registry.
    QPointer<QWidget> about = registry->open(QStringLiteral("about"));
    registry->open(QStringLiteral("library"));

    closeAndFlush(QStringLiteral("about"));
    EXPECT_TRUE(about.isNull());
    EXPECT_EQ(registry->window(QStringLiteral("about")), nullptr);
    ASSERT_EQ(closed.count(), 1);
    EXPECT_EQ(closed.at(0).at(0).toString(), QStringLiteral("about"));
    // The library window is still open, so the signal for the last window must wait until that one
    // closes too.
    EXPECT_EQ(last.count(), 0);

    closeAndFlush(QStringLiteral("library"));
    EXPECT_EQ(closed.count(), 2);
    EXPECT_EQ(last.count(), 1);

    // The next opening makes a new window.
    EXPECT_NE(registry->open(QStringLiteral("about")), nullptr);
    EXPECT_EQ(registry->openWindows(), QStringList{QStringLiteral("about")});
}

TEST_F(WindowRegistryTest, AWindowDeletedWithoutClosingIsNoLongerOpen)
{
    QSignalSpy closed(registry.get(), &WindowRegistry::windowClosed);
    // Deleted directly, so no close event is sent and no flush is needed. The registry has to
    // notice the destruction itself and still report windowClosed once.
    delete registry->open(QStringLiteral("about"));
    EXPECT_EQ(closed.count(), 1);
    EXPECT_TRUE(registry->openWindows().isEmpty());
}

TEST_F(WindowRegistryTest, ContentFactoryIsUsedAndCanBeReplaced)
{
    // The factory returns a new, parentless widget. The object name lets the test find it among
    // the window's children.
    registry->setContentFactory(QStringLiteral("about"), [] {
        auto *label = new QLabel(QStringLiteral("first"));
        label->setObjectName(QStringLiteral("content"));
        return label;
    });
    QWidget *window = registry->open(QStringLiteral("about"));
    auto *label = window->findChild<QLabel *>(QStringLiteral("content"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("first"));
    // The window's size follows its content and cannot be changed by the user.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_GE(window->width(), label->sizeHint().width());

    registry->setContentFactory(QStringLiteral("about"), [] {
        auto *label = new QLabel(QStringLiteral("second"));
        label->setObjectName(QStringLiteral("content"));
        return label;
    });
    // The label pointer is still valid because replacing the factory does not touch the open
    // window; the new factory is first used at the next opening.
    EXPECT_EQ(label->text(), QStringLiteral("first")) << "an open window keeps its content";
    closeAndFlush(QStringLiteral("about"));
    // The old window and label were deleted by the flush, so the pointer is taken anew before
    // anything is read through it.
    window = registry->open(QStringLiteral("about"));
    EXPECT_EQ(window->findChild<QLabel *>(QStringLiteral("content"))->text(), QStringLiteral("second"));
}

// Three openings give two entries, because the second "about" only raises the existing window. The
// preparer refers to the local list, so nothing may be opened after the test body ends.
TEST_F(WindowRegistryTest, PreparerSeesEachNewWindowBeforeItIsShown)
{
    QStringList prepared;
    registry->setWindowPreparer([&](const QString &identifier, QWidget *window) {
        EXPECT_FALSE(window->isVisible());
        prepared.append(identifier);
    });
    registry->open(QStringLiteral("about"));
    registry->open(QStringLiteral("about"));
    registry->open(QStringLiteral("library"));
    EXPECT_EQ(prepared, (QStringList{QStringLiteral("about"), QStringLiteral("library")}));
}

// Both windows are resized before closing. The library comes back at 700 x 520 instead of its
// default 640 x 480, while the other returns to its default 500 x 400 and leaves no key in the
// defaults.
TEST_F(WindowRegistryTest, OnlyRestorableWindowsGetTheirGeometryBack)
{
    QWidget *library = registry->open(QStringLiteral("library"));
    EXPECT_EQ(library->size(), QSize(640, 480));
    library->resize(700, 520);
    closeAndFlush(QStringLiteral("library"));
    EXPECT_TRUE(defaults->contains(WindowRegistry::geometryKey(QStringLiteral("library"))));
    EXPECT_EQ(registry->open(QStringLiteral("library"))->size(), QSize(700, 520));

    QWidget *restore = registry->open(QStringLiteral("recovery-restore"));
    EXPECT_EQ(restore->size(), QSize(500, 400));
    restore->resize(600, 450);
    closeAndFlush(QStringLiteral("recovery-restore"));
    EXPECT_FALSE(defaults->contains(WindowRegistry::geometryKey(QStringLiteral("recovery-restore"))));
    EXPECT_EQ(registry->open(QStringLiteral("recovery-restore"))->size(), QSize(500, 400));
}

TEST_F(WindowRegistryTest, AWindowMarkedNotRestorableKeepsNoGeometry)
{
    // The library's scene allows restoring, but the mark set on the window itself wins. The
    // preparer is the place for it, since it runs on each new window before it is shown.
    registry->setWindowPreparer([](const QString &, QWidget *window) { setWindowNotRestorable(window); });
    registry->open(QStringLiteral("library"))->resize(700, 520);
    closeAndFlush(QStringLiteral("library"));
    EXPECT_FALSE(defaults->contains(WindowRegistry::geometryKey(QStringLiteral("library"))));
}

// The facts come from a static call that is given no registry, so the first expectation also
// depends on earlier tests having left no window behind. One open window is enough to turn the
// answer, and closing it turns it back.
TEST_F(WindowRegistryTest, OpenWindowsAreUserFacing)
{
    EXPECT_TRUE(core::UserFacingWindowPolicy::shouldDemoteToAccessory(WindowRegistry::applicationWindowFacts()));
    registry->open(QStringLiteral("about"));
    EXPECT_FALSE(core::UserFacingWindowPolicy::shouldDemoteToAccessory(WindowRegistry::applicationWindowFacts()));
    closeAndFlush(QStringLiteral("about"));
    EXPECT_TRUE(core::UserFacingWindowPolicy::shouldDemoteToAccessory(WindowRegistry::applicationWindowFacts()));
}
