#pragma once

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QUuid>

namespace orvella {

class LibraryView;

namespace core {
class LibraryViewModel;
} // namespace core

// The removals and forgets of one library window that the speaker list and the speaker page
// start after their confirmations. They outlast the view that started them (the page is made
// anew for each speaker) and run on the main thread, suspended while the core works. A speaker
// already in a running removal or forget is left out of a new one, so a second confirmation of
// the same speakers does not run their removal twice.
class SpeakerActionRuns : public QObject
{
    Q_OBJECT
public:
    // The window's runs, made with the first use.
    static SpeakerActionRuns *of(LibraryView &window);

    explicit SpeakerActionRuns(core::LibraryViewModel *model, QObject *parent = nullptr);

    // The list's Remove: each speaker in turn, in the list's order; a failure is reported in
    // the model's error message unless one is already pending, and the next is still tried.
    void startRemove(const QSet<QUuid> &ids);
    // The list's Forget: one batch call; the model reports its failures.
    void startForget(const QSet<QUuid> &ids);
    // The page's Remove and Forget of one speaker: a failure replaces the model's message.
    void startPageRemove(const QUuid &id);
    void startPageForget(const QUuid &id);

    bool isRunning(const QUuid &id) const { return m_running.contains(id); }
    bool hasRuns() const { return !m_running.isEmpty(); }
    // A removal or forget started from a speaker page is running.
    bool isPageRunActive() const { return m_pageRuns > 0; }

Q_SIGNALS:
    void runsChanged();

private:
    QList<QUuid> claim(const QSet<QUuid> &ids);
    void release(const QList<QUuid> &ids);
    QCoro::Task<> runRemove(QList<QUuid> ids);
    QCoro::Task<> runForget(QList<QUuid> ids);
    QCoro::Task<> runPage(QUuid id, bool remove);

    QPointer<core::LibraryViewModel> m_model;
    QHash<QUuid, int> m_running;
    int m_pageRuns = 0;
};

} // namespace orvella
