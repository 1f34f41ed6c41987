#pragma once

#include "core/importing/MediaImportSource.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <optional>

namespace orvella::core {

// Where a batch stands. The first two cases are unfinished, the others terminal.
enum class AudioImportPhase : quint8 {
    queued = 0,     // waiting behind other work, or for a recording to end
    processing = 1, // one of its files is being imported
    completed = 2,  // every file was tried (some may have failed)
    cancelled = 3,  // the user stopped it; files not yet imported were skipped
};

inline bool isTerminal(AudioImportPhase phase) { return phase >= AudioImportPhase::completed; }

// Progress of one batch, published after every change.
struct AudioImportProgressSnapshot
{
    QUuid batchId;
    int totalCount = 0;
    int processedCount = 0;           // files finished, imported or failed
    std::optional<QUrl> fileUrl;      // the file being imported, or the last one tried
    AudioImportPhase phase = AudioImportPhase::queued;
    double currentFileFraction = 0;   // 0...1 within the file being imported
    int failedCount = 0;

    bool operator==(const AudioImportProgressSnapshot &) const = default;
};

// A file that became a library session.
struct AudioImportSuccess
{
    QUrl fileUrl;
    QString sessionId;
    double duration = 0; // seconds of audio, handed on to speaker refinement

    bool operator==(const AudioImportSuccess &) const = default;
};

// A file that was not imported, with the reason shown to the user.
struct AudioImportFailure
{
    QUrl fileUrl;
    QString reason;

    bool operator==(const AudioImportFailure &) const = default;
};

struct AudioImportBatchResult
{
    QUuid batchId;
    QList<AudioImportSuccess> successes;
    QList<AudioImportFailure> failures;
    bool wasCancelled = false;
};

} // namespace orvella::core

Q_DECLARE_METATYPE(orvella::core::AudioImportProgressSnapshot)
