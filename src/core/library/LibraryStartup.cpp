#include "core/library/LibraryStartup.h"

#include "core/library/FolderRepair.h"

#include "core/library/GDPRComplianceService.h"
#include "core/library/SessionService.h"

#include "core/library/BlockingWork.h"
#include "core/library/LibraryErrors.h"
#include "core/library/SessionIdentifier.h"
#include "core/library/SessionTimelineSplit.h"
#include "core/library/SpeakerMemoryService.h"
#include "core/library/TranscriptDirectories.h"
#include "platform/Logger.h"

#include <QDir>

#include <sodium.h>

namespace orvella::core {

namespace {

// A deletion destroys the session's key and record first and its folder afterwards; when the
// process stopped in between, the folder is left with content nobody can decrypt. Finish those
// deletions. Only folders named like a session and unknown to the index are touched.
void removeFoldersOfDeletedSessions(const SessionIndex &index)
{
    static const Logger log{QStringLiteral("LibraryStartup")};
    const QDir sessions(index.sessionsDirectory());
    int removed = 0;
    for (const QString &name : sessions.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
        if (!SessionIdentifier::isValid(name) || index.containsSession(name))
            continue;
        if (QDir(sessions.filePath(name)).removeRecursively())
            ++removed;
    }
    if (removed > 0)
        log.notice(QStringLiteral("Finished %1 interrupted session deletions").arg(removed));
}

// A split or a join that the process did not finish: its journal in the kept session's folder
// says whether the index committed it. A committed change has its staged files put in place; one
// that was not has them removed (its new session's folder, unknown to the index, goes with the
// interrupted deletions below).
void settleInterruptedTimelineChanges(const SessionIndex &index)
{
    static const Logger log{QStringLiteral("LibraryStartup")};
    const QDir sessions(index.sessionsDirectory());
    for (const QString &name : sessions.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
        if (!SessionIdentifier::isValid(name) || !index.containsSession(name))
            continue;
        const QString folder = sessions.filePath(name);
        try {
            const std::optional<SessionTimelineJournal::Entry> journal = SessionTimelineJournal::read(folder);
            if (!journal)
                continue;
            const bool otherIsKnown = SessionIdentifier::isValid(journal->otherSessionId)
                                      && index.containsSession(journal->otherSessionId);
            const bool committed = journal->kind == SessionTimelineJournal::Entry::Kind::split ? otherIsKnown : !otherIsKnown;
            if (committed)
                SessionTimelineJournal::complete(folder, *journal);
            else
                SessionTimelineJournal::discard(folder, *journal);
            log.notice(committed ? QStringLiteral("Completed an interrupted split or join of sessions")
                                 : QStringLiteral("Undid an interrupted split or join of sessions"));
        } catch (const OrvellaError &) {
            log.error(QStringLiteral("An interrupted split or join of sessions could not be settled"));
        }
    }
}

} // namespace

EncryptedLibraryStores LibraryStartup::openBlocking(const QString &directory, const KeyDerivationProviding &keys,
                                                    SpeakerMemoryService *memoryService, const DataRightsInputs &dataRights)
{
    static const Logger log{QStringLiteral("LibraryStartup")};
    // The key comes first: a locked keyring leaves the disk as it was.
    QByteArray indexKey = keys.deriveKey(SessionIndex::keyContext());
    try {
        TranscriptDirectories::ensureDirectory(directory);
        TranscriptDirectories::ensureDirectory(QDir(directory).filePath(QStringLiteral("sessions")));
    } catch (...) {
        sodium_memzero(indexKey.data(), size_t(indexKey.size()));
        throw;
    }
    std::shared_ptr<SessionIndex> index;
    try {
        index = SessionIndex::open(directory, indexKey);
    } catch (...) {
        sodium_memzero(indexKey.data(), size_t(indexKey.size()));
        throw;
    }
    sodium_memzero(indexKey.data(), size_t(indexKey.size()));

    settleInterruptedTimelineChanges(*index);
    removeFoldersOfDeletedSessions(*index);

    EncryptedLibraryStores stores;
    stores.sessionIndex = index;
    stores.auditStore = std::make_shared<AuditStore>(index);
    stores.hasNonFolderRecoveryIssues = index->sessionsWithoutKeyCount() > 0;
    // Folders kept in the index without keys of their own: what can be missing is a readable
    // folder tree, which the folder repair rebuilds.
    stores.hasMissingFolderKeys = !foldersNeedingRepair(index->folderRepairRows()).isEmpty();
    if (memoryService)
        memoryService->attach(index);
    if (dataRights.sessionKeys) {
        auto sessionKeys = dataRights.sessionKeys;
        NotificationCenter *center = dataRights.notificationCenter;
        stores.gdprService = std::make_shared<GDPRComplianceService>(
            index, dataRights.memory, stores.auditStore, [index, sessionKeys, center] {
                return std::make_shared<SessionService>(index, sessionKeys, nullptr, SessionServiceLocations{}, center);
            });
    }
    log.info(QStringLiteral("Library opened with %1 sessions").arg(index->sessionCount()));
    return stores;
}

QCoro::Task<EncryptedLibraryStores> LibraryStartup::open(QString directory, std::shared_ptr<const KeyDerivationProviding> keys,
                                                         std::shared_ptr<SpeakerMemoryService> memoryService,
                                                         DataRightsInputs dataRights)
{
    if (!keys)
        throw MasterKeyMissingError(QStringLiteral("No library key provider is available."));
    auto future = detail::startBlocking(
        [directory, keys, memoryService, dataRights]() mutable {
            dataRights.memory = memoryService;
            return openBlocking(directory, *keys, memoryService.get(), dataRights);
        });
    co_return (co_await future).take();
}

} // namespace orvella::core
