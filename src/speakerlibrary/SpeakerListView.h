#pragma once

#include "core/library/StoredSpeaker.h"

#include <QAbstractListModel>
#include <QCoroTask>
#include <QPointer>
#include <QSet>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>

class QDialog;
class QListView;
#include <QMenu>
class QStackedLayout;

namespace orvella {

class Clock;
class DialogPresenter;
class LibraryView;
class SpeakerActionRuns;

namespace core {
class LibraryViewModel;
} // namespace core

// The rows of the speaker list: the library model's filtered speakers, in its order. Each row
// says who it is, how well the voice is known and when it was last heard (relative to the
// clock's now when asked), and is dragged as the library model's speaker payload.
class SpeakerListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Role { idRole = Qt::UserRole + 1, qualityRole, lastSeenRole, colorRole };

    SpeakerListModel(core::LibraryViewModel *model, Clock *clock, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QStringList mimeTypes() const override;
    QMimeData *mimeData(const QModelIndexList &indexes) const override;
    Qt::DropActions supportedDragActions() const override { return Qt::CopyAction | Qt::MoveAction; }

    const core::StoredSpeaker &speaker(int row) const { return m_speakers.at(row); }
    QModelIndex indexOf(const QUuid &id) const;
    void reload();

private:
    QPointer<core::LibraryViewModel> m_model;
    Clock *m_clock = nullptr;
    QList<core::StoredSpeaker> m_speakers;
};

// The Speakers pane's list: one row per filtered speaker with its colour, name, quality and
// when it was last heard; the empty state while no speaker is known at all. The selection
// (several rows with the usual clicks and keys) is the library model's; the scroll position
// follows and writes the window's speaker-list anchor; rows drag onto sidebar folders. The
// context menu acts on the rows it was opened for: rename, show sessions, move to a folder,
// merge, remove and forget (confirmed first; the runs belong to the window).
class SpeakerListView : public QWidget
{
    Q_OBJECT
public:
    struct Inputs
    {
        LibraryView *window = nullptr;
        DialogPresenter *dialogs = nullptr;
        Clock *clock = nullptr;
    };

    explicit SpeakerListView(Inputs inputs, QWidget *parent = nullptr);

    QListView *list() const { return m_list; }
    SpeakerListModel *rows() const { return m_rows; }
    // The menu for these targets, or none when it has nothing to offer; owned by the view.
    QMenu *makeContextMenu(const QSet<QUuid> &targets);
    // The menu last opened by a right click (none when the click opened none).
    QMenu *contextMenu() const { return m_contextMenu; }
    const QSet<QUuid> &speakersToForget() const { return m_speakersToForget; }
    bool actionIsRemove() const { return m_actionIsRemove; }

private:
    void reloadRows();
    void applyModelSelection();
    void writeSelection();
    void applyScrollAnchor();
    void writeScrollAnchor();
    void openContextMenu(const QPoint &position);
    void showRenameSheet(const core::StoredSpeaker &speaker);
    void showSessions(const core::StoredSpeaker &speaker);
    QCoro::Task<> confirmAndRun();

    Inputs m_inputs;
    QPointer<core::LibraryViewModel> m_model;
    QPointer<SpeakerActionRuns> m_runs;
    SpeakerListModel *m_rows = nullptr;
    QStackedLayout *m_stack = nullptr;
    QWidget *m_empty = nullptr;
    QListView *m_list = nullptr;
    QPointer<QMenu> m_contextMenu;
    bool m_syncingSelection = false;
    bool m_applyingAnchor = false;
    // The pending Remove or Forget: its targets and kind.
    QSet<QUuid> m_speakersToForget;
    bool m_actionIsRemove = false;
    bool m_confirmationShowing = false;
};

} // namespace orvella
