#include "core/library/TranscriptDeduplication.h"

#include <QHash>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

namespace orvella::core {

QList<TranscriptEntry> deduplicateEntries(const QList<TranscriptEntry> &entries)
{
    // Identifiers that only grow name each segment once (a stored transcript's mostly do):
    // every entry with a phase is its segment's, and none needs looking up.
    bool distinct = true;
    std::optional<int> lastId;
    for (const TranscriptEntry &entry : entries) {
        if (!entry.phase)
            continue;
        if (lastId && entry.id <= *lastId) {
            distinct = false;
            break;
        }
        lastId = entry.id;
    }
    QHash<int, qsizetype> chosen; // identifier -> index into `entries`, unless distinct
    if (!distinct) {
        chosen.reserve(entries.size());
        for (qsizetype i = 0; i < entries.size(); ++i) {
            const auto &entry = entries.at(i);
            if (!entry.phase)
                continue;
            auto it = chosen.find(entry.id);
            if (it == chosen.end())
                chosen.insert(entry.id, i);
            else if (*entry.phase == TranscriptEntryPhase::final || entries.at(*it).phase != TranscriptEntryPhase::final)
                *it = i;
        }
    }

    // Each kept entry's instant is read once: a local time stamp's instant asks the C library,
    // which looks at the time zone file every time, and a sort would ask twice per comparison.
    // An entry without a usable time stamp sorts first rather than breaking the order.
    struct Keyed
    {
        qint64 instant;
        int id;
        qsizetype index;
    };
    // Gathered in the transcript's own order, which is mostly the answer's: then the order is
    // only checked, not sorted. The identifiers are distinct, so the order is one whatever the
    // order gathered in.
    std::vector<Keyed> order;
    order.reserve(size_t(distinct ? entries.size() : chosen.size()));
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const TranscriptEntry &entry = entries.at(i);
        if (!entry.phase || (!distinct && chosen.value(entry.id, -1) != i))
            continue;
        order.push_back({entry.timestamp.isValid() ? entry.timestamp.toMSecsSinceEpoch() : std::numeric_limits<qint64>::min(),
                         entry.id, i});
    }
    const auto earlier = [](const Keyed &a, const Keyed &b) {
        return a.instant != b.instant ? a.instant < b.instant : a.id < b.id;
    };
    if (!std::is_sorted(order.cbegin(), order.cend(), earlier))
        std::sort(order.begin(), order.end(), earlier);
    // A stored transcript is mostly kept whole and in order already: then it is the answer,
    // shared, and no entry is copied.
    if (qsizetype(order.size()) == entries.size()) {
        qsizetype next = 0;
        if (std::all_of(order.cbegin(), order.cend(), [&next](const Keyed &keyed) { return keyed.index == next++; }))
            return entries;
    }
    QList<TranscriptEntry> result;
    result.reserve(qsizetype(order.size()));
    for (const Keyed &keyed : order)
        result.append(entries.at(keyed.index));
    return result;
}

} // namespace orvella::core
