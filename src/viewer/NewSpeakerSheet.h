#pragma once

#include "core/library/StoredSpeaker.h"

#include <QCoroTask>
#include <QDialog>
#include <QPointer>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace orvella {

class DialogPresenter;
class SessionViewerViewModel;

// "New Speaker": names a new speaker made from the system-audio segments the model holds as
// pending. The name field edits the model's `newSpeakerName`; Create has the model enrol the
// speaker, or, when a stored speaker already has the name, offers to give the segments to that
// speaker instead. Failures of the model are shown under the field (its action error), never in
// place of the session. Main thread.
class NewSpeakerSheet : public QDialog
{
    Q_OBJECT
public:
    static constexpr int kWidth = 400;

    // Minutes and two-digit seconds of the whole seconds ("1:05", "62:05").
    static QString formatTime(double seconds);
    // "12.3s" under a minute, "2m 5s" from a minute on.
    static QString formatDuration(double seconds);
    // The stored speaker a typed name means: the same name ignoring surrounding spaces and
    // letter case; the first in the list when several match.
    static std::optional<core::StoredSpeaker> speakerNamed(const QList<core::StoredSpeaker> &speakers, const QString &name);

    // Without `dialogs`, a taken name is refused without the offer to reassign.
    NewSpeakerSheet(SessionViewerViewModel *model, DialogPresenter *dialogs, QWidget *parent = nullptr);
    ~NewSpeakerSheet() override;

    bool isCreating() const { return m_creating; }
    bool isCreateDisabled() const;
    // The text the error row shows now (none: the row is hidden).
    std::optional<QString> shownError() const;

    // Create (or Return in the name field).
    void createSpeaker();
    // Cancel (or Escape): clears the model's pending creation and closes; while a creation runs
    // the sheet closes once it has finished.
    void reject() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void refresh();
    void refreshSummary();
    void finishCancel();
    QCoro::Task<> runCreation(QString name);
    QCoro::Task<> runDuplicateAlert(core::StoredSpeaker speaker);
    QCoro::Task<> reassignToExisting(core::StoredSpeaker speaker);

    QPointer<SessionViewerViewModel> m_model;
    DialogPresenter *m_dialogs = nullptr;
    bool m_creating = false;
    bool m_cancelRequested = false;
    bool m_alertShowing = false;
    bool m_settingName = false;
    // The sheet's own refusal of an empty name; the model's failures come from its action error.
    std::optional<QString> m_nameError;

    QWidget *m_summaryBox = nullptr;
    QLabel *m_summary = nullptr;
    QLabel *m_timing = nullptr;
    QLineEdit *m_name = nullptr;
    QWidget *m_degradedRow = nullptr;
    QWidget *m_errorRow = nullptr;
    QLabel *m_error = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_create = nullptr;
};

} // namespace orvella
