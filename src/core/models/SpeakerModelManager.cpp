/*
 * Answers every model question for an extractor that is part of the program: both enum values get
 * the same identifier, presence is constant, and no file is read or written.
 */
#include "core/models/SpeakerModelManager.h"

#include "core/speakers/SpeakerEmbeddingExtractor.h"

namespace orvella::core {

QString speakerEmbeddingModelIdentifier(SpeakerEmbeddingModel)
{
    return SpeakerEmbeddingExtractor::identifier();
}

bool SpeakerModelManager::isModelDownloaded(SpeakerEmbeddingModel model) const
{
    return isBuiltIn(model);
}

bool SpeakerModelManager::isBuiltIn(SpeakerEmbeddingModel) const
{
    return true;
}

QCoro::Task<QString> SpeakerModelManager::downloadModel(SpeakerEmbeddingModel, std::function<void(double)> progressCallback)
{
    // The callback may be empty, and calling an empty std::function would throw.
    if (progressCallback)
        progressCallback(1.0);
    co_return QString();
}

void SpeakerModelManager::deleteModel(SpeakerEmbeddingModel)
{
    throw OrvellaError(tr("The speaker model is built into the application and cannot be removed."));
}

} // namespace orvella::core
