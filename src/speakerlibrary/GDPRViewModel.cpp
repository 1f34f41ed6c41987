/*
 * Runs the export and the erasure of one speaker's data as coroutines and records how each went as
 * a state, a progress value and log lines. exportSpeakerData awaits the service for a package,
 * then the save panel for a path, then writes the JSON and its explanation; forgetSpeaker awaits
 * the service alone and calls the stored callback on success. The model can be destroyed while
 * either is suspended, so both hold a QPointer to it and test it after an await before touching a
 * member. Until that test a failure is kept in local variables; afterwards it becomes the message
 * in the state and, with private parts masked, a log line.
 */
#include "speakerlibrary/GDPRViewModel.h"

#include "platform/DialogPresenter.h"
#include "speakerlibrary/SpeakerLibraryTexts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>

namespace orvella {

namespace {

// The log keeps no name and no path: they would identify a person or their files.
const QString hidden = QStringLiteral("<private>");

// A failure's reason belongs in the log; a name or a path that it quotes does not.
QString loggableReason(QString reason, std::initializer_list<QString> privateTexts)
{
    // The texts are masked in the order given, so a text that contains another must come before
    // it. With the folder "/d" masked ahead of the path "/d/x.json", the path would no longer
    // match and "x.json" would stay in the log.
    for (const QString &text : privateTexts) {
        // QString::replace with an empty search text inserts the replacement between all
        // characters, so a path not yet chosen or an empty name has to be skipped.
        if (!text.isEmpty())
            reason.replace(text, hidden);
    }
    return reason;
}

constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Writes the bytes whole or not at all, readable by the user alone.
void writePrivateFile(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw OrvellaError(file.errorString());
    // The temporary file takes these before a byte is written; the rename keeps them.
    file.setPermissions(ownerOnly);
    // A short or failed write stops before commit(), and the temporary file is then discarded,
    // leaving a file already at the path as it was.
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw OrvellaError(file.errorString());
    // By now commit() has put the file in place, so a failure here throws with the file still on
    // disk.
    if (!QFile::setPermissions(path, ownerOnly))
        throw OrvellaError(QCoreApplication::translate("GDPRViewModel", "The file's access could not be limited to you."));
}

// Long date and a time with seconds, in the locale and the local time zone.
QString exportDateText(const QDateTime &date, const QLocale &locale)
{
    const QDateTime local = date.toLocalTime();
    QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
    if (!timeFormat.contains(QLatin1String("ss"))) {
        // Seconds go directly after the minutes, ahead of any AM/PM mark: in "HH:mm" the minutes
        // start at 3, so ":ss" goes in at 5 and gives "HH:mm:ss"; "h:mm AP" becomes "h:mm:ss AP".
        // A format without "mm" is used unchanged.
        const qsizetype minutes = timeFormat.indexOf(QLatin1String("mm"));
        if (minutes >= 0)
            timeFormat.insert(minutes + 2, QStringLiteral(":ss"));
    }
    return locale.toString(local.date(), QLocale::LongFormat) + QStringLiteral(" at ") + locale.toString(local.time(), timeFormat);
}

} // namespace

// The presenter is held as a plain pointer and must outlive the model; it may be null, which makes
// an export end like a cancelled one. The panel's parent is held by a QPointer, which turns null
// if that widget is destroyed first.
GDPRViewModel::GDPRViewModel(SpeakerInfo speaker, std::shared_ptr<GDPRComplianceServiceProtocol> gdprService,
                             DialogPresenter *dialogs, QWidget *panelParent, QObject *parent)
    : QObject(parent)
    , m_speaker(std::move(speaker))
    , m_gdprService(std::move(gdprService))
    , m_dialogs(dialogs)
    , m_panelParent(panelParent)
{
}

void GDPRViewModel::setSelectedForgetOption(ForgetOption option)
{
    if (m_selectedForgetOption == option)
        return;
    // The value is stored before the signal, so a slot reads the new one, and a slot that sets the
    // same value again ends at the comparison above instead of looping. The other comparing
    // setters keep the same order.
    m_selectedForgetOption = option;
    emit selectedForgetOptionChanged();
}

void GDPRViewModel::setExportSheetPresented(bool presented)
{
    if (m_isExportSheetPresented == presented)
        return;
    m_isExportSheetPresented = presented;
    emit isExportSheetPresentedChanged();
}

void GDPRViewModel::setForgetSheetPresented(bool presented)
{
    if (m_isForgetSheetPresented == presented)
        return;
    m_isForgetSheetPresented = presented;
    emit isForgetSheetPresentedChanged();
}

void GDPRViewModel::setOnSpeakerForgotten(std::function<void()> action)
{
    m_onSpeakerForgotten = std::move(action);
    emit onSpeakerForgottenChanged(); // every write is announced: callbacks do not compare
}

void GDPRViewModel::setExportState(OperationState state)
{
    // The message takes part in the comparison, so two errors with different texts are both
    // announced, while an identical state is not.
    if (m_exportState == state)
        return;
    m_exportState = std::move(state);
    emit exportStateChanged();
}

void GDPRViewModel::setExportProgress(double value)
{
    // An exact comparison: 0.5 reported twice signals once, and the reset to 0 before a first run
    // signals nothing.
    if (m_exportProgress == value)
        return;
    m_exportProgress = value;
    emit exportProgressChanged();
}

void GDPRViewModel::setForgetState(OperationState state)
{
    if (m_forgetState == state)
        return;
    m_forgetState = std::move(state);
    emit forgetStateChanged();
}

void GDPRViewModel::setForgetProgress(double value)
{
    if (m_forgetProgress == value)
        return;
    m_forgetProgress = value;
    emit forgetProgressChanged();
}

// Progress keeps its last value here and in resetForgetState; the next run sets it back to 0.
void GDPRViewModel::resetExportState() { setExportState(OperationState::idle()); }

void GDPRViewModel::resetForgetState()
{
    setForgetState(OperationState::idle());
    setSelectedForgetOption(ForgetOption::voiceOnly);
}

// Lets both actions share one handler: `store` is the setter that receives the value,
// setExportProgress or setForgetProgress. The call is posted to the application object rather than
// to the model, because the model could be destroyed while another thread is posting to it.
GDPRComplianceServiceProtocol::ProgressHandler GDPRViewModel::progressHandler(void (GDPRViewModel::*store)(double))
{
    QPointer<GDPRViewModel> self(this);
    return [self, store](double value) {
        // Posted to the application's thread, where `self` is read: the model may be gone.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, store, value] {
                if (self)
                    (self.data()->*store)(value);
            },
            Qt::QueuedConnection);
    };
}

