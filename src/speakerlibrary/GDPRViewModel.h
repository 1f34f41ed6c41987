#pragma once

#include "core/library/SpeakerDataExport.h"
#include "core/library/StoredSpeaker.h"
#include "platform/GDPRComplianceServiceProtocol.h"
#include "platform/Logger.h"

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

#include <QWidget>

namespace orvella {

class DialogPresenter;

// The speaker the data-rights actions are about.
struct SpeakerInfo
{
    QUuid id;
    QString name; // the stored name
    QDateTime createdAt;
    std::optional<QDateTime> lastSeenAt;

    SpeakerInfo(QUuid id, QString name, QDateTime createdAt, std::optional<QDateTime> lastSeenAt)
        : id(id)
        , name(std::move(name))
        , createdAt(std::move(createdAt))
        , lastSeenAt(std::move(lastSeenAt))
    {
    }
    explicit SpeakerInfo(const core::StoredSpeaker &speaker)
        : SpeakerInfo(speaker.id, speaker.name, speaker.createdAt, speaker.lastSeenAt)
    {
    }

    bool operator==(const SpeakerInfo &) const = default;
};

// The data-rights actions on one stored speaker: export what the library holds about them into
// a JSON file with an explanation beside it, and forget them with a chosen option. Keeps each
// action's state and progress for a view; the service's progress may come from any thread and
// is stored on the main thread. Export files hold voice data: they are written whole
// (atomically) and readable by the user alone, and the explanation never replaces a file.
// Log lines (category "GDPR") name no speaker and no path. Main thread only.
class GDPRViewModel : public QObject
{
    Q_OBJECT
public:
    // The state of one action.
    struct OperationState
    {
        enum class Kind { idle, loading, success, error };
        Kind kind = Kind::idle;
        QString message; // what to show after success or error

        static OperationState idle() { return {}; }
        static OperationState loading() { return {Kind::loading, {}}; }
        static OperationState success(QString message) { return {Kind::success, std::move(message)}; }
        static OperationState error(QString message) { return {Kind::error, std::move(message)}; }
        bool operator==(const OperationState &) const = default;
    };

    // `dialogs` asks for the export's destination (with `panelParent` as the panel's parent).
    GDPRViewModel(SpeakerInfo speaker, std::shared_ptr<GDPRComplianceServiceProtocol> gdprService, DialogPresenter *dialogs,
                  QWidget *panelParent = nullptr, QObject *parent = nullptr);

    const SpeakerInfo &speaker() const { return m_speaker; }
    const OperationState &exportState() const { return m_exportState; }
    double exportProgress() const { return m_exportProgress; }
    const OperationState &forgetState() const { return m_forgetState; }
    double forgetProgress() const { return m_forgetProgress; }
    ForgetOption selectedForgetOption() const { return m_selectedForgetOption; }
    void setSelectedForgetOption(ForgetOption option);
    bool isExportSheetPresented() const { return m_isExportSheetPresented; }
    void setExportSheetPresented(bool presented);
    bool isForgetSheetPresented() const { return m_isForgetSheetPresented; }
    void setForgetSheetPresented(bool presented);
    const std::function<void()> &onSpeakerForgotten() const { return m_onSpeakerForgotten; }
    void setOnSpeakerForgotten(std::function<void()> action);

    // Exports, asks where to write, writes; the outcome is left in `exportState` (cancelling
    // the panel leaves it idle). Never throws.
    QCoro::Task<> exportSpeakerData();
    // Forgets with `selectedForgetOption`; the outcome in `forgetState`. Never throws.
    QCoro::Task<> forgetSpeaker();
    void resetExportState();
    // Also brings the option back to `voiceOnly`.
    void resetForgetState();

    // The explanation written beside the export file.
    static QString generateReadmeContent(const core::SpeakerExportPackage &package, const QLocale &locale = QLocale());
    // The text shown for a service failure.
    static QString userFacingMessage(const GDPRError &error);

Q_SIGNALS:
    void exportStateChanged();
    void exportProgressChanged();
    void forgetStateChanged();
    void forgetProgressChanged();
    void selectedForgetOptionChanged();
    void isExportSheetPresentedChanged();
    void isForgetSheetPresentedChanged();
    void onSpeakerForgottenChanged();

private:
    void setExportState(OperationState state);
    void setExportProgress(double value);
    void setForgetState(OperationState state);
    void setForgetProgress(double value);
    // Reports a progress value from any thread; it is stored on the main thread.
    GDPRComplianceServiceProtocol::ProgressHandler progressHandler(void (GDPRViewModel::*store)(double));
    QCoro::Task<std::optional<QString>> showExportSavePanel();
    // Throws the write's error; the JSON file stays when the explanation cannot be written.
    void writeExportFiles(const core::SpeakerExportPackage &package, const QString &path) const;

    SpeakerInfo m_speaker;
    OperationState m_exportState;
    double m_exportProgress = 0;
    OperationState m_forgetState;
    double m_forgetProgress = 0;
    ForgetOption m_selectedForgetOption = ForgetOption::voiceOnly;
    bool m_isExportSheetPresented = false;
    bool m_isForgetSheetPresented = false;
    std::function<void()> m_onSpeakerForgotten;
    std::shared_ptr<GDPRComplianceServiceProtocol> m_gdprService;
    DialogPresenter *m_dialogs = nullptr;
    QPointer<QWidget> m_panelParent;
    Logger m_log{QStringLiteral("GDPR")};
};

} // namespace orvella
