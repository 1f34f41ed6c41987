/*
 * Serves the library window from two sources: AppState for readiness, services and settings, and a
 * set of replaceable callbacks for speaker identification. Queries are forwarded at the moment of
 * the call and nothing is stored, so a service that appears later is found by asking again. When
 * the state, its speaker services or a callback is absent, queries return null, empty, zero or
 * default values and actions are dropped silently. Changes in AppState reach the window through
 * signals relayed by the constructor, while changes behind the callbacks have to be announced by
 * their owner.
 */
#include "app/AppStateLibraryWindowModel.h"

#include "app/AppState.h"
#include "app/SpeakerServices.h"
#include "core/keys/BiometricSecurityManager.h"
#include "core/library/AudioFileManager.h"
#include "core/library/SessionServiceFactory.h"
#include "platform/AudioImportServiceProtocol.h"
#include "platform/AudioPlaybackProviding.h"
#include "platform/GDPRComplianceServiceProtocol.h"
#include "platform/SessionDiarizationServiceProtocol.h"

namespace orvella {

// A null state is accepted: nothing is connected and the state-backed queries keep giving their
// fallbacks. Each signal is relayed under the same name and without an argument of its own making,
// so listeners read the new value through the matching query.
AppStateLibraryWindowModel::AppStateLibraryWindowModel(AppState *appState, QObject *parent)
    : LibraryAppState(parent)
    , m_appState(appState)
{
    if (!appState)
        return;
    connect(appState, &AppState::libraryIsReadyChanged, this, &LibraryAppState::libraryIsReadyChanged);
    connect(appState, &AppState::libraryRecoveryNeedsAttentionChanged, this, &LibraryAppState::libraryRecoveryNeedsAttentionChanged);
    connect(appState, &AppState::soundServerNoticeChanged, this, &LibraryAppState::soundServerNoticeChanged);
    connect(appState, &AppState::configurationChanged, this, &LibraryAppState::configurationChanged);
}

bool AppStateLibraryWindowModel::libraryIsReady() const { return m_appState && m_appState->libraryIsReady(); }

bool AppStateLibraryWindowModel::libraryRecoveryNeedsAttention() const
{
    return m_appState && m_appState->libraryRecoveryNeedsAttention();
}

std::optional<QString> AppStateLibraryWindowModel::soundServerNotice() const
{
    return m_appState ? m_appState->soundServerNotice() : std::nullopt;
}

void AppStateLibraryWindowModel::dismissSoundServerNotice()
{
    // The notice is not cleared here; the window learns of the change through the relayed
    // soundServerNoticeChanged.
    if (m_appState)
        m_appState->dismissSoundServerNotice();
}

void AppStateLibraryWindowModel::startListening()
{
    if (m_appState)
        m_appState->startListening();
}

std::shared_ptr<core::SessionIndex> AppStateLibraryWindowModel::sessionIndex() const
{
    return m_appState ? m_appState->sessionIndex() : nullptr;
}

// Null as long as either the state or its speaker services are absent, so callers must test the
// result and should ask again later instead of keeping an early null.
std::shared_ptr<core::BiometricSecurityManager> AppStateLibraryWindowModel::securityManager() const
{
    return m_appState && m_appState->speakerServices() ? m_appState->speakerServices()->securityManager() : nullptr;
}

// This and keyDerivationProvider() hand out the same manager through two interfaces; the converted
// pointers share ownership, so holding either one keeps the manager alive.
std::shared_ptr<const core::SessionKeyProviding> AppStateLibraryWindowModel::sessionKeyProvider() const { return securityManager(); }

std::shared_ptr<const core::KeyDerivationProviding> AppStateLibraryWindowModel::keyDerivationProvider() const
{
    return securityManager();
}

std::shared_ptr<core::SpeakerMemoryService> AppStateLibraryWindowModel::speakerMemoryService() const
{
    return m_appState && m_appState->speakerServices() ? m_appState->speakerServices()->memoryService() : nullptr;
}

std::shared_ptr<SpeakerEmbeddingExtracting> AppStateLibraryWindowModel::embeddingExtractor() const
{
    return m_appState && m_appState->speakerServices() ? m_appState->speakerServices()->embeddingExtractor() : nullptr;
}

std::shared_ptr<GDPRComplianceServiceProtocol> AppStateLibraryWindowModel::gdprService() const
{
    return m_appState && m_appState->speakerServices() ? m_appState->speakerServices()->gdprService() : nullptr;
}

// Comes from a hook, unlike the neighbouring services, so it can be null while the speaker
// services exist, and the reverse.
std::shared_ptr<const SessionDiarizationServiceProtocol> AppStateLibraryWindowModel::diarizationService() const
{
    return m_hooks.diarizationService ? m_hooks.diarizationService() : nullptr;
}

std::shared_ptr<AudioPlaybackProviding> AppStateLibraryWindowModel::audioPlaybackProvider() const
{
    return m_appState ? m_appState->audioPlaybackProvider() : nullptr;
}

std::shared_ptr<AudioImportServiceProtocol> AppStateLibraryWindowModel::audioImportService() const
{
    return m_appState ? m_appState->sharedAudioImportService() : nullptr;
}

std::shared_ptr<SessionServiceProtocol> AppStateLibraryWindowModel::makeWindowSessionService() const
{
    // Fetched once so that both key arguments below are the same object, or both null when there
    // are no speaker services; the factory is called in either case. The session index is the one
    // AppState holds, while the AudioFileManager is new on each call.
    const std::shared_ptr<core::BiometricSecurityManager> keys = securityManager();
    return core::SessionServiceFactory::make(nullptr, keys, keys, sessionIndex(), std::make_shared<core::AudioFileManager>());
}

bool AppStateLibraryWindowModel::retainsAudio() const { return m_appState && m_appState->configuration().retainAudio; }

QLocale AppStateLibraryWindowModel::locale() const { return m_appState ? m_appState->currentLocale() : QLocale(); }

// This one hook decides whether the feature is present. The other hooks are not examined, which is
// why each accessor below still tests its own before calling it.
bool AppStateLibraryWindowModel::hasSpeakerIdentification() const { return bool(m_hooks.speakerAttributionPresentation); }

core::SpeakerAttributionPresentation AppStateLibraryWindowModel::speakerAttributionPresentation() const
{
    return m_hooks.speakerAttributionPresentation ? m_hooks.speakerAttributionPresentation() : core::SpeakerAttributionPresentation{};
}

// Emits nothing itself. The owner of the hook has to store the value and call
// notifySpeakerIdentificationChanged(), or listeners will not hear of the change.
void AppStateLibraryWindowModel::setSpeakerAttributionPresentation(const core::SpeakerAttributionPresentation &presentation)
{
    if (m_hooks.setSpeakerAttributionPresentation)
        m_hooks.setSpeakerAttributionPresentation(presentation);
}

quint64 AppStateLibraryWindowModel::speakerAttributionRequestRevision() const
{
    // Zero stands for no hook, so a hook that also returns 0 looks the same to the caller.
    return m_hooks.speakerAttributionRequestRevision ? m_hooks.speakerAttributionRequestRevision() : 0;
}

bool AppStateLibraryWindowModel::isPreparingSpeakerAttribution() const
{
    return m_hooks.isPreparingSpeakerAttribution && m_hooks.isPreparingSpeakerAttribution();
}

double AppStateLibraryWindowModel::speakerAttributionProgress() const
{
    return m_hooks.speakerAttributionProgress ? m_hooks.speakerAttributionProgress() : 0;
}

std::optional<QString> AppStateLibraryWindowModel::speakerAttributionPrepareError() const
{
    return m_hooks.speakerAttributionPrepareError ? m_hooks.speakerAttributionPrepareError() : std::nullopt;
}

QStringList AppStateLibraryWindowModel::sessionsNeedingSpeakerIdentification() const
{
    return m_hooks.sessionsNeedingSpeakerIdentification ? m_hooks.sessionsNeedingSpeakerIdentification() : QStringList();
}

core::SpeakerRefinementProgress AppStateLibraryWindowModel::speakerRefinement() const
{
    return m_hooks.speakerRefinement ? m_hooks.speakerRefinement() : core::SpeakerRefinementProgress{};
}

std::optional<QString> AppStateLibraryWindowModel::speakerRefinementLabel() const
{
    // An empty optional can mean either that no hook is set or that the hook has no label to give.
    return m_hooks.speakerRefinementLabel ? m_hooks.speakerRefinementLabel() : std::nullopt;
}

std::optional<QUuid> AppStateLibraryWindowModel::speakerAnalysisWarningId() const
{
    return m_hooks.speakerAnalysisWarningId ? m_hooks.speakerAnalysisWarningId() : std::nullopt;
}

bool AppStateLibraryWindowModel::speakerAnalysisWarningPresented() const
{
    return m_hooks.speakerAnalysisWarningPresented && m_hooks.speakerAnalysisWarningPresented();
}

void AppStateLibraryWindowModel::setSpeakerAnalysisWarningPresented(bool presented, std::optional<QUuid> warningId)
{
    if (m_hooks.setSpeakerAnalysisWarningPresented)
        m_hooks.setSpeakerAnalysisWarningPresented(presented, warningId);
}

// The id is handed on without being compared with speakerAnalysisWarningId(), so the hook has to
// decide what an answer to an outdated warning means.
void AppStateLibraryWindowModel::respondToSpeakerAnalysisWarning(QUuid warningId, bool proceed)
{
    if (m_hooks.respondToSpeakerAnalysisWarning)
        m_hooks.respondToSpeakerAnalysisWarning(warningId, proceed);
}

// The arguments are taken by value and moved on, so a bundle is not copied again on its way to the
// hook. Without a hook the request is dropped and the caller gets no sign of it.
void AppStateLibraryWindowModel::requestSpeakerAttribution(QString sessionId, core::LibraryWorkspaceRoute route,
                                                           std::optional<core::SessionSpeakerBundle> bundle, bool rerun)
{
    if (m_hooks.requestSpeakerAttribution)
        m_hooks.requestSpeakerAttribution(std::move(sessionId), std::move(route), std::move(bundle), rerun);
}

std::shared_ptr<core::PendingSpeakerConfirmationStore> AppStateLibraryWindowModel::pendingSpeakerConfirmationStore() const
{
    return m_hooks.pendingSpeakerConfirmationStore ? m_hooks.pendingSpeakerConfirmationStore() : nullptr;
}

// The id is taken by value because a coroutine keeps its parameters in its frame; a reference
// could dangle once the wait suspends. Without a hook the task finishes at once, and an exception
// from the hook's task reaches whoever awaits this one.
QCoro::Task<> AppStateLibraryWindowModel::joinBackgroundSpeakerPass(QString sessionId)
{
    // Copied into the frame: the hooks may be replaced while the wait runs.
    const std::function<QCoro::Task<>(QString)> join = m_hooks.joinBackgroundSpeakerPass;
    if (!join)
        co_return;
    auto joining = join(std::move(sessionId));
    co_await std::move(joining);
}

// Taken from AppState directly and not through speakerServices(), so those services need not exist
// for it to be returned.
std::shared_ptr<core::SpeakerMatchingService> AppStateLibraryWindowModel::speakerMatchingService() const
{
    return m_appState ? m_appState->speakerMatchingService() : nullptr;
}

void AppStateLibraryWindowModel::markSessionIdentified(const QString &sessionId)
{
    if (m_hooks.markSessionIdentified)
        m_hooks.markSessionIdentified(sessionId);
}

} // namespace orvella
