#pragma once

#include "platform/DialogPresenter.h"

#include <functional>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <deque>

namespace orvella {

// Answers panels and alerts from queued answers and records every request, so a test can
// check what the user would have been asked. A request without a queued answer fails the
// running test and answers "cancelled".
class ScriptedDialogPresenter final : public DialogPresenter
{
public:
    enum class Kind { openFile, saveFile, openFiles, openFolders, chooseDirectory, alert, destructiveAlert };

    struct Call
    {
        Kind kind;
        QPointer<QWidget> parent;
        QString title;
        QString text;        // alert text, or the panel's starting folder / suggested path
        QStringList choices; // alert buttons, or the panel's name filters
        QString message = {}; // the panel's message (saveFile, openFiles, openFolders, chooseDirectory)
        QString prompt = {};  // the confirm button's title (chooseDirectory)
    };

    // Answers the next openFile, saveFile or chooseDirectory panel.
    void answerFile(std::optional<QString> path) { m_fileAnswers.push_back(std::move(path)); }
    // Answers the next openFiles or openFolders panel; an empty list is a cancel.
    void answerFiles(QStringList paths) { m_filesAnswers.push_back(std::move(paths)); }
    // Answers the next alert, destructive or not.
    void answerAlert(int buttonIndex) { m_alertAnswers.push_back(buttonIndex); }
    // Leaves the next alert unanswered: a dismissible one stays open until it is dismissed
    // (and answers -1 then), any other fails the running test.
    static constexpr int kUnanswered = -2;
    // Dismissible alerts open now, waiting for their dismissal.
    int openAlerts() const { return m_openAlerts; }

    const QList<Call> &calls() const { return m_calls; }
    // Run while a saveFile, openFiles or openFolders panel is open, before it answers: what the user does meanwhile.
    std::function<void()> whilePanelOpen;
    bool hasUnusedAnswers() const { return !m_fileAnswers.empty() || !m_filesAnswers.empty() || !m_alertAnswers.empty(); }

    QCoro::Task<std::optional<QString>> openFile(QWidget *parent, QString title, QString directory,
                                                 QStringList nameFilters) override;
    QCoro::Task<std::optional<QString>> saveFile(QWidget *parent, QString title, QString suggestedPath,
                                                 QStringList nameFilters, QString message = {}) override;
    QCoro::Task<QStringList> openFiles(QWidget *parent, QString title, QString message, QString directory,
                                       QStringList nameFilters) override;
    QCoro::Task<QStringList> openFolders(QWidget *parent, QString title, QString message, QString directory) override;
    QCoro::Task<std::optional<QString>> chooseDirectory(QWidget *parent, QString message, QString prompt,
                                                        QString directory) override;
    QCoro::Task<int> alert(QWidget *parent, QString title, QString text, QStringList buttons) override;
    QCoro::Task<int> destructiveAlert(QWidget *parent, QString title, QString text, QStringList buttons) override;
    QCoro::Task<int> dismissibleAlert(QWidget *parent, QString title, QString text, QStringList buttons,
                                      QFuture<void> dismissed) override;

private:
    std::optional<QString> nextFile(const Call &call);
    QStringList nextFiles(const Call &call);
    int nextAlert(const Call &call);

    QList<Call> m_calls;
    std::deque<std::optional<QString>> m_fileAnswers;
    std::deque<QStringList> m_filesAnswers;
    std::deque<int> m_alertAnswers;
    int m_openAlerts = 0;
};

} // namespace orvella
