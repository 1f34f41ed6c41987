/*
 * Answers the retention settings' questions from two guarded pointers, one to the application
 * state and one to the delegate. Library, configuration and locale questions go to the state, and
 * cleanup goes to the delegate's retention service. Either object may be destroyed first, so each
 * method tests its pointer and falls back to a default, an empty result or the shared
 * configuration store.
 */
#include "app/AppStateRetentionModel.h"

#include "app/AppDelegate.h"
#include "app/AppState.h"
#include "core/config/ConfigurationManager.h"
#include "core/library/SessionIndex.h"
#include "core/library/TranscriptDirectories.h"

namespace orvella {

AppStateRetentionModel::AppStateRetentionModel(AppState *appState, AppDelegate *delegate, QObject *parent)
    : RetentionAppState(parent)
    , m_appState(appState)
    , m_delegate(delegate)
{
    connect(appState, &AppState::libraryIsReadyChanged, this, &RetentionAppState::libraryIsReadyChanged);
}

bool AppStateRetentionModel::libraryIsReady() const { return m_appState && m_appState->libraryIsReady(); }

std::shared_ptr<core::SessionIndex> AppStateRetentionModel::sessionIndex() const
{
    return m_appState ? m_appState->sessionIndex() : nullptr;
}

core::RetentionService::SessionRecordsProvider AppStateRetentionModel::sessionRecordsProvider() const
{
    // The same reading as the delegate's cleanup: whatever library is open when a page is read.
    QPointer<AppState> appState = m_appState;
    // The lambda captures its own guarded pointer instead of this model, so the provider still
    // works after the model is gone.
    return core::RetentionService::sessionIndexRecordsProvider(
        [appState]() -> std::shared_ptr<core::SessionIndex> { return appState ? appState->sessionIndex() : nullptr; });
}

QString AppStateRetentionModel::sessionsDirectory() const
{
    // An open index decides the folder; the standard sessions folder is used only without one.
    const std::shared_ptr<core::SessionIndex> index = sessionIndex();
    return index ? index->sessionsDirectory() : core::TranscriptDirectories::sessions();
}

core::ConfigurationManager &AppStateRetentionModel::configurationStore() const
{
    return m_appState ? m_appState->configurationStore() : core::ConfigurationManager::shared();
}

QCoro::Task<> AppStateRetentionModel::runTranscriptCleanup()
{
    // With no delegate or no service the task ends at once, having cleaned nothing.
    core::RetentionService *service = m_delegate ? m_delegate->environment().retentionService : nullptr;
    if (!service)
        co_return;
    auto cleaning = service->runCleanup();
    co_await std::move(cleaning);
}

QLocale AppStateRetentionModel::currentLocale() const { return m_appState ? m_appState->currentLocale() : QLocale(); }

} // namespace orvella