QCoro::Task<> GDPRViewModel::exportSpeakerData()
{
    QPointer<GDPRViewModel> self(this);
    // Progress goes back to 0 before the state turns to loading, so a view that reacts to loading
    // does not find the value of the run before.
    setExportProgress(0);
    setExportState(OperationState::loading());
    m_log.info(QStringLiteral("Starting export for speaker: ") + hidden);
    std::optional<core::SpeakerExportPackage> package;
    std::optional<GDPRError> gdprFailure;
    std::optional<QString> otherFailure;
    std::optional<QString> path;
    try {
        // Thrown inside the try so that a missing service takes the same route to the state and
        // the log as a failure of the service itself.
        if (!m_gdprService)
            throw GDPRError::exportFailed(QCoreApplication::translate("GDPRViewModel", "The library is not open."));
        auto exporting = m_gdprService->exportSpeakerData(m_speaker.id, progressHandler(&GDPRViewModel::setExportProgress));
        package = co_await std::move(exporting);
    } catch (const GDPRError &error) {
        // Only locals are written in these handlers: the await may have thrown after the model was
        // destroyed, and the test of `self` comes next.
        gdprFailure = error;
    } catch (...) {
        otherFailure = errorDescription(std::current_exception());
    }
    if (!self)
        co_return;
    if (package) {
        // The state stays loading while the panel is open.
        auto asking = showExportSavePanel();
        path = co_await std::move(asking);
        if (!self)
            co_return;
        if (!path) {
            setExportState(OperationState::idle());
            m_log.info(QStringLiteral("Export cancelled by user"));
            co_return;
        }
        try {
            writeExportFiles(*package, *path);
            setExportState(OperationState::success(tr("Data exported successfully", "Success message after exporting speaker data")));
            m_log.info(QStringLiteral("Export completed successfully to: ") + hidden);
            co_return;
        } catch (const GDPRError &error) {
            // Write failures go into the same locals as service failures, so the reporting below
            // serves both steps.
            gdprFailure = error;
        } catch (...) {
            otherFailure = errorDescription(std::current_exception());
        }
    }
    // Success and cancellation have returned by now, so one of the two failures is set. Without a
    // chosen path the folder is empty and is skipped when masking.
    const QString folder = path ? QFileInfo(*path).absolutePath() : QString();
    const auto reason = [&](const QString &description) {
        // The path comes before its folder, as loggableReason needs.
        return loggableReason(description, {path.value_or(QString()), folder, m_speaker.name});
    };
    if (gdprFailure) {
        // The state gets the unmasked message, since it is meant for the user; only the log line
        // passes through `reason`.
        setExportState(OperationState::error(userFacingMessage(*gdprFailure)));
        m_log.error(QStringLiteral("Export failed: ") + reason(gdprFailure->localizedDescription()));
    } else {
        setExportState(OperationState::error(otherFailure.value_or(QString())));
        m_log.error(QStringLiteral("Export failed with unexpected error: ") + reason(otherFailure.value_or(QString())));
    }
}

