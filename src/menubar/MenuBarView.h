#pragma once

#include <QObject>
#include <QList>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>

class QAction;
class QMenu;

namespace orvella {

class MenuBarModel;

// The tray item's menu: status, recording control, the library, speaker identification,
// settings, About, feedback, the update check and Quit. It keeps nothing of its own: every row
// is recomputed from the model whenever the model changes and whenever the menu opens. Rows
// are found by object name ("menu-bar-start-listening", "menu-bar-quit", ...).
class MenuBarView : public QObject
{
    Q_OBJECT
public:
    // Supplied by the application object.
    struct Actions
    {
        std::function<void()> openAboutWindow;
        std::function<void()> openFeedbackWindow;
        std::function<void()> openLibraryWindow;
        // Marks the quit as explicit and asks the application to end.
        std::function<void()> requestExplicitQuit;
    };

    // When the rows are first built: at once, or when the menu first opens, the model first
    // changes or the rows are first asked for through menu() - a menu nobody can see yet then
    // costs nothing at start.
    enum class FirstRows { atOnce, whenShown };

    MenuBarView(MenuBarModel *model, Actions actions, QObject *parent = nullptr, FirstRows firstRows = FirstRows::atOnce);
    ~MenuBarView() override;

    // The menu with its rows, built first if they were still waiting for the menu to open.
    QMenu *menu();
    // The menu to hand to a tray or menu bar, which opens it: rows still waiting are built as it opens.
    QMenu *menuToShow() const { return m_menu.get(); }
    void rebuild();

private:
    void addImportBlock();
    void addPermissionBlock();
    void addStatusBlock();
    void addRecordingControl();
    void addSpeakerIdentificationRows();
    void addCommands();
    void identifySpeakers();
    void startListening();
    void startStopTask();
    QString titleWithShortcut(const QString &title, const QString &shortcutName) const;
    void replaceRows(const QList<QAction *> &rows);
    static QStringList rowSignature(const QList<QAction *> &rows);

    QPointer<MenuBarModel> m_model;
    Actions m_actions;
    std::unique_ptr<QMenu> m_menu;
    QMenu *m_target = nullptr; // the menu the rows are being built into
    bool m_rowsWaiting = false; // no rows built yet: they wait for the menu to open
};

} // namespace orvella
