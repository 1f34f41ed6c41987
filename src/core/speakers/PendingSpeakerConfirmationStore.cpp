/*
 * Keeps one session's bundle, in-flight mark, tombstone and waiters consistent under a single
 * mutex. A pass starts with rememberInFlight(), and waitForBackgroundPass() then parks a promise
 * for each caller. Whatever ends the pass updates the state and collects those promises under the
 * lock, then finishes them after unlocking. Waiters exist only for a session that is marked in
 * flight, so the mark and its waiters must be removed together.
 */
#include "core/speakers/PendingSpeakerConfirmationStore.h"

#include <QCoroFuture>
#include <QMutexLocker>

namespace orvella::core {

// A QPromise destroyed unfinished cancels its future, so the remaining ones are finished here and
// their waits end normally.
PendingSpeakerConfirmationStore::~PendingSpeakerConfirmationStore()
{
    std::vector<Waiter> all;
    {
        QMutexLocker lock(&m_mutex);
        for (auto &waiters : m_waiters)
            std::move(waiters.begin(), waiters.end(), std::back_inserter(all));
        m_waiters.clear();
    }
    release(std::move(all));
}

// take() gives an empty list when nobody waits, so ending a pass that was never marked is
// harmless.
std::vector<PendingSpeakerConfirmationStore::Waiter> PendingSpeakerConfirmationStore::endPassLocked(const QString &sessionId)
{
    m_inFlight.remove(sessionId);
    return m_waiters.take(sessionId);
}

// Call without the lock: finish() can run continuations attached to the future on this thread, and
// one that calls back into the store would deadlock on the non-recursive mutex.
void PendingSpeakerConfirmationStore::release(std::vector<Waiter> waiters)
{
    for (auto &waiter : waiters)
        waiter->finish();
}

void PendingSpeakerConfirmationStore::store(SessionSpeakerBundle bundle)
{
    std::vector<Waiter> released;
    {
        QMutexLocker lock(&m_mutex);
        if (m_tombstones.contains(bundle.sessionId))
            return;
        // Copied first because the bundle is moved from on the next line while the id is still
        // needed.
        const QString sessionId = bundle.sessionId;
        m_bundles.insert(sessionId, std::move(bundle));
        released = endPassLocked(sessionId);
    }
    release(std::move(released));
}

void PendingSpeakerConfirmationStore::discard(const QString &sessionId)
{
    std::vector<Waiter> released;
    {
        QMutexLocker lock(&m_mutex);
        m_bundles.remove(sessionId);
        released = endPassLocked(sessionId);
    }
    release(std::move(released));
}

void PendingSpeakerConfirmationStore::discardAll()
{
    std::vector<Waiter> released;
    {
        QMutexLocker lock(&m_mutex);
        m_bundles.clear();
        m_inFlight.clear();
        for (auto &waiters : m_waiters)
            std::move(waiters.begin(), waiters.end(), std::back_inserter(released));
        m_waiters.clear();
    }
    release(std::move(released));
}

void PendingSpeakerConfirmationStore::tombstone(const QString &sessionId)
{
    std::vector<Waiter> released;
    {
        QMutexLocker lock(&m_mutex);
        // Set in the same locked section as the removal: a racing store() either comes earlier and
        // is removed here, or comes later and is refused.
        m_tombstones.insert(sessionId);
        m_bundles.remove(sessionId);
        released = endPassLocked(sessionId);
    }
    release(std::move(released));
}

// Marks are not counted: two calls followed by one store() leave the session not in flight. A
// bundle kept from before stays.
void PendingSpeakerConfirmationStore::rememberInFlight(const QString &sessionId)
{
    QMutexLocker lock(&m_mutex);
    if (!m_tombstones.contains(sessionId))
        m_inFlight.insert(sessionId);
}

std::optional<SessionSpeakerBundle> PendingSpeakerConfirmationStore::storedBundle(const QString &sessionId) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_bundles.constFind(sessionId);
    return it == m_bundles.cend() ? std::nullopt : std::optional<SessionSpeakerBundle>(*it);
}

bool PendingSpeakerConfirmationStore::isInFlight(const QString &sessionId) const
{
    QMutexLocker lock(&m_mutex);
    return m_inFlight.contains(sessionId);
}

bool PendingSpeakerConfirmationStore::isTombstoned(const QString &sessionId) const
{
    QMutexLocker lock(&m_mutex);
    return m_tombstones.contains(sessionId);
}

PendingSpeakerConfirmationStore::Decision PendingSpeakerConfirmationStore::decision(const QString &sessionId,
                                                                                    bool isPendingConfirmation) const
{
    QMutexLocker lock(&m_mutex);
    if (m_tombstones.contains(sessionId))
        return Decision::sessionDeleted();
    // Checked before the bundle: after store() and then rememberInFlight(), the older bundle is
    // still kept but is not offered.
    if (m_inFlight.contains(sessionId))
        return Decision::backgroundPassInFlight();
    const auto it = m_bundles.constFind(sessionId);
    if (it != m_bundles.cend() && isPendingConfirmation)
        return Decision::present(*it);
    return Decision::noBundle();
}

QCoro::Task<> PendingSpeakerConfirmationStore::waitForBackgroundPass(QString sessionId)
{
    QFuture<void> ended;
    {
        // Checking the mark and adding the waiter share one lock, so the pass cannot end between
        // them and leave the waiter unfinished. The scope closes before co_await, so the mutex is
        // not held while suspended.
        QMutexLocker lock(&m_mutex);
        if (!m_inFlight.contains(sessionId))
            co_return;
        auto waiter = std::make_shared<QPromise<void>>();
        waiter->start();
        ended = waiter->future();
        m_waiters[sessionId].push_back(std::move(waiter));
    }
    co_await ended;
}

} // namespace orvella::core