QCoro::Task<std::optional<QString>> GDPRViewModel::showExportSavePanel()
{
    if (!m_dialogs)
        co_return std::nullopt;
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty())
        folder = QDir::homePath();
    const QString suggested = QDir(folder).filePath(speakerExportFileName(m_speaker.name));
    auto asking = m_dialogs->saveFile(m_panelParent, tr("Export Speaker Data", "Title for export save panel"), suggested,
                                      {tr("JSON (*.json)", "File type of the speaker data export")});
    std::optional<QString> chosen = co_await std::move(asking);
    // An empty choice becomes none, so the caller has a single test for cancelling.
    if (chosen && chosen->isEmpty())
        chosen.reset();
    // No member is read after the await, because the model may be gone; the caller tests that
    // before it uses the path.
    co_return chosen;
}

void GDPRViewModel::writeExportFiles(const core::SpeakerExportPackage &package, const QString &path) const
{
    // The JSON goes first, so a failure here leaves no explanation lying about without its data.
    writePrivateFile(path, package.toJson());
    writePrivateFile(speakerExportReadmePath(path), generateReadmeContent(package).toUtf8());
}

QString GDPRViewModel::generateReadmeContent(const core::SpeakerExportPackage &package, const QLocale &locale)
{
    // Only the first embedding's version is named, even if others differ. The locale affects the
    // export date alone; the labels are fixed English.
    const QString modelVersion =
        package.speaker.embeddings.isEmpty() ? QStringLiteral("unknown") : package.speaker.embeddings.first().modelVersion;
    const QStringList lines{
        QStringLiteral("Orvella Speaker Data Export"),
        QString(32, QLatin1Char('=')),
        QString(),
        QStringLiteral("Speaker: ") + package.speaker.name,
        QStringLiteral("Exported: ") + exportDateText(package.exportDate, locale),
        QStringLiteral("Export Version: ") + package.version,
        QString(),
        QStringLiteral("Contents"),
        QStringLiteral("--------"),
        QStringLiteral("This export contains:"),
        QStringLiteral("- Speaker name and metadata"),
        QStringLiteral("- Voice embeddings (mathematical voice representation)"),
        QStringLiteral("- List of sessions where this speaker appeared"),
        QString(),
        QStringLiteral("This export does NOT contain:"),
        QStringLiteral("- Actual audio recordings"),
        QStringLiteral("- Transcript text"),
        QString(),
        QStringLiteral("Technical Notes"),
        QStringLiteral("---------------"),
        QStringLiteral("Voice embeddings are model-specific mathematical representations of voice"),
        QStringLiteral("characteristics. They cannot be used to reconstruct audio or be imported"),
        QStringLiteral("into other applications."),
        QString(),
        QStringLiteral("The embedding model version used: ") + modelVersion,
        QString(),
        QStringLiteral("Sessions Appeared In: ") + QString::number(package.sessions.size()),
    };
    return lines.join(QLatin1Char('\n'));
}

