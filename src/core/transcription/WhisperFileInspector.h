#pragma once

#include "core/transcription/TranscriptionError.h"

#include <QString>

namespace orvella::core {

// The dimensions in the header of a ggml Whisper model file.
struct WhisperModelDimensions
{
    int vocabularySize = 0;
    int audioContext = 0;
    int audioState = 0;
    int audioHeads = 0;
    int audioLayers = 0;
    int textContext = 0;
    int textState = 0;
    int textHeads = 0;
    int textLayers = 0;
    int melBands = 0;
    int fileType = 0;

    // English-only models have one token fewer than the multilingual ones.
    bool isMultilingual() const { return vocabularySize >= 51865; }
};

// Reads a ggml Whisper model file's structure without loading its weights: the header, the
// mel filters, the vocabulary and every tensor's header, each checked against what is left
// of the file. whisper.cpp's own loader trusts the file's lengths; this check runs first so
// that a damaged or foreign file is a clear error and never reaches it.
class WhisperFileInspector
{
public:
    // Throws ModelLoadError naming `modelName` (empty, truncated, not a model file,
    // unreadable) when the file at `path` is not a complete Whisper model.
    static WhisperModelDimensions inspect(const QString &path, const QString &modelIdentifier, const QString &modelName);
};

} // namespace orvella::core
