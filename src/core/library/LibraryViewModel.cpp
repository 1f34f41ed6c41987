/*
 * Holds the state behind the library window: the loaded sessions, folders and speakers, and the
 * selection, search and filters laid over them. A load reads the stores, applies folders, speakers
 * and sessions in that order, drops selections that no longer exist and then recomputes the
 * filtered lists. Setters signal only when a value really changed. The load, search and preload
 * coroutines can resume after the model is gone or after a newer run began, so each holds a
 * guarded pointer and a generation number and checks both before it touches members.
 */
#include "core/library/LibraryViewModel.h"

#include "core/library/BlockingWork.h"
#include "core/library/KeyProviding.h"
#include "core/library/LibraryErrors.h"
#include "core/library/LibraryFolderTree.h"
#include "core/library/SessionIdentifier.h"
#include "core/library/SessionIndex.h"
#include "core/library/SessionService.h"
#include "core/library/SessionServiceFactory.h"
#include "core/library/SpeakerMemoryService.h"
#include "core/timeline/SpeakerResolver.h"
#include "platform/AudioImportServiceProtocol.h"
#include "platform/AudioPlaybackProviding.h"
#include "platform/Clock.h"
#include "platform/GDPRComplianceServiceProtocol.h"
#include "platform/Logger.h"
#include "platform/SessionDiarizationServiceProtocol.h"
#include "platform/SessionServiceProtocol.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>

namespace orvella::core {

namespace {

const Logger &log()
{
    static const Logger logger{QStringLiteral("LibraryModel")};
    return logger;
}

// Errors that mean the library's key does not open it, which the user fixes with the
// recovery words.
bool needsKeyRecovery(const std::exception_ptr &error)
{
    // The type behind an exception pointer can only be told by throwing it again. The pointer must
    // not be null, as rethrowing a null one is undefined. Other errors end in the empty handler
    // and give false.
    try {
        std::rethrow_exception(error);
    } catch (const LibraryKeyMismatchError &) {
        return true;
    } catch (const MasterKeyMissingError &) {
        return true;
    } catch (...) {
    }
    return false;
}

// Lets loading and searching treat a library that is still closed as a state to wait out and not
// as an error to report.
bool isLibraryNotOpen(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const LibraryNotOpenError &) {
        return true;
    } catch (...) {
    }
    return false;
}

// Counts labels, unnamed voices included, so it can exceed the number of names: a session with
// only "Speaker 1" and "Speaker 2" sorts as two speakers but has no names to filter by.
int speakerCount(const LibrarySession &session) { return int(session.speakerLabels.size()); }

// The distinct names of a session's speakers, in the order of its labels: the people to filter
// and search by, so not the voices nobody has named yet ("Speaker 2" is in every session).
template<typename Resolve> QStringList speakerNames(const LibrarySession &session, Resolve resolve)
{
    QStringList names;
    for (const QString &label : session.speakerLabels) {
        if (SpeakerResolver::isUnnamedVoiceLabel(label.trimmed()))
            continue;
        const QString name = resolve(label);
        // Several labels can lead to one person, for instance a plain name and a stored speaker's
        // reference. The first spelling met is kept: "Anna" followed by "anna" gives one entry,
        // "Anna".
        if (!name.isEmpty() && !names.contains(name, Qt::CaseInsensitive))
            names.append(name);
    }
    return names;
}

} // namespace

// Only stores the services; nothing is read until `loadData()` runs. `clock` may be null, in which
// case `now()` uses the system clock. The last speakers item is set explicitly because a default
// item belongs to the sessions section.
LibraryViewModel::LibraryViewModel(std::shared_ptr<SessionServiceProtocol> sessionService,
                                   std::shared_ptr<const SessionKeyProviding> securityManager,
                                   std::shared_ptr<const KeyDerivationProviding> keyProvider,
                                   std::shared_ptr<SessionIndex> sessionIndex,
                                   std::shared_ptr<SpeakerMemoryService> speakerMemoryService,
                                   std::shared_ptr<GDPRComplianceServiceProtocol> gdprService,
                                   std::shared_ptr<const SessionDiarizationServiceProtocol> diarizationService,
                                   std::shared_ptr<const AudioPlaybackProviding> audioProvider,
                                   std::shared_ptr<AudioImportServiceProtocol> audioImportService, Clock *clock,
                                   QObject *parent)
    : QObject(parent)
    , m_sessionService(std::move(sessionService))
    , m_securityManager(std::move(securityManager))
    , m_keyProvider(std::move(keyProvider))
    , m_sessionIndex(std::move(sessionIndex))
    , m_speakerMemoryService(std::move(speakerMemoryService))
    , m_gdprService(std::move(gdprService))
    , m_diarizationService(std::move(diarizationService))
    , m_audioProvider(std::move(audioProvider))
    , m_audioImportService(std::move(audioImportService))
    , m_clock(clock)
    , m_lastSpeakersItem(LibrarySidebarItem::smartView(LibrarySection::speakers, LibrarySmartViewKind::all))
{
}

LibraryViewModel::~LibraryViewModel()
{
    // Work still running in the stores must not resume into this object's state.
    m_diarizationTask.cancel();
    m_preloadTask.cancel();
}

// Null when there is no session service or when it does not offer queries, so callers have to test
// the result.
SessionQueryProviding *LibraryViewModel::queries() const
{
    return dynamic_cast<SessionQueryProviding *>(m_sessionService.get());
}

QDateTime LibraryViewModel::now() const { return m_clock ? m_clock->now() : Clock::system().now(); }

