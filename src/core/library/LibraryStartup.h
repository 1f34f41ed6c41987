#pragma once

#include "core/library/EncryptedLibraryStores.h"
#include "core/library/KeyProviding.h"

#include <QCoroTask>
#include <QString>

#include <memory>

namespace orvella {
class NotificationCenter;
}

namespace orvella::core {

class SpeakerMemoryService;

// What the data-rights service of an opened library works with: the library key for its
// session stores and where those post `sessionsDeleted` (none: the default centre). Without a
// key provider the library opens without a data-rights service.
struct DataRightsInputs
{
    std::shared_ptr<const SessionKeyProviding> sessionKeys;
    NotificationCenter *notificationCenter = nullptr;
    // The speaker memory whose readers learn of removed and forgotten speakers (`open` fills
    // it with its memory service).
    std::shared_ptr<SpeakerMemoryService> memory;
};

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
                                                    std::shared_ptr<SpeakerMemoryService> memoryService,
                                                    DataRightsInputs dataRights = {});

    // The blocking form, for callers already off the main thread.
    static EncryptedLibraryStores openBlocking(const QString &directory, const KeyDerivationProviding &keys,
                                               SpeakerMemoryService *memoryService, const DataRightsInputs &dataRights = {});
};

} // namespace orvella::core
