#pragma once

#include "core/config/OrvellaConfiguration.h"
#include "core/library/LibraryWorkspaceLayout.h"
#include "core/library/SessionTitleEdit.h"
#include "core/timeline/SessionSpeakerRegistry.h"
#include "library/LibraryCommandActions.h"
#include "library/LibraryFocusField.h"

#include <QListView>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QStackedWidget;
class QToolBar;

namespace orvella {

class CompactSessionRowDelegate;
class SessionFilterChipBar;
class SessionFilterMenuButton;
class SessionListModel;

namespace core {
class LibraryViewModel;
} // namespace core

// What the session column shows in place of its list, decided in this order: a running search
// or a first load shows "Loading session…"; loaded sessions show the list (even when the
// filters leave no row); no sessions show the unavailable view when the load failed or records
// could not be read, else nothing.
enum class SessionListState { loading, list, unavailable, blank };
SessionListState sessionListState(bool isSearchingSessions, bool sessionsEmpty, bool isLoading, bool showsUnavailableWarning,
                                  bool hasLoadError);

// The list itself: multiple selection, and the keys it answers while it has the focus (the
// arrows skip the shown session's playback, Return opens, Delete asks to delete).
class SessionListWidget : public QListView
{
    Q_OBJECT
public:
    explicit SessionListWidget(QWidget *parent = nullptr);

Q_SIGNALS:
    void arrowPressed(QKeyEvent *event);
    void returnPressed();
    void deletePressed();

protected:
    void keyPressEvent(QKeyEvent *event) override;
};

// The library window's middle column in the sessions pane: the filter chips over the list of
// the library model's filtered and sorted sessions in compact rows, or a loading text, the
// unavailable view, or nothing. The list's selection is the model's (Ctrl held reports a
// command-modified change); a double-click or Return moves the focus to the detail; Left and
// Right skip the shown session's playback by 5 seconds (30 with Shift) unless text entry has the
// focus or a sheet is up; Delete asks to delete the selection. The rows carry a context menu and
// the inline title editor the model asks for; the "Filter & Sort" button goes into the window's
// toolbar while the column lives.
class SessionListView : public QWidget
{
    Q_OBJECT
public:
    struct Inputs
    {
        core::LibraryViewModel *model = nullptr;
        // Moves the window's keyboard focus to a column.
        std::function<void(LibraryFocusField)> setFocusedField;
        // The shown session's playback; none while no session is shown.
        std::function<std::optional<SessionViewerPlaybackActions>()> playbackActions;
        // Opens the recovery-key window ("recovery-restore").
        std::function<void()> openRecoveryRestore;
        std::function<core::OutputFormat()> configuredOutputFormat;
        // Where the "Filter & Sort" button goes (none: above the list).
        QToolBar *toolbar = nullptr;
    };

    explicit SessionListView(Inputs inputs, QWidget *parent = nullptr);
    ~SessionListView() override;

    void setDensity(core::LibraryDensity density);
    void setCommandHints(bool held);
    void setSpeakerRegistry(const std::optional<core::SessionSpeakerRegistry> &registry);

    SessionListState state() const { return m_state; }
    SessionListWidget *list() const { return m_list; }
    SessionListModel *rows() const { return m_rows; }
    SessionFilterMenuButton *filterButton() const { return m_filterButton; }

    // The context menu for the row under `viewportPosition` (the selection when that row is
    // selected), popped up there; null when it would be empty.
    QMenu *popUpContextMenu(const QPoint &viewportPosition);
    // The identifiers the context menu acts on for a click at that place.
    QSet<QString> contextMenuIds(const QPoint &viewportPosition) const;

    // The inline title editor while a row is renamed (null otherwise).
    QLineEdit *titleEditor() const;
    std::optional<QString> editingSessionId() const;

Q_SIGNALS:
    // An inline title edit ended and went to the model to be settled (once per edit).
    void titleEditFinished(const QString &sessionId, core::SessionTitleEditTrigger trigger);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refreshState();
    void syncSelectionFromModel();
    void userSelectionChanged();
    void primaryAction();
    void handleArrow(QKeyEvent *event);
    void renameRequestChanged();
    void beginEditing(const QString &sessionId);
    void finishEditing(core::SessionTitleEditTrigger trigger);
    void placeTitleEditor();
    void primaryChanged();
    QWidget *buildUnavailableView();

    Inputs m_inputs;
    QPointer<core::LibraryViewModel> m_model;
    SessionListModel *m_rows = nullptr;
    CompactSessionRowDelegate *m_delegate = nullptr;
    SessionFilterChipBar *m_chips = nullptr;
    SessionFilterMenuButton *m_filterButton = nullptr;
    QPointer<QAction> m_toolbarAction;
    QStackedWidget *m_stack = nullptr;
    QLabel *m_loading = nullptr;
    SessionListWidget *m_list = nullptr;
    QWidget *m_unavailable = nullptr;
    QLabel *m_unavailableDescription = nullptr;
    QPushButton *m_restoreButton = nullptr;
    QWidget *m_blank = nullptr;
    SessionListState m_state = SessionListState::blank;
    bool m_syncingSelection = false;

    // The inline rename: the session, the text it started with, and the field.
    struct Editing
    {
        QString sessionId;
        core::SessionTitleEditTransaction transaction;
    };
    std::optional<Editing> m_editing;
    bool m_editingWasPrimary = false;
    QLineEdit *m_titleEditor = nullptr;
};

} // namespace orvella