// The log and the error message shown to the user get the same text.
void LibraryViewModel::reportError(const QString &prefix, const std::exception_ptr &error)
{
    const QString description = errorDescription(error);
    log().error(prefix + QStringLiteral(": ") + description);
    setErrorMessage(prefix + QStringLiteral(": ") + description);
}

// ---- loading ------------------------------------------------------------------------------------

QCoro::Task<> LibraryViewModel::loadData()
{
    QPointer<LibraryViewModel> self(this);
    // Each load takes a new number, which makes earlier ones obsolete. If load 4 starts while load
    // 3 is waiting, load 3 stops at its next check and leaves the loading flag set, and load 4
    // clears it when it ends.
    const quint64 generation = ++m_loadGeneration;
    setIsLoading(true);
    co_await performSessionLoad(generation);
    // The pointer is tested first, since reading the generation of a destroyed model would itself
    // be an error.
    if (!self || generation != m_loadGeneration)
        co_return;
    setIsLoading(false);
}

QCoro::Task<> LibraryViewModel::refreshSessions() { co_await loadData(); }

QCoro::Task<> LibraryViewModel::performSessionLoad(quint64 generation)
{
    QPointer<LibraryViewModel> self(this);
    // The stores are kept alive by this frame even if the dependencies change meanwhile.
    const std::shared_ptr<SessionServiceProtocol> service = m_sessionService;
    const std::shared_ptr<SpeakerMemoryService> memory = m_speakerMemoryService;
    auto *query = dynamic_cast<SessionQueryProviding *>(service.get());
    // Without a service that can be queried the load ends quietly: the lists and the error state
    // stay as they were.
    if (!service || !query)
        co_return;

    LibrarySessionListing listing;
    QList<LibraryFolder> folders;
    QList<StoredSpeaker> speakers;
    std::exception_ptr failure;
    try {
        // Newest first, a page at a time by cursor, joined off the main thread where the store
        // can: a large library is tens of thousands of records.
        auto reading = query->allSessions();
        listing = co_await std::move(reading);
        // Checked between the reads as well, so that a superseded load does not start the next
        // one.
        if (!self || generation != m_loadGeneration)
            co_return;
        auto listingFolders = service->listFolders();
        folders = co_await std::move(listingFolders);
        if (!self || generation != m_loadGeneration)
            co_return;
        // Without an attached speaker memory the list stays empty, and applying it below leaves
        // the model with no speakers. Sessions and folders load all the same.
        if (memory && memory->isAttached()) {
            auto listingSpeakers = memory->listSpeakers();
            speakers = co_await std::move(listingSpeakers);
        }
    } catch (...) {
        // The error is only kept here, so that success and failure both pass the check below
        // before a member is touched.
        failure = std::current_exception();
    }
    if (!self || generation != m_loadGeneration)
        co_return;

    if (failure) {
        // Not open yet is no failure: the window loads again once the library is ready.
        if (isLibraryNotOpen(failure))
            co_return;
        // From here on only the error state changes. The sessions, folders and speakers of the
        // last successful load stay in place.
        const QString description = errorDescription(failure);
        log().error(QStringLiteral("The library could not be loaded: ") + description);
        if (assignValue(m_sessionLoadError, std::optional<QString>(description)))
            emit sessionLoadErrorChanged();
        if (assignValue(m_sessionLoadNeedsKeyRecovery, needsKeyRecovery(failure)))
            emit sessionLoadNeedsKeyRecoveryChanged();
        co_return;
    }
    if (assignValue(m_sessionLoadError, std::optional<QString>()))
        emit sessionLoadErrorChanged();
    if (assignValue(m_sessionLoadNeedsKeyRecovery, false))
        emit sessionLoadNeedsKeyRecoveryChanged();

    // The open session as it was before this load, to tell the user if it is gone.
    std::optional<LibrarySession> wasOpen;
    // Has to be read before the new sessions are applied, which replaces both the list and the
    // index by identifier.
    if (m_primarySessionId) {
        const auto open = m_sessionIndexById.constFind(*m_primarySessionId);
        if (open != m_sessionIndexById.constEnd())
            wasOpen = m_sessions.at(*open);
    }
    // Speakers go before sessions because session names are resolved through them. If only the
    // speakers changed, their step renames the sessions already held; if the sessions changed,
    // their step names the new ones with the speakers just applied.
    applyLoadedFolders(folders);
    applyLoadedSpeakers(std::move(speakers));
    applyLoadedSessions(std::move(listing));
    m_hasLoaded = true;
    // Needs all three lists in place, as it checks sessions, speakers and folders. It also has to
    // come before the notice below, because setting a primary session clears the notice.
    pruneSelection();
    // The notice is only for a session that vanished without being listed in
    // `m_sessionsDeletedHere`. A title of blanks counts as no title.
    if (wasOpen && !m_sessionIndexById.contains(wasOpen->id) && !m_sessionsDeletedHere.contains(wasOpen->id)) {
        const QString title = wasOpen->title.value_or(QString()).trimmed();
        setClosedSessionNotice(title.isEmpty() ? tr("The session you had open was deleted elsewhere.")
                                               : tr("The session “%1” you had open was deleted elsewhere.").arg(title));
    }
    // An entry is dropped once its session has left the list. One still listed is kept, so a later
    // load that finds it gone stays silent too.
    m_sessionsDeletedHere.removeIf([this](const QString &id) { return !m_sessionIndexById.contains(id); });
    // Recomputed on every successful load, since folders, names, selection or the current time may
    // have altered the result even when the sessions are equal.
    recomputeFilteredSessions();
    recomputeFilteredSpeakers();
    // A running search is asked again, so new and changed sessions are matched.
    if (m_searchMatches) {
        // The previous matches stay in force until the new answer arrives. The load waits for that
        // answer, so the loading flag also covers the repeated search.
        const quint64 search = ++m_searchGeneration;
        setIsSearchingSessions(true);
        recomputeQueryAllowsActions();
        co_await runSearch(search, m_sessionSearchText);
    }
}

