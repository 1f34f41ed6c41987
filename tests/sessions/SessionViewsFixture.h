#pragma once

#include "library/LibraryViewFixture.h"

#include "library/LibraryToolbar.h"
#include "sessions/SessionListModel.h"
#include "sessions/SessionListView.h"
#include "sessions/SessionViews.h"

#include <QAction>
#include <QMenu>
#include <QTest>

namespace orvella::test {

// The library window over a real encrypted library with the session views installed as the
// application installs them: the list, the inspector and its placeholders, and the sheets. The
// exports ask through the scripted panels; opened windows are recorded.
class SessionViewsFixture : public LibraryViewFixture
{
protected:
    void SetUp() override
    {
        LibraryViewFixture::SetUp();
        SessionViewsEnvironment environment;
        environment.configuredOutputFormat = [this] { return outputFormat; };
        environment.openWindow = [this](const QString &identifier) { openedWindows.append(identifier); };
        installSessionViews(factories, std::move(environment));
        // The window's toolbar, where the list puts its "Filter & Sort" button.
        factories.installCommands = [](LibraryView &window) { window.addToolBar(new LibraryToolbar(window)); };
    }

    // Builds, shows and loads the window; the model exports through the scripted panels.
    void open()
    {
        makeView();
        viewModel->setDialogPresenter(&dialogs);
        showAndLoad();
    }

    SessionListView *list() const { return view->findChild<SessionListView *>(); }
    SessionListModel *rows() const { return list()->rows(); }

    QStringList rowIds() const
    {
        QStringList ids;
        for (int row = 0; row < rows()->rowCount(); ++row)
            ids.append(rows()->session(row).id);
        return ids;
    }

    QPoint rowCenter(const QString &sessionId) const
    {
        return list()->list()->visualRect(rows()->indexOf(sessionId)).center();
    }

    void clickRow(const QString &sessionId, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::mouseClick(list()->list()->viewport(), Qt::LeftButton, modifiers, rowCenter(sessionId));
        settle();
    }

    // The texts of a menu's entries, "-" for a divider; disabled items end in " (off)".
    static QStringList entries(const QMenu *menu)
    {
        QStringList texts;
        for (const QAction *action : menu->actions()) {
            if (action->isSeparator())
                texts.append(QStringLiteral("-"));
            else
                texts.append(action->text() + (action->isEnabled() ? QString() : QStringLiteral(" (off)")));
        }
        return texts;
    }

    static QAction *action(const QMenu *menu, const QString &objectName)
    {
        for (QAction *candidate : menu->actions()) {
            if (candidate->objectName() == objectName)
                return candidate;
        }
        return nullptr;
    }

    core::OutputFormat outputFormat = core::OutputFormat::markdown;
    QStringList openedWindows;
};

} // namespace orvella::test
