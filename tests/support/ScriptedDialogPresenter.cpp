/*
 * Plays the user's part in dialogs during tests. Each request is packed into a Call and handed to
 * nextFile, nextFiles or nextAlert, which log it and take the oldest answer from their own queue.
 * Requests that share a queue use up answers in the order they are made, whatever their kind, so a
 * test must queue them in that order. An empty queue fails the test without stopping it, and the
 * caller gets a cancel.
 */
#include "ScriptedDialogPresenter.h"

#include <QCoroFuture>
#include <gtest/gtest.h>

namespace orvella {

std::optional<QString> ScriptedDialogPresenter::nextFile(const Call &call)
{
    // Logged before the queue is checked, so an unexpected request shows up in calls() too.
    m_calls.append(call);
    if (m_fileAnswers.empty()) {
        ADD_FAILURE() << "unexpected file panel: " << call.title.toStdString();
        return std::nullopt;
    }
    // Copied out first, because pop_front() destroys the element that front() refers to.
    const std::optional<QString> answer = m_fileAnswers.front();
    m_fileAnswers.pop_front();
    return answer;
}

QCoro::Task<std::optional<QString>> ScriptedDialogPresenter::openFile(QWidget *parent, QString title, QString directory,
                                                                       QStringList nameFilters)
{
    co_return nextFile(Call{Kind::openFile, parent, title, directory, nameFilters});
}

QCoro::Task<std::optional<QString>> ScriptedDialogPresenter::saveFile(QWidget *parent, QString title, QString suggestedPath,
                                                                       QStringList nameFilters, QString message)
{
    // Runs before nextFile, so the hook does not see this request in calls() yet, but can still
    // queue its answer.
    if (whilePanelOpen)
        whilePanelOpen();
    co_return nextFile(Call{Kind::saveFile, parent, title, suggestedPath, nameFilters, message});
}

QCoro::Task<QStringList> ScriptedDialogPresenter::openFiles(QWidget *parent, QString title, QString message,
                                                           QString directory, QStringList nameFilters)
{
    co_return nextFiles(Call{Kind::openFiles, parent, title, directory, nameFilters, message});
}

QCoro::Task<QStringList> ScriptedDialogPresenter::openFolders(QWidget *parent, QString title, QString message,
                                                             QString directory)
{
    co_return nextFiles(Call{Kind::openFolders, parent, title, directory, {}, message});
}

QStringList ScriptedDialogPresenter::nextFiles(const Call &call)
{
    m_calls.append(call);
    // Unlike in saveFile, the request is already logged when the hook runs. The queue is checked
    // afterwards, so the hook may supply the answer.
    if (whilePanelOpen)
        whilePanelOpen();
    if (m_filesAnswers.empty()) {
        ADD_FAILURE() << "unexpected open panel: " << call.title.toStdString();
        return QStringList();
    }
    const QStringList answer = m_filesAnswers.front();
    m_filesAnswers.pop_front();
    return answer;
}

QCoro::Task<std::optional<QString>> ScriptedDialogPresenter::chooseDirectory(QWidget *parent, QString message,
                                                                              QString prompt, QString directory)
{
    co_return nextFile(Call{Kind::chooseDirectory, parent, QString(), directory, {}, message, prompt});
}

int ScriptedDialogPresenter::nextAlert(const Call &call)
{
    m_calls.append(call);
    if (m_alertAnswers.empty()) {
        ADD_FAILURE() << "unexpected alert: " << call.title.toStdString();
        return -1;
    }
    const int answer = m_alertAnswers.front();
    m_alertAnswers.pop_front();
    // With two buttons, -1 (cancelled), 0 and 1 pass. kUnanswered (-2) fails here when an ordinary
    // alert takes it, and is still returned.
    if (answer < -1 || answer >= call.choices.size())
        ADD_FAILURE() << "scripted answer " << answer << " is not a button of alert " << call.title.toStdString();
    return answer;
}

QCoro::Task<int> ScriptedDialogPresenter::alert(QWidget *parent, QString title, QString text, QStringList buttons)
{
    co_return nextAlert(Call{Kind::alert, parent, title, text, buttons});
}

QCoro::Task<int> ScriptedDialogPresenter::destructiveAlert(QWidget *parent, QString title, QString text, QStringList buttons)
{
    co_return nextAlert(Call{Kind::destructiveAlert, parent, title, text, buttons});
}

QCoro::Task<int> ScriptedDialogPresenter::dismissibleAlert(QWidget *parent, QString title, QString text, QStringList buttons,
                                                           QFuture<void> dismissed)
{
    // Only peeks: any other answer must stay queued for alert() below to take.
    if (!m_alertAnswers.empty() && m_alertAnswers.front() == kUnanswered) {
        m_alertAnswers.pop_front();
        m_calls.append(Call{Kind::alert, parent, title, text, buttons});
        // Counted before suspending, so a test can watch openAlerts() while the alert waits. The
        // presenter must outlive that wait, since the count is lowered on resuming.
        ++m_openAlerts;
        co_await dismissed;
        --m_openAlerts;
        co_return -1;
    }
    auto answering = alert(parent, std::move(title), std::move(text), std::move(buttons));
    co_return co_await std::move(answering);
}

} // namespace orvella
