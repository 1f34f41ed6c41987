#pragma once

#include <QObject>
#include <QString>

#include <optional>

namespace orvella {

// What the Models tab reads of the application's model downloads and asks of them. The
// application's single state implements it over its one download machinery, so a download
// started elsewhere (the model-download window) shows in the tab. Main thread.
class ModelsTabState : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // ---- Transcription model ----------------------------------------------------------------
    // The model prepared for download, if any.
    virtual std::optional<QString> modelToDownload() const = 0;
    virtual bool isDownloadingModel() const = 0;
    // 0...1 of the running download.
    virtual double modelDownloadProgress() const = 0;
    // The failed download of the prepared model, or what another part recorded.
    virtual std::optional<QString> modelDownloadError() const = 0;
    virtual void setModelDownloadError(const std::optional<QString> &message) = 0;
    virtual void prepareModelDownload(const QString &modelIdentifier) = 0;
    virtual void startModelDownload() = 0;
    virtual void cancelModelDownload() = 0;

    // ---- Speaker model ----------------------------------------------------------------------
    virtual bool isSpeakerModelDownloaded() const = 0;

Q_SIGNALS:
    // Any of the values above changed.
    void changed();
};

} // namespace orvella
