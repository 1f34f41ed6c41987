#pragma once

#include <QObject>
#include <QString>

#include <optional>

namespace orvella {

// The combined download of the models a recording needs: the transcription model, then the
// speaker-recognition model.
struct RequiredModelsDownloadState
{
    enum class Kind { idle, downloadingTranscription, downloadingSpeakerRecognition, completed, failed };

    Kind kind = Kind::idle;
    QString message; // the failure's description; empty otherwise

    static RequiredModelsDownloadState failed(QString message) { return {Kind::failed, std::move(message)}; }
    friend bool operator==(const RequiredModelsDownloadState &, const RequiredModelsDownloadState &) = default;
};

// What the model download windows read from the application state and ask of it. Main
// thread; `changed()` follows every change of what they show.
class ModelDownloadModel : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Approximate sizes in MB of the models waiting to be downloaded; none when nothing of that
    // kind is waiting.
    virtual std::optional<int> modelToDownloadSizeMB() const = 0;
    virtual std::optional<int> speakerModelToDownloadSizeMB() const = 0;
    // Why the waiting transcription model could not be used (its file is damaged); empty when
    // it is simply missing.
    virtual QString modelProblem() const { return {}; }
    // Forget the waiting model (and a recording start that waited for it).
    virtual void cancelModelDownload() = 0;
    virtual void cancelSpeakerModelDownload() = 0;

    virtual void startRequiredModelsDownloadFlow() = 0;
    virtual void cancelRequiredModelsDownloadFlow() = 0;
    virtual RequiredModelsDownloadState requiredModelsDownloadState() const = 0;
    // Fraction done, 0...1.
    virtual double requiredModelsDownloadProgress() const = 0;

Q_SIGNALS:
    void changed();
};

} // namespace orvella
