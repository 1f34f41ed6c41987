/*
 * Tracks which page of a speaker's session history is wanted, held or failed, and does no loading
 * itself. The caller takes a request from beginLoading, fetches that page and hands the request
 * back with the outcome through finishLoading, failLoading or cancelLoading. Each of these three
 * drops an outcome whose request is no longer the pending one and otherwise clears it, which
 * allows the next load.
 */
#include "core/library/SpeakerHistoryLoadState.h"

#include <QSet>

namespace orvella::core {

std::optional<SpeakerHistoryLoadState::Request> SpeakerHistoryLoadState::beginLoading(const QUuid &speakerId, bool reset)
{
    if (!reset && !holds(speakerId))
        return std::nullopt; // nothing of this speaker to continue
    if (!holds(speakerId) || reset) {
        m_speakerId = speakerId;
        m_items.reset();
        m_error.reset();
        m_hasMore = false;
        // The new serial sets this request apart from an earlier reset of the same speaker, which
        // would otherwise compare equal and let its late answer through.
        m_pending = Request{speakerId, 0, true, ++m_lastSerial};
        return m_pending;
    }
    if (!m_items || !m_hasMore || m_pending)
        return std::nullopt;
    // The rows held give the offset: with 20 rows the next page starts at 20. A failed page leaves
    // them unchanged, so asking again repeats that offset.
    m_pending = Request{speakerId, int(m_items->size()), false, ++m_lastSerial};
    return m_pending;
}

void SpeakerHistoryLoadState::finishLoading(const SpeakerSessionHistoryPage &page, const Request &request)
{
    if (!isCurrent(request))
        return;
    m_pending.reset();
    if (request.reset || !m_items) {
        m_items = page.items;
    } else {
        // Sessions recorded between two pages move the later ones down: a row may come again.
        QSet<QString> held;
        for (const SpeakerSessionHistoryItem &item : std::as_const(*m_items))
            held.insert(item.sessionId);
        for (const SpeakerSessionHistoryItem &item : page.items) {
            if (!held.contains(item.sessionId)) {
                held.insert(item.sessionId);
                m_items->append(item);
            }
        }
    }
    m_hasMore = page.hasMore;
    m_error.reset();
}

void SpeakerHistoryLoadState::failLoading(const QString &message, const Request &request)
{
    if (!isCurrent(request))
        return;
    m_pending.reset();
    m_error = message;
}

void SpeakerHistoryLoadState::cancelLoading(const Request &request)
{
    if (!isCurrent(request))
        return;
    m_pending.reset();
}

std::optional<QList<SpeakerSessionHistoryItem>> SpeakerHistoryLoadState::items(const QUuid &speakerId) const
{
    return holds(speakerId) ? m_items : std::nullopt;
}

std::optional<QString> SpeakerHistoryLoadState::error(const QUuid &speakerId) const
{
    return holds(speakerId) ? m_error : std::nullopt;
}

bool SpeakerHistoryLoadState::hasMore(const QUuid &speakerId) const { return holds(speakerId) && m_items && m_hasMore; }

bool SpeakerHistoryLoadState::isLoadingMore(const QUuid &speakerId) const
{
    return holds(speakerId) && m_pending && !m_pending->reset;
}

} // namespace orvella::core
