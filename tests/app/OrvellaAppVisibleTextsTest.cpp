// The words the user reads: every window the application opens by identifier, the library
// window in each settings category and the tray menu show nothing that names another desktop's
// facilities (this program runs on Linux desktops: the keyring, the file manager, the sound
// settings).
#include "OrvellaAppLibraryFixture.h"

#include "app/SettingsTab.h"
#include "app/WindowRegistry.h"
#include "BuildConfig.h"
#include "core/support/FeedbackClient.h"
#include "menubar/SupportBundleCommands.h"
#include "menubar/UpdaterController.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTabBar>
#include <QTextEdit>

using namespace orvella;
using namespace orvella::test;

namespace {

// Collects the texts of the actions and, depth first, those of their submenus. Empty strings are
// kept, which does no harm because none of the searched words can match them.
void addActionTexts(const QList<QAction *> &actions, QStringList &texts)
{
    for (const QAction *action : actions) {
        texts << action->text() << action->toolTip() << action->iconText() << action->statusTip();
        // A plain item has no menu, which ends the recursion.
        if (action->menu())
            addActionTexts(action->menu()->actions(), texts);
    }
}

// Walks the model's rows and columns from the given parent down through the children. An invalid
// parent stands for the root, so callers start with an empty index.
void addModelTexts(const QAbstractItemModel *model, const QModelIndex &parent, QStringList &texts)
{
    for (int row = 0; row < model->rowCount(parent); ++row) {
        for (int column = 0; column < model->columnCount(parent); ++column) {
            const QModelIndex index = model->index(row, column, parent);
            // A role without data yields an invalid variant, which turns into an empty string and
            // is dropped later by visibleTexts.
            for (int role : {int(Qt::DisplayRole), int(Qt::ToolTipRole), int(Qt::AccessibleTextRole)})
                texts << index.data(role).toString();
            // By Qt's convention the children of a row hang under its first column, so descending
            // from the others as well could read the same children twice.
            if (column == 0)
                addModelTexts(model, index, texts);
        }
    }
}

// Every text a widget and its children show or tell a screen reader.
QStringList visibleTexts(const QWidget *top)
{
    QStringList texts{top->windowTitle()};
    // findChildren leaves out the widget it is called on, so the window itself is put in first.
    // Hidden children are included, which means that texts not on screen at the moment are
    // searched too.
    QList<const QWidget *> widgets{top};
    for (const QWidget *child : top->findChildren<QWidget *>())
        widgets << child;
    for (const QWidget *widget : widgets) {
        texts << widget->toolTip() << widget->accessibleName() << widget->accessibleDescription() << widget->statusTip();
        addActionTexts(widget->actions(), texts);
        // The type checks are independent and not a chain, so adding a widget type cannot take
        // another type's texts away.
        if (auto *label = qobject_cast<const QLabel *>(widget))
            texts << label->text();
        if (auto *button = qobject_cast<const QAbstractButton *>(widget))
            texts << button->text();
        if (auto *line = qobject_cast<const QLineEdit *>(widget))
            texts << line->text() << line->placeholderText();
        if (auto *edit = qobject_cast<const QTextEdit *>(widget))
            texts << edit->toPlainText() << edit->placeholderText();
        if (auto *edit = qobject_cast<const QPlainTextEdit *>(widget))
            texts << edit->toPlainText() << edit->placeholderText();
        if (auto *group = qobject_cast<const QGroupBox *>(widget))
            texts << group->title();
        if (auto *combo = qobject_cast<const QComboBox *>(widget))
            for (int i = 0; i < combo->count(); ++i)
                texts << combo->itemText(i);
        if (auto *tabs = qobject_cast<const QTabBar *>(widget))
            for (int i = 0; i < tabs->count(); ++i)
                texts << tabs->tabText(i) << tabs->tabToolTip(i);
        // A view may have no model yet; the walk needs one.
        if (auto *view = qobject_cast<const QAbstractItemView *>(widget); view && view->model())
            addModelTexts(view->model(), {}, texts);
    }
    // In Qt a null string equals an empty one, so this removes both kinds. A list that is empty
    // afterwards means the window had no text at all.
    texts.removeAll(QString());
    return texts;
}

// Compiled once on first use and shared by the checks. The word boundaries let "Docker" pass while
// "Dock" is caught, and case is ignored, so "dock" is caught as well.
const QRegularExpression &otherDesktopWords()
{
    static const QRegularExpression words(
        QStringLiteral("\\b(Finder|Keychain|Dock|System Settings|System Preferences|iCloud|Screen Recording|Touch ID|macOS|your Mac|this Mac)\\b"),
        QRegularExpression::CaseInsensitiveOption);
    return words;
}

class OrvellaAppVisibleTextsTest : public OrvellaAppDoublesFixture
{
protected:
    // Fails for an empty list too, since a search through no texts would succeed without having
    // checked anything. The fatal assertion leaves only this helper, so the calling test goes on
    // with its next window.
    void expectNoOtherDesktopWords(const QString &where, const QStringList &texts)
    {
        ASSERT_FALSE(texts.isEmpty()) << where.toStdString();
        for (const QString &text : texts)
            EXPECT_FALSE(otherDesktopWords().match(text).hasMatch()) << where.toStdString() << ": " << text.toStdString();
    }
};

} // namespace