QCoro::Task<> LibraryViewModel::updateV2Dependencies(std::shared_ptr<const SessionKeyProviding> keyProvider,
                                                     std::shared_ptr<SessionIndex> sessionIndex,
                                                     std::shared_ptr<GDPRComplianceServiceProtocol> gdprService)
{
    // The service is replaced only when both the index and the key provider are given; otherwise
    // the old one stays in use. The other three members are replaced in any case, even by null.
    if (sessionIndex && keyProvider) {
        SessionServiceConfiguration configuration;
        configuration.sessionKeyProvider = keyProvider;
        configuration.sessionIndex = sessionIndex;
        // The configuration takes copies of the pointers, so this has to happen before they are
        // moved into the members below. Nothing is reloaded here: the lists change with the next
        // `loadData()`, and a load already running keeps the service it started with.
        m_sessionService = SessionServiceFactory::make(configuration);
    }
    m_securityManager = std::move(keyProvider);
    m_sessionIndex = std::move(sessionIndex);
    m_gdprService = std::move(gdprService);
    co_return;
}

void LibraryViewModel::applyLoadedFolders(const QList<LibraryFolder> &folders)
{
    // Equal folders mean equal trees, so neither the rebuild nor the warning about detached
    // folders is repeated on every refresh.
    if (folders == m_folders)
        return;
    m_folders = folders;
    m_sessionFolderTree = libraryFolderTree(LibraryFolderDomain::sessions, folders);
    m_speakerFolderTree = libraryFolderTree(LibraryFolderDomain::speakers, folders);
    for (const auto &tree : {m_sessionFolderTree, m_speakerFolderTree}) {
        if (!tree.detachedFolderIds().isEmpty())
            log().warning(QStringLiteral("%1 folders with a missing or circular parent are shown at the top level")
                              .arg(tree.detachedFolderIds().size()));
    }
    emit foldersChanged();
}

void LibraryViewModel::applyLoadedSpeakers(QList<StoredSpeaker> speakers)
{
    // Withdrawn speakers were forgotten: they are never listed again.
    speakers.removeIf([](const StoredSpeaker &speaker) { return speaker.isWithdrawn; });
    // The sort is stable, so speakers whose names differ only in case keep the order in which the
    // store gave them.
    std::stable_sort(speakers.begin(), speakers.end(), [](const StoredSpeaker &a, const StoredSpeaker &b) {
        return QString::localeAwareCompare(a.displayName().toCaseFolded(), b.displayName().toCaseFolded()) < 0;
    });
    // Compared only after filtering and sorting, the form in which `m_speakers` is held. Compared
    // earlier, an unchanged library could look changed.
    if (speakers == m_speakers)
        return;
    m_speakers = std::move(speakers);
    // The index holds places in the list, so one added or renamed speaker can shift many entries;
    // it is built anew with the list.
    m_speakerIndexById.clear();
    for (qsizetype i = 0; i < m_speakers.size(); ++i)
        m_speakerIndexById.insert(m_speakers[i].id, i);
    emit speakersChanged();
    // Session speaker names resolve through the speakers.
    rebuildSpeakerNames();
}

void LibraryViewModel::applyLoadedSessions(LibrarySessionListing listing)
{
    // Handled before the comparison of sessions, because the unreadable ones can change while the
    // readable list stays equal.
    if (assignValue(m_unreadableSessionIds, std::move(listing.unreadableSessionIds)))
        emit unavailableSessionsChanged();
    if (listing.sessions == m_sessions)
        return;
    m_sessions = std::move(listing.sessions);
    // Must give each session's place in exactly this list. Lookups by identifier use the place
    // without checking it, so list and index are always replaced together.
    m_sessionIndexById = std::move(listing.indexById);
    emit sessionsChanged();
    rebuildSpeakerNames();
    recomputeTotals();
}

void LibraryViewModel::replaceSession(const LibrarySession &session)
{
    const auto it = m_sessionIndexById.constFind(session.id);
    // A session that is not in the list is ignored and not added, and an equal record causes no
    // signals.
    if (it == m_sessionIndexById.constEnd() || m_sessions.at(*it) == session)
        return;
    // The record is replaced in its place, so the index by identifier stays valid and the list
    // keeps its order.
    m_sessions[*it] = session;
    m_speakerNamesBySession.insert(session.id, speakerNamesOf(session));
    emit sessionsChanged();
    recomputeTotals();
    // The names offered for filtering can shrink as well as grow here, since the old record may
    // have been the last one to hold a name.
    recomputeAvailableSpeakers();
    recomputeFilteredSessions();
    if (m_commentEditorSession && m_commentEditorSession->id == session.id) {
        m_commentEditorSession = session;
        emit commentEditorSessionChanged();
    }
}

