/*
 * Passes the Models tab's queries and commands straight on to the application state and keeps no
 * download data of its own, so that once the weakly held state is destroyed the queries answer as
 * if nothing were downloaded or under way and the commands are ignored.
 */
#include "app/AppStateModelsTabModel.h"

#include "app/AppState.h"

namespace orvella {

AppStateModelsTabModel::AppStateModelsTabModel(AppState *appState, QObject *parent)
    : ModelsTabState(parent)
    , m_appState(appState)
{
    // Signal is joined to signal, so each modelDownloadChanged is re-emitted as changed with no
    // slot in between; AppState::prepareModelDownload, for one, emits it after a model was chosen.
    connect(appState, &AppState::modelDownloadChanged, this, &ModelsTabState::changed);
}

std::optional<QString> AppStateModelsTabModel::modelToDownload() const
{
    return m_appState ? m_appState->modelToDownload() : std::nullopt;
}

bool AppStateModelsTabModel::isDownloadingModel() const
{
    return m_appState && m_appState->isDownloadingModel();
}

double AppStateModelsTabModel::modelDownloadProgress() const
{
    return m_appState ? m_appState->modelDownloadProgress() : 0.0;
}

std::optional<QString> AppStateModelsTabModel::modelDownloadError() const
{
    return m_appState ? m_appState->modelDownloadError() : std::nullopt;
}

void AppStateModelsTabModel::setModelDownloadError(const std::optional<QString> &message)
{
    if (m_appState)
        m_appState->setModelDownloadError(message);
}

void AppStateModelsTabModel::prepareModelDownload(const QString &modelIdentifier)
{
    if (m_appState)
        m_appState->prepareModelDownload(modelIdentifier);
}

void AppStateModelsTabModel::startModelDownload()
{
    if (m_appState)
        m_appState->startModelDownload();
}

void AppStateModelsTabModel::cancelModelDownload()
{
    if (m_appState)
        m_appState->cancelModelDownload();
}

bool AppStateModelsTabModel::isSpeakerModelDownloaded() const
{
    return m_appState && m_appState->isSpeakerModelDownloaded();
}

} // namespace orvella
