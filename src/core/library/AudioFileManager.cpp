/*
 * Resolves the default audio folder at each call, not when the object is made.
 */
#include "core/library/AudioFileManager.h"

#include "core/library/TranscriptDirectories.h"

namespace orvella::core {

QString AudioFileManager::audioDirectory() const { return m_audioDirectory.value_or(TranscriptDirectories::audio()); }

} // namespace orvella::core
