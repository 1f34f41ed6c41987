#pragma once

#include <QString>

#include <optional>

namespace orvella::core {

// Where retained-audio side files live; no directory means the library's default
// (`TranscriptDirectories::audio()`).
class AudioFileManager
{
public:
    explicit AudioFileManager(std::optional<QString> audioDirectory = std::nullopt)
        : m_audioDirectory(std::move(audioDirectory))
    {
    }
    QString audioDirectory() const;

private:
    std::optional<QString> m_audioDirectory;
};

} // namespace orvella::core
