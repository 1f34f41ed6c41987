#pragma once

#include <QMetaType>
#include <QString>

namespace orvella::core {

// State of the recording service as the application shows it. Only the running, error and
// model-download states carry data; idle is the state without data.
class ServiceState
{
public:
    enum class Kind { Idle, Running, Error, DownloadingModel };

    ServiceState() = default;

    static ServiceState idle() { return ServiceState(); }
    // Listening; `isTranscribing` is true while speech is being transcribed at the moment.
    static ServiceState running(bool isTranscribing);
    static ServiceState error(QString message);
    // `progress` is the fraction done, clamped to 0...1 (NaN counts as 0).
    static ServiceState downloadingModel(double progress);

    Kind kind() const { return m_kind; }
    bool isIdle() const { return m_kind == Kind::Idle; }
    // Listening, with or without transcription.
    bool isRunning() const { return m_kind == Kind::Running; }
    bool isTranscribing() const { return m_kind == Kind::Running && m_isTranscribing; }
    bool isError() const { return m_kind == Kind::Error; }
    bool isDownloadingModel() const { return m_kind == Kind::DownloadingModel; }

    // The error's message; empty in every other state.
    QString errorMessage() const { return m_kind == Kind::Error ? m_message : QString(); }
    // The download's fraction done; 0 in every other state.
    double downloadProgress() const { return m_kind == Kind::DownloadingModel ? m_progress : 0.0; }

    friend bool operator==(const ServiceState &a, const ServiceState &b);
    friend bool operator!=(const ServiceState &a, const ServiceState &b) { return !(a == b); }

private:
    Kind m_kind = Kind::Idle;
    bool m_isTranscribing = false;
    QString m_message;
    double m_progress = 0.0;
};

} // namespace orvella::core

Q_DECLARE_METATYPE(orvella::core::ServiceState)
