#pragma once

#include <QStringList>

namespace orvella::core {

// Outcome of one envelope migration. Items are the session identifiers of the older layout.
struct MigrationReport
{
    QStringList verifiedItems;     // moved into the envelope library and read back intact
    QStringList unreadableItems;   // could not be read; left where they were
    bool createdMasterKey = false; // this run stored a new master key in the keyring
};

} // namespace orvella::core
