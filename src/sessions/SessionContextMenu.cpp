/*
 * Fills a context menu for a set of session ids, with one layout for a single session and a
 * shorter one for two or more. fill asks the model what the ids allow, adds the actions and
 * connects each to a model call that runs only when the user picks it. The model may be gone by
 * then, so the handlers hold a QPointer and test it first. Both layouts share addAssignmentMenu
 * for the folder submenu.
 */
#include "sessions/SessionContextMenu.h"

#include "core/library/LibraryViewModel.h"
#include "library/LibraryCommandActions.h"
#include "library/LibraryCommands.h"
#include "sessions/SessionTasks.h"
#include "sidebar/LibraryFolderDestinationMenu.h"

#include <QCoreApplication>
#include <QKeySequence>
#include <QMenu>
#include <QPointer>

namespace orvella {

namespace {

// A free function has no QObject::tr, so the translation context is spelled out; translations are
// looked up under exactly this name.
QString tr(const char *text, const char *comment = nullptr) { return QCoreApplication::translate("SessionContextMenu", text, comment); }

// The parameters are taken by value because they must live in the coroutine frame: the menu and
// its lambda may be destroyed while the edit is still awaited. The model is not touched again
// after the await, so it needs no second null test.
QCoro::Task<> editSpeakersIfStillAllowed(QPointer<core::LibraryViewModel> model, QSet<QString> ids)
{
    if (!model)
        co_return;
    // Asked again: an analysis that started after the menu opened leaves the session alone.
    const std::optional<core::LibrarySessionCommandTarget> target = model->sessionCommandTarget(ids);
    if (!target || target->isDiarizing)
        co_return;
    co_await model->editSpeakers(target->session);
}

// Returns the action it was given, so that a call can wrap addAction and still keep the pointer.
QAction *named(QAction *action, const char *name)
{
    action->setObjectName(QLatin1String(name));
    return action;
}

} // namespace

// The ids are copied into the handler, so a later change of the selection does not alter what is
// moved. An empty set of destinations leaves the submenu disabled.
QMenu *SessionContextMenu::addAssignmentMenu(QMenu *menu, core::LibraryViewModel *model, const QSet<QString> &ids)
{
    QMenu *move = menu->addMenu(tr("Move to Folder", "Move sessions to folder menu"));
    move->setObjectName(QStringLiteral("session-context-move"));
    move->menuAction()->setObjectName(QStringLiteral("session-context-move"));
    QPointer<core::LibraryViewModel> guarded(model);
    LibraryFolderDestinationMenu::addAll(move, model->sessionAssignmentDestinations(ids),
                                         [guarded, ids](const core::LibraryFolderMoveDestination &destination) {
                                             if (guarded)
                                                 runDetached(guarded->assignSessions(ids, destination.folderId));
                                         });
    // With no folder to move to, the entry says so instead of opening an empty submenu.
    move->menuAction()->setEnabled(!move->isEmpty());
    return move;
}

// Each false return comes before the first item is added, so a refused menu is left as it was
// passed in. Keep new checks above the first addAction or addMenu of their branch.
bool SessionContextMenu::fill(QMenu *menu, core::LibraryViewModel *model, const QSet<QString> &ids, const Environment &environment)
{
    if (ids.isEmpty())
        return false;
    QPointer<core::LibraryViewModel> guarded(model);
    const QKeySequence deleteKey(Qt::Key_Delete);

    if (ids.size() >= 2) {
        if (!model->sessionQueryAllowsActions())
            return false;
        // Moves act on the sessions still loaded; the delete title and request carry every id.
        QSet<QString> loaded;
        // With five ids selected and three of them loaded, the move covers three sessions while
        // the delete title says five.
        for (const core::LibrarySession &session : model->sessions()) {
            if (ids.contains(session.id))
                loaded.insert(session.id);
        }
        addAssignmentMenu(menu, model, loaded);
        menu->addSeparator();
        QString title = tr("Delete %1 Sessions", "Session context menu: delete several sessions");
        title.replace(QStringLiteral("%1"), QLocale().toString(qint64(ids.size())));
        QAction *remove = named(menu->addAction(title), "session-context-delete");
        remove->setShortcut(deleteKey);
        QObject::connect(remove, &QAction::triggered, menu, [guarded, ids] {
            if (guarded)
                guarded->confirmDeleteSessions(ids);
        });
        return true;
    }

    const std::optional<core::LibrarySessionCommandTarget> target = model->sessionCommandTarget(ids);
    if (!target)
        return false;
    // A copy, because the handlers outlive this call and target is a local. They act on the
    // session as it was when the menu was built, whereas those that capture ids let the model
    // resolve them when triggered.
    const core::LibrarySession session = target->session;
    const bool active = session.isActive;

    QAction *open = named(menu->addAction(tr("Open")), "session-context-open");
    open->setShortcut(QKeySequence(Qt::Key_Return));
    // The focus callback is copied out of environment, which is only a reference here and may be
    // gone when the action fires. Selecting comes first, so the detail column already has its
    // session when it takes the focus.
    QObject::connect(open, &QAction::triggered, menu, [guarded, session, focus = environment.focusDetail] {
        if (!guarded)
            return;
        guarded->selectSession(session);
        if (focus)
            focus();
    });
    menu->addSeparator();

    QAction *rename = named(menu->addAction(tr("Rename", "Session context menu rename action")), "session-context-rename");
    // An active session cannot be renamed or have its comment edited or cleared from here; its
    // other items do not depend on this flag.
    rename->setEnabled(!active);
    QObject::connect(rename, &QAction::triggered, menu, [guarded, ids] {
        if (guarded)
            guarded->requestSessionRename(ids);
    });

    // Qt reads a single "&" in an action's text as a mnemonic marker. Doubling it makes "Q&A" show
    // as typed instead of underlining the A.
    QString commentTitle = libraryCommentActionTitle(session);
    QAction *comment = named(menu->addAction(commentTitle.replace(QLatin1Char('&'), QStringLiteral("&&"))), "session-context-comment");
    comment->setEnabled(!active);
    QObject::connect(comment, &QAction::triggered, menu, [guarded, session] {
        if (guarded)
            guarded->setCommentEditorSession(session);
    });
    if (session.hasComment()) {
        QAction *clear = named(menu->addAction(tr("Clear Comment")), "session-context-clear-comment");
        clear->setEnabled(!active);
        QObject::connect(clear, &QAction::triggered, menu, [guarded, session] {
            if (guarded)
                runDetached(guarded->clearSessionComment(session));
        });
    }
    menu->addSeparator();

    QMenu *exportMenu = menu->addMenu(tr("Export", "Session context menu export action"));
    exportMenu->setObjectName(QStringLiteral("session-context-export"));
    exportMenu->menuAction()->setObjectName(QStringLiteral("session-context-export"));
    // Without a callback the format comes from a default-constructed configuration, so the export
    // items still get one.
    const core::OutputFormat configured =
        environment.configuredOutputFormat ? environment.configuredOutputFormat() : core::OrvellaConfiguration().outputFormat;
    SessionExportMenuItems::addTo(exportMenu, configured, [guarded, session](core::ExportFormat format) {
        if (guarded)
            runDetached(guarded->exportSession(session, format));
    });

    QAction *speakers = named(menu->addAction(tr("Edit Speakers…", "Session context menu edit speakers action")),
                              "session-context-edit-speakers");
    speakers->setEnabled(!target->isDiarizing);
    // Passes the ids rather than the captured session, because the target is looked up afresh when
    // the action runs.
    QObject::connect(speakers, &QAction::triggered, menu, [guarded, ids] { runDetached(editSpeakersIfStillAllowed(guarded, ids)); });
    menu->addSeparator();

    addAssignmentMenu(menu, model, {session.id});
    menu->addSeparator();

    QAction *remove = named(menu->addAction(tr("Delete")), "session-context-delete");
    remove->setShortcut(deleteKey);
    QObject::connect(remove, &QAction::triggered, menu, [guarded, ids] {
        if (guarded)
            guarded->confirmDeleteSessions(ids);
    });
    return true;
}

} // namespace orvella
