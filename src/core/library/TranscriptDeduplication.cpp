#include "core/library/TranscriptDeduplication.h"

#include <QHash>

#include <algorithm>
#include <limits>
#include <vector>

namespace orvella::core {

QList<TranscriptEntry> deduplicateEntries(const QList<TranscriptEntry> &entries)
{
    QHash<int, qsizetype> chosen; // identifier -> index into `entries`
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

    // Each kept entry's instant is read once: a local time stamp's instant asks the C library,
    // which looks at the time zone file every time, and a sort would ask twice per comparison.
    // An entry without a usable time stamp sorts first rather than breaking the order.
    struct Keyed
    {
        qint64 instant;
        int id;
        qsizetype index;
    };
    std::vector<Keyed> order;
    order.reserve(size_t(chosen.size()));
    for (auto it = chosen.cbegin(); it != chosen.cend(); ++it) {
        const TranscriptEntry &entry = entries.at(it.value());
        order.push_back({entry.timestamp.isValid() ? entry.timestamp.toMSecsSinceEpoch() : std::numeric_limits<qint64>::min(),
                         entry.id, it.value()});
    }
    std::sort(order.begin(), order.end(), [](const Keyed &a, const Keyed &b) {
        return a.instant != b.instant ? a.instant < b.instant : a.id < b.id;
    });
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
