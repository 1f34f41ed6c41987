#pragma once

#include <QFrame>
#include <QPointer>

#include <functional>

class QLabel;
class QPushButton;

namespace orvella {

class LibraryGuidance;

// The banner above the workspace while the encrypted library is not open: the failure to open
// it (or that it is not open yet) and "Retry" (or "Continue"), which asks the application to
// open it again. Without the application's guidance only the text shows.
class LibrarySetupNotice : public QFrame
{
    Q_OBJECT
public:
    explicit LibrarySetupNotice(LibraryGuidance *guidance, QWidget *parent = nullptr);

    QLabel *textLabel() const { return m_text; }
    QPushButton *button() const { return m_button; }

private:
    void refresh();

    QPointer<LibraryGuidance> m_guidance;
    QLabel *m_text = nullptr;
    QPushButton *m_button = nullptr;
};

// The banner above the workspace while a partial recovery of the library needs attention: what
// is missing, and "Repair Folders…" while folders could not be read and a repair is offered
// (`openRepair`).
class LibraryRecoveryNotice : public QFrame
{
    Q_OBJECT
public:
    LibraryRecoveryNotice(LibraryGuidance *guidance, std::function<void()> openRepair, QWidget *parent = nullptr);

    QLabel *textLabel() const { return m_text; }
    QPushButton *repairButton() const { return m_repair; }

    static QString text(bool missingFolderKeys);

private:
    void refresh();

    QPointer<LibraryGuidance> m_guidance;
    std::function<void()> m_openRepair;
    QLabel *m_text = nullptr;
    QPushButton *m_repair = nullptr;
};

// The banner above the workspace, in every pane, from a failed save of the recording until it is
// saved: why, in the user's words, and "Retry Saving". Hidden while no save failed.
class LibrarySaveFailureNotice : public QFrame
{
    Q_OBJECT
public:
    explicit LibrarySaveFailureNotice(LibraryGuidance *guidance, QWidget *parent = nullptr);

    QLabel *textLabel() const { return m_text; }
    QPushButton *retryButton() const { return m_retry; }

private:
    void refresh();

    QPointer<LibraryGuidance> m_guidance;
    QLabel *m_symbol = nullptr;
    QLabel *m_text = nullptr;
    QPushButton *m_retry = nullptr;
};

// The banner above the workspace after the open session was deleted elsewhere: what happened
// (`text`, shown as plain text) and "Dismiss", which calls `dismiss`.
class LibraryClosedSessionNotice : public QFrame
{
    Q_OBJECT
public:
    LibraryClosedSessionNotice(const QString &text, std::function<void()> dismiss, QWidget *parent = nullptr);

    QLabel *textLabel() const { return m_text; }
    QPushButton *dismissButton() const { return m_dismiss; }

private:
    QLabel *m_text = nullptr;
    QPushButton *m_dismiss = nullptr;
};

// The banner above the workspace about the sound server: that none runs for a start, or that
// it went away and ended a recording (`text`, plain text), with "Start Listening", which
// looks for the server again and records when it is there, and "Dismiss".
class LibrarySoundServerNotice : public QFrame
{
    Q_OBJECT
public:
    LibrarySoundServerNotice(const QString &text, std::function<void()> startListening, std::function<void()> dismiss,
                             QWidget *parent = nullptr);

    QLabel *textLabel() const { return m_text; }
    QPushButton *startButton() const { return m_start; }
    QPushButton *dismissButton() const { return m_dismiss; }

private:
    QLabel *m_text = nullptr;
    QPushButton *m_start = nullptr;
    QPushButton *m_dismiss = nullptr;
};

} // namespace orvella
