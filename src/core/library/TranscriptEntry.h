#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace orvella::core {

enum class AudioSource : quint8 { microphone = 0, systemAudio = 1 };

// Which pass of the transcription produced an entry. Several entries may share one segment
// identifier (a live entry and its final replacement); readers keep the final one.
enum class TranscriptEntryPhase : quint8 { final = 0, live = 1 };

struct TranscriptWord
{
    QString text;
    double start = 0; // seconds of source time
    double end = 0;

    bool operator==(const TranscriptWord &) const = default;
};

// One utterance of a session's transcript.
struct TranscriptEntry
{
    int id = 0;                                   // segment number, shared by the entries of one segment
    QDateTime timestamp;                          // absolute start time
    std::optional<AudioSource> source;
    std::optional<TranscriptEntryPhase> phase;    // absent: the entry is left out by readers
    double start = 0;                             // seconds from the session start (source time)
    double duration = 0;                          // seconds
    QString text;
    QList<TranscriptWord> words;
    std::optional<QString> speaker;               // speaker label or reference, if known

    bool operator==(const TranscriptEntry &) const = default;
};

} // namespace orvella::core
