#pragma once

#include "core/library/SpeakerSessionHistory.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace orvella::core {

// The paged session history of the one speaker a page shows, as a plain value. Every load is
// asked for with `beginLoading`, which hands out a request; its outcome is applied only while
// that request is the latest one handed out for the speaker the state holds, so an answer that
// a newer load, a reload or another speaker overtook changes nothing. Every query names the
// speaker it is about: the state answers for the speaker it holds and for no other.
class SpeakerHistoryLoadState
{
public:
    // The token of one load: whose page, from which offset, and which load it was.
    struct Request
    {
        QUuid speakerId;
        int offset = 0;
        bool reset = true;
        quint64 serial = 0;

        bool operator==(const Request &) const = default;
    };

    // Starts a load for the speaker. `reset` starts over at the first page (another speaker
    // always does): the rows held and the error go, and an earlier load's answer is ignored.
    // Otherwise the next page after the rows held; none while the state holds another speaker
    // or no rows, no further page exists or a load is running.
    std::optional<Request> beginLoading(const QUuid &speakerId, bool reset);
    // The page a request asked for: a first page replaces the rows, a further one is added
    // below them (a session already held is not listed twice).
    void finishLoading(const SpeakerSessionHistoryPage &page, const Request &request);
    // The load failed: the message is kept (the rows held stay) until the next reset.
    void failLoading(const QString &message, const Request &request);
    // The load was cancelled: nothing to show for it.
    void cancelLoading(const Request &request);

    // The rows held for the speaker; none before a first page has arrived.
    std::optional<QList<SpeakerSessionHistoryItem>> items(const QUuid &speakerId) const;
    std::optional<QString> error(const QUuid &speakerId) const;
    bool hasMore(const QUuid &speakerId) const;
    // A further page (not a first one) is being loaded.
    bool isLoadingMore(const QUuid &speakerId) const;

    bool operator==(const SpeakerHistoryLoadState &) const = default;

private:
    bool holds(const QUuid &speakerId) const { return m_speakerId && *m_speakerId == speakerId; }
    bool isCurrent(const Request &request) const { return m_pending && *m_pending == request && holds(request.speakerId); }

    std::optional<QUuid> m_speakerId;
    std::optional<QList<SpeakerSessionHistoryItem>> m_items;
    std::optional<QString> m_error;
    bool m_hasMore = false;
    std::optional<Request> m_pending;
    quint64 m_lastSerial = 0;
};

} // namespace orvella::core
