/*
 * Fills a library with sessions and speakers filed in folders, then turns what the sidebar shows
 * into plain strings that a test can compare in one expectation. The filing helpers create the
 * item first and wait for its assignment to finish, so the library is settled when they return.
 * The tree, the stored disclosure state and the menus are each flattened to text. The popup
 * helpers search the application's top-level widgets, so they need a running QApplication and also
 * see a menu that an earlier step left open.
 */
#pragma once

#include "core/library/LibraryViewModelFixture.h"

#include "platform/UserDefaults.h"
#include "sidebar/LibrarySidebarOutline.h"
#include "sidebar/LibrarySidebarPreferences.h"

#include <QApplication>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>

namespace orvella::test {

// The real library model over a temporary encrypted library, with the sidebar's user defaults
// in a temporary file.
class SidebarFixture : public LibraryViewModelFixture
{
protected:
    QTemporaryDir defaultsDir;
    // Built from the directory's path, so defaultsDir has to stay declared above it; members are
    // also destroyed in reverse, which releases the defaults before their directory is removed.
    std::unique_ptr<UserDefaults> defaults = std::make_unique<UserDefaults>(defaultsDir.filePath(QStringLiteral("defaults.ini")));

    // A session filed in `folderId` (none: unfiled).
    void addFiledSession(const QString &title, std::optional<QString> folderId, int day = 1)
    {
        const auto session = addSession(at(day), title);
        if (folderId)
            awaitTask(service->assignSessions({session.id}, folderId));
    }
    void addFiledSpeaker(const QString &name, std::optional<QString> folderId, float seed)
    {
        // The seed sets the voice vector: 0.25 gives {0.25, 0.75}. Different seeds keep the
        // speakers' vectors apart.
        const auto speaker = addSpeaker(name, {seed, 1.0f - seed});
        if (folderId)
            awaitTask(memory->assignSpeakers({speaker.id}, folderId));
    }

    // Each row of the tree, depth first: "<id>|<title>|<count or ->".
    static QStringList rows(const LibrarySidebarTree &tree)
    {
        QStringList out;
        for (const auto &root : tree.rootNodes)
            for (const auto *node : root->flattened())
                out.append(node->id() + QLatin1Char('|') + node->title() + QLatin1Char('|')
                           + (node->count() ? QString::number(*node->count()) : QStringLiteral("-")));
        return out;
    }

    QStringList storedDisclosure() const
    {
        const QVariant value = defaults->value(QLatin1String(LibrarySidebarPreferences::disclosureStateKey));
        // The marker separates a key that was not stored from a stored empty list, which comes
        // back as an empty QStringList.
        if (!value.isValid())
            return {QStringLiteral("<none>")};
        return QJsonDocument::fromJson(value.toByteArray()).toVariant().toStringList();
    }

    static QString folderRow(const QString &id, core::LibraryFolderDomain domain = core::LibraryFolderDomain::sessions)
    {
        return QStringLiteral("folder:") + core::libraryFolderDomainWord(domain) + QLatin1Char(':') + id;
    }

    // The menu's entries: titles, "-" for separators, submenus as "title>[…]".
    static QStringList entries(const QMenu *menu)
    {
        QStringList out;
        for (const QAction *action : menu->actions()) {
            if (action->isSeparator())
                out.append(QStringLiteral("-"));
            else if (action->menu())
                out.append(action->text() + QStringLiteral(">[") + entries(action->menu()).join(QLatin1Char(',')) + QLatin1Char(']'));
            else
                out.append(action->text());
        }
        return out;
    }
    static QAction *findAction(const QMenu *menu, const QString &text)
    {
        for (QAction *action : menu->actions()) {
            if (!action->isSeparator() && !action->menu() && action->text() == text)
                return action;
            // Submenus are searched depth first, in menu order. An action that opens a submenu is
            // not itself returned, even when its text matches.
            if (action->menu())
                if (QAction *inner = findAction(action->menu(), text))
                    return inner;
        }
        return nullptr;
    }

    // The popup menu shown now, if any.
    static QMenu *openMenu()
    {
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (auto *menu = qobject_cast<QMenu *>(widget); menu && menu->isVisible())
                return menu;
        return nullptr;
    }
    static void closeMenus()
    {
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (auto *menu = qobject_cast<QMenu *>(widget); menu && menu->isVisible())
                menu->close();
    }
};

} // namespace orvella::test