void LibraryViewModel::rebuildSpeakerNames()
{
    m_speakerNamesBySession.clear();
    m_speakerNamesBySession.reserve(m_sessions.size());
    // A library names the same few speakers in many sessions: each label is resolved once, and
    // the sessions whose labels the store read as one shared list are named once.
    QHash<QString, QString> resolved;
    // The key is the address and length of the label list. Lists that share one buffer have the
    // same key and the same names. The address identifies a list only while `m_sessions` stays
    // unmodified, which holds throughout this loop.
    QHash<std::pair<const QString *, qsizetype>, QStringList> namedLists;
    for (const auto &session : std::as_const(m_sessions)) {
        const std::pair<const QString *, qsizetype> labels{session.speakerLabels.constData(), session.speakerLabels.size()};
        if (const auto named = namedLists.constFind(labels); named != namedLists.constEnd()) {
            m_speakerNamesBySession.insert(session.id, *named);
            continue;
        }
        const QStringList names = speakerNames(session, [&](const QString &label) {
            if (const auto known = resolved.constFind(label); known != resolved.constEnd())
                return *known;
            // With a thousand sessions that all name "Anna", this runs once and the other sessions
            // find the name in the table.
            const QString name = displayName(label);
            resolved.insert(label, name);
            return name;
        });
        // An empty list may have no buffer, and a null address would identify nothing, so such
        // lists are not remembered.
        if (labels.first)
            namedLists.insert(labels, names);
        m_speakerNamesBySession.insert(session.id, names);
    }
    // Every name of a session is the name of one of the labels resolved, and every label
    // resolved is some session's: the names to filter by follow from those few.
    QSet<QString> distinct;
    for (const QString &name : std::as_const(resolved))
        if (!name.isEmpty())
            distinct.insert(name);
    publishAvailableSpeakers(QStringList(distinct.cbegin(), distinct.cend()));
}

// Resolves one session's labels without the shared tables of the full rebuild, which suits
// replacing a single record.
QStringList LibraryViewModel::speakerNamesOf(const LibrarySession &session) const
{
    return speakerNames(session, [this](const QString &label) { return displayName(label); });
}

void LibraryViewModel::recomputeAvailableSpeakers()
{
    // A library names the same few speakers in many sessions: each distinct name is kept once.
    QSet<QString> met;
    // Starts from the names already resolved for each session, so changing one session does not
    // resolve the labels of all the others again.
    for (const auto &sessionNames : std::as_const(m_speakerNamesBySession))
        for (const QString &name : sessionNames)
            met.insert(name);
    publishAvailableSpeakers(QStringList(met.cbegin(), met.cend()));
}

void LibraryViewModel::publishAvailableSpeakers(QStringList names)
{
    // Sorted first, so that of two spellings of one name the same one is kept on every load.
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
        // Names that fold to the same text are ordered by their plain characters. "Anna" therefore
        // sorts before "anna", and the pass below keeps "Anna" whichever was met first in the
        // unordered set.
        const int folded = QString::localeAwareCompare(a.toCaseFolded(), b.toCaseFolded());
        return folded != 0 ? folded < 0 : a < b;
    });
    QSet<QString> seen;
    // Depends on the sort above: the first spelling of a folded name is kept and later ones are
    // removed.
    names.removeIf([&seen](const QString &name) {
        const QString folded = name.toCaseFolded();
        if (seen.contains(folded))
            return true;
        seen.insert(folded);
        return false;
    });
    if (assignValue(m_availableSpeakers, std::move(names)))
        emit availableSpeakersChanged();
}

// Sums over all loaded sessions, whatever the filters show. Negative sizes count as zero, and so
// does audio that is not kept. One signal covers both totals.
void LibraryViewModel::recomputeTotals()
{
    qint64 transcripts = 0;
    qint64 audio = 0;
    for (const auto &session : std::as_const(m_sessions)) {
        transcripts += std::max<qint64>(0, session.transcriptSize);
        audio += std::max<qint64>(0, session.audioSize.value_or(0));
    }
    if (transcripts == m_totalTranscriptSize && audio == m_totalAudioSize)
        return;
    m_totalTranscriptSize = transcripts;
    m_totalAudioSize = audio;
    emit totalsChanged();
}

void LibraryViewModel::setIsLoading(bool loading)
{
    if (assignValue(m_isLoading, loading))
        emit isLoadingChanged();
}

void LibraryViewModel::pruneSelection()
{
    // Keeps what still exists after a load. If the primary session is gone, no other takes its
    // place, although a single remaining selection is still found by `selectedSession()`.
    QSet<QString> selection;
    for (const QString &id : std::as_const(m_selectedSessionIds))
        if (m_sessionIndexById.contains(id))
            selection.insert(id);
    std::optional<QString> primary = m_primarySessionId;
    if (primary && !m_sessionIndexById.contains(*primary))
        primary.reset();
    setPrimaryAndSelection(primary, selection);

    QSet<QUuid> speakers;
    for (const QUuid &id : std::as_const(m_selectedSpeakerIds))
        if (m_speakerIndexById.contains(id))
            speakers.insert(id);
    setSelectedSpeakerIds(speakers);

    // A folder that no longer exists leaves its section's "all" view selected.
    if (m_selectedSidebarItem.isFolder() && !folderNode(*m_selectedSidebarItem.domain(), m_selectedSidebarItem.folderId()))
        setSelectedSidebarItem(LibrarySidebarItem::smartView(*m_selectedSidebarItem.section(), LibrarySmartViewKind::all));
    // The remembered items matter even while they are not selected, because each scopes its
    // section's list when something else is shown. A vanished folder left here would give an empty
    // list.
    for (LibrarySidebarItem *last : {&m_lastSessionsItem, &m_lastSpeakersItem}) {
        if (last->isFolder() && !folderNode(*last->domain(), last->folderId()))
            *last = LibrarySidebarItem::smartView(*last->section(), LibrarySmartViewKind::all);
    }

    if (m_renamingSessionId && !m_sessionIndexById.contains(*m_renamingSessionId))
        setRenamingSessionId(std::nullopt);
    if (m_commentEditorSession && !m_sessionIndexById.contains(m_commentEditorSession->id))
        setCommentEditorSession(std::nullopt);
    if (!m_sessionsPendingDeletion.isEmpty()) {
        // The entries are taken afresh from the loaded list, so a pending deletion carries the
        // current records and not those from when it was requested.
        QList<LibrarySession> pending;
        for (const auto &session : std::as_const(m_sessionsPendingDeletion))
            if (m_sessionIndexById.contains(session.id))
                pending.append(m_sessions.at(m_sessionIndexById.value(session.id)));
        setSessionsPendingDeletion(pending);
    }
}

