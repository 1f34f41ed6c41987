// What the folder repair leaves to the application state: whether folders still need repair.
#include "app/AppState.h"

#include "app/SpeakerServices.h"

namespace orvella {

void AppState::refreshFolderRepairAvailability(const QSet<core::LibraryFolderDomain> &domains)
{
    const bool missing = !domains.isEmpty();
    if (m_speakerServices) {
        m_speakerServices->setLibraryRecoveryHasMissingFolderKeys(missing);
        setLibraryRecoveryHasMissingFolderKeys(m_speakerServices->libraryRecoveryHasMissingFolderKeys());
        setLibraryRecoveryNeedsAttention(m_speakerServices->libraryRecoveryNeedsAttention());
        return;
    }
    setLibraryRecoveryHasMissingFolderKeys(missing);
    setLibraryRecoveryNeedsAttention(missing);
}

} // namespace orvella
