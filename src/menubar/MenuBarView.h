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

    MenuBarView(MenuBarModel *model, Actions actions, QObject *parent = nullptr);
    ~MenuBarView() override;

    QMenu *menu() const { return m_menu.get(); }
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
};

} // namespace orvella
