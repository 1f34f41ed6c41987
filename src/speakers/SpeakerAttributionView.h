#pragma once

#include <QCoroTask>
#include <QHash>
#include <QLocale>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;
class QAction;

namespace orvella {

class DialogPresenter;
class SpeakerAttributionViewModel;
class SpeakerCardView;
class SpeakerTimelineView;
class UnassignedSpeechSection;

// The "Identify Speakers" sheet over one review model: header with the session's date,
// length and speaker count (and the re-run menu when offered), the speaker timeline, one card
// per detected speaker (built as it scrolls into view), the unassigned speech, the last
// failure, and the bottom bar (Skip All or Cancel, Undo, Redo, Apply Matches, Save Names).
// It raises the model's three confirmations as alerts and loads the known speakers each
// time it comes on screen. Every control calls exactly one model operation.
//
// The host may hold the sheet open while it stores the review's result (`setStoring`) and
// report a failed store in the error row (`setStoreFailure`); Save Names then calls
// `onRetryStore` and Skip All `onLeave`, since the review itself is over.
class SpeakerAttributionView : public QWidget
{
    Q_OBJECT
public:
    SpeakerAttributionView(SpeakerAttributionViewModel *model, std::function<void()> onRerunAnalysis, DialogPresenter *dialogs,
                           QLocale locale, QWidget *parent = nullptr);
    ~SpeakerAttributionView() override;

    SpeakerAttributionViewModel *model() const { return m_model; }

    void setStoring(bool storing);
    bool isStoring() const { return m_storing; }
    void setStoreFailure(std::optional<QString> message);
    std::function<void()> onRetryStore;
    std::function<void()> onLeave;

    // Whether a name field has the keyboard focus (Undo and Redo then carry no shortcut).
    bool nameFieldFocused() const { return !m_focusedNameIds.isEmpty() || m_unassignedNameFocused; }
    // The cards built so far, by speaker identifier.
    QList<SpeakerCardView *> builtCards() const;
    SpeakerTimelineView *timeline() const { return m_timeline; }

    // Room for every card (those not built yet at their estimated height) besides the header
    // and the bottom bar: the size the sheet opens at, as far as the screen allows.
    QSize sizeHint() const override;

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    struct Slot
    {
        QString speakerId;
        QWidget *container = nullptr;
        QPointer<SpeakerCardView> card;
    };

    void rebuildSlots();
    void buildVisibleCards();
    void refreshCards();
    void refreshHeader();
    void refreshBottomBar();
    void refreshErrorRow();
    void updateShortcuts();
    void onFocusChanged(QWidget *old, QWidget *now);
    void presentAlerts();
    QCoro::Task<> askReplacement();
    QCoro::Task<> askLocalUserMerge();
    QCoro::Task<> askDuplicateName(QString name);
    bool locked() const;

    SpeakerAttributionViewModel *m_model;
    std::function<void()> m_onRerunAnalysis;
    DialogPresenter *m_dialogs;
    QLocale m_locale;
    bool m_storing = false;
    std::optional<QString> m_storeFailure;
    QSet<QString> m_focusedNameIds;
    bool m_unassignedNameFocused = false;
    bool m_replacementOpen = false;
    bool m_mergeOpen = false;
    bool m_duplicateOpen = false;

    QLabel *m_date = nullptr;
    QLabel *m_duration = nullptr;
    QLabel *m_count = nullptr;
    QToolButton *m_more = nullptr;
    QAction *m_rerun = nullptr;
    QAction *m_rerunNote = nullptr;
    SpeakerTimelineView *m_timeline = nullptr;
    QScrollArea *m_scroll = nullptr;
    QVBoxLayout *m_cardsLayout = nullptr;
    QList<Slot> m_slots;
    UnassignedSpeechSection *m_unassigned = nullptr;
    QWidget *m_errorRow = nullptr;
    QLabel *m_error = nullptr;
    QPushButton *m_skip = nullptr;
    QPushButton *m_undo = nullptr;
    QPushButton *m_redo = nullptr;
    QPushButton *m_apply = nullptr;
    QPushButton *m_save = nullptr;
};

} // namespace orvella