// Reads the tray menu, then the registered windows, then the library in each settings category.
// Taking the identifiers from the registry means that a newly registered window is covered without
// a change here.
TEST_F(OrvellaAppVisibleTextsTest, NoWindowNamesAnotherDesktopsFacilities)
{
    startApp({.trayAvailable = true, .waitUntilLibraryIsReady = true, .standardDelegate = false,
              .appStateEnvironment = [this] { return doublesAppState(); }});
    settle();
    expectNoOtherDesktopWords(QStringLiteral("tray menu"), [&] {
        QStringList texts;
        addActionTexts(app->trayMenu()->actions(), texts);
        return texts;
    }());

    const QStringList identifiers = app->windows()->identifiers();
    ASSERT_TRUE(identifiers.contains(QStringLiteral("library")));
    ASSERT_TRUE(identifiers.contains(QStringLiteral("permissions")));
    int shown = 0;
    for (const QString &identifier : identifiers) {
        // A window may delete itself while events are processed. The guarded pointer then becomes
        // null, where a plain one would dangle.
        QPointer<QWidget> window = app->windows()->open(identifier);
        ASSERT_NE(window, nullptr) << identifier.toStdString();
        // Read once before events run and once after, because a window can fill in or change its
        // texts only when the loop turns.
        expectNoOtherDesktopWords(identifier, visibleTexts(window));
        settle();
        // A window with nothing to do in this state closes itself (the download progress
        // without a download); what it showed first was read above.
        if (window) {
            expectNoOtherDesktopWords(identifier, visibleTexts(window));
            ++shown;
        }
    }
    // Allows for at most two windows that close themselves; if more vanish, the second reading has
    // missed too much.
    EXPECT_GE(shown, identifiers.size() - 2);

    // The library window in each settings category.
    for (SettingsTab tab : allSettingsTabs()) {
        // The tab has to be pending before the flag is set, because the flag starts the opening
        // that consumes it.
        app->appState()->pendingLibrarySettingsTab = tab;
        app->appState()->setShouldOpenLibrary(true);
        settle();
        QWidget *library = app->windows()->window(QStringLiteral("library"));
        ASSERT_NE(library, nullptr);
        expectNoOtherDesktopWords(QStringLiteral("library settings ") + settingsTabRawValue(tab), visibleTexts(library));
    }
}

