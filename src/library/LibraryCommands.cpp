/*
 * Builds the library's File and Edit menu items and carries a chosen item through to the window
 * that has the focus. The fixed actions are made once in the constructor and put into menus by
 * addFileItems and addEditItems; after that, each change of the focused values runs refresh, which
 * sets what is enabled. Choosing an item fetches the published value afresh and calls one of its
 * functions. The submenus are refilled just before they open, and importing runs as a coroutine
 * that waits for the file panel.
 */
#include "library/LibraryCommands.h"

#include "core/importing/MediaImportSourceResolver.h"
#include "platform/DialogPresenter.h"
#include "platform/FocusedValues.h"
#include "platform/UserDefaults.h"
#include "sidebar/LibraryFolderDestinationMenu.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QPointer>
#include <QStandardPaths>
#include <QUrl>
#include <QWidget>

namespace orvella {

namespace {

// The comment is part of the lookup key along with the context and the text, so rewording it
// detaches the translations already made for that text.
QString tr(const char *text, const char *comment) { return QCoreApplication::translate("LibraryCommands", text, comment); }

// Where the import panel opens: the folder of the last import while it still exists, else the
// user's music folder, else home.
QString importStartFolder(const UserDefaults *defaults)
{
    if (defaults) {
        const QString last = defaults->string(LibraryCommands::lastImportFolderKey());
        if (!last.isEmpty() && QFileInfo(last).isDir())
            return last;
    }
    // Qt returns an empty path when it cannot determine the music location, and may name a folder
    // that was never created, hence both tests.
    const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    if (!music.isEmpty() && QFileInfo(music).isDir())
        return music;
    return QDir::homePath();
}

// The parameters are taken by value because the coroutine outlives the call that started it: its
// frame keeps these copies while the panel is open. The QPointer tells it afterwards whether the
// commands object still exists.
QCoro::Task<> runImportPanel(QPointer<LibraryCommands> commands, DialogPresenter *dialogs, FocusedValues *values,
                             UserDefaults *defaults)
{
    QStringList extensions;
    for (const QString &extension : core::MediaImportSourceResolver::audioFileExtensions() + core::MediaImportSourceResolver::videoFileExtensions())
        extensions.append(QStringLiteral("*.") + extension);
    // Qt expects a name filter as a description followed by space-separated patterns in
    // parentheses: the extensions "mp3" and "wav" would give "Audio and Video Files (*.mp3
    // *.wav)".
    const QString filter = tr("Audio and Video Files", "Import audio panel file type") + QStringLiteral(" (")
                           + extensions.join(QLatin1Char(' ')) + QLatin1Char(')');
    // The window the command was given for; it imports when no window has the focus once the
    // panel is gone (it closes before the focus returns).
    const std::optional<LibraryImportAction> requested = values->focused<LibraryImportAction>();
    // Application-modal, not a sheet on the window.
    auto asking = dialogs->openFiles(nullptr, tr("Import Audio Files", "Import audio panel title"),
                                     tr("Choose audio or video files to import into the Library.", "Import audio panel message"),
                                     importStartFolder(defaults), QStringList{filter});
    // Control goes back to the event loop here until the panel is answered, so whatever was true
    // of the focus or of the commands object before this line has to be checked again after it.
    const QStringList files = co_await std::move(asking);
    if (files.isEmpty() || !commands)
        co_return;
    // Remembered before an import target is looked for, so the folder is kept even if no window
    // takes the files. The first file decides which folder is stored.
    if (defaults)
        defaults->setValue(LibraryCommands::lastImportFolderKey(), QFileInfo(files.constFirst()).absolutePath());
    // The value is read again: the focus may have moved to another window while the panel was open.
    std::optional<LibraryImportAction> import = values->focused<LibraryImportAction>();
    // The window focused now wins; the value taken before the panel opened is the fallback.
    if (!import)
        import = requested;
    if (!import || !import->action)
        co_return;
    QList<QUrl> urls;
    for (const QString &file : files)
        urls.append(QUrl::fromLocalFile(file));
    import->action(urls);
}

// Whether the tree offers anything to choose: the model lists its top level even where it cannot
// be chosen, which would leave an empty submenu.
bool hasSelectableDestination(const QList<core::LibraryFolderMoveDestination> &destinations)
{
    // Searches depth first and stops at the first hit. A top level that cannot be chosen but has
    // one selectable child gives true; an empty list gives false, which also ends the recursion at
    // the leaves.
    return std::any_of(destinations.cbegin(), destinations.cend(), [](const core::LibraryFolderMoveDestination &destination) {
        return destination.isSelectable || hasSelectableDestination(destination.children);
    });
}

} // namespace

// ---- Export choices ------------------------------------------------------------------------------

QString SessionExportMenuItem::id() const
{
    // Every divider answers with the same id, so ids tell the commands apart but not one divider
    // from another.
    if (const auto *command = std::get_if<Command>(&value))
        return command->id;
    return QStringLiteral("separator");
}

QList<SessionExportMenuItem> SessionExportMenuItems::items(core::OutputFormat configuredFormat)
{
    using Command = SessionExportMenuItem::Command;
    const QString configured = QCoreApplication::translate("LibraryCommands", "Export %1…",
                                                           "Default export action labeled with the configured output format")
                                   .arg(core::displayName(configuredFormat));
    // The configured output format is translated to an export format so that it can be compared
    // with the fixed choices below. If it maps to Markdown, the list is configured, divider,
    // bundle, PDF, plain text: five entries. If it matched none of the four, there would be six.
    const core::ExportFormat first = core::exportFormat(configuredFormat);
    QList<SessionExportMenuItem> choices{
        {Command{QStringLiteral("configured"), configured, first}},
        {SessionExportMenuItem::Separator{}},
    };
    // The configured format is not offered a second time under another title.
    for (const Command &fixed : {Command{QStringLiteral("bundle"), QStringLiteral("Transcript Bundle…"), core::ExportFormat::transcriptBundle},
                                 Command{QStringLiteral("pdf"), QStringLiteral("PDF…"), core::ExportFormat::pdf},
                                 Command{QStringLiteral("markdown"), QStringLiteral("Markdown…"), core::ExportFormat::markdown},
                                 Command{QStringLiteral("txt"), QStringLiteral("Plain Text…"), core::ExportFormat::plainText}}) {
        if (fixed.format != first)
            choices.append(SessionExportMenuItem{fixed});
    }
    return choices;
}

// Appends to whatever the menu already holds, so a caller that refills a menu has to clear it
// first. The callback is copied into each connection and need not outlive this call.
void SessionExportMenuItems::addTo(QMenu *menu, core::OutputFormat configuredFormat, const Export &exportSession)
{
    for (const SessionExportMenuItem &item : items(configuredFormat)) {
        const auto *command = std::get_if<SessionExportMenuItem::Command>(&item.value);
        if (!command) {
            menu->addSeparator();
            continue;
        }
        // The menu owns the action made here, so clearing or deleting the menu also removes the
        // action and its connection.
        QAction *action = menu->addAction(command->title);
        action->setObjectName(QStringLiteral("export-") + command->id);
        // The format travels as its raw value and is read back when chosen.
        action->setData(core::rawValue(command->format));
        // A raw value that does not convert back to a format exports nothing.
        QObject::connect(action, &QAction::triggered, menu, [action, exportSession] {
            if (const std::optional<core::ExportFormat> format = core::exportFormatFromRawValue(action->data().toString()))
                exportSession(*format);
        });
    }
}

QMenu *SessionExportMenuItems::present(QWidget *anchor, core::OutputFormat configuredFormat, Export exportSession)
{
    if (!anchor)
        return nullptr;
    auto *menu = new QMenu(anchor);
    menu->setObjectName(QStringLiteral("session-export-popup"));
    // The menu deletes itself once closed, so the returned pointer must not be kept beyond that.
    // It is also a child of the anchor and goes with it if the anchor is destroyed first.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    addTo(menu, configuredFormat, exportSession);
    menu->popup(anchor->mapToGlobal(QPoint(0, 0)));
    return menu;
}

// ---- File and Edit items ------------------------------------------------------------------------------

LibraryCommands::LibraryCommands(Environment environment, QObject *parent)
    : QObject(parent)
    , m_env(std::move(environment))
    , m_values(m_env.values ? m_env.values : &FocusedValues::shared())
{
    // The actions belong to this object, not to the menus they are added to. The window context
    // makes a shortcut work while the window holding the action is active.
    auto makeAction = [this](const QString &title, const char *name) {
        auto *action = new QAction(title, this);
        action->setObjectName(QLatin1String(name));
        action->setShortcutContext(Qt::WindowShortcut);
        return action;
    };

    m_import = makeAction(tr("Import Audio Files…", "File menu: import audio files command"), "library-command-import");
    m_import->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_I));
    connect(m_import, &QAction::triggered, this, &LibraryCommands::runImportPanel);

    m_newFolder = makeAction(tr("New Folder…", "File menu: new folder command"), "library-command-new-folder");
    m_newFolder->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N));
    connect(m_newFolder, &QAction::triggered, this, [this] {
        // Asks for the value at the moment of the click, since the focus may have moved after the
        // last refresh. The function is called without a test, so whoever publishes the value has
        // to fill it in; the same holds for the other folder, session and delete functions.
        if (const auto folders = m_values->focused<LibraryFolderCommandsAction>())
            folders->newFolder();
    });
    m_renameFolder = makeAction(tr("Rename Folder…", "File menu: rename folder command"), "library-command-rename-folder");
    connect(m_renameFolder, &QAction::triggered, this, [this] {
        if (const auto folders = m_values->focused<LibraryFolderCommandsAction>())
            folders->renameFolder();
    });
    m_deleteFolder = makeAction(tr("Delete Folder…", "File menu: delete folder command"), "library-command-delete-folder");
    connect(m_deleteFolder, &QAction::triggered, this, [this] {
        if (const auto folders = m_values->focused<LibraryFolderCommandsAction>())
            folders->deleteFolder();
    });

    m_rename = makeAction(tr("Rename", "Edit menu: rename selected session"), "library-command-rename");
    m_rename->setShortcut(QKeySequence(Qt::Key_F2));
    connect(m_rename, &QAction::triggered, this, [this] {
        if (const auto session = m_values->focused<LibrarySessionActions>())
            session->rename();
    });
    // This title is just the starting one: refresh replaces it with the wording that suits the
    // selected session.
    m_comment = makeAction(tr("Add Comment…", "Session action to add a comment"), "library-command-comment");
    connect(m_comment, &QAction::triggered, this, [this] {
        if (const auto session = m_values->focused<LibrarySessionActions>())
            session->editComment();
    });
    m_editSpeakers = makeAction(tr("Edit Speakers…", "Edit menu: edit selected session speakers"), "library-command-edit-speakers");
    connect(m_editSpeakers, &QAction::triggered, this, [this] {
        if (const auto session = m_values->focused<LibrarySessionActions>())
            session->editSpeakers();
    });
    m_delete = makeAction(tr("Delete", "Edit menu: Delete command"), "library-command-delete");
    // The desktop's keys: Delete deletes the selected item, F2 renames it.
    m_delete->setShortcut(QKeySequence::Delete);
    connect(m_delete, &QAction::triggered, this, [this] {
        if (const auto remove = m_values->focused<LibraryDeleteAction>())
            remove->action();
    });

    // The constructor does not refresh by itself. Until the first change of the registry, or until
    // items are added to a menu, the actions keep the enabled state a new QAction has.
    connect(m_values, &FocusedValues::changed, this, &LibraryCommands::refresh);
}

