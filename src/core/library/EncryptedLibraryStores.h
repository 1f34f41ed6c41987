#pragma once

#include "core/library/AuditStore.h"
#include "core/library/SessionIndex.h"
#include "platform/GDPRComplianceServiceProtocol.h"

#include <memory>

namespace orvella::core {

// What opening the library yields: the shared index, the audit store, the data-rights service
// and the library's recovery state.
struct EncryptedLibraryStores
{
    std::shared_ptr<SessionIndex> sessionIndex;
    std::shared_ptr<AuditStore> auditStore;
    std::shared_ptr<GDPRComplianceServiceProtocol> gdprService; // none when opened without the library key

    // Folder keys are not used by this library format, so none can be missing.
    bool hasMissingFolderKeys = false;
    // Sessions whose record has no key: their content cannot be read without recovery.
    bool hasNonFolderRecoveryIssues = false;
    bool recoveryNeedsAttention() const { return hasMissingFolderKeys || hasNonFolderRecoveryIssues; }
};

} // namespace orvella::core
