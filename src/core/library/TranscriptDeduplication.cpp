#include "core/library/TranscriptDeduplication.h"

#include <QHash>

#include <algorithm>
#include <limits>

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

    QList<TranscriptEntry> result;
    result.reserve(chosen.size());
    for (auto it = chosen.cbegin(); it != chosen.cend(); ++it)
        result.append(entries.at(it.value()));
    // An entry without a usable time stamp sorts first rather than breaking the order.
    const auto instant = [](const TranscriptEntry &entry) {
        return entry.timestamp.isValid() ? entry.timestamp.toMSecsSinceEpoch() : std::numeric_limits<qint64>::min();
    };
    std::sort(result.begin(), result.end(), [&](const TranscriptEntry &a, const TranscriptEntry &b) {
        const qint64 left = instant(a), right = instant(b);
        return left != right ? left < right : a.id < b.id;
    });
    return result;
}

} // namespace orvella::core