// ---- audio of the leading session ---------------------------------------------------------------

QCoro::Task<> LibraryViewModel::preloadLeadingSessionAudio()
{
    QPointer<LibraryViewModel> self(this);
    const std::shared_ptr<const AudioPlaybackProviding> provider = m_audioProvider;
    if (!provider || m_filteredSessions.isEmpty())
        co_return;
    // A copy, since the filtered list may be replaced while the audio is being read.
    const LibrarySession leading = m_filteredSessions.first();
    // Written as a negated comparison so that a duration that is not a number is refused too;
    // `duration < 0` would let it pass.
    if (!leading.hasAudio() || !(leading.duration >= 0) || leading.duration > maximumPreloadSeconds)
        co_return;
    if (cachedSessionAudio(leading.id))
        co_return;
    const CancellationToken token = m_preloadTask.reset();
    // An earlier read that still finishes finds a different number on resuming and drops its
    // audio.
    const quint64 generation = ++m_preloadGeneration;
    const QString sessionId = leading.id;
    // The work captures its own copies and not the model, which may be destroyed while the other
    // thread is reading.
    auto reading = detail::startBlocking([provider, sessionId, token] {
        // The revision is read before the audio. If the audio changes in between, newer bytes
        // carry the older revision and the cache is judged stale. In the reverse order, old bytes
        // could pass as current.
        const std::optional<QString> revision = provider->audioRevision(sessionId);
        QByteArray pcm = provider->retrieveAudio(sessionId, {}, token);
        return std::make_pair(revision, std::move(pcm));
    });
    std::pair<std::optional<QString>, QByteArray> audio;
    try {
        audio = (co_await reading).take();
    } catch (const CancellationError &) {
        co_return;
    } catch (...) {
        // The viewer reads the audio itself and reports what goes wrong; a preload only helps.
        log().info(QStringLiteral("The leading session's audio was not preloaded: ") + errorDescription(std::current_exception()));
        co_return;
    }
    if (!self || generation != m_preloadGeneration)
        co_return;
    // Identifier, revision and audio are set together after the last wait, so a reader never sees
    // one session's audio under another's identifier.
    m_cachedAudioSessionId = sessionId;
    m_cachedAudioRevision = audio.first;
    m_cachedAudio = std::move(audio.second);
}

std::optional<QByteArray> LibraryViewModel::cachedSessionAudio(const QString &sessionId) const
{
    // An empty identifier stands for no cache. None means the audio must be read, which differs
    // from a cached but empty result.
    if (m_cachedAudioSessionId.isEmpty() || sessionId != m_cachedAudioSessionId || !m_audioProvider)
        return std::nullopt;
    // Audio written, compressed or removed since the read makes the cache stale.
    if (m_audioProvider->audioRevision(sessionId) != m_cachedAudioRevision)
        return std::nullopt;
    return m_cachedAudio;
}

void LibraryViewModel::clearCachedSessionAudio()
{
    m_preloadTask.cancel();
    // Cancelling alone is not enough: a read may already have finished without its coroutine
    // having resumed. The new number keeps that one from refilling the cache.
    ++m_preloadGeneration;
    m_cachedAudioSessionId.clear();
    m_cachedAudioRevision.reset();
    m_cachedAudio = QByteArray();
}

void LibraryViewModel::stopPlayback() { emit playbackStopRequested(); }

// ---- selection ----------------------------------------------------------------------------------

void LibraryViewModel::setSelectedSidebarItem(const LibrarySidebarItem &item)
{
    if (item == m_selectedSidebarItem)
        return;
    m_selectedSidebarItem = item;
    // Each section remembers its last item, which keeps scoping its list while the other section
    // or the settings are shown. The settings item has no section and changes neither.
    if (item.section() == LibrarySection::sessions)
        m_lastSessionsItem = item;
    else if (item.section() == LibrarySection::speakers)
        m_lastSpeakersItem = item;
    emit selectedSidebarItemChanged();
    updateSelectedSection();
    recomputeFilteredSessions();
    recomputeFilteredSpeakers();
}

void LibraryViewModel::updateSelectedSection()
{
    // In the settings the section shown before them stays the selected one.
    if (const auto section = m_selectedSidebarItem.section()) {
        if (assignValue(m_selectedSection, *section))
            emit selectedSectionChanged();
    }
}

std::optional<FolderTreeNode> LibraryViewModel::selectedFolderNode() const
{
    if (!m_selectedSidebarItem.isFolder())
        return std::nullopt;
    return folderNode(*m_selectedSidebarItem.domain(), m_selectedSidebarItem.folderId());
}

// Keeps the rule that the primary session is part of the selection by adding it if the caller left
// it out. Opening a session also withdraws the notice about one that was closed.
void LibraryViewModel::setPrimaryAndSelection(std::optional<QString> primary, QSet<QString> selection)
{
    if (primary) {
        selection.insert(*primary);
        setClosedSessionNotice(std::nullopt);
    }
    // Both values are stored before either signal is sent, so a listener reacting to the first
    // already sees the matching second one.
    const bool primaryChanged = assignValue(m_primarySessionId, std::move(primary));
    const bool selectionChanged = assignValue(m_selectedSessionIds, std::move(selection));
    if (primaryChanged)
        emit primarySessionIdChanged();
    if (selectionChanged)
        emit selectedSessionIdsChanged();
}