QString GDPRViewModel::userFacingMessage(const GDPRError &error)
{
    // Only the export and deletion failures show error.reason(); the other cases have a fixed
    // text.
    switch (error.kind()) {
    case GDPRError::Kind::speakerNotFound:
        return tr("Speaker not found. They may have already been removed.", "Error when speaker no longer exists");
    case GDPRError::Kind::exportFailed:
        return tr("Export failed: %1", "Error during export with reason").arg(error.reason());
    case GDPRError::Kind::deletionFailed:
        return tr("Deletion failed: %1", "Error during deletion with reason").arg(error.reason());
    case GDPRError::Kind::auditLogFailed:
        return tr("Failed to record action in audit log.", "Error when audit logging fails");
    case GDPRError::Kind::authenticationCancelled:
        return tr("Authentication is required. Please try again.", "Error when authentication was cancelled");
    case GDPRError::Kind::authenticationFailed:
        return tr("Authentication failed. Please try again.", "Error when authentication failed");
    }
    // Reached only for a kind that has no case above.
    return error.localizedDescription();
}

QCoro::Task<> GDPRViewModel::forgetSpeaker()
{
    QPointer<GDPRViewModel> self(this);
    setForgetProgress(0);
    setForgetState(OperationState::loading());
    // Read once, so the log line and the request agree, and a selection changed while the service
    // works does not affect the running request.
    const ForgetOption option = m_selectedForgetOption;
    m_log.info(QStringLiteral("Starting forget for speaker: ") + hidden + QStringLiteral(" with option: ")
               + forgetOptionRawValue(option));
    std::optional<GDPRError> gdprFailure;
    std::optional<QString> otherFailure;
    try {
        if (!m_gdprService)
            throw GDPRError::deletionFailed(QCoreApplication::translate("GDPRViewModel", "The library is not open."));
        auto forgetting = m_gdprService->forgetSpeaker(m_speaker.id, option, progressHandler(&GDPRViewModel::setForgetProgress));
        co_await std::move(forgetting);
    } catch (const GDPRError &error) {
        gdprFailure = error;
    } catch (...) {
        otherFailure = errorDescription(std::current_exception());
    }
    if (!self)
        co_return;
    if (gdprFailure) {
        setForgetState(OperationState::error(userFacingMessage(*gdprFailure)));
        m_log.error(QStringLiteral("Forget failed: ") + loggableReason(gdprFailure->localizedDescription(), {m_speaker.name}));
        co_return;
    }
    if (otherFailure) {
        setForgetState(OperationState::error(*otherFailure));
        m_log.error(QStringLiteral("Forget failed with unexpected error: ") + loggableReason(*otherFailure, {m_speaker.name}));
        co_return;
    }
    setForgetState(OperationState::success(tr("Speaker data deleted", "Success message after forgetting speaker")));
    m_log.info(QStringLiteral("Forget completed successfully"));
    // Called on success only, after the success state has been set and signalled. The selected
    // option stays as it is until resetForgetState.
    if (m_onSpeakerForgotten)
        m_onSpeakerForgotten();
}

} // namespace orvella
