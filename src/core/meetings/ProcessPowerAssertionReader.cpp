/*
 * Turns raw power assertion snapshots into typed assertions and reports the meetings that hold
 * steady over two reads. `assertions` filters one snapshot, skipping malformed entries but
 * throwing when there are too many. `readContexts` runs the matcher on a first snapshot, takes a
 * second only if that found a meeting, and matches again on what both contain. Process identities
 * found in the first pass are reused in the second.
 */
#include "core/meetings/ProcessPowerAssertionReader.h"

#include <QHash>
#include <QSet>
#include <QVariantMap>

#include <cmath>

namespace orvella::core {

namespace {

// Tests the stored type rather than whether it converts, so booleans and strings of digits are not
// numbers here.
bool isNumeric(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

bool isText(const QVariant &value) { return value.typeId() == QMetaType::QString; }

// One item that is not a map rejects the whole list, while an empty list passes and simply yields
// no assertions.
bool isListOfMaps(const QVariant &value)
{
    if (value.typeId() != QMetaType::QVariantList)
        return false;
    for (const auto &item : value.toList())
        if (item.typeId() != QMetaType::QVariantMap)
            return false;
    return true;
}

// Gives equal identifiers equal text whatever number type holds them: 42 and 42.0 both become
// "42". Fractions keep 17 significant digits, enough to tell any two doubles apart, so 0.1 becomes
// "0.10000000000000001". Other types give none.
std::optional<QString> globalUniqueID(const QVariant &value)
{
    if (isText(value))
        return value.toString();
    if (!isNumeric(value))
        return std::nullopt;
    if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float) {
        const double number = value.toDouble();
        // 2^63 and beyond (or not a number at all) have no integer form to test against.
        if (std::isfinite(number) && std::abs(number) < 9.2e18 && number == double(qint64(number)))
            return QString::number(qint64(number));
        return QString::number(number, 'g', 17);
    }
    // Unsigned values need their own conversion, as those above the signed 64-bit range would come
    // out negative below.
    if (value.typeId() == QMetaType::ULongLong || value.typeId() == QMetaType::ULong)
        return QString::number(value.toULongLong());
    return QString::number(value.toLongLong());
}

} // namespace

QList<ProcessPowerAssertion> ProcessPowerAssertionReader::assertions(const PowerAssertionSnapshot &snapshot, CancellationToken token)
{
    QList<ProcessPowerAssertion> result;
    int count = 0;
    for (const auto &[key, value] : snapshot.processes) {
        token.checkCancellation();
        if (!isNumeric(key) || !isListOfMaps(value))
            continue;
        // A fractional key's conversion rounds, which is undefined beyond 2^63.
        if ((key.typeId() == QMetaType::Double || key.typeId() == QMetaType::Float)
            && !(std::isfinite(key.toDouble()) && std::abs(key.toDouble()) < 9.2e18))
            continue;
        const auto processIdentifier = qint32(key.toLongLong());
        for (const auto &item : value.toList()) {
            token.checkCancellation();
            // Counts each entry across all accepted processes, also those skipped below, so the
            // limit bounds the work and not just the result. Exceeding it throws instead of
            // returning a shortened list.
            if (++count > maximumAssertionCount)
                throw ProcessPowerAssertionReadError::maximumAssertionCountExceeded(maximumAssertionCount);
            const auto entry = item.toMap();
            const auto type = entry.value(QStringLiteral("AssertType"));
            const auto name = entry.value(QStringLiteral("AssertName"));
            // An absent key gives an invalid variant, which is not text, so entries lacking either
            // field are skipped here too.
            if (!isText(type) || !isText(name))
                continue;
            // An assertion without a usable unique identifier is still returned; the matcher is
            // what leaves it out.
            result.append({processIdentifier, type.toString(), name.toString(),
                           globalUniqueID(entry.value(QStringLiteral("GlobalUniqueID")))});
        }
    }
    return result;
}

QList<MeetingContext> ProcessPowerAssertionReader::readContexts(const ReadSnapshot &readSnapshot,
                                                                const ProcessIdentityForProcess &processIdentityForProcess,
                                                                const QList<MeetingAssertionMatcher::Match> &matches,
                                                                CancellationToken token)
{
    const auto first = assertions(readSnapshot(token), token);
    QHash<qint32, ProcessIdentity> cache;
    // Remembers each identity found during the first pass, so the second pass needs no new
    // lookups.
    const auto cachingIdentity = [&](qint32 processIdentifier) {
        auto identity = processIdentityForProcess(processIdentifier);
        if (identity)
            cache.insert(processIdentifier, *identity);
        return identity;
    };
    // With no meeting in the first snapshot there is nothing to confirm, and the second read is
    // saved.
    if (MeetingAssertionMatcher::contexts(first, matches, cachingIdentity, token).isEmpty())
        return {};

    // An assertion that appears or goes between two back-to-back reads is not reported.
    const auto second = assertions(readSnapshot(token), token);
    // Membership compares all fields, so a call that ended and was replaced by one with a new
    // identifier does not count as the same. With A and B in the first read and B and C in the
    // second, only B remains, in the first read's order.
    const QSet<ProcessPowerAssertion> secondSet(second.cbegin(), second.cend());
    QList<ProcessPowerAssertion> stable;
    for (const auto &assertion : first)
        if (secondSet.contains(assertion))
            stable.append(assertion);
    // The stable assertions are a subset of the first read's, so a process missing from the cache
    // is one that had no identity then.
    const auto cachedIdentity = [&](qint32 processIdentifier) -> std::optional<ProcessIdentity> {
        const auto found = cache.constFind(processIdentifier);
        if (found == cache.constEnd())
            return std::nullopt;
        return *found;
    };
    return MeetingAssertionMatcher::contexts(stable, matches, cachedIdentity, token);
}

// Adapts the two interfaces to the callback form. The lambdas hold references, which is enough
// because they are used only during this call.
QList<MeetingContext> ProcessPowerAssertionReader::readContexts(const QList<MeetingAssertionMatcher::Match> &matches,
                                                                PowerAssertionSnapshotReading &snapshots,
                                                                ProcessCodeIdentityReading &identities, CancellationToken token)
{
    return readContexts([&](CancellationToken t) { return snapshots.readSnapshot(t); },
                        [&](qint32 processIdentifier) { return identities.identity(processIdentifier); }, matches, token);
}

} // namespace orvella::core