void LibraryViewModel::setClosedSessionNotice(const std::optional<QString> &notice)
{
    if (assignValue(m_closedSessionNotice, notice))
        emit closedSessionNoticeChanged();
}

void LibraryViewModel::dismissClosedSessionNotice() { setClosedSessionNotice(std::nullopt); }

void LibraryViewModel::setSelectedSessionIds(const QSet<QString> &ids) { applySessionListSelection(ids, false); }

void LibraryViewModel::applySessionListSelection(const QSet<QString> &ids, bool commandModified)
{
    // Only the form of an identifier is checked. A well-formed one that is not loaded is accepted
    // and stays until the next successful load prunes it.
    QSet<QString> valid;
    for (const QString &id : ids)
        if (SessionIdentifier::isValid(id))
            valid.insert(id);
    std::optional<QString> primary;
    // With A open, adding B by a command-modified click selects both and keeps A open. The same
    // two chosen without it leave no session open, and exactly one valid identifier is always
    // opened.
    if (valid.size() == 1)
        primary = *valid.cbegin();
    else if (commandModified && m_primarySessionId && valid.contains(*m_primarySessionId))
        primary = m_primarySessionId; // the open session stays open while others are added
    setPrimaryAndSelection(std::move(primary), std::move(valid));
}

void LibraryViewModel::selectSessions(const QStringList &ids)
{
    // The first valid identifier becomes the primary one, so the order of `ids` matters.
    // Duplicates collapse in the set, and a list without a valid entry clears the selection.
    std::optional<QString> primary;
    QSet<QString> selection;
    for (const QString &id : ids) {
        if (!SessionIdentifier::isValid(id))
            continue;
        if (!primary)
            primary = id;
        selection.insert(id);
    }
    setPrimaryAndSelection(std::move(primary), std::move(selection));
}

void LibraryViewModel::selectSession(const LibrarySession &session) { selectSessions({session.id}); }

void LibraryViewModel::clearSessionSelection() { setPrimaryAndSelection(std::nullopt, {}); }

std::optional<LibrarySession> LibraryViewModel::selectedSession() const
{
    // Falls back to a lone selected session when none is primary. Several selected without a
    // primary give none, and so does an identifier that is not loaded.
    std::optional<QString> id = m_primarySessionId;
    if (!id && m_selectedSessionIds.size() == 1)
        id = *m_selectedSessionIds.cbegin();
    if (!id)
        return std::nullopt;
    const auto it = m_sessionIndexById.constFind(*id);
    if (it == m_sessionIndexById.constEnd())
        return std::nullopt;
    return m_sessions.at(*it);
}

void LibraryViewModel::setSelectedSpeakerIds(const QSet<QUuid> &ids)
{
    QSet<QUuid> valid = ids;
    // The null identifier stands for no speaker. Others are not checked against the loaded
    // speakers here; that happens after a load.
    valid.remove(QUuid());
    if (assignValue(m_selectedSpeakerIds, std::move(valid)))
        emit selectedSpeakerIdsChanged();
}

std::optional<StoredSpeaker> LibraryViewModel::selectedSpeaker() const
{
    if (m_selectedSpeakerIds.size() != 1)
        return std::nullopt;
    const auto it = m_speakerIndexById.constFind(*m_selectedSpeakerIds.cbegin());
    if (it == m_speakerIndexById.constEnd())
        return std::nullopt;
    return m_speakers[*it];
}

void LibraryViewModel::setShowInspector(bool show)
{
    if (assignValue(m_showInspector, show))
        emit showInspectorChanged();
}

std::optional<LibrarySessionCommandTarget> LibraryViewModel::sessionCommandTarget(const QSet<QString> &ids) const
{
    if (ids.size() != 1)
        return std::nullopt;
    const auto it = m_sessionIndexById.constFind(*ids.cbegin());
    if (it == m_sessionIndexById.constEnd())
        return std::nullopt;
    // The flag belongs to the model and not to this session, so while it is set the target of
    // every session carries it.
    return LibrarySessionCommandTarget{m_sessions.at(*it), m_isDiarizing};
}

// ---- search and filters -------------------------------------------------------------------------

void LibraryViewModel::setSessionSearchText(const QString &text)
{
    if (text == m_sessionSearchText)
        return;
    m_sessionSearchText = text;
    emit sessionSearchTextChanged();
    recomputeSuggestedTokens();
    // Raised before the text is examined, so that clearing the search also makes an answer still
    // under way obsolete.
    const quint64 generation = ++m_searchGeneration;
    if (SessionIndex::matchExpression(text).isEmpty()) {
        // No word to search for: every session passes the text.
        m_searchMatches.reset();
        m_searchFailed = false;
        setIsSearchingSessions(false);
        recomputeFilteredSessions();
        recomputeQueryAllowsActions();
        return;
    }
    // The list keeps showing the previous matches until the answer arrives, which is why actions
    // on the result are withheld meanwhile.
    setIsSearchingSessions(true);
    recomputeQueryAllowsActions();
    // Not awaited: the search goes on by itself, and its generation decides whether its answer
    // still counts.
    runSearch(generation, text);
}

