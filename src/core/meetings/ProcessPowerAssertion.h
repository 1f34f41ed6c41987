/*
 * A plain value for one power assertion, equal and hashed over all its fields so that assertions
 * from different snapshots can be compared through a set.
 */
#pragma once

#include <QHash>
#include <QString>

#include <optional>

namespace orvella::core {

// One assertion of one process as read from a snapshot.
struct ProcessPowerAssertion
{
    qint32 processIdentifier = 0;
    QString assertionType;
    QString name;
    std::optional<QString> globalUniqueID;

    friend bool operator==(const ProcessPowerAssertion &, const ProcessPowerAssertion &) = default;
};

inline size_t qHash(const ProcessPowerAssertion &assertion, size_t seed = 0)
{
    // Hashing the presence flag lets a missing identifier and an empty one, which are unequal,
    // differ in the hash input.
    return qHashMulti(seed, assertion.processIdentifier, assertion.assertionType, assertion.name,
                      assertion.globalUniqueID.has_value(), assertion.globalUniqueID.value_or(QString()));
}

} // namespace orvella::core
