#include "core/models/SpeakerModelManager.h"

namespace orvella::core {

bool SpeakerModelManager::isModelDownloaded(SpeakerEmbeddingModel) const
{
    return true;
}

QCoro::Task<QString> SpeakerModelManager::downloadModel(SpeakerEmbeddingModel, std::function<void(double)> progressCallback)
{
    if (progressCallback)
        progressCallback(1.0);
    co_return QString();
}

void SpeakerModelManager::deleteModel(SpeakerEmbeddingModel)
{
    throw OrvellaError(tr("The speaker model is built into the application and cannot be removed."));
}

} // namespace orvella::core
