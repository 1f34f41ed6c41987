/*
 * Drives the folder name sheet and the destination menu through real widgets, with simulated keys,
 * clicks and triggers. The Sheet helper shows a sheet on a fresh request and collects each name
 * the sheet hands to its callback, so a test can act on the field or the button and then read what
 * was saved. The menu tests feed a tree of destinations in, turn the resulting menus into text to
 * compare their shape, and trigger an action to see which destination comes back.
 */
#include "sidebar/LibraryFolderDestinationMenu.h"
#include "sidebar/LibraryFolderEditorSheet.h"

#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace orvella;
using namespace orvella::core;

namespace {

// Each request gets its own random id; only the initial name varies between the tests.
LibraryFolderEditorRequest request(QString initialName = {})
{
    return {QUuid::createUuid(), LibraryFolderEditorMode::createRoot(LibraryFolderDomain::sessions), QStringLiteral("New Folder"),
            QStringLiteral("Create"), std::move(initialName)};
}

// The callback given to the sheet holds the address of this object, so a Sheet must stay where it
// was built and must not be copied or moved.
struct Sheet
{
    explicit Sheet(QString initialName = {})
        : sheet(request(std::move(initialName)), [this](QString name) { saved.append(name); })
    {
        sheet.show();
        // Found by object name and owned by the sheet; the pointers are valid only as long as it
        // lives.
        field = sheet.findChild<QLineEdit *>(QStringLiteral("folder-editor-name"));
        confirm = sheet.findChild<QPushButton *>(QStringLiteral("folder-editor-confirm"));
    }
    // Declared before the sheet so that it is built first and destroyed last: the callback writes
    // into it.
    QStringList saved;
    LibraryFolderEditorSheet sheet;
    QLineEdit *field = nullptr;
    QPushButton *confirm = nullptr;
};

// Repeats whole units, so a character made of several code units is never split by the helper
// itself. A count of zero gives an empty string.
QString repeated(const QString &unit, int count)
{
    QString out;
    for (int i = 0; i < count; ++i)
        out += unit;
    return out;
}

} // namespace

TEST(LibraryFolderEditorSheetTest, NamesAreLimitedToFortyVisibleCharacters)
{
    const QString thumb = QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD");           // thumbs up with a skin tone: 4 UTF-16 units
    const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"); // joined family
    const QString decomposed = QStringLiteral("e") + QChar(0x0301);                         // é as e + combining accent
    struct Case
    {
        QString typed;
        QString kept;
    };
    // The limit counts what a reader sees as one character, not UTF-16 units. Forty thumbs take
    // 160 units and forty families, at 8 units each, take 320, so a plain length limit of 40 would
    // cut far too early or through the middle of a character. The last case sits exactly on the
    // limit and stays whole.
    const QList<Case> cases{
        {repeated(QStringLiteral("a"), 50), repeated(QStringLiteral("a"), 40)},
        {repeated(thumb, 45), repeated(thumb, 40)},
        {repeated(family, 41), repeated(family, 40)},
        {repeated(decomposed, 50), repeated(decomposed, 40)},
        {repeated(QString(QChar(0x00E9)), 40), repeated(QString(QChar(0x00E9)), 40)},
    };
    for (const auto &c : cases) {
        Sheet s;
        // Pasted in one go, as a paste or assistive technology sets it.
        s.field->insert(c.typed);
        EXPECT_EQ(s.field->text(), c.kept) << c.typed.size();
        // The function alone must cut at the same place as the field.
        EXPECT_EQ(firstGraphemes(c.typed, 40), c.kept);
    }
    // Typed key by key: the 41st character is not taken.
    Sheet typed;
    QTest::keyClicks(typed.field, repeated(QStringLiteral("b"), 45));
    EXPECT_EQ(typed.field->text(), repeated(QStringLiteral("b"), 40));
}

TEST(LibraryFolderEditorSheetTest, LongInitialNameIsShownWholeUntilTheFirstEdit)
{
    Sheet s(repeated(QStringLiteral("x"), 50));
    EXPECT_EQ(s.field->text().size(), 50);
    // Puts the cursor at the end without selecting, so Backspace removes one character. That
    // leaves 49, and this first edit brings the limit in and cuts the name to 40.
    s.field->end(false);
    QTest::keyClick(s.field, Qt::Key_Backspace);
    EXPECT_EQ(s.field->text(), repeated(QStringLiteral("x"), 40));
}

