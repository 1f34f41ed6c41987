#pragma once

#include "core/library/EncryptedLibraryStores.h"
#include "core/library/KeyProviding.h"

#include <QCoroTask>
#include <QString>

#include <memory>

namespace orvella::core {

class SpeakerMemoryService;

// Opens the encrypted library in a data directory: creates the folders (mode 0700), derives the
// index key from the master key, opens or creates the index, attaches the speaker memory and
// reads the recovery state. Runs off the calling thread.
//
// Throws LockedKeychainError / MasterKeyMissingError from the key provider unchanged,
// LibraryKeyMismatchError when the key does not open an existing index (nothing is changed),
// LibraryIndexDamagedError, LibraryIndexTooNewError and LibraryFileError.
class LibraryStartup
{
public:
    static QCoro::Task<EncryptedLibraryStores> open(QString directory, std::shared_ptr<const KeyDerivationProviding> keys,
                                                    std::shared_ptr<SpeakerMemoryService> memoryService);

    // The blocking form, for callers already off the main thread.
    static EncryptedLibraryStores openBlocking(const QString &directory, const KeyDerivationProviding &keys,
                                               SpeakerMemoryService *memoryService);
};

} // namespace orvella::core