void LibraryCommands::addFileItems(QMenu *fileMenu)
{
    fileMenu->addAction(m_import);

    m_exportMenu = fileMenu->addMenu(tr("Export", "File menu: export selected session"));
    m_exportMenu->setObjectName(QStringLiteral("library-command-export-menu"));
    // A screen reader names an open submenu by its accessible name, not by its title.
    m_exportMenu->setAccessibleName(m_exportMenu->title());
    // Rebuilt at each opening because the configured format, and with it the first entry and the
    // entry left out, may have changed since the last time.
    connect(m_exportMenu, &QMenu::aboutToShow, this, &LibraryCommands::buildExportMenu);
    // Filled once now as well, so the export entries exist before the submenu is first opened. The
    // two move submenus below stay empty until they open.
    buildExportMenu();

    fileMenu->addAction(m_newFolder);
    fileMenu->addAction(m_renameFolder);

    m_moveItemMenu = fileMenu->addMenu(tr("Move to Folder", "File menu: move selected items to folder submenu"));
    m_moveItemMenu->setObjectName(QStringLiteral("library-command-move-item-menu"));
    m_moveItemMenu->setAccessibleName(m_moveItemMenu->title());
    connect(m_moveItemMenu, &QMenu::aboutToShow, this, &LibraryCommands::buildMoveItemMenu);
    m_moveFolderMenu = fileMenu->addMenu(tr("Move Folder To", "File menu: move selected folder submenu"));
    m_moveFolderMenu->setObjectName(QStringLiteral("library-command-move-folder-menu"));
    m_moveFolderMenu->setAccessibleName(m_moveFolderMenu->title());
    connect(m_moveFolderMenu, &QMenu::aboutToShow, this, &LibraryCommands::buildMoveFolderMenu);

    fileMenu->addAction(m_deleteFolder);
    // The submenus have just been created, and earlier refreshes skipped them, so their enabled
    // state is set here.
    refresh();
}

