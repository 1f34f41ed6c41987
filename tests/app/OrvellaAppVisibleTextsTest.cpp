// The words the user reads: every window the application opens by identifier, the library
// window in each settings category and the tray menu show nothing that names another desktop's
// facilities (this program runs on Linux desktops: the keyring, the file manager, the sound
// settings).
#include "OrvellaAppLibraryFixture.h"

#include "app/SettingsTab.h"
#include "app/WindowRegistry.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QTabBar>
#include <QTextEdit>

using namespace orvella;
using namespace orvella::test;

namespace {

void addActionTexts(const QList<QAction *> &actions, QStringList &texts)
{
    for (const QAction *action : actions) {
        texts << action->text() << action->toolTip() << action->iconText() << action->statusTip();
        if (action->menu())
            addActionTexts(action->menu()->actions(), texts);
    }
}

void addModelTexts(const QAbstractItemModel *model, const QModelIndex &parent, QStringList &texts)
{
    for (int row = 0; row < model->rowCount(parent); ++row) {
        for (int column = 0; column < model->columnCount(parent); ++column) {
            const QModelIndex index = model->index(row, column, parent);
            for (int role : {int(Qt::DisplayRole), int(Qt::ToolTipRole), int(Qt::AccessibleTextRole)})
                texts << index.data(role).toString();
            if (column == 0)
                addModelTexts(model, index, texts);
        }
    }
}

// Every text a widget and its children show or tell a screen reader.
QStringList visibleTexts(const QWidget *top)
{
    QStringList texts{top->windowTitle()};
    QList<const QWidget *> widgets{top};
    for (const QWidget *child : top->findChildren<QWidget *>())
        widgets << child;
    for (const QWidget *widget : widgets) {
        texts << widget->toolTip() << widget->accessibleName() << widget->accessibleDescription() << widget->statusTip();
        addActionTexts(widget->actions(), texts);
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
        if (auto *view = qobject_cast<const QAbstractItemView *>(widget); view && view->model())
            addModelTexts(view->model(), {}, texts);
    }
    texts.removeAll(QString());
    return texts;
}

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
    void expectNoOtherDesktopWords(const QString &where, const QStringList &texts)
    {
        ASSERT_FALSE(texts.isEmpty()) << where.toStdString();
        for (const QString &text : texts)
            EXPECT_FALSE(otherDesktopWords().match(text).hasMatch()) << where.toStdString() << ": " << text.toStdString();
    }
};

} // namespace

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
        QPointer<QWidget> window = app->windows()->open(identifier);
        ASSERT_NE(window, nullptr) << identifier.toStdString();
        expectNoOtherDesktopWords(identifier, visibleTexts(window));
        settle();
        // A window with nothing to do in this state closes itself (the download progress
        // without a download); what it showed first was read above.
        if (window) {
            expectNoOtherDesktopWords(identifier, visibleTexts(window));
            ++shown;
        }
    }
    EXPECT_GE(shown, identifiers.size() - 2);

    // The library window in each settings category.
    for (SettingsTab tab : allSettingsTabs()) {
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
    int sections = 0;
    for (SettingsTab tab : allSettingsTabs()) {
        SCOPED_TRACE(settingsTabRawValue(tab).toStdString());
        app->appState()->pendingLibrarySettingsTab = tab;
        app->appState()->setShouldOpenLibrary(true);
        settle();
        QWidget *library = app->windows()->window(QStringLiteral("library"));
        ASSERT_NE(library, nullptr);
        for (const QGroupBox *section : library->findChildren<QGroupBox *>()) {
            if (!section->isVisibleTo(library))
                continue;
            ++sections;
            EXPECT_FALSE(section->accessibleName().isEmpty()) << section->objectName().toStdString();
            EXPECT_NE(section->accessibleName().toStdString(), section->objectName().toStdString());
        }
    }
    EXPECT_GT(sections, 0);
}