// A screen reader announces each settings section by a word the user knows, never by the
// identifier the code finds it with.
TEST_F(OrvellaAppVisibleTextsTest, EverySettingsSectionIsAnnouncedByAWord)
{
    startApp({.trayAvailable = true, .waitUntilLibraryIsReady = true, .standardDelegate = false,
              .appStateEnvironment = [this] { return doublesAppState(); }});
    settle();
    // Counted so that the test cannot pass by finding no section at all.
    int sections = 0;
    for (SettingsTab tab : allSettingsTabs()) {
        SCOPED_TRACE(settingsTabRawValue(tab).toStdString());
        app->appState()->pendingLibrarySettingsTab = tab;
        app->appState()->setShouldOpenLibrary(true);
        settle();
        QWidget *library = app->windows()->window(QStringLiteral("library"));
        ASSERT_NE(library, nullptr);
        for (const QGroupBox *section : library->findChildren<QGroupBox *>()) {
            // Skips sections that belong to a category not being shown. The question is asked
            // relative to the library, so the answer does not depend on the library window itself
            // being on screen.
            if (!section->isVisibleTo(library))
                continue;
            ++sections;
            EXPECT_FALSE(section->accessibleName().isEmpty()) << section->objectName().toStdString();
            // An accessible name equal to the object name means that the internal identifier would
            // be read aloud.
            EXPECT_NE(section->accessibleName().toStdString(), section->objectName().toStdString());
        }
    }
    EXPECT_GT(sections, 0);
}

namespace {

// What a screen reader hears of every item of `menu` and its submenus, through the interfaces
// the accessibility bus serves: a blank name is a fault.
void expectNamedMenuItems(QMenu *menu, const QString &where)
{
    // Qt keeps and owns the interface it returns, so nothing here deletes it.
    QAccessibleInterface *interface = QAccessible::queryAccessibleInterface(menu);
    ASSERT_NE(interface, nullptr) << where.toStdString();
    EXPECT_FALSE(interface->text(QAccessible::Name).trimmed().isEmpty()) << where.toStdString() << ": a menu without a name";
    for (int i = 0; i < interface->childCount(); ++i) {
        QAccessibleInterface *item = interface->child(i);
        ASSERT_NE(item, nullptr) << where.toStdString();
        // A separator has nothing to announce, so a missing name is accepted for it.
        if (item->role() == QAccessible::Separator)
            continue;
        EXPECT_FALSE(item->text(QAccessible::Name).trimmed().isEmpty())
            << where.toStdString() << ": item " << i << " has no name";
    }
    // The submenus are reached through the actions and not through the accessible children, and
    // the path of titles is extended on the way, so a failure tells which submenu it is in.
    for (QAction *action : menu->actions()) {
        if (action->menu())
            expectNamedMenuItems(action->menu(), where + QStringLiteral(" › ") + action->menu()->title());
    }
}

// Tells widgets the user operates from labels and containers. A scroll bar is a slider by
// inheritance and has to be excluded by name, or the bars of every scrolling page would need a
// name.
bool isControl(const QWidget *widget)
{
    return qobject_cast<const QAbstractButton *>(widget) || qobject_cast<const QComboBox *>(widget)
           || qobject_cast<const QLineEdit *>(widget) || qobject_cast<const QAbstractSpinBox *>(widget)
           || (qobject_cast<const QAbstractSlider *>(widget) && !qobject_cast<const QScrollBar *>(widget))
           || qobject_cast<const QPlainTextEdit *>(widget)
           || qobject_cast<const QTextEdit *>(widget) || qobject_cast<const QAbstractItemView *>(widget);
}

} // namespace