void LibraryCommands::addEditItems(QMenu *editMenu)
{
    editMenu->addAction(m_rename);
    editMenu->addAction(m_comment);
    editMenu->addAction(m_editSpeakers);
    editMenu->addSeparator();
    editMenu->addAction(m_delete);
    refresh();
}

// Takes one snapshot of the four values and derives each item's state from it, so it can run at
// any time and in any order with the functions that add items. An absent value disables the items
// that depend on it.
void LibraryCommands::refresh()
{
    const std::optional<LibraryImportAction> import = m_values->focused<LibraryImportAction>();
    const std::optional<LibraryDeleteAction> remove = m_values->focused<LibraryDeleteAction>();
    const std::optional<LibraryFolderCommandsAction> folders = m_values->focused<LibraryFolderCommandsAction>();
    const std::optional<LibrarySessionActions> session = m_values->focused<LibrarySessionActions>();

    m_import->setEnabled(import && import->isEnabled);
    // A submenu is enabled through its entry in the parent menu. The pointer is null before
    // addFileItems has run and again after the menu is destroyed, so it is tested here and for the
    // move submenus.
    if (m_exportMenu)
        m_exportMenu->menuAction()->setEnabled(session.has_value());
    // A new folder needs just a published folder value, while renaming, deleting and moving a
    // folder also need a selected one.
    m_newFolder->setEnabled(folders.has_value());
    const bool folderSelected = folders && folders->isFolderSelected;
    m_renameFolder->setEnabled(folderSelected);
    if (m_moveItemMenu)
        m_moveItemMenu->menuAction()->setEnabled(folders && hasSelectableDestination(folders->moveItemDestinations));
    if (m_moveFolderMenu)
        m_moveFolderMenu->menuAction()->setEnabled(folderSelected && hasSelectableDestination(folders->moveFolderDestinations));
    m_deleteFolder->setEnabled(folderSelected);

    // An active session can be neither renamed nor commented on, but it can still be exported.
    // Editing speakers follows a different flag and is held back while the session is diarizing.
    const bool editable = session && !session->target.session.isActive;
    m_rename->setEnabled(editable);
    m_comment->setEnabled(editable);
    m_comment->setText(session ? libraryCommentActionTitle(session->target.session)
                               : tr("Add Comment…", "Session action to add a comment"));
    m_editSpeakers->setEnabled(session && !session->target.isDiarizing);
    m_delete->setEnabled(remove && remove->isEnabled);
}

