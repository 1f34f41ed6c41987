#pragma once

#include "core/audio/AudioSource.h"
#include "platform/OrvellaError.h"

#include <QCoreApplication>

#include <optional>

namespace orvella::core {

// A problem with capturing audio. Raised when a recording cannot capture at all, and handed
// to the capture-warning callback when one source is missing or goes away while the other
// keeps recording. The `message` case carries a text of the recording service's own (the
// save warning after a failed stop).
class AudioCaptureError : public OrvellaError
{
    Q_DECLARE_TR_FUNCTIONS(AudioCaptureError)

public:
    enum class Kind {
        message,                 // a given text
        audioServerUnavailable,  // no sound server answered
        microphoneUnavailable,   // no input device (or only a monitor) is the default source
        systemAudioUnavailable,  // the default output has no monitor source to record
        deviceLost,              // a source disappeared while recording
        streamFailed,            // the sound server refused or broke a capture stream
    };

    AudioCaptureError(Kind kind, std::optional<AudioSource> source = std::nullopt, QString detail = {})
        : OrvellaError(describe(kind, source, detail))
        , m_kind(kind)
        , m_source(source)
        , m_detail(std::move(detail))
    {
    }

    static AudioCaptureError message(const QString &text) { return AudioCaptureError(Kind::message, std::nullopt, text); }

    Kind kind() const { return m_kind; }
    std::optional<AudioSource> source() const { return m_source; }
    const QString &detail() const { return m_detail; }

    bool operator==(const AudioCaptureError &other) const
    {
        return m_kind == other.m_kind && m_source == other.m_source && m_detail == other.m_detail;
    }

private:
    static QString sourceName(std::optional<AudioSource> source)
    {
        if (!source)
            return tr("Audio");
        return *source == AudioSource::microphone ? tr("Microphone") : tr("System audio");
    }

    static QString describe(Kind kind, std::optional<AudioSource> source, const QString &detail)
    {
        QString text;
        switch (kind) {
        case Kind::message:
            return detail;
        case Kind::audioServerUnavailable:
            text = tr("No sound server is available, so no audio can be recorded.");
            break;
        case Kind::microphoneUnavailable:
            text = tr("No microphone is available to record.");
            break;
        case Kind::systemAudioUnavailable:
            text = tr("System audio cannot be recorded: the audio output has no monitor source.");
            break;
        case Kind::deviceLost:
            text = tr("%1 stopped: the device was disconnected.").arg(sourceName(source));
            break;
        case Kind::streamFailed:
            text = tr("%1 could not be recorded.").arg(sourceName(source));
            break;
        }
        if (!detail.isEmpty())
            text += QLatin1Char(' ') + detail;
        return text;
    }

    Kind m_kind;
    std::optional<AudioSource> m_source;
    QString m_detail;
};

} // namespace orvella::core