// `text` is taken by value because the coroutine goes on after the caller's string may have
// changed or gone.
QCoro::Task<> LibraryViewModel::runSearch(quint64 generation, QString text)
{
    QPointer<LibraryViewModel> self(this);
    const std::shared_ptr<SessionServiceProtocol> service = m_sessionService;
    auto *query = dynamic_cast<SessionQueryProviding *>(service.get());
    QSet<QString> matches;
    bool failed = false;
    if (query) {
        try {
            auto searching = query->matchingSessionIds(text);
            matches = co_await std::move(searching);
        } catch (...) {
            const auto error = std::current_exception();
            // A library that is not open yet gives an empty answer without counting as failed.
            failed = !isLibraryNotOpen(error);
            if (failed)
                log().error(QStringLiteral("The session search failed: ") + errorDescription(error));
        }
    }
    if (!self || generation != m_searchGeneration)
        co_return;
    // Also set after a failure, then as an empty set: the list shows nothing, and the failed flag
    // keeps actions disabled. An absent value would instead let every session pass.
    m_searchMatches = std::move(matches);
    m_searchFailed = failed;
    setIsSearchingSessions(false);
    recomputeFilteredSessions();
    recomputeQueryAllowsActions();
}

void LibraryViewModel::setIsSearchingSessions(bool searching)
{
    if (assignValue(m_isSearchingSessions, searching))
        emit isSearchingSessionsChanged();
}

void LibraryViewModel::recomputeQueryAllowsActions()
{
    // While a search runs or after it failed, the listed sessions may not be those the text asks
    // for, so acting on them as the result is not allowed.
    if (assignValue(m_sessionQueryAllowsActions, !m_isSearchingSessions && !m_searchFailed))
        emit sessionQueryAllowsActionsChanged();
}

void LibraryViewModel::setSpeakerSearchText(const QString &text)
{
    if (text == m_speakerSearchText)
        return;
    m_speakerSearchText = text;
    emit speakerSearchTextChanged();
    recomputeFilteredSpeakers();
}

void LibraryViewModel::setSessionSearchTokens(const QList<SessionFilterToken> &tokens)
{
    if (tokens == m_sessionSearchTokens)
        return;
    m_sessionSearchTokens = tokens;
    emit sessionSearchTokensChanged();
    recomputeSuggestedTokens();
    recomputeFilteredSessions();
}

void LibraryViewModel::recomputeSuggestedTokens()
{
    QList<SessionFilterToken> suggestions;
    const QString needle = m_sessionSearchText.trimmed();
    if (!needle.isEmpty()) {
        constexpr int maximumSpeakerSuggestions = 5;
        int speakers = 0;
        for (const QString &name : std::as_const(m_availableSpeakers)) {
            // The limit counts matching names before those already used as tokens are removed
            // below. If six names match and one of the first five is in use, four are suggested
            // and the sixth is not moved up.
            if (speakers < maximumSpeakerSuggestions && name.contains(needle, Qt::CaseInsensitive)) {
                suggestions.append(SessionFilterToken::speaker(name));
                ++speakers;
            }
        }
        QList<SessionFilterToken> fixed;
        for (auto range : allDateRanges)
            fixed.append(SessionFilterToken::dateRange(range));
        for (auto range : allDurationRanges)
            fixed.append(SessionFilterToken::duration(range));
        fixed += {SessionFilterToken::audio(true), SessionFilterToken::audio(false)};
        // Fixed filters are found by their title, so typing part of it offers the token. They have
        // no limit and follow the speakers.
        for (const auto &token : fixed)
            if (token.title().contains(needle, Qt::CaseInsensitive))
                suggestions.append(token);
        suggestions.removeIf([this](const SessionFilterToken &token) { return m_sessionSearchTokens.contains(token); });
    }
    if (assignValue(m_suggestedTokens, std::move(suggestions)))
        emit suggestedTokensChanged();
}

void LibraryViewModel::setSessionSortOrder(SessionSortOrder order)
{
    if (!assignValue(m_sessionSortOrder, order))
        return;
    emit sessionSortOrderChanged();
    recomputeFilteredSessions();
}

bool LibraryViewModel::isSpeakerFilterActive(const QString &name) const
{
    return m_speakerFilter.contains(name.trimmed().toCaseFolded());
}

void LibraryViewModel::toggleSpeakerFilter(const QString &name)
{
    // The filter holds trimmed, case-folded names, so "Anna" and " anna" switch the same entry.
    // Whoever compares against the set has to fold the name as well.
    const QString key = name.trimmed().toCaseFolded();
    if (key.isEmpty())
        return;
    // Removal reports whether the key was there; if it was not, the name is switched on.
    if (!m_speakerFilter.remove(key))
        m_speakerFilter.insert(key);
    emit speakerFilterChanged();
    recomputeFilteredSessions();
}

void LibraryViewModel::clearAllFilters()
{
    // Text and tokens go through their setters, which signal and recompute by themselves and do
    // nothing if already empty. The sort order and the sidebar selection are not reset.
    setSessionSearchText(QString());
    setSessionSearchTokens({});
    if (!m_speakerFilter.isEmpty()) {
        m_speakerFilter.clear();
        emit speakerFilterChanged();
        recomputeFilteredSessions();
    }
}

