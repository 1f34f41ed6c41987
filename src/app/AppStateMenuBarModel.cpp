/*
 * Forwards the questions and commands of the tray menu and of the download windows to the
 * application state, which both models hold through a QPointer that turns null once the state is
 * destroyed. From then on queries answer with neutral values and commands do nothing. What the
 * state does not own goes through hooks, and an unset hook falls back in the same way. Neither
 * model caches an answer: the signals connected in the constructors all become the one changed(),
 * which carries no value, so a listener has to ask again for what it shows.
 */
#include "app/AppStateMenuBarModel.h"

#include "app/AppState.h"
#include "core/models/WhisperModel.h"

namespace orvella {

namespace {

// R is deduced from the hook and from the fallback alike, so both must have exactly the same type.
// That is why callers write std::optional<QString>() where a bare std::nullopt would not compile.
template<typename R, typename... Args>
R callOr(const std::function<R(Args...)> &hook, R fallback, Args... args)
{
    return hook ? hook(args...) : fallback;
}

// A void hook has no value to fall back on, so callOr cannot serve here. Calling an empty
// std::function throws std::bad_function_call, which the test prevents.
void callIfSet(const std::function<void()> &hook)
{
    if (hook)
        hook();
}

} // namespace

// ---- Menu ---------------------------------------------------------------------------------------

AppStateMenuBarModel::AppStateMenuBarModel(AppState *appState, QObject *parent)
    : MenuBarModel(parent)
    , m_appState(appState)
{
    // The lambda takes no arguments, and Qt lets a slot accept fewer than the signal sends, so one
    // lambda serves signals of different shapes. Passing this as the context ends the connections
    // with the model, so the lambda cannot run on a destroyed object.
    auto announce = [this] { emit changed(); };
    connect(appState, &AppState::serviceStateChanged, this, announce);
    connect(appState, &AppState::sessionDurationChanged, this, announce);
    connect(appState, &AppState::captureWarningTextChanged, this, announce);
    connect(appState, &AppState::permissionsChanged, this, announce);
    connect(appState, &AppState::configurationChanged, this, announce);
}

core::ServiceState AppStateMenuBarModel::serviceState() const
{
    return m_appState ? m_appState->serviceState() : core::ServiceState();
}

void AppStateMenuBarModel::setServiceState(const core::ServiceState &state)
{
    if (m_appState)
        m_appState->setServiceState(state);
}

std::optional<QString> AppStateMenuBarModel::captureWarningText() const
{
    return m_appState ? m_appState->captureWarningText() : std::nullopt;
}

double AppStateMenuBarModel::sessionDuration() const { return m_appState ? m_appState->sessionDuration() : 0.0; }

bool AppStateMenuBarModel::hasOutstandingRecordingActivity() const
{
    return m_appState && m_appState->hasOutstandingRecordingActivity();
}

void AppStateMenuBarModel::startListening()
{
    if (m_appState)
        m_appState->startListening();
}

void AppStateMenuBarModel::startNewSession()
{
    if (m_appState)
        m_appState->startNewSession();
}

void AppStateMenuBarModel::beginManualRecordingStop()
{
    // The owner passed is the one who asks for the stop, not the one who started the recording: a
    // recording begun by the meeting detector is also stopped as manual from here.
    if (m_appState)
        m_appState->beginRecordingStop(MeetingRecordingOwner::manual());
}

// Finishes at once and without an error when the state is gone. Otherwise it ends when the state's
// stop ends, and a failure of that stop reaches whoever awaits this task.
QCoro::Task<> AppStateMenuBarModel::performActiveOrPendingSessionStop()
{
    QPointer<AppState> state = m_appState;
    if (!state)
        co_return;
    auto stop = state->performActiveOrPendingSessionStop();
    co_await std::move(stop);
}

PermissionManaging *AppStateMenuBarModel::permissionManager() const
{
    return m_appState ? m_appState->permissionManager() : nullptr;
}

void AppStateMenuBarModel::setShouldShowPermissions(bool value)
{
    if (m_appState)
        m_appState->setShouldShowPermissions(value);
}

bool AppStateMenuBarModel::hasImportProgressSnapshots() const { return callOr(m_hooks.hasImportProgressSnapshots, false); }
QString AppStateMenuBarModel::importProgressLabel() const { return callOr(m_hooks.importProgressLabel, QString()); }
void AppStateMenuBarModel::cancelActiveImportBatch() { callIfSet(m_hooks.cancelActiveImportBatch); }

bool AppStateMenuBarModel::hasPendingSpeakerIdentification() const
{
    return callOr(m_hooks.hasPendingSpeakerIdentification, false);
}

int AppStateMenuBarModel::pendingSpeakerIdentificationCount() const
{
    return callOr(m_hooks.pendingSpeakerIdentificationCount, 0);
}

bool AppStateMenuBarModel::isPreparingSpeakerAttribution() const
{
    return callOr(m_hooks.isPreparingSpeakerAttribution, false);
}

std::optional<QString> AppStateMenuBarModel::speakerAttributionPrepareError() const
{
    return callOr(m_hooks.speakerAttributionPrepareError, std::optional<QString>());
}

void AppStateMenuBarModel::setSpeakerAttributionPrepareError(const std::optional<QString> &error)
{
    // Tested by hand, since callIfSet takes only hooks without arguments.
    if (m_hooks.setSpeakerAttributionPrepareError)
        m_hooks.setSpeakerAttributionPrepareError(error);
}

std::optional<QString> AppStateMenuBarModel::speakerRefinementLabel() const
{
    return callOr(m_hooks.speakerRefinementLabel, std::optional<QString>());
}

void AppStateMenuBarModel::openFirstPendingSpeakerAttribution() { callIfSet(m_hooks.openFirstPendingSpeakerAttribution); }

void AppStateMenuBarModel::openGeneralSettings()
{
    if (!m_appState)
        return;
    // Both tab fields are set before the library is asked to open, so whatever reacts to that
    // request already finds the General tab chosen.
    m_appState->setSelectedSettingsTab(SettingsTab::General);
    m_appState->pendingLibrarySettingsTab = SettingsTab::General;
    m_appState->setShouldOpenLibrary(true);
}

bool AppStateMenuBarModel::canCheckForUpdates() const { return callOr(m_hooks.canCheckForUpdates, false); }
std::optional<QString> AppStateMenuBarModel::updateCheckUnavailableReason() const
{
    return callOr(m_hooks.updateCheckUnavailableReason, std::optional<QString>());
}
void AppStateMenuBarModel::checkForUpdates() { callIfSet(m_hooks.checkForUpdates); }

std::optional<QString> AppStateMenuBarModel::shortcutDisplayText(const QString &name) const
{
    // callOr does not fit here: it would deduce const QString & from the hook's signature but
    // QString from the argument, and the two deductions must agree.
    return m_hooks.shortcutDisplayText ? m_hooks.shortcutDisplayText(name) : std::nullopt;
}

QLocale AppStateMenuBarModel::locale() const
{
    return m_appState ? m_appState->currentLocale() : QLocale();
}

// ---- Model downloads ----------------------------------------------------------------------------

AppStateModelDownloadModel::AppStateModelDownloadModel(AppState *appState, QObject *parent)
    : ModelDownloadModel(parent)
    , m_appState(appState)
{
    auto announce = [this] { emit changed(); };
    connect(appState, &AppState::modelDownloadServiceStateChanged, this, announce);
    connect(appState, &AppState::configurationChanged, this, announce);
    connect(appState, &AppState::modelLoadErrorChanged, this, announce);
}

QString AppStateModelDownloadModel::modelProblem() const
{
    // A missing state and a state without a load error both give an empty string.
    return m_appState ? m_appState->modelLoadError().value_or(QString()) : QString();
}

std::optional<int> AppStateModelDownloadModel::modelToDownloadSizeMB() const
{
    // Besides covering the case of no waiting model, this test guards the dereference of the
    // optional below.
    if (!m_appState || !m_appState->modelToDownload())
        return std::nullopt;
    return core::WhisperModel(*m_appState->modelToDownload()).approximateSizeMB();
}

std::optional<int> AppStateModelDownloadModel::speakerModelToDownloadSizeMB() const
{
    return m_hooks.speakerModelToDownloadSizeMB ? m_hooks.speakerModelToDownloadSizeMB() : std::nullopt;
}

void AppStateModelDownloadModel::cancelModelDownload() { callIfSet(m_hooks.cancelModelDownload); }
void AppStateModelDownloadModel::cancelSpeakerModelDownload() { callIfSet(m_hooks.cancelSpeakerModelDownload); }
void AppStateModelDownloadModel::startRequiredModelsDownloadFlow() { callIfSet(m_hooks.startRequiredModelsDownloadFlow); }
void AppStateModelDownloadModel::cancelRequiredModelsDownloadFlow() { callIfSet(m_hooks.cancelRequiredModelsDownloadFlow); }

RequiredModelsDownloadState AppStateModelDownloadModel::requiredModelsDownloadState() const
{
    return m_hooks.requiredModelsDownloadState ? m_hooks.requiredModelsDownloadState() : RequiredModelsDownloadState{};
}

double AppStateModelDownloadModel::requiredModelsDownloadProgress() const
{
    return m_hooks.requiredModelsDownloadProgress ? m_hooks.requiredModelsDownloadProgress() : 0.0;
}

} // namespace orvella