// Every menu item of the library window and the tray, and every control of every settings
// category, has a name that says what it is; a picker is named by what it chooses, not by its
// current choice; text meant to be read (the agent command path, the JSON example) is readable.
TEST_F(OrvellaAppVisibleTextsTest, EveryMenuItemAndSettingsControlIsNamedForScreenReaders)
{
    startApp({.trayAvailable = true, .waitUntilLibraryIsReady = true, .standardDelegate = false,
              .appStateEnvironment = [this] { return doublesAppState(); }});
    settle();
    expectNamedMenuItems(app->trayMenu(), QStringLiteral("tray menu"));

    app->openLibraryWindow();
    settle();
    QWidget *library = app->windows()->window(QStringLiteral("library"));
    ASSERT_NE(library, nullptr);
    auto *bar = library->findChild<QMenuBar *>();
    ASSERT_NE(bar, nullptr);
    int menus = 0;
    for (QAction *title : bar->actions()) {
        // An entry of the bar without a menu has no items to check and does not count toward the
        // minimum below.
        if (!title->menu())
            continue;
        ++menus;
        // Menus fill themselves as they open.
        emit title->menu()->aboutToShow();
        expectNamedMenuItems(title->menu(), title->menu()->title());
    }
    // A lower bound, so that the loop cannot succeed on an empty menu bar while further menus may
    // still be added.
    EXPECT_GE(menus, 4);

    int controls = 0;
    int pickers = 0;
    for (SettingsTab tab : allSettingsTabs()) {
        SCOPED_TRACE(settingsTabRawValue(tab).toStdString());
        app->appState()->pendingLibrarySettingsTab = tab;
        app->appState()->setShouldOpenLibrary(true);
        settle();
        library = app->windows()->window(QStringLiteral("library"));
        ASSERT_NE(library, nullptr);
        // The children are searched again for each tab, since the visible controls change with the
        // category.
        for (QWidget *widget : library->findChildren<QWidget *>()) {
            if (!isControl(widget) || !widget->isVisibleTo(library))
                continue;
            QAccessibleInterface *interface = QAccessible::queryAccessibleInterface(widget);
            ASSERT_NE(interface, nullptr);
            const QString name = interface->text(QAccessible::Name).trimmed();
            ++controls;
            EXPECT_FALSE(name.isEmpty()) << widget->metaObject()->className() << " " << widget->objectName().toStdString();
            // Only pickers with an accessible name of their own take part in the stricter check;
            // the others still need a name that is not empty.
            if (auto *picker = qobject_cast<QComboBox *>(widget); picker && !picker->accessibleName().isEmpty()) {
                ++pickers;
                EXPECT_EQ(name, picker->accessibleName()) << picker->objectName().toStdString() << " is read by its choice";
                // The current choice has to remain available as the description, so giving the
                // picker a fixed name does not hide its value from the listener.
                EXPECT_EQ(interface->text(QAccessible::Description), picker->currentText()) << picker->objectName().toStdString();
            }
        }
        for (const char *readable : {"mcpCommandPath", "mcpJsonExample"}) {
            auto *field = library->findChild<QWidget *>(QLatin1String(readable));
            // These fields do not have to exist in every category, so a missing one is skipped and
            // not reported as a failure.
            if (!field)
                continue;
            QAccessibleInterface *interface = QAccessible::queryAccessibleInterface(field);
            ASSERT_NE(interface, nullptr);
            EXPECT_FALSE(interface->text(QAccessible::Name).isEmpty()) << readable;
            // A name alone would only announce the field. The text interface is what lets a screen
            // reader go through its contents, and the length check below makes sure there are
            // contents to read.
            ASSERT_NE(interface->textInterface(), nullptr) << readable << " cannot be read, only copied";
            EXPECT_GT(interface->textInterface()->characterCount(), 10) << readable;
        }
    }
    // Both minimums protect against a search that matches little or nothing, in which case the
    // checks inside the loop would hardly have run.
    EXPECT_GT(controls, 20);
    EXPECT_GT(pickers, 3);

    // The Output format picker in particular.
    app->appState()->pendingLibrarySettingsTab = SettingsTab::Output;
    app->appState()->setShouldOpenLibrary(true);
    settle();
    library = app->windows()->window(QStringLiteral("library"));
    auto *format = library->findChild<QComboBox *>(QStringLiteral("outputFormatPicker"));
    ASSERT_NE(format, nullptr);
    // Pins one concrete result: the picker is announced as "Format" and not as the format
    // currently chosen in it.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(format)->text(QAccessible::Name), QStringLiteral("Format"));
}

