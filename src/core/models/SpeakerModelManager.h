#pragma once

#include "platform/OrvellaError.h"

#include <QCoreApplication>
#include <QString>

#include <QCoroTask>

#include <functional>

namespace orvella::core {

// The speaker-embedding models the settings name. Speaker analysis uses one extractor built
// into the application (spectral features, no model files), which serves for both.
enum class SpeakerEmbeddingModel {
    english,
    multilingual,
};

// The identifier of the extractor a model stands for (the built-in one for both), which
// every embedding it makes carries.
QString speakerEmbeddingModelIdentifier(SpeakerEmbeddingModel model);

// Presence, download and removal of speaker-embedding model files. With the built-in
// extractor nothing is ever missing: a download completes at once and removal is refused.
class SpeakerModelManager
{
    Q_DECLARE_TR_FUNCTIONS(SpeakerModelManager)

public:
    SpeakerModelManager() = default;

    // Always true: the extractor is built in.
    bool isModelDownloaded(SpeakerEmbeddingModel model) const;
    bool isBuiltIn(SpeakerEmbeddingModel model) const;
    // Reports 1.0 and returns the model's location (empty: built in).
    QCoro::Task<QString> downloadModel(SpeakerEmbeddingModel model, std::function<void(double)> progressCallback);
    // Throws OrvellaError: the built-in extractor cannot be removed.
    void deleteModel(SpeakerEmbeddingModel model);
};

} // namespace orvella::core