void LibraryCommands::runImportPanel()
{
    // The coroutine uses the dialogs without testing them, so this check has to come first. With
    // no import value published, the panel is not opened at all.
    if (!m_env.dialogs || !m_values->focused<LibraryImportAction>())
        return;
    // The qualified name is needed because the member function hides the free one of the same
    // name. The returned task is dropped: a QCoro task starts at once and goes on running without
    // its handle.
    orvella::runImportPanel(this, m_env.dialogs, m_values, m_env.defaults);
}

void LibraryCommands::buildExportMenu()
{
    m_exportMenu->clear();
    // Without a callback for the configured format, Markdown takes the first place.
    const core::OutputFormat configured = m_env.configuredOutputFormat ? m_env.configuredOutputFormat() : core::OutputFormat::markdown;
    QPointer<FocusedValues> values(m_values);
    // The callback holds a guarded pointer to the registry, not the session seen now, so the
    // export goes to the session published when the entry is chosen.
    SessionExportMenuItems::addTo(m_exportMenu, configured, [values](core::ExportFormat format) {
        if (!values)
            return;
        if (const auto session = values->focused<LibrarySessionActions>())
            session->exportSession(format);
    });
}

void LibraryCommands::buildMoveItemMenu()
{
    // Cleared before the value is read, so a submenu whose value has gone is left empty and does
    // not keep destinations from an earlier opening.
    m_moveItemMenu->clear();
    const std::optional<LibraryFolderCommandsAction> folders = m_values->focused<LibraryFolderCommandsAction>();
    if (!folders)
        return;
    QPointer<FocusedValues> values(m_values);
    LibraryFolderDestinationMenu::addAll(m_moveItemMenu, folders->moveItemDestinations,
                                         [values](const core::LibraryFolderMoveDestination &destination) {
                                             if (!values)
                                                 return;
                                             // The destinations date from when the submenu opened,
                                             // but the move is made by the value focused now. Just
                                             // the folder id is carried over; an empty one takes
                                             // the items out of their folders.
                                             if (const auto now = values->focused<LibraryFolderCommandsAction>())
                                                 now->moveItem(destination.folderId);
                                         });
}

void LibraryCommands::buildMoveFolderMenu()
{
    // Follows the same steps as buildMoveItemMenu, but with the destinations for the selected
    // folder, and chosen entries go to moveFolder.
    m_moveFolderMenu->clear();
    const std::optional<LibraryFolderCommandsAction> folders = m_values->focused<LibraryFolderCommandsAction>();
    if (!folders)
        return;
    QPointer<FocusedValues> values(m_values);
    LibraryFolderDestinationMenu::addAll(m_moveFolderMenu, folders->moveFolderDestinations,
                                         [values](const core::LibraryFolderMoveDestination &destination) {
                                             if (!values)
                                                 return;
                                             // An empty folder id moves the selected folder to the
                                             // top level.
                                             if (const auto now = values->focused<LibraryFolderCommandsAction>())
                                                 now->moveFolder(destination.folderId);
                                         });
}

} // namespace orvella
