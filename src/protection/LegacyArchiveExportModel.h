#pragma once

#include "core/library/LegacyHistoryArchive.h"
#include "platform/TaskHandle.h"

#include <QObject>
#include <QPointer>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace orvella {

// One export run of the older-library archive: awaitable until the model has applied its
// outcome.
class LegacyArchiveExportTask : public QObject
{
    Q_OBJECT
public:
    bool isFinished() const { return m_finished; }
    // Resumes once the run has ended (at once when it already has).
    QCoro::Task<> wait();

signals:
    void finished();

private:
    friend class LegacyArchiveExportModel;
    void finish();
    TaskHandle m_handle;
    bool m_finished = false;
};

// Drives the export of older library folders into a new unencrypted archive folder: asks for
// the folders and the new folder's name, runs the core's export with progress and cancel, and
// turns the outcome into a final state with a fixed message.
class LegacyArchiveExportModel : public QObject
{
    Q_OBJECT
public:
    enum class State { idle, choosing, exporting, cancelling, complete, partial, cancelled, failed };

    struct OpenPanelConfiguration
    {
        QString title;
        QString message;
        bool canChooseFiles = false;
        bool canChooseDirectories = true;
        bool allowsMultipleSelection = true;
        bool canCreateDirectories = false;
        QString directory;
    };

    struct SavePanelConfiguration
    {
        QString title;
        QString message;
        QString nameFieldStringValue;
        bool canCreateDirectories = true;
    };

    using ChooseSources = std::function<QCoro::Task<std::optional<QStringList>>(OpenPanelConfiguration)>;
    using ChooseDestination = std::function<QCoro::Task<std::optional<QString>>(SavePanelConfiguration)>;
    using RevealInFileManager = std::function<void(const QString &path)>;
    // Runs one export; the archive's own export unless a test puts another in its place.
    using Exporter = std::function<QCoro::Task<core::LegacyHistoryArchive::Report>(
        QStringList roots, QString destination, std::function<void(double)> progress, CancellationToken token)>;

    explicit LegacyArchiveExportModel(core::LegacyHistoryArchive archive = {}, ChooseSources chooseSources = {},
                                      ChooseDestination chooseDestination = {}, RevealInFileManager reveal = {},
                                      Exporter exporter = {}, QObject *parent = nullptr);
    ~LegacyArchiveExportModel() override;

    State state() const { return m_state; }
    double progress() const { return m_progress; }
    const std::optional<QString> &resultURL() const { return m_resultURL; }
    const QString &message() const { return m_message; }
    bool isBusy() const;

    // Asks for the sources and the destination, then exports and waits for the outcome.
    // Returns at once when busy.
    QCoro::Task<> chooseAndExport();
    // Starts an export; while busy starts nothing and answers the running task (or a task
    // that has already ended).
    std::shared_ptr<LegacyArchiveExportTask> startExport(QStringList roots, QString destination);
    // Only while exporting: asks the running export to stop.
    void cancel();
    void revealResult();

    static QCoro::Task<std::optional<QStringList>> chooseSourcesWithPanel(OpenPanelConfiguration configuration);
    static QCoro::Task<std::optional<QString>> chooseDestinationWithPanel(SavePanelConfiguration configuration);

signals:
    void changed();

private:
    static QCoro::Task<> runExport(QPointer<LegacyArchiveExportModel> model, Exporter exporter, QStringList roots, QString destination, QUuid attempt,
                                   std::shared_ptr<LegacyArchiveExportTask> task);
    void applyProgress(const QUuid &attempt, double fraction);
    void applyError(std::exception_ptr error);
    void setState(State state);
    void setProgress(double progress);
    void setResultURL(std::optional<QString> url);
    void setMessage(QString message);

    State m_state = State::idle;
    double m_progress = 0;
    std::optional<QString> m_resultURL;
    QString m_message;
    std::shared_ptr<LegacyArchiveExportTask> m_task;
    std::optional<QUuid> m_attemptID;
    core::LegacyHistoryArchive m_archive;
    ChooseSources m_chooseSources;
    ChooseDestination m_chooseDestination;
    RevealInFileManager m_reveal;
    Exporter m_exporter;
};

} // namespace orvella
