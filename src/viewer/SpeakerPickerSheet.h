#pragma once

#include "core/library/StoredSpeaker.h"

#include <QDialog>
#include <QPointer>

class QListView;
class QPropertyAnimation;
class QStandardItemModel;

namespace orvella {

class SessionViewerViewModel;

// "Identify As…": the keyboard-driven list from which the selected system-audio speech is
// given to the microphone user, to nobody, to a stored speaker (this session's first) or to a
// new speaker (handed over to the new-speaker sheet). The list is derived from the model every
// time it changes; every choice is the model's to carry out. One choice runs at a time: others
// are ignored until the model has answered, then the sheet closes. Window-modal. Main thread.
class SpeakerPickerSheet : public QDialog
{
    Q_OBJECT
public:
    struct Item
    {
        enum class Kind { speaker, divider, unassigned, thisIsMe, newSpeaker };
        Kind kind = Kind::thisIsMe;
        core::StoredSpeaker speaker; // speaker rows
        QString dividerId;           // divider rows

        // The row's identity: the speaker's UUID (upper case), "divider-<id>", "unassigned",
        // "this-is-me" or "new-speaker".
        QString id() const;
        bool operator==(const Item &other) const { return id() == other.id(); }
    };
    enum class Direction { up, down };

    static constexpr int kWidth = 320;
    static constexpr int kHeight = 400;
    static constexpr int kScrollMilliseconds = 150;
    // The "This is me" row's data: whether it shows the check mark (a local user is bound).
    static constexpr int kMicrophoneUserBoundRole = Qt::UserRole + 20;

    // "This is me", "Mark as unassigned", the session's speakers, the others (each group by
    // name), "New Speaker…", with dividers between the groups.
    static QList<Item> pickerItems(const SessionViewerViewModel &model);
    static QList<int> selectableIndices(const QList<Item> &items);

    SpeakerPickerSheet(SessionViewerViewModel *model, QWidget *parent = nullptr);
    ~SpeakerPickerSheet() override;

    const QList<Item> &items() const { return m_items; }
    int highlightedIndex() const { return m_highlightedIndex; }
    // A choice is being carried out by the model.
    bool isActing() const { return m_acting; }
    void setReduceMotion(bool reduce) { m_reduceMotion = reduce; }
    QListView *listView() const { return m_list; }

    void moveHighlight(Direction direction);
    void selectHighlighted();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void rebuild();
    void setHighlightedIndex(int index, bool scroll);
    void choose(int index);
    void selectSpeaker(const core::StoredSpeaker &speaker);
    void selectUnassigned();
    void selectThisIsMe();
    void selectNewSpeaker();
    void scrollToHighlight();

    QPointer<SessionViewerViewModel> m_model;
    QList<Item> m_items;
    int m_highlightedIndex = 0;
    bool m_acting = false;
    bool m_reduceMotion = false;
    QListView *m_list = nullptr;
    QStandardItemModel *m_rows = nullptr;
    QPropertyAnimation *m_scrollAnimation = nullptr;
};

} // namespace orvella