void LibraryViewModel::recomputeFilteredSessions()
{
    // While the speakers or the settings are shown, the list stays scoped to the last sessions
    // item, so it is right when the user returns.
    const LibrarySidebarItem scope =
        m_selectedSidebarItem.section() == LibrarySection::sessions ? m_selectedSidebarItem : m_lastSessionsItem;
    // Taken once, so that all sessions are measured against the same moment even if the clock
    // passes midnight during the loop.
    const QDateTime moment = now();
    // Which sessions pass, by their place in `sessions`; they are copied once it is known
    // whether all of them do.
    QList<qsizetype> passing;
    passing.reserve(m_sessions.size());
    static const QStringList noNames;
    for (qsizetype i = 0; i < m_sessions.size(); ++i) {
        const LibrarySession &session = m_sessions.at(i);
        if (scope.isFolder()) {
            // Only sessions filed directly in the folder pass; those in its subfolders do not.
            if (session.folderId != scope.folderId())
                continue;
        } else if (scope.smartViewKind() == LibrarySmartViewKind::unfiled && session.folderId) {
            continue;
        }
        // Looked up only when a test needs them.
        const QStringList *namesFound = nullptr;
        const auto namesOf = [&]() -> const QStringList & {
            if (!namesFound) {
                const auto found = m_speakerNamesBySession.constFind(session.id);
                namesFound = found != m_speakerNamesBySession.constEnd() ? &*found : &noNames;
            }
            return *namesFound;
        };
        // The index matches the text (words and speakers' names) as it does for an agent's search.
        if (m_searchMatches && !m_searchMatches->contains(session.id))
            continue;
        // One filtered name among the session's names is enough: with Anna and Ben switched on, a
        // session with only Ben passes. It must still pass the other tests.
        if (!m_speakerFilter.isEmpty() && std::none_of(namesOf().cbegin(), namesOf().cend(), [&](const QString &name) {
                return m_speakerFilter.contains(name.toCaseFolded());
            }))
            continue;
        if (!m_sessionSearchTokens.isEmpty() && !matchesSessionFilterTokens(m_sessionSearchTokens, session, namesOf(), moment))
            continue;
        passing.append(i);
    }
    QList<LibrarySession> filtered;
    if (passing.size() == m_sessions.size()) {
        // Every session passes: the list shares the sessions' records.
        filtered = m_sessions;
    } else {
        filtered.reserve(passing.size());
        for (const qsizetype i : std::as_const(passing))
            filtered.append(m_sessions.at(i));
    }
    // `sessions` is newest first, so a stable sort leaves ties newest first.
    auto sortBy = [&](auto key, bool descending) {
        // Each direction has its own strict comparison. For durations 60, 30, 60, the descending
        // order puts the newer 60 first; reversing an ascending result would put the older one
        // first.
        std::stable_sort(filtered.begin(), filtered.end(), [&](const LibrarySession &a, const LibrarySession &b) {
            return descending ? key(a) > key(b) : key(a) < key(b);
        });
    };
    switch (m_sessionSortOrder) {
    case SessionSortOrder::dateDescending: break;
    // The list is already newest first, so reversing it gives the oldest first without comparing
    // dates.
    case SessionSortOrder::dateAscending: std::reverse(filtered.begin(), filtered.end()); break;
    case SessionSortOrder::durationDescending: sortBy([](const LibrarySession &s) { return s.duration; }, true); break;
    case SessionSortOrder::durationAscending: sortBy([](const LibrarySession &s) { return s.duration; }, false); break;
    case SessionSortOrder::speakersDescending: sortBy(speakerCount, true); break;
    case SessionSortOrder::speakersAscending: sortBy(speakerCount, false); break;
    }
    if (assignValue(m_filteredSessions, std::move(filtered)))
        emit filteredSessionsChanged();
}

// Works as for the sessions, but the text is matched right here against display names, without a
// search in the stores. The result keeps the name order of `m_speakers`.
void LibraryViewModel::recomputeFilteredSpeakers()
{
    const LibrarySidebarItem scope =
        m_selectedSidebarItem.section() == LibrarySection::speakers ? m_selectedSidebarItem : m_lastSpeakersItem;
    const QString needle = m_speakerSearchText.trimmed();
    QList<StoredSpeaker> filtered;
    for (const auto &speaker : std::as_const(m_speakers)) {
        if (scope.isFolder()) {
            if (speaker.folderId != scope.folderId())
                continue;
        } else if (scope.smartViewKind() == LibrarySmartViewKind::unfiled && speaker.folderId) {
            continue;
        }
        if (!needle.isEmpty() && !speaker.displayName().contains(needle, Qt::CaseInsensitive))
            continue;
        filtered.append(speaker);
    }
    if (assignValue(m_filteredSpeakers, std::move(filtered)))
        emit filteredSpeakersChanged();
}

std::optional<QUuid> LibraryViewModel::speakerReference(const QString &label)
{
    QString text = label.trimmed();
    // The prefix is accepted in any case, and blanks after it are dropped, so "UUID: " before an
    // identifier is read as well.
    if (text.startsWith(QLatin1String("uuid:"), Qt::CaseInsensitive))
        text = text.mid(5).trimmed();
    if (text.size() != 36 && text.size() != 38) // a UUID with or without braces; names are never read as one
        return std::nullopt;
    const QUuid id = QUuid::fromString(text);
    // Text of the right length that is no UUID parses to the null value, which is treated as no
    // reference, like a null UUID written out.
    if (id.isNull())
        return std::nullopt;
    return id;
}

QString LibraryViewModel::displayName(const QString &speakerLabel) const
{
    const QString text = speakerLabel.trimmed();
    // References are tried first. A "name:" prefix before a full UUID makes 41 characters, too
    // long to be read as a reference, so it stays a name.
    if (const auto id = speakerReference(text)) {
        const auto it = m_speakerIndexById.constFind(*id);
        if (it != m_speakerIndexById.constEnd())
            return m_speakers[*it].displayName();
        // The placeholder is an ordinary name to the callers: it can be filtered by, and several
        // missing speakers of a session appear as one entry.
        return QCoreApplication::translate("LibraryViewModel", "Unknown Speaker",
                                           "Name shown for a session speaker whose stored speaker no longer exists");
    }
    // "name: Anna" gives "Anna". With nothing after the prefix the result is empty, and
    // `speakerNames` leaves it out.
    if (text.startsWith(QLatin1String("name:"), Qt::CaseInsensitive))
        return text.mid(5).trimmed();
    return SpeakerResolver::sessionLabelDisplayName(text);
}

} // namespace orvella::core
