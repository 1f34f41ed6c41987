#pragma once

#include "menubar/ModelDownloadModel.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace orvella {

class ActivationPolicyState;

// An empty part of a download window that, once shown and when asked to, brings its window
// and the application to the front (regular activation policy, raised and activated). Later
// changes of `shouldActivate` have no effect on a part already shown.
class WindowAccessorForDownload : public QWidget
{
    Q_OBJECT
public:
    WindowAccessorForDownload(bool shouldActivate, ActivationPolicyState *activationPolicy, QWidget *parent = nullptr);

    bool shouldActivate() const { return m_shouldActivate; }
    void setShouldActivate(bool value) { m_shouldActivate = value; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void activate();

    bool m_shouldActivate;
    bool m_made = false;
    QPointer<ActivationPolicyState> m_activationPolicy;
};

// Content of the window "model-download": how much must be downloaded, "Later" or
// "Download Now".
class ModelDownloadView : public QWidget
{
    Q_OBJECT
public:
    using OpenWindow = std::function<void(const QString &identifier)>;

    ModelDownloadView(ModelDownloadModel *model, OpenWindow openWindow, ActivationPolicyState *activationPolicy,
                      QWidget *parent = nullptr);

    bool anyModelPending() const;
    int totalDownloadSizeInMB() const;
    // "0.51": decimal gigabytes with two decimals and a point, whatever the locale.
    static QString formattedSizeInGB(int megabytes);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refresh();
    void later();
    void downloadNow();
    void dismiss();

    QPointer<ModelDownloadModel> m_model;
    OpenWindow m_openWindow;
    QLabel *m_problem = nullptr;
    QLabel *m_message;
};

// Content of the window "model-download-progress": follows the combined download and closes
// itself when it completes.
class ModelDownloadProgressView : public QWidget
{
    Q_OBJECT
public:
    ModelDownloadProgressView(ModelDownloadModel *model, ActivationPolicyState *activationPolicy, QWidget *parent = nullptr);

    static QString statusText(const RequiredModelsDownloadState &state);

protected:
    void changeEvent(QEvent *event) override;

private:
    void refresh();
    void handleChange();
    void cancel();
    void dismiss();

    QPointer<ModelDownloadModel> m_model;
    RequiredModelsDownloadState m_lastState;
    QLabel *m_status;
    QProgressBar *m_progress;
    QLabel *m_percentage;
    QLabel *m_failure;
};

} // namespace orvella
