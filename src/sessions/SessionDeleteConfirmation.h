#pragma once

#include "core/library/LibrarySession.h"

#include <QLocale>
#include <QPointer>
#include <QTimeZone>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace orvella {

namespace core {
class LibraryViewModel;
} // namespace core

// The texts of the confirmation, from the pending sessions' count and sizes.
struct SessionDeleteConfirmationTexts
{
    QString title;
    QString transcriptLine;
    QString audioLine; // empty without retained audio

    static SessionDeleteConfirmationTexts make(qsizetype count, qint64 transcriptSize, qint64 audioSize, bool hasAudio,
                                               const QLocale &locale = QLocale());

    // Which sessions go, one line each: the title as the list shows it and when it started;
    // past the first three, how many more. Empty for none.
    static QStringList subjectLines(const QList<core::LibrarySession> &sessions, const QLocale &locale = QLocale(),
                                    const QTimeZone &timeZone = QTimeZone::systemTimeZone());
};

// The sheet that confirms deleting the sessions the library model holds as pending: which
// sessions (by title and start), what will be removed and its size, "This action cannot be undone.", Cancel (Escape and Return) and Delete.
// Delete runs one deletion: it stays disabled from the first press until the deletion returns,
// then the sheet closes.
class SessionDeleteConfirmation : public QWidget
{
    Q_OBJECT
public:
    SessionDeleteConfirmation(core::LibraryViewModel *model, std::function<void()> dismiss, QWidget *parent = nullptr);

    QPushButton *deleteButton() const { return m_delete; }
    QPushButton *cancelButton() const { return m_cancel; }
    bool isDeleting() const { return m_isDeleting; }

private:
    void refresh();
    void confirm();

    QPointer<core::LibraryViewModel> m_model;
    std::function<void()> m_dismiss;
    bool m_isDeleting = false;
    QLabel *m_title = nullptr;
    QLabel *m_transcript = nullptr;
    QLabel *m_audio = nullptr;
    QWidget *m_audioRow = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_delete = nullptr;
};

} // namespace orvella
