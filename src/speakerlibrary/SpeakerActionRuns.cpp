/*
 * Starts speaker removals and forgets for one library window and tracks which speakers they hold.
 * A start claims its ids in m_running, then a coroutine calls the model and gives the ids up
 * again, and runsChanged tells views about both ends. Starts from a speaker page also count in
 * m_pageRuns, so that views can tell them from the list's runs. Each coroutine holds a QPointer to
 * this object and checks it after an await, before it touches a member.
 */
#include "speakerlibrary/SpeakerActionRuns.h"

#include "core/library/LibraryViewModel.h"
#include "library/LibraryView.h"
#include "platform/OrvellaError.h"

namespace orvella {

SpeakerActionRuns *SpeakerActionRuns::of(LibraryView &window)
{
    const QString name = QStringLiteral("speaker-action-runs");
    if (auto *runs = window.findChild<SpeakerActionRuns *>(name, Qt::FindDirectChildrenOnly))
        return runs;
    // The window is the parent, so the search above finds this object again by its name, and it is
    // destroyed with the window.
    auto *runs = new SpeakerActionRuns(window.model(), &window);
    runs->setObjectName(name);
    return runs;
}

SpeakerActionRuns::SpeakerActionRuns(core::LibraryViewModel *model, QObject *parent)
    : QObject(parent)
    , m_model(model)
{
}

// With speakers A, B, C in the model and ids {C, A, X}, the order is A, C, X. If A is already
// running, only C and X are claimed and returned. When no id was free, the result is empty and no
// signal goes out.
QList<QUuid> SpeakerActionRuns::claim(const QSet<QUuid> &ids)
{
    // The list's order first, so that what the user sees first is tried first.
    QList<QUuid> ordered;
    if (m_model) {
        for (const core::StoredSpeaker &speaker : m_model->speakers()) {
            if (ids.contains(speaker.id))
                ordered.append(speaker.id);
        }
    }
    for (const QUuid &id : ids) {
        if (!ordered.contains(id))
            ordered.append(id);
    }
    QList<QUuid> claimed;
    for (const QUuid &id : std::as_const(ordered)) {
        if (m_running.contains(id))
            continue;
        m_running.insert(id, 1);
        claimed.append(id);
    }
    if (!claimed.isEmpty())
        emit runsChanged();
    return claimed;
}

void SpeakerActionRuns::release(const QList<QUuid> &ids)
{
    for (const QUuid &id : ids)
        m_running.remove(id);
    emit runsChanged();
}

void SpeakerActionRuns::startRemove(const QSet<QUuid> &ids)
{
    const QList<QUuid> claimed = claim(ids);
    if (!claimed.isEmpty())
        runRemove(claimed);
}

void SpeakerActionRuns::startForget(const QSet<QUuid> &ids)
{
    const QList<QUuid> claimed = claim(ids);
    if (!claimed.isEmpty())
        runForget(claimed);
}

void SpeakerActionRuns::startPageRemove(const QUuid &id)
{
    if (m_running.contains(id))
        return;
    // Counted before claim, because claim emits runsChanged and views then read isPageRunActive.
    ++m_pageRuns;
    claim({id});
    runPage(id, true);
}

void SpeakerActionRuns::startPageForget(const QUuid &id)
{
    if (m_running.contains(id))
        return;
    ++m_pageRuns;
    claim({id});
    runPage(id, false);
}

QCoro::Task<> SpeakerActionRuns::runRemove(QList<QUuid> ids)
{
    // This object can be destroyed during an await; the guard and the by-value ids live in the
    // coroutine frame and remain usable.
    QPointer<SpeakerActionRuns> self(this);
    for (const QUuid &id : std::as_const(ids)) {
        if (!self || !m_model)
            co_return;
        std::optional<QString> failure;
        try {
            auto removing = m_model->removeSpeaker(id);
            co_await std::move(removing);
        } catch (...) {
            failure = errorDescription(std::current_exception());
        }
        if (!self || !m_model)
            co_return;
        // The first failure stays in view; the next speaker is still tried.
        if (failure && !m_model->errorMessage())
            m_model->setErrorMessage(*failure);
        // Each speaker is given up when its own turn ends, not with the whole batch.
        m_running.remove(id);
        emit runsChanged();
    }
}

QCoro::Task<> SpeakerActionRuns::runForget(QList<QUuid> ids)
{
    QPointer<SpeakerActionRuns> self(this);
    if (m_model) {
        auto forgetting = m_model->forgetSpeakers(QSet<QUuid>(ids.cbegin(), ids.cend()));
        co_await std::move(forgetting); // failures are the model's to report
    }
    if (self)
        release(ids);
}

QCoro::Task<> SpeakerActionRuns::runPage(QUuid id, bool remove)
{
    QPointer<SpeakerActionRuns> self(this);
    std::optional<QString> failure;
    try {
        if (m_model) {
            auto running = remove ? m_model->removeSpeaker(id) : m_model->forgetSpeaker(id);
            co_await std::move(running);
        }
    } catch (...) {
        failure = errorDescription(std::current_exception());
    }
    if (!self)
        co_return;
    if (failure && m_model)
        m_model->setErrorMessage(*failure);
    // Lowered before release emits runsChanged; in the other order views would still see an active
    // page run.
    --m_pageRuns;
    release({id});
}

} // namespace orvella
