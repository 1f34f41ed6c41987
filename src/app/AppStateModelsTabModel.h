/*
 * Declares the adapter through which code written against ModelsTabState reaches the application
 * state, each override being answered by a state that the adapter does not own.
 */
#pragma once

#include "settings/ModelsTabState.h"

#include <QPointer>

namespace orvella {

class AppState;

// The Models tab's view of the application state's model downloads.
class AppStateModelsTabModel final : public ModelsTabState
{
    Q_OBJECT
public:
    explicit AppStateModelsTabModel(AppState *appState, QObject *parent = nullptr);

    std::optional<QString> modelToDownload() const override;
    bool isDownloadingModel() const override;
    double modelDownloadProgress() const override;
    std::optional<QString> modelDownloadError() const override;
    void setModelDownloadError(const std::optional<QString> &message) override;
    void prepareModelDownload(const QString &modelIdentifier) override;
    void startModelDownload() override;
    void cancelModelDownload() override;
    bool isSpeakerModelDownloaded() const override;

private:
    // Becomes null by itself when the state is destroyed, so every override has to test it before
    // use.
    QPointer<AppState> m_appState;
};

} // namespace orvella
