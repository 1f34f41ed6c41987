#pragma once

#include "core/config/OrvellaConfiguration.h"
#include "core/exporting/ExportFormat.h"
#include "library/LibraryCommandActions.h"

#include <QMenu>
#include <QObject>
#include <QPointer>

#include <functional>
#include <variant>

class QAction;
class QWidget;

namespace orvella {

class DialogPresenter;
class FocusedValues;
class UserDefaults;

// One entry of the export choices: a format to export in, or a divider.
struct SessionExportMenuItem
{
    struct Command
    {
        QString id;
        QString title;
        core::ExportFormat format = core::ExportFormat::markdown;
        bool operator==(const Command &) const = default;
    };
    struct Separator
    {
        bool operator==(const Separator &) const = default;
    };

    std::variant<Command, Separator> value;

    QString id() const;
    bool isSeparator() const { return std::holds_alternative<Separator>(value); }
    bool operator==(const SessionExportMenuItem &) const = default;
};

// The export choices of a session: the configured format first, a divider, then those of the
// bundle, PDF, Markdown and plain text that are not the configured one. Shown in the
// File menu's Export submenu, the session list's context menu and the inspector's pop-up.
class SessionExportMenuItems
{
public:
    using Export = std::function<void(core::ExportFormat)>;

    SessionExportMenuItems() = delete;

    static QList<SessionExportMenuItem> items(core::OutputFormat configuredFormat);
    // Fills `menu` with the items; choosing one calls `exportSession` with its format.
    static void addTo(QMenu *menu, core::OutputFormat configuredFormat, const Export &exportSession);
    // Pops the items up at the top-left corner of `anchor` (nothing when it is gone) and
    // returns at once; choosing one calls `exportSession` with its format.
    static QMenu *present(QWidget *anchor, core::OutputFormat configuredFormat, Export exportSession);
};

// The library's File and Edit items: import, export, the folder commands, and the commands on
// the selected session (rename, comment, speakers, delete). They hold no reference to the
// library window; each item reads a value the focused window publishes (`FocusedValues`), is
// disabled while that value is absent or its flags forbid it, and reads the value again when
// it is chosen (an item chosen after its value has gone does nothing).
class LibraryCommands : public QObject
{
    Q_OBJECT
public:
    struct Environment
    {
        // The import panel and where it asks from.
        DialogPresenter *dialogs = nullptr;
        // The configured output format, read each time the export items are built.
        std::function<core::OutputFormat()> configuredOutputFormat;
        // The shared registry when null.
        FocusedValues *values = nullptr;
        // Where the import panel remembers the folder last imported from; without it the
        // panel starts in the music folder (or home) every time.
        UserDefaults *defaults = nullptr;
    };

    // The key of the folder the last import came from.
    static QString lastImportFolderKey() { return QStringLiteral("library.import.lastFolder"); }

    explicit LibraryCommands(Environment environment, QObject *parent = nullptr);

    // Adds the File items, then the Edit items, to the menus.
    void addFileItems(QMenu *fileMenu);
    void addEditItems(QMenu *editMenu);

    // Re-reads the focused values and sets every item's enablement (and the comment item's
    // title). Runs on every change of the registry.
    void refresh();

    QAction *importAction() const { return m_import; }
    QMenu *exportMenu() const { return m_exportMenu; }
    QAction *newFolderAction() const { return m_newFolder; }
    QAction *renameFolderAction() const { return m_renameFolder; }
    QMenu *moveItemMenu() const { return m_moveItemMenu; }
    QMenu *moveFolderMenu() const { return m_moveFolderMenu; }
    QAction *deleteFolderAction() const { return m_deleteFolder; }
    QAction *renameAction() const { return m_rename; }
    QAction *commentAction() const { return m_comment; }
    QAction *editSpeakersAction() const { return m_editSpeakers; }
    QAction *deleteAction() const { return m_delete; }

    // The import panel: asks for audio or video files and hands all of them to the focused
    // window's import in one call; a cancel imports nothing.
    void runImportPanel();

private:
    void buildExportMenu();
    void buildMoveItemMenu();
    void buildMoveFolderMenu();

    Environment m_env;
    FocusedValues *m_values;
    QAction *m_import = nullptr;
    QPointer<QMenu> m_exportMenu;
    QAction *m_newFolder = nullptr;
    QAction *m_renameFolder = nullptr;
    QPointer<QMenu> m_moveItemMenu;
    QPointer<QMenu> m_moveFolderMenu;
    QAction *m_deleteFolder = nullptr;
    QAction *m_rename = nullptr;
    QAction *m_comment = nullptr;
    QAction *m_editSpeakers = nullptr;
    QAction *m_delete = nullptr;
};

} // namespace orvella
