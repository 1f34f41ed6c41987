/*
 * Answers the library window's questions about setup, recovery, permissions, the transcription
 * model and failed saves by asking AppState afresh on each call, and passes the window's actions
 * on to it. No answer is cached: the constructor ties the state's change signals to changed(),
 * after which a listener queries again. The state is held weakly, so once it is gone the queries
 * give neutral answers and the actions do nothing.
 */
#include "app/AppStateLibraryGuidance.h"

#include "app/AppState.h"
#include "app/SettingsTab.h"
#include "core/models/WhisperModel.h"
#include "platform/PermissionManaging.h"

namespace orvella {

AppStateLibraryGuidance::AppStateLibraryGuidance(AppState *state, QObject *parent)
    : LibraryGuidance(parent)
    , m_state(state)
{
    if (!state)
        return;
    // A braced list deduces a single element type, so a signal with another signature cannot join
    // this loop and needs a connect of its own.
    for (auto signal : {&AppState::configurationChanged, &AppState::permissionsChanged, &AppState::modelDownloadServiceStateChanged})
        connect(state, signal, this, &LibraryGuidance::changed);
    connect(state, &AppState::libraryInitializationErrorChanged, this, &LibraryGuidance::changed);
    connect(state, &AppState::libraryRecoveryNeedsAttentionChanged, this, &LibraryGuidance::changed);
    connect(state, &AppState::libraryRecoveryHasMissingFolderKeysChanged, this, &LibraryGuidance::changed);
    connect(state, &AppState::recordingSaveFailureChanged, this, &LibraryGuidance::changed);
    // The manager has to be in place by now for its signal to be connected; the queries below look
    // it up again on each call.
    if (PermissionManaging *permissions = state->permissionManager())
        connect(permissions, &PermissionManaging::permissionsChanged, this, &LibraryGuidance::changed);
}

std::optional<QString> AppStateLibraryGuidance::libraryInitializationError() const
{
    return m_state ? m_state->libraryInitializationError() : std::nullopt;
}

void AppStateLibraryGuidance::retryLibrarySetup()
{
    if (!m_state)
        return;
    m_state->setShouldShowMasterCarriageWait(false);
    m_state->scheduleSpeakerServicesBootstrap();
}

bool AppStateLibraryGuidance::libraryRecoveryNeedsAttention() const { return m_state && m_state->libraryRecoveryNeedsAttention(); }

bool AppStateLibraryGuidance::libraryRecoveryHasMissingFolderKeys() const
{
    return m_state && m_state->libraryRecoveryHasMissingFolderKeys();
}

int AppStateLibraryGuidance::permissionStatus() const
{
    const PermissionManaging *permissions = m_state ? m_state->permissionManager() : nullptr;
    // A missing state and a missing manager give the same answer.
    return permissions ? permissions->status() : permissionsNotDetermined;
}

QString AppStateLibraryGuidance::permissionGuidance() const
{
    const PermissionManaging *permissions = m_state ? m_state->permissionManager() : nullptr;
    return permissions ? permissions->guidanceText() : QString();
}

bool AppStateLibraryGuidance::transcriptionModelAvailable() const
{
    // Without a state the model counts as available, so it is not reported as missing; the
    // recovery queries fall back to false instead.
    return !m_state || core::WhisperModel(m_state->configuration().general.selectedModel).isAvailableForUse();
}

int AppStateLibraryGuidance::transcriptionModelSizeMB() const
{
    return m_state ? core::WhisperModel(m_state->configuration().general.selectedModel).approximateSizeMB() : 0;
}

void AppStateLibraryGuidance::startListening()
{
    if (m_state)
        m_state->startListening();
}

void AppStateLibraryGuidance::showPermissions()
{
    if (m_state)
        m_state->setShouldShowPermissions(true);
}

void AppStateLibraryGuidance::downloadTranscriptionModel()
{
    if (!m_state)
        return;
    // The session flag is set after the download is prepared so that false is its final value, and
    // the tab is chosen before the settings are asked to open, so they find Models already
    // selected.
    m_state->prepareModelDownload(m_state->configuration().general.selectedModel);
    // The download started here is not followed by a recording.
    m_state->setStartSessionAfterDownload(false);
    m_state->setSelectedSettingsTab(SettingsTab::Models);
    m_state->setShouldOpenSettings(true);
}

std::optional<QString> AppStateLibraryGuidance::recordingSaveFailure() const
{
    return m_state ? m_state->recordingSaveFailure() : std::nullopt;
}

void AppStateLibraryGuidance::retryRecordingSave()
{
    // The retry goes through pauseSession(); there is no separate save call here, so a change to
    // pausing changes this too.
    if (m_state)
        m_state->pauseSession();
}

} // namespace orvella