TEST(LibraryFolderEditorSheetTest, BlankNamesKeepTheButtonDisabledAndReturnSavesTheTrimmedName)
{
    Sheet s;
    EXPECT_FALSE(s.confirm->isEnabled());
    // Spaces and a tab count as blank, so neither the button nor Return may save them.
    s.field->insert(QStringLiteral("   \t  "));
    EXPECT_FALSE(s.confirm->isEnabled());
    QTest::keyClick(s.field, Qt::Key_Return);
    EXPECT_TRUE(s.saved.isEmpty());

    s.field->setText(QStringLiteral("  Clients \n"));
    EXPECT_TRUE(s.confirm->isEnabled());
    QTest::keyClick(s.field, Qt::Key_Return);
    EXPECT_EQ(s.saved, QStringList{QStringLiteral("Clients")});
    EXPECT_TRUE(s.sheet.isVisible()) << "the sheet waits for the model to close it";

    // The sheet is still open after the first save, so the button confirms the same name a second
    // time and the list grows to two.
    QTest::mouseClick(s.confirm, Qt::LeftButton);
    EXPECT_EQ(s.saved.size(), 2);

    // Cancel closes the sheet itself and saves nothing, unlike a confirmation.
    QTest::mouseClick(s.sheet.findChild<QPushButton *>(QStringLiteral("folder-editor-cancel")), Qt::LeftButton);
    EXPECT_FALSE(s.sheet.isVisible());
    EXPECT_EQ(s.sheet.result(), QDialog::Rejected);
    EXPECT_EQ(s.saved.size(), 2);
}

TEST(LibraryFolderDestinationMenuTest, DestinationsBecomeNestedItemsAndChoosingCallsTheDeepestOne)
{
    using D = LibraryFolderMoveDestination;
    // Uses one string as id, title and folder id, so a single letter identifies the item in the
    // text and in the callback.
    const auto leaf = [](QString id, bool selectable = true) { return D{id, id, id, selectable, {}}; };
    // Covers each kind of entry: a plain one, a selectable parent, a parent that cannot be chosen
    // with a selectable child, and leaves that cannot be chosen. The title with an ampersand must
    // come out doubled, since Qt reads a single one in an action text as the mark of a shortcut
    // letter.
    const QList<D> destinations{
        D{QStringLiteral("root:sessions"), QStringLiteral("No Folder"), std::nullopt, true, {}},
        D{QStringLiteral("a"), QStringLiteral("A & B"), QStringLiteral("a"), true,
          {D{QStringLiteral("b"), QStringLiteral("B"), QStringLiteral("b"), false, {leaf(QStringLiteral("c"))}}, leaf(QStringLiteral("x"), false)}},
        leaf(QStringLiteral("hidden"), false),
    };
    QMenu menu;
    QList<D> chosen;
    LibraryFolderDestinationMenu::addAll(&menu, destinations, [&](const D &d) { chosen.append(d); });

    // Writes a menu as text, with a submenu in brackets after its title and a dash for a
    // separator. It is a std::function because the lambda calls itself for submenus.
    std::function<QStringList(const QMenu *)> entries = [&](const QMenu *m) {
        QStringList out;
        for (const QAction *a : m->actions())
            out.append(a->isSeparator() ? QStringLiteral("-")
                       : a->menu()      ? a->text() + QStringLiteral(">[") + entries(a->menu()).join(QLatin1Char(',')) + QLatin1Char(']')
                                        : a->text());
        return out;
    };
    // A selectable parent leads its submenu with itself and a separator; one that cannot be
    // chosen shows only its children; a leaf that cannot be chosen is absent.
    EXPECT_EQ(entries(&menu), (QStringList{"No Folder", "A && B>[A && B,-,B>[c]]"}));

    QAction *deepest = menu.findChild<QAction *>(QStringLiteral("folderDestination:c"));
    ASSERT_NE(deepest, nullptr);
    deepest->trigger();
    ASSERT_EQ(chosen.size(), 1);
    EXPECT_EQ(chosen.first().folderId, QStringLiteral("c"));

    QMenu empty;
    LibraryFolderDestinationMenu::addAll(&empty, {leaf(QStringLiteral("p"), false), leaf(QStringLiteral("q"), false)},
                                         [&](const D &d) { chosen.append(d); });
    EXPECT_TRUE(empty.actions().isEmpty());
}