// A command this build can never run is not offered (a menu shows no reason for a grey item):
// "Check for Updates…" in the tray and in Help without an update feed (the Updates settings say
// why), the diagnostics commands without a support key, "Send Feedback…" without a feedback
// service.
TEST_F(OrvellaAppVisibleTextsTest, ABuildWithoutAFeedOrSupportKeySaysSoWhereTheUserLooks)
{
    startApp({.trayAvailable = true, .waitUntilLibraryIsReady = true, .standardDelegate = false,
              .appStateEnvironment = [this] { return doublesAppState(); }});
    settle();
    UpdaterController *updater = app->updaterController();
    ASSERT_NE(updater, nullptr);
    // The expectations are derived from the build's own configuration, so the same test holds for
    // a build with a feed and for one without. The next check ties this value to the key compiled
    // in.
    const bool noFeed = !updater->hasUpdateFeed();
    EXPECT_EQ(noFeed, QByteArray(ORVELLA_UPDATE_PUBLIC_KEY).isEmpty());

    // Gives the menu the signal it gets before opening, so that items refreshed at that moment are
    // current when they are read.
    emit app->trayMenu()->aboutToShow();
    const auto trayRow = [&](const char *name) -> QAction * {
        for (QAction *action : app->trayMenu()->actions())
            if (action->objectName() == QLatin1String(name))
                return action;
        return nullptr;
    };
    ASSERT_NE(trayRow("menu-bar-check-for-updates"), nullptr);
    for (QAction *item : {trayRow("menu-bar-check-for-updates"), app->checkForUpdatesAction()})
        EXPECT_EQ(item->isVisible(), !noFeed) << item->objectName().toStdString();

    const bool noFeedbackService = !core::FeedbackClient::hasDefaultEndpoint();
    EXPECT_EQ(noFeedbackService, QByteArray(ORVELLA_FEEDBACK_ENDPOINT).isEmpty());
    // Unlike the update row, which exists and is only hidden, the feedback row is expected to be
    // missing from the tray menu altogether.
    EXPECT_EQ(trayRow("menu-bar-send-feedback") != nullptr, !noFeedbackService);

    app->appState()->pendingLibrarySettingsTab = SettingsTab::Updates;
    app->appState()->setShouldOpenLibrary(true);
    settle();
    QWidget *library = app->windows()->window(QStringLiteral("library"));
    ASSERT_NE(library, nullptr);
    auto *note = library->findChild<QLabel *>(QStringLiteral("settings-updates-no-feed"));
    // A note that was not created and one that is hidden both count as not shown, so either way of
    // leaving it out is accepted.
    EXPECT_EQ(note != nullptr && note->isVisibleTo(library), noFeed);
    if (note) {
        EXPECT_EQ(note->text(), UpdaterController::noUpdateFeedText());
    }

    const bool noSupportKey = !core::SupportBundleExporter().isAvailable();
    for (QAction *item : {app->supportBundleCommands()->submitAction(), app->supportBundleCommands()->exportAction()})
        EXPECT_EQ(item->isVisible(), !noSupportKey) << item->objectName().toStdString();

    // The window's Help menu offers what the build can do.
    QMenuBar *bar = library->findChild<QMenuBar *>();
    ASSERT_NE(bar, nullptr);
    QStringList helpItems;
    for (QAction *top : bar->actions()) {
        // The ampersand marks the keyboard mnemonic and is removed before comparing. text()
        // returns a copy, so the menu's own title is not changed.
        if (top->menu() && top->text().remove(QLatin1Char('&')) == QLatin1String("Help")) {
            for (QAction *item : top->menu()->actions())
                if (item->isVisible() && !item->isSeparator())
                    helpItems << item->text();
        }
    }
    // The whole list is printed on failure, because a changed label and a missing item would
    // otherwise look the same.
    EXPECT_EQ(helpItems.contains(QStringLiteral("Check for Updates…")), !noFeed) << helpItems.join(u'|').toStdString();
    EXPECT_EQ(helpItems.contains(QStringLiteral("Export Diagnostics…")), !noSupportKey) << helpItems.join(u'|').toStdString();
    EXPECT_EQ(helpItems.contains(QStringLiteral("Send Feedback…")), !noFeedbackService) << helpItems.join(u'|').toStdString();
}
