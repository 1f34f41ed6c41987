#pragma once

#include "core/config/OrvellaConfiguration.h"
#include "platform/Clock.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace orvella::core {

class ConfigurationManager;
class SessionIndex;

// Enforces the limit on retained audio and deletes all of it on request. Only the audio goes:
// each session keeps its transcript, record and key, and its record stops naming audio. The
// recording in progress is never touched. Made anew for each operation.
class AudioRetentionCoordinator
{
public:
    using Progress = std::function<void(double)>;

    AudioRetentionCoordinator(ConfigurationManager &configurationManager, std::optional<QString> audioDirectory,
                              std::shared_ptr<SessionIndex> sessionIndex, QString sessionsDirectory,
                              Clock &clock = Clock::system());

    // Applies the configured `audioRetentionPeriod`: a time limit deletes the audio of sessions
    // started more than that many days ago; a size limit (megabytes of 1,000,000 bytes) keeps
    // the newest sessions' audio while the stored files fit and deletes the rest; no limit
    // deletes nothing. Needs the session index (the records' start times and recording state);
    // without one nothing is deleted. Returns the number of audio files deleted.
    QCoro::Task<int> applyRetentionPolicy();

    // Deletes the retained audio of every session except the one being recorded. `progress`
    // receives values from 0 to 1, ending with 1, on the calling thread. Returns the number of
    // audio files deleted. Neither operation throws: failures are logged.
    QCoro::Task<int> deleteAllAudio(Progress progress = {});

private:
    QCoro::Task<int> applyRetentionPolicyOrThrow();
    QCoro::Task<> deleteAllAudioOrThrow(Progress progress, int *deletedCount);

    ConfigurationManager &m_configurationManager;
    std::optional<QString> m_audioDirectory;
    std::shared_ptr<SessionIndex> m_sessionIndex;
    QString m_sessionsDirectory;
    Clock &m_clock;
};

} // namespace orvella::core
