#pragma once

#include <QPointer>
#include <QToolBar>

class QAction;
class QMenu;
class QToolButton;

namespace orvella {

class LibrarySearchField;
class LibraryView;

// The library window's toolbar. In settings mode it holds only "Back"; in the sessions and
// speakers panes, once the library is ready, "Back to Speaker" (while the history has a step),
// speaker identification (while an analysis runs or sessions wait), New Folder, Delete, the
// inspector toggle (sessions pane) and the search field. The search field edits the transcript
// search while the transcript has the focus in the sessions section, else the speaker or the
// session search text, and shows the session filter tokens with their suggestions.
class LibraryToolbar : public QToolBar
{
    Q_OBJECT
public:
    explicit LibraryToolbar(LibraryView &window);

    QAction *settingsBackAction() const { return m_settingsBack; }
    QAction *backToSpeakerAction() const { return m_backToSpeaker; }
    QAction *identifySpeakersAction() const { return m_identify; }
    QMenu *identifySpeakersMenu() const { return m_identifyMenu; }
    QAction *newFolderAction() const { return m_newFolder; }
    QAction *deleteAction() const { return m_delete; }
    QAction *inspectorAction() const { return m_inspector; }
    LibrarySearchField *searchField() const { return m_search; }
    // Whether the search field is in the toolbar now.
    bool isSearchShown() const;

    // Reads the window and the model again.
    void refresh();

    // Shows the open session viewer's items (its timeline edits) before the search field. They
    // belong to the viewer: when it goes away its actions are destroyed and leave the toolbar.
    void showViewerActions(const QList<QAction *> &actions);

private:
    enum class SearchTarget { transcript, speakers, sessions };
    SearchTarget searchTarget() const;
    void refreshIdentification();
    void refreshSearch();
    void searchTextEdited(const QString &text);

    LibraryView &m_window;
    QAction *m_settingsBack = nullptr;
    QAction *m_backToSpeaker = nullptr;
    QAction *m_identify = nullptr;
    QPointer<QMenu> m_identifyMenu;
    QAction *m_newFolder = nullptr;
    QAction *m_delete = nullptr;
    QAction *m_inspector = nullptr;
    QAction *m_spacer = nullptr;
    LibrarySearchField *m_search = nullptr;
    QAction *m_searchAction = nullptr;
    bool m_refreshing = false;
};

} // namespace orvella
